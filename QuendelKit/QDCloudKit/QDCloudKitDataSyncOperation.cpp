#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"
#include "QuendelKit/QDCloudKit/QDCloudKeptCopies.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZoneChangesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyOperationsBase.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"

#include <QSet>

using platform::cloud::ChangeToken;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

QDCloudKitDataSyncOperation::QDCloudKitDataSyncOperation(platform::store::ContextPtr mainContext,
                                                         std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo,
                                                         quint64 syncType)
    : QDCloudKitOperationsBase(mainContext, nullptr, std::move(databaseInfo)), m_syncType(syncType),
      m_queue(std::make_unique<platform::core::OperationQueue>(OperationQueueName))
{
    if (mainContext) {
        auto context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        context->setName(PrivateContextName);
        context->setPersistentStoreCoordinator(mainContext->persistentStoreCoordinator());
        // A local edit saved while the sync runs wins property by property; its queue row still goes up.
        context->setMergePolicy(platform::store::MergePolicy::StoreTrump);
        setPrivateContext(context);
    }
    setHasRemoteChanges(true);
}

std::shared_ptr<QDCloudKitDataSyncOperation>
QDCloudKitDataSyncOperation::initWithMainContext(platform::store::ContextPtr mainContext,
                                                 std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo,
                                                 quint64 syncType)
{
    return std::make_shared<QDCloudKitDataSyncOperation>(std::move(mainContext), std::move(databaseInfo), syncType);
}

QDCloudKitDataSyncOperation::~QDCloudKitDataSyncOperation() = default;

QString QDCloudKitDataSyncOperation::operationLabel() const
{
    std::lock_guard lock(m_mutex);
    return m_operationLabel;
}

void QDCloudKitDataSyncOperation::setOperationLabel(const QString &label)
{
    std::lock_guard lock(m_mutex);
    m_operationLabel = label;
}

void QDCloudKitDataSyncOperation::setSyncCompletionHandler(std::function<void(const QDError &)> handler)
{
    std::lock_guard lock(m_mutex);
    m_syncCompletionHandler = std::move(handler);
}

bool QDCloudKitDataSyncOperation::hasSyncCompletionHandler() const
{
    std::lock_guard lock(m_mutex);
    return bool(m_syncCompletionHandler);
}

void QDCloudKitDataSyncOperation::callSyncCompletion(const QDError &error)
{
    std::function<void(const QDError &)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = std::move(m_syncCompletionHandler);
        m_syncCompletionHandler = nullptr;
    }
    if (handler)
        handler(error);
}

bool QDCloudKitDataSyncOperation::confirmCloudKitValidity()
{
    if (m_syncType == DataSyncInitialToken || !m_delegate)
        return true;
    return m_delegate->isCloudKitLoggedIn();
}

// ---- Tokens ----

ChangeToken QDCloudKitDataSyncOperation::readToken(const QString &key)
{
    const QByteArray data = platform::core::UserDefaults::standardUserDefaults()->objectForKey(key).toByteArray();
    if (data.isEmpty())
        return {};
    QDError error;
    const std::optional<QVariant> value = platform::core::KeyedArchive::unarchive(data, &error);
    const QVariantList tokens = value ? value->toList() : QVariantList();
    if (tokens.isEmpty()) {
        QDLogError(QStringLiteral("QDCloudKitDataSync - the change token under %1 cannot be read: %2")
                       .arg(key, error.toString()));
        return {};
    }
    return ChangeToken(tokens.first().toByteArray());
}

void QDCloudKitDataSyncOperation::writeToken(const ChangeToken &token, const QString &key)
{
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    if (token.isNull()) {
        defaults->removeObjectForKey(key);
        return;
    }
    QDError error;
    const QByteArray data = platform::core::KeyedArchive::archive(QVariantList{token.data()}, &error);
    if (data.isEmpty() || !defaults->setObject(data, key, &error))
        QDLogError(
            QStringLiteral("QDCloudKitDataSync - the change token could not be stored: %1").arg(error.toString()));
}

ChangeToken QDCloudKitDataSyncOperation::privateZoneChangeToken()
{
    const ChangeToken token = readToken(PrivateZoneChangeTokenKey);
    if (token.isNull())
        QDLogInfo(QStringLiteral("QDCloudKitDataSync - privateZoneChangeToken returned nil"));
    return token;
}

void QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(const ChangeToken &token)
{
    QDLogInfo(QStringLiteral("QDCloudKitDataSync - setPrivateZoneChangeToken with %1")
                  .arg(QString::fromLatin1(token.data().toHex())));
    writeToken(token, PrivateZoneChangeTokenKey);
}

void QDCloudKitDataSyncOperation::keepTokenWhenLeavingCloud()
{
    const ChangeToken token = readToken(PrivateZoneChangeTokenKey);
    if (token.isNull())
        platform::core::UserDefaults::standardUserDefaults()->removeObjectForKey(LeftCloudChangeTokenKey);
    else
        writeToken(token, LeftCloudChangeTokenKey);
}

ChangeToken QDCloudKitDataSyncOperation::tokenWhenLeftCloud()
{
    return readToken(LeftCloudChangeTokenKey);
}

ChangeToken QDCloudKitDataSyncOperation::sharedZoneChangeToken()
{
    return readToken(SharedZoneChangeTokenKey);
}

void QDCloudKitDataSyncOperation::setSharedZoneChangeToken(const ChangeToken &token)
{
    writeToken(token, SharedZoneChangeTokenKey);
}

void QDCloudKitDataSyncOperation::resetForStateChange()
{
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(SharedZoneChangeTokenKey);
    defaults->removeObjectForKey(PublicChangeTokenKey);
    setPrivateContext(nullptr);
}

// ---- Errors ----

QDError QDCloudKitDataSyncOperation::processCloudKitError(const QDError &error)
{
    QDError translated;
    if (error.code() == platform::cloud::RequestRateLimited) {
        // The service asked us to slow down: nothing is wrong with the data, so the sync runs again later
        // instead of ending as if it had succeeded.
        QDLogError(QStringLiteral("🚨🚨 CKOperationBase error; code = %1, domain = %2 🚨🚨")
                       .arg(error.code())
                       .arg(error.domain()));
        QVariantMap details = error.userInfo();
        details.insert(QDCloudKitErrors::ShouldSwitchOffKey, false);
        details.insert(QDCloudKitErrors::RealErrorCodeKey, error.code());
        details.insert(QDCloudKitErrors::ShouldReplayOperationKey, true);
        if (const std::optional<double> retryAfter = platform::cloud::CloudErrors::retryAfter(error))
            details.insert(QDCloudKitErrors::RetryAfterTimeIntervalKey, *retryAfter);
        details.insert(QDError::LocalizedDescriptionKey, QDCloudKitErrors::NetworkErrorText);
        translated = QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::NetworkError, details);
    } else {
        translated = QDCloudKitOperationsBase::processCloudKitError(error);
    }
    if (hasSyncCompletionHandler()) {
        QDLogInfo(QStringLiteral("QDCloudDataSync: processCloudKitError - call syncCompletionHandler"));
        callSyncCompletion(translated);
    }
    return translated;
}

// ---- The sync ----

