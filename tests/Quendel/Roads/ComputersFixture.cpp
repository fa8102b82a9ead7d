/*
 * Lets a test run several copies of the application as separate processes, one per simulated
 * computer, and drive each through its own windows. In the parent, ComputersHarness starts this
 * same executable again with a test filter and environment variables that name the role, home and
 * folders. In the child, ChildProgram moves into that home and launches the application, and the
 * free functions click, type and wait in its windows. The child reports with prefixed lines on
 * standard output, which the parent reads, and the parent answers by creating files in a shared
 * folder that the child polls for. The two sides therefore depend on the same variable names, line
 * prefix and step names.
 */
#include "ComputersFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Journal/MacAddEditCommonController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudService.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/store/ManagedObjectContext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListView>
#include <QTimer>

#include <iostream>

namespace roads {

namespace {

// ComputersHarness::start() writes these four into the child's environment, and childRole(),
// childFolder(), sharedFolder() and the ChildProgram constructor read them back, so one constant
// serves both ends.
constexpr const char *RoleVariable = "QUENDEL_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_ROAD_HOME";
constexpr const char *FolderVariable = "QUENDEL_ROAD_FOLDER";
constexpr const char *SharedVariable = "QUENDEL_ROAD_SHARED";

// A child keeps its settings, store and keychain under the home it is given.
void useHome(const QString &home)
{
    // This runs in the ChildProgram constructor, before launch() creates ApplicationMain, so paths
    // the program derives from these variables at startup fall inside the given home. The change
    // affects this process and those it starts, not the parent.
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home + QStringLiteral("/Documents")).toUtf8());
}

QString alertLine(const platform::ui::AlertSpec &spec)
{
    return spec.messageText + QStringLiteral(" / ") + spec.informativeText;
}

} // namespace

// ---- Alerts

platform::ui::AlertDialog *alertOnShow(const QString &message, int timeoutMs)
{
    // Stays null if the wait runs out, which callers have to check. When several open alerts match
    // in one pass, the last one is taken, as the loop does not stop at the first.
    platform::ui::AlertDialog *found = nullptr;
    // The caller says what it expected.
    (void)QTest::qWaitFor(
        [&] {
            for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
                // An alert that is open but not yet visible does not count, since the caller is
                // going to click in it.
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

// Used in failure messages. Visibility is not checked here, so an alert that alertOnShow() passed
// over as hidden can still be listed.
QString alertsOnShow()
{
    QStringList texts;
    for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
        texts << alertLine(dialog->spec());
    return texts.join(QStringLiteral(" | "));
}

// Reads the presenter's record of shown alerts rather than the open dialogs, the same record
// modalAlertText() searches.
QString shownAlerts()
{
    QStringList texts;
    for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts())
        texts << alertLine(shown.spec);
    return texts.join(QStringLiteral(" | "));
}

// The title has to match exactly. A null dialog ends the loop before its first pass and gives
// null, just like a title that is not there.
QPushButton *alertButton(platform::ui::AlertDialog *dialog, const QString &title)
{
    for (int i = 0; dialog && i < dialog->buttonCount(); ++i) {
        if (dialog->button(i) && dialog->button(i)->text() == title)
            return dialog->button(i);
    }
    return nullptr;
}

// The assertions here leave only this function, not its caller. A caller that must stop after a
// failed click has to ask HasFatalFailure(), as chooseOldStoreWithFolder() does.
void clickAlertButton(platform::ui::AlertDialog *dialog, const QString &button)
{
    ASSERT_NE(dialog, nullptr);
    QPushButton *candidate = alertButton(dialog, button);
    if (!candidate) {
        QStringList titles;
        // A null button still adds an empty entry, so the positions in the message match the
        // dialog's button indexes.
        for (int i = 0; i < dialog->buttonCount(); ++i)
            titles << (dialog->button(i) ? dialog->button(i)->text() : QString());
        FAIL() << "no button " << button.toStdString() << " in \"" << dialog->spec().messageText.toStdString()
               << "\", only " << titles.join(QLatin1Char('|')).toStdString();
    }
    ASSERT_TRUE(candidate->isEnabled()) << button.toStdString() << " is disabled";
    QTest::mouseClick(candidate, Qt::LeftButton);
    settle();
}

void answerAlert(const QString &message, const QString &button, int timeoutMs, const QString &screenshotName)
{
    platform::ui::AlertDialog *dialog = alertOnShow(message, timeoutMs);
    ASSERT_NE(dialog, nullptr) << "no alert \"" << message.toStdString() << "\"; on show: " << alertsOnShow().toStdString()
                               << "; shown: " << shownAlerts().toStdString() << "; " << windowsOnShow();
    // Taken before the click, because the answer may close the dialog.
    if (!screenshotName.isEmpty())
        screenshot(dialog, screenshotName);
    clickAlertButton(dialog, button);
}

QString modalAlertText(const QString &title, int timeoutMs)
{
    // Null means "not shown yet" and is what a timeout returns; an empty but non-null text means
    // the alert was shown without informative text. Because the record is searched, an alert shown
    // earlier under the same title satisfies the wait at once, and the last match in the record
    // wins.
    QString text;
    (void)QTest::qWaitFor(
        [&] {
            for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts()) {
                // A null informative text is turned into an empty non-null one; otherwise the
                // condition below would stay false and the wait would run to its timeout although
                // the alert had been shown.
                if (shown.spec.messageText == title)
                    text = shown.spec.informativeText.isNull() ? QStringLiteral("") : shown.spec.informativeText;
            }
            return !text.isNull();
        },
        timeoutMs);
    return text;
}

// ---- The main window

QString contactsShown()
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    return list ? rowTexts(list).join(QLatin1Char('|')) : QString();
}

