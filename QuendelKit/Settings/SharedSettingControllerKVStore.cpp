// Settings kept equal on the user's computers through the shared key-value store.
#include "Settings/SharedSettingController.h"

#include "Settings/SettingsFormat.h"
#include "Settings/SettingsLog.h"

#include "platform/core/PropertyList.h"
#include "platform/core/StandardPaths.h"
#include "platform/kvstore/KeyValueStore.h"

using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::QDError;
using platform::kvstore::KeyValueStore;
namespace K = QDSettingsKeys;

namespace {

// An invalid QVariant stands for a key that is not there. Two missing values are the same, while a
// missing one differs from a stored one even if that is 0, so a key that was removed elsewhere
// still counts as a change.
bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    return !a.isValid() || a == b;
}

} // namespace

// Needs a store but no signed-in account, which is why keyValueStoreReplaced calls it ahead of its
// account check. The observer goes into m_storeObservers and is bound to this store's address, so
// it has to be registered again when the store is replaced.
void SharedSettingController::observeSharedStoreFile()
{
    auto kvs = keyValueStore();
    if (!kvs)
        return;
    // A shared file this version cannot use is kept aside by the store; the user hears where it went.
    m_storeObservers.emplace_back(platform::kvstore::FileKeptAsideNotification, kvs.get(), [this](const Notification &n) {
        // The two paths are different files: this one is handed to reportFailure as the place of
        // the trouble, the other is where the old contents went and is what the message names.
        const QString path = n.userInfo.value(platform::kvstore::FilePathKey).toString();
        const QString aside = n.userInfo.value(platform::kvstore::KeptAsidePathKey).toString();
        QDError error = QDError::withDescription(
            QuendelErrorDomain, platform::core::PropertyList::MalformedError,
            QStringLiteral("The shared settings file is damaged or was written by another version. It was kept as %1 "
                           "and the shared settings start again from this computer's.")
                .arg(aside));
        error.setUserInfoValue(QStringLiteral("KeptAsidePath"), aside);
        reportFailure(QStringLiteral("kvs-read"), QStringLiteral("Shared Settings Could Not Be Read"), path, error);
    });
}

// Without a store or an account nothing is registered and the local values stay as they are.
// Otherwise the observer is added before the start values are asked for, so a change that comes in
// between is not lost.
void SharedSettingController::initKVStore()
{
    settingsLog(QStringLiteral("initKVStore"));
    auto kvs = keyValueStore();
    if (!kvs || !isCloudKitUserLoggedIn())
        return;
    // The shared folder's file is at hand and is merged now. A store on the account's server reads in the
    // background, so a server that is slow or stands still never holds up the start; its first read is this look
    // at what the other computers wrote.
    if (!kvs->backing() && !kvs->synchronize())
        settingsLog(QStringLiteral("initKVStore: iCloud not available"));

    m_storeObservers.emplace_back(platform::kvstore::DidChangeExternallyNotification, kvs.get(),
                             [this](const Notification &n) { updateKVStoreItems(n); });
    // A key the store does not hold yet may only not be read yet: the local values are compared once it is.
    kvs->whenLoaded([this] { takeSharedValuesAtStart(); });
}

// At the start the shared value wins over the local one; nothing is written to the store here.
void SharedSettingController::takeSharedValuesAtStart()
{
    // Asked for again instead of captured by initKVStore, since this runs as a callback once the
    // store has loaded and the store may be gone by then.
    auto kvs = keyValueStore();
    if (!kvs)
        return;
    static const std::pair<const char *, const char *> keys[] = {
        {"display_setting_sortOrder", "initKVStore: sortOrder different ... updating local variable"},
        {"display_setting_displayOrder", "initKVStore: display order different ... updating local variable"},
        {"todo_setting_default_day", "initKVStore: default day different ... updating local variable"},
        {"todo_setting_default_hour", "initKVStore: default hour different ... updating local variable"},
        {"todo_setting_default_minute", "initKVStore: default minute different ... updating local variable"},
    };
    for (const auto &[plainKey, line] : keys) {
        const QString key = QLatin1String(plainKey);
        const QVariant shared = kvs->object(K::KVSSuffixFormat.arg(key));
        // A store without the key removes a non-zero local value for this run; the next start's defaults
        // put it back.
        if (DataPlistValues::toInteger(shared) != dataPlistValues().integerValue(key)) {
            settingsLog(QLatin1String(line));
            // The comparison is between integers, but the value is stored as it came. With 2 here
            // and 1 in the store, the local value becomes 1; with 0 here and no key in the store,
            // both count as 0 and nothing is touched.
            dataPlistValues().setValue(key, shared);
        }
    }
    // Unlike the settings above, this flag is only switched on: a store that lacks it, or holds
    // something other than 1, leaves the local flag alone.
    if (DataPlistValues::toInteger(kvs->object(QStringLiteral("kCoreDataUpdatePinColorChanges_3.9_kvs"))) == 1)
        dataPlistValues().setValue(QStringLiteral("kCoreDataUpdatePinColorChanges_3.9"), qint64(1));
}