void QDCloudKitDataSyncOperation::main()
{
    if (!confirmCloudKitValidity())
        return;
    if (operationLabel() == LabelAdditions::DataSyncAppLaunch) {
        // The launch's sync first ends what a sync of an earlier run left half done: records it marked as
        // deleted in the cloud and did not get to delete, whose deletion no fetch brings again.
        QDError error;
        if (!deleteRecordsLeftMarkedDeleted(privateContext(), mainContext(), &error))
            QDLogError(QStringLiteral("QDCloudDataSync: records deleted in the cloud are still here = %1")
                           .arg(error.toString()));
        // And the files of deletions it stored and did not get to remove.
        PendingFileRemovals::removeFilesNotedByEarlierRuns(privateContext().get());
    }
    // An upload whose answer was lost may have gone through: settled first, its rows do not keep their fields'
    // values over the versions other devices made after it.
    QDCloudKitModifyOperationsBase::settleKeptAnswers(mainContext(), privateContext(), databaseInfo());
    switch (m_syncType) {
    case DataSyncPush:
    case DataSyncIncremental:
        syncPrivateZoneChangesWithToken(privateZoneChangeToken());
        break;
    case DataSyncSharedPush:
    case DataSyncSharedIncremental:
        // A member's syncs: only through the shared database, where the team's zone is.
        if (const auto info = databaseInfo();
            info && info->userCloudDatabase() == platform::cloud::DatabaseScope::Shared && info->privateRecordZone())
            syncPrivateZoneChangesWithToken(sharedZoneChangeToken());
        break;
    case DataSyncInitialToken:
        setHasRemoteChanges(false);
        m_queue->addOperation(fetchInitialPrivateZoneChangesOperation());
        break;
    default:
        break;
    }
}

void QDCloudKitDataSyncOperation::cancel()
{
    platform::core::Operation::cancel();
    m_queue->cancelAllOperations();
}

std::shared_ptr<CloudFetchRecordZoneChangesOperation>
QDCloudKitDataSyncOperation::createFetchRecordZoneOperationWithOptions(const ChangeToken &token,
                                                                       const QStringList &desiredKeys)
{
    const auto info = databaseInfo();
    const platform::cloud::RecordZoneID zoneID =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID : platform::cloud::RecordZoneID();
    auto operation = std::make_shared<CloudFetchRecordZoneChangesOperation>(zoneID, token);
    operation->setDesiredKeys(desiredKeys);
    operation->setFetchAllChanges(true);
    if (info) {
        operation->setContainer(info->defaultQDCloudKitContainer());
        if (info->userCloudDatabase())
            operation->setDatabase(*info->userCloudDatabase());
    }
    operation->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    operation->configuration().longLived = false;
    return operation;
}

void QDCloudKitDataSyncOperation::syncPrivateZoneChangesWithToken(const ChangeToken &token)
{
    QDLogInfo(QStringLiteral("QDCloudDataSyncOperation - syncPrivateZoneChanges with token = %1")
                  .arg(QString::fromLatin1(token.data().toHex())));
    QDLogIncoming(QStringLiteral("QDCloudDataSyncOperation - started sync"));
    auto changes = fetchPrivateZoneChangesWithToken(token);
    auto preFetch = fetchPrivateZoneRecordNamesOnlyWithToken(token);
    changes->addDependency(preFetch);

    QString label = operationLabel();
    if (label.isEmpty()) {
        if (m_syncType == DataSyncPush || m_syncType == DataSyncSharedPush)
            label = LabelAdditions::DataSyncNotification;
        else if (m_syncType == DataSyncIncremental || m_syncType == DataSyncSharedIncremental)
            label = LabelAdditions::DataSyncIncremental;
    }
    QDLogInfo(QStringLiteral("QDCloudDataSyncOperation - syncPrivateZoneChanges with label = %1").arg(label));
    LabelAdditions::applyLabelToOperation(changes->configuration(), label);
    m_queue->addOperations({preFetch, changes}, true);
    // A further fetch for changes the service held back is queued by the zone completion; wait for it too.
    m_queue->waitUntilAllOperationsAreFinished();
}

std::shared_ptr<CloudFetchRecordZoneChangesOperation>
QDCloudKitDataSyncOperation::fetchPrivateZoneRecordNamesOnlyWithToken(const ChangeToken &token)
{
    auto operation = createFetchRecordZoneOperationWithOptions(
        token, {platform::cloud::RecordNameKey, platform::cloud::RecordChangeTagKey});
    LabelAdditions::applyLabelToOperation(operation->configuration(),
                                          LabelAdditions::ZoneChangePreFetchRecordNamesOperation);
    auto names = std::make_shared<QStringList>();
    auto deleted = std::make_shared<QStringList>();
    operation->recordChangedBlock = [names](const Record &record) { names->append(record.recordID().recordName()); };
    operation->recordWithIDWasDeletedBlock = [deleted](const RecordID &recordID, const QString &) {
        deleted->append(recordID.recordName());
    };
    operation->fetchRecordZoneChangesCompletionBlock = [this, names, deleted](const QDError &error) {
        if (!error.isNull()) {
            QDLogIncoming(QStringLiteral("QDDataSyncOperation - DataSync has error - %1").arg(error.code()));
            return;
        }
        // One lookup for every name the change fetch will bring, before it inserts anything.
        lookUpKnownObjects(*names + *deleted);
        qint64 files = 0;
        {
            std::lock_guard lock(m_mutex);
            for (const QString &name : std::as_const(*names)) {
                if (name.startsWith(QStringLiteral("FileAttachments")) && !m_knownObjects.value(name)) {
                    QDLogInfo(QStringLiteral("CKFetchRecordZoneChanges: pre-fetch new FileAttachment = %1").arg(name));
                    ++files;
                }
            }
        }
        QDLogInfo(QStringLiteral("QDDataSyncOperation - Pre-fetched recordNames count = %1").arg(names->size()));
        if (m_delegate)
            m_delegate->preFetchDataSyncRecordNames(*names, files);
    };
    return operation;
}

void QDCloudKitDataSyncOperation::lookUpKnownObjects(const QStringList &names)
{
    const platform::store::ContextPtr context = privateContext();
    if (!context || names.isEmpty())
        return;
    const QHash<QString, platform::store::ManagedObject *> found =
        ManagedObjectContextCloudKit::objectsWithCloudIDs(context.get(), names);
    std::lock_guard lock(m_mutex);
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (!m_knownObjects.contains(it.key()))
            m_knownObjects.insert(it.key(), dynamic_cast<NSManagedObjectQDBase *>(it.value()));
    }
}

QStringList QDCloudKitDataSyncOperation::pendingKeysOf(const QString &cloudKitID)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_pendingKeys)
            return m_pendingKeys->value(cloudKitID);
    }
    QHash<QString, QStringList> pending = QDCloudItemsProcessor::pendingChangedKeys(privateContext().get());
    std::lock_guard lock(m_mutex);
    if (!m_pendingKeys)
        m_pendingKeys = std::move(pending);
    return m_pendingKeys->value(cloudKitID);
}

bool QDCloudKitDataSyncOperation::deletionPendingHere(const QString &cloudKitID)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_pendingDeletions)
            return m_pendingDeletions->contains(cloudKitID);
    }
    QSet<QString> pending = QDCloudItemsProcessor::pendingDeletions(privateContext().get());
    std::lock_guard lock(m_mutex);
    if (!m_pendingDeletions)
        m_pendingDeletions = std::move(pending);
    return m_pendingDeletions->contains(cloudKitID);
}