// Compares whole names, not parts: with "Ab|Cd" on show, "Ab" is found and "A" is not. A name that
// itself contains the separator cannot be found this way.
bool shows(const QString &name)
{
    return contactsShown().split(QLatin1Char('|')).contains(name);
}

bool contactsShow(const QString &name, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            // The list is looked up again on each poll, so one that is missing or has been
            // replaced just means "not yet".
            auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
            return list && rowWithText(list, name).isValid();
        },
        timeoutMs);
}

// The button and the list carry the same name, and the widget type asked for tells them apart. The
// contact has to be chosen first, so that the list returned belongs to it.
QAbstractItemView *openLogsOf(const QString &contact)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Logs")));
    return widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
}

QWidget *editorOnShow()
{
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible())
            if (auto *found = top->findChild<MacAddEditCommonController *>(); found && found->isVisible())
                return found;
    return nullptr;
}

// Expects the editor to be open already. The button is looked up inside the editor, but the list
// is searched for without that limit, so it is found even when the popover is not a child of the
// editor.
void pickFromPopover(QWidget *editor, const QString &button, const QString &listName, const QString &text)
{
    click(widgetNamed<QPushButton>(button, editor));
    QAbstractItemView *list = nullptr;
    // The list itself, or the list of choices of a picker by that name.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget *found : widgetsNamed(listName)) {
                if (auto *view = qobject_cast<QAbstractItemView *>(found)) {
                    // A view that carries the name itself replaces any list found through a
                    // picker, while the picker branch below fills the variable only if it is still
                    // null.
                    list = view;
                    continue;
                }
                for (QAbstractItemView *view : found->findChildren<QAbstractItemView *>())
                    if (!list && view->isVisible() && view->accessibleName() == QStringLiteral("Choices"))
                        list = view;
            }
            return list != nullptr;
        },
        LongWaitMs))
        << listName.toStdString() << "; " << windowsOnShow();
    QModelIndex row;
    // There is no break, so when two rows have the same text the last one is clicked.
    for (int r = 0; r < list->model()->rowCount(); ++r)
        if (list->model()->index(r, 0).data().toString() == text)
            row = list->model()->index(r, 0);
    ASSERT_TRUE(row.isValid()) << text.toStdString();
    activateWindowOf(list);
    // Item views take mouse events on their viewport, and visualRect() is in viewport coordinates,
    // so both have to refer to the same widget.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    settle();
}

