#pragma once

#include <QString>

namespace platform::ui {

// Qt reads a tool tip (and a label or message left to guess its format) as rich text when its start looks
// like markup. A text that holds what a user or another program wrote goes through here first, so a file
// named "<img src=...>" shows those characters instead of loading the picture it names.
class PlainText
{
public:
    // The text as it is when Qt would show it as such; otherwise the same characters escaped inside a
    // rich-text wrapper that keeps its line breaks and blanks.
    static QString toolTip(const QString &text);
    // The title of a menu item, button or check box: an ampersand there marks the next letter as a
    // shortcut, so a name like "Tom & Jerry" keeps it by writing it twice.
    static QString menuText(QString text);
};

} // namespace platform::ui
