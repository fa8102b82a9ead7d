#pragma once

#include <QList>

#include <functional>

class QWidget;

// Widgets a list shows in its rows (table cell widgets, index widgets) join the window's focus chain at its
// end when they are made, so Tab from a value would jump away from the list. This puts them where the user
// sees them instead: right after the list, row by row, and within a row in the order its layout draws them.
namespace RowFocusChain {

// Chains the controls Tab can reach in `cells` (top to bottom) after `list`; `visited` sees each control as
// it joins. Returns the last control chained (`list` when there is none).
QWidget *chainAfter(QWidget *list, const QList<QWidget *> &cells,
                    const std::function<void(QWidget *)> &visited = {});

// The controls of `cell` Tab can reach, in the order the cell's layout draws them.
QList<QWidget *> controlsInDrawnOrder(QWidget *cell);

} // namespace RowFocusChain