// Moves the observers over to the new store and then treats its whole contents as changed, so that
// the local settings follow the new store without a restart.
void SharedSettingController::keyValueStoreReplaced()
{
    settingsLog(QStringLiteral("keyValueStoreReplaced"));
    // Done before the checks below, because the observers are tied to the old store's address and
    // must go even when no new store takes its place.
    m_storeObservers.clear();
    auto kvs = keyValueStore();
    if (!kvs || platform::core::StandardPaths::isUITest())
        return;
    observeSharedStoreFile();
    if (!isCloudKitUserLoggedIn())
        return;
    m_storeObservers.emplace_back(platform::kvstore::DidChangeExternallyNotification, kvs.get(),
                                  [this](const Notification &n) { updateKVStoreItems(n); });
    // Has to follow the registration above, or updateKVStoreItems would not hear it. Sent as an
    // initial sync, it brings the values over without the sort and display order notifications and
    // without touching the pin colour flag, which both need a server change.
    kvs->postExternalChange(platform::kvstore::InitialSyncChange, kvs->keys());
}

// The reason decides the path. A quota violation only trims the store; a server change or an
// initial sync copies the changed keys into the local list, saves it once and then posts the
// collected notifications; other reasons are ignored.
void SharedSettingController::updateKVStoreItems(const Notification &notification)
{
    settingsLog(QStringLiteral("!! updateKVStoreItems !!"));
    const QVariant reasonValue = notification.userInfo.value(platform::kvstore::ChangeReasonKey);
    // toInt would turn a missing reason into 0, so it is ruled out before the number is compared
    // with the known reasons.
    if (!reasonValue.isValid())
        return;
    const int reason = reasonValue.toInt();
    auto kvs = keyValueStore();
    if (!kvs)
        return;

    // Makes room by dropping the entries whose key contains the device prefix, wherever in the key
    // it stands. The local list is neither changed nor saved on this path.
    if (reason == platform::kvstore::QuotaViolationChange) {
        for (const QString &key : kvs->keys()) {
            if (key.contains(K::DeviceKeyPrefix))
                kvs->removeObject(key);
        }
        return;
    }
    if (reason != platform::kvstore::ServerChange && reason != platform::kvstore::InitialSyncChange)
        return;

    const bool serverChange = reason == platform::kvstore::ServerChange;
    settingsActivityLog(QStringLiteral("KVSStoreChanged: with reason %1").arg(reason));
    QStringList notifications;
    const QStringList changed = notification.userInfo.value(platform::kvstore::ChangedKeysKey).toStringList();
    for (const QString &key : changed) {
        // Invalid when the key was removed from the store. It then differs from a local value that
        // exists, and the invalid value is what setValue receives.
        const QVariant value = kvs->object(key);
        auto differs = [&](const QString &plainKey) { return !sameValue(dataPlistValues().value(plainKey), value); };
        if (key == QLatin1String("display_setting_sortOrder_kvs") ||
            key == QLatin1String("display_setting_displayOrder_kvs")) {
            // Only two keys get into this branch, so the beginning of the key is enough to tell
            // sort order from display order.
            const bool sort = key.startsWith(QLatin1String("display_setting_sortOrder"));
            const QString plainKey =
                sort ? QStringLiteral("display_setting_sortOrder") : QStringLiteral("display_setting_displayOrder");
            if (!differs(plainKey))
                continue;
            dataPlistValues().setValue(plainKey, value);
            // The value has been taken over by now in either case; only the redraw notification
            // depends on the reason and on the older iCloud mode being off.
            if (serverChange && !iCloudEnabledInApp()) {
                settingsActivityLog(sort
                                        ? QStringLiteral("KVSStoreChanged: post notification for SortOrder change")
                                        : QStringLiteral("KVSStoreChanged: post notification for DisplayOrder change"));
                // Collected instead of posted here, so that listeners run after saveDataPlist and
                // find the whole batch applied, not just the keys handled so far.
                notifications << (sort ? K::SortOrderNotification : K::DisplayOrderNotification);
            }
            continue;
        }
        // Settings that are copied when they differ and need no notification. The store's key is
        // built from the plain one with KVSSuffixFormat, so a new setting of this kind only needs
        // a line here.
        static const std::pair<const char *, const char *> plainRules[] = {
            {"settings_remove_from_calendar_on_complete", "KVSStoreChanged: update calendar Remove settings"},
            {"settings_always_add_new_tasks_to_calendar", "KVSStoreChanged: update calendar Add settings"},
            {"todo_setting_default_day", "KVSStoreChanged: update kTodoSettingDefaultDayKVS"},
            {"todo_setting_default_hour", "KVSStoreChanged: update kTodoSettingDefaultHourKVS"},
            {"todo_setting_default_minute", "KVSStoreChanged: update kTodoSettingDefaultMinuteKVS"},
        };
        bool matched = false;
        for (const auto &[plain, line] : plainRules) {
            const QString plainKey = QLatin1String(plain);
            if (key != K::KVSSuffixFormat.arg(plainKey))
                continue;
            // Set even when the value is unchanged: the key is dealt with, and the outer loop must
            // not try it against the rules further down. The break leaves only the inner loop.
            matched = true;
            if (differs(plainKey)) {
                settingsActivityLog(QLatin1String(line));
                dataPlistValues().setValue(plainKey, value);
            }
            break;
        }
        if (matched)
            continue;
        // Matched by its beginning, so the suffixed key of the store fits too, while the value
        // goes under the plain key. It is written without a comparison first.
        if (serverChange && key.startsWith(QLatin1String("kCoreDataUpdatePinColorChanges_3.9"))) {
            settingsActivityLog(QStringLiteral("KVSStoreChanged: update kCoreDataUpdatePinColorChangesComplete_3_9"));
            dataPlistValues().setValue(QStringLiteral("kCoreDataUpdatePinColorChanges_3.9"), value);
            continue;
        }
        // The map is replaced as a whole, not merged. If the key was removed, toMap yields an
        // empty map and the contacts are set to that.
        if (key == K::RecentlyAddedContactsKVS) {
            const QVariantMap contacts = value.toMap();
            setRecentlyAddedContacts(contacts);
            settingsLog(
                QStringLiteral("KVSStoreChanged: update RecentlyAddedContactsKVS count = %1").arg(contacts.size()));
        }
    }
    // One save for the whole batch, made even if no value differed.
    saveDataPlist();
    // The contacts list redraws on these, so they go to the main thread whatever thread brought the change.
    for (const QString &name : std::as_const(notifications))
        NotificationCenter::defaultCenter().postOnMain(name);
}

