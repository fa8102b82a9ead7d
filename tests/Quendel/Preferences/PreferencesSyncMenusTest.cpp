// The Sync tab's maintenance menus and the older store's move-to-CloudSync notice, as the window shows them
// for each sync mode.
#include "Quendel/FreshHome.h"

#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Finds a widget by the name a screen reader would get, which must match in full. The first match
// wins, and null means there is none, so callers check before using it.
template <typename T> T *named(QWidget *root, const QString &name)
{
    for (T *widget : root->findChildren<T *>()) {
        if (widget->accessibleName() == name)
            return widget;
    }
    return nullptr;
}

// Waits up to two seconds for a popup menu to be visible. The result of the wait is dropped
// because the pointer tells enough: it is null when no popup is open or the popup is not a QMenu.
QMenu *poppedUpMenu()
{
    QMenu *menu = nullptr;
    (void)QTest::qWaitFor([&] {
        menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    }, 2000);
    return menu;
}

// A label on a tab that is not in front counts as invisible, so showSyncTab() has to come first
// for the texts of the Sync tab to be found.
QStringList visibleLabelTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisible() && !label->text().isEmpty())
            texts << label->text();
    return texts;
}

class PreferencesSyncMenusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quendel::test::startWithEmptyHome();
        platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
    }

    void TearDown() override
    {
        // A test stopped by an ASSERT can leave its menu open, and the next test would then take
        // it for its own.
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        SharedSettingController::sharedSettings().setIsDropboxEnabled(false);
    }

    // The window on show with its Sync tab in front.
    void showSyncTab()
    {
        window->show();
        QTabWidget *tabs = window->preferencesTabView();
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == QStringLiteral("Sync"))
                tabs->setCurrentIndex(i);
        // Lets the change of tab take effect before a test asks what is visible.
        QCoreApplication::processEvents();
    }

    // Made together with the fixture, so before SetUp() has emptied the home. The tests therefore
    // call windowWillAppear() after changing a setting, to make the window read it again.
    std::unique_ptr<PreferencesControllerWindowController> window =
        std::make_unique<PreferencesControllerWindowController>(nullptr);
};

TEST_F(PreferencesSyncMenusTest, EachModeWithAMenuOffersItFromTheOptionsButton)
{
    struct Case
    {
        // The mode decides which settings are made and the title is what the button must show. An
        // empty menu name stands for a mode without an options button.
        const char *mode;
        const char *title;
        QString menu;
        QStringList items;
    };
    const Case cases[] = {
        {"none", "None", PreferencesControllerWindowController::MoreOptionsMenuTitle,
         {"Recover pre-iCloud Data", "Recover iCloud Data", "Copy iCloud Data", "Delete iCloud Data"}},
        {"old", "iCloud (old)", PreferencesControllerWindowController::CloudOptionsMenuTitle,
         {"Reset iCloud Data", "Copy iCloud Data"}},
        {"cloudsync", "CloudSync", PreferencesControllerWindowController::CloudKitOptionsMenuTitle,
         {"Refresh Data", "View Incoming Data", "View Outgoing Data", "Email Diagnostic Data", "Delete CloudSync Data…"}},
        {"dropbox", "DropBox", QString(), {}},
    };
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    showSyncTab();
    for (const Case &c : cases) {
        const QString mode = QLatin1String(c.mode);
        // The mode follows from three separate settings. All three are set for each case, so
        // nothing is left over from the one before: "cloudsync" gives false, 1 and false, and
        // "none" turns everything off.
        dataPlistValues().setValue(QStringLiteral("use_icloud"), mode == QStringLiteral("old"));
        defaults->setInteger(mode == QStringLiteral("cloudsync") ? 1 : 0, QStringLiteral("CloudKitUserState"));
        SharedSettingController::sharedSettings().setIsDropboxEnabled(mode == QStringLiteral("dropbox"));
        window->windowWillAppear();
        // The accessible name carries the prefix "Sync: " while the visible text is the bare
        // title, so finding the button already checks the first and the next comparison the
        // second.
        auto *sync = named<QPushButton>(window.get(), QStringLiteral("Sync: ") + QLatin1String(c.title));
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->text(), QLatin1String(c.title));
        auto *options = named<QPushButton>(window.get(), PreferencesControllerWindowController::SyncOptionsButtonName);
        ASSERT_NE(options, nullptr);
        // The button exists in every mode and is merely hidden where there is no menu, as with
        // Dropbox; that is why it is looked up before its visibility is checked.
        EXPECT_EQ(options->isVisible(), !c.menu.isEmpty()) << c.mode;
        if (c.menu.isEmpty())
            continue;
        QTest::mouseClick(options, Qt::LeftButton);
        QMenu *menu = poppedUpMenu();
        ASSERT_NE(menu, nullptr) << c.mode;
        EXPECT_EQ(menu->accessibleName(), c.menu);
        QStringList items;
        // Separators are actions too, but have no place in the expected list.
        for (QAction *action : menu->actions())
            if (!action->isSeparator())
                items << action->text();
        EXPECT_EQ(items, c.items) << c.mode;
        // The menu must be gone before the next case, or poppedUpMenu() could return this one
        // again.
        menu->close();
        QCoreApplication::processEvents();
    }
}

