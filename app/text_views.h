// Text that must not widen the window: a long path is elided in the middle
// where it is glanced at, and wrapped anywhere where it is read.
#pragma once

#include <QLabel>
#include <QString>
#include <QTextEdit>

namespace video_repair_ui {

// One line that elides its middle ("/home/me/Vid...s/clip.mp4") when it is
// wider than the label; the whole text is its tooltip then. It asks for no
// more width than a few characters, so it never widens its window.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_text_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_fitting_text();

    QString full_text_;
};

// Read-only plain text, as tall as its lines at the width it is given, that
// breaks a word too long for a line (a path) anywhere instead of widening
// the window. Selectable with the mouse and the keyboard, so a path can be
// copied.
class WrappingText : public QTextEdit {
    Q_OBJECT
public:
    explicit WrappingText(QWidget* parent = nullptr);

    void set_text(const QString& text);
    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace video_repair_ui
