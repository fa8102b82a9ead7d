// Accessibility roads: what a screen reader finds when it walks the program's tree from the application's
// root, window by window, and where Tab takes a keyboard user.

#include "RoadsFixture.h"

#include <QAbstractButton>
#include <QMenu>
#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <utility>

using namespace roads;

namespace {

// The roles a user acts on; each needs a name a screen reader can read out.
bool isControl(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::MenuItem:
    case QAccessible::PageTab:
    case QAccessible::PageTabList:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Table:
    case QAccessible::Link:
    case QAccessible::HotkeyField:
    case QAccessible::Window:
    case QAccessible::Dialog:
        return true;
    default:
        return false;
    }
}

// The label a sighted user reads on a button or a text label; empty where the widget shows a picture or
// a sign (such as "+") rather than words.
QString visibleLabel(QObject *object)
{
    QString text;
    if (auto *button = qobject_cast<QAbstractButton *>(object)) {
        // A toolbar item is told by its picture (its caption names the section it adds to), and the group
        // pop-up shows the group chosen, not what it is.
        auto *tool = qobject_cast<QToolButton *>(object);
        if ((tool && (!tool->icon().isNull() || qobject_cast<QToolBar *>(tool->parentWidget()))) ||
            object->inherits("GroupSelectionButton"))
            return {};
        text = button->text();
        text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    } else if (auto *label = qobject_cast<QLabel *>(object)) {
        if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(label->text()))
            return {};
        text = label->text();
    }
    for (const QChar c : std::as_const(text)) {
        if (c.isLetterOrNumber())
            return text.simplified();
    }
    return {};
}

// Whether `name` is the label the user reads beside a button that shows a value (a form row's label).
bool isFormLabel(const QString &name, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget || name.isEmpty())
        return false;
    for (QLabel *label : widget->window()->findChildren<QLabel *>()) {
        if (label->isVisible() && label->text().simplified() == name + QLatin1Char(':'))
            return true;
    }
    return false;
}

// Whether `name` is a form row's label followed by the value the button shows ("Sync: None"): a screen reader
// hears both what the button is and what it shows.
bool isFormLabelAndValue(const QString &name, const QString &shown, QObject *object)
{
    const QString suffix = QStringLiteral(": ") + shown;
    return name.endsWith(suffix) && isFormLabel(name.chopped(suffix.size()), object);
}

QString describe(QAccessibleInterface *iface)
{
    QString kind = QStringLiteral("?");
    if (QObject *object = iface->object())
        kind = QString::fromLatin1(object->metaObject()->className()) +
               (object->objectName().isEmpty() ? QString() : QStringLiteral("#") + object->objectName());
    return QStringLiteral("%1 '%2' (%3)").arg(QString::number(int(iface->role()), 16), iface->text(QAccessible::Name),
                                             kind);
}

// Walks the tree under `iface` and writes down every control on show that a screen reader could not name
// or would name differently from what the user sees.
void walk(QAccessibleInterface *iface, const QString &path, QStringList &problems, int depth)
{
    if (!iface || !iface->isValid() || depth > 40)
        return;
    const QAccessible::State state = iface->state();
    if (state.invisible)
        return;
    const QString name = iface->text(QAccessible::Name);
    const QString here = path + QStringLiteral(" > ") + describe(iface);
    if (!state.disabled && isControl(iface->role()) && name.trimmed().isEmpty())
        problems << QStringLiteral("no name: ") + here;
    const QString label = visibleLabel(iface->object());
    if (!label.isEmpty() && name.simplified() != label && !isFormLabel(name, iface->object()) &&
        !isFormLabelAndValue(name.simplified(), label, iface->object()))
        problems << QStringLiteral("name is not the label \"%1\": ").arg(label) + here;
    // Rows and cells of long lists are the lists' data; the list's own name was checked above.
    switch (iface->role()) {
    case QAccessible::Tree:
    case QAccessible::Table:
    case QAccessible::List:
        if (!qobject_cast<QMenu *>(iface->object()))
            return;
        break;
    default:
        break;
    }
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), here, problems, depth + 1);
}

