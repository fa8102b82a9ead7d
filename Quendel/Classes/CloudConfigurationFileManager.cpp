/*
 * Keeps a small property list in the shared base folder that records which device is doing a
 * first-time sync, when it began and which devices take part. Changes follow one path:
 * readConfiguration loads the file and merges in the device lists of conflict copies, the method
 * edits that map, and writeConfiguration stores it and deletes the merged copies. A map that did
 * not come from readConfiguration would lose the copies' devices. This device's own identifier is
 * also cached in the data plist, which is changed only after the shared file was written. Apart
 * from that, the log files in the same folder are examined to count them and to tell which content
 * name is in use.
 */
#include "CloudConfigurationFileManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/PropertyList.h"
#include "platform/store/UbiquityOptions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QUuid>

using platform::core::PropertyList;

namespace {

// Far more than any real device list; a bigger file is not ours.
constexpr qint64 MaxConfigurationSize = 256 * 1024;

QString logsFolder(const QString &base)
{
    return QDir(base).filePath(platform::store::UbiquitousContentFolderName);
}

// Every finished log of every device and content name; files being written, hidden files, the copies a
// file-sync client makes of a conflict and a content's generation file are not logs.
QStringList logFiles(const QString &base)
{
    QStringList files;
    // An empty base would make a relative path, and the walk would then run through the process's
    // working directory.
    if (base.isEmpty())
        return files;
    QDirIterator it(logsFolder(base), QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        if (name.startsWith(QLatin1Char('.')) || name == platform::store::UbiquitousGenerationFileName || name.endsWith(QLatin1String(".tmp")) ||
            name.endsWith(QLatin1String(".part")) || name.contains(QLatin1String("conflicted copy")) ||
            name.contains(QLatin1String(".sync-conflict-")))
            continue;
        files << path;
    }
    return files;
}

} // namespace

// An empty base folder leaves the file path empty too instead of pointing into the working
// directory; reads then give an empty map and writes are refused.
CloudConfigurationFileManager::CloudConfigurationFileManager(const QString &baseURL)
    : m_baseURL(baseURL), m_configFileItemURL(baseURL.isEmpty() ? QString() : QDir(baseURL).filePath(ConfigurationFileName))
{
}

// The number of finished logs in the folder, 0 when the base folder is empty or holds none.
int CloudConfigurationFileManager::checkConfigFileMetaDataQuery() const
{
    return int(logFiles(m_baseURL).size());
}

// Returns 1 only when logs of the older content name exist and none of the newer. A folder with
// both, or with neither, gives 0.
unsigned CloudConfigurationFileManager::checkContentNameKeyOldOrNew() const
{
    const QStringList files = logFiles(m_baseURL);
    // The slashes on both sides make the name match a whole folder: a folder whose name merely
    // begins with the content name is not taken for it.
    const QString newer = QLatin1Char('/') + NewContentName + QLatin1Char('/');
    const QString older = QLatin1Char('/') + OldContentName + QLatin1Char('/');
    // All files are checked for the newer name before any is checked for the older, because the
    // walk has no fixed order and a single loop could meet an old log first.
    for (const QString &file : files) {
        if (file.contains(newer))
            return 0;
    }
    for (const QString &file : files) {
        if (file.contains(older))
            return 1;
    }
    return 0;
}

// The copies a file-sync client made of the configuration when two computers wrote it at once.
QStringList CloudConfigurationFileManager::conflictedCopies() const
{
    QStringList copies;
    if (m_baseURL.isEmpty())
        return copies;
    const QDir base(m_baseURL);
    for (const QString &name : base.entryList({QStringLiteral("Configuration*.plist")}, QDir::Files)) {
        // The name filter also lets through the configuration itself and unrelated files such as a
        // manual backup; only names with a client's conflict mark count as copies.
        if (name != ConfigurationFileName
            && (name.contains(QLatin1String("conflicted copy")) || name.contains(QLatin1String(".sync-conflict-"))))
            copies << base.filePath(name);
    }
    return copies;
}

