/*
 * Resolves the process's cloud container and builds, for each sync role, the object that names its
 * database and zones. Each factory runs the private constructor, which asks
 * containerWithIdentifier for the container, then fills in the database and zones. The container
 * comes from two file-level pointers shared by all threads; the open functions fill one of them,
 * directly or through a worker, and setDefaultContainer sets the other. The participant factories
 * must have a team record reference before takeTeamZone runs, because the zone is derived from it.
 * The team record and share identifier are kept in user defaults, so they are common to all
 * objects.
 */
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "QuendelKit/Infra/QDLog.h"

#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZone;
using platform::cloud::RecordZoneID;
using platform::cloud::Reference;
using platform::core::KeyedArchive;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

// Guards the two pointers below and is held only to read or swap them, never while a service
// opens, so containerIfOpen returns quickly. Where openingMutex is needed too, it is taken first.
std::mutex containerMutex;
// Looked up before openedContainer; forgetOpenedContainer leaves it in place.
QDCloudKitDatabaseInformation::ContainerPtr installedContainer;
QDCloudKitDatabaseInformation::ContainerPtr openedContainer;
// One opening at a time off the main thread; a second caller waits for the first.
std::mutex openingMutex;
// Once the launch has opened (or tried to open) the service off the main thread, the main thread never
// opens it itself: a busy file or a server out of reach must not freeze the window.
std::atomic<bool> openedOffMainOnly{false};

// Keys of the map that setShareRecordID archives and shareRecordID reads back; renaming one would
// make identifiers already kept on a device lose that part.
const QString RecordNameKey = QStringLiteral("recordName");
const QString ZoneNameKey = QStringLiteral("zoneName");
const QString OwnerNameKey = QStringLiteral("ownerName");

RecordZone zoneNamed(const QString &name)
{
    return RecordZone{RecordZoneID(name)};
}

} // namespace

// The container is taken once, here: a later opening or setDefaultContainer does not reach objects
// that already exist. It may be null, and on the main thread this call may itself open the
// service.
QDCloudKitDatabaseInformation::QDCloudKitDatabaseInformation() : m_container(containerWithIdentifier()) {}

// The identifier only labels the log lines; it does not affect which container is returned.
QDCloudKitDatabaseInformation::ContainerPtr QDCloudKitDatabaseInformation::containerWithIdentifier(const QString &identifier)
{
    {
        // The inner scope ends the lock before openDefaultContainer is called below: that function
        // locks the same mutex, which is not recursive.
        std::lock_guard lock(containerMutex);
        if (installedContainer)
            return installedContainer;
        if (openedContainer)
            return openedContainer;
    }
    // Opening a server may wait for the network or a busy file: the launch starts it off the main thread and
    // the sync manager tries again off it, so neither an operation thread nor the window stalls here.
    if (!platform::core::isMainThread() || openedOffMainOnly.load()) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitDatabaseInformation: the cloud container %1 was not opened at launch 🚨🚨")
                       .arg(identifier));
        return nullptr;
    }
    QDError error;
    ContainerPtr container = openDefaultContainer(&error);
    if (!container)
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitDatabaseInformation: the cloud container %1 cannot be opened: %2 🚨🚨")
                       .arg(identifier, error.toString()));
    return container;
}

QDCloudKitDatabaseInformation::ContainerPtr QDCloudKitDatabaseInformation::containerIfOpen()
{
    std::lock_guard lock(containerMutex);
    // Returns a copy of the shared pointer, so the caller's service stays alive even if
    // forgetOpenedContainer runs right after.
    return installedContainer ? installedContainer : openedContainer;
}

