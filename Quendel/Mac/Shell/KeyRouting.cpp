/*
 * Turns a key press in a list view into a message to the view's delegate. KeyInfo::fromEvent()
 * reads the Qt event, the KeyRouter function for the type of view picks a KeyAction from the
 * delegate's kinds and the key, and perform() sends the matching message. The deciding functions
 * return at the first rule that fits, so the order of the rules settles which kind wins when a
 * delegate has several. One global pointer holds the application's delegate, which perform() needs
 * for the move back to the sidebar.
 */
#include "Mac/Shell/KeyRouting.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace {
// Borrowed, not owned: it has to be set to null or to another delegate before the object it points
// to is destroyed, or LeftKeyToSidebar would call a dead object.
KeyRoutingDelegate *g_applicationDelegate = nullptr;
}

KeyRoutingDelegate *KeyRoutingDelegate::applicationDelegate()
{
    return g_applicationDelegate;
}

void KeyRoutingDelegate::setApplicationDelegate(KeyRoutingDelegate *delegate)
{
    g_applicationDelegate = delegate;
}

// The comparison is with the small letter because fromEvent() lowers letters unless Shift or Caps
// Lock is on.
bool KeyInfo::isCommandN() const
{
    return command && !shift && !option && !control && !capsLock && !numericPad && !function
        && charactersIgnoringModifiers == QLatin1String("n");
}

// A key that gives neither a 16-bit code nor text leaves `key` at 0 and the string empty, and so
// matches none of the router's key tests.
KeyInfo KeyInfo::fromEvent(const QKeyEvent *event)
{
    KeyInfo info;
    const Qt::KeyboardModifiers mods = event->modifiers();
    // The shortcut key is Control, read as `command`; Meta is read as `control`.
    info.command = mods.testFlag(Qt::ControlModifier);
    info.shift = mods.testFlag(Qt::ShiftModifier);
    info.option = mods.testFlag(Qt::AltModifier);
    info.control = mods.testFlag(Qt::MetaModifier);
    info.numericPad = mods.testFlag(Qt::KeypadModifier);
    // X11 reports Caps Lock only in the native state (its lock bit).
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        info.capsLock = (event->nativeModifiers() & 0x2) != 0;

    const int key = event->key();
    switch (key) {
    // Qt's own codes for the arrows, Tab, Return and similar keys lie above 0xFFFF, so the default
    // branch could not take them as characters. The four arrow codes given here are consecutive,
    // which isArrow() relies on for its range test.
    case Qt::Key_Up:
        info.key = UpArrow;
        break;
    case Qt::Key_Down:
        info.key = DownArrow;
        break;
    case Qt::Key_Left:
        info.key = LeftArrow;
        break;
    case Qt::Key_Right:
        info.key = RightArrow;
        break;
    case Qt::Key_Tab:
        info.key = Tab;
        break;
    // Qt reports Shift+Tab as a key of its own, not as Tab with a modifier.
    case Qt::Key_Backtab:
        info.key = BackTab;
        break;
    case Qt::Key_Return:
        info.key = Return;
        break;
    case Qt::Key_Enter:
        info.key = Enter;
        break;
    case Qt::Key_Space:
        info.key = Space;
        break;
    case Qt::Key_Escape:
        info.key = 27;
        break;
    case Qt::Key_Backspace:
        info.key = 127;
        break;
    default:
        // The key code is preferred to the text, since the text can be a control character while
        // Control is held. Key_N is 0x4E: without Shift or Caps Lock it becomes "n" (0x6E), with
        // either it stays "N".
        if (key > 0 && key < 0x10000) {
            // Qt names letter keys by their capital; Shift decides the case the routing sees.
            QChar c(static_cast<char16_t>(key));
            info.key = (info.shift || info.capsLock ? c.toUpper() : c.toLower()).unicode();
        } else if (!event->text().isEmpty()) {
            info.key = event->text().at(0).unicode();
        }
        break;
    }
    if (info.key != 0)
        info.charactersIgnoringModifiers = QString(QChar(info.key));
    return info;
}