QAccessibleInterface *root() { return QAccessible::queryAccessibleInterface(QCoreApplication::instance()); }

// What a screen reader finds wrong in the whole program as it is on show now.
QStringList problemsOnShow()
{
    QStringList problems;
    QAccessibleInterface *app = root();
    for (int i = 0; app && i < app->childCount(); ++i)
        walk(app->child(i), QStringLiteral("app"), problems, 0);
    problems.removeDuplicates();
    return problems;
}

// Whether the tree under the root holds a control of `role` named `name` that is on show.
bool treeHolds(QAccessible::Role role, const QString &name, QAccessibleInterface *iface = nullptr, int depth = 0)
{
    iface = iface ? iface : root();
    if (!iface || depth > 40 || iface->state().invisible)
        return false;
    if (iface->role() == role && iface->text(QAccessible::Name) == name)
        return true;
    for (int i = 0; i < iface->childCount(); ++i) {
        if (treeHolds(role, name, iface->child(i), depth + 1))
            return true;
    }
    return false;
}

class AccessibilityRoadsTest : public RoadTest
{
protected:
    void showSection(int number)
    {
        activateWindowOf(window());
        QTest::keyClick(window(), Qt::Key(Qt::Key_0 + number), Qt::ControlModifier);
        QTest::qWait(150); // the sidebar follows a section switch on a short timer
        settle();
    }

    static void expectAllNamed(const char *where)
    {
        const QStringList problems = problemsOnShow();
        EXPECT_TRUE(problems.isEmpty()) << where << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString();
    }

    // The toolbar's Add, once its menu (or popover) is on show.
    void clickAdd()
    {
        QToolButton *add = toolbarAddButton(window());
        ASSERT_NE(add, nullptr);
        click(add);
    }

    void cancelSheet()
    {
        platform::ui::Sheet *sheet = sheetOver(window());
        ASSERT_NE(sheet, nullptr);
        click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    }

    // The toolbar's Add in a journal section, then the contact in the picker: the editor's sheet.
    platform::ui::Sheet *editorThroughThePicker(const QString &contact)
    {
        clickAdd();
        QAbstractItemView *picker = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Contacts to choose"));
            picker = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
            return picker != nullptr;
        }, 3000)) << windowsOnShow();
        if (!picker)
            return nullptr;
        expectAllNamed("contact picker");
        clickRow(picker, contact);
        platform::ui::Sheet *sheet = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 3000));
        if (sheet) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        }
        return sheet;
    }
};

// The main window in every section and on every tab of a contact's page.
TEST_F(AccessibilityRoadsTest, EveryControlOfTheMainWindowHasTheNameItShows)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"),
                              {{QStringLiteral("Phones new"), QStringLiteral("+41 44 123 45 67")},
                               {QStringLiteral("Emails new"), QStringLiteral("anna@example.com")}});
    for (int section = 1; section <= 5; ++section) {
        showSection(section);
        expectAllNamed(("section " + std::to_string(section)).c_str());
    }
    showSection(1);
    clickRow(contactsList(), QStringLiteral("Anna Keller"));
    for (const char *tab : {"Logs", "ToDos", "Files", "Fields", "Info"}) {
        click(widgetNamed<QPushButton>(QString::fromLatin1(tab)));
        expectAllNamed(tab);
    }
    // The detail editors of the Info page are in the tree while it is edited.
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    expectAllNamed("Info in editing");
    EXPECT_TRUE(treeHolds(QAccessible::EditableText, QStringLiteral("Phones new")));
    EXPECT_TRUE(treeHolds(QAccessible::EditableText, QStringLiteral("Emails new")));
}