QDCloudKitDatabaseInformation::ContainerPtr QDCloudKitDatabaseInformation::openDefaultContainer(QDError *error)
{
    {
        std::lock_guard lock(containerMutex);
        if (installedContainer)
            return installedContainer;
        if (openedContainer)
            return openedContainer;
    }
    // Once the launch opened it off the main thread, the window only waits a moment for an opening.
    if (platform::core::isMainThread() && openedOffMainOnly.load())
        return openDefaultContainerWithin(MainThreadOpenWaitMs, error);
    // Tests and scripts name the service in the environment, which wins over the setting.
    const QString configured =
        platform::cloud::CloudServiceFactory::serviceURL(QDCloudServiceAccount::configuredURL());
    // Opened with no lock held, since this can be slow. The password is looked up for the resolved
    // URL, so it belongs to the service actually opened even when the environment overrides the
    // setting.
    ContainerPtr container =
        QDCloudServiceAccount::open(configured, QDCloudServiceAccount::passwordForURL(configured), error);
    std::lock_guard lock(containerMutex);
    // Another thread may have stored its container during the opening. The first one stored wins
    // and this one is dropped, so callers share a single service; a failed opening here still
    // returns the other thread's container.
    if (container && !openedContainer)
        openedContainer = container;
    return openedContainer;
}

QDCloudKitDatabaseInformation::ContainerPtr QDCloudKitDatabaseInformation::openDefaultContainerOffMain(QDError *error)
{
    std::lock_guard opening(openingMutex);
    // Checked again once the mutex is held: a caller that waited takes the container the first one
    // opened. If the first one failed, the waiting caller goes on to try for itself.
    if (ContainerPtr open = containerIfOpen())
        return open;
    const QString configured =
        platform::cloud::CloudServiceFactory::serviceURL(QDCloudServiceAccount::configuredURL());
    ContainerPtr container =
        QDCloudServiceAccount::open(configured, QDCloudServiceAccount::passwordForURL(configured), error);
    if (!container)
        return nullptr;
    // The service's pushes and signals live on the main thread's event loop, as if it had been opened there.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // Qt lets an object be moved only from the thread it lives in, so the move happens here on
        // the opening thread, and before openedContainer makes the service reachable from others.
        QThread *main = app->thread();
        // Moving an object takes only its QObject children along, so the service inside the
        // wrapper gets a move of its own.
        if (auto *guarded = dynamic_cast<platform::cloud::FaultInjectingCloudService *>(container.get()))
            guarded->inner().moveToThread(main);
        container->moveToThread(main);
    }
    {
        std::lock_guard lock(containerMutex);
        // openDefaultContainer does not take openingMutex, so it may have stored a container in
        // the meantime; that one is kept.
        if (!openedContainer)
            openedContainer = container;
        container = installedContainer ? installedContainer : openedContainer;
    }
    // Queued after the pointer is stored, so an observer that calls containerIfOpen can find the
    // service. The early return above posts nothing.
    platform::core::dispatchAsyncMain(
        [] { platform::core::NotificationCenter::defaultCenter().post(ContainerOpenedNotification); });
    return container;
}

QDCloudKitDatabaseInformation::ContainerPtr QDCloudKitDatabaseInformation::openDefaultContainerWithin(int waitMs,
                                                                                                     QDError *error)
{
    if (ContainerPtr open = containerIfOpen())
        return open;
    // Set before the worker starts, so from here on the main thread no longer opens the service
    // directly. It stays set after a success too, until forgetOpenedContainer clears it.
    openedOffMainOnly = true;
    // Shared by the waiting caller and the worker. After a timeout this function returns while the
    // worker is still running, so the state cannot live on the stack.
    struct Attempt
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        ContainerPtr container;
        QDError error;
    };
    auto attempt = std::make_shared<Attempt>();
    platform::core::detail::runOnWorker([attempt] {
        // A local error, not the caller's pointer, which may no longer be valid if the caller
        // stopped waiting.
        QDError failure;
        ContainerPtr container = openDefaultContainerOffMain(&failure);
        if (!container)
            QDLogError(QStringLiteral("🚨🚨 QDCloudKitDatabaseInformation: the cloud service cannot be opened yet: %1 🚨🚨")
                           .arg(failure.toString()));
        // Locked only after the opening has ended; holding it earlier would keep the waiting
        // caller from waking at its time limit.
        std::lock_guard lock(attempt->mutex);
        attempt->finished = true;
        attempt->container = container;
        attempt->error = failure;
        attempt->done.notify_all();
    });
    std::unique_lock lock(attempt->mutex);
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wake-ups. With waitMs 250 and a service that needs 400 ms, the caller gets null and
    // NetworkUnavailable after 250 ms, and the worker still stores the container and posts the
    // notification at about 400 ms. A negative wait counts as 0.
    if (!attempt->done.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)), [&] { return attempt->finished; })) {
        platform::core::setError(error, platform::cloud::CloudErrors::make(
                                            platform::cloud::NetworkUnavailable,
                                            QStringLiteral("The cloud service is still being opened.")));
        return nullptr;
    }
    if (!attempt->container)
        platform::core::setError(error, attempt->error);
    return attempt->container;
}