void giveLogATitle(QAbstractItemView *logs, const QString &note, const QString &title)
{
    clickRow(logs, note);
    // The space key acts on the list's current row, so the row is clicked and the list given the
    // focus before the key is sent.
    logs->setFocus();
    QTest::keyClick(logs, Qt::Key_Space);
    settle();
    // The log opens in its editor beside the list.
    QWidget *editor = nullptr;
    // The assignment is part of the condition: the poll that ends the wait also leaves the editor
    // in the variable used below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = editorOnShow()) != nullptr; }, LongWaitMs)) << windowsOnShow();
    pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), title);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    // Waiting for the editor to go makes sure that the next step does not find this one still open
    // and take it for its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editorOnShow() == nullptr; }, LongWaitMs)) << windowsOnShow();
}

// A new log is edited in a sheet over the window, unlike an existing one in giveLogATitle(), hence
// the different lookup. An empty title leaves the title as the editor offers it.
void addLog(MainWindow *window, QAbstractItemView *logs, const QString &note, const QString &title)
{
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window);
    ASSERT_NE(editor, nullptr) << windowsOnShow();
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
    if (!title.isEmpty())
        pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), title);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    // Two waits, because the sheet closing does not yet show that the list has its new row; a
    // caller may rely on the row being there on return.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window); }, LongWaitMs)) << windowsOnShow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, note).isValid(); }, LongWaitMs))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
}

// The one enabled button on show with that name, or null: what a look at the window finds, without failing.
static QPushButton *buttonOnShow(const QString &name)
{
    QList<QPushButton *> found;
    for (QWidget *widget : widgetsNamed(name))
        if (auto *button = qobject_cast<QPushButton *>(widget); button && button->isEnabled())
            found << button;
    // Two enabled buttons of the same name give null as well, so an ambiguous moment is treated as
    // "not yet" instead of clicking one by chance.
    return found.size() == 1 ? found.first() : nullptr;
}

// The contact's page, Info tab: the names and the company as the page shows them, "First|Last|Company"; empty
// when the page could not be read this time. It is read again and again while the other computer's changes
// come in, and one that arrives in between ends the page's editing (its edits stored) or renews the list: a
// button gone is "not yet", never a failure.
QString infoOf(const QString &row)
{
    // The row is looked for before clickRow() is called, so a contact that has not arrived yet
    // ends this read quietly.
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    if (!list || !rowWithText(list, row).isValid())
        return {};
    clickRow(list, row);
    QPushButton *info = buttonOnShow(QStringLiteral("Info"));
    if (!info)
        return {};
    click(info);
    // The names stand in their fields while the page is edited; Done with nothing changed changes nothing.
    QPushButton *edit = buttonOnShow(QStringLiteral("Edit"));
    if (!edit)
        return {};
    click(edit);
    QStringList values;
    for (const char *name : {"First name", "Last name", "Company"}) {
        // A field that is not found counts as empty, so the result keeps its two separators: first
        // name "A", no last name and company "C" read "A||C". Even three empty values give "||",
        // which differs from the empty string of a failed read.
        QString text;
        for (QWidget *widget : widgetsNamed(QString::fromLatin1(name))) {
            if (auto *field = qobject_cast<QLineEdit *>(widget))
                text = field->text();
        }
        values << text;
    }
    QPushButton *done = buttonOnShow(QStringLiteral("Done"));
    // Without a Done button the editing ended in the middle of the read, so the values collected
    // may be incomplete and are dropped.
    if (!done)
        return {};
    click(done);
    return values.join(QLatin1Char('|'));
}

// Info tab of the contact on that row: Edit, each named field typed over, Done.
void editInfo(const QString &row, const QList<QPair<QString, QString>> &fields)
{
    // Unlike infoOf(), this takes a missing list for a failure: it is meant for a moment when the
    // page is expected to be there.
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    ASSERT_NE(list, nullptr);
    clickRow(list, row);
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    for (const auto &[name, text] : fields)
        replaceText(widgetNamed<QLineEdit>(name), text);
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
}

// Waits until the contact's page shows what both computers should end with, and says what it shows.
void sayConvergedInfo(const QString &row, const QString &expected)
{
    // Holds the latest read even when the wait runs out, so the parent gets a "values" line either
    // way and can compare or print what was really on show. The expected text has the form
    // infoOf() returns.
    QString shown;
    (void)QTest::qWaitFor(
        [&] {
            shown = infoOf(row);
            return shown == expected;
        },
        LongWaitMs);
    say(QStringLiteral("values ") + shown);
}

