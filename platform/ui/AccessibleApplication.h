#pragma once

#include <QAccessibleObject>

class QAbstractItemView;

namespace platform::ui {

// The root a screen reader starts from. Qt's own root leaves out pop-up windows, so a menu dropped down
// from a button (and anything else shown as a pop-up) could be heard through focus events only and never
// found by walking the tree; this root lists every pop-up on show after the ordinary windows, and leaves
// out widgets that are shown only to be painted elsewhere. Plain widgets that are windows of their own are
// exposed as windows (or dialogs) rather than as fillers.
class AccessibleApplication : public QAccessibleApplication
{
public:
    // Makes this the root for the running application; call before anything asks for the tree (repeated
    // calls do nothing).
    static void install();

    // The editors a list shows in its rows (index and cell widgets) are not among the list's children in
    // the tree, so a screen reader walking it never meets them. For a list so marked, the widget holding
    // the list lists them too, right after the list.
    static void exposeRowWidgets(QAbstractItemView *view);

    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;

private:
    QList<QAccessibleInterface *> children() const;
    QList<QAccessibleInterface *> popups() const;
};

} // namespace platform::ui
