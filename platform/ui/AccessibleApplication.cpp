#include "platform/ui/AccessibleApplication.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QDialog>
#include <QWidget>

namespace platform::ui {

namespace {

QAccessibleInterface *accessibleFactory(const QString &key, QObject *object)
{
    if (object == QCoreApplication::instance() && key == QLatin1String("QApplication"))
        return new AccessibleApplication;
    // Reached only when no more derived class had an interface: a bare widget standing as a window.
    if (key != QLatin1String("QWidget"))
        return nullptr;
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget || !widget->isWindow())
        return nullptr;
    switch (widget->windowType()) {
    case Qt::Window:
    case Qt::Tool:
        return new QAccessibleWidget(widget, QAccessible::Window);
    case Qt::Dialog:
    case Qt::Sheet:
        return new QAccessibleWidget(widget, QAccessible::Dialog);
    default:
        return nullptr;
    }
}

} // namespace

void AccessibleApplication::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(accessibleFactory);
}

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

int AccessibleApplication::childCount() const
{
    return QAccessibleApplication::childCount() + int(popups().size());
}

QAccessibleInterface *AccessibleApplication::child(int index) const
{
    const int windows = QAccessibleApplication::childCount();
    if (index < windows)
        return QAccessibleApplication::child(index);
    const QList<QAccessibleInterface *> shown = popups();
    index -= windows;
    return index >= 0 && index < shown.size() ? shown.at(index) : nullptr;
}

int AccessibleApplication::indexOfChild(const QAccessibleInterface *child) const
{
    const int index = QAccessibleApplication::indexOfChild(child);
    if (index >= 0)
        return index;
    const int at = int(popups().indexOf(const_cast<QAccessibleInterface *>(child)));
    return at < 0 ? -1 : QAccessibleApplication::childCount() + at;
}

} // namespace platform::ui