void attachFile(const QString &contact, const QString &fileName, const QByteArray &bytes)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Files")));
    auto *grid = widgetNamed<QListView>(QStringLiteral("Files"));
    ASSERT_NE(grid, nullptr);
    // Counted before the drop, so that the wait below is for one more file than there was,
    // whatever the contact already had.
    const int before = grid->model() ? grid->model()->rowCount() : 0;
    // This folder and the file in it are removed on return. The wait for the new row therefore
    // also keeps the file in place while the drop is being handled.
    QTemporaryDir desktop;
    const QString path = desktop.filePath(fileName);
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    // Closing writes out the buffered bytes, so the dropped file is complete before the program
    // sees it.
    out.close();
    dropFiles(grid, {path});
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->model() && grid->model()->rowCount() == before + 1; }, LongWaitMs))
        << windowsOnShow();
}

// Waits for exactly this count, so a grid that holds more files than expected ends in false, as
// does a missing grid.
bool filesListed(const QString &contact, int count, int timeoutMs)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Files")));
    auto *grid = widgetNamed<QListView>(QStringLiteral("Files"));
    return grid && QTest::qWaitFor([&] { return grid->model() && grid->model()->rowCount() == count; }, timeoutMs);
}

void quitSoon(MainWindow *window)
{
    // The zero timer fires once an event loop runs, so the menu is used after the caller has
    // entered it; quitting before exec() would have no effect on it. With the window as context,
    // the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

// ---- Preferences > Sync

QWidget *openPreferencesOn(MainWindow *window, const QString &pane)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    QWidget *preferences = nullptr;
    // EXPECT rather than ASSERT, since the fatal assertions of googletest need a function
    // returning void. The null check after the wait stands in for the early return.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
            preferences = found.isEmpty() ? nullptr : found.first();
            return preferences != nullptr && preferences->isVisible();
        },
        LongWaitMs))
        << windowsOnShow();
    if (!preferences)
        return nullptr;
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    if (!tabs)
        return nullptr;
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == pane) {
            activateWindowOf(tabs->tabBar());
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    // Catches a pane name that matched no tab, where nothing was clicked. The preferences window
    // is still returned, so the caller can go on and close it.
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), pane);
    return preferences;
}

QWidget *openSyncPane(MainWindow *window)
{
    return openPreferencesOn(window, QStringLiteral("Sync"));
}

QPushButton *syncButton(QWidget *preferences)
{
    // Passing null through lets syncTitle() and others be called on the result of openSyncPane()
    // without a check of their own.
    return preferences ? syncModeButton(preferences) : nullptr;
}

QString syncTitle(QWidget *preferences)
{
    QPushButton *sync = syncButton(preferences);
    return sync ? sync->text() : QString();
}

QString syncTitleInPreferences(MainWindow *window)
{
    QWidget *preferences = openSyncPane(window);
    const QString title = syncTitle(preferences);
    if (preferences)
        preferences->close();
    settle();
    return title;
}

void waitForSyncTitle(QWidget *preferences, const QString &title, int timeoutMs)
{
    QPushButton *sync = syncButton(preferences);
    ASSERT_NE(sync, nullptr);
    // The right title alone is not enough: a button that is still disabled would not take the
    // caller's next click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == title && sync->isEnabled(); }, timeoutMs))
        << "the sync button reads " << sync->text().toStdString() << (sync->isEnabled() ? "" : " (disabled)")
        << "; shown: " << shownAlerts().toStdString();
}

QFileDialog *folderChooserOnShow()
{
    QFileDialog *chooser = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                    chooser = dialog;
            }
            return chooser != nullptr;
        },
        LongWaitMs);
    return chooser;
}

void chooseFolder(QFileDialog *chooser, const QString &folder)
{
    ASSERT_NE(chooser, nullptr) << windowsOnShow();
    // This is the object name of the name field in Qt's own file dialog, so the chooser must not
    // be the platform's native one.
    auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // The path is split in two: "/a/b/Sync" makes "/a/b" the directory and "Sync" the typed name.
    // The folder should come without a trailing slash, as QFileInfo would then give an empty file
    // name.
    chooser->setDirectory(QFileInfo(folder).absolutePath());
    name->setText(QFileInfo(folder).fileName());
    QTest::keyClick(name, Qt::Key_Return);
    settle();
}

