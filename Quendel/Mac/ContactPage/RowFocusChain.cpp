#include "Mac/ContactPage/RowFocusChain.h"

#include <QLayout>
#include <QWidget>

namespace {

bool takesTab(const QWidget *widget)
{
    // A widget that hands its focus to another is reached through that one.
    return (widget->focusPolicy() & Qt::TabFocus) && !widget->focusProxy();
}

// The widget and its descendants Tab can reach, in the order their layouts draw them.
void collect(QWidget *widget, QList<QWidget *> &out);

void collectLayout(QLayout *layout, QList<QWidget *> &out)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *child = item->widget())
            collect(child, out);
        else if (QLayout *inner = item->layout())
            collectLayout(inner, out);
    }
}

void collect(QWidget *widget, QList<QWidget *> &out)
{
    if (out.contains(widget))
        return;
    if (takesTab(widget))
        out << widget;
    if (QLayout *layout = widget->layout())
        collectLayout(layout, out);
    // Children placed without a layout come after the laid-out ones, in the order they were made.
    for (QWidget *child : widget->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            collect(child, out);
}

} // namespace

namespace RowFocusChain {

QList<QWidget *> controlsInDrawnOrder(QWidget *cell)
{
    QList<QWidget *> controls;
    if (!cell)
        return controls;
    if (QLayout *layout = cell->layout())
        collectLayout(layout, controls);
    for (QWidget *child : cell->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            collect(child, controls);
    return controls;
}

QWidget *chainAfter(QWidget *list, const QList<QWidget *> &cells, const std::function<void(QWidget *)> &visited)
{
    QWidget *previous = list;
    for (QWidget *cell : cells) {
        for (QWidget *control : controlsInDrawnOrder(cell)) {
            QWidget::setTabOrder(previous, control);
            previous = control;
            if (visited)
                visited(control);
        }
    }
    return previous;
}

} // namespace RowFocusChain
