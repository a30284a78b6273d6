#include "app/repair_log.h"

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include "app/run_report.h"

namespace video_repair_ui {

RepairLog::RepairLog(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTabChangesFocus(true);
    // A long path breaks where the line ends instead of running off it.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

bool RepairLog::at_end() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() == bar->maximum();
}

void RepairLog::append_line(const QString& line) {
    // Inserted as plain text: a file name such as "<b>clip.mp4" shows as
    // typed instead of being taken for markup.
    const bool was_at_end = at_end();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (!document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(line);
    if (was_at_end) show_end();
}

void RepairLog::begin_run() {
    if (!document()->isEmpty()) {
        append_line(QString());
        append_line(QString::fromLatin1(RUN_SEPARATOR));
    }
    show_end();
}

void RepairLog::show_end() {
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QStringList RepairLog::lines() const { return toPlainText().split(QLatin1Char('\n')); }

void RepairLog::resizeEvent(QResizeEvent* event) {
    const bool was_at_end = at_end();
    QTextEdit::resizeEvent(event);
    if (was_at_end) show_end();
}

}  // namespace video_repair_ui
