/*
 * Reacts to single model changes by opening sections, scrolling and moving the selection. Inserts
 * and moves schedule their visible effect with a short delay, holding persistent indexes and a
 * guarded pointer because the model or the view may change meanwhile. A removal takes two steps:
 * rowsWillBeRemoved() notes where the item stood in m_removal, and rowsWereRemoved() uses that
 * note to choose the new selection. The neighbour lookup for the next and previous commands works
 * on displayed rows and changes nothing.
 */
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"

#include "platform/core/Dispatch.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QPointer>

namespace {

// The rows an item takes on show in `view`: itself and its open descendants.
int displayedRowCount(const QTreeView *view, const QModelIndex &index)
{
    int count = 1;
    if (view->isExpanded(index))
        for (int child = 0; child < view->model()->rowCount(index); ++child)
            count += displayedRowCount(view, view->model()->index(child, 0, index));
    return count;
}

// The item's row counted from the top of `view`, worked out on the model alone.
int displayedRowFromModel(const QTreeView *view, const QModelIndex &index)
{
    if (!index.isValid() || index == view->rootIndex())
        return -1;
    const QModelIndex parent = index.parent();
    // Take two open sections with three and two rows, and ask for the second row of the second
    // section. Its title has the first section's 1 + 3 rows above it, so it is row 4; adding 1
    // gives 5 for the first child, and the one sibling before the item makes 6.
    int row = parent.isValid() && parent != view->rootIndex() ? displayedRowFromModel(view, parent) + 1 : 0;
    for (int sibling = 0; sibling < index.row(); ++sibling)
        row += displayedRowCount(view, view->model()->index(sibling, 0, parent));
    return row;
}

} // namespace

CustomNSOutlineViewWithDelegates::CustomNSOutlineViewWithDelegates(QWidget *parent) : CustomNSOutlineView(parent)
{
}

void CustomNSOutlineViewWithDelegates::setModel(QAbstractItemModel *model)
{
    // Without this, the old model would go on driving the view, and setting the same model twice
    // would run each handler twice.
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    // The base class connects to the model first. Qt calls slots in the order they were connected,
    // so the view has updated its own rows before the handlers below run.
    CustomNSOutlineView::setModel(model);
    if (!model)
        return;
    m_connections << connect(model, &QAbstractItemModel::rowsInserted, this,
                             &CustomNSOutlineViewWithDelegates::rowsWereInserted);
    m_connections << connect(model, &QAbstractItemModel::rowsMoved, this,
                             &CustomNSOutlineViewWithDelegates::rowsWereMoved);
    m_connections << connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                             &CustomNSOutlineViewWithDelegates::rowsWillBeRemoved);
    m_connections << connect(model, &QAbstractItemModel::rowsRemoved, this,
                             &CustomNSOutlineViewWithDelegates::rowsWereRemoved);
}

bool CustomNSOutlineViewWithDelegates::isSectionHeader(const QModelIndex &index) const
{
    if (!index.isValid())
        return false;
    return index.data(ItemIsTitleRole).toBool();
}

void CustomNSOutlineViewWithDelegates::rowsWereInserted(const QModelIndex &parent, int first, int last)
{
    if (!parent.isValid()) {
        // New sections: open them, at once when nobody sees it, else once they have slid in.
        for (int row = first; row <= last; ++row) {
            // Rows may shift before the delayed step runs; a persistent index follows its item,
            // and turns invalid if the item is removed.
            const QPersistentModelIndex header(model()->index(row, 0));
            if (!isCurrentlyVisible()) {
                expand(header);
                continue;
            }
            QPointer<CustomNSOutlineViewWithDelegates> self(this);
            platform::core::dispatchAfter(AnimationDelayMs, [self, header] {
                if (!self || !header.isValid())
                    return;
                self->expand(header);
                const QModelIndex firstRow = self->model()->index(0, 0, header);
                if (firstRow.isValid())
                    self->scrollTo(firstRow);
            });
        }
        return;
    }
    if (!isCurrentlyVisible())
        return;
    const QPersistentModelIndex added(model()->index(last, 0, parent));
    // A displayed child has at least its section title above it, so its row is 1 or more. Anything
    // lower means there is no displayed row to scroll to.
    if (rowForIndex(added) < 1)
        return;
    QPointer<CustomNSOutlineViewWithDelegates> self(this);
    platform::core::dispatchAfter(AnimationDelayMs, [self, added] {
        if (self && added.isValid())
            self->scrollTo(added);
    });
}