// Starts with sync switched off and leaves the preferences open at the point where the folder has
// been chosen. The question that follows is for the caller to answer.
QWidget *chooseOldStoreWithFolder(MainWindow *window, const QString &folder)
{
    QWidget *preferences = openSyncPane(window);
    QPushButton *sync = syncButton(preferences);
    EXPECT_NE(sync, nullptr);
    if (!sync)
        return nullptr;
    EXPECT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("iCloud (old)"));
    QFileDialog *chooser = folderChooserOnShow();
    EXPECT_NE(chooser, nullptr) << windowsOnShow();
    if (!chooser)
        return nullptr;
    EXPECT_EQ(chooser->windowTitle(), PreferencesControllerWindowController::ChooseOldStoreFolderTitle);
    chooseFolder(chooser, folder);
    // A failed assertion in answerAlert() or chooseFolder() has only left that function, so it is
    // asked for here and turned into null. A fatal failure from earlier in the same test counts
    // too.
    return ::testing::Test::HasFatalFailure() ? nullptr : preferences;
}

namespace {

void switchOldStoreOn(MainWindow *window, const QString &folder, const QString &question, const QString &done)
{
    QWidget *preferences = chooseOldStoreWithFolder(window, folder);
    ASSERT_NE(preferences, nullptr);
    answerAlert(question, QStringLiteral("Yes"));
    // Only the start of the text is compared, so what follows may vary. If the alert was not
    // shown, the null text does not start with it and the check fails.
    EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle).startsWith(done)) << shownAlerts().toStdString();
    waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
    screenshot(preferences, QStringLiteral("oldstore-switched-on"));
    preferences->close();
    settle();
}

} // namespace

// This and joinOldStoreWithExistingData() differ in the question they expect after the folder is
// chosen, so picking the wrong one ends in answerAlert() reporting a missing alert.
void switchOldStoreOnFirst(MainWindow *window, const QString &folder)
{
    switchOldStoreOn(window, folder, QStringLiteral("First Time iCloud Sync"), QStringLiteral("Done moving existing data to iCloud"));
}

void joinOldStoreWithExistingData(MainWindow *window, const QString &folder)
{
    switchOldStoreOn(window, folder, QStringLiteral("Sync with Existing Data?"), QStringLiteral("Done syncing with iCloud"));
}

void turnCloudSyncOn(MainWindow *window, bool firstDevice)
{
    QWidget *preferences = openSyncPane(window);
    QPushButton *sync = syncButton(preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("CloudSync (new)"));
    // The flag has to agree with what the cloud already holds, since it selects which pair of
    // alerts is waited for: upload for the first device, download for one that joins.
    if (firstDevice) {
        answerAlert(QStringLiteral("First Time CloudSync Upload"), QStringLiteral("Yes"));
        answerAlert(QStringLiteral("Finished Uploading Data to CloudSync"), QStringLiteral("OK"));
    } else {
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        answerAlert(QStringLiteral("Finished downloading data from CloudSync"), QStringLiteral("OK"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("CloudSync"); }, LongWaitMs))
        << sync->text().toStdString();
    screenshot(preferences, QStringLiteral("cloudsync-turned-on"));
    screenshot(window, QStringLiteral("cloudsync-turned-on-window"));
    preferences->close();
    settle();
}

// Separators are left out, so an index into the result is not an index into the menu's actions. A
// null menu gives an empty list.
QStringList menuTitles(QMenu *menu)
{
    QStringList titles;
    for (QAction *action : menu ? menu->actions() : QList<QAction *>())
        if (!action->isSeparator())
            titles << action->text();
    return titles;
}

QMenu *altClickSync(QWidget *preferences)
{
    QPushButton *sync = syncButton(preferences);
    if (!sync)
        return nullptr;
    activateWindowOf(sync);
    // The click has to carry the Alt modifier, so it is sent directly after activating the window.
    QTest::mouseClick(sync, Qt::LeftButton, Qt::AltModifier);
    return poppedUpMenu(LongWaitMs);
}

