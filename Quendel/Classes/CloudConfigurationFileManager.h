#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

// Keeper of "Configuration.plist" at the root of the older shared store's container: whether a first sync
// into an empty container is under way, which kind of device started it and when, and which devices joined.
// The file comes from other machines through the file-sync client, so it is read as untrusted: a damaged
// file, a value of the wrong type or an oversized file reads as "no state" and is never written over
// silently (a damaged file is set aside first).
//
// The container is a plain folder, so the questions the platform answered with metadata queries are
// answered by looking into the folder: whether it holds transaction logs, and under which content name.
class CloudConfigurationFileManager
{
public:
    static inline const QString ConfigurationFileName = QStringLiteral("Configuration.plist");
    static inline const QString FirstTimeUbiquityFlagKey = QStringLiteral("FirstTimeUbiquityFlag");
    static inline const QString TimestampKey = QStringLiteral("Timestamp");
    static inline const QString DeviceNameKey = QStringLiteral("DeviceName");
    static inline const QString DevicesListKey = QStringLiteral("DevicesList");
    // Data-plist key: this device's identifier in "DevicesList".
    static inline const QString CachedUUIDKey = QStringLiteral("iCloudCachedUUID");
    // Content names: the one this program gives a new shared store, and the one of older versions' data.
    static inline const QString NewContentName = QStringLiteral("iCloudData");
    static inline const QString OldContentName = QStringLiteral("iCloudStore.sqlite");
    // A first sync this device started less than this long ago is taken as still running.
    static constexpr qint64 CurrentSyncSeconds = 120;

    explicit CloudConfigurationFileManager(const QString &baseURL);

    const QString &baseURL() const { return m_baseURL; }
    QString configFileItemURL() const { return m_configFileItemURL; }

    // How many transaction logs the container holds (0: no shared data yet).
    int checkConfigFileMetaDataQuery() const;
    // 0 when the logs use the newer content name (or there are none), 1 when only the older name is found.
    unsigned checkContentNameKeyOldOrNew() const;

    // Marks a first sync by this device: flag, now, "Mac".
    bool createNewConfigFileAndSetFlag();
    // 0 no first sync; 1 another kind of device syncs; 2 this kind of device, started 120 s ago or more;
    // 3 this kind of device, started less than 120 s ago.
    int checkIfConfigFileShowsCurrentSync() const;
    // Removes the first-sync keys; the device list stays.
    bool clearFirstTimeFlags();
    // Ends the first sync and lists this device under a new identifier, remembered in the data plist.
    bool updateConfigFileWithThisDevice();
    // Takes this device's identifier out of the list.
    bool removeConfigFileWithThisDevice();
    static QString getCurrentDeviceName() { return QStringLiteral("Mac"); }

    // The file's dictionary, empty when missing or unreadable, with the devices listed by the conflicted copies
    // a file-sync client left beside it merged in.
    QVariantMap readConfiguration() const;

private:
    // Writes the values (which readConfiguration merged) and lets go of the copies merged into them.
    bool writeConfiguration(const QVariantMap &values);
    QStringList conflictedCopies() const;
    static QVariantMap readConfigurationFile(const QString &path);

    QString m_baseURL;
    QString m_configFileItemURL;
};