void QDCloudKitDataSyncOperation::forgetTheLastFetchLocked()
{
    m_createdIDs.clear();
    m_listedIDs.clear();
    m_updatedIDs.clear();
    m_fetchedRecords.clear();
    m_takenObjects.clear();
    m_pendingKeys.reset();
    m_pendingDeletions.reset();
}

std::shared_ptr<CloudFetchRecordZoneChangesOperation>
QDCloudKitDataSyncOperation::fetchPrivateZoneChangesWithToken(const ChangeToken &token)
{
    {
        std::lock_guard lock(m_mutex);
        forgetTheLastFetchLocked();
        m_remotelyDeleted.clear();
        m_remotelyDeletedIDs.clear();
        m_orphanDeletions.clear();
        m_putBack.clear();
        m_keptCopies.reset();
        m_settledKeptCopies.clear();
    }
    auto operation = createFetchRecordZoneOperationWithOptions(token, {});
    const bool tokenExists = !token.isNull();
    operation->recordChangedBlock = [this, tokenExists](const Record &record) {
        if (!confirmCloudKitValidity()) {
            QDLogInfo(
                QStringLiteral("QDCloudKitDataSyncOperation - fetchPrivateZoneChanges recordChangedBlock - NOT VALID "
                               "ANYMORE"));
            return;
        }
        Q_UNUSED(tokenExists);
        takeRecordInPage(record);
    };
    operation->recordWithIDWasDeletedBlock = [this](const RecordID &recordID, const QString &recordType) {
        flushPage();
        zoneOperationRecordIDWasDeleted(recordID, recordType);
    };
    operation->recordZoneFetchCompletionBlock =
        [this](const platform::cloud::RecordZoneID &, const ChangeToken &newToken, bool moreComing,
               const QDError &error) { zoneCompletion(newToken, moreComing, error); };
    return operation;
}

void QDCloudKitDataSyncOperation::zoneCompletion(const ChangeToken &token, bool moreComing, const QDError &error)
{
    if (!confirmCloudKitValidity()) {
        QDLogInfo(
            QStringLiteral("QDCloudKitDataSyncOperation - fetchPrivateZoneChanges recordZoneCompletionBlock - NOT "
                           "VALID ANYMORE"));
        return;
    }
    if (!error.isNull()) {
        QDLogError(QStringLiteral("🚨🚨 CKFetchRecordZoneChangesOperation error = %1 🚨🚨").arg(error.toString()));
        QDLogIncoming(QStringLiteral("DataSync has error - %1").arg(error.code()));
        {
            std::lock_guard lock(m_mutex);
            m_page.clear();
        }
        processCloudKitError(error);
        return;
    }
    if (isCancelled()) {
        // Cancelled while the answer was on its way (the program ends, the store is being replaced, the sync
        // is turned off): nothing of it is saved, and the token stays for the next sync.
        QDLogInfo(QStringLiteral("QDCloudKitDataSyncOperation - cancelled: the fetched changes are not applied"));
        {
            std::lock_guard lock(m_mutex);
            m_page.clear();
        }
        // The pages taken so far may have written files of records that are now not saved.
        removeFilesOfUnsavedRecords();
        return;
    }
    flushPage();
    if (moreComing) {
        // The fetch asks for every change at once; should the service still hold some back, this fetch's
        // records are kept and a further fetch from the reported token brings the rest before anything is saved.
        auto further = createFetchRecordZoneOperationWithOptions(token, {});
        further->recordChangedBlock = [this](const Record &record) {
            if (confirmCloudKitValidity())
                takeRecordInPage(record);
        };
        further->recordWithIDWasDeletedBlock = [this](const RecordID &recordID, const QString &recordType) {
            flushPage();
            zoneOperationRecordIDWasDeleted(recordID, recordType);
        };
        further->recordZoneFetchCompletionBlock = [this](const platform::cloud::RecordZoneID &, const ChangeToken &next,
                                                         bool more, const QDError &nextError) {
            zoneCompletion(next, more, nextError);
        };
        m_queue->addOperation(further);
        return;
    }
    QStringList created;
    QStringList updated;
    QHash<QString, Record> fetched;
    {
        std::lock_guard lock(m_mutex);
        created = m_createdIDs;
        updated = m_updatedIDs;
        fetched = m_fetchedRecords;
    }
    zoneOperationUpdateLocalObjectsWithCreatedObjects(created, updated, fetched);
    settleOrphans(created + updated, fetched);
    // The cloud deletions are queued before the local ones are saved: cut off between the two, the cloud
    // still loses the orphans, and their deletion comes back here.
    queueChangesMadeHere();
    QDError saveError;
    if (!dataSyncOperationComplete(&saveError) || !takeAgainRecordsSettledMeanwhile(&saveError) ||
        !finishRemoteDeletions(&saveError)) {
        // The records the token covers are not in the store (or the deletions it covers not out of it): keep
        // the old token, so the next sync fetches them again, and tell the caller the sync failed.
        callSyncCompletion(saveError);
        return;
    }
    platform::core::UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(), LastDataSyncDateKey);
    storeChangeToken(token);
    // After the token: cut off before it, the fetch is made again, and the notes must still be there for it.
    settleKeptCopies();
    if (hasSyncCompletionHandler()) {
        callSyncCompletion(QDError());
        QDLogInfo(QStringLiteral("QDCloudDataSync: dataSyncOperationComplete - after calling syncCompletionHandler"));
    }
}

void QDCloudKitDataSyncOperation::takeRecordInPage(const Record &record)
{
    bool full = false;
    {
        std::lock_guard lock(m_mutex);
        m_page.append(record);
        full = m_page.size() >= PageSize;
    }
    if (full)
        flushPage();
}

void QDCloudKitDataSyncOperation::flushPage()
{
    QList<Record> page;
    {
        std::lock_guard lock(m_mutex);
        page.swap(m_page);
    }
    const platform::store::ContextPtr context = privateContext();
    if (page.isEmpty() || !context)
        return;
    loadKeptCopies();
    // A page of records in one turn on the context's queue: every step of a record then runs inline, instead
    // of each waiting for the queue's thread.
    context->performAndWait([&] {
        for (const Record &record : std::as_const(page))
            zoneOperationRecordWasChanged(record, true);
    });
}

NSManagedObjectQDBase *QDCloudKitDataSyncOperation::localRecord(const QString &cloudKitID)
{
    {
        std::lock_guard lock(m_mutex);
        if (NSManagedObjectQDBase *taken = m_takenObjects.value(cloudKitID))
            return taken;
        const auto known = m_knownObjects.constFind(cloudKitID);
        if (known != m_knownObjects.cend())
            return known.value();
    }
    // A name the pre-fetch did not announce (it failed, or the record changed since).
    return dynamic_cast<NSManagedObjectQDBase *>(
        ManagedObjectContextCloudKit::objectWithCloudID(privateContext().get(), cloudKitID));
}

