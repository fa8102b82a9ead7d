// Which sync mode is on, the review prompt counter and the reachability watcher.
#include "Settings/SharedSettingController.h"

#include "Settings/SettingsLog.h"

#include "platform/core/Clock.h"
#include "platform/core/StandardPaths.h"
#include "platform/core/UserDefaults.h"
#include "platform/kvstore/KeyValueStore.h"

using platform::core::Clock;
using platform::core::Notification;
using platform::core::UserDefaults;

// Reads the stored switch afresh on each call, but reports off during a UI test whatever the
// switch says.
bool iCloudEnabledInApp()
{
    return dataPlistValues().boolValue(QStringLiteral("use_icloud")) && !platform::core::StandardPaths::isUITest();
}

// A missing entry reads as 0 and so means off, which matches the way
// changeCloudKitSyncSettingWithState switches off by removing the key.
bool SharedSettingController::isCloudKitEnabled() const
{
    if (isUITestingEnabled())
        return false;
    return UserDefaults::standardUserDefaults()->integerForKey(QStringLiteral("CloudKitUserState")) != 0;
}

void SharedSettingController::changeCloudKitSyncSettingWithState(qint64 state)
{
    auto defaults = UserDefaults::standardUserDefaults();
    if (state == 0) {
        // The change tokens go together with the state, so a later switch-on does not go on from
        // tokens of the earlier time. Going from one non-zero state to another keeps them.
        defaults->removeObjectForKey(QStringLiteral("CloudKitUserState"));
        defaults->removeObjectForKey(QStringLiteral("PrivateZoneNotificationChangeToken"));
        defaults->removeObjectForKey(QStringLiteral("SharedZoneNotificationChangeToken"));
    } else {
        defaults->setInteger(state, QStringLiteral("CloudKitUserState"));
    }
    updateDeviceInfoDictionary();
}

bool SharedSettingController::isCloudKitUserLoggedIn() const
{
    auto kvs = keyValueStore();
    return kvs && kvs->isAccountAvailable();
}

QVariant SharedSettingController::keyValueStoreObject(const QString &key) const
{
    auto kvs = keyValueStore();
    return kvs ? kvs->object(key) : QVariant();
}

void SharedSettingController::changeCloudSyncSettingTo(bool on)
{
    // Taken once, so that the two dates written below are equal.
    const QDateTime now = Clock::now();
    dataPlistValues().update([&](QVariantMap &plist) {
        plist.insert(QStringLiteral("use_icloud"), on);
        plist.remove(QStringLiteral("iCloudStartedUbiquity"));
        if (on) {
            plist.insert(QStringLiteral("iCloudLastUpdateKey"), now);
            plist.insert(QStringLiteral("iCloudLastSaveDateKey"), now);
            plist.insert(QStringLiteral("CheckForIOS7UpgradeToCloud"), qint64(0));
        } else {
            // Switching off drops the storage address but leaves the last update and save dates in
            // the list.
            plist.remove(QStringLiteral("iCloudStorageURL"));
        }
    });
    saveDataPlist();
    updateDeviceInfoDictionary();
}

// The revision is forgotten only when switching off; switching on changes nothing in the plist
// here, so there is nothing to save on that path.
void SharedSettingController::changeDropboxSyncSettingTo(bool on)
{
    setIsDropboxEnabled(on);
    if (!on) {
        dataPlistValues().remove(QStringLiteral("DropBoxParentRev"));
        saveDataPlist();
    }
    updateDeviceInfoDictionary();
}

// The first mode found wins, in the order Dropbox, iCloud, CloudSync. The iCloud switch is read
// directly, so unlike iCloudEnabledInApp it also counts during a UI test.
QString SharedSettingController::syncSettingString() const
{
    if (isDropboxEnabled())
        return QStringLiteral("Dropbox");
    if (dataPlistValues().boolValue(QStringLiteral("use_icloud")))
        return QStringLiteral("iCloud");
    if (isCloudKitEnabled())
        return QStringLiteral("CloudSync");
    return QStringLiteral("None");
}

// Counts the new log and saves the count before answering, so calling this has a lasting effect.
// The answer is true at 25, 50, 100, 150 and so on; 75 gives false, since 75 % 50 is 25.
bool SharedSettingController::shouldShowReviewPromptForAddedLog()
{
    qint64 count = 0;
    dataPlistValues().update([&](QVariantMap &plist) {
        count = DataPlistValues::toInteger(plist.value(QStringLiteral("totalCountLogs"))) + 1;
        plist.insert(QStringLiteral("totalCountLogs"), count);
    });
    saveDataPlist();
    return count == 25 || (count > 0 && count % 50 == 0);
}

// 0 means no prompt, 1 a first prompt, 2 a repeated one. The user's refusal or an earlier press on
// review overrules the dates.
int SharedSettingController::showReviewPromptType() const
{
    if (dataPlistValues().boolValue(QStringLiteral("never_prompt_user_review")) ||
        dataPlistValues().boolValue(QStringLiteral("already_pressed_review_in_itunes_on_launch")))
        return 0;
    const QDateTime shown = dataPlistValues().dateValue(QStringLiteral("ShowReviewPromptDate"));
    const qint64 shownMs = shown.isValid() ? shown.toMSecsSinceEpoch() : 0;
    // 2592000 seconds are 30 days, and exactly 30 days is still too soon. Without a valid date
    // shownMs is 0, so the wait counts as over.
    if (!(Clock::now().toMSecsSinceEpoch() > shownMs + 2592000LL * 1000))
        return 0;
    return dataPlistValues().contains(QStringLiteral("ShowReviewPromptDate")) ? 2 : 1;
}
