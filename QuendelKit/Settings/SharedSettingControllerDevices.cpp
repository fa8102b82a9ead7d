// The device registry shared by the user's computers, the support text and the recently-added contacts.
#include "Settings/SharedSettingController.h"

#include "Infra/QDSSKeychain.h"
#include "Settings/SettingsFormat.h"
#include "Settings/SettingsLog.h"

#include "platform/core/Clock.h"
#include "platform/core/StandardPaths.h"
#include "platform/core/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "platform/kvstore/KeyValueStore.h"

using platform::core::Clock;
using platform::core::QDError;
using platform::core::UserDefaults;
namespace K = QDSettingsKeys;

namespace {

// Keeps one entry per computer in the shared key-value store, under a key made of a prefix and an
// identifier held in the keychain, and builds the support text from those entries. Start-up waits
// for the store to load, then registerThisDevice either adds this computer or refreshes its entry
// and prunes stale ones, and afterwards loads the recently added contacts. That load has to come
// first: until it has happened, savePersonObjectToRecentKVSContacts returns without saving. Later
// saves of contacts also refresh the device entry. m_mutex guards the identifier made for this
// run, m_recentMutex the contact list and its loaded flag.
constexpr double kRefreshAgeSeconds = 600;
// This is 365 days. Cleanup and the support text both compare strictly, so an entry exactly this
// old is still kept and still shown.
constexpr double kPruneAgeSeconds = 31536000;
constexpr double kRecentlyAddedAgeSeconds = 2592000;

double secondsSince1970(const QDateTime &when)
{
    // Milliseconds survive as a fraction, so 1500 ms becomes 1.5.
    return double(when.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime dateFromSeconds(double seconds)
{
    // The inverse of secondsSince1970, cut to whole milliseconds and expressed in UTC.
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0), Qt::UTC);
}

// Entries written by older versions may hold a date where a number of seconds is expected.
double secondsValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::QDateTime)
        return secondsSince1970(value.toDateTime());
    // A missing or non-numeric value also ends up as 0, so an entry without a usable ActiveDate
    // counts as past the age limit.
    return value.toDouble();
}

QString mediumDate(const QDateTime &when)
{
    return settingsFormatDate(when, SettingsDateStyle::Medium);
}

} // namespace

// Returns this run's own identifier if one was made, otherwise whatever the keychain holds. An
// empty result means the keychain gave none, and keychainError then tells an absent item from a
// failed read. On the early return keychainError is left as the caller set it, so pass in a null
// error.
QString SharedSettingController::deviceIdentifier(bool reportErrors, QDError *keychainError)
{
    {
        // Once this run found the keychain unusable, it keeps the one identifier it made for itself.
        std::lock_guard lock(m_mutex);
        if (!m_runDeviceIdentifier.isEmpty())
            return m_runDeviceIdentifier;
    }
    QDError error;
    const QString identifier =
        QDSSKeychain::passwordForService(K::DeviceKeychainService, K::DeviceKeychainAccount, &error);
    if (reportErrors && !error.isNull() && identifier.isEmpty())
        settingsActivityLog(
            QStringLiteral("SharedSettings: ERROR IN QDSSKeychain passwordForService = %1").arg(error.toString()));
    if (keychainError)
        *keychainError = error;
    return identifier;
}

void SharedSettingController::initializeDevicesList()
{
    auto kvs = keyValueStore();
    if (!kvs || !isCloudKitUserLoggedIn())
        return;
    // Whether this computer is in the list yet is known once the store holds what the account's server keeps:
    // an entry not read yet would be written over as a new device.
    kvs->whenLoaded([this] { registerThisDevice(); });
}

