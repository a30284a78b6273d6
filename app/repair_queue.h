// Several files repaired one after another: the list the panel shows, one
// line per file with its name, its state and its result.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <QTreeWidget>

#include "app/run_report.h"

namespace video_repair_ui {

// The queue's lines, in the order the files were chosen. Columns: the file's
// name (elided in the middle; its full path as the tooltip), its state, its
// result (wrapped over as many lines as it needs).
class RepairQueueList : public QTreeWidget {
    Q_OBJECT
public:
    enum Column { name_column, state_column, result_column };

    explicit RepairQueueList(QWidget* parent = nullptr);
    // Tall enough for its lines, up to a handful; more scroll.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Replaces the lines with one waiting line per file. Whether each file
    // was there when it was added is kept, so that a file that is gone by
    // the time its turn comes is told apart from one that never was.
    void set_files(const QStringList& paths);
    QStringList files() const;
    QString file(int row) const;
    bool existed_when_added(int row) const;

    void set_state(int row, QueueState state, const QString& result = {});
    QueueState state(int row) const;
    // Every line back to waiting, its result cleared.
    void reset_states();
    // The first line still waiting, from `after` on.
    std::optional<int> next_waiting(int after = 0) const;
    // Every waiting line becomes cancelled.
    void cancel_waiting();

    QueueTally tally() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace video_repair_ui