void QDCloudKitDataSyncOperation::zoneOperationRecordWasChanged(const Record &record, bool tokenExists)
{
    Q_UNUSED(tokenExists); // a record is looked up even without a token: a store can hold it already
    const QString type = record.recordType();
    if (type == QDCloudKitDatabaseInformation::TeamRecordType) {
        teamRecordChangedWithRecord(record);
        return;
    }
    if (type == ShareRecordType) {
        const auto info = databaseInfo();
        if (info && info->shareRecordID().isNull())
            info->setShareRecordID(record.recordID());
        return;
    }
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return;
    const QString name = record.recordID().recordName();
    {
        std::lock_guard lock(m_mutex);
        settleKeptCopyLocked(name);
    }
    NSManagedObjectQDBase *object = localRecord(name);
    bool isNew = false;
    if (!object && deletionPendingHere(name)) {
        // Deleted here, and the deletion is on its way: a delete wins over a change it raced, and a record
        // made again here would also write its files over those of what took its place.
        QDLogIncoming(QStringLiteral("%% Not created %1: deleted on this device %%").arg(name));
        return;
    }
    if (!object) {
        QDLogIncoming(QStringLiteral("%% Created %1 %%").arg(name));
        context->performAndWait(
            [&] { object = NSManagedObjectQDBaseCloudRecord::insertObjectForRecordType(context.get(), type); });
        if (!object) {
            QDLogError(
                QStringLiteral("QDCloudKitDataSyncOperation - no entity for the record %1 of type %2").arg(name, type));
            return;
        }
        isNew = true;
    }
    if (!isNew) {
        const Record archived = ManagedObjectCloudKit::ckRecordFromEncodedFields(object);
        // This device's own upload coming back, unless a list it holds names a record that had not arrived
        // when the upload's answer was taken.
        if (!archived.isNull() && archived.recordChangeTag() == record.recordChangeTag() &&
            ManagedObjectCloudKit::readListsAgreeWithRecord(object, record))
            return;
        QDLogIncoming(QStringLiteral("%% CKFetchRecordZoneChangesOperation: updated object: %1").arg(name));
    }
    {
        std::lock_guard lock(m_mutex);
        m_fetchedRecords.insert(name, record);
        m_takenObjects.insert(name, object);
    }
    // The fetch carries every field: a field that is missing was cleared on the other device. A field this
    // device changed and has not sent yet keeps its value; the queued change sends it on top of this version.
    NSManagedObjectQDBaseCloudRecord::FillOptions options;
    options.complete = true;
    options.keepLocal = pendingKeysOf(name);
    NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record, options);
    std::lock_guard lock(m_mutex);
    QStringList &list = isNew ? m_createdIDs : m_updatedIDs;
    // Each name once, found by a hash: a list search per record would grow with the square of the sync.
    if (!m_listedIDs.contains(name)) {
        m_listedIDs.insert(name);
        list.append(name);
    }
}

void QDCloudKitDataSyncOperation::zoneOperationRecordIDWasDeleted(const RecordID &recordID, const QString &recordType)
{
    if (recordType == ShareRecordType)
        return;
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return;
    const QString name = recordID.recordName();
    const bool putBack = deletionCrossesOneMadeHere(name);
    NSManagedObjectQDBase *object = localRecord(name);
    if (!object)
        return;
    if (putBack) {
        QDLogInfo(QStringLiteral("%% CKFetchRecordZoneChangesOperation: %1 was deleted elsewhere while this device "
                                 "deleted the copy it kept in its place: it is put back %%")
                      .arg(name));
        std::lock_guard lock(m_mutex);
        m_putBack.insert(name, object);
        return;
    }
    platform::store::ManagedObjectID objectID;
    context->performAndWait([&] {
        QDLogInfo(QStringLiteral("%% CKFetchRecordZoneChangesOperation: remotely deleted %1 %%").arg(name));
        QDLogIncoming(QStringLiteral("%% Deleted %1 %%").arg(name));
        object->setCloudKitRemotelyDeleted(true);
        objectID = object->objectID();
    });
    std::lock_guard lock(m_mutex);
    if (!m_remotelyDeleted.contains(name))
        m_remotelyDeletedIDs[objectID.entityName()].append(objectID);
    m_remotelyDeleted.insert(name, object);
}

bool QDCloudKitDataSyncOperation::finishRemoteDeletions(QDError *error)
{
    QHash<QString, QList<platform::store::ManagedObjectID>> marked;
    {
        std::lock_guard lock(m_mutex);
        marked = m_remotelyDeletedIDs;
    }
    const platform::store::ContextPtr context = privateContext();
    if (marked.isEmpty() || !context)
        return true;
    bool deleted = true;
    // The deletion the save set going was queued on this context before this block, so it has run by now:
    // whatever of it is still in the store is what it could not delete.
    context->performAndWait([&] {
        QHash<QString, QList<platform::store::ManagedObjectID>> left;
        for (auto entity = marked.cbegin(); entity != marked.cend(); ++entity)
            for (const platform::store::ManagedObjectID &id : entity.value())
                if (platform::store::ManagedObject *object = context->existingObjectWithID(id); object && !object->isDeleted())
                    left[entity.key()].append(id);
        if (left.isEmpty())
            return;
        QDLogInfo(QStringLiteral("QDCloudDataSync: %1 kinds of records deleted in the cloud are still here: deleted again")
                      .arg(left.size()));
        deleted = deleteRemoteObjectsNow(context, mainContext(), left, error);
    });
    return deleted;
}

void QDCloudKitDataSyncOperation::loadKeptCopies()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_keptCopies)
            return;
    }
    // A note whose deleted record is still here belongs to a deletion that was never saved.
    const platform::store::ContextPtr context = privateContext();
    QDCloudKeptCopies::Notes notes = QDCloudKeptCopies::read(context.get());
    QSet<QString> neverSaved;
    for (auto it = notes.cbegin(); it != notes.cend(); ++it) {
        NSManagedObjectQDBase *deleted = localRecord(it.key());
        bool held = false;
        if (deleted && context)
            context->performAndWait([&] { held = !deleted->isDeleted(); });
        if (held)
            neverSaved.insert(it.key());
    }
    for (const QString &deleted : std::as_const(neverSaved))
        notes.remove(deleted);
    std::lock_guard lock(m_mutex);
    if (!m_keptCopies) {
        m_keptCopies = std::move(notes);
        m_settledKeptCopies += neverSaved;
    }
}

bool QDCloudKitDataSyncOperation::settleKeptCopyLocked(const QString &name)
{
    // The cloud lists a noted deletion (or the record made again since): any deletion of its kept copies listed
    // after it may have been made knowing it.
    if (!m_keptCopies || !m_keptCopies->remove(name))
        return false;
    m_settledKeptCopies.insert(name);
    return true;
}

bool QDCloudKitDataSyncOperation::deletionCrossesOneMadeHere(const QString &name)
{
    loadKeptCopies();
    std::lock_guard lock(m_mutex);
    if (settleKeptCopyLocked(name))
        return false;
    for (auto it = m_keptCopies->cbegin(); it != m_keptCopies->cend(); ++it)
        if (it.value().contains(name))
            return true;
    return false;
}

