/*
 * Plays a user at the contacts window: contacts are added through the sheet, rows, tabs and menu
 * items are clicked, keys are pressed, and the widgets then on show are checked. Every test calls
 * start() first, and most then add contacts with the fixture's helpers. Where something is to be
 * kept or gone for good, the test quits through the menu, starts again and looks the widgets up
 * anew. Results that may come late are polled for with a time limit.
 */
#include "RoadsFixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QToolButton>

using namespace roads;

namespace {

// The helpers keep no state between calls: each one asks for the list, the field or the focus
// afresh, so they also work after a quit and a second start.
class ContactRoadsTest : public RoadTest
{
protected:
    // True as soon as a row holds the text, false once five seconds have passed. contactsList() is
    // called inside the lambda, so every poll looks at the list then in the window. No failure is
    // recorded here, so the caller has to assert the result.
    bool listShows(const QString &text)
    {
        return QTest::qWaitFor([&] { return rowWithText(contactsList(), text).isValid(); }, 5000);
    }

    // The toolbar's Add, the sheet's name fields (and phone), and the sheet's Add button.
    void addContact(const QString &first, const QString &last, const QString &phone = {})
    {
        // Without a phone this list stays empty and the sheet gets just the two names. "Phones
        // new" is the entry for a number not stored yet, the same name that phoneField() leaves
        // out.
        QList<SheetField> more;
        if (!phone.isEmpty())
            more << SheetField{QStringLiteral("Phones new"), phone};
        addContactThroughTheSheet(first, last, more);
    }

    // The value field of the contact's one stored phone on the Info page ("Phones <label>").
    QLineEdit *phoneField()
    {
        // Works by leaving names out. From "Phones new", "Phones Mobile" and "Phones Mobile label"
        // just "Phones Mobile" remains: the first is the entry for another number, the last names
        // the label's own control. A name met twice is kept once, so two phones with the same
        // label would count as one.
        QStringList names;
        for (const QString &name : namesStartingWith(QStringLiteral("Phones "), window())) {
            if (name != QLatin1String("Phones new") && !name.endsWith(QLatin1String(" label")) && !names.contains(name))
                names << name;
        }
        // EXPECT, since an ASSERT macro returns without a value and can't stand in a function that
        // returns a pointer. With no phone or several, the failure lists the names found and the
        // caller gets null, so callers check the result before using it.
        EXPECT_EQ(names.size(), 1) << names.join(QLatin1Char(',')).toStdString();
        return names.size() == 1 ? widgetNamed<QLineEdit>(names.first()) : nullptr;
    }

    // An empty answer means either that nothing has the focus or that the focused widget has no
    // accessible name, so compare it with a name that isn't empty.
    QString focusName() const
    {
        QWidget *focus = QApplication::focusWidget();
        return focus ? focus->accessibleName() : QString();
    }
};

// Zoe carries the phone and the log; Ann is there so that the search has someone to hide and the
// restart more than one contact to bring back.
TEST_F(ContactRoadsTest, AContactItsLogAndItsPhoneAreKeptAcrossAQuitAndAStart)
{
    // Everything up to the quit makes and checks the data in the running program; the part after
    // it reads the same data again without changing it.
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"), QStringLiteral("555-0100"));
    addContact(QStringLiteral("Ann"), QStringLiteral("Adams"));

    // Open Zoe: her page comes up on the Logs tab, with no logs yet.
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    // The tab's button and its list are both named "Logs", so the type asked for is what picks the
    // list here.
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->model()->rowCount(), 0);

    // The Logs tab's "+" opens the log editor in a sheet; the note typed there is saved with Save.
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Lunch by the river"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    // First the sheet has to go, then the row has to appear: the first shows that Save closed the
    // editor, the second that the log reached the list already open behind it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Lunch by the river")).isValid(); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();

    // The Info tab: Edit, a new number over the old one, Done.
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    // Looked up after Edit and checked for the old number first, so that the new number is known
    // to replace 555-0100 rather than fill an empty field.
    QLineEdit *phone = phoneField();
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->text(), QStringLiteral("555-0100"));
    replaceText(phone, QStringLiteral("555-0199"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
    // Fetched again instead of reusing the pointer, as leaving the edit mode may give the page
    // other fields. The read-only check below shows that the number is read from the page and not
    // from a field still being edited.
    phone = phoneField();
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->text(), QStringLiteral("555-0199"));
    EXPECT_TRUE(phone->isReadOnly());

    // The search narrows the list to Zoe, and emptied brings Ann back.
    auto *search = widgetNamed<QLineEdit>(QStringLiteral("Search"));
    // "qui" in small letters is part of "Quill" and of no part of "Ann Adams", so this covers a
    // match on the last name that ignores case.
    typeInto(search, QStringLiteral("qui"), false);
    // Ann's going is what shows that the search has worked. Zoe's row was there before it too, so
    // it is checked after this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), QStringLiteral("Ann Adams")).isValid(); }, 5000));
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Zoe Quill")).isValid());
    // Emptied by keys, as a user does it: QLineEdit emits textEdited for typing but not for
    // setText().
    QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(search, Qt::Key_Backspace);
    ASSERT_TRUE(listShows(QStringLiteral("Ann Adams")));

    quitThroughTheMenu();
    start();

    // Everything is back: both contacts, Zoe's log and her new number.
    ASSERT_TRUE(listShows(QStringLiteral("Zoe Quill")));
    ASSERT_TRUE(listShows(QStringLiteral("Ann Adams")));
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    // The earlier pointer belonged to the window from before the quit, so the list is looked up
    // again before it is read.
    logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
    ASSERT_NE(logs, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Lunch by the river")).isValid(); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    phone = phoneField();
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->text(), QStringLiteral("555-0199"));
}

