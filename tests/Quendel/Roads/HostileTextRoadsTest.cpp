// Names, notes, addresses, file names and templates that look like markup, as they arrive from imports,
// other devices and other programs: every section, tab, list and picker the user opens shows them as the
// characters they are. Qt reads a tool tip, and a label left to guess, as rich text when its start looks
// like markup, and a rich text loads the pictures it names (a file named after an endless device hangs
// the program on hover); so nothing the user can rest the mouse on may carry the markup unescaped.

#include "RoadsFixture.h"
#include "support/StoreBeforeLaunch.h"

#include "Classes/CoreDataControllerShared.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/EmailTemplate.h"
#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/ToDoTitle.h"
#include "QuendelKit/Entities/UserFields.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>

using namespace roads;

namespace {

// Each value starts with a tag, so Qt would take it for rich text; the picture names a file that does not
// exist, so a failure shows as a failure and not as a hang.
const QString Picture = QStringLiteral("<img src=\"/nonexistent/quendel-road.png\">");
const QString Heading = QStringLiteral("<h1>Huge</h1>");
const QString Bold = QStringLiteral("<b>Bold</b>");
const QString Link = QStringLiteral("<a href=\"file:///etc/passwd\">click</a>");

// The markup goes first because Qt judges by the start of a text whether it is rich; hostile(Bold,
// "Ann") gives "<b>Bold</b> Ann". The plain words at the end tell the values apart in a failure
// report and let the test find a row by text.
QString hostile(const QString &markup, const QString &words)
{
    return markup + QLatin1Char(' ') + words;
}

// An ampersand in a menu item's title marks a shortcut letter unless written twice.
const QString GroupName = hostile(Heading, QStringLiteral("Group & Co"));

// True when `text`, shown in the given format, would be read as markup and hold one of the values' tags.
bool readsUserMarkup(const QString &text, Qt::TextFormat format)
{
    // Plain text is drawn character by character, so a tag in it is harmless whatever it names.
    if (format == Qt::PlainText || text.isEmpty())
        return false;
    // Rich text is parsed whatever its start looks like, so the guess is skipped for it. For the
    // other formats Qt's own guess decides, which keeps this check in step with what a tool tip or
    // an automatic label would do.
    if (format != Qt::RichText && !Qt::mightBeRichText(text))
        return false;
    // Each tag is searched without its closing bracket, so Heading is looked for as "<h1" and
    // still matches if attributes were added to it. An escaped value holds "&lt;h1" instead and
    // does not match, which is how properly escaped rich text passes.
    for (const QString &markup : {Picture, Heading, Bold, Link}) {
        if (text.contains(markup.left(markup.indexOf(QLatin1Char('>')))))
            return true;
    }
    return false;
}

// Runs the program on a store prepared in advance. fillHome() writes the records and must run
// before start(); markupOnShow() then gathers offending texts from the widgets visible at that
// moment, and expectNoMarkupOnShow() turns a non-empty list into a test failure. Since hidden
// widgets are passed over, a screen is covered only if the test opens it and checks again.
class HostileTextRoadsTest : public RoadTest
{
protected:
    // The store as another device left it, written before the program starts.
    void fillHome()
    {
        // The flag is set and saved before the store is opened and before the program starts, so
        // the launch meets settings that already carry it.
        dataPlistValues().setValue(SharedAppGlobals::MigrationCompleteKey, true);
        SharedSettingController::sharedSettings().saveDataPlist();
        auto context = quendel::test::openStoreBeforeLaunch();
        // A fatal assertion in a helper returns from the helper alone, so the caller has to ask
        // for HasFatalFailure() before going on.
        ASSERT_TRUE(context);
        // One moment serves the log, the to-do and its section code, so the dates stay consistent
        // with each other even if the test runs across midnight.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The field types have to be in this context before formFieldTypeForType() looks one up
        // for the custom field below.
        FormFieldType::loadAllFormFieldTypesInContext(context.get());

        auto *person = context->insertNewObject<Person>(Person::EntityName);
        person->setIsContactPrivate(true);
        person->setFirstName(hostile(Bold, QStringLiteral("Ann")));
        // The last name stays free of markup because the test finds and clicks the contact's row
        // by "Lee".
        person->setLastName(QStringLiteral("Lee"));
        person->setCompanyName(hostile(Heading, QStringLiteral("Company")));
        person->setNotesField(hostile(Link, QStringLiteral("note")));
        person->addEmailWithEmail(QStringLiteral("ann@example.org"), hostile(Bold, QStringLiteral("label")),
                                  context.get());
        person->addPhoneNumberWithNumber(QStringLiteral("+41 44 123 45 67"), hostile(Heading, QStringLiteral("phone")),
                                         context.get());
        auto *address = context->insertNewObject<PersonAddress>(PersonAddress::EntityName);
        address->setStreet(hostile(Picture, QStringLiteral("street")));
        address->setCity(QStringLiteral("Zurich"));
        address->setCountryCode(QStringLiteral("ch"));
        address->setAddressLabel(hostile(Bold, QStringLiteral("home")));
        address->setPerson(person);

        auto *group = context->insertNewObject<PrivateGroups>(PrivateGroups::EntityName);
        // The same constant is used later to check the menu item, so the stored name and the
        // expected one cannot drift apart.
        group->setGroupName(GroupName);
        group->setMembers({person});

        auto *field = context->insertNewObject<FormFields>(FormFields::EntityName);
        field->setFormFieldName(hostile(Bold, QStringLiteral("Field")));
        field->setFieldtype(FormFieldType::formFieldTypeForType(FormFieldType::TextTypeName, context.get()));
        // The value is a record of its own that ties the field's definition to the person; without
        // both links it would belong to no contact or have no field name.
        auto *value = context->insertNewObject<UserFields>(UserFields::EntityName);
        value->setFormfield(field);
        value->setPerson(person);
        value->setFieldValue(hostile(Picture, QStringLiteral("value")));

        // This one place is used by the log, by the to-do and later by the Map, where its tip is
        // compared with the address given here.
        auto *place = context->insertNewObject<Location>(Location::EntityName);
        place->setLocationName(hostile(Link, QStringLiteral("Place")));
        place->setLocationAddress(hostile(Picture, QStringLiteral("place address")));
        place->setLatitude(47.37);
        place->setLongitude(8.55);

        auto *logTitle = context->insertNewObject<LogTitle>(LogTitle::EntityName);
        logTitle->setTitle(hostile(Heading, QStringLiteral("Log title")));
        auto *log = context->insertNewObject<Log>(Log::EntityName);
        log->setLogDate(now.addDays(-1));
        log->setLogNote(hostile(Picture, QStringLiteral("log note")));
        log->setTitle(logTitle);
        log->setLogLocation(place);
        log->setPerson(person);

        auto *todoTitle = context->insertNewObject<ToDoTitle>(ToDoTitle::EntityName);
        todoTitle->setTitle(hostile(Bold, QStringLiteral("To-do title")));
        auto *todo = context->insertNewObject<ToDo>(ToDo::EntityName);
        todo->setTodoStartDate(now.addDays(1));
        todo->setTodoNote(hostile(Picture, QStringLiteral("to-do note")));
        todo->setTodotitle(todoTitle);
        todo->setTodoLocation(place);
        todo->setPerson(person);
        // The section code is worked out from the to-do itself, so this comes after the start date
        // has been set to tomorrow.
        todo->setTodoSectionTitle(ToDo::sectionCodeFor(todo, now));

        auto *file = context->insertNewObject<FileAttachments>(FileAttachments::EntityName);
        // The name begins with the tag and ends in ".txt". Only the record is created; no file of
        // that name is written here.
        file->setFileName(Picture + QStringLiteral(".txt"));
        file->setFileExtension(QStringLiteral("txt"));
        file->setPerson(person);

        auto *emailTemplate = context->insertNewObject<EmailTemplate>(EmailTemplate::EntityName);
        emailTemplate->setTemplateName(hostile(Heading, QStringLiteral("Template")));
        emailTemplate->setTemplateProperties(QVariantMap{{EmailTemplate::TextKey, hostile(Picture, QStringLiteral("body"))},
                                                         {EmailTemplate::SubjectTextKey, hostile(Bold, QStringLiteral("subject"))}});

        platform::core::QDError error;
        ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();
        // The context is let go once the save has succeeded, so the test no longer holds the store
        // when the program opens it.
        context.reset();
    }

