// Several files repaired one after another: the list the panel shows, one
// line per file with its name, its state and its result, and where each
// file's copy goes.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <QTreeWidget>

namespace video_repair_ui {

enum class QueueState { waiting, repairing, repaired, not_repaired, error, cancelled };

// The words a line shows for a state.
QString queue_state_text(QueueState state);

// Where the copy of `input` goes: `name_repaired.ext` in `folder`, or in the
// input's own folder when `folder` is empty; when that name is taken (by a
// file, a folder or a link, even a dangling one) the next free
// `name_repaired (2).ext`, `(3)` and so on. An existing file is never the
// answer, so a copy never replaces anything, not even another input.
QString free_copy_path(const QString& input, const QString& folder);

// The queue's lines, in the order the files were chosen. Columns: the file's
// name (its full path as the tooltip), its state, its result.
class RepairQueueList : public QTreeWidget {
    Q_OBJECT
public:
    enum Column { name_column, state_column, result_column };

    explicit RepairQueueList(QWidget* parent = nullptr);
    // Tall enough for its lines, up to MAX_VISIBLE_LINES; more scroll.
    QSize sizeHint() const override;

    // Replaces the lines with one waiting line per file.
    void set_files(const QStringList& paths);
    QStringList files() const;
    QString file(int row) const;

    void set_state(int row, QueueState state, const QString& result = {});
    QueueState state(int row) const;
    // Every line back to waiting, its result cleared.
    void reset_states();
    // The first line still waiting, from `after` on.
    std::optional<int> next_waiting(int after = 0) const;
    // Every waiting line becomes cancelled.
    void cancel_waiting();

    // "2 repaired, 1 could not be repaired, 0 errors", with ", 3 cancelled"
    // when the queue was stopped.
    QString summary() const;
    int count_of(QueueState state) const;
};

}  // namespace video_repair_ui