// The contacts are added as Ann, Amy, Bob but listed as Amy, Ann, Bob, so the keys are checked
// against the order on show and not the order of adding.
TEST_F(ContactRoadsTest, TheArrowKeysMoveThroughTheListAndIntoTheTabs)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Adams"));
    addContact(QStringLiteral("Amy"), QStringLiteral("Abel"));
    addContact(QStringLiteral("Bob"), QStringLiteral("Brown"));
    QAbstractItemView *list = contactsList();
    // Gives a text only when exactly one row is selected. A lost selection or one that grew to two
    // rows gives an empty string, and the comparison with a name fails.
    const auto selectedText = [&] {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.first().data().toString() : QString();
    };

    clickRow(list, QStringLiteral("Amy Abel"));
    EXPECT_EQ(selectedText(), QStringLiteral("Amy Abel"));
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(selectedText(), QStringLiteral("Ann Adams"));
    // Down passes over the "B" title; on the last contact it stays.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(selectedText(), QStringLiteral("Bob Brown"));
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(selectedText(), QStringLiteral("Bob Brown"));
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(selectedText(), QStringLiteral("Ann Adams"));
    // The first Up goes from Ann to Amy; the second finds no contact above her, so the selection
    // has to stay instead of landing on a section title or vanishing.
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(selectedText(), QStringLiteral("Amy Abel"));

    // Right goes to the current tab's button, Left on the first tab back to the list.
    QTest::keyClick(list, Qt::Key_Right);
    EXPECT_EQ(focusName(), QStringLiteral("Logs"));
    // The list of logs is named "Logs" as well, so the name alone wouldn't tell which of the two
    // has the focus; the cast shows that it is the button.
    ASSERT_TRUE(qobject_cast<QAbstractButton *>(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    EXPECT_EQ(focusName(), QStringLiteral("Contacts"));
}

// One menu item serves both lists. What it deletes depends on the list last clicked, and the title
// of the question tells which case was taken: "Delete Log" or "Delete Contact".
TEST_F(ContactRoadsTest, DeleteInTheEditMenuRemovesTheSelectedContactOrItsLogAfterAsking)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Adams"));
    addContact(QStringLiteral("Bob"), QStringLiteral("Brown"));
    QAbstractItemView *list = contactsList();

    // Nothing where the keyboard is: Delete is off.
    widgetNamed<QLineEdit>(QStringLiteral("Search"))->setFocus();
    // The focus was just put in the search field, which is empty and belongs to no record, so the
    // item must be off even though the list has contacts.
    QAction *deleteItem = menuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
    ASSERT_NE(deleteItem, nullptr);
    EXPECT_FALSE(deleteItem->isEnabled());

    // A log of Bob's, then Delete with the Logs list in hand: "No" keeps it, "Delete" removes it.
    clickRow(list, QStringLiteral("Bob Brown"));
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Call back"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Call back")).isValid(); }, 5000));
    clickRow(logs, QStringLiteral("Call back"));
    auto &alerts = platform::ui::AlertPresenter::shared();
    // The answer has to be set before the menu item is chosen, because the question comes up
    // during that choice. Button 1 is "No" and button 0 is "Delete".
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(1));
    chooseMenuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
    // An ASSERT, because last() on an empty list is undefined; the test has to stop here if no
    // question was asked.
    ASSERT_FALSE(alerts.shownAlerts().isEmpty());
    EXPECT_EQ(alerts.shownAlerts().last().spec.messageText, QStringLiteral("Delete Log"));
    EXPECT_TRUE(rowWithText(logs, QStringLiteral("Call back")).isValid());
    // Clicked again so that the second Delete starts from a selected log, whatever the refused
    // question did to the selection or the focus.
    clickRow(logs, QStringLiteral("Call back"));
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    chooseMenuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(logs, QStringLiteral("Call back")).isValid(); }, 5000));

    // The contact itself, from the list: the question, then the row leaves the list.
    clickRow(list, QStringLiteral("Bob Brown"));
    // Set anew for this question, again before the menu choice.
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    chooseMenuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
    EXPECT_EQ(alerts.shownAlerts().last().spec.messageText, QStringLiteral("Delete Contact"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), QStringLiteral("Bob Brown")).isValid(); }, 5000));
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Ann Adams")).isValid());

    // Gone for good.
    quitThroughTheMenu();
    start();
    // Waiting for Ann comes first: in a list not yet filled Bob would be missing too, and the
    // check below would prove nothing.
    ASSERT_TRUE(listShows(QStringLiteral("Ann Adams")));
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Bob Brown")).isValid());
}

