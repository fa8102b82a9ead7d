// The general panes of the preferences: display settings reach the contacts list at once, the report
// export is one of the panes, the geocoding service address refuses what is not a web address.

#include "RoadsFixture.h"

#include "platform/core/UserDefaults.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/maps/Geocoder.h"
#include "platform/ui/AlertPresenter.h"

#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "support/WindowStillness.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLockFile>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

using namespace roads;

namespace {

class PreferencesRoadsTest : public RoadTest
{
protected:
    void addContact(const QString &first, const QString &last) { addContactThroughTheSheet(first, last); }

    // Whether the contacts list comes to show `first` above `second` within 5 s; `rows` keeps what it showed last.
    bool listComesToOrder(const QString &first, const QString &second, QStringList &rows)
    {
        return QTest::qWaitFor(
            [&] {
                rows = rowTexts(contactsList());
                const qsizetype above = rows.indexOf(first);
                return above >= 0 && above < rows.indexOf(second);
            },
            5000);
    }

    // Picks an item of a pop-up as the user does.
    static void choose(QComboBox *box, const QString &item)
    {
        ASSERT_NE(box, nullptr);
        const int index = box->findText(item);
        ASSERT_GE(index, 0) << item.toStdString();
        activateWindowOf(box);
        box->setCurrentIndex(index);
        emit box->activated(index);
        settle();
    }

    static void showTab(QWidget *preferences, const QString &title)
    {
        auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
        ASSERT_NE(tabs, nullptr);
        for (int i = 0; i < tabs->count(); ++i) {
            if (tabs->tabText(i) == title) {
                tabs->setCurrentIndex(i);
                settle();
                return;
            }
        }
        ADD_FAILURE() << "no pane " << title.toStdString();
    }
};

TEST_F(PreferencesRoadsTest, TheNameOrderAndSortOrderReachTheContactsListAtOnce)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Zeller"));
    addContact(QStringLiteral("Bob"), QStringLiteral("Adams"));
    QStringList rows = rowTexts(contactsList());
    ASSERT_LT(rows.indexOf(QStringLiteral("Ann Zeller")), rows.indexOf(QStringLiteral("Bob Adams")));

    QWidget *preferences = openPreferencesWindow();
    ASSERT_NE(preferences, nullptr);
    choose(widgetNamed<QComboBox>(QStringLiteral("Show names as"), preferences), QStringLiteral("Last, First"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(contactsList(), QStringLiteral("Zeller Ann")).isValid(); }, 5000));
    choose(widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), preferences), QStringLiteral("Last Name"));
    ASSERT_TRUE(listComesToOrder(QStringLiteral("Adams Bob"), QStringLiteral("Zeller Ann"), rows))
        << rows.join(QLatin1String(" | ")).toStdString();
    // The pop-ups come back once the settings are written.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), preferences)->isEnabled(); }, 5000));
    quitThroughTheMenu();

    // Kept for the next start.
    start();
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Zeller Ann")).isValid());
    preferences = openPreferencesWindow();
    EXPECT_EQ(widgetNamed<QComboBox>(QStringLiteral("Show names as"), preferences)->currentText(), QStringLiteral("Last, First"));
    EXPECT_EQ(widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), preferences)->currentText(), QStringLiteral("Last Name"));
    quitThroughTheMenu();
}

// The sort order is mirrored for the other computers in the shared settings file, whose lock another computer may
// hold for seconds: changed meanwhile, it still reaches the list at once, the window answers all along, and the
// setting is kept once the lock is let go.
TEST_F(PreferencesRoadsTest, ASettingChangedWhileAnotherComputerHoldsTheSharedFileNeverStopsTheWindow)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Zeller"));
    addContact(QStringLiteral("Bob"), QStringLiteral("Adams"));
    const auto kvs = platform::kvstore::KeyValueStore::defaultStore();
    ASSERT_NE(kvs, nullptr);
    // As the other computer's writer would: the lock taken, and kept a while.
    QLockFile otherComputer(kvs->filePath() + QStringLiteral(".lock"));
    // This computer's own writer may hold it a moment (the contacts just added are mirrored there).
    ASSERT_TRUE(otherComputer.tryLock(5000));

    QWidget *preferences = openPreferencesWindow();
    ASSERT_NE(preferences, nullptr);
    quendel::test::WindowStillness stillness;
    choose(widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), preferences), QStringLiteral("Last Name"));
    QStringList rows;
    EXPECT_TRUE(listComesToOrder(QStringLiteral("Bob Adams"), QStringLiteral("Ann Zeller"), rows))
        << rows.join(QLatin1String(" | ")).toStdString();
    QTest::qWait(300);
    const qint64 longest = stillness.stop();
    otherComputer.unlock();
    EXPECT_LT(longest, 1000) << "the window stood still while another computer held the shared settings file";

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), preferences)->isEnabled(); }, 15000));
    quitThroughTheMenu();
    start();
    preferences = openPreferencesWindow();
    EXPECT_EQ(widgetNamed<QComboBox>(QStringLiteral("Sort contacts by"), preferences)->currentText(), QStringLiteral("Last Name"));
    quitThroughTheMenu();
}