void QDCloudKitDataSyncOperation::queuePutBackCopies(QDCloudItemsProcessor &processor)
{
    QHash<QString, NSManagedObjectQDBase *> putBack;
    {
        std::lock_guard lock(m_mutex);
        putBack.swap(m_putBack);
    }
    const platform::store::ContextPtr context = privateContext();
    if (putBack.isEmpty() || !context)
        return;
    context->performAndWait([&] {
        for (auto it = putBack.cbegin(); it != putBack.cend(); ++it) {
            NSManagedObjectQDBase *copy = it.value();
            // A copy whose contact went meanwhile went with it (and its deletion is queued with the orphans).
            const platform::store::ManagedObject *person = copy->relatedObject(QStringLiteral("person"));
            if (copy->isDeleted() || !person || person->isDeleted())
                continue;
            // Under its own name, as a record made here: the cloud holds it again and the other devices take it.
            processor.insertObjectWithEntityName(copy->entityName(), copy->objectID(), it.key());
        }
    });
}

void QDCloudKitDataSyncOperation::settleKeptCopies()
{
    QSet<QString> settled;
    {
        std::lock_guard lock(m_mutex);
        settled.swap(m_settledKeptCopies);
    }
    QDError error;
    if (!QDCloudKeptCopies::forget(privateContext().get(), settled, &error))
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitDataSyncOperation: the notes of deletions the cloud lists could not "
                                  "be taken away = %1 🚨🚨")
                       .arg(error.toString()));
}

void QDCloudKitDataSyncOperation::teamRecordChangedWithRecord(const Record &record)
{
    const auto info = databaseInfo();
    if (!info)
        return;
    const platform::cloud::Reference team = info->teamRecordReference();
    if (team.isNull()) {
        info->setTeamRecordReferenceWithRecord(record);
        return;
    }
    if (team.recordID().recordName() == record.recordID().recordName() &&
        record.value(UploadStartedField).toString() == QStringLiteral("Delete")) {
        callSyncCompletion(QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::TeamRecordDeletedError,
                                   {{QDCloudKitErrors::ShouldSwitchOffKey, true}}));
    }
}

void QDCloudKitDataSyncOperation::zoneOperationUpdateLocalObjectsWithCreatedObjects(
    const QStringList &created, const QStringList &updated, const QHash<QString, Record> &fetched)
{
    QHash<QString, NSManagedObjectQDBase *> taken;
    qsizetype deletions = 0;
    {
        std::lock_guard lock(m_mutex);
        taken = m_takenObjects;
        deletions = m_remotelyDeleted.size();
    }
    if (created.isEmpty() && updated.isEmpty()) {
        if (deletions > 0) {
            // Records deleted elsewhere are changes received too: the log and the pane's last change say so.
            QDLogInfo(QStringLiteral("CKFetchRecordZoneChanges - completionBlock - %1 deletions").arg(deletions));
            QDLogIncoming(QStringLiteral("DataSync completed - %1 deletions").arg(deletions));
            platform::core::UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(), LastUpdateKey);
            return;
        }
        QDLogInfo(QStringLiteral("CKFetchRecordZoneChangesOperation - completionBlock - no updates"));
        QDLogIncoming(QStringLiteral("DataSync completed - no updates"));
        return;
    }
    const qsizetype count = created.size() + updated.size();
    QDLogInfo(QStringLiteral("CKFetchRecordZoneChanges - completionBlock - %1 changes").arg(count));
    QDLogIncoming(QStringLiteral("DataSync completed - %1 changes").arg(count));
    platform::core::UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(), LastUpdateKey);
    // References are set only now, when every record of the fetch exists locally. The records and those they
    // name are looked up together, one fetch per entity instead of one per name; setting references makes and
    // removes no record, so the answers stay true for the whole pass.
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return;
    const QStringList changed = created + updated;
    const auto coordinator = context->persistentStoreCoordinator();
    const auto model = coordinator ? coordinator->managedObjectModel() : nullptr;
    QStringList names;
    QHash<QString, QStringList> prefetch;
    QStringList candidates;
    for (const QString &cloudKitID : changed) {
        const Record record = fetched.value(cloudKitID);
        candidates.append(cloudKitID);
        candidates += ManagedObjectCloudKit::referencedRecordNames(record);
        if (const auto entity = model ? model->entity(record.recordType()) : nullptr) {
            ManagedObjectCloudKit::addInverseListsToPrefetch(*entity, record, prefetch);
            // The record's own lists (a contact's private groups) are compared with what it names, present or
            // not: loaded with the records, not one query each.
            for (const platform::store::RelationshipDescription &relationship : entity->relationships()) {
                if (!relationship.toMany || !ManagedObjectCloudKit::relationshipHasField(*entity, relationship))
                    continue;
                QStringList &lists = prefetch[entity->name()];
                if (!lists.contains(relationship.name))
                    lists.append(relationship.name);
            }
        }
    }
    // A record this sync took itself is fetched again only for the lists to load with it: a fetch in a
    // context holding thousands of changed records weighs each of them against its names.
    QSet<QString> asked;
    for (const QString &name : std::as_const(candidates)) {
        if (asked.contains(name))
            continue;
        asked.insert(name);
        if (taken.value(name) && !prefetch.contains(ManagedObjectContextCloudKit::entityNameForCloudID(name)))
            continue;
        names.append(name);
    }
    context->performAndWait([&] {
        QHash<QString, platform::store::ManagedObject *> known =
            ManagedObjectContextCloudKit::objectsWithCloudIDs(context.get(), names, prefetch);
        for (auto object = taken.cbegin(); object != taken.cend(); ++object)
            if (object.value())
                known.insert(object.key(), object.value());
        for (const QString &cloudKitID : changed) {
            auto *object = dynamic_cast<NSManagedObjectQDBase *>(known.value(cloudKitID));
            if (!object)
                continue;
            ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                object, fetched.value(cloudKitID), ManagedObjectCloudKit::UnresolvedReference::LetGo, &known,
                pendingKeysOf(cloudKitID));
        }
    });
}

namespace {

// The to-one links by which a record belongs to an owner that takes it along when it is deleted (a log to its
// contact): the owner's side of the link deletes in cascade.
QList<const platform::store::RelationshipDescription *> ownerLinks(const platform::store::EntityDescription &entity)
{
    QList<const platform::store::RelationshipDescription *> links;
    for (const platform::store::RelationshipDescription &relationship : entity.relationships()) {
        if (relationship.toMany)
            continue;
        const platform::store::RelationshipDescription *inverse = entity.inverseRelationship(relationship);
        if (inverse && inverse->deleteRule == platform::store::DeleteRule::Cascade)
            links.append(&relationship);
    }
    return links;
}

} // namespace