// Goes through the controls twice, before there is a contact and with one selected, and then
// through each tab, the log editor and the toolbar.
TEST_F(ContactRoadsTest, ControlsWithNothingToDoYetAreDisabled)
{
    start();
    // Before any contact the tab buttons and their add buttons are off.
    for (const char *tab : {"Logs", "ToDos", "Files", "Fields", "Info"})
        EXPECT_FALSE(widgetNamed<QPushButton>(QString::fromLatin1(tab))->isEnabled()) << tab;
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    // Selecting the contact gives the tabs a page to belong to; the checks below rely on it.
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));

    // Calls, e-mails and messages go through the desktop; Paste has nothing to paste; Preferences has its window.
    for (const char *name : {"Call", "Email", "Message"})
        EXPECT_TRUE(widgetNamed<QToolButton>(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_FALSE(menuItem(window(), QStringLiteral("Edit"), QStringLiteral("Paste"))->isEnabled());
    EXPECT_TRUE(menuItem(window(), QStringLiteral("File"), QStringLiteral("Preferences…"))->isEnabled());

    // Tabs: every tab's "+" adds.
    EXPECT_TRUE(widgetNamed<QPushButton>(QStringLiteral("Add to Logs"))->isEnabled());
    for (const char *tab : {"ToDos", "Files", "Fields"}) {
        // The tab is opened before its button is looked up, and the button's name is built from
        // the tab's, as "Add to Files".
        click(widgetNamed<QPushButton>(QString::fromLatin1(tab)));
        auto *add = widgetNamed<QPushButton>(QStringLiteral("Add to ") + QString::fromLatin1(tab));
        ASSERT_NE(add, nullptr);
        EXPECT_TRUE(add->isEnabled()) << tab;
    }

    // Info: the address-book message stays as it is.
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    // The page may show no such message, and then the loop has nothing to check; each one found
    // must be disabled.
    for (QWidget *message : widgetsNamed(QStringLiteral("Address book link")))
        EXPECT_FALSE(message->isEnabled());
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));

    // The log editor's location picker offers a new saved location.
    click(widgetNamed<QPushButton>(QStringLiteral("Logs")));
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Location"), editor));
    QPushButton *newLocation = nullptr;
    // The lambda sets newLocation while it polls, as the picker may come up after the click. A
    // widget of that name that isn't a push button gives null, and the wait goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("New Location"));
        newLocation = found.isEmpty() ? nullptr : qobject_cast<QPushButton *>(found.first());
        return newLocation != nullptr;
    }, 3000));
    EXPECT_TRUE(newLocation->isEnabled());
    // Escape is sent to the window holding the button, to close the picker alone: the editor has
    // to stay open for the Cancel that follows.
    QTest::keyClick(newLocation->window(), Qt::Key_Escape);
    settle();
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), editor));
    // The sheet lies over the main window, so it must be gone before the View menu is used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));

    // The Logs section adds logs through the toolbar's Add as well.
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    EXPECT_TRUE(toolbarAddButton()->isEnabled());
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Contacts"));
    EXPECT_TRUE(toolbarAddButton()->isEnabled());
}

TEST_F(ContactRoadsTest, EveryControlOnTheContactPageHasAName)
{
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"), QStringLiteral("555-0100"));
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    // Each round brings one tab's controls on show, so after five rounds the controls of every tab
    // have been looked at.
    for (int tab = 0; tab < 5; ++tab) {
        const char *names[] = {"Logs", "ToDos", "Files", "Fields", "Info"};
        click(widgetNamed<QPushButton>(QString::fromLatin1(names[tab])));
        QStringList unnamed;
        for (QWidget *widget : window()->findChildren<QWidget *>()) {
            const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLineEdit *>(widget)
                              || qobject_cast<QAbstractItemView *>(widget) || qobject_cast<QPlainTextEdit *>(widget);
            // Hidden controls are passed over, as they get their turn when their own tab is open.
            // The class name is added because objectName() may be empty too: such an entry reads "
            // (QToolButton)".
            if (control && widget->isVisible() && widget->accessibleName().isEmpty())
                unnamed << widget->objectName() + QStringLiteral(" (") + QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(')');
        }
        // EXPECT inside the loop, so one run reports the nameless controls of all five tabs
        // instead of stopping at the first.
        EXPECT_TRUE(unnamed.isEmpty()) << names[tab] << ": " << unnamed.join(QStringLiteral(", ")).toStdString();
    }
}

} // namespace