// Menus and popovers once they drop down, the contact sheet and the log and to-do editors.
TEST_F(AccessibilityRoadsTest, MenusSheetsAndEditorsAreInTheTreeWithNames)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"));

    clickAdd();
    QMenu *menu = poppedUpMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(treeHolds(QAccessible::MenuItem, QStringLiteral("Create Contact")));
    EXPECT_TRUE(treeHolds(QAccessible::MenuItem, QStringLiteral("Import Contacts")));
    expectAllNamed("Add menu");
    choosePoppedUpItem(QStringLiteral("Create Contact"));
    platform::ui::Sheet *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(treeHolds(QAccessible::EditableText, QStringLiteral("Phones new")));
    EXPECT_TRUE(treeHolds(QAccessible::EditableText, QStringLiteral("Emails new")));
    expectAllNamed("contact sheet");
    cancelSheet();

    // The group pop-up's menu.
    click(widgetNamed(QStringLiteral("Group"), window()));
    if (QMenu *groups = poppedUpMenu()) {
        EXPECT_TRUE(treeHolds(QAccessible::MenuItem, QStringLiteral("All Contacts")));
        expectAllNamed("group menu");
        groups->hide();
        settle();
    }

    showSection(2);
    if (editorThroughThePicker(QStringLiteral("Anna Keller"))) {
        expectAllNamed("log editor");
        cancelSheet();
    }
    showSection(3);
    if (editorThroughThePicker(QStringLiteral("Anna Keller"))) {
        expectAllNamed("to-do editor");
        cancelSheet();
    }
}

// Preferences on every pane and the windows it opens, and the import window.
TEST_F(AccessibilityRoadsTest, PreferencesAndTheImportWindowNameEveryControl)
{
    start();
    QWidget *preferences = openPreferencesWindow();
    ASSERT_NE(preferences, nullptr);
    EXPECT_TRUE(treeHolds(QAccessible::Window, QStringLiteral("Preferences")) ||
                treeHolds(QAccessible::Dialog, QStringLiteral("Preferences")));
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
        const QString title = tabs->tabText(i);
        choosePreferencesPane(preferences, title);
        expectAllNamed(title.toStdString().c_str());
    }

    // Manage Data: the titles list and its "Add New Title" prompt.
    choosePreferencesPane(preferences, QStringLiteral("Manage Data"));
    click(widgetNamed<QPushButton>(QStringLiteral("Log Titles…"), preferences));
    platform::ui::Sheet *sheet = sheetOver(preferences);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    expectAllNamed("log titles");
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    click(widgetNamed<QPushButton>(QStringLiteral("Add"), sheet));
    platform::ui::AlertDialog *prompt = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<platform::ui::AlertDialog *> open = platform::ui::AlertPresenter::shared().openAlerts();
        prompt = open.isEmpty() ? nullptr : open.last();
        return prompt && prompt->isVisible();
    }, 3000)) << windowsOnShow();
    ASSERT_NE(prompt->accessoryTextField(), nullptr);
    EXPECT_TRUE(treeHolds(QAccessible::EditableText, QStringLiteral("Add New Title")));
    expectAllNamed("Add New Title");
    click(prompt->button(1));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), sheet));
    preferences->close();
    settle();

    clickAdd();
    choosePoppedUpItem(QStringLiteral("Import Contacts"));
    QWidget *import = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (import = widgetsNamed(QStringLiteral("Import Contacts")).value(0)); },
                                3000))
        << windowsOnShow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(import));
    expectAllNamed("import window");
}

} // namespace

namespace {

QString focusName()
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return QStringLiteral("<none>");
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(focus);
    return iface ? iface->text(QAccessible::Name) : focus->accessibleName();
}

