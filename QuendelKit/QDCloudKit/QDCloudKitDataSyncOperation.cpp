#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/ManagedObjectContextCloudKit.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/LabelAdditions.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZoneChangesOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/StoreCoordinator.h"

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
    switch (m_syncType) {
    case DataSyncPush:
    case DataSyncIncremental:
        syncPrivateZoneChangesWithToken(privateZoneChangeToken());
        break;
    case DataSyncInitialToken:
        setHasRemoteChanges(false);
        m_queue->addOperation(fetchInitialPrivateZoneChangesOperation());
        break;
    default:
        break;
    }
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
        if (m_syncType == DataSyncPush)
            label = LabelAdditions::DataSyncNotification;
        else if (m_syncType == DataSyncIncremental)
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
    auto files = std::make_shared<qint64>(0);
    operation->recordChangedBlock = [this, names, files](const Record &record) {
        const QString name = record.recordID().recordName();
        names->append(name);
        if (name.startsWith(QStringLiteral("FileAttachments")) &&
            !ManagedObjectContextCloudKit::objectWithCloudID(privateContext().get(), name)) {
            QDLogInfo(QStringLiteral("CKFetchRecordZoneChanges: pre-fetch new FileAttachment = %1").arg(name));
            ++*files;
        }
    };
    operation->fetchRecordZoneChangesCompletionBlock = [this, names, files](const QDError &error) {
        if (!error.isNull()) {
            QDLogIncoming(QStringLiteral("QDDataSyncOperation - DataSync has error - %1").arg(error.code()));
            return;
        }
        QDLogInfo(QStringLiteral("QDDataSyncOperation - Pre-fetched recordNames count = %1").arg(names->size()));
        if (m_delegate)
            m_delegate->preFetchDataSyncRecordNames(*names, *files);
    };
    return operation;
}

std::shared_ptr<CloudFetchRecordZoneChangesOperation>
QDCloudKitDataSyncOperation::fetchPrivateZoneChangesWithToken(const ChangeToken &token)
{
    {
        std::lock_guard lock(m_mutex);
        m_createdIDs.clear();
        m_updatedIDs.clear();
        m_fetchedRecords.clear();
        m_takenObjects.clear();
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
        zoneOperationRecordWasChanged(record, tokenExists);
    };
    operation->recordWithIDWasDeletedBlock = [this](const RecordID &recordID, const QString &recordType) {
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
        processCloudKitError(error);
        return;
    }
    if (moreComing) {
        // The fetch asks for every change at once; should the service still hold some back, this fetch's
        // records are kept and a further fetch from the reported token brings the rest before anything is saved.
        auto further = createFetchRecordZoneOperationWithOptions(token, {});
        further->recordChangedBlock = [this](const Record &record) {
            if (confirmCloudKitValidity())
                zoneOperationRecordWasChanged(record, true);
        };
        further->recordWithIDWasDeletedBlock = [this](const RecordID &recordID, const QString &recordType) {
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
    QDError saveError;
    if (!dataSyncOperationComplete(&saveError)) {
        // The records the token covers are not in the store: keep the old token, so the next sync fetches
        // them again, and tell the caller the sync failed.
        callSyncCompletion(saveError);
        return;
    }
    platform::core::UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(), LastDataSyncDateKey);
    const auto info = databaseInfo();
    if (info && info->userCloudDatabase() == platform::cloud::DatabaseScope::Shared)
        setSharedZoneChangeToken(token);
    else
        setPrivateZoneChangeToken(token);
    if (hasSyncCompletionHandler()) {
        callSyncCompletion(QDError());
        QDLogInfo(QStringLiteral("QDCloudDataSync: dataSyncOperationComplete - after calling syncCompletionHandler"));
    }
}

NSManagedObjectQDBase *QDCloudKitDataSyncOperation::localRecord(const QString &cloudKitID)
{
    {
        std::lock_guard lock(m_mutex);
        if (NSManagedObjectQDBase *taken = m_takenObjects.value(cloudKitID))
            return taken;
    }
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
    NSManagedObjectQDBase *object = localRecord(name);
    bool isNew = false;
    if (!object) {
        QDLogIncoming(QStringLiteral("%% Created %1 %%").arg(name));
        context->performAndWait(
            [&] { object = dynamic_cast<NSManagedObjectQDBase *>(context->insertNewObject(type)); });
        if (!object) {
            QDLogError(
                QStringLiteral("QDCloudKitDataSyncOperation - no entity for the record %1 of type %2").arg(name, type));
            return;
        }
        isNew = true;
    }
    if (!isNew) {
        const Record archived = ManagedObjectCloudKit::ckRecordFromEncodedFields(object);
        if (!archived.isNull() && archived.recordChangeTag() == record.recordChangeTag())
            return; // this device's own upload coming back
        QDLogIncoming(QStringLiteral("%% CKFetchRecordZoneChangesOperation: updated object: %1").arg(name));
    }
    {
        std::lock_guard lock(m_mutex);
        m_fetchedRecords.insert(name, record);
        m_takenObjects.insert(name, object);
    }
    NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record);
    std::lock_guard lock(m_mutex);
    QStringList &list = isNew ? m_createdIDs : m_updatedIDs;
    if (!m_createdIDs.contains(name) && !m_updatedIDs.contains(name))
        list.append(name);
}

