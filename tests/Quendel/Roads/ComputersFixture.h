#pragma once

// Roads on more than one computer: each computer is this test program run again as a child process with a home
// of its own (settings, store, keychain), starting the application as main does and acting only as a user
// does. The parent starts the children, in turn or side by side, tells them when to go on through files in a
// folder they share, and reads what they say and the files they leave. The alert and Preferences steps here
// serve the roads that run the application in the test's own process as well.

#include "RoadsFixture.h"

#include "platform/cloud/Record.h"

#include <QByteArray>
#include <QFileDialog>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>

class ApplicationMain;

namespace platform::cloud {
class CloudService;
class FaultInjectingCloudService;
}

namespace roads {

// ---- Alerts, as the user sees and answers them

// The alert or sheet on show whose first line is `message`, once it comes; null when it does not.
platform::ui::AlertDialog *alertOnShow(const QString &message, int timeoutMs = LongWaitMs);
// The alerts on show, "message / informative text" each, for a failure message.
QString alertsOnShow();
// Every alert the program has shown so far, "message / informative text" each, for a failure message.
QString shownAlerts();
// The button of the alert titled `title`; null when there is none.
QPushButton *alertButton(platform::ui::AlertDialog *dialog, const QString &title);
// Clicks the alert's button titled `button` (a test failure when it has none, or it is disabled).
void clickAlertButton(platform::ui::AlertDialog *dialog, const QString &button);
// Waits for the alert `message` and clicks its button `button`; a picture of it first when named.
void answerAlert(const QString &message, const QString &button, int timeoutMs = LongWaitMs,
                 const QString &screenshotName = {});
// An alert the program showed as a modal alert (answered at once in a child, and kept among the shown
// alerts): its text ("" without one) once it comes; null when it does not.
QString modalAlertText(const QString &title, int timeoutMs = LongWaitMs);

// ---- The main window

// The rows of the contacts list, section titles included, joined by "|".
QString contactsShown();
// Whether the contacts list has the row `name` now.
bool shows(const QString &name);
// Whether the contacts list shows a row holding `name` within the time given.
bool contactsShow(const QString &name, int timeoutMs = LongWaitMs);
// The contact's Logs tab, opened; its list.
QAbstractItemView *openLogsOf(const QString &contact);
// The record editor on show, wherever it opened; null when none is.
QWidget *editorOnShow();
// Clicks the editor's `button` and the row `text` of the list named `listName` it pops up (or of the list of
// choices of the picker of that name).
void pickFromPopover(QWidget *editor, const QString &button, const QString &listName, const QString &text);
// The log `note` of the list opened in its editor (Space on its row), a title picked from the editor's popover,
// and Save; returns once the editor has closed.
void giveLogATitle(QAbstractItemView *logs, const QString &note, const QString &title);
// The Logs tab's "+", the note typed into the editor, a title from its popover when one is given, and Save.
void addLog(MainWindow *window, QAbstractItemView *logs, const QString &note, const QString &title = {});
// The contact's page, Info tab: the names and the company as the page shows them, "First|Last|Company"; empty
// when the list has no such row.
QString infoOf(const QString &row);
// Info tab of the contact on that row: Edit, each named field typed over, Done.
void editInfo(const QString &row, const QList<QPair<QString, QString>> &fields);
// The contact's page of that row, Info tab, once it shows `expected` (or the time ran out); says
// "values <what it shows>" to the parent.
void sayConvergedInfo(const QString &row, const QString &expected);
// The contact's Files tab, and a file of those bytes dropped on it from the desktop; returns once it is listed.
void attachFile(const QString &contact, const QString &fileName, const QByteArray &bytes);
// The contact's Files tab: whether it lists `count` files within the time given.
bool filesListed(const QString &contact, int count, int timeoutMs = LongWaitMs);
// Quit in the File menu, once the event loop runs.
void quitSoon(MainWindow *window);

// ---- Preferences > Sync

// Preferences… in the File menu, on the pane titled `pane`; null when the window does not come.
QWidget *openPreferencesOn(MainWindow *window, const QString &pane);
// Preferences… in the File menu, on its Sync pane; null when the window does not come.
QWidget *openSyncPane(MainWindow *window);
QPushButton *syncButton(QWidget *preferences);
// The title of the Sync pane's main button; empty without one.
QString syncTitle(QWidget *preferences);
// The Sync pane opened, its main button's title read, and the window closed again.
QString syncTitleInPreferences(MainWindow *window);
// Waits until the main button reads `title` and takes clicks again (a test failure when it does not).
void waitForSyncTitle(QWidget *preferences, const QString &title, int timeoutMs = LongWaitMs);
// The folder chooser on show, once it comes; null when it does not.
QFileDialog *folderChooserOnShow();
// The folder typed into the chooser's name field and Return pressed, as a user picks it.
void chooseFolder(QFileDialog *chooser, const QString &folder);
// Preferences > Sync > the main button ("None") > "iCloud (old)", then the shared folder in the folder chooser;
// the Preferences window, or null (with a test failure) when a step did not come.
QWidget *chooseOldStoreWithFolder(MainWindow *window, const QString &folder);
// The older store switched on through the shared folder as the first computer ("First Time iCloud Sync" answered
// Yes) or as one that joins ("Sync with Existing Data?" answered Yes), until the button reads "iCloud (old)":
// the closing message is checked, the Preferences window closed again.
void switchOldStoreOnFirst(MainWindow *window, const QString &folder);
void joinOldStoreWithExistingData(MainWindow *window, const QString &folder);
// Sync > "CloudSync (new)", then the question of this computer's case (the first upload of its journal, or
// the download of the cloud's) answered Yes and its closing alert OK, until the button reads "CloudSync".
void turnCloudSyncOn(MainWindow *window, bool firstDevice);
// The titles of a menu's items, separators left out.
QStringList menuTitles(QMenu *menu);
// Alt+click on the main button: the menu of its title; null when none came.
QMenu *altClickSync(QWidget *preferences);
// The "⋯" button beside the main button: the same menu; null when the button or the menu is not on show.
QMenu *optionsButtonMenu(QWidget *preferences);
// The item `item` of the "⋯" button's menu.
void chooseSyncOption(QWidget *preferences, const QString &item);

// ---- The cloud service the program opened

// The fault injector in front of it; null when the program has none.
platform::cloud::FaultInjectingCloudService *cloudInjector();
// The outgoing queue's rows not yet finished, read from the program's own store.
int pendingRows(AppDelegate *app);

// ---- In the child

// The role the parent started this child for; empty when this program runs as the parent.
QByteArray childRole();
// The folder of this road that the parent named (a container, a synced folder).
QString childFolder();
// The folder every computer of the road and the parent share; the parent's go-aheads are files in it.
QString sharedFolder();
// A line the parent reads ("child: <line>").
void say(const QString &line);
// Waits for the parent's go-ahead named `step`.
bool parentSays(const QString &step, int timeoutMs = LongWaitMs);

// The program of this computer: started as main does in the home the parent named, with no alert that waits
// for an answer in a way a road cannot give it.
class ChildProgram
{
public:
    ChildProgram();
    ~ChildProgram();