// The file's dictionary, with the devices the copies a file-sync client left list merged into its list.
QVariantMap CloudConfigurationFileManager::readConfiguration() const
{
    QVariantMap values = readConfigurationFile(m_configFileItemURL);
    const QStringList copies = conflictedCopies();
    if (copies.isEmpty())
        return values;
    // A union that keeps order: a file listing A and B and a copy listing B and C give A, B, C.
    // Only the device list is taken from the copies; flag, timestamp and device name come from the
    // main file alone.
    QVariantList devices = values.value(DevicesListKey).toList();
    for (const QString &copy : copies) {
        for (const QVariant &device : readConfigurationFile(copy).value(DevicesListKey).toList()) {
            if (!devices.contains(device))
                devices << device;
        }
    }
    values.insert(DevicesListKey, devices);
    return values;
}

// An empty map stands for a missing, oversized or unreadable file alike. That is why
// writeConfiguration checks for an unreadable file itself before it replaces anything.
QVariantMap CloudConfigurationFileManager::readConfigurationFile(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return {};
    // Checked before parsing, so a huge file is never loaded into memory.
    if (QFileInfo(path).size() > MaxConfigurationSize) {
        QDLogError(QStringLiteral("🚨🚨 CloudConfiguration: %1 is too large to be ours; read as empty 🚨🚨")
                       .arg(path));
        return {};
    }
    platform::core::QDError error;
    const std::optional<QVariantMap> values = PropertyList::readDictionaryFile(path, &error);
    if (!values) {
        QDLogError(QStringLiteral("🚨🚨 CloudConfiguration: %1 cannot be read (%2); read as empty 🚨🚨")
                       .arg(path, error.toString()));
        return {};
    }
    // Values of the wrong type are dropped one by one; the rest stays.
    QVariantMap checked;
    for (auto it = values->cbegin(); it != values->cend(); ++it) {
        const int type = it.value().typeId();
        // The flag may also come as another type that converts to bool, such as a number. The
        // other known keys must have exactly their own type.
        if (it.key() == FirstTimeUbiquityFlagKey && (type == QMetaType::Bool || it.value().canConvert<bool>()))
            checked.insert(it.key(), it.value());
        else if (it.key() == TimestampKey && type == QMetaType::QDateTime)
            checked.insert(it.key(), it.value());
        else if (it.key() == DeviceNameKey && type == QMetaType::QString)
            checked.insert(it.key(), it.value());
        else if (it.key() == DevicesListKey && type == QMetaType::QVariantList) {
            // The list is filtered entry by entry: A, 5, B becomes A, B, so one bad entry does not
            // cost the other devices their place.
            QVariantList devices;
            for (const QVariant &device : it.value().toList()) {
                if (device.typeId() == QMetaType::QString)
                    devices << device;
            }
            checked.insert(it.key(), devices);
        } else if (it.key() != FirstTimeUbiquityFlagKey && it.key() != TimestampKey && it.key() != DeviceNameKey &&
                   it.key() != DevicesListKey) {
            // Keys of other versions are kept as they came, for those versions.
            checked.insert(it.key(), it.value());
        }
    }
    return checked;
}

// Replaces the whole file, so values must hold everything that is to stay. On false the new values
// were not stored and the conflict copies are still there.
bool CloudConfigurationFileManager::writeConfiguration(const QVariantMap &values)
{
    if (m_baseURL.isEmpty() || !QDir().mkpath(m_baseURL))
        return false;
    // A file that is there but cannot be read is kept aside, never replaced unseen.
    if (QFileInfo::exists(m_configFileItemURL) &&
        !PropertyList::readDictionaryFile(m_configFileItemURL).has_value()) {
        // Gives a name ending like .damaged-20240501-093000, which no longer matches the pattern
        // for conflict copies. QFile::rename does not overwrite, so a file already kept under that
        // name makes the write fail instead of being lost.
        const QString aside = m_configFileItemURL + QStringLiteral(".damaged-") +
                              platform::core::Clock::now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (!QFile::rename(m_configFileItemURL, aside))
            return false;
        QDLogError(QStringLiteral("🚨🚨 CloudConfiguration: a damaged %1 was kept as %2 🚨🚨").arg(m_configFileItemURL, aside));
    }
    // Listed before the write, so a copy that turns up while the file is being written is not
    // deleted below but left for the next read.
    const QStringList copies = conflictedCopies();
    platform::core::QDError error;
    if (!PropertyList::writeFile(values, m_configFileItemURL, &error)) {
        QDLogError(QStringLiteral("🚨🚨 CloudConfiguration: %1 could not be written: %2 🚨🚨")
                       .arg(m_configFileItemURL, error.toString()));
        return false;
    }
    // What the copies listed is in the file now (values come from readConfiguration, which merges them); a copy
    // that cannot be read was not merged and stays.
    for (const QString &copy : copies) {
        if (PropertyList::readDictionaryFile(copy).has_value())
            QFile::remove(copy);
    }
    return true;
}