// Called once the store has loaded, which may be well after initializeDevicesList returned, so the
// store is fetched and checked again.
void SharedSettingController::registerThisDevice()
{
    auto kvs = keyValueStore();
    if (!kvs)
        return;
    const auto delegate = sharedSettingsDelegate();
    const std::optional<bool> background = delegate ? delegate->isApplicationBackgroundState() : std::nullopt;
    // Registration needs a definite answer that the application is in the foreground. With no
    // delegate, or a delegate that gives no answer, it is skipped just as in the background, but
    // the contact list further down is still loaded.
    if (background.has_value() && !*background) {
        QDError keychainError;
        QString identifier = deviceIdentifier(true, &keychainError);
        bool registrable = true;
        if (identifier.isEmpty()) {
            // Only a keychain that could be read and lacks the item gets a new identifier: on a damaged one
            // the old identifier may still be on a line that cannot be read.
            const bool absent = keychainError.isNull() || keychainError.code() == platform::keychain::ItemNotFound;
            if (absent) {
                settingsActivityLog(
                    QStringLiteral("SharedSettings: initializeDevicesList - localUUID is nil; generate one"));
                identifier = platform::core::StandardPaths::uuidString();
                QDError saveError;
                // The identifier goes into the keychain before any entry is written under it. A
                // failed save replaces keychainError and so leads into the branch below; a
                // successful one clears it, because a leftover ItemNotFound would be taken for a
                // failure there.
                if (!QDSSKeychain::setPassword(identifier, K::DeviceKeychainService, K::DeviceKeychainAccount,
                                               &saveError))
                    keychainError = saveError;
                else
                    keychainError = QDError();
            }
            // Two cases arrive here: the keychain could not be read, so identifier is still empty,
            // or a new identifier was generated but could not be saved.
            if (!keychainError.isNull()) {
                // An identifier that cannot be kept would be a new device on every launch: this run uses
                // its own and the shared list is left alone until the keychain can keep one.
                registrable = false;
                {
                    std::lock_guard lock(m_mutex);
                    // The first identifier chosen stays for the whole run. A generated but unsaved
                    // one is reused; after an unreadable keychain a fresh one is made.
                    if (m_runDeviceIdentifier.isEmpty())
                        m_runDeviceIdentifier = identifier.isEmpty() ? platform::core::StandardPaths::uuidString()
                                                                     : identifier;
                }
                reportFailure(QStringLiteral("keychain-device"),
                              QStringLiteral("This Computer's Identity Cannot Be Kept"),
                              platform::keychain::Keychain::defaultFilePath(),
                              QDError::withDescription(
                                  keychainError.domain(), keychainError.code(),
                                  QStringLiteral("%1 This computer is not added to the list of your devices until "
                                                 "the keychain can keep its identity.")
                                      .arg(keychainError.localizedDescription().isEmpty()
                                               ? platform::keychain::statusMessage(keychainError.code())
                                               : keychainError.localizedDescription())));
            }
        }
        const QString key = K::DeviceKeyPrefix + identifier;
        if (!registrable) {
            settingsLog(QStringLiteral("initializeDevicesList - the keychain cannot keep this computer's identity; "
                                       "not added to the devices"));
        } else if (kvs->contains(key)) {
            // Refresh before pruning. A computer unused for two years has an ActiveDate past the
            // limit; the refresh raises it to now, so cleanup keeps the entry. In the other order
            // its own entry would be removed first.
            updateDeviceInfoDictionary();
            cleanupOldDeviceInfos();
        } else if (const std::optional<QVariantMap> info = makeDeviceInfoDictionary()) {
            settingsLog(QStringLiteral("initializeDevicesList - add this as new device with UUID = %1").arg(key));
            kvs->setObject(key, *info);
        }
    }

    // Done whether or not the device was registered, because it also sets the loaded flag that
    // lets new contacts be saved.
    const QVariantMap recent = kvs->dictionary(K::RecentlyAddedContactsKVS);
    setRecentlyAddedContacts(recent);
    settingsLog(QStringLiteral("RECENTLY ADDED COUNT = %1").arg(recent.size()));
    QStringList entries;
    for (auto it = recent.cbegin(); it != recent.cend(); ++it)
        entries << it.key() + QStringLiteral(" = ") + it.value().toString();
    settingsLog(QStringLiteral("RECENTLY ADDED LIST = {%1}").arg(entries.join(QStringLiteral("; "))));
}