// Without a store the date is invalid, just as when the key is missing, and the wording without a
// date is used.
QString SharedSettingController::messageForExistingCloudKitSyncWithKVSDate() const
{
    auto kvs = keyValueStore();
    const QDateTime saved = kvs ? kvs->date(QStringLiteral("CloudKitLastSaveDateKey_KVS")) : QDateTime();
    if (saved.isValid()) {
        return QStringLiteral("You last saved data to this CloudSync account on %1. Syncing with CloudSync will "
                              "replace your existing data on this device with the data from CloudKit\n\nDo you wish "
                              "to continue?")
            .arg(settingsFormatDate(saved, SettingsDateStyle::Short));
    }
    return QStringLiteral("Quendel data already exists on CloudSync. Syncing with CloudSync will replace your existing "
                          "data on this device with the data from CloudSync.\n\nDo you wish to continue?");
}

QString SharedSettingController::messageForExistingCloudSyncWithKVSDate() const
{
    auto kvs = keyValueStore();
    const QDateTime saved = kvs ? kvs->date(QStringLiteral("iCloudLastSaveDateKey_KVS")) : QDateTime();
    const QString intro = QStringLiteral("Please note: this is the old iCloud syncing system. We recommend that you "
                                         "switch to using the more reliable CloudSync system instead.\n\n");
    if (saved.isValid()) {
        // The date is filled into this literal alone, as arg binds before the plus; a place marker
        // put into the intro would stay unfilled.
        return intro + QStringLiteral("You last saved data to this iCloud account on %1. Syncing with iCloud will "
                                      "replace your existing data on this device with the data from iCloud\n\nDo you "
                                      "wish to continue?")
                           .arg(settingsFormatDate(saved, SettingsDateStyle::Short));
    }
    return intro +
           QStringLiteral("Quendel data already exists on iCloud. Syncing with iCloud will replace your "
                          "existing data on this device with the data from iCloud.\n\nDo you wish to continue?");
}