void QDCloudKitDataSyncOperation::zoneOperationRecordIDWasDeleted(const RecordID &recordID, const QString &recordType)
{
    if (recordType == ShareRecordType)
        return;
    const platform::store::ContextPtr context = privateContext();
    if (!context)
        return;
    const QString name = recordID.recordName();
    NSManagedObjectQDBase *object = localRecord(name);
    if (!object)
        return;
    context->performAndWait([&] {
        QDLogInfo(QStringLiteral("%% CKFetchRecordZoneChangesOperation: remotely deleted %1 %%").arg(name));
        QDLogIncoming(QStringLiteral("%% Deleted %1 %%").arg(name));
        object->setCloudKitRemotelyDeleted(true);
    });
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
    {
        std::lock_guard lock(m_mutex);
        taken = m_takenObjects;
    }
    if (created.isEmpty() && updated.isEmpty()) {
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
    for (const QString &cloudKitID : changed) {
        if (!taken.value(cloudKitID))
            names.append(cloudKitID);
        const Record record = fetched.value(cloudKitID);
        names += ManagedObjectCloudKit::referencedRecordNames(record);
        if (const auto entity = model ? model->entity(record.recordType()) : nullptr)
            ManagedObjectCloudKit::addInverseListsToPrefetch(*entity, record, prefetch);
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
                object, fetched.value(cloudKitID), ManagedObjectCloudKit::UnresolvedReference::LetGo, &known);
        }
    });
}

bool QDCloudKitDataSyncOperation::dataSyncOperationComplete(QDError *error)
{
    QDLogInfo(QStringLiteral("QDCloudDataSync: dataSyncOperationComplete start"));
    QDError saveError;
    saveChangesToPrivateQueueWithError(&saveError);
    if (!saveError.isNull()) {
        if (error)
            *error = saveError;
        return false;
    }
    QDLogInfo(QStringLiteral("QDCloudDataSync: dataSyncOperationComplete - saved changes"));
    if (deletedDuplicateItems() && m_delegate)
        m_delegate->notifyOfDuplicateRecordsToUpload();
    return true;
}

std::shared_ptr<CloudFetchRecordZoneChangesOperation>
QDCloudKitDataSyncOperation::fetchInitialPrivateZoneChangesOperation()
{
    auto operation = createFetchRecordZoneOperationWithOptions(ChangeToken(), {platform::cloud::RecordNameKey});
    LabelAdditions::applyLabelToOperation(operation->configuration(), LabelAdditions::InitialZoneChange);
    // The operation finishes while this fetch still runs; the fetch keeps it alive until it has answered.
    auto self = std::static_pointer_cast<QDCloudKitDataSyncOperation>(shared_from_this());
    operation->recordZoneFetchCompletionBlock = [self](const platform::cloud::RecordZoneID &, const ChangeToken &token,
                                                       bool, const QDError &error) {
        if (!error.isNull()) {
            QDLogIncoming(QStringLiteral("Initial DataSync has error - %1").arg(error.code()));
            self->processCloudKitError(error);
            return;
        }
        setPrivateZoneChangeToken(token);
        self->callSyncCompletion(QDError());
        platform::core::UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(),
                                                                        LastDataSyncDateKey);
    };
    return operation;
}

void QDCloudKitDataSyncOperation::syncSharedZoneChangesWithToken(const ChangeToken &token)
{
    QDLogIncoming(QStringLiteral("DataSync - started Shared sync"));
    m_queue->addOperation(fetchPrivateZoneChangesWithToken(token));
}
