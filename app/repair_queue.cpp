/*
 * Shows a queue of files with a state each, and picks unused names for their copies. The tree's
 * own lines are the only store: path and state sit in item data, and the lookups, counts and
 * summary read them back from there. set_files makes every line waiting, next_waiting finds a line
 * to work on, and every later change of state goes through set_state. Row numbers passed in must
 * name an existing line.
 */
#include "app/repair_queue.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include <QHeaderView>

#include "app/video_repair_ui.h"

namespace video_repair_ui {
namespace {

// The state is kept beside the text it shows, so that a line's words can
// change without the queue losing track of it.
constexpr int STATE_ROLE = Qt::UserRole;
// Holds the full path on the name column, whose visible text is only the file name.
constexpr int PATH_ROLE = Qt::UserRole + 1;
// The list leaves the log most of the window: a card's worth of lines show,
// the rest scroll.
constexpr int MAX_VISIBLE_LINES = 6;

bool name_taken(const QString& path) {
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link itself is tested as
    // well.
    return info.exists() || info.isSymLink();
}

}  // namespace

QString queue_state_text(QueueState state) {
    switch (state) {
        case QueueState::waiting: return QStringLiteral("Waiting");
        case QueueState::repairing: return QStringLiteral("Repairing...");
        case QueueState::repaired: return QStringLiteral("Repaired");
        case QueueState::not_repaired: return QStringLiteral("Not repaired");
        case QueueState::error: return QStringLiteral("Error");
        case QueueState::cancelled: return QStringLiteral("Cancelled");
    }
    return {};
}

QString free_copy_path(const QString& input, const QString& folder) {
    const QString name = QFileInfo(repaired_name_for(QFileInfo(input).fileName())).fileName();
    const QString target_folder = folder.isEmpty() ? QFileInfo(input).absolutePath() : folder;
    const QString first = QDir::cleanPath(QDir(target_folder).absoluteFilePath(name));
    if (!name_taken(first)) return first;
    // Each number is applied to the first name, not to the previous try, so suffixes don't pile
    // up: after clip_repaired.mp4 comes clip_repaired (2).mp4, then (3). The name found is not
    // reserved; two inputs asked about before either copy exists can get the same answer.
    for (int number = 2;; ++number) {
        const QString numbered = numbered_name_for(first, number);
        if (!name_taken(numbered)) return numbered;
    }
}

RepairQueueList::RepairQueueList(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(3);
    setHeaderLabels({QStringLiteral("File"), QStringLiteral("State"), QStringLiteral("Result")});
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    header()->setStretchLastSection(true);
    header()->setSectionResizeMode(name_column, QHeaderView::ResizeToContents);
    header()->setSectionResizeMode(state_column, QHeaderView::ResizeToContents);
    // Maximum makes sizeHint() the upper limit of the height, so the layout gives spare room to
    // other widgets.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

QSize RepairQueueList::sizeHint() const {
    // An empty list still gets the height of one line; 4 files give 4 lines, 20 give 6.
    const int lines = std::clamp(topLevelItemCount(), 1, MAX_VISIBLE_LINES);
    // Without a line there is no row to measure, so the font's height stands in.
    const int line_height = topLevelItemCount() > 0 ? sizeHintForRow(0) : fontMetrics().height();
    return {QTreeWidget::sizeHint().width(), header()->sizeHint().height() + lines * line_height + 2 * frameWidth()};
}

void RepairQueueList::set_files(const QStringList& paths) {
    clear();
    for (const QString& path : paths) {
        auto* line = new QTreeWidgetItem(this);
        line->setText(name_column, QFileInfo(path).fileName());
        line->setToolTip(name_column, QDir::toNativeSeparators(path));
        line->setData(name_column, PATH_ROLE, path);
        // The item's constructor has already appended it to the tree, so its index is valid here.
        set_state(indexOfTopLevelItem(line), QueueState::waiting);
    }
    // The size hint depends on the number of lines, so the layout has to ask for it again.
    updateGeometry();
}

QStringList RepairQueueList::files() const {
    QStringList paths;
    for (int row = 0; row < topLevelItemCount(); ++row) paths.append(file(row));
    return paths;
}

QString RepairQueueList::file(int row) const { return topLevelItem(row)->data(name_column, PATH_ROLE).toString(); }

void RepairQueueList::set_state(int row, QueueState state, const QString& result) {
    QTreeWidgetItem* line = topLevelItem(row);
    line->setData(state_column, STATE_ROLE, static_cast<int>(state));
    line->setText(state_column, queue_state_text(state));
    // Called without a result, this clears the text and tooltip of an earlier run, which
    // reset_states() relies on.
    line->setText(result_column, result);
    line->setToolTip(result_column, result);
    if (state == QueueState::repairing) scrollToItem(line);
}

QueueState RepairQueueList::state(int row) const {
    return static_cast<QueueState>(topLevelItem(row)->data(state_column, STATE_ROLE).toInt());
}

void RepairQueueList::reset_states() {
    for (int row = 0; row < topLevelItemCount(); ++row) set_state(row, QueueState::waiting);
}

std::optional<int> RepairQueueList::next_waiting(int after) const {
    // The search includes `after` itself, and a negative value starts at the first line.
    for (int row = std::max(after, 0); row < topLevelItemCount(); ++row) {
        if (state(row) == QueueState::waiting) return row;
    }
    return std::nullopt;
}

void RepairQueueList::cancel_waiting() {
    for (int row = 0; row < topLevelItemCount(); ++row) {
        // A line being repaired is left alone; its final state has to be set separately.
        if (state(row) == QueueState::waiting) set_state(row, QueueState::cancelled, QStringLiteral("Not started"));
    }
}

int RepairQueueList::count_of(QueueState wanted) const {
    int count = 0;
    for (int row = 0; row < topLevelItemCount(); ++row) count += state(row) == wanted ? 1 : 0;
    return count;
}

// Lines still waiting or repairing appear in none of the numbers, so the sum equals the number of
// files only once every line has finished.
QString RepairQueueList::summary() const {
    QString text = QStringLiteral("%1 repaired, %2 could not be repaired, %3 %4")
                       .arg(count_of(QueueState::repaired))
                       .arg(count_of(QueueState::not_repaired))
                       .arg(count_of(QueueState::error))
                       .arg(count_of(QueueState::error) == 1 ? QStringLiteral("error") : QStringLiteral("errors"));
    const int cancelled = count_of(QueueState::cancelled);
    if (cancelled > 0) text += QStringLiteral(", %1 cancelled").arg(cancelled);
    return text;
}

}  // namespace video_repair_ui