QMenu *optionsButtonMenu(QWidget *preferences)
{
    auto *options = widgetNamed<QPushButton>(PreferencesControllerWindowController::SyncOptionsButtonName, preferences);
    // A missing or hidden button gives null without a click, so the caller can also learn that no
    // options are offered.
    if (!options || !options->isVisible())
        return nullptr;
    click(options);
    return poppedUpMenu(LongWaitMs);
}

void chooseSyncOption(QWidget *preferences, const QString &item)
{
    ASSERT_NE(preferences, nullptr);
    // This call opens the menu as well as checking it; the next line then picks from the menu left
    // open.
    ASSERT_NE(optionsButtonMenu(preferences), nullptr) << windowsOnShow();
    choosePoppedUpItem(item);
}

// ---- The cloud service

platform::cloud::FaultInjectingCloudService *cloudInjector()
{
    // Null when the container in use is not wrapped for fault injection. The pointer is borrowed,
    // so the caller must not delete it.
    return dynamic_cast<platform::cloud::FaultInjectingCloudService *>(
        QDCloudKitDatabaseInformation::containerWithIdentifier().get());
}

// Counts whatever is not finished, whichever other status it has: of three rows with one finished,
// two are pending. Zero therefore means that the queue has been worked off.
int pendingRows(AppDelegate *app)
{
    int pending = 0;
    const auto context = app->coreDataController()->managedObjectContext();
    for (platform::store::ManagedObject *object : context->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
        if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
            pending += row->operationStatus() != QDCloudProcessItem::Finished ? 1 : 0;
    return pending;
}

std::string backingName(Backing backing)
{
    return backing == Backing::SQLite ? "SQLite" : "PostgreSQL";
}

// With SQLite the path alone decides and the account is ignored; with PostgreSQL it is the other
// way round. An empty result means that this backing cannot be used here, with the reason in
// "unavailable" if the caller passed it.
QString cloudURL(Backing backing, const QString &account, const QString &sqlitePath, QString *unavailable)
{
    if (backing == Backing::SQLite)
        return QStringLiteral("sqlite:") + sqlitePath;
    using quendel::test::PostgresTestCluster;
    QString why;
    PostgresTestCluster *cluster = PostgresTestCluster::shared(&why);
    if (cluster)
        return cluster->accountURL(account);
    // Where the backing is required, its absence fails the test instead of letting the caller pass
    // over it.
    if (PostgresTestCluster::required())
        ADD_FAILURE() << "PostgreSQL backing required but not available: " << why.toStdString();
    if (unavailable)
        *unavailable = QStringLiteral("PostgreSQL backing not tested: ") + why;
    return {};
}

// On an error the records of the pages read so far are still returned, so the caller has to look
// at the error to know whether the list is complete. The error string is left untouched on success
// and should be empty beforehand.
QList<platform::cloud::Record> privateZoneRecords(platform::cloud::CloudService &service, QString *error)
{
    QList<platform::cloud::Record> records;
    platform::cloud::ChangeToken token;
    for (;;) {
        const auto changes = service.fetchZoneChanges(platform::cloud::DatabaseScope::Private,
                                                      platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName),
                                                      token);
        if (!changes.error.isNull()) {
            if (error)
                *error = changes.error.toString();
            break;
        }
        records << changes.changedRecords;
        // Each page continues from the token of the one before; without this the loop would ask
        // for the same page again. Two pages of 100 and 20 records, the first with moreComing set,
        // take two calls and give 120.
        token = changes.changeToken;
        if (!changes.moreComing)
            break;
    }
    return records;
}

// ---- In the child

QByteArray childRole()
{
    // Empty when the variable is not set, as in a run that was not started by the harness, so a
    // test can tell from it whether it is the child.
    return qgetenv(RoleVariable);
}

QString childFolder()
{
    return qEnvironmentVariable(FolderVariable);
}

QString sharedFolder()
{
    return qEnvironmentVariable(SharedVariable);
}

void say(const QString &line)
{
    // The prefix is what waitForLine() and run() look for, and both cut off its 7 characters. The
    // flush in std::endl matters: output to a pipe is otherwise buffered, and the parent would
    // wait for a line already said.
    std::cout << "child: " << line.toStdString() << std::endl;
}

