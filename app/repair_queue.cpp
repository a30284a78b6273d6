#include "app/repair_queue.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStyledItemDelegate>

namespace video_repair_ui {
namespace {

// The state is kept beside the text it shows, so that a line's words can
// change without the queue losing track of it.
constexpr int STATE_ROLE = Qt::UserRole;
constexpr int PATH_ROLE = Qt::UserRole + 1;
constexpr int EXISTED_ROLE = Qt::UserRole + 2;
// The list leaves the log most of the window: about a card's worth of
// lines of text show, the rest scroll.
constexpr int MAX_VISIBLE_TEXT_LINES = 10;
// The name column's share of the width; the state column takes what its
// words need, the result the rest.
constexpr double NAME_SHARE = 0.3;

// A tooltip of rich text wraps at a reasonable width; plain text would be
// one line as long as the text.
QString wrapping_tooltip(const QString& text) {
    if (text.isEmpty()) return {};
    return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

// Only the result wraps; the name is shortened in its middle and the state
// is a word or two. Qt's delegate measures a row without its column's
// width, so wrapped text would get one line; this one measures it at the
// width it has.
class WrappingDelegate : public QStyledItemDelegate {
public:
    explicit WrappingDelegate(QTreeView* view) : QStyledItemDelegate(view), view_(view) {}

    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() != RepairQueueList::result_column) option->features &= ~QStyleOptionViewItem::WrapText;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem measured(option);
        // A rect of no height counts as none, and then nothing wraps.
        measured.rect = QRect(0, 0, view_->header()->sectionSize(index.column()), option.fontMetrics.height());
        return QStyledItemDelegate::sizeHint(measured, index);
    }

private:
    QTreeView* view_;
};

}  // namespace

RepairQueueList::RepairQueueList(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(3);
    setHeaderLabels({QStringLiteral("File"), QStringLiteral("State"), QStringLiteral("Result")});
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    // A long result wraps over several lines of its row; a long name is
    // shortened in its middle, where a camera's names differ least.
    setWordWrap(true);
    setUniformRowHeights(false);
    setTextElideMode(Qt::ElideMiddle);
    setItemDelegate(new WrappingDelegate(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    header()->setStretchLastSection(true);
    header()->setSectionResizeMode(name_column, QHeaderView::Interactive);
    header()->setSectionResizeMode(state_column, QHeaderView::ResizeToContents);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
}

QSize RepairQueueList::sizeHint() const {
    const int chrome = header()->sizeHint().height() + 2 * frameWidth();
    int rows = 0;
    for (int row = 0; row < topLevelItemCount(); ++row) rows += std::max(sizeHintForRow(row), fontMetrics().height());
    const int most = MAX_VISIBLE_TEXT_LINES * fontMetrics().lineSpacing();
    return {QTreeWidget::sizeHint().width(), chrome + std::clamp(rows, fontMetrics().height(), most)};
}

QSize RepairQueueList::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 30, header()->sizeHint().height() + fontMetrics().height()};
}

void RepairQueueList::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    header()->resizeSection(name_column, static_cast<int>(viewport()->width() * NAME_SHARE));
    // Rows wrap anew at the new width.
    doItemsLayout();
    updateGeometry();
}

void RepairQueueList::set_files(const QStringList& paths) {
    clear();
    for (const QString& path : paths) {
        auto* line = new QTreeWidgetItem(this);
        line->setText(name_column, QFileInfo(path).fileName());
        line->setToolTip(name_column, wrapping_tooltip(QDir::toNativeSeparators(path)));
        line->setData(name_column, PATH_ROLE, path);
        line->setData(name_column, EXISTED_ROLE, QFileInfo::exists(path));
        set_state(indexOfTopLevelItem(line), QueueState::waiting);
    }
    updateGeometry();
}

QStringList RepairQueueList::files() const {
    QStringList paths;
    for (int row = 0; row < topLevelItemCount(); ++row) paths.append(file(row));
    return paths;
}

QString RepairQueueList::file(int row) const { return topLevelItem(row)->data(name_column, PATH_ROLE).toString(); }

bool RepairQueueList::existed_when_added(int row) const {
    return topLevelItem(row)->data(name_column, EXISTED_ROLE).toBool();
}

void RepairQueueList::set_state(int row, QueueState state, const QString& result) {
    QTreeWidgetItem* line = topLevelItem(row);
    line->setData(state_column, STATE_ROLE, static_cast<int>(state));
    line->setText(state_column, queue_state_text(state));
    line->setText(result_column, result);
    line->setToolTip(result_column, wrapping_tooltip(result));
    if (state == QueueState::repairing) scrollToItem(line);
    // The row's height follows its new words.
    scheduleDelayedItemsLayout();
    updateGeometry();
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

QueueTally RepairQueueList::tally() const {
    QueueTally tally;
    tally.files = topLevelItemCount();
    for (int row = 0; row < topLevelItemCount(); ++row) {
        switch (state(row)) {
            case QueueState::repaired: ++tally.repaired; break;
            case QueueState::may_not_play:
                ++tally.repaired;
                ++tally.may_not_play;
                break;
            case QueueState::not_checked:
                ++tally.repaired;
                ++tally.not_checked;
                break;
            case QueueState::intact: ++tally.intact; break;
            case QueueState::not_repaired: ++tally.not_repaired; break;
            case QueueState::error: ++tally.errors; break;
            case QueueState::cancelled: ++tally.cancelled; break;
            case QueueState::waiting:
            case QueueState::repairing: break;
        }
    }
    return tally;
}

}  // namespace video_repair_ui
