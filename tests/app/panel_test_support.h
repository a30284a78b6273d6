// Driving the real repair panel as a user does: presses that answer the
// message box they open, drops, waiting for the end of a run, the engine's
// own answer to compare with, and the result card as it is drawn.
#pragma once

#include <filesystem>
#include <optional>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>

#include "app/dark_theme.h"
#include "app/path_conversion.h"
#include "app/repair_log.h"
#include "app/repair_panel.h"
#include "app/result_card.h"
#include "app/text_views.h"
#include "app_test_support.h"
#include "engine/video_repair.h"

namespace panel_test {

inline constexpr int RUN_TIMEOUT_MS = 120000;

struct Message {
    QString title;
    QString text;
    bool warning_icon = false;
    bool ok_only = false;
    QWidget* parent = nullptr;
};

// Presses `button` and answers the message box it shows, if any, with OK.
inline std::optional<Message> press(QPushButton* button) {
    std::optional<Message> seen;
    app_test::ModalCatcher catcher([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            modal->close();
            return;
        }
        seen = Message{box->windowTitle(), box->text(), box->icon() == QMessageBox::Warning,
                       box->standardButtons() == QMessageBox::Ok, box->parentWidget()};
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            box->reject();  // a question: the answer that changes nothing
        }
    });
    button->click();
    return seen;
}

inline bool wait_until_idle(const video_repair_ui::VideoRepairPanel& panel) {
    return QTest::qWaitFor([&] { return !panel.busy(); }, RUN_TIMEOUT_MS);
}

// Presses Repair and waits for the run's end.
inline std::optional<Message> repair(video_repair_ui::VideoRepairPanel& panel) {
    std::optional<Message> message = press(panel.repair_btn);
    if (!wait_until_idle(panel)) qWarning("the run did not end");
    return message;
}

inline QStringList note_lines(const video_repair::RepairResult& result) {
    QStringList lines;
    for (const auto& note : result.notes) lines << QStringLiteral("- ") + QString::fromStdString(note);
    return lines;
}

// What the engine itself answers for `input`, written to a copy of our own.
struct EngineAnswer {
    video_repair::RepairResult result;
    QByteArray bytes;
};

inline EngineAnswer ask_engine(const QString& input, bool ransomware, const QString& scratch) {
    const QString output = QDir(scratch).filePath(QStringLiteral("engine_answer.out"));
    QFile::remove(output);
    EngineAnswer answer;
    video_repair::RepairOptions options;
    options.mode = ransomware ? video_repair::RepairMode::Ransomware : video_repair::RepairMode::Normal;
    answer.result = video_repair::repair(video_repair_ui::to_fs_path(input), video_repair_ui::to_fs_path(output), options);
    answer.bytes = app_test::read_file(output);
    QFile::remove(output);
    return answer;
}

inline void drop(video_repair_ui::VideoRepairPanel& panel, const QList<QUrl>& urls, const QPoint& where) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(where, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&panel, &enter);
    if (!enter.isAccepted()) return;
    QDropEvent dropped(QPointF(where), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&panel, &dropped);
}

inline void drop_files(video_repair_ui::VideoRepairPanel& panel, const QStringList& paths, const QPoint& where) {
    QList<QUrl> urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    drop(panel, urls, where);
}

// The colour the result card's line is drawn in.
inline QString tone_line_colour(const video_repair_ui::ResultCard& card) {
    card.tone_line->resize(4, 20);
    return card.tone_line->grab().toImage().pixelColor(1, 10).name();
}

inline const char* colour_of(const QString& tone) {
    if (tone == QStringLiteral("plays")) return standalone_app::SUCCESS_COLOR;
    if (tone == QStringLiteral("doubt")) return standalone_app::WARNING_COLOR;
    if (tone == QStringLiteral("failure")) return standalone_app::FAILURE_COLOR;
    return standalone_app::BORDER_COLOR;
}

// The result card after a run: its tone (and the line drawn in it), its
// headline and its detail.
inline void check_card(const video_repair_ui::VideoRepairPanel& panel, const QString& tone, const QString& headline,
                       const QString& detail) {
    const video_repair_ui::ResultCard& card = *panel.result_card;
    QVERIFY(!card.isHidden());
    QCOMPARE(card.tone(), tone);
    QCOMPARE(tone_line_colour(card), QColor(QLatin1StringView(colour_of(tone))).name());
    QCOMPARE(card.headline->text(), headline);
    QCOMPARE(card.detail->text(), detail);
}

// The panel in a main window of `size`, shown, as the program shows it.
struct PanelWindow {
    QMainWindow main;
    video_repair_ui::VideoRepairPanel* panel = new video_repair_ui::VideoRepairPanel;

    explicit PanelWindow(QSize size, bool active = false) {
        main.setCentralWidget(panel);
        main.resize(size);
        main.show();
        if (!(active ? QTest::qWaitForWindowActive(&main) : QTest::qWaitForWindowExposed(&main)))
            qWarning("the window did not show");
    }
};

// The log's line at the bottom edge of its view: what the user reads last.
inline QString last_visible_line(const video_repair_ui::RepairLog& log) {
    const QPoint bottom(4, log.viewport()->height() - 2);
    return log.cursorForPosition(bottom).block().text();
}

}  // namespace panel_test