// Presses Tab (or Shift+Tab) `count` times where the focus stands and writes down where it goes (by name,
// and the widgets themselves into `stops` when given).
QStringList tabWalk(int count, bool back = false, QList<QWidget *> *stops = nullptr)
{
    QStringList visited;
    for (int i = 0; i < count; ++i) {
        QWidget *focus = QApplication::focusWidget();
        if (!focus)
            break;
        QTest::keyClick(focus, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
        settle();
        visited << focusName();
        if (stops)
            stops->append(QApplication::focusWidget());
    }
    return visited;
}

bool isInside(QWidget *widget, QWidget *ancestor)
{
    for (; widget; widget = widget->parentWidget()) {
        if (widget == ancestor)
            return true;
    }
    return false;
}

// The controls under `root` that Tab can reach, in the order the user reads them: row by row from the top,
// left to right within a row (controls whose middles are within a few points count as one row).
QList<QWidget *> readingOrder(QWidget *root)
{
    QList<QWidget *> controls;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus)
            && !widget->focusProxy() && !qobject_cast<QAbstractItemView *>(widget))
            controls << widget;
    }
    const auto middle = [](QWidget *widget) { return widget->mapToGlobal(widget->rect().center()); };
    std::stable_sort(controls.begin(), controls.end(), [&](QWidget *a, QWidget *b) {
        const QPoint pa = middle(a);
        const QPoint pb = middle(b);
        if (std::abs(pa.y() - pb.y()) > 6)
            return pa.y() < pb.y();
        return pa.x() < pb.x();
    });
    return controls;
}

QStringList namesOf(const QList<QWidget *> &widgets)
{
    QStringList names;
    for (QWidget *widget : widgets)
        names << (widget ? widget->accessibleName() : QStringLiteral("<none>"));
    return names;
}

} // namespace

// Tab goes through the main window as it is drawn: the sidebar, the toolbar's Add and Search, the section;
// every stop has a name; the Fields tab lets the keyboard in to the values and out again.
TEST_F(AccessibilityRoadsTest, TabGoesThroughTheMainWindowAsItIsDrawn)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"));
    showSection(1);
    auto *sidebar = widgetNamed<QAbstractItemView>(QStringLiteral("Sections"), window());
    ASSERT_NE(sidebar, nullptr);
    activateWindowOf(sidebar);
    sidebar->setFocus(Qt::MouseFocusReason);
    QList<QWidget *> stops;
    const QStringList forward = tabWalk(8, false, &stops);
    const std::string walked = forward.join(QStringLiteral(" → ")).toStdString();
    // The toolbar's Add is read out by the label it shows, "Contacts" in this section.
    QToolButton *add = toolbarAddButton(window());
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->accessibleName(), add->text());
    ASSERT_TRUE(stops.contains(add)) << walked;
    ASSERT_TRUE(forward.contains(QStringLiteral("Search"))) << walked;
    EXPECT_LT(stops.indexOf(add), forward.indexOf(QStringLiteral("Search"))) << walked;
    EXPECT_FALSE(forward.contains(QString())) << "a stop without a name: " << walked;
    EXPECT_TRUE(stops.contains(contactsList())) << "Tab goes on into the section: " << walked;

    // Shift+Tab walks back the same way and out of the sidebar.
    sidebar->setFocus(Qt::MouseFocusReason);
    const QStringList backward = tabWalk(8, true);
    const std::string walkedBack = backward.join(QStringLiteral(" ← ")).toStdString();
    EXPECT_TRUE(backward.contains(QStringLiteral("Search"))) << walkedBack;
    EXPECT_FALSE(backward.contains(QString())) << "a stop without a name: " << walkedBack;

    // The Fields tab: from the list, Tab goes on out of the tab rather than round its rows.
    clickRow(contactsList(), QStringLiteral("Anna Keller"));
    click(widgetNamed<QPushButton>(QStringLiteral("Fields")));
    auto *fields = widgetNamed<QAbstractItemView>(QStringLiteral("Fields"), window());
    ASSERT_NE(fields, nullptr);
    QWidget *pane = fields->parentWidget();
    bool leftThePane = false;
    fields->setFocus(Qt::MouseFocusReason);
    for (int i = 0; i < 12 && !leftThePane; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        leftThePane = !isInside(QApplication::focusWidget(), pane);
    }
    EXPECT_TRUE(leftThePane) << "Tab stays in the Fields tab";
}