TEST_F(PreferencesSyncMenusTest, TheOlderStoreOffersTheMoveUntilAnotherDeviceHasMovedAndKeepsTheLastUpdateInSight)
{
    dataPlistValues().setValue(QStringLiteral("use_icloud"), true);
    showSyncTab();
    window->windowWillAppear();
    // The same button is used for the rest of the test: the window shows or hides it and does not
    // make a new one.
    auto *migrate = named<QPushButton>(window.get(), PreferencesControllerWindowController::MigrateButtonTitle);
    ASSERT_NE(migrate, nullptr);
    EXPECT_TRUE(migrate->isVisible());
    EXPECT_TRUE(migrate->isEnabled());
    QStringList texts = visibleLabelTexts(window.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("NEW: Major update to iCloud syncing now available. Migrate to the new "
                                              "CloudSync system on all devices, and enjoy faster and more reliable "
                                              "syncing")))
        << texts.join('|').toStdString();
    // Exactly one label may begin with this caption; a second would mean that the line is shown
    // twice.
    EXPECT_EQ(texts.filter(QRegularExpression(QStringLiteral("^Last Update:  "))).size(), 1) << texts.join('|').toStdString();

    // The daily look found CloudSync in use elsewhere: the notice says so and the button goes.
    platform::core::UserDefaults::standardUserDefaults()->setBool(true, QDCloudKitSyncManager::CheckContainerConfirmExistsKey);
    // The flag alone changes nothing on screen until the window reads its state again.
    window->windowWillAppear();
    EXPECT_FALSE(migrate->isVisible());
    texts = visibleLabelTexts(window.get());
    EXPECT_TRUE(texts.contains(QStringLiteral("You have switced to the CloudSync system on another device. Please turn off "
                                              "old iCloud syncing and switch on CloudSync on this device as well")))
        << texts.join('|').toStdString();

    // Another mode: no notice, no button.
    dataPlistValues().setValue(QStringLiteral("use_icloud"), false);
    window->windowWillAppear();
    EXPECT_FALSE(migrate->isVisible());
    texts = visibleLabelTexts(window.get());
    // Both wordings of the notice contain "CloudSync system", so this one filter rules out either
    // of them.
    EXPECT_TRUE(texts.filter(QStringLiteral("CloudSync system")).isEmpty()) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.filter(QStringLiteral("Last Update:")).isEmpty()) << texts.join('|').toStdString();
}

// The button names the mode it shows, and with CloudSync on each date is read out with its caption.
TEST_F(PreferencesSyncMenusTest, AScreenReaderHearsTheModeAndTheDates)
{
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    showSyncTab();
    // A fixed moment for both dates, so that neither label is empty. How the date is written is
    // left open: the test compares what is read out with what is shown.
    const QDateTime when(QDate(2026, 12, 12), QTime(15, 7, 46));
    defaults->setObject(when, QStringLiteral("CloudKitLastDataSyncDate"));
    defaults->setObject(when, QStringLiteral("CloudKitLastSaveDateKey"));
    struct Case
    {
        int cloudKitState;
        bool dropbox;
        const char *title;
    };
    // Each row sets the CloudSync state and the Dropbox switch together, so the last one also
    // shows that Dropbox is named once CloudSync is off again.
    const Case cases[] = {{0, false, "None"}, {1, false, "CloudSync"}, {0, true, "DropBox"}};
    for (const Case &c : cases) {
        defaults->setInteger(c.cloudKitState, QStringLiteral("CloudKitUserState"));
        SharedSettingController::sharedSettings().setIsDropboxEnabled(c.dropbox);
        window->windowWillAppear();
        QPushButton *sync = nullptr;
        // Found by object name, not through named(), because the accessible name is the very thing
        // to be checked here.
        for (auto *button : window->findChildren<QPushButton *>(PreferencesControllerWindowController::SyncButtonName))
            sync = button;
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->text(), QLatin1String(c.title));
        // Goes through Qt's accessibility interface, which is what a screen reader asks, and not
        // through the widget's own property.
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(sync);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Sync: ") + QLatin1String(c.title));
    }
    // CloudSync is on from the last case but one; back to it for the dates.
    SharedSettingController::sharedSettings().setIsDropboxEnabled(false);
    // The last case set this state to 0, so it has to be switched on again before the dates can
    // appear.
    defaults->setInteger(1, QStringLiteral("CloudKitUserState"));
    window->windowWillAppear();
    for (const char *caption : {"Last sync", "Last upload from this computer"}) {
        auto *label = named<QLabel>(window.get(), QLatin1String(caption));
        ASSERT_NE(label, nullptr) << caption;
        ASSERT_TRUE(label->isVisible()) << caption;
        ASSERT_FALSE(label->text().isEmpty()) << caption;
        QAccessibleInterface *value = QAccessible::queryAccessibleInterface(label);
        ASSERT_NE(value, nullptr);
        // The caption is the name and the date the description, so a reader hears what the date
        // means and then the date itself.
        EXPECT_EQ(value->text(QAccessible::Name), QLatin1String(caption));
        EXPECT_EQ(value->text(QAccessible::Description), label->text()) << caption;
    }
    // TearDown() resets only the Dropbox switch, so this state is put back here.
    defaults->setInteger(0, QStringLiteral("CloudKitUserState"));
}

} // namespace