// Objects made earlier keep the old service alive through their own pointer. An installed
// container stays and is still preferred.
void QDCloudKitDatabaseInformation::forgetOpenedContainer()
{
    std::lock_guard lock(containerMutex);
    openedContainer.reset();
    openedOffMainOnly = false;
}

// Passing null leaves openedContainer alone, so a service opened earlier is used again before a
// new opening is tried.
void QDCloudKitDatabaseInformation::setDefaultContainer(ContainerPtr container)
{
    std::lock_guard lock(containerMutex);
    installedContainer = std::move(container);
}

std::shared_ptr<QDCloudKitDatabaseInformation> QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase()
{
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<QDCloudKitDatabaseInformation> info(new QDCloudKitDatabaseInformation);
    info->m_database = DatabaseScope::Private;
    info->m_privateZone = zoneNamed(PrivateZoneName);
    info->m_membershipZone = zoneNamed(MembershipZoneName);
    return info;
}

std::shared_ptr<QDCloudKitDatabaseInformation> QDCloudKitDatabaseInformation::initWithShareOwner()
{
    std::shared_ptr<QDCloudKitDatabaseInformation> info(new QDCloudKitDatabaseInformation);
    // A zone that its owner shares stays in the owner's private database; participants reach it
    // through the shared one. Only the zone differs from initWithPrivateCloudDatabase.
    info->m_database = DatabaseScope::Private;
    info->m_privateZone = zoneNamed(SharedZoneName);
    info->m_membershipZone = zoneNamed(MembershipZoneName);
    return info;
}

std::shared_ptr<QDCloudKitDatabaseInformation> QDCloudKitDatabaseInformation::initWithShareParticipant()
{
    std::shared_ptr<QDCloudKitDatabaseInformation> info(new QDCloudKitDatabaseInformation);
    info->m_database = DatabaseScope::Shared;
    info->m_membershipZone = zoneNamed(MembershipZoneName);
    // The member is still null here, so the getter reads the user defaults. Its result must be
    // stored before takeTeamZone, which looks only at the member.
    info->m_teamRecordReference = info->teamRecordReference();
    info->takeTeamZone();
    return info;
}

std::shared_ptr<QDCloudKitDatabaseInformation>
QDCloudKitDatabaseInformation::initWithShareParticipantWithShare(const Record &share, const Record &teamRecord)
{
    std::shared_ptr<QDCloudKitDatabaseInformation> info(new QDCloudKitDatabaseInformation);
    info->m_database = DatabaseScope::Shared;
    info->m_membershipZone = zoneNamed(MembershipZoneName);
    // Must come before takeTeamZone. A null team record leaves the reference null, and with it the
    // zone of the synced records unset.
    info->setTeamRecordReferenceWithRecord(teamRecord);
    info->setShareRecordID(share.recordID());
    info->takeTeamZone();
    return info;
}

std::shared_ptr<QDCloudKitDatabaseInformation> QDCloudKitDatabaseInformation::initWithLocal()
{
    return std::shared_ptr<QDCloudKitDatabaseInformation>(new QDCloudKitDatabaseInformation);
}

void QDCloudKitDatabaseInformation::takeTeamZone()
{
    // A member's synced records live beside the team record, in the owner's shared zone as the shared
    // database names it (the zone's owner included): its changes are fetched there and its edits go there.
    const RecordID teamRecordID = m_teamRecordReference.recordID();
    if (!teamRecordID.isNull() && teamRecordID.hasZone())
        m_privateZone = RecordZone{teamRecordID.zoneID()};
}