// In the contact sheet, Tab after a phone number or an e-mail address goes on to the next field.
TEST_F(AccessibilityRoadsTest, TabInTheContactSheetGoesFromFieldToField)
{
    start();
    clickAdd();
    choosePoppedUpItem(QStringLiteral("Create Contact"));
    platform::ui::Sheet *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    auto *details = widgetNamed<QAbstractItemView>(QStringLiteral("Contact details"), sheet);
    ASSERT_NE(details, nullptr);

    struct Case
    {
        QString field;
        QString text;
    };
    const Case cases[] = {
        {QStringLiteral("Phones new"), QStringLiteral("+41 44 123 45 67")},
        {QStringLiteral("Emails new"), QStringLiteral("anna@example.com")},
    };
    for (const Case &c : cases) {
        typeInto(widgetNamed<QLineEdit>(c.field, sheet), c.text, false);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        QWidget *focus = QApplication::focusWidget();
        EXPECT_TRUE(isInside(focus, details)) << "Tab after " << c.field.toStdString() << " goes to "
                                              << focusName().toStdString();
        EXPECT_TRUE(focus && focus->accessibleName() != c.field && focus != widgetNamed(QStringLiteral("Picture\u2026"), sheet))
            << "Tab after " << c.field.toStdString() << " goes to " << focusName().toStdString();
    }
    cancelSheet();
}

// The Fields tab: Tab from the first value reaches every value, row by row as they are drawn, and then
// leaves the tab.
TEST_F(AccessibilityRoadsTest, TabGoesThroughTheFieldsTabsValuesInTheirOrder)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"));
    clickRow(contactsList(), QStringLiteral("Anna Keller"));
    click(widgetNamed<QPushButton>(QStringLiteral("Fields")));
    auto *fields = widgetNamed<QAbstractItemView>(QStringLiteral("Fields"), window());
    ASSERT_NE(fields, nullptr);

    // A field of the user's own beside the ones the program defines.
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Fields")));
    {
        QMenu *menu = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())); }, 3000));
        QAction *create = nullptr;
        for (QAction *action : menu->actions())
            if (action->text() == QLatin1String("New Field"))
                create = action;
        ASSERT_NE(create, nullptr);
        menu->hide();
        create->trigger();
        settle();
        platform::ui::Sheet *sheet = sheetOver(window());
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Field name"), sheet), QStringLiteral("Customer number"), false);
        click(widgetNamed<QPushButton>(QStringLiteral("Done"), sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    }
    // Every field the "+" offers is put on the contact.
    for (int guard = 0; guard < 12; ++guard) {
        click(widgetNamed<QPushButton>(QStringLiteral("Add to Fields")));
        QMenu *menu = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())); }, 3000));
        QAction *next = nullptr;
        for (QAction *action : menu->actions())
            if (!next && action->isEnabled() && !action->isSeparator() && !action->menu()
                && action->text() != QLatin1String("New Field"))
                next = action;
        menu->hide();
        if (!next)
            break;
        next->trigger();
        settle();
    }
    QList<QWidget *> values = readingOrder(fields->viewport());
    ASSERT_GE(values.size(), 2) << "fields to walk: " << namesOf(values).join(QLatin1String(", ")).toStdString();
    // The values are read out in the order of the rows that hold them.
    QStringList rowNames;
    for (int row = 0; row < fields->model()->rowCount(); ++row)
        rowNames << fields->model()->index(row, 0).data(Qt::AccessibleTextRole).toString();
    EXPECT_EQ(namesOf(values).join(QLatin1String(" | ")).toStdString(),
              rowNames.join(QLatin1String(" | ")).toStdString());

    activateWindowOf(values.first());
    values.first()->setFocus(Qt::TabFocusReason);
    settle();
    QList<QWidget *> visited{QApplication::focusWidget()};
    tabWalk(int(values.size()) - 1, false, &visited);
    EXPECT_EQ(namesOf(visited).join(QLatin1String(" | ")).toStdString(),
              namesOf(values).join(QLatin1String(" | ")).toStdString());
    EXPECT_EQ(visited, values);
    // One more Tab leaves the tab's list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    EXPECT_FALSE(isInside(QApplication::focusWidget(), fields)) << "Tab after the last value goes to "
                                                                << focusName().toStdString();

    // Shift+Tab walks back through them.
    values.last()->setFocus(Qt::TabFocusReason);
    settle();
    QList<QWidget *> back{QApplication::focusWidget()};
    tabWalk(int(values.size()) - 1, true, &back);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(namesOf(back).join(QLatin1String(" | ")).toStdString(),
              namesOf(values).join(QLatin1String(" | ")).toStdString());
}