// Builds the full entry for a computer not yet in the list. Without a bundle display name it
// returns nullopt, and the caller then writes nothing.
std::optional<QVariantMap> SharedSettingController::makeDeviceInfoDictionary()
{
    const auto env = environment();
    const QString product = env->bundleDisplayName();
    if (product.isNull())
        return std::nullopt;
    const QString name = deviceName();
    const QString model = deviceHardwareName();
    const QString system = deviceSystemName();
    const QString version = operatingSystemVersionString();
    settingsLog(QStringLiteral("device name = %1").arg(name));
    settingsLog(QStringLiteral("device deviceModelName = %1").arg(model));
    settingsLog(QStringLiteral("device systemName = %1").arg(system));
    settingsLog(QStringLiteral("device OSVersionName = %1").arg(version));
    const qint64 contacts = getTotalLocalContactsCount();

    const QDateTime now = Clock::now();
    // CreatedDate takes this recorded date when it is valid and the current time otherwise, while
    // CreatedDateString is made from the current time. CreatedDate and ActiveDate are stored as
    // seconds, so they can be compared as plain numbers.
    const QDateTime installed = dataPlistValues().dateValue(QStringLiteral("first_time_download_date"));
    return QVariantMap{
        {QStringLiteral("Name"), name},
        {QStringLiteral("System"), system},
        {QStringLiteral("Version"), version},
        {QStringLiteral("Model"), model},
        {QStringLiteral("Product"), product},
        {QStringLiteral("CreatedDateString"), mediumDate(now)},
        {QStringLiteral("CreatedDate"), secondsSince1970(installed.isValid() ? installed : now)},
        {QStringLiteral("ActiveDate"), secondsSince1970(now)},
        {QStringLiteral("QDVersion"), env->bundleShortVersion()},
        {QStringLiteral("SyncSetting"), syncSettingString()},
        {QStringLiteral("TotalContacts"), contacts},
    };
}

// Works on a copy of the stored entry and writes it back only if a compared field changed or
// ActiveDate was due, so frequent calls do not each cause a write to the shared store.
void SharedSettingController::updateDeviceInfoDictionary()
{
    auto kvs = keyValueStore();
    if (!kvs || !isCloudKitUserLoggedIn())
        return;
    const QString identifier = deviceIdentifier(false);
    if (identifier.isEmpty())
        return;
    {
        // This run's own identifier dies with the run: writing it would add a device to the list.
        std::lock_guard lock(m_mutex);
        if (!m_runDeviceIdentifier.isEmpty())
            return;
    }
    const QString key = K::DeviceKeyPrefix + identifier;
    QVariantMap info = kvs->dictionary(key);
    const bool changed = checkDictionaryInfoUpdate(info);

    // Removing an old date value makes the lookup below yield 0, which is always due, so the field
    // is rewritten as a number of seconds.
    if (info.value(QStringLiteral("ActiveDate")).typeId() == QMetaType::QDateTime)
        info.remove(QStringLiteral("ActiveDate"));
    const double now = secondsSince1970(Clock::now());
    bool activeSet = false;
    // With now at 10000 the threshold is 9400: an ActiveDate of 9500 stays, one of 9300 becomes
    // 10000. A changed field still causes a write when ActiveDate stays as it is.
    if (info.value(QStringLiteral("ActiveDate")).toDouble() < now - kRefreshAgeSeconds) {
        info.insert(QStringLiteral("ActiveDate"), now);
        activeSet = true;
    }
    if (activeSet || changed) {
        settingsLog(QStringLiteral("kvs: update kvs store with new local info - localID = %1").arg(key));
        // Written by the store itself (off the window's thread when set from it): another computer may hold
        // the shared file's lock for seconds.
        kvs->setObject(key, info);
    }
}

// Edits the caller's map in place and returns whether anything differed; storing it is left to the
// caller. Only these four fields are compared, so Name, Model, System and Product stay as they
// were at registration.
bool SharedSettingController::checkDictionaryInfoUpdate(QVariantMap &info)
{
    bool changed = false;
    const QString version = operatingSystemVersionString();
    if (info.value(QStringLiteral("Version")).toString() != version ||
        info.value(QStringLiteral("Version")).typeId() != QMetaType::QString) {
        info.insert(QStringLiteral("Version"), version);
        changed = true;
    }
    const QString qdVersion = environment()->bundleShortVersion();
    // The type is checked as well as the text: a stored number 4.1 reads as "4.1" and would pass
    // the text comparison, but is replaced by a real string.
    if (info.value(QStringLiteral("QDVersion")).toString() != qdVersion ||
        info.value(QStringLiteral("QDVersion")).typeId() != QMetaType::QString) {
        info.insert(QStringLiteral("QDVersion"), qdVersion);
        changed = true;
    }
    const QString sync = syncSettingString();
    if (info.value(QStringLiteral("SyncSetting")).toString() != sync) {
        info.insert(QStringLiteral("SyncSetting"), sync);
        changed = true;
    }
    const qint64 contacts = getTotalLocalContactsCount();
    // A missing total reads as 0, so it is added only when the current count is not 0.
    if (info.value(QStringLiteral("TotalContacts")).toLongLong() != contacts) {
        info.insert(QStringLiteral("TotalContacts"), contacts);
        changed = true;
    }
    return changed;
}