// The counterpart of ComputersHarness::signal(). Nothing here removes the file, so a step once
// signalled stays signalled, and a second wait within the same shared folder needs a new name.
bool parentSays(const QString &step, int timeoutMs)
{
    const QString path = QDir(sharedFolder()).filePath(step);
    return QTest::qWaitFor([&] { return QFile::exists(path); }, timeoutMs);
}

ChildProgram::ChildProgram()
{
    // The home comes first, ahead of the first use of the application's own objects.
    useHome(qEnvironmentVariable(HomeVariable));
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
}

// Defined here, where ApplicationMain is a complete type, as std::unique_ptr needs it to be in
// order to delete the program.
ChildProgram::~ChildProgram() = default;

bool ChildProgram::launch()
{
    m_program = std::make_unique<ApplicationMain>();
    const bool started = m_program->start();
    EXPECT_TRUE(started) << m_program->exitCode();
    if (!started)
        return false;
    AppDelegate *app = m_program->delegate();
    // A successful start() does not yet mean a finished launch, so the windows are touched only
    // after the delegate reports it and the main window is exposed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, LongWaitMs)) << windowsOnShow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app->window()));
    settle();
    return app->isLaunchComplete() && app->window();
}

void ChildProgram::sendAwayFirstStartMessages()
{
    // Each comes at once when it comes at all: a short look for each.
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        // When neither message comes, the two looks cost about four seconds together.
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            // "Not now" is preferred where it is offered; otherwise the first button is used. With
            // no titles at all, value(0) gives an empty string instead of reading out of range.
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            clickAlertButton(dialog, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }
}

// Use launch() instead when the test wants to see the first messages itself.
bool ChildProgram::start()
{
    if (!launch())
        return false;
    sendAwayFirstStartMessages();
    return true;
}

AppDelegate *ChildProgram::app() const
{
    // Null before launch() and again after end(), and window() follows it.
    return m_program ? m_program->delegate() : nullptr;
}

MainWindow *ChildProgram::window() const
{
    return app() ? app()->window() : nullptr;
}

void ChildProgram::quit()
{
    // The quit has to be queued before exec(), which does not return until the program ends. The
    // program must have been launched, since its window carries the timer.
    quitSoon(window());
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

void ChildProgram::end()
{
    // Destroys the program without going through the menu or saying "ended", so that the same
    // child can launch again in the same home.
    m_program.reset();
}

// ---- In the parent

ComputersHarness::ComputersHarness(QString childTest)
    : m_childTest(std::move(childTest))
{
    // EXPECT, because the fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(m_homes.isValid() && m_shared.isValid());
}

ComputersHarness::~ComputersHarness()
{
    for (auto &[home, computer] : m_computers) {
        // A failed test can leave children running, and they are stopped here while the harness's
        // folders still exist.
        if (computer->process.state() != QProcess::NotRunning) {
            computer->process.kill();
            computer->process.waitForFinished(5000);
        }
    }
}

QString ComputersHarness::homePath(const QString &home) const
{
    // The same name gives the same folder for the harness's lifetime, so a child started again
    // under it finds what the earlier run stored.
    return m_homes.filePath(home);
}

QString ComputersHarness::sharedPath(const QString &name) const
{
    return name.isEmpty() ? m_shared.path() : m_shared.filePath(name);
}

Computer &ComputersHarness::computer(const QString &home)
{
    // Created on first use and kept behind a pointer, so the reference returned stays valid when
    // further computers are added.
    std::unique_ptr<Computer> &slot = m_computers[home];
    if (!slot) {
        slot = std::make_unique<Computer>();
        slot->home = home;
    }
    return *slot;
}

void ComputersHarness::start(Computer &computer, const QByteArray &role, QProcess::ProcessChannelMode channels)
{
    QProcessEnvironment childEnvironment = environment;
    childEnvironment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
    childEnvironment.insert(QString::fromLatin1(HomeVariable), homePath(computer.home));
    // Without a folder of its own, the child is given the shared one, where the step files of
    // signal() also appear.
    childEnvironment.insert(QString::fromLatin1(FolderVariable), folder.isEmpty() ? sharedPath() : folder);
    childEnvironment.insert(QString::fromLatin1(SharedVariable), sharedPath());
    computer.process.setProcessEnvironment(childEnvironment);
    computer.process.setProcessChannelMode(channels);
    // The child is this same executable, with the filter narrowing it to the child test, which
    // then acts on the role in its environment.
    computer.process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + m_childTest});
    ASSERT_TRUE(computer.process.waitForStarted(30000)) << computer.process.errorString().toStdString();
}

