// The panel's read-only log: every run's lines since the panel was built,
// one run set apart from the one before, never cleared.
#pragma once

#include <QString>
#include <QTextEdit>

namespace video_repair_ui {

class RepairLog : public QTextEdit {
    Q_OBJECT
public:
    explicit RepairLog(QWidget* parent = nullptr);

    // One line, as a new paragraph at the end, shown as plain text. A log
    // showing its end keeps showing it.
    void append_line(const QString& line);
    // Sets the lines of a new run apart from the run before, and shows the
    // log's end: a new run is what the user wants to see.
    void begin_run();
    void show_end();
    // The lines, as the log holds them.
    QStringList lines() const;

protected:
    // A log that showed its end when it grew shorter (the result appearing
    // above it) still shows its end: the run just finished, not the one
    // before.
    void resizeEvent(QResizeEvent* event) override;

private:
    bool at_end() const;
};

}  // namespace video_repair_ui
