#pragma once

#include <QAccessibleObject>

namespace platform::ui {

// The root a screen reader starts from. Qt's own root leaves out pop-up windows, so a menu dropped down
// from a button (and anything else shown as a pop-up) could be heard through focus events only and never
// found by walking the tree; this root lists every pop-up on show after the ordinary windows. Plain
// widgets that are windows of their own are exposed as windows (or dialogs) rather than as fillers.
class AccessibleApplication : public QAccessibleApplication
{
public:
    // Makes this the root for the running application; call before anything asks for the tree (repeated
    // calls do nothing).
    static void install();

    int childCount() const override;
    QAccessibleInterface *child(int index) const override;
    int indexOfChild(const QAccessibleInterface *child) const override;

private:
    QList<QAccessibleInterface *> popups() const;
};

} // namespace platform::ui