// Removes entries of any computer, not just this one, once their ActiveDate is more than 365 days
// back. Keys without the device prefix are skipped, since the store holds other settings too.
void SharedSettingController::cleanupOldDeviceInfos()
{
    auto kvs = keyValueStore();
    if (!kvs)
        return;
    const double now = secondsSince1970(Clock::now());
    for (const QString &key : kvs->keys()) {
        if (!key.contains(K::DeviceKeyPrefix))
            continue;
        const double active = secondsValue(kvs->dictionary(key).value(QStringLiteral("ActiveDate")));
        if (now > active + kPruneAgeSeconds)
            kvs->removeObject(key);
    }
}

qint64 SharedSettingController::getTotalLocalContactsCount()
{
    auto bridge = contactsBridge();
    // The contact store's count is only logged; the value returned, and so the one stored as
    // TotalContacts, is the address book's count.
    if (globalContactStore() && bridge->isContactsAccessAuthorized()) {
        if (const std::optional<qint64> count = bridge->contactStoreCount())
            settingsLog(QStringLiteral("** total count for CNContacts = %1").arg(*count));
    }
    const qint64 count = bridge->addressBookPeopleCount();
    settingsLog(QStringLiteral("count from AddressBook = %1").arg(count));
    return count;
}

QString SharedSettingController::deviceName() const
{
    return environment()->hostName();
}
QString SharedSettingController::deviceHardwareName() const
{
    return environment()->hardwareModel();
}
QString SharedSettingController::deviceSystemName() const
{
    // Stored as System in the entry, and printed before "Version:" when another computer lists
    // this one in its support text.
    return QStringLiteral("Mac");
}
QString SharedSettingController::operatingSystemVersionString() const
{
    return environment()->operatingSystemVersion();
}

// Describes this computer first, then the iCloud save and sync dates if CloudKit is enabled, then
// the other computers still within the age limit. It reads the store but writes nothing to it.
QString SharedSettingController::signatureForSupportEmail()
{
    const auto env = environment();
    QString text = QStringLiteral("\n\nCurrent Device:");
    // One arg call fills all three places at once, so a computer name containing "%2" is not
    // itself taken for a place marker.
    text += QStringLiteral("\n\nName: %1\nQuendel Version: %2\nMac OS: %3\n")
                .arg(deviceName(), env->bundleShortVersion(), operatingSystemVersionString());
    text += QStringLiteral("Hardware: %1 \n").arg(deviceHardwareName());
    const QDateTime installed = dataPlistValues().dateValue(QStringLiteral("first_time_download_date"));
    if (dataPlistValues().contains(QStringLiteral("first_time_download_date")))
        text += QStringLiteral("Install Date: %1 \n").arg(mediumDate(installed));
    text += QStringLiteral("Sync Setting: %1 \n").arg(syncSettingString());

    auto kvs = keyValueStore();
    if (isCloudKitEnabled()) {
        auto defaults = UserDefaults::standardUserDefaults();
        text += QStringLiteral("Last Saved (local): %1\n")
                    .arg(mediumDate(defaults->dateForKey(QStringLiteral("CloudKitLastSaveDateKey"))));
        text += QStringLiteral("Last Saved (iCloud): %1\n")
                    .arg(mediumDate(kvs ? kvs->date(QStringLiteral("CloudKitLastSaveDateKey_KVS")) : QDateTime()));
        text += QStringLiteral("Last Sync: %1\n")
                    .arg(mediumDate(defaults->dateForKey(QStringLiteral("CloudKitLastDataSyncDate"))));
        text += QStringLiteral("Last Update: %1\n")
                    .arg(mediumDate(defaults->dateForKey(QStringLiteral("CloudKitLastUpdateKey"))));
    }

    if (kvs) {
        const QString ownKey = K::DeviceKeyPrefix + deviceIdentifier(false);
        const double now = secondsSince1970(Clock::now());
        bool first = true;
        const QVariantMap all = kvs->dictionaryRepresentation();
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            if (!it.key().contains(K::DeviceKeyPrefix) || it.key() == ownKey)
                continue;
            // A value that is not a map gives an empty one, whose active time is 0, so the age
            // check below drops it.
            const QVariantMap entry = it.value().toMap();
            const double active = secondsValue(entry.value(QStringLiteral("ActiveDate")));
            // Needed besides cleanupOldDeviceInfos, which runs only at registration: an entry may
            // have passed the limit since then and still be in the store.
            if (active < now - kPruneAgeSeconds)
                continue;
            // The heading is added with the first entry that passes the checks, so it does not
            // appear when there are no other devices to show.
            if (first) {
                text += QStringLiteral("\n\nOther Devices: \n");
                first = false;
            }
            text +=
                QStringLiteral("\n\nName: %1\nQuendel Version: %2\n%3 Version: %4\nHardware: %5\nInstall Date: "
                               "%6\nLast Active: %7\nSync Setting: %8\n\n")
                    .arg(entry.value(QStringLiteral("Name")).toString(),
                         entry.value(QStringLiteral("QDVersion")).toString(),
                         entry.value(QStringLiteral("System")).toString(),
                         entry.value(QStringLiteral("Version")).toString(),
                         entry.value(QStringLiteral("Model")).toString(),
                         mediumDate(dateFromSeconds(secondsValue(entry.value(QStringLiteral("CreatedDate"))))),
                         mediumDate(dateFromSeconds(active)), entry.value(QStringLiteral("SyncSetting")).toString());
        }
    }
    return text;
}

