/*
 * Puts the delegate's key rules, context menus and cell clicks in front of the plain tree view.
 * Keys pass through routeKey(), which asks KeyRouter for an action and has it performed; a
 * declined key goes on to QTreeView. The row helpers turn model indexes into positions among the
 * displayed items and back, by stepping from item to item, so their cost grows with the row
 * number.
 */
#include "Mac/Shell/CustomNSOutlineView.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

CustomNSOutlineView::CustomNSOutlineView(QWidget *parent) : QTreeView(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

KeyRoutingDelegate *CustomNSOutlineView::routingDelegate() const
{
    return dynamic_cast<KeyRoutingDelegate *>(m_delegate.data());
}

bool CustomNSOutlineView::routeKey(QKeyEvent *event)
{
    KeyRoutingDelegate *delegate = routingDelegate();
    const KeyDelegateKinds kinds = delegate ? delegate->keyDelegateKinds() : KeyDelegateKinds();
    // The first-row question is handed over as a callback, so the router can ask it when a rule
    // needs it; without a delegate the answer is false.
    const KeyAction action = KeyRouter::outlineView(kinds, KeyInfo::fromEvent(event), [delegate] {
        return delegate && delegate->hasTableviewFirstSelection();
    });
    if (!KeyRouter::perform(action, delegate, event))
        return false;
    event->accept();
    return true;
}

bool CustomNSOutlineView::event(QEvent *event)
{
    // A list that gives Ctrl+N a meaning of its own keeps it from the window's New Contact.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        const KeyInfo info = KeyInfo::fromEvent(key);
        if (info.isCommandN()) {
            KeyRoutingDelegate *delegate = routingDelegate();
            const KeyDelegateKinds kinds = delegate ? delegate->keyDelegateKinds() : KeyDelegateKinds();
            const KeyAction action = KeyRouter::outlineView(kinds, info, [delegate] {
                return delegate && delegate->hasTableviewFirstSelection();
            });
            // Nothing is performed here. Accepting the override makes Qt deliver the key as an
            // ordinary key press instead of firing the shortcut, and keyPressEvent() then routes
            // it. Default and Drop leave the shortcut to the window.
            if (action != KeyAction::Default && action != KeyAction::Drop) {
                key->accept();
                return true;
            }
        }
    }
    // Tab would otherwise move the focus before the view ever sees the key.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && routeKey(key))
            return true;
    }
    return QTreeView::event(event);
}

void CustomNSOutlineView::keyPressEvent(QKeyEvent *event)
{
    if (routeKey(event))
        return;
    QTreeView::keyPressEvent(event);
}

int CustomNSOutlineView::rowForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return -1;
    int row = 0;
    // Each step up adds one, so the third displayed item takes two steps and gets row 2. Column 0
    // is used so that every cell of a row gives the same number.
    for (QModelIndex above = indexAbove(index.siblingAtColumn(0)); above.isValid(); above = indexAbove(above))
        ++row;
    return row;
}

QModelIndex CustomNSOutlineView::indexForRow(int row) const
{
    if (row < 0 || !model())
        return QModelIndex();
    QModelIndex index = model()->index(0, 0, rootIndex());
    // Walking past the last displayed item makes the index invalid, which ends the loop and is
    // returned as the null index.
    for (int i = 0; i < row && index.isValid(); ++i)
        index = indexBelow(index);
    return index;
}

int CustomNSOutlineView::rowAt(const QPoint &viewportPos) const
{
    return rowForIndex(indexAt(viewportPos));
}

QMenu *CustomNSOutlineView::menuForEvent(const QPoint &viewportPos)
{
    KeyRoutingDelegate *delegate = routingDelegate();
    // The page's answer is final, even when it is null: m_menu is not tried instead. A click below
    // the last item asks with row -1.
    if (delegate && delegate->keyDelegateKinds().testFlag(KeyDelegateKind::ContactInfoViewControllerMac))
        return delegate->menuForOutlineViewRightClickOnSelectedOnRow(rowAt(viewportPos));
    return m_menu;
}

void CustomNSOutlineView::contextMenuEvent(QContextMenuEvent *event)
{
    // The event comes by way of the viewport, in its coordinates.
    if (QMenu *menu = menuForEvent(event->pos())) {
        // popup() returns at once, so the menu has to outlive this call.
        menu->popup(event->globalPos());
        event->accept();
        return;
    }
    QTreeView::contextMenuEvent(event);
}

void CustomNSOutlineView::mousePressEvent(QMouseEvent *event)
{
    // The base class goes first, so selection and current item are settled before the cell hears
    // of the click.
    QTreeView::mousePressEvent(event);
    KeyRoutingDelegate *delegate = routingDelegate();
    if (!delegate || !delegate->keyDelegateKinds().testFlag(KeyDelegateKind::ContactInfoViewControllerMac))
        return;
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || index.data(ItemIsTitleRole).toBool())
        return;
    // Only a cell that already exists; none is made for the click.
    QWidget *cell = indexWidget(index.siblingAtColumn(0));
    if (!cell)
        return;
    const QString identifier = cell->objectName();
    if (identifier != QLatin1String("AddressEditingCell") && identifier != QLatin1String("DataEditingCell"))
        return;
    // The object name alone is not enough; the cell must also implement the receiver interface.
    // The event still carries viewport coordinates, not the cell's own.
    if (auto *receiver = dynamic_cast<TextFieldsMouseDownReceiver *>(cell))
        receiver->mouseDownForTextFields(event);
}
