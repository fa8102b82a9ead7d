#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/Entities/CloudDuplicateCheckSupport.h"
#include "QuendelKit/Entities/ContactDetailSupport.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"
#include "QuendelKit/QDCloudKit/QDCloudKeptCopies.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/DiskSync.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/StoreNotifications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QUuid>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <mutex>

using platform::core::NotificationCenter;
using platform::core::QDError;
using platform::store::ManagedObject;
using platform::store::ManagedObjectID;
using platform::store::ObjectChange;
using platform::store::SaveChanges;

namespace {

QVariantList idList(const QList<ManagedObjectID> &ids)
{
    QVariantList list;
    for (const ManagedObjectID &id : ids)
        list.append(QVariant::fromValue(id));
    return list;
}

} // namespace

QDCloudKitOperationsBase::QDCloudKitOperationsBase(platform::store::ContextPtr mainContext,
                                                   platform::store::ContextPtr privateContext,
                                                   std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : m_mainContext(std::move(mainContext)), m_privateContext(std::move(privateContext)),
      m_databaseInfo(std::move(databaseInfo))
{}

QDCloudKitOperationsBase::~QDCloudKitOperationsBase() = default;

std::shared_ptr<QDCloudItemsProcessor> QDCloudKitOperationsBase::duplicateItemsProcessor() const
{
    std::lock_guard lock(m_processorMutex);
    return m_duplicateItemsProcessor;
}

// ---- Save and merge ----

bool QDCloudKitOperationsBase::savePrivateContext(bool remoteCheck, QDError *storeError)
{
    const platform::store::ContextPtr context = m_privateContext;
    if (!context)
        return false;
    bool saved = false;
    context->performAndWait([&] {
        if (!context->hasChanges())
            return;
        platform::core::ScopedObserver observer(platform::store::ManagedObjectContextDidSaveNotification, context.get(),
                                                [this, remoteCheck](const platform::core::Notification &notification) {
                                                    if (remoteCheck)
                                                        privateContextDidChange(notification);
                                                    else
                                                        privateContextDidChangeLocalOnly(notification);
                                                });
        QDError error;
        saved = context->save(&error);
        observer.reset();
        if (!saved) {
            QDLogError(QStringLiteral("🚨🚨 CloudKitOperationsBase: error in saveChangesToPrivateQueue  = %1 🚨🚨")
                           .arg(error.toString()));
            // The store's error rides along as the notification's details (with its code and its whole text); the
            // object is the context.
            QVariantMap details = error.userInfo();
            details.insert(InternalErrorCodeKey, error.code());
            details.insert(InternalErrorTextKey, error.toString());
            NotificationCenter::defaultCenter().post(CloudKitInternalDatabaseErrorNotification, context.get(), details);
            if (storeError)
                *storeError = error;
        }
    });
    return saved;
}

void QDCloudKitOperationsBase::saveChangesToPrivateQueue()
{
    savePrivateContext(true, nullptr);
}

bool QDCloudKitOperationsBase::saveChangesToPrivateQueueWithError(QDError *error)
{
    QDError storeError;
    const bool saved = savePrivateContext(true, &storeError);
    if (!saved && !storeError.isNull() && error)
        *error = QDError(QuendelCloudKitErrorDomain, QDCloudKitErrors::PrivateContextSaveError);
    return saved;
}

void QDCloudKitOperationsBase::saveChangesToPrivateQueueWithoutRemoteCheck()
{
    const platform::store::ContextPtr context = m_privateContext;
    if (!context)
        return;
    // The operation may be gone by the time the queue runs the save; the merge needs only the main context.
    const platform::store::ContextPtr mainContext = m_mainContext;
    context->perform([context, mainContext] {
        platform::core::ScopedObserver observer(
            platform::store::ManagedObjectContextDidSaveNotification, context.get(),
            [mainContext](const platform::core::Notification &notification) {
                if (mainContext)
                    mainContext->performAndWait(
                        [&] { mainContext->mergeChangesFromContextDidSaveNotification(notification); });
            });
        QDError error;
        if (!context->save(&error))
            QDLogError(QStringLiteral("🚨🚨 error in saving CloudKitOperationsBase withoutRemoteCheck = %1 🚨🚨")
                           .arg(error.toString()));
    });
}

void QDCloudKitOperationsBase::privateContextDidChange(const platform::core::Notification &notification)
{
    if (!m_mainContext)
        return;
    m_mainContext->performAndWait([&] {
        m_mainContext->mergeChangesFromContextDidSaveNotification(notification);
        if (m_hasRemoteChanges)
            checkForRemoteChangesInNotification(notification);
    });
}

void QDCloudKitOperationsBase::privateContextDidChangeLocalOnly(const platform::core::Notification &notification)
{
    if (!m_mainContext)
        return;
    m_mainContext->performAndWait([&] { m_mainContext->mergeChangesFromContextDidSaveNotification(notification); });
}

// ---- Remote-change check ----

void QDCloudKitOperationsBase::checkForRemoteChangesInNotification(const platform::core::Notification &notification)
{
    auto processor = std::make_shared<QDCloudItemsProcessor>(m_mainContext);
    {
        std::lock_guard lock(m_processorMutex);
        m_duplicateItemsProcessor = processor;
    }
    // The contact lists carry the main context's objects: their observers use them on the main thread, long
    // after this operation's private context is gone.
    ManagedObject::ObjectList added;
    ManagedObject::ObjectList updatedContacts;
    ManagedObject::ObjectList deletedContacts;
    const auto mainObject = [this](ManagedObject *object) -> ManagedObject * {
        return m_mainContext ? m_mainContext->objectWithID(object->objectID()) : nullptr;
    };

    const ManagedObject::ObjectList inserted =
        notification.userInfo.value(platform::store::InsertedObjectsKey).value<ManagedObject::ObjectList>();
    const ManagedObject::ObjectList updated =
        notification.userInfo.value(platform::store::UpdatedObjectsKey).value<ManagedObject::ObjectList>();

    for (ManagedObject *object : inserted) {
        auto *record = dynamic_cast<NSManagedObjectQDBase *>(object);
        if (!record)
            continue;
        record->handleCloudKitInserted();
        if (dynamic_cast<Person *>(record)) {
            if (ManagedObject *contact = mainObject(record))
                added.append(contact);
        }
        checkObjectForPrivateGroups(record, InsertedKey);
        checkObjectForTitles(record, InsertedKey);
        checkObjectForPersonAddress(record, InsertedKey);
        checkObjectForPersonRelatedUpdates(record, InsertedKey);
    }

    QHash<QString, QList<ManagedObjectID>> remotelyDeleted;
    QSet<ManagedObjectID> remotelyDeletedIDs;
    for (ManagedObject *object : updated) {
        auto *record = dynamic_cast<NSManagedObjectQDBase *>(object);
        if (!record)
            continue;
        if (record->cloudKitRemotelyDeleted()) {
            remotelyDeleted[record->objectID().entityName()].append(record->objectID());
            remotelyDeletedIDs.insert(record->objectID());
            record->handleCloudKitDeleted();
            if (dynamic_cast<Person *>(record)) {
                if (ManagedObject *contact = mainObject(record))
                    deletedContacts.append(contact);
            }
            checkObjectForPrivateGroups(record, DeletedKey);
            checkObjectForTitles(record, DeletedKey);
            checkObjectForPersonAddress(record, DeletedKey);
            checkObjectForPersonRelatedUpdates(record, DeletedKey);
        } else {
            record->handleCloudKitUpdated();
            if (dynamic_cast<Person *>(record)) {
                if (ManagedObject *contact = mainObject(record))
                    updatedContacts.append(contact);
            }
            if (dynamic_cast<UserFields *>(record) || dynamic_cast<CurrencyData *>(record) ||
                dynamic_cast<FormFieldsList *>(record)) {
                NotificationCenter::defaultCenter().post(UpdatedUserFieldDerivativeObjectNotification, record,
                                                         {{KeyKey, UpdatedKey}});
            }
            if (auto *listItem = dynamic_cast<FormFieldsList *>(record)) {
                FormFields *target = listItem->targetfield();
                if (target && target->formFieldName() == QStringLiteral("Pin Color")) {
                    FormFields *pinColor = FormFields::getPinColorFieldWithMOC(m_privateContext.get());
                    FormFieldsList *pinDefault = pinColor ? pinColor->listdefault() : nullptr;
                    FormFieldsList *targetDefault = target->listdefault();
                    const QString defaultValue = pinDefault ? pinDefault->fieldListAlternateValue() : QString();
                    const QString targetValue = targetDefault ? targetDefault->fieldListAlternateValue() : QString();
                    if (defaultValue != listItem->fieldListAlternateValue() && !targetValue.isEmpty())
                        NotificationCenter::defaultCenter().post(UpdatedPinColorUserFieldNotification, nullptr,
                                                                 {{DefaultPinColorChangeKey, defaultValue}});
                }
            }
            checkObjectForPersonAddress(record, UpdatedKey);
            checkObjectForPersonRelatedUpdates(record, UpdatedKey);
        }
        checkObjectForPrivateGroups(record, UpdatedKey);
        checkObjectForTitles(record, UpdatedKey);
    }

    if (!updated.isEmpty())
        deleteRemoteObjectsLocallyWithDictionary(remotelyDeleted);

    // The change dictionary: the save's details, with the records that arrived deleted moved from the updated
    // records to the deleted ones.
    QVariantMap changeDictionary = notification.userInfo;
    SaveChanges changes;
    if (const auto saved = SaveChanges::fromNotification(notification)) {
        changes.inserted = saved->inserted;
        changes.deleted = saved->deleted;
        for (const ObjectChange &change : saved->updated) {
            if (remotelyDeletedIDs.contains(change.objectID)) {
                ObjectChange deletion = change;
                deletion.object = nullptr;
                changes.deleted.push_back(deletion);
            } else {
                ObjectChange update = change;
                update.object = nullptr;
                changes.updated.push_back(update);
            }
        }
        for (ObjectChange &change : changes.inserted)
            change.object = nullptr;
        for (ObjectChange &change : changes.deleted)
            change.object = nullptr;
    }
    changeDictionary.insert(platform::store::ChangesKey,
                            QVariant::fromValue(std::make_shared<const SaveChanges>(changes)));
    changeDictionary.remove(platform::store::InsertedObjectsKey);
    changeDictionary.remove(platform::store::UpdatedObjectsKey);
    changeDictionary.remove(platform::store::DeletedObjectsKey);
    for (const auto &[key, ids] :
         {std::pair{InsertedKey, changes.insertedIDs()}, std::pair{UpdatedKey, changes.updatedIDs()},
          std::pair{DeletedKey, changes.deletedIDs()}}) {
        if (ids.isEmpty()) {
            changeDictionary.remove(key);
            continue;
        }
        changeDictionary.insert(key, idList(ids));
    }
    changeDictionary.insert(platform::store::InsertedObjectsKey, idList(changes.insertedIDs()));
    changeDictionary.insert(platform::store::UpdatedObjectsKey, idList(changes.updatedIDs()));
    changeDictionary.insert(platform::store::DeletedObjectsKey, idList(changes.deletedIDs()));

    // What the hooks or the duplicate removal changed goes through a save of its own, after this one.
    if (m_privateContext && m_privateContext->hasChanges())
        saveChangesToPrivateQueueWithoutRemoteCheck();

    QDCloudKeptCopies::Notes kept;
    {
        std::lock_guard lock(m_processorMutex);
        kept.swap(m_keptByRemoval);
    }
    if (processor->hasUnsavedRows()) {
        QDError error;
        processor->saveOperationContextWithError(&error);
        if (!error.isNull()) {
            QDLogError(QStringLiteral("🚨🚨 duplicateItemsProcessor saveOperationContextWithError error = %1 🚨🚨")
                           .arg(error.toString()));
        } else {
            m_deletedDuplicateItems = true;
            // Only removals on their way to the cloud are noted: the note waits for the cloud to list them.
            if (!kept.isEmpty() && !QDCloudKeptCopies::note(m_privateContext.get(), kept, &error))
                QDLogError(QStringLiteral("🚨🚨 the copies kept in place of removed duplicates could not be noted = "
                                          "%1 🚨🚨")
                               .arg(error.toString()));
        }
    }

    const void *mainContext = m_mainContext.get();
    platform::core::dispatchAsyncMain([changeDictionary, added, updatedContacts, deletedContacts, mainContext] {
        QDLogInfo(QStringLiteral("---- QDCloudKit: privateContextDidChange ---- sending notification to update"));
        NotificationCenter &center = NotificationCenter::defaultCenter();
        center.post(RefreshAllViewsAfterCloudChangesNotification, nullptr, changeDictionary);
        center.post(CloudKitChangeForObjectIDNotification, nullptr, changeDictionary);
        if (!added.isEmpty() || !updatedContacts.isEmpty() || !deletedContacts.isEmpty())
            center.post(PersonCloudChangeNotification, mainContext,
                        {{AddedContactsKey, QVariant::fromValue(added)},
                         {UpdatedContactsKey, QVariant::fromValue(updatedContacts)},
                         {DeletedContactsKey, QVariant::fromValue(deletedContacts)}});
    });
}

void QDCloudKitOperationsBase::checkObjectForPrivateGroups(ManagedObject *object, const QString &key)
{
    if (dynamic_cast<PrivateGroups *>(object))
        NotificationCenter::defaultCenter().post(PrivateGroupCloudChangedNotification, object, {{KeyKey, key}});
}

void QDCloudKitOperationsBase::checkObjectForTitles(ManagedObject *object, const QString &key)
{
    if (dynamic_cast<LogTitle *>(object) || dynamic_cast<ToDoTitle *>(object))
        NotificationCenter::defaultCenter().post(LogToDoTitleAddedNotification, object, {{KeyKey, key}});
}

void QDCloudKitOperationsBase::checkObjectForPersonAddress(ManagedObject *object, const QString &key)
{
    if (!dynamic_cast<PersonAddress *>(object))
        return;
    const void *sender = object;
    if (key == UpdatedKey && m_mainContext)
        sender = m_mainContext->objectWithID(object->objectID());
    NotificationCenter::defaultCenter().post(PersonAddressCloudUpdateNotification, sender, {{KeyKey, key}});
}

void QDCloudKitOperationsBase::checkObjectForPersonRelatedUpdates(ManagedObject *object, const QString &key)
{
    if (key == InsertedKey) {
        auto *detail = dynamic_cast<CloudDuplicateCheckSupport *>(object);
        auto *record = dynamic_cast<NSManagedObjectQDBase *>(object);
        if (!detail || !record)
            return;
        if (detail->checkIfDuplicateRecord()) {
            QDLogInfo(QStringLiteral("checkObjectForPersonRelatedUpdates - duplicate detected for %1")
                          .arg(record->cloudKitID()));
            // The copies the removal chooses among, read once: the newest goes (as duplicateRecordToRemove answers),
            // and only in favour of one that stays. The copy kept may be arriving deleted in this very download (its
            // user deleted it, keeping the other), or the copy chosen may be arriving deleted itself.
            const QList<ManagedObject *> equal = detail->duplicateRecords();
            ManagedObject *duplicate = contact_detail::newestOfDuplicates(equal);
            auto *duplicateRecord = dynamic_cast<NSManagedObjectQDBase *>(duplicate);
            const bool twinStays =
                duplicateRecord && !duplicateRecord->cloudKitRemotelyDeleted() &&
                std::any_of(equal.cbegin(), equal.cend(), [duplicate](ManagedObject *copy) {
                    const auto *twin = dynamic_cast<NSManagedObjectQDBase *>(copy);
                    return copy != duplicate && twin && !twin->cloudKitRemotelyDeleted();
                });
            if (duplicateRecord && !twinStays) {
                QDLogInfo(QStringLiteral("checkObjectForPersonRelatedUpdates - %1 is left alone: it, or every copy "
                                         "equal to it, is being deleted")
                              .arg(duplicateRecord->cloudKitID()));
                duplicate = nullptr;
            }
            if (duplicate) {
                const QString cloudKitID = duplicateRecord ? duplicateRecord->cloudKitID() : QString();
                QDLogInfo(QStringLiteral("QDDataSyncOperation: checkObjectForPersonRelatedUpdates - deleting duplicate "
                                         "record = %1")
                              .arg(cloudKitID));
                if (const auto processor = duplicateItemsProcessor()) {
                    processor->deleteObjectWithEntityName(duplicate->objectID().entityName(), duplicate->objectID(),
                                                          cloudKitID);
                    // Another device's user may delete the copy kept here meanwhile, keeping this one.
                    const QStringList kept = QDCloudKeptCopies::copiesKeptFor(duplicate, equal);
                    if (!kept.isEmpty()) {
                        std::lock_guard lock(m_processorMutex);
                        m_keptByRemoval.insert(cloudKitID, kept);
                    }
                }
                if (platform::store::ManagedObjectContext *context = duplicate->managedObjectContext())
                    context->deleteObject(duplicate);
                QDLogInfo(
                    QStringLiteral("QDDataSyncOperation: checkObjectForPersonRelatedUpdates - after deleting object"));
            }
        }
        if (!record->isDeleted()) {
            Person *person = nullptr;
            if (auto *phone = dynamic_cast<Phones *>(object))
                person = phone->person();
            else if (auto *email = dynamic_cast<Emails *>(object))
                person = email->person();
            else if (auto *address = dynamic_cast<PersonAddress *>(object))
                person = address->person();
            else if (auto *website = dynamic_cast<PersonWebsite *>(object))
                person = website->person();
            if (person)
                record->handleCloudKitInserted();
            else
                QDLogInfo(QStringLiteral("Person not updated yet ... save it for linking later?"));
        }
        return;
    }
    Person *person = nullptr;
    const void *sender = nullptr;
    if (auto *contact = dynamic_cast<Person *>(object)) {
        person = contact;
        sender = contact;
    } else if (auto *phone = dynamic_cast<Phones *>(object)) {
        person = phone->person();
    } else if (auto *email = dynamic_cast<Emails *>(object)) {
        person = email->person();
    } else if (auto *address = dynamic_cast<PersonAddress *>(object)) {
        person = address->person();
    } else if (auto *website = dynamic_cast<PersonWebsite *>(object)) {
        person = website->person();
    } else if (auto *info = dynamic_cast<PersonInfo *>(object)) {
        person = info->person();
    } else {
        return;
    }
    if (!person)
        return;
    NotificationCenter::defaultCenter().post(PersonContactInfoCloudChangeNotification, sender ? sender : person,
                                             {{KeyKey, UpdatedObjectKey}});
}

// ---- Batch deletion ----

namespace {
std::function<void()> &afterMembersReadHook()
{
    static std::function<void()> hook;
    return hook;
}

std::function<void(const QString &)> &afterDeletionStoredHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

void QDCloudKitOperationsBase::setAfterDeletionStoredHookForTesting(std::function<void(const QString &note)> hook)
{
    afterDeletionStoredHook() = std::move(hook);
}

void QDCloudKitOperationsBase::setAfterMembersReadHookForTesting(std::function<void()> hook)
{
    afterMembersReadHook() = std::move(hook);
}

void QDCloudKitOperationsBase::deleteRemoteObjectsLocallyWithDictionary(
    const QHash<QString, QList<ManagedObjectID>> &objects)
{
    if (objects.isEmpty() || !m_privateContext)
        return;
    const platform::store::ContextPtr privateContext = m_privateContext;
    const platform::store::ContextPtr mainContext = m_mainContext;
    privateContext->perform([objects, privateContext, mainContext] {
        // What cannot be deleted now stays marked in the store; the sync that brought the deletion takes it again
        // before it moves its change token on.
        deleteRemoteObjectsNow(privateContext, mainContext, objects, nullptr);
    });
}

bool QDCloudKitOperationsBase::deleteRecordsLeftMarkedDeleted(const platform::store::ContextPtr &privateContext,
                                                              const platform::store::ContextPtr &mainContext,
                                                              QDError *error)
{
    if (!privateContext || !privateContext->persistentStoreCoordinator())
        return true;
    bool deleted = true;
    privateContext->performAndWait([&] {
        const auto model = privateContext->persistentStoreCoordinator()->managedObjectModel();
        if (!model)
            return;
        QHash<QString, QList<ManagedObjectID>> marked;
        for (const auto &entity : model->entities()) {
            if (!entity->attribute(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey))
                continue;
            platform::store::FetchRequest request(entity->name());
            request.setPredicate(
                platform::store::Predicate::equal(NSManagedObjectQDBase::CloudKitRemotelyDeletedKey, true));
            request.setIncludesPendingChanges(false);
            const QList<ManagedObjectID> ids = privateContext->executeFetchRequestForIDs(request);
            if (!ids.isEmpty())
                marked.insert(entity->name(), ids);
        }
        if (marked.isEmpty())
            return;
        QDLogInfo(QStringLiteral("deleteRemoteObjectsLocally: records of %1 kinds were left marked as deleted in the "
                                 "cloud: deleted now")
                      .arg(marked.size()));
        deleted = deleteRemoteObjectsNow(privateContext, mainContext, marked, error);
    });
    return deleted;
}

bool QDCloudKitOperationsBase::deleteRemoteObjectsNow(const platform::store::ContextPtr &privateContext,
                                                      const platform::store::ContextPtr &mainContext,
                                                      const QHash<QString, QList<ManagedObjectID>> &given,
                                                      QDError *failure)
{
    // A batch deletion passes by the delete rules: what a deleted record owns by a cascading relationship
    // goes along here, read as the store has it now. The other device deleted what it knew of; a
    // member only this device knew (a log added here while the contact was being deleted there) would
    // otherwise stay behind without its owner, here and in the cloud, so its deletion is sent too.
    QHash<QString, QList<ManagedObjectID>> objects = given;
    QSet<ManagedObjectID> going;
    QList<ManagedObjectID> toVisit;
    for (const QList<ManagedObjectID> &ids : std::as_const(objects))
        for (const ManagedObjectID &id : ids)
            if (!going.contains(id)) {
                going.insert(id);
                toVisit.append(id);
            }
    struct Taken
    {
        QString entityName;
        ManagedObjectID objectID;
        QString cloudKitID;
    };
    QList<Taken> takenAlong;
    // Queues the cloud deletions of records that go here along with the deleted ones.
    const auto queueCloudDeletions = [&](const QList<Taken> &records, const QString &why) {
        if (records.isEmpty() || !mainContext)
            return true;
        auto processor = QDCloudItemsProcessor::initWithMainContext(mainContext);
        for (const Taken &taken : records) {
            QDLogIncoming(QStringLiteral("%% Deleted %1 (%2) %%").arg(taken.cloudKitID, why));
            processor->deleteObjectWithEntityName(taken.entityName, taken.objectID, taken.cloudKitID);
        }
        QDError queueError;
        processor->saveOperationContextWithError(&queueError);
        if (queueError.isNull())
            return true;
        QDLogError(QStringLiteral("deleteRemoteObjectsLocally: the deletions of records that went along (%1) could "
                                  "not be queued = %2")
                       .arg(why, queueError.toString()));
        if (failure && failure->isNull())
            *failure = queueError;
        return false;
    };
    while (!toVisit.isEmpty()) {
        ManagedObject *owner = privateContext->existingObjectWithID(toVisit.takeFirst());
        if (!owner)
            continue;
        for (const platform::store::RelationshipDescription &relationship : owner->entity()->relationships()) {
            if (relationship.deleteRule != platform::store::DeleteRule::Cascade)
                continue;
            for (ManagedObject *member : privateContext->membersInStore(owner, relationship.name)) {
                if (!member || going.contains(member->objectID()))
                    continue;
                going.insert(member->objectID());
                toVisit.append(member->objectID());
                objects[member->entity()->name()].append(member->objectID());
                auto *record = dynamic_cast<NSManagedObjectQDBase *>(member);
                if (record && !record->cloudKitID().isEmpty())
                    takenAlong.append({member->entity()->name(), member->objectID(), record->cloudKitID()});
            }
        }
    }
    // A batch deletion passes by the records' own deletion, which takes an attachment's or a picture's
    // file off the disk: their files are noted now and removed once the records are gone.
    NamedFiles files;
    for (const QString &entity : {FileAttachments::EntityName, PersonImage::EntityName})
        for (const ManagedObjectID &id : objects.value(entity))
            PendingFileRemovals::noteFileOf(privateContext->existingObjectWithID(id), files);
    if (afterMembersReadHook())
        afterMembersReadHook()();
    const QString noted = PendingFileRemovals::note(files);
    const auto forget = qScopeGuard([&noted] { PendingFileRemovals::forget(noted); });
    // What goes along is queued for the cloud before it goes here: cut off between the two, the next try reads
    // the members again and queues them again, while the other way round they would be gone here and never sent.
    if (!queueCloudDeletions(takenAlong, QStringLiteral("its owner was deleted on another device")))
        return false;
    QList<ManagedObjectID> deletedIDs;
    QList<Taken> slippedIn;
    bool allDeleted = true;
    // The members read above may not be all: a save between that read and this deletion can give a deleted
    // record a new member (a log added, or moved there from another contact). The store takes those along in
    // the deletion's own transaction, and tells the cloud identity of each and the file each attachment or
    // picture among them named.
    // Every entity names the cloud identity first, so the file name is always the second text (the store gives
    // back an empty text for an attribute an entity lacks).
    QHash<QString, QStringList> memberTexts;
    for (const auto &entity : privateContext->persistentStoreCoordinator()->managedObjectModel()->entities())
        memberTexts.insert(entity->name(), {NSManagedObjectQDBase::CloudKitIDKey});
    memberTexts[FileAttachments::EntityName].append(QStringLiteral("fileName"));
    memberTexts[PersonImage::EntityName].append(QStringLiteral("fullImageFileName"));
    for (auto entity = objects.constBegin(); entity != objects.constEnd(); ++entity) {
        platform::store::BatchDeleteRequest request(entity.value());
        request.setResultType(platform::store::BatchResultType::ObjectIDs);
        request.setDeletesCascadingMembers(true);
        request.setMemberTextsToReturn(memberTexts);
        QDError error;
        const platform::store::BatchResult result = privateContext->executeBatchDelete(request, &error);
        if (result.ok) {
            deletedIDs.append(result.objectIDs);
        } else {
            QDLogError(QStringLiteral("deleteRemoteObjectsLocally: %1 - %2").arg(entity.key(), error.toString()));
            if (failure && failure->isNull())
                *failure = error.isNull() ? QDError::withDescription(QStringLiteral("QuendelErrorDomain"), 1,
                                                                     QStringLiteral("A deletion was not stored"))
                                          : error;
            allDeleted = false;
        }
        for (const auto &[member, texts] : result.memberTexts) {
            if (going.contains(member) || !member.entity())
                continue;
            const QString cloudKitID = texts.value(0);
            if (!cloudKitID.isEmpty())
                slippedIn.append({member.entity()->name(), member, cloudKitID});
            if (const QString fileName = texts.value(1); FileAttachments::isSafeFileName(fileName))
                files.append({member.entity()->name(), fileName});
        }
    }
    // Their copies in the cloud (a member moved here kept its old owner there) go too, as for the members read
    // before. Queued only now that they are known: a program stopped before this leaves them in the cloud,
    // where a copy that names the deleted record is still taken away by every device that receives it.
    if (!queueCloudDeletions(slippedIn, QStringLiteral("saved to a record deleted on another device")))
        allDeleted = false;
    if (deletedIDs.isEmpty())
        return allDeleted;
    if (afterDeletionStoredHook())
        afterDeletionStoredHook()(noted);
    PendingFileRemovals::removeFilesNoLongerNamed(privateContext.get(), files, deletedIDs);
    QDLogInfo(
        QStringLiteral("deleteRemoteObjectsLocally:  before merge: deletedIDs.count = %1").arg(deletedIDs.size()));
    SaveChanges changes;
    for (const ManagedObjectID &id : deletedIDs) {
        ObjectChange change;
        change.objectID = id;
        changes.deleted.push_back(change);
    }
    // The private context still holds the records it marked; they are gone from the store now.
    privateContext->mergeChanges(changes);
    if (!mainContext)
        return allDeleted;
    mainContext->perform([mainContext, changes] {
        mainContext->mergeChanges(changes);
        if (!mainContext->hasChanges())
            return;
        QDError error;
        if (!mainContext->save(&error))
            QDLogError(QStringLiteral("error after main context = %1").arg(error.toString()));
    });
    return allDeleted;
}

// ---- Long-lived operations ----

namespace {

// The kept identifiers are one list in the defaults, read, changed and written back: a request being answered
// and the next one being sent change it at the same time, and neither may write back a list without the other's
// change.
std::mutex &longLivedIDsMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

QStringList QDCloudKitOperationsBase::longLivedOperationIDs()
{
    QStringList ids;
    for (const QVariant &id :
         platform::core::UserDefaults::standardUserDefaults()->arrayForKey(LongLivedOperationIDKey))
        ids.append(id.toString());
    return ids;
}

void QDCloudKitOperationsBase::saveLongLivedOperationID(const QString &operationID)
{
    QDLogInfo(QStringLiteral("QDCloudKitOperationBase: saveLongLivedOperationID - %1").arg(operationID));
    const std::lock_guard lock(longLivedIDsMutex());
    QStringList ids = longLivedOperationIDs();
    if (!ids.contains(operationID))
        ids.append(operationID);
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    QVariantList stored;
    for (const QString &id : std::as_const(ids))
        stored.append(id);
    // Written by the defaults' own writer, not here: an upload keeps and forgets an identifier for each of its
    // requests, and its answers should not wait for the disk each time. A run that ends before the write loses
    // nothing, as the service lists the requests it keeps and the next launch asks it.
    defaults->setObjectsLater(
        {{LongLivedOperationIDKey, stored}, {LongLivedOperationTimeKey, platform::core::Clock::now()}});
}

void QDCloudKitOperationsBase::removeLongLivedOperationID(const QString &operationID)
{
    QDLogInfo(QStringLiteral("QDCloudKitOperationBase: removeLongLivedOperationID - %1").arg(operationID));
    {
        const std::lock_guard lock(longLivedIDsMutex());
        QStringList ids = longLivedOperationIDs();
        ids.removeAll(operationID);
        const auto defaults = platform::core::UserDefaults::standardUserDefaults();
        QVariantList stored;
        for (const QString &id : std::as_const(ids))
            stored.append(id);
        // A run that ends before the write asks the service for this identifier again at the next launch,
        // and the service answers that it keeps no such request.
        defaults->setObjectsLater({{LongLivedOperationIDKey, stored}, {LongLivedOperationTimeKey, QVariant()}});
    }
    const auto container = m_databaseInfo ? m_databaseInfo->defaultQDCloudKitContainer() : nullptr;
    if (!container)
        return;
    QDError error;
    if (!container->removeLongLivedOperation(operationID, &error) &&
        !platform::cloud::CloudErrors::isCloudError(error, platform::cloud::UnknownItem))
        QDLogError(QStringLiteral("QDCloudKitOperationBase: removeLongLivedOperationID - %1 - %2")
                       .arg(operationID, error.toString()));
}

QDError QDCloudKitOperationsBase::processCloudKitError(const QDError &error)
{
    return QDCloudKitErrors::processCloudKitError(error);
}