TEST_F(PreferencesRoadsTest, ConfirmationBoxesShowAskingAndTheMapServiceTakesOnlyWebAddresses)
{
    start();
    QWidget *preferences = openPreferencesWindow();
    ASSERT_NE(preferences, nullptr);
    auto defaults = platform::core::UserDefaults::standardUserDefaults();

    showTab(preferences, QStringLiteral("To-dos"));
    auto *deleteLogs = widgetNamed<QCheckBox>(QStringLiteral("Deleting a log"), preferences);
    ASSERT_NE(deleteLogs, nullptr);
    EXPECT_TRUE(deleteLogs->isChecked());
    click(deleteLogs);
    EXPECT_FALSE(deleteLogs->isChecked());
    EXPECT_TRUE(defaults->boolForKey(QStringLiteral("defaults_delete_log")));
    choose(widgetNamed<QComboBox>(QStringLiteral("Default to-do day"), preferences), QStringLiteral("In a week"));
    EXPECT_EQ(dataPlistValues().integerValue(QStringLiteral("todo_setting_default_day")), 3);

    showTab(preferences, QStringLiteral("General"));
    auto *service = widgetNamed<QLineEdit>(QStringLiteral("Address lookup service"), preferences);
    auto *status = widgetDescribed<QLabel>(QStringLiteral("Address lookup status"), preferences);
    ASSERT_NE(service, nullptr);
    ASSERT_NE(status, nullptr);
    typeInto(service, QStringLiteral("ftp://maps.example.org"));
    EXPECT_TRUE(defaults->stringForKey(platform::maps::Geocoder::ServiceURLKey).isEmpty());
    EXPECT_TRUE(status->text().contains(QStringLiteral("https://")));
    replaceText(service, QStringLiteral("https://geocoder.example.org/search"));
    EXPECT_EQ(defaults->stringForKey(platform::maps::Geocoder::ServiceURLKey), QStringLiteral("https://geocoder.example.org/search"));
    // Emptied: back to finding places offline.
    QTest::mouseClick(service, Qt::LeftButton, {}, service->rect().center());
    QTest::keyClick(service, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(service, Qt::Key_Backspace);
    QTest::keyClick(service, Qt::Key_Return);
    settle();
    EXPECT_FALSE(defaults->objectForKey(platform::maps::Geocoder::ServiceURLKey).isValid());

    // The sync is off, and its button offers to choose one.
    showTab(preferences, QStringLiteral("Sync"));
    auto *sync = syncModeButton(preferences);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->text(), QStringLiteral("None"));
    EXPECT_TRUE(sync->isEnabled());

    // Export Report… in the File menu opens its pane in this window.
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Export Report…"));
    EXPECT_NE(widgetNamed(QStringLiteral("Export Report"), preferences), nullptr);
    quitThroughTheMenu();
}

// The older store's folder chooser: Cancel is a cancel. And the copy of its data, with no folder ever chosen,
// says why nothing was copied.
TEST_F(PreferencesRoadsTest, TheOldStoreFolderChooserCancelsAndItsCopyWithoutAFolderSaysWhy)
{
    start();
    auto &alerts = platform::ui::AlertPresenter::shared();
    QWidget *preferences = openPreferencesWindow();
    ASSERT_NE(preferences, nullptr);
    showTab(preferences, QStringLiteral("Sync"));
    QPushButton *sync = syncModeButton(preferences);
    ASSERT_NE(sync, nullptr);
    const auto openAlert = [&](const QString &message) {
        platform::ui::AlertDialog *found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (platform::ui::AlertDialog *dialog : alerts.openAlerts())
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            return found != nullptr;
        }, 5000);
        return found;
    };

    click(sync);
    platform::ui::AlertDialog *choice = openAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"));
    ASSERT_NE(choice, nullptr) << windowsOnShow();
    QPushButton *old = nullptr;
    for (int i = 0; i < choice->buttonCount(); ++i)
        if (choice->button(i)->text() == QStringLiteral("iCloud (old)"))
            old = choice->button(i);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(old->isEnabled());
    click(old);
    QFileDialog *chooser = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                chooser = dialog;
        return chooser != nullptr;
    }, 5000)) << windowsOnShow();
    EXPECT_EQ(chooser->windowTitle(), PreferencesControllerWindowController::ChooseOldStoreFolderTitle);
    alerts.clearShownAlerts();
    chooser->reject();
    settle();
    QTest::qWait(200); // an alert or a switch would have begun by now; none may
    settle();
    EXPECT_TRUE(alerts.shownAlerts().isEmpty()) << alerts.shownAlerts().first().spec.messageText.toStdString()
                                                << ": " << alerts.shownAlerts().first().spec.informativeText.toStdString();
    EXPECT_TRUE(alerts.openAlerts().isEmpty());
    EXPECT_EQ(sync->text(), QStringLiteral("None"));
    EXPECT_TRUE(sync->isEnabled());

    // ⋯ > Copy iCloud Data with no folder: the user is told.
    auto *options = widgetNamed<QPushButton>(PreferencesControllerWindowController::SyncOptionsButtonName, preferences);
    ASSERT_NE(options, nullptr);
    click(options);
    choosePoppedUpItem(QStringLiteral("Copy iCloud Data"));
    platform::ui::AlertDialog *why = openAlert(QStringLiteral("Error"));
    ASSERT_NE(why, nullptr) << windowsOnShow();
    EXPECT_TRUE(why->spec().informativeText.contains(QLatin1String("iCloud is not available")))
        << why->spec().informativeText.toStdString();
    why->reject();
    settle();
}

} // namespace