// Each line read is used up and added to "seen", whether it matches or not. Waits therefore have
// to follow the order in which the child speaks: if it says "a" and then "b", waiting for "b"
// first leaves "a" beyond the reach of a later wait.
QString ComputersHarness::waitForLine(Computer &computer, const QString &prefix, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (computer.process.canReadLine()) {
            const QString line = QString::fromUtf8(computer.process.readLine()).trimmed();
            computer.seen += line + QLatin1Char('\n');
            // The result comes without the prefix, so "child: ended 0" gives "ended 0". An empty
            // result stands for a timeout or a child that has gone.
            if (line.startsWith(QStringLiteral("child: ") + prefix))
                return line.mid(7);
        }
        // A dead child ends the wait early, but not while complete lines are still buffered, since
        // its last words may be the ones looked for.
        if (computer.process.state() == QProcess::NotRunning && !computer.process.canReadLine())
            return QString();
        // Short slices, so that the time limit and the child's state are looked at again even when
        // nothing is said.
        computer.process.waitForReadyRead(100);
    }
    return QString();
}

void ComputersHarness::expectLine(Computer &computer, const QString &prefix)
{
    std::string stories;
    if (waitForLine(computer, prefix).isEmpty()) {
        // The stories of all computers are printed, as a line missing from one may have its cause
        // in another.
        for (const auto &[home, each] : m_computers)
            stories += each->story();
        FAIL() << "waiting for \"" << prefix.toStdString() << "\" from " << computer.home.toStdString() << "\n" << stories;
    }
}

void ComputersHarness::expectCleanEnd(Computer &computer)
{
    // Only "ended" is waited for, so that a child saying "ended 1" fails at once with its real
    // code instead of running into the timeout. The process exit code is checked separately,
    // because it also reflects failed expectations in the child's test.
    EXPECT_EQ(waitForLine(computer, QStringLiteral("ended")), QStringLiteral("ended 0")) << computer.story();
    ASSERT_TRUE(computer.process.waitForFinished(LongWaitMs));
    EXPECT_EQ(computer.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(computer.process.exitCode(), 0) << computer.story();
}

// Runs a child from start to end and returns what it said, without the prefix. It blocks until
// then, so it suits roles that need no signal during the run; those that do are driven with
// start(), expectLine() and signal().
QStringList ComputersHarness::run(const QByteArray &role, const QString &home, bool killed)
{
    Computer &child = computer(home);
    child.seen.clear();
    start(child, role, QProcess::MergedChannels);
    // An assertion that failed in start() has only left start(), so it is asked for here before
    // waiting on a process that may not exist.
    if (::testing::Test::HasFatalFailure())
        return {};
    // A whole run of the program, with every wait of its road inside: the longest of them, and then some.
    if (!child.process.waitForFinished(5 * LongWaitMs))
        child.process.kill();
    child.process.waitForFinished(5000);
    const QString output = QString::fromUtf8(child.process.readAll());
    child.seen = output;
    QStringList said;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("child: ")))
            said << line.mid(7).trimmed();
    }
    if (killed) {
        // A child that is meant to die says so beforehand. Its exit code is not looked at, since
        // such an end is not an orderly one.
        EXPECT_TRUE(said.contains(QStringLiteral("killed"))) << output.toStdString();
    } else {
        EXPECT_EQ(child.process.exitCode(), 0) << role.toStdString() << ":\n" << output.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("ended 0"))) << role.toStdString() << ":\n" << output.toStdString();
    }
    return said;
}

void ComputersHarness::signal(const QString &step)
{
    // Opening for writing creates the file, and its existence is the whole message, so nothing is
    // written to it.
    QFile file(sharedPath(step));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

} // namespace roads