// Drops expired contacts, stamps the given ones with the current time and stores the resulting
// list. An empty personHashes still prunes and writes.
void SharedSettingController::savePersonObjectToRecentKVSContacts(const QList<quint64> &personHashes)
{
    settingsLog(QStringLiteral("SharedSettings: called savePersonObjectToRecentKVSContacts"));
    const double now = secondsSince1970(Clock::now());
    QVariantMap snapshot;
    {
        std::lock_guard lock(m_recentMutex);
        // Before the list was read from the shared store there is nothing to add to, and writing a
        // fresh list would wipe what the other devices recorded.
        if (!m_recentLoaded)
            return;
        QStringList expired;
        for (auto it = m_recentlyAddedContacts.cbegin(); it != m_recentlyAddedContacts.cend(); ++it) {
            // An entry lasts 2592000 seconds, or 30 days: one added at 1000 is still kept at
            // 2593000 and expires after that. Keys are collected first because removing them here
            // would invalidate the iterator.
            if (it.value().toDouble() + kRecentlyAddedAgeSeconds < now)
                expired << it.key();
        }
        if (!expired.isEmpty()) {
            settingsLog(
                QStringLiteral("removing keys in recentlyAddedContacts = %1").arg(expired.join(QStringLiteral(", "))));
            for (const QString &key : std::as_const(expired))
                m_recentlyAddedContacts.remove(key);
        }
        // The key is the hash as decimal text, so adding the same person again renews the time
        // instead of making a second entry.
        for (quint64 hash : personHashes)
            m_recentlyAddedContacts.insert(QString::number(hash), now);
        // Copied under the lock so that the store is called after its release, with a list no
        // other thread can change meanwhile.
        snapshot = m_recentlyAddedContacts;
    }
    auto kvs = keyValueStore();
    if (kvs)
        kvs->setObject(K::RecentlyAddedContactsKVS, snapshot);
    // Also brings the stored contact total up to date, as it may have changed with the contacts
    // just added.
    updateDeviceInfoDictionary();
}

QVariantMap SharedSettingController::recentlyAddedContacts() const
{
    std::lock_guard lock(m_recentMutex);
    return m_recentlyAddedContacts;
}

// Replaces the whole list and marks it loaded under the same lock, so no thread sees one without
// the other. An empty map counts as loaded too; otherwise the first contact could never be saved.
void SharedSettingController::setRecentlyAddedContacts(const QVariantMap &contacts)
{
    std::lock_guard lock(m_recentMutex);
    m_recentlyAddedContacts = contacts;
    m_recentLoaded = true;
}