    // Every text on show that would be read as markup holding a value's tags, with where it is.
    static QStringList markupOnShow()
    {
        QStringList found;
        // The four values go into one arg() call, which replaces the placeholders in a single
        // pass; a "%1" inside a user's text is therefore left as it is. Long texts are cut to 120
        // characters to keep the report readable.
        const auto note = [&](const QObject *where, const char *what, const QString &text) {
            found << QStringLiteral("%1 \"%2\" %3: %4")
                         .arg(QString::fromLatin1(where->metaObject()->className()), where->objectName(),
                              QString::fromLatin1(what), text.left(120));
        };
        // Walks a whole model, tree or flat, and reports tips of its items. It asks the model and
        // not the screen, so rows scrolled out of sight are examined too. A view without a model
        // has nothing to report.
        const auto modelTips = [&](const QObject *where, const QAbstractItemModel *model) {
            if (!model)
                return;
            // The list serves as a stack of parents still to visit. The invalid index stands for
            // the model's root, so the top rows are handled like the children of an item.
            QList<QModelIndex> pending{QModelIndex()};
            while (!pending.isEmpty()) {
                const QModelIndex parent = pending.takeLast();
                for (int row = 0; row < model->rowCount(parent); ++row) {
                    for (int column = 0; column < model->columnCount(parent); ++column) {
                        const QModelIndex index = model->index(row, column, parent);
                        // Item tips carry no text format of their own, so both roles are judged
                        // the way Qt guesses.
                        for (int role : {int(Qt::ToolTipRole), int(Qt::WhatsThisRole)}) {
                            const QString text = index.data(role).toString();
                            if (readsUserMarkup(text, Qt::AutoText))
                                note(where, "item tip", text);
                        }
                        // By Qt's convention children hang under the first column, so the other
                        // columns are not descended into.
                        if (column == 0 && model->hasChildren(index))
                            pending << index;
                    }
                }
            }
        };
        // Sheets, menus and pop-ups can be windows of their own, so looking through the main
        // window alone could miss them.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            // findChildren() searches all levels but leaves out the widget it is called on, hence
            // the prepend. A window that has a parent can be met twice, once by itself and once as
            // a child; that merely repeats a line in the report.
            QList<QWidget *> widgets = top->findChildren<QWidget *>();
            widgets.prepend(top);
            for (QWidget *widget : widgets) {
                // A widget counts as visible only when its ancestors are shown too, so pages
                // behind another tab are left out until the test opens them.
                if (!widget->isVisible())
                    continue;
                if (readsUserMarkup(widget->toolTip(), Qt::AutoText))
                    note(widget, "tool tip", widget->toolTip());
                if (readsUserMarkup(widget->whatsThis(), Qt::AutoText))
                    note(widget, "what's this", widget->whatsThis());
                // A label knows its own format: one set to plain text passes with a tag in it,
                // while one left to guess is judged by its start.
                if (auto *label = qobject_cast<QLabel *>(widget); label && readsUserMarkup(label->text(), label->textFormat()))
                    note(widget, "label", label->text());
                if (auto *view = qobject_cast<QAbstractItemView *>(widget))
                    modelTips(widget, view->model());
                // The combo box's model is read directly, so its items are examined without
                // opening the list.
                if (auto *combo = qobject_cast<QComboBox *>(widget))
                    modelTips(widget, combo->model());
                // A tab bar keeps a tip for each tab, apart from the tool tip of the widget
                // itself.
                if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
                    for (int i = 0; i < tabs->count(); ++i) {
                        if (readsUserMarkup(tabs->tabToolTip(i), Qt::AutoText))
                            note(widget, "tab tip", tabs->tabToolTip(i));
                    }
                }
                // A menu that shows its items' tips, and a tool button, show an action's tip as a tool tip.
                const auto *menu = qobject_cast<QMenu *>(widget);
                // A menu shows the tips of its items only when toolTipsVisible is switched on, so
                // the items of other menus are not examined here.
                if ((menu && menu->toolTipsVisible()) || qobject_cast<QToolButton *>(widget)) {
                    for (const QAction *action : widget->actions()) {
                        // QAction falls back on its text when no tip was set, so a tip equal to
                        // the text is not counted as one.
                        if (readsUserMarkup(action->toolTip(), Qt::AutoText) && action->toolTip() != action->text())
                            note(widget, "action tip", action->toolTip());
                    }
                }
            }
        }
        return found;
    }

    // Checks one screen. It settles first because the search sees just the present moment, and it
    // uses a non-fatal expectation so that the road goes on and reports the later screens as well.
    void expectNoMarkupOnShow(const char *where)
    {
        settle();
        const QStringList found = markupOnShow();
        EXPECT_TRUE(found.isEmpty()) << where << ":\n  " << found.join(QStringLiteral("\n  ")).toStdString();
    }

    QString contactName() const { return hostile(Bold, QStringLiteral("Ann")) + QStringLiteral(" Lee"); }
};

