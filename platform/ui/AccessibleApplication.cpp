/*
 * Shapes the tree that assistive tools walk through Qt's accessibility layer. Once install() has
 * registered accessibleFactory, Qt gets from it the application's root interface and, for certain
 * bare QWidgets, a holder that lists row widgets beside the lists they belong to. Both classes
 * answer count, index and lookup from a child list built afresh at each call, so the three agree
 * as long as the widgets do not change in between. A list takes part only after exposeRowWidgets()
 * has marked it.
 */
#include "platform/ui/AccessibleApplication.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <algorithm>

namespace platform::ui {

namespace {

constexpr const char *ExposesRowWidgetsProperty = "quendelExposesRowWidgets";

// Looks at direct children only, so a marked view deeper down does not count for this holder. A
// view never marked has an invalid property value, which reads as false.
QList<QAbstractItemView *> viewsExposingRowWidgets(const QWidget *holder)
{
    QList<QAbstractItemView *> views;
    for (QAbstractItemView *view : holder->findChildren<QAbstractItemView *>(Qt::FindDirectChildrenOnly)) {
        if (view->property(ExposesRowWidgetsProperty).toBool())
            views << view;
    }
    return views;
}

// A widget holding lists whose rows carry editors: its children in the tree are its own, each such list
// followed by the widgets of its rows on show, top to bottom.
class AccessibleRowWidgetsHolder : public QAccessibleWidget
{
public:
    AccessibleRowWidgetsHolder(QWidget *widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    int childCount() const override { return int(children().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QAccessibleInterface *> all = children();
        return index >= 0 && index < all.size() ? all.at(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return int(children().indexOf(const_cast<QAccessibleInterface *>(child)));
    }

private:
    // With own children label and marked list, and shown rows at tops 40 and 0, the result is
    // label, list, row at 0, row at 40: four children where the base class counts two.
    QList<QAccessibleInterface *> children() const
    {
        QList<QAccessibleInterface *> found;
        const QList<QAbstractItemView *> views = viewsExposingRowWidgets(widget());
        // The base class is named outright: the overrides call children() themselves and would
        // recurse without end.
        for (int i = 0; i < QAccessibleWidget::childCount(); ++i) {
            QAccessibleInterface *own = QAccessibleWidget::child(i);
            if (!own)
                continue;
            found << own;
            auto *view = qobject_cast<QAbstractItemView *>(own->object());
            if (!view || !views.contains(view))
                continue;
            QList<QWidget *> rows;
            for (QWidget *row : view->viewport()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (row->isVisibleTo(view) && !row->isWindow())
                    rows << row;
            }
            // Child order need not follow position on screen. The tops compare directly because
            // the rows share the viewport as parent, and rows with equal tops keep their child
            // order.
            std::stable_sort(rows.begin(), rows.end(),
                             [](QWidget *a, QWidget *b) { return a->geometry().top() < b->geometry().top(); });
            for (QWidget *row : std::as_const(rows)) {
                if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(row))
                    found << iface;
            }
        }
        return found;
    }
};

// Null leaves the object to Qt's other interfaces.
QAccessibleInterface *accessibleFactory(const QString &key, QObject *object)
{
    if (object == QCoreApplication::instance() && key == QLatin1String("QApplication"))
        return new AccessibleApplication;
    // Reached only when no more derived class had an interface: a bare widget standing as a window, or one
    // holding a list whose row widgets it lists.
    if (key != QLatin1String("QWidget"))
        return nullptr;
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    // Qt caches the interface it gets, so this choice is not made anew for a widget whose list is
    // marked later.
    if (!widget->isWindow())
        return viewsExposingRowWidgets(widget).isEmpty() ? nullptr
                                                         : new AccessibleRowWidgetsHolder(widget, QAccessible::Client);
    switch (widget->windowType()) {
    case Qt::Window:
    case Qt::Tool:
        return new AccessibleRowWidgetsHolder(widget, QAccessible::Window);
    case Qt::Dialog:
    case Qt::Sheet:
        return new AccessibleRowWidgetsHolder(widget, QAccessible::Dialog);
    default:
        return nullptr;
    }
}

} // namespace

void AccessibleApplication::install()
{
    // Later calls do nothing.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(accessibleFactory);
}

void AccessibleApplication::exposeRowWidgets(QAbstractItemView *view)
{
    // Marked as the list is made, before anything asks for its holder's interface.
    if (view)
        view->setProperty(ExposesRowWidgetsProperty, true);
}

// Qt's own application interface leaves popups out, so appending these repeats no window.
QList<QAccessibleInterface *> AccessibleApplication::popups() const
{
    QList<QAccessibleInterface *> found;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->windowType() != Qt::Popup || !top->isVisible())
            continue;
        if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(top))
            found << iface;
    }
    return found;
}

// Popups come last and do not shift the windows: with three windows, one of them never on screen,
// and one open popup, the popup has index 2.
QList<QAccessibleInterface *> AccessibleApplication::children() const
{
    QList<QAccessibleInterface *> found;
    for (int i = 0; i < QAccessibleApplication::childCount(); ++i) {
        QAccessibleInterface *window = QAccessibleApplication::child(i);
        if (!window)
            continue;
        // A widget kept on show only to lay out and paint list rows is never on screen: no window to a user.
        auto *widget = qobject_cast<QWidget *>(window->object());
        // A window whose object is not a widget passes this test and stays listed.
        if (widget && widget->testAttribute(Qt::WA_DontShowOnScreen))
            continue;
        found << window;
    }
    return found + popups();
}

int AccessibleApplication::childCount() const
{
    return int(children().size());
}

QAccessibleInterface *AccessibleApplication::child(int index) const
{
    const QList<QAccessibleInterface *> all = children();
    return index >= 0 && index < all.size() ? all.at(index) : nullptr;
}

int AccessibleApplication::indexOfChild(const QAccessibleInterface *child) const
{
    return int(children().indexOf(const_cast<QAccessibleInterface *>(child)));
}

} // namespace platform::ui