KeyAction KeyRouter::outlineView(KeyDelegateKinds kinds, const KeyInfo &key, const FirstSelection &hasFirstSelection)
{
    // The sidebar is settled completely in this block: Up and Down stay with the view, three keys
    // become messages, and the rest, the left arrow and letters included, are swallowed. No later
    // rule sees a delegate of this kind.
    if (kinds.testFlag(KeyDelegateKind::AppDelegate)) {
        if (key.key == KeyInfo::UpArrow || key.key == KeyInfo::DownArrow)
            return KeyAction::Default;
        if (key.key == KeyInfo::RightArrow)
            return KeyAction::MainSidebarRightKey;
        if (key.key == KeyInfo::Tab)
            return KeyAction::TabOnSidebar;
        // Dropped, Shift+Tab would keep the keyboard in the sidebar for good.
        if (key.key == KeyInfo::BackTab)
            return KeyAction::BackTabOnSidebar;
        return KeyAction::Drop;
    }

    bool leftArrow = false;
    if (key.isArrow()) {
        if (kinds.testFlag(KeyDelegateKind::MacContactsViewController)) {
            switch (key.key) {
            case KeyInfo::UpArrow:
                return KeyAction::UpKey;
            case KeyInfo::DownArrow:
                return KeyAction::DownKey;
            case KeyInfo::LeftArrow:
                return KeyAction::LeftKey;
            // isArrow() let only four codes in, so this is the right arrow.
            default:
                return KeyAction::RightKey;
            }
        }
        // The callback is asked only here, and an empty one counts as false. With a selection on
        // the first row the key leaves the list upwards; otherwise the view moves the selection
        // itself.
        if (key.key == KeyInfo::UpArrow && kinds.testFlag(KeyDelegateKind::CommonListViewMac))
            return hasFirstSelection && hasFirstSelection() ? KeyAction::SubviewPressedUpButton : KeyAction::Default;
        // Only noted here. The rules in between test for other keys, so a left arrow reaches the
        // sidebar rule at the end.
        leftArrow = key.key == KeyInfo::LeftArrow;
    }

    // Control+N is used up in this block: when no kind takes it, it is dropped and does not reach
    // the view.
    if (key.isCommandN()) {
        if (kinds.testFlag(KeyDelegateKind::MacContactsViewController))
            return KeyAction::AddButtonWasKeyed;
        if (kinds.testFlag(KeyDelegateKind::ContactLogsViewControllerMac))
            return KeyAction::ShowAddLogContactSheet;
        if (kinds.testFlag(KeyDelegateKind::ContactTodoViewControllerMac))
            return KeyAction::ShowAddTodoContactSheet;
        if (kinds.testFlag(KeyDelegateKind::ContactFieldsViewControllerMac))
            return KeyAction::ShowAddFieldsOptions;
        return KeyAction::Drop;
    }

    // Keys other than Return, Enter and Tab go on to the rules below.
    if (kinds.testFlag(KeyDelegateKind::ImportMultipleContactsViewController)) {
        if (key.isReturnOrEnter())
            return KeyAction::EnterKeyWasPressed;
        if (key.key == KeyInfo::Tab)
            return KeyAction::TabKeyWasPressed;
    }

    if (key.key == KeyInfo::Space
        && (kinds & (KeyDelegateKind::ContactTodoViewControllerMac | KeyDelegateKind::MacAllTodosViewController
                     | KeyDelegateKind::ContactLogsViewControllerMac | KeyDelegateKind::MacAllLogsViewController)))
        return KeyAction::SpaceBarPressed;

    // Return opens a log or to-do row as Space and a double-click do.
    if (key.isReturnOrEnter() && !key.command && !key.shift && !key.option && !key.control
        && (kinds & (KeyDelegateKind::ContactTodoViewControllerMac | KeyDelegateKind::MacAllTodosViewController
                     | KeyDelegateKind::ContactLogsViewControllerMac | KeyDelegateKind::MacAllLogsViewController)))
        return KeyAction::SpaceBarPressed;

    // Modifiers are not tested here, unlike for the log and to-do lists, so Control+Return opens
    // this route as well.
    if (kinds.testFlag(KeyDelegateKind::MacContactsViewController) && key.isReturnOrEnter())
        return KeyAction::EnterPressedOnContacts;

    // The contacts list has already answered its left arrow above and does not get here.
    if (leftArrow
        && (kinds & (KeyDelegateKind::MacMapViewController | KeyDelegateKind::MacAllLogsViewController
                     | KeyDelegateKind::MacAllTodosViewController)))
        return KeyAction::LeftKeyToSidebar;

    return KeyAction::Default;
}

KeyAction KeyRouter::outlineViewWithMultipleSelection(KeyDelegateKinds kinds, const KeyInfo &key)
{
    if (kinds.testFlag(KeyDelegateKind::SelectContactsViewControllerMac) && key.isReturnOrEnter())
        return KeyAction::EnterKeyWasPressed;
    return KeyAction::Default;
}