    // Starts the program and waits for its window; false (with a test failure) when it does not come.
    bool launch();
    // The messages of a first start (what is new) sent away, as the user does.
    void sendAwayFirstStartMessages();
    // Both of the above.
    bool start();
    AppDelegate *app() const;
    MainWindow *window() const;
    // Quit in the File menu with the event loop running, as under main, then says how the program ended
    // ("ended <code>").
    void quit();
    // Takes the program down as main does once its event loop has ended.
    void end();

private:
    std::unique_ptr<ApplicationMain> m_program;
};

// ---- In the parent

// One computer: its child process, and every line it has said so far.
struct Computer
{
    QString home;
    QProcess process;
    QString seen;

    std::string story() const { return (home + QStringLiteral(":\n") + seen).toStdString(); }
};

// The homes of a road's computers and the folder they share. Each child runs the test `childTest` of this
// program (whose body skips when childRole() is empty), with the role it is given.
class ComputersHarness
{
public:
    explicit ComputersHarness(QString childTest);
    virtual ~ComputersHarness();

    // The home of the computer named `home`.
    QString homePath(const QString &home) const;
    // The shared folder, or a path in it.
    QString sharedPath(const QString &name = {}) const;
    // The computer of that home, made on first use; its child is killed at the end of the test when it still runs.
    Computer &computer(const QString &home);

    // Starts the computer's child with `role`; with the error channel forwarded the parent reads only what it
    // says on its standard output.
    void start(Computer &computer, const QByteArray &role,
               QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel);
    // The computer's next line starting with `prefix` (without "child: "); empty when it ended or the time
    // ran out first.
    static QString waitForLine(Computer &computer, const QString &prefix, int timeoutMs = LongWaitMs);
    void expectLine(Computer &computer, const QString &prefix);
    // Waits for the computer's end, which is to be a clean quit.
    static void expectCleanEnd(Computer &computer);
    // Runs the computer named `home` with `role` to its end; every line it said, in order. Its end is to be a
    // clean quit, or, when it is to be killed, its saying "killed".
    QStringList run(const QByteArray &role, const QString &home, bool killed = false);
    // Writes the go-ahead `step` into the shared folder.
    void signal(const QString &step);

    // What every child gets besides its role, home and the folders: the parent's own environment at first.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The folder childFolder() names; the shared folder unless a road names another.
    QString folder;

protected:
    QTemporaryDir m_homes;
    QTemporaryDir m_shared;

private:
    QString m_childTest;
    std::map<QString, std::unique_ptr<Computer>> m_computers;
};

// Where a road's cloud service keeps its data: the embedded SQLite file, or a private PostgreSQL server.
enum class Backing { SQLite, PostgreSQL };
std::string backingName(Backing backing);
// The address of a road's cloud service: the SQLite file at `sqlitePath`, or the account `account` of the
// private PostgreSQL server. Empty, with the reason in `unavailable`, when that server cannot run (a test
// failure too where the PostgreSQL runs are required).
QString cloudURL(Backing backing, const QString &account, const QString &sqlitePath, QString *unavailable);
// Every record of the private zone, as another client of the service reads them; empty when the zone is
// gone, with the error in `error` when one is given.
QList<platform::cloud::Record> privateZoneRecords(platform::cloud::CloudService &service, QString *error = nullptr);

} // namespace roads