// Marks this device as the one doing the first-time sync, starting now. The device list and
// unknown keys are carried over from the file.
bool CloudConfigurationFileManager::createNewConfigFileAndSetFlag()
{
    QVariantMap values = readConfiguration();
    values.insert(FirstTimeUbiquityFlagKey, true);
    values.insert(TimestampKey, platform::core::Clock::now());
    values.insert(DeviceNameKey, getCurrentDeviceName());
    return writeConfiguration(values);
}

// Returns 0 when no first-time sync is recorded, 1 when another device recorded it, 3 when this
// device did and is still within CurrentSyncSeconds, and 2 when this device did but that time is
// over.
int CloudConfigurationFileManager::checkIfConfigFileShowsCurrentSync() const
{
    const QVariantMap values = readConfiguration();
    if (!values.contains(FirstTimeUbiquityFlagKey))
        return 0;
    if (values.value(DeviceNameKey).toString() != getCurrentDeviceName())
        return 1;
    QDateTime started = values.value(TimestampKey).toDateTime();
    // A missing or invalid timestamp counts as 1970, so such a sync is taken as long over and
    // gives 2.
    if (!started.isValid())
        started = QDateTime::fromSecsSinceEpoch(0, QTimeZone::utc());
    // The comparison is strict: exactly CurrentSyncSeconds after the start the answer is already
    // 2.
    return started.addSecs(CurrentSyncSeconds) > platform::core::Clock::now() ? 3 : 2;
}

bool CloudConfigurationFileManager::clearFirstTimeFlags()
{
    // No file means no flags, so this is a success, and no file is created just to clear them.
    if (!QFileInfo::exists(m_configFileItemURL))
        return true;
    QVariantMap values = readConfiguration();
    // The keys are removed, not set to false, because checkIfConfigFileShowsCurrentSync looks only
    // at whether the flag's key is there.
    values.remove(FirstTimeUbiquityFlagKey);
    values.remove(TimestampKey);
    values.remove(DeviceNameKey);
    return writeConfiguration(values);
}

bool CloudConfigurationFileManager::updateConfigFileWithThisDevice()
{
    // Each call makes a new identifier and adds it to the list, so calling this twice lists the
    // device twice, with only the last identifier cached.
    const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QVariantMap values = readConfiguration();
    values.remove(FirstTimeUbiquityFlagKey);
    values.remove(TimestampKey);
    values.remove(DeviceNameKey);
    QVariantList devices = values.value(DevicesListKey).toList();
    devices.append(identifier);
    values.insert(DevicesListKey, devices);
    if (!writeConfiguration(values))
        return false;
    // Cached only after the shared file was written; the other way round, a failed write would
    // leave an identifier that the file does not list.
    dataPlistValues().setValue(CachedUUIDKey, identifier);
    SharedSettingController::sharedSettings().saveDataPlist();
    return true;
}

bool CloudConfigurationFileManager::removeConfigFileWithThisDevice()
{
    if (!QFileInfo::exists(m_configFileItemURL))
        return true;
    QVariantMap values = readConfiguration();
    values.remove(FirstTimeUbiquityFlagKey);
    values.remove(TimestampKey);
    values.remove(DeviceNameKey);
    QVariantList devices = values.value(DevicesListKey).toList();
    const QString mine = dataPlistValues().stringValue(CachedUUIDKey);
    // removeAll returns how many entries it removed. With no cached identifier or no match,
    // neither the file nor the cached identifier is touched, and the removals above stay in memory
    // only.
    if (mine.isEmpty() || !devices.removeAll(mine))
        return true;
    values.insert(DevicesListKey, devices);
    if (!writeConfiguration(values))
        return false;
    // The cached identifier goes last: if the write fails it is still known, and the removal can
    // be tried again.
    dataPlistValues().remove(CachedUUIDKey);
    SharedSettingController::sharedSettings().saveDataPlist();
    return true;
}