void QDCloudKitDataSyncOperation::settleOrphans(const QStringList &changed, const QHash<QString, Record> &fetched)
{
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return;
    QHash<QString, NSManagedObjectQDBase *> taken;
    QHash<QString, NSManagedObjectQDBase *> deleted;
    {
        std::lock_guard lock(m_mutex);
        taken = m_takenObjects;
        deleted = m_remotelyDeleted;
    }
    // Records of this sync that name an owner this device does not hold, by the owner's name.
    QHash<QString, QList<NSManagedObjectQDBase *>> waitingForOwner;
    QList<NSManagedObjectQDBase *> orphans;
    context->performAndWait([&] {
        for (const QString &name : changed) {
            NSManagedObjectQDBase *object = taken.value(name);
            if (!object || !object->entity() || object->isDeleted())
                continue;
            const Record record = fetched.value(name);
            for (const platform::store::RelationshipDescription *link : ownerLinks(*object->entity())) {
                const platform::cloud::FieldValue field = record.value(link->name);
                if (field.kind() != platform::cloud::FieldValue::Kind::Reference || object->relatedObject(link->name))
                    continue;
                waitingForOwner[field.toReference().recordID().recordName()].append(object);
            }
        }
        // What belongs to an owner the cloud deleted goes with it, also what the deleting device never had.
        for (NSManagedObjectQDBase *owner : std::as_const(deleted)) {
            if (!owner || !owner->entity())
                continue;
            for (const platform::store::RelationshipDescription &relationship : owner->entity()->relationships()) {
                if (relationship.deleteRule != platform::store::DeleteRule::Cascade)
                    continue;
                platform::store::ManagedObject::ObjectList children;
                if (relationship.toMany)
                    children = owner->relatedObjects(relationship.name);
                else if (platform::store::ManagedObject *child = owner->relatedObject(relationship.name))
                    children.append(child);
                for (platform::store::ManagedObject *child : children) {
                    auto *record = dynamic_cast<NSManagedObjectQDBase *>(child);
                    if (record && !record->cloudKitRemotelyDeleted() && !orphans.contains(record))
                        orphans.append(record);
                }
            }
        }
    });
    if (!waitingForOwner.isEmpty()) {
        // An owner missing here is asked of the cloud: only one the cloud no longer holds, or this device is
        // deleting, makes its records orphans; one the cloud still holds is taken, with the links to it.
        const QSet<QString> deletingHere = QDCloudItemsProcessor::pendingDeletions(context.get());
        const auto info = databaseInfo();
        QStringList ask;
        for (auto it = waitingForOwner.cbegin(); it != waitingForOwner.cend(); ++it) {
            if (deletingHere.contains(it.key()))
                orphans += it.value();
            else
                ask.append(it.key());
        }
        if (!ask.isEmpty()) {
            auto fetch = fetchRecordsByNameOperation(ask);
            QList<Record> found;
            QStringList gone;
            fetch->perRecordCompletionBlock = [&found, &gone](const Record &record, const RecordID &id,
                                                              const QDError &error) {
                if (error.isNull() && !record.isNull())
                    found.append(record);
                else if (platform::cloud::CloudErrors::isCloudError(error, platform::cloud::UnknownItem))
                    gone.append(id.recordName());
                // Any other failure proves nothing: the records wait with their link empty.
            };
            m_queue->addOperation(fetch);
            fetch->waitUntilFinished();
            for (const QString &owner : std::as_const(gone))
                orphans += waitingForOwner.value(owner);
            for (const Record &owner : std::as_const(found)) {
                zoneOperationRecordWasChanged(owner, true);
                NSManagedObjectQDBase *ownerObject = localRecord(owner.recordID().recordName());
                if (ownerObject)
                    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                        ownerObject, owner, ManagedObjectCloudKit::UnresolvedReference::Keep, nullptr,
                        pendingKeysOf(owner.recordID().recordName()));
                for (NSManagedObjectQDBase *waiting : waitingForOwner.value(owner.recordID().recordName()))
                    ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                        waiting, fetched.value(waiting->cloudKitID()), ManagedObjectCloudKit::UnresolvedReference::Keep,
                        nullptr, pendingKeysOf(waiting->cloudKitID()));
            }
        }
    }
    if (orphans.isEmpty())
        return;
    context->performAndWait([&] {
        // A record this sync made and deletes before it is saved never reaches the store, so its deletion
        // takes no file along: the file its fill wrote (its own, or that of what it takes along) goes here.
        NamedFiles unsavedFiles;
        QList<platform::store::ManagedObjectID> unsavedIDs;
        // A record this sync made from the cloud and deletes at once is in no list of deleted objects; its cloud
        // copy must go all the same, or it stays there for good without the record it belongs to.
        QList<OrphanDeletion> unsavedDeletions;
        const auto noteUnsaved = [&](platform::store::ManagedObject *object) {
            if (object && object->objectID().isTemporaryID()) {
                PendingFileRemovals::noteFileOf(object, unsavedFiles);
                unsavedIDs.append(object->objectID());
                auto *record = dynamic_cast<NSManagedObjectQDBase *>(object);
                if (record && !record->cloudKitID().isEmpty() && !record->cloudKitRemotelyDeleted())
                    unsavedDeletions.append({record->entityName(), record->objectID(), record->cloudKitID()});
            }
        };
        for (NSManagedObjectQDBase *orphan : std::as_const(orphans)) {
            if (orphan->isDeleted())
                continue;
            noteUnsaved(orphan);
            for (const platform::store::RelationshipDescription &relationship : orphan->entity()->relationships()) {
                if (relationship.deleteRule != platform::store::DeleteRule::Cascade)
                    continue;
                if (relationship.toMany) {
                    for (platform::store::ManagedObject *child : orphan->relatedObjects(relationship.name))
                        noteUnsaved(child);
                } else {
                    noteUnsaved(orphan->relatedObject(relationship.name));
                }
            }
            QDLogIncoming(QStringLiteral("%% Deleted %1 (its owner is gone) %%").arg(orphan->cloudKitID()));
            context->deleteObject(orphan);
        }
        PendingFileRemovals::removeFilesNoLongerNamed(context.get(), unsavedFiles, unsavedIDs);
        m_orphanDeletions += unsavedDeletions;
        // The delete rules took what belongs to the orphans along; each of them leaves the cloud too.
        for (platform::store::ManagedObject *object : context->deletedObjects()) {
            auto *record = dynamic_cast<NSManagedObjectQDBase *>(object);
            if (!record || record->cloudKitID().isEmpty() || record->cloudKitRemotelyDeleted())
                continue;
            m_orphanDeletions.append({record->entityName(), record->objectID(), record->cloudKitID()});
        }
    });
}

void QDCloudKitDataSyncOperation::removeFilesOfUnsavedRecords()
{
    // A received record's file is written while the record is filled, before the save. When the save fails the
    // record is not in the store, and no later sync need bring it again (another device may delete it first):
    // its file goes now, unless a record in the store names it. The changes are dropped first, so that only
    // what the store holds counts.
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return;
    context->performAndWait([&] {
        NamedFiles written;
        for (const auto &objects : {context->insertedObjects(), context->updatedObjects()})
            for (platform::store::ManagedObject *object : objects)
                PendingFileRemovals::noteFileOf(object, written);
        context->rollback();
        PendingFileRemovals::removeFilesNoLongerNamed(context.get(), written, {});
    });
}

void QDCloudKitDataSyncOperation::queueChangesMadeHere()
{
    bool putBack = false;
    {
        std::lock_guard lock(m_mutex);
        putBack = !m_putBack.isEmpty();
    }
    if (m_orphanDeletions.isEmpty() && !putBack)
        return;
    auto processor = QDCloudItemsProcessor::initWithMainContext(mainContext());
    for (const OrphanDeletion &deletion : std::as_const(m_orphanDeletions))
        processor->deleteObjectWithEntityName(deletion.entityName, deletion.objectID, deletion.cloudKitID);
    m_orphanDeletions.clear();
    queuePutBackCopies(*processor);
    if (!processor->hasUnsavedRows())
        return;
    QDError error;
    processor->saveOperationContextWithError(&error);
    if (!error.isNull()) {
        QDLogError(QStringLiteral("🚨🚨 QDCloudKitDataSyncOperation: the deletions of orphaned records could not be "
                                  "queued = %1 🚨🚨")
                       .arg(error.toString()));
        return;
    }
    if (m_delegate)
        m_delegate->notifyOfDuplicateRecordsToUpload();
}