// Tab through the contact sheet visits its fields in the order they are drawn, also after a phone number
// and an e-mail address are typed (which adds a row for the next one).
TEST_F(AccessibilityRoadsTest, TabGoesThroughTheContactSheetInItsDrawnOrder)
{
    start();
    clickAdd();
    choosePoppedUpItem(QStringLiteral("Create Contact"));
    platform::ui::Sheet *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    auto *details = widgetNamed<QAbstractItemView>(QStringLiteral("Contact details"), sheet);
    ASSERT_NE(details, nullptr);

    // A phone number and an e-mail address typed, each followed by Tab: the focus goes to the control drawn
    // right after the field that holds the text (typing may add a row for the next entry, and the rows are
    // made again as the value is stored).
    for (const auto &[field, text] : {std::pair{QStringLiteral("Phones new"), QStringLiteral("+41 44 123 45 67")},
                                      std::pair{QStringLiteral("Emails new"), QStringLiteral("anna@example.com")}}) {
        SCOPED_TRACE(field.toStdString());
        auto *edit = widgetNamed<QLineEdit>(field, sheet);
        ASSERT_NE(edit, nullptr);
        typeInto(edit, text, false);
        QTest::keyClick(edit, Qt::Key_Tab);
        settle();
        const QList<QWidget *> now = readingOrder(sheet);
        qsizetype holder = -1;
        for (qsizetype i = 0; i < now.size(); ++i)
            if (auto *line = qobject_cast<QLineEdit *>(now.at(i)); line && line->text() == text)
                holder = i;
        ASSERT_GE(holder, 0) << namesOf(now).join(QLatin1String(" | ")).toStdString();
        ASSERT_LT(holder + 1, now.size());
        QWidget *expected = now.at(holder + 1);
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << "Tab goes to " << focusName().toStdString() << ", drawn next is "
            << expected->accessibleName().toStdString() << "\n  drawn: "
            << namesOf(now).join(QLatin1String(" | ")).toStdString();
        EXPECT_NE(QApplication::focusWidget(), widgetNamed(QStringLiteral("Picture\u2026"), sheet));
    }

    // From the first detail, Tab visits every detail as drawn, row by row. Leaving a field stores its value and
    // may make the rows again, so the walk is compared by the names read out, never by the widgets.
    const QList<QWidget *> drawn = readingOrder(details->viewport());
    ASSERT_GE(drawn.size(), 4);
    const QStringList expected = namesOf(drawn);
    drawn.first()->setFocus(Qt::TabFocusReason);
    settle();
    QStringList visited{QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName() : QString()};
    for (qsizetype i = 1; i < expected.size() && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        visited << (QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName() : QString());
    }
    EXPECT_EQ(visited.join(QLatin1String(" | ")).toStdString(), expected.join(QLatin1String(" | ")).toStdString());
    cancelSheet();
}