// A single run of the program goes from the contacts list through the contact page, the group
// menu, the e-mail draft, the other sections and the Map to the Preferences. Sheets and menus are
// closed before the next step, and lists are waited for before their tips are read, as an empty
// list would pass without proving anything.
TEST_F(HostileTextRoadsTest, EverySectionTabAndPickerShowsMarkupFromElsewhereAsPlainCharacters)
{
    fillHome();
    // Stops here if the store could not be written, since the failure inside fillHome() ended only
    // that method.
    ASSERT_FALSE(HasFatalFailure());
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Lee")).isValid(); }, 5000))
        << rowTexts(contactsList()).join(QLatin1String(" | ")).toStdString();
    expectNoMarkupOnShow("contacts list");

    // The contact's page, tab by tab.
    clickRow(contactsList(), QStringLiteral("Lee"));
    expectNoMarkupOnShow("contact page");
    for (const QString &tab : {QStringLiteral("Logs"), QStringLiteral("ToDos"), QStringLiteral("Files"),
                               QStringLiteral("Fields"), QStringLiteral("Info")}) {
        SCOPED_TRACE(tab.toStdString());
        click(widgetNamed<QPushButton>(tab));
        QTest::qWait(50);
        expectNoMarkupOnShow("contact tab");
    }
    // The file is listed on the Files tab, with its tip.
    click(widgetNamed<QPushButton>(QStringLiteral("Files")));
    // The tab's button and the list share the name "Files"; the type asked for tells them apart.
    // The loop above ended on Info, so the tab is clicked again first.
    auto *files = widgetNamed<QListView>(QStringLiteral("Files"));
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return files->model() && files->model()->rowCount() == 1; }, 5000));
    const QString fileTip = files->model()->index(0, 0).data(Qt::ToolTipRole).toString();
    // The tip must hold the escaped form, starting with "&lt;img src=&quot;". This shows the name
    // was escaped and not simply dropped, which the search for raw markup alone would accept.
    EXPECT_TRUE(fileTip.contains(Picture.toHtmlEscaped())) << fileTip.toStdString();
    QTextDocument shown;
    // Rendering the tip as Qt would show it gives back what the user reads. A name escaped twice
    // would appear as "&lt;img" and fail here; text after the name is allowed.
    shown.setHtml(fileTip);
    EXPECT_TRUE(shown.toPlainText().startsWith(Picture + QStringLiteral(".txt"))) << shown.toPlainText().toStdString();

    // The group menu, with the group's name.
    click(widgetNamed<QPushButton>(QStringLiteral("Group")));
    QMenu *groups = poppedUpMenu();
    ASSERT_NE(groups, nullptr);
    expectNoMarkupOnShow("group menu");
    QStringList groupItems;
    for (const QAction *item : groups->actions())
        groupItems << item->text();
    // The title is expected as "<h1>Huge</h1> Group && Co", which the menu draws with a single
    // ampersand. A lone one would be taken as a shortcut mark and vanish from the name.
    EXPECT_TRUE(groupItems.contains(QString(GroupName).replace(QLatin1Char('&'), QStringLiteral("&&"))))
        << groupItems.join(QLatin1Char('|')).toStdString();
    // An open pop-up menu takes the mouse, so it is closed before the next button is clicked.
    groups->close();
    settle();

    // The e-mail draft and its template picker.
    click(widgetNamed<QToolButton>(QStringLiteral("Email")));
    platform::ui::Sheet *draft = sheetOver(window());
    ASSERT_NE(draft, nullptr);
    expectNoMarkupOnShow("e-mail draft");
    click(widgetNamed<QPushButton>(QStringLiteral("Templates"), draft));
    auto *picker = widgetNamed<QListWidget>(QStringLiteral("Templates"));
    ASSERT_NE(picker, nullptr);
    // fillHome() stored one template, so one row shows that the picker really lists it before its
    // tips are checked.
    ASSERT_EQ(picker->count(), 1);
    expectNoMarkupOnShow("template picker");
    picker->window()->close();
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), draft));
    // Waits until the sheet is gone, so that the menu choices that follow reach the main window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));

    // The other sections.
    for (const QString &section : {QStringLiteral("Logs"), QStringLiteral("ToDos"), QStringLiteral("Files")}) {
        SCOPED_TRACE(section.toStdString());
        chooseMenuItem(window(), QStringLiteral("View"), section);
        QTest::qWait(100);
        expectNoMarkupOnShow("section");
    }
    // The loop ended on Files, so this list belongs to the section now on show.
    auto *allFiles = widgetNamed<QAbstractItemView>(QStringLiteral("All Files"));
    ASSERT_NE(allFiles, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return allFiles->model() && allFiles->model()->rowCount() >= 1; }, 5000));
    // Checked a second time because the pass inside the loop may have come before the list had its
    // row.
    expectNoMarkupOnShow("Files section");

    // The Map: the contact's address and the saved place, each with its tip.
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Map"));
    auto *mapList = widgetNamed<QAbstractItemView>(QStringLiteral("Map List"));
    ASSERT_NE(mapList, nullptr);
    // Both rows are awaited, "Place" for the saved location and "Lee" for the contact's address,
    // so neither tip is missed by the check below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList rows = rowTexts(mapList);
            return rows.join(QLatin1Char('|')).contains(QStringLiteral("Place")) &&
                   rows.join(QLatin1Char('|')).contains(QStringLiteral("Lee"));
        },
        10000))
        << rowTexts(mapList).join(QLatin1String(" | ")).toStdString();
    const QString placeTip = rowWithText(mapList, QStringLiteral("Place")).data(Qt::ToolTipRole).toString();
    // setHtml() replaces the earlier content, so the document can be used again. An unescaped
    // picture tag would become an image and leave the plain text; the exact comparison therefore
    // holds only if the address reads as it was typed.
    shown.setHtml(placeTip);
    EXPECT_EQ(shown.toPlainText().toStdString(), hostile(Picture, QStringLiteral("place address")).toStdString());
    expectNoMarkupOnShow("Map section");

    // The Preferences panes that list titles, places, fields and templates.
    QWidget *preferences = openPreferencesWindow();
    ASSERT_NE(preferences, nullptr);
    // The panes are opened one after another because the check sees just the widgets visible at
    // the time.
    for (const QString &pane : {QStringLiteral("General"), QStringLiteral("Manage Data"), QStringLiteral("Export"),
                                QStringLiteral("Templates")}) {
        SCOPED_TRACE(pane.toStdString());
        choosePreferencesPane(preferences, pane);
        expectNoMarkupOnShow("preferences");
    }
    preferences->close();
    settle();
    // No exit may have been recorded by the end of the road, so a program that quit along the way
    // does not pass unnoticed.
    EXPECT_TRUE(exits.isEmpty());
}

} // namespace