bool QDCloudKitDataSyncOperation::dataSyncOperationComplete(QDError *error)
{
    QDLogInfo(QStringLiteral("QDCloudDataSync: dataSyncOperationComplete start"));
    QDError saveError;
    saveChangesToPrivateQueueWithError(&saveError);
    if (!saveError.isNull()) {
        removeFilesOfUnsavedRecords();
        if (error)
            *error = saveError;
        return false;
    }
    QDLogInfo(QStringLiteral("QDCloudDataSync: dataSyncOperationComplete - saved changes"));
    if (deletedDuplicateItems() && m_delegate)
        m_delegate->notifyOfDuplicateRecordsToUpload();
    return true;
}

std::shared_ptr<CloudFetchRecordsOperation> QDCloudKitDataSyncOperation::fetchRecordsByNameOperation(const QStringList &names)
{
    const auto info = databaseInfo();
    const platform::cloud::RecordZoneID zoneID =
        info && info->privateRecordZone() ? info->privateRecordZone()->zoneID : platform::cloud::RecordZoneID();
    QList<RecordID> ids;
    ids.reserve(names.size());
    for (const QString &name : names)
        ids.append(RecordID(name, zoneID));
    auto fetch = std::make_shared<CloudFetchRecordsOperation>(ids);
    if (info) {
        fetch->setContainer(info->defaultQDCloudKitContainer());
        if (info->userCloudDatabase())
            fetch->setDatabase(*info->userCloudDatabase());
    }
    fetch->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
    return fetch;
}

bool QDCloudKitDataSyncOperation::takeAgainRecordsSettledMeanwhile(QDError *error)
{
    // An upload of this device may settle a record after the service read this fetch and before the save above:
    // the upload met the version this fetch holds, merged onto it, and wrote the tag of its result. The save
    // then kept that tag (the store's newer value wins) with the fetched values of the fields the upload did not
    // write: an older version's values under this device's newest tag. That upload coming back would later be
    // skipped as this device's own, and the older values would stay here alone. Such a record is told by its tag
    // (not the fetched one after the save), fetched again by name and taken whole.
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return true;
    QHash<QString, Record> fetched;
    QHash<QString, NSManagedObjectQDBase *> taken;
    {
        std::lock_guard lock(m_mutex);
        fetched = m_fetchedRecords;
        taken = m_takenObjects;
    }
    QHash<QString, NSManagedObjectQDBase *> crossed;
    context->performAndWait([&] {
        for (auto it = fetched.cbegin(); it != fetched.cend(); ++it) {
            NSManagedObjectQDBase *object = taken.value(it.key());
            if (!object || object->managedObjectContext() != context.get() || object->isDeleted())
                continue;
            const Record archived = ManagedObjectCloudKit::ckRecordFromEncodedFields(object);
            if (!archived.isNull() && archived.recordChangeTag() != it->recordChangeTag())
                crossed.insert(it.key(), object);
        }
    });
    if (crossed.isEmpty())
        return true;
    for (auto it = crossed.cbegin(); it != crossed.cend(); ++it)
        QDLogIncoming(QStringLiteral("%% %1 was settled by this device's upload while the fetch was on its way: "
                                     "fetched again %%")
                          .arg(it.key()));
    auto fetch = fetchRecordsByNameOperation(crossed.keys());
    QHash<QString, Record> found;
    fetch->perRecordCompletionBlock = [&found](const Record &record, const RecordID &, const QDError &fetchError) {
        if (fetchError.isNull() && !record.isNull())
            found.insert(record.recordID().recordName(), record);
    };
    m_queue->addOperation(fetch);
    fetch->waitUntilFinished();
    context->performAndWait([&] {
        const QHash<QString, QStringList> unsent = QDCloudItemsProcessor::pendingChangedKeys(context.get());
        for (auto it = crossed.cbegin(); it != crossed.cend(); ++it) {
            NSManagedObjectQDBase *object = it.value();
            const auto latest = found.constFind(it.key());
            if (latest == found.cend()) {
                // Not to be had now (gone since, or the network failed): the values keep the fetched version's
                // tag, so the next fetch, which brings whatever came after it, is not taken for this device's
                // own upload.
                ManagedObjectCloudKit::updateObjectWithCKRecordEncodedFields(object, fetched.value(it.key()));
                continue;
            }
            NSManagedObjectQDBaseCloudRecord::FillOptions options;
            options.complete = true;
            options.keepLocal = unsent.value(it.key());
            NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, *latest, options);
            ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                object, *latest, ManagedObjectCloudKit::UnresolvedReference::Keep, nullptr, options.keepLocal);
        }
    });
    QDError saveError;
    saveChangesToPrivateQueueWithError(&saveError);
    if (saveError.isNull())
        return true;
    removeFilesOfUnsavedRecords();
    if (error)
        *error = saveError;
    return false;
}