// The destination is opened even while the view is hidden, so that moved rows are on display when
// it is shown again; only the scrolling is left out then.
void CustomNSOutlineViewWithDelegates::rowsWereMoved(const QModelIndex &, int, int end, const QModelIndex &destination,
                                                     int row)
{
    Q_UNUSED(end)
    if (destination.isValid() && !isExpanded(destination))
        expand(destination);
    if (!isCurrentlyVisible())
        return;
    const QPersistentModelIndex moved(model()->index(row, 0, destination));
    QPointer<CustomNSOutlineViewWithDelegates> self(this);
    platform::core::dispatchAfter(AnimationDelayMs, [self, moved] {
        if (self && moved.isValid())
            self->scrollTo(moved);
    });
}

void CustomNSOutlineViewWithDelegates::rowsWillBeRemoved(const QModelIndex &parent, int first, int last)
{
    m_removal = PendingRemoval();
    // A block of several rows leaves the note inactive, so rowsWereRemoved() does not move the
    // selection for it.
    if (first != last)
        return;
    const QModelIndex removed = model()->index(first, 0, parent);
    m_removal.active = true;
    m_removal.wasSection = !parent.isValid();
    // Counted on the model: the view has already dropped its own rows by the time the removal is announced.
    m_removal.formerRow = displayedRowFromModel(this, removed);
    m_removal.indexInSection = first;
}

void CustomNSOutlineViewWithDelegates::rowsWereRemoved(const QModelIndex &, int, int)
{
    const PendingRemoval removal = m_removal;
    // The note is cleared before the selection moves, so slots that run because of that move
    // cannot meet a used one.
    m_removal = PendingRemoval();
    if (!removal.active || removal.formerRow < 0 || !isCurrentlyVisible())
        return;
    const auto selectable = [this](int row) {
        const QModelIndex index = indexForRow(row);
        return index.isValid() && index.flags().testFlag(Qt::ItemIsSelectable);
    };
    int target = -1;
    if (removal.wasSection) {
        // With the section at row 4 gone, the next title stands at row 4 and its first row, if
        // open, at 5. If 5 cannot be selected, row 3, the end of the section before, is tried.
        if (selectable(removal.formerRow + 1))
            target = removal.formerRow + 1;
        else if (selectable(removal.formerRow - 1))
            target = removal.formerRow - 1;
    } else {
        // Removing the first child at row 5 brings its follower up to row 5, so that row is the
        // candidate. Removing the second child at row 6 also gives 5, the row above. A title that
        // is not selectable fails the test and the selection is left alone.
        const int candidate = removal.indexInSection == 0 ? removal.formerRow : removal.formerRow - 1;
        if (selectable(candidate))
            target = candidate;
    }
    if (target < 0)
        return;
    selectRowAlone(target);
    emit selectionMovedAfterRemoval(indexForRow(target));
}

void CustomNSOutlineViewWithDelegates::selectRowAlone(int row)
{
    const QModelIndex index = indexForRow(row);
    if (!index.isValid() || !selectionModel())
        return;
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The current item is moved without touching the selection again, so keyboard movement
    // continues from the row just selected.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

QModelIndex CustomNSOutlineViewWithDelegates::adjacentDataRow(int direction) const
{
    const QModelIndexList selected = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    // With nothing selected the start is -1, so a forward search tries rows 0 and 1, while a
    // backward one finds only negative rows and beeps.
    const int start = selected.isEmpty() ? -1 : rowForIndex(selected.first());
    // Two steps are enough to cross one title: from row 3 with a title at 4, the result is row 5.
    // Two titles in a row end the search with the beep.
    for (int step = 1; step <= 2; ++step) {
        const QModelIndex candidate = indexForRow(start + direction * step);
        if (candidate.isValid() && !isSectionHeader(candidate))
            return candidate;
    }
    QApplication::beep();
    return {};
}

QModelIndex CustomNSOutlineViewWithDelegates::nextItemInOutlineView() const
{
    return adjacentDataRow(1);
}

QModelIndex CustomNSOutlineViewWithDelegates::previousItemInOutlineView() const
{
    return adjacentDataRow(-1);
}

void CustomNSOutlineViewWithDelegates::keyboardSearch(const QString &search)
{
    // Directly connected slots finish before the search starts, so they still see the old
    // selection.
    emit typeSelectStarted();
    CustomNSOutlineView::keyboardSearch(search);
}