// Up follows the same first-selection rule as in outlineView().
KeyAction KeyRouter::tableView(KeyDelegateKinds kinds, const KeyInfo &key, const FirstSelection &hasFirstSelection)
{
    if (key.isReturnOrEnter()
        && (kinds & (KeyDelegateKind::TitlesPickerViewControllerMac | KeyDelegateKind::SelectItemPickerViewController)))
        return KeyAction::EnterKeyWasPressed;
    if (key.key == KeyInfo::UpArrow && kinds.testFlag(KeyDelegateKind::CommonListViewMac))
        return hasFirstSelection && hasFirstSelection() ? KeyAction::SubviewPressedUpButton : KeyAction::Default;
    return KeyAction::Default;
}

// The kinds alone decide; whether the pane wanted the key is found out in perform().
KeyAction KeyRouter::collectionView(KeyDelegateKinds kinds, const KeyInfo &key)
{
    Q_UNUSED(key);
    if (kinds & (KeyDelegateKind::ContactFilesViewControllerMac | KeyDelegateKind::MacAllFilesViewController))
        return KeyAction::ForwardKeyDown;
    return KeyAction::Default;
}

// True means the key is used up, and that includes the cases with nobody to tell: with a null
// delegate, a missing contacts delegate or no application delegate the key is swallowed. False
// hands it back to the view.
bool KeyRouter::perform(KeyAction action, KeyRoutingDelegate *delegate, QKeyEvent *event)
{
    switch (action) {
    case KeyAction::Default:
        return false;
    case KeyAction::Drop:
        return true;
    // This action and the next come before the null test because their messages go elsewhere: to
    // the application's delegate, and to the contacts delegate behind the given one.
    case KeyAction::LeftKeyToSidebar:
        if (KeyRoutingDelegate *app = KeyRoutingDelegate::applicationDelegate())
            app->leftKeyTomakeSidebarFirstResponder();
        return true;
    case KeyAction::SubviewPressedUpButton:
        if (delegate && delegate->contactsDelegate())
            delegate->contactsDelegate()->subviewPressedUpButton();
        return true;
    default:
        break;
    }
    if (!delegate)
        return true;
    switch (action) {
    case KeyAction::MainSidebarRightKey:
        delegate->mainSidebarRightKeyWasPressed(event);
        break;
    case KeyAction::TabOnSidebar:
        delegate->tabKeyPressedOnSidebarWithShift(false);
        break;
    case KeyAction::BackTabOnSidebar:
        delegate->tabKeyPressedOnSidebarWithShift(true);
        break;
    case KeyAction::UpKey:
        delegate->upKeyWasPressed();
        break;
    case KeyAction::DownKey:
        delegate->downKeyWasPressed();
        break;
    case KeyAction::LeftKey:
        delegate->leftKeyWasPressed();
        break;
    case KeyAction::RightKey:
        delegate->rightKeyWasPressed();
        break;
    case KeyAction::AddButtonWasKeyed:
        delegate->addButtonWasKeyed();
        break;
    case KeyAction::ShowAddLogContactSheet:
        delegate->showAddLogContactSheet(nullptr);
        break;
    case KeyAction::ShowAddTodoContactSheet:
        delegate->showAddTodoContactSheet(nullptr);
        break;
    case KeyAction::ShowAddFieldsOptions:
        delegate->showAddFieldsOptions(nullptr);
        break;
    case KeyAction::EnterKeyWasPressed:
        delegate->enterKeyWasPressed();
        break;
    case KeyAction::TabKeyWasPressed:
        delegate->tabKeyWasPressed();
        break;
    case KeyAction::SpaceBarPressed:
        if (!event)
            break;
        // Accepted beforehand, so that only an explicit ignore() by the delegate gives false. A
        // delegate that keeps the empty base method therefore swallows the key.
        event->accept();
        delegate->spaceBarPressedWithEvent(event);
        return event->isAccepted();
    case KeyAction::EnterPressedOnContacts:
        delegate->enterPressedOnContacts();
        break;
    case KeyAction::ForwardKeyDown:
        if (!event)
            break;
        // As for Space, the pane has to call ignore() for the collection to get the key.
        event->accept();
        delegate->keyDown(event);
        return event->isAccepted();
    default:
        break;
    }
    return true;
}