std::shared_ptr<CloudFetchRecordZoneChangesOperation>
QDCloudKitDataSyncOperation::fetchInitialPrivateZoneChangesOperation()
{
    // The names and change tags of everything the zone holds, and the token that covers them. A token taken
    // alone would also cover what another device uploaded while this one uploaded or downloaded its whole
    // store, and those records would never come here: so the records whose tag this device does not hold are
    // fetched and taken before the token is stored.
    auto operation = createFetchRecordZoneOperationWithOptions(
        ChangeToken(), {platform::cloud::RecordNameKey, platform::cloud::RecordChangeTagKey});
    LabelAdditions::applyLabelToOperation(operation->configuration(), LabelAdditions::InitialZoneChange);
    {
        std::lock_guard lock(m_mutex);
        forgetTheLastFetchLocked();
        m_knownObjects.clear();
        m_remotelyDeleted.clear();
        m_remotelyDeletedIDs.clear();
        m_orphanDeletions.clear();
    }
    struct Seen
    {
        QList<std::pair<QString, QString>> listed; // name and its latest tag, in the order first listed
        QHash<QString, qsizetype> at;              // where each name is in `listed`
        QList<std::pair<RecordID, QString>> deleted; // and their types
    };
    auto seen = std::make_shared<Seen>();
    {
        // The zone holds about what was just stored: its listing fills the index without growing it step by step.
        std::lock_guard lock(m_mutex);
        seen->listed.reserve(m_tagsJustStored.size());
        seen->at.reserve(m_tagsJustStored.size());
    }
    operation->recordChangedBlock = [seen](const Record &record) {
        const qsizetype before = seen->at.size();
        qsizetype &slot = seen->at[record.recordID().recordName()];
        if (seen->at.size() == before) {
            seen->listed[slot].second = record.recordChangeTag();
            return;
        }
        slot = seen->listed.size();
        seen->listed.append({record.recordID().recordName(), record.recordChangeTag()});
    };
    // The zone also lists what was deleted in it. A record deleted after this device took it (another device
    // deleted it while this one downloaded or uploaded the whole store) is covered by the token: it goes here
    // now, or it would stay on this device alone for good.
    operation->recordWithIDWasDeletedBlock = [seen](const RecordID &recordID, const QString &recordType) {
        seen->deleted.append({recordID, recordType});
    };
    // The operation finishes while this fetch still runs; the fetch keeps it alive until it has answered.
    auto self = std::static_pointer_cast<QDCloudKitDataSyncOperation>(shared_from_this());
    operation->recordZoneFetchCompletionBlock = [self, seen](const platform::cloud::RecordZoneID &zoneID,
                                                             const ChangeToken &token, bool, const QDError &error) {
        if (!error.isNull()) {
            QDLogIncoming(QStringLiteral("Initial DataSync has error - %1").arg(error.code()));
            self->processCloudKitError(error);
            return;
        }
        // Only the records this device may hold in another version are looked up: after a whole download
        // that is those another device changed meanwhile, not the whole zone.
        QStringList unsure;
        QHash<QString, QString> unsureTags;
        {
            std::lock_guard lock(self->m_mutex);
            for (const auto &[name, tag] : std::as_const(seen->listed)) {
                const auto stored = self->m_tagsJustStored.constFind(name);
                if (stored == self->m_tagsJustStored.cend() || stored->isEmpty() || *stored != tag) {
                    unsure.append(name);
                    unsureTags.insert(name, tag);
                }
            }
        }
        QStringList deletedNames;
        for (const auto &[recordID, recordType] : std::as_const(seen->deleted))
            deletedNames.append(recordID.recordName());
        self->lookUpKnownObjects(unsure + deletedNames);
        self->takeDeletionsOfRecordsHeld(seen->deleted);
        QList<RecordID> missing;
        {
            std::lock_guard lock(self->m_mutex);
            for (const QString &name : std::as_const(unsure)) {
                NSManagedObjectQDBase *object = self->m_knownObjects.value(name);
                if (object &&
                    ManagedObjectCloudKit::ckRecordFromEncodedFields(object).recordChangeTag() == unsureTags.value(name))
                    continue;
                missing.append(RecordID(name, zoneID));
            }
        }
        auto failure = std::make_shared<QDError>();
        std::vector<std::shared_ptr<platform::core::Operation>> steps;
        const auto info = self->databaseInfo();
        // Small requests: they carry every field, files included.
        constexpr qsizetype PerRequest = 200;
        for (qsizetype start = 0; start < missing.size(); start += PerRequest) {
            auto fetch = std::make_shared<CloudFetchRecordsOperation>(missing.mid(start, PerRequest));
            if (info) {
                fetch->setContainer(info->defaultQDCloudKitContainer());
                if (info->userCloudDatabase())
                    fetch->setDatabase(*info->userCloudDatabase());
            }
            fetch->configuration().qualityOfService = platform::cloud::QualityOfService::UserInitiated;
            LabelAdditions::applyLabelToOperation(fetch->configuration(), LabelAdditions::InitialZoneChange);
            fetch->perRecordCompletionBlock = [self](const Record &record, const RecordID &, const QDError &itemError) {
                // A record deleted since its name was read is simply not taken.
                if (itemError.isNull() && !record.isNull())
                    self->zoneOperationRecordWasChanged(record, true);
            };
            fetch->fetchRecordsCompletionBlock = [failure](const QHash<RecordID, Record> &, const QDError &fetchError) {
                if (!fetchError.isNull() &&
                    !platform::cloud::CloudErrors::isCloudError(fetchError, platform::cloud::PartialFailure))
                    *failure = fetchError;
            };
            steps.push_back(fetch);
        }
        auto close = platform::core::BlockOperation::create([self, token, failure] {
            if (!failure->isNull()) {
                QDLogIncoming(QStringLiteral("Initial DataSync has error - %1").arg(failure->code()));
                self->processCloudKitError(*failure);
                return;
            }
            QStringList created;
            QStringList updated;
            QHash<QString, Record> fetched;
            bool deletions = false;
            {
                std::lock_guard lock(self->m_mutex);
                created = self->m_createdIDs;
                updated = self->m_updatedIDs;
                fetched = self->m_fetchedRecords;
                deletions = !self->m_remotelyDeleted.isEmpty();
            }
            if (!created.isEmpty() || !updated.isEmpty() || deletions) {
                self->zoneOperationUpdateLocalObjectsWithCreatedObjects(created, updated, fetched);
                self->settleOrphans(created + updated, fetched);
                self->queueChangesMadeHere();
                // What another device sent is merged and shown as any incoming change is.
                self->setHasRemoteChanges(true);
                QDError saveError;
                if (!self->dataSyncOperationComplete(&saveError) || !self->finishRemoteDeletions(&saveError)) {
                    self->callSyncCompletion(saveError);
                    return;
                }
            }
            self->storeChangeToken(token);
            // A listing of the whole zone gives no order to tell crossing deletions by: the notes end here.
            QDError forgetError;
            if (!QDCloudKeptCopies::forgetAll(self->privateContext().get(), &forgetError))
                QDLogError(QStringLiteral("🚨🚨 QDCloudKitDataSyncOperation: the notes of deleted copies could not be "
                                          "taken away = %1 🚨🚨")
                               .arg(forgetError.toString()));
            self->callSyncCompletion(QDError());
            platform::core::UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(),
                                                                            LastDataSyncDateKey);
        });
        for (const auto &step : steps)
            close->addDependency(step);
        steps.push_back(close);
        self->m_queue->addOperations(steps, false);
    };
    return operation;
}

void QDCloudKitDataSyncOperation::takeDeletionsOfRecordsHeld(const QList<std::pair<RecordID, QString>> &deleted)
{
    const platform::store::ContextPtr context = privateContext();
    if (!context || deleted.isEmpty())
        return;
    // Only records this device holds as the cloud gave or took them (with their cloud system fields) go: one
    // never sent from here, under a name the cloud once had, is this device's own.
    {
        // Nothing is put back from a listing (see the token's close).
        std::lock_guard lock(m_mutex);
        m_keptCopies = QDCloudKeptCopies::Notes();
    }
    QList<std::pair<RecordID, QString>> held;
    context->performAndWait([&] {
        std::lock_guard lock(m_mutex);
        for (const auto &[recordID, recordType] : deleted) {
            NSManagedObjectQDBase *object = m_knownObjects.value(recordID.recordName());
            if (object && !object->isDeleted() &&
                !ManagedObjectCloudKit::ckRecordFromEncodedFields(object).recordChangeTag().isEmpty())
                held.append({recordID, recordType});
        }
    });
    for (const auto &[recordID, recordType] : std::as_const(held))
        zoneOperationRecordIDWasDeleted(recordID, recordType);
}

void QDCloudKitDataSyncOperation::storeChangeToken(const ChangeToken &token)
{
    const auto info = databaseInfo();
    if (info && info->userCloudDatabase() == platform::cloud::DatabaseScope::Shared)
        setSharedZoneChangeToken(token);
    else
        setPrivateZoneChangeToken(token);
}

void QDCloudKitDataSyncOperation::setRecordTagsJustStored(QHash<QString, QString> tags)
{
    std::lock_guard lock(m_mutex);
    m_tagsJustStored = std::move(tags);
}

void QDCloudKitDataSyncOperation::syncSharedZoneChangesWithToken(const ChangeToken &token)
{
    QDLogIncoming(QStringLiteral("DataSync - started Shared sync"));
    m_queue->addOperation(fetchPrivateZoneChangesWithToken(token));
}