Reference QDCloudKitDatabaseInformation::teamRecordReference() const
{
    if (!m_teamRecordReference.isNull())
        return m_teamRecordReference;
    // Nothing is cached in this const method, so the archive is decoded on each call until a
    // reference is set on the object.
    const QByteArray archive = UserDefaults::standardUserDefaults()->dataForKey(TeamRecordArchiveKey);
    // Nothing kept is an ordinary state and returns quietly; only an archive that cannot be
    // decoded is logged.
    if (archive.isNull())
        return Reference();
    QDError error;
    const Record record = Record::fromEncodedSystemFields(archive, &error);
    if (record.recordID().isNull()) {
        QDLogError(QStringLiteral("QDCloudKitDatabaseInformation: the kept team record cannot be read: %1")
                       .arg(error.toString()));
        return Reference();
    }
    return Reference(record.recordID(), Reference::Action::None);
}

void QDCloudKitDatabaseInformation::setTeamRecordReferenceWithRecord(const Record &record)
{
    auto defaults = UserDefaults::standardUserDefaults();
    if (record.recordID().isNull()) {
        defaults->removeObjectForKey(TeamRecordArchiveKey);
        return;
    }
    // The system fields are enough to rebuild the record's identifier with its zone, which
    // teamRecordReference and takeTeamZone need at the next launch.
    defaults->setObject(record.encodeSystemFields(), TeamRecordArchiveKey);
    m_teamRecordReference = Reference(record.recordID(), Reference::Action::None);
}

RecordID QDCloudKitDatabaseInformation::shareRecordID() const
{
    const QByteArray archive = UserDefaults::standardUserDefaults()->dataForKey(ShareRecordArchiveKey);
    if (archive.isNull())
        return RecordID();
    QDError error;
    const std::optional<QVariant> value = KeyedArchive::unarchive(archive, &error);
    // A failed decode becomes an empty map, so it ends in the same branch as a map without a
    // record name.
    const QVariantMap fields = value ? value->toMap() : QVariantMap();
    const QString recordName = fields.value(RecordNameKey).toString();
    if (recordName.isEmpty()) {
        QDLogError(QStringLiteral("QDCloudKitDatabaseInformation: the kept share identifier cannot be read: %1")
                       .arg(error.toString()));
        return RecordID();
    }
    const QString zoneName = fields.value(ZoneNameKey).toString();
    // The zone is optional: a map with only recordName "S1" gives an identifier without a zone,
    // while one that also has zoneName "Z" and ownerName "O" gives S1 in zone Z of owner O.
    if (zoneName.isEmpty())
        return RecordID(recordName);
    return RecordID(recordName, RecordZoneID(zoneName, fields.value(OwnerNameKey).toString()));
}

void QDCloudKitDatabaseInformation::setShareRecordID(const RecordID &recordID)
{
    auto defaults = UserDefaults::standardUserDefaults();
    if (recordID.isNull()) {
        defaults->removeObjectForKey(ShareRecordArchiveKey);
        return;
    }
    QVariantMap fields{{RecordNameKey, recordID.recordName()}};
    // The owner is kept along with the zone name, because a participant's zone belongs to someone
    // else and its name alone does not identify it.
    if (recordID.hasZone()) {
        fields.insert(ZoneNameKey, recordID.zoneID().zoneName());
        fields.insert(OwnerNameKey, recordID.zoneID().ownerName());
    }
    QDError error;
    const QByteArray archive = KeyedArchive::archive(fields, &error);
    // On failure nothing is written, so an identifier kept earlier stays in the user defaults.
    if (archive.isEmpty()) {
        QDLogError(QStringLiteral("QDCloudKitDatabaseInformation: the share identifier cannot be kept: %1")
                       .arg(error.toString()));
        return;
    }
    defaults->setObject(archive, ShareRecordArchiveKey);
}
