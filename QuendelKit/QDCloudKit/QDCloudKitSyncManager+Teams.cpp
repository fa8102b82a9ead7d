// A shared team: one account owns a team whose records live in a shared zone of its private database and
// shares that zone; other accounts accept the share and sync the zone through their shared database. The team
// on the public database (an administrator adding accounts to it) is kept here too. Nothing of the program
// starts these operations; they answer their caller's completion with the service's own errors (a cloud
// that cannot share refuses each share call).

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordZonesOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QFile>

#include <atomic>
#include <mutex>
#include <optional>

using platform::core::BlockOperation;
using platform::core::Operation;
using platform::core::QDError;
using platform::core::UserDefaults;
namespace cloud = platform::cloud;

// ---- The team on the public database ----

bool QDCloudKitSyncManager::verifyUserCanJoinGroupWithRecord(const cloud::Record &userRecord)
{
    // The tests run from the cheapest refusal on: no record, then a record without a team
    // identifier, and last the account status.
    if (userRecord.isNull())
        return false;
    if (userRecord.value(TeamUDIDField).toString().isEmpty())
        return false;
    // Any status other than 0 passes. An account added by addToUserWithRecordID carries 1 and may
    // join; a record whose status was set back to 0 is refused even though it still names a team.
    return userRecord.value(AccountStatusField).toInteger() != 0;
}

// Joining keeps the administrator flag of the fetched record in the user defaults, where
// addToUserWithRecordID reads it to decide whether this account may add others. No request is sent
// to the service here, and the handler runs before this method returns, with a null error.
void QDCloudKitSyncManager::userJoinGroupWithRecord(const cloud::Record &userRecord,
                                                    std::function<void(const QDError &error)> handler)
{
    // The subscriptions of the team's database are made ready; whoever joins runs them when it moves over.
    const auto subscriptions = operationsToChangeUserSubscriptionsForNewDatabase(databaseInfo());
    Q_UNUSED(subscriptions);
    UserDefaults::standardUserDefaults()->setBool(userRecord.value(IsTeamAdministratorField).toInteger() != 0,
                                                  IsPublicTeamAdministratorKey);
    if (handler)
        handler(QDError());
}

// Gives a save operation with empty record lists, already aimed at the current container and
// database. The caller fills in the records before the operation runs and may override the target,
// as addToUserWithRecordID does. Without database information the operation keeps the target it
// was constructed with.
std::shared_ptr<CloudModifyRecordsOperation> QDCloudKitSyncManager::makeModifyOperation()
{
    auto operation = std::make_shared<CloudModifyRecordsOperation>(QList<cloud::Record>(), QList<cloud::RecordID>());
    if (const InfoPtr info = databaseInfo()) {
        operation->setContainer(info->defaultQDCloudKitContainer());
        // An information object that names no database of its own counts as the private one.
        operation->setDatabase(info->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    }
    return operation;
}

void QDCloudKitSyncManager::addUserToTeamWithUserDiscoveredIdentity(const cloud::RecordID &userRecordID,
                                                                    std::function<void(const QDError &error)> handler)
{
    addToUserWithRecordID(userRecordID, std::move(handler));
}

// Works as two chained operations: the fetch reads the account's record and the team's record, its
// completion edits the account and hands both to the save, and the save's completion reports to
// the caller. The account to add must already have a record in the public database, since a
// missing one ends as UnknownItem.
void QDCloudKitSyncManager::addToUserWithRecordID(const cloud::RecordID &userRecordID,
                                                  std::function<void(const QDError &error)> handler)
{
    const auto defaults = UserDefaults::standardUserDefaults();
    if (!defaults->boolForKey(IsPublicTeamAdministratorKey))
        return;
    const InfoPtr info = databaseInfo();
    const cloud::RecordID teamRecordID(defaults->stringForKey(PublicTeamIDKey));
    // Both records come in one request, so the completion sees them together and can tell a
    // missing team from a missing user without a second round trip.
    auto fetch = std::make_shared<CloudFetchRecordsOperation>(QList<cloud::RecordID>{userRecordID, teamRecordID});
    fetch->setContainer(info ? info->defaultQDCloudKitContainer() : QDCloudKitDatabaseInformation::containerIfOpen());
    fetch->setDatabase(cloud::DatabaseScope::Public);
    fetch->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    auto save = makeModifyOperation();
    // The records were read from the public database, and go back there.
    save->setContainer(fetch->container());
    save->setDatabase(cloud::DatabaseScope::Public);
    // Just the changed keys go to the service, so fields of the account that are not set below are
    // not overwritten with the values read a moment ago.
    save->setSavePolicy(cloud::SavePolicy::ChangedKeys);
    auto finish = std::make_shared<std::function<void(const QDError &)>>(std::move(handler));
    // Carries a failed fetch over to the save's completion. The save runs even when the fetch
    // failed, because a dependency orders operations and does not ask for success, and with
    // nothing to send it may end without an error of its own.
    auto failed = std::make_shared<QDError>();
    // The save depends on the fetch, so a strong pointer from the fetch's block back to the save
    // could keep the two alive through each other.
    const std::weak_ptr<CloudModifyRecordsOperation> weakSave = save;
    fetch->fetchRecordsCompletionBlock = [=](const QHash<cloud::RecordID, cloud::Record> &found, const QDError &error) {
        auto target = weakSave.lock();
        cloud::Record user = found.value(userRecordID);
        const cloud::Record team = found.value(teamRecordID);
        if (!error.isNull() || user.isNull() || team.isNull()) {
            // The save then sends nothing and reports this error.
            *failed = !error.isNull() ? error : cloud::CloudErrors::make(cloud::UnknownItem);
            return;
        }
        // The team identifier is copied from the team record as the service holds it now. Together
        // with status 1 this is just what verifyUserCanJoinGroupWithRecord asks for; the
        // administrator flag 0 makes the new account an ordinary member.
        user.setValue(TeamUDIDField, team.value(TeamUDIDField));
        user.setValue(IsTeamAdministratorField, qint64(0));
        user.setValue(AccountStatusField, qint64(1));
        // Action None means that deleting the team record does not delete the account records that
        // point to it.
        user.setValue(PublicTeamField, cloud::Reference(team.recordID(), cloud::Reference::Action::None));
        if (target)
            target->setRecordsToSave({user, team});
    };
    save->modifyRecordsCompletionBlock = [finish, failed](const QList<cloud::Record> &, const QList<cloud::RecordID> &,
                                                          const QDError &error) {
        const QDError result = !failed->isNull() ? *failed : error;
        if (!result.isNull())
            QDLogError(QStringLiteral("🚨🚨 Error in CKModifyRecordsOperation for addUserToTeam = %1 🚨🚨")
                           .arg(result.toString()));
        // A failure is the caller's to know as well: it is handed on, never taken for a success.
        if (*finish)
            (*finish)(result);
    };
    // The dependency must be in place before the operations are queued: the save's record list is
    // filled by the fetch's completion and would otherwise still be empty when it starts.
    save->addDependency(fetch);
    m_publicOperationQueue->addOperations({fetch, save}, false);
}

// ---- The shared team of the private database ----

namespace {

// The icon given with a share, for whoever is shown the invitation; none when the program carries no such icon.
QByteArray shareThumbnail()
{
    QFile icon(QStringLiteral(":/AppIcon-iphone.png"));
    return icon.open(QIODevice::ReadOnly) ? icon.readAll() : QByteArray();
}

// Prefers the container of the given information and falls back to the program's own. The result
// can still be null, so callers that talk to the container directly test it first.
QDCloudKitDatabaseInformation::ContainerPtr containerOf(const QDCloudKitSyncManager::InfoPtr &info)
{
    if (info && info->defaultQDCloudKitContainer())
        return info->defaultQDCloudKitContainer();
    return QDCloudKitDatabaseInformation::containerWithIdentifier();
}

} // namespace

void QDCloudKitSyncManager::lookupExistingSharedTeamsWithCompletion(
    std::function<void(const QList<cloud::Share> &shares, const QDError &error)> handler)
{
    const InfoPtr info = databaseInfo();
    // The scope is read here, on the caller's thread, and captured by value, so a later change of
    // the manager's database information does not redirect a query already queued.
    const cloud::DatabaseScope database =
        info && info->userCloudDatabase() ? *info->userCloudDatabase() : cloud::DatabaseScope::Private;
    // The share query blocks until the service answers, which is why it runs inside an operation.
    // The handler is called on that operation's thread, not moved to the main one.
    auto query = BlockOperation::create([info, database, handler = std::move(handler)] {
        const auto container = containerOf(info);
        cloud::SharesResult result;
        if (!container)
            result.error = CloudDatabaseOperation::noContainerError();
        else
            result = container->queryShares(database);
        if (!result.error.isNull()) {
            QDLogError(QStringLiteral("🚨🚨 lookupExistingSharedTeams error = %1 🚨🚨").arg(result.error.toString()));
            if (handler)
                handler({}, result.error);
            return;
        }
        QList<cloud::Share> found;
        // The as_const keeps the loop from detaching, and so copying, the shared list.
        for (const cloud::Share &share : std::as_const(result.shares)) {
            // Shares of the account's own private zone are not teams. With one share in
            // PrivateZoneName and one in SharedZoneName, the handler receives just the second; if
            // only the first exists it receives an empty list and no error.
            if (share.recordID.zoneID().zoneName() == QDCloudKitDatabaseInformation::PrivateZoneName)
                continue;
            QDLogInfo(QStringLiteral("lookupExistingSharedTeams - record found = %1").arg(share.recordID.toString()));
            found.append(share);
        }
        if (handler)
            handler(found, QDError());
    });
    query->setName(QStringLiteral("lookupExistingSharedTeamsOperation"));
    m_operationQueue->addOperation(query);
}

// Queues a chain of four operations: create the zone, save team record and share, upload the
// store, and a last check. Each step leaves its result in the shared Team object, and the next one
// finds nothing there and returns if the step before it failed. The manager's own database
// information is switched over only at the very end, so a failure on the way leaves this device in
// its former state.
void QDCloudKitSyncManager::createNewSharedTeamWithCompletion(
    std::function<void(const cloud::Share &share, const QDError &error)> handler)
{
    const InfoPtr current = databaseInfo();
    const auto container = containerOf(current);
    const cloud::DatabaseScope database =
        current && current->userCloudDatabase() ? *current->userCloudDatabase() : cloud::DatabaseScope::Private;
    // Copies of the end function are captured by many blocks; the shared pointer makes them all
    // refer to one handler instead of copying it and whatever it holds.
    auto finish = std::make_shared<std::function<void(const cloud::Share &, const QDError &)>>(std::move(handler));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The completion runs once, on the main thread.
    auto end = [finish, ended](const cloud::Share &share, const QDError &error) {
        // The exchange returns the former value: the first call sees false and goes on, later ones
        // see true and return. So when the zone fails, its error reaches the caller, and the
        // cancellation that the last operation then reports is dropped.
        if (ended->exchange(true))
            return;
        platform::core::dispatchAsyncMain([finish, share, error] {
            if (*finish)
                (*finish)(share, error);
        });
    };
    // What the steps hand on to each other. The operations may run on different threads, hence the
    // mutex. A null ownerInfo means that the share was not saved, and both the upload and the last
    // check rely on that.
    struct Team
    {
        std::mutex mutex;
        std::optional<cloud::RecordZone> zone;
        cloud::Record teamRecord;
        cloud::Share share;
        InfoPtr ownerInfo;
        std::shared_ptr<QDCloudKitUploadDatabaseOperation> upload;
    };
    auto team = std::make_shared<Team>();

    // 1. The team's zone.
    const cloud::RecordZoneID zoneID(QDCloudKitDatabaseInformation::SharedZoneName);
    auto zone = std::make_shared<CloudModifyRecordZonesOperation>(QList<cloud::RecordZoneID>{zoneID},
                                                                   QList<cloud::RecordZoneID>{});
    zone->setContainer(container);
    zone->setDatabase(database);
    zone->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    zone->setName(QStringLiteral("createNewSharedTeamZoneOperation"));
    // Storing the zone is what lets the next step go on. On failure the optional stays empty; an
    // answer without error that holds no zone counts as ZoneNotFound.
    zone->modifyRecordZonesCompletionBlock = [team, end](const QList<cloud::RecordZone> &saved,
                                                         const QList<cloud::RecordZoneID> &, const QDError &error) {
        if (!error.isNull() || saved.isEmpty()) {
            QDLogError(QStringLiteral("🚨🚨 createNewSharedTeam - Error in zone operation = %1 🚨🚨").arg(error.toString()));
            end(cloud::Share(), !error.isNull() ? error : cloud::CloudErrors::make(cloud::ZoneNotFound));
            return;
        }
        std::lock_guard lock(team->mutex);
        team->zone = saved.first();
    };

    // 2 and 3. The team record and its share, saved together.
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The manager is held weakly, so a waiting graph does not keep it alive after it has been
    // replaced.
    auto save = BlockOperation::create([weak, team, container, end] {
        auto self = weak.lock();
        std::optional<cloud::RecordZone> savedZone;
        {
            // The lock is held just for the copy and not across the request to the service below.
            std::lock_guard lock(team->mutex);
            savedZone = team->zone;
        }
        if (!savedZone || !self)
            return;
        // A separate information object describes the team's place. It is filled step by step here
        // while databaseInfo() goes on answering for the old one.
        auto owner = QDCloudKitDatabaseInformation::initWithShareOwner();
        owner->setDefaultQDCloudKitContainer(container);
        owner->setPrivateRecordZone(savedZone);
        auto whole = QDCloudKitUploadDatabaseOperation::initWithMainContext(self->m_mainContext, owner);
        // The record is made by the same upload operation that later sends the store, and that
        // operation is kept in Team so the upload continues with it.
        const cloud::Record teamRecord = whole->createTeamRecordForRootWithName(SharedTeamDefaultName);
        cloud::Share share;
        share.title = ShareTitle;
        share.type = ShareType;
        share.thumbnail = shareThumbnail();
        cloud::ShareResult result;
        if (!container)
            result.error = CloudDatabaseOperation::noContainerError();
        else
            result = container->saveShare(share, teamRecord);
        // On failure nothing is written to Team, so ownerInfo stays null and the upload step
        // returns at once.
        if (!result.error.isNull()) {
            QDLogError(QStringLiteral("🚨🚨 createNewSharedTeam - Error in modifyOperation = %1 🚨🚨")
                           .arg(result.error.toString()));
            end(cloud::Share(), result.error);
            return;
        }
        // 4. Where the team's data now lives.
        owner->setTeamRecordReferenceWithRecord(result.rootRecord.isNull() ? teamRecord : result.rootRecord);
        owner->setShareRecordID(result.share.recordID);
        // Everything is published under one lock after the share has been saved, so the upload
        // step sees either all of these values or none.
        std::lock_guard lock(team->mutex);
        team->teamRecord = result.rootRecord.isNull() ? teamRecord : result.rootRecord;
        team->share = result.share;
        team->ownerInfo = owner;
        team->upload = whole;
    });
    save->setName(QStringLiteral("createNewSharedTeamShareOperation"));
    save->addDependency(zone);

    // 5. The whole local store goes up into the team's zone; then the team is complete and this device its
    // administrator.
    auto upload = BlockOperation::create([weak, team, end] {
        // From here on the step holds the manager strongly until it returns, through the whole
        // wait for the upload.
        auto self = weak.lock();
        InfoPtr owner;
        cloud::Record teamRecord;
        cloud::Share share;
        std::shared_ptr<QDCloudKitUploadDatabaseOperation> whole;
        {
            std::lock_guard lock(team->mutex);
            owner = team->ownerInfo;
            teamRecord = team->teamRecord;
            share = team->share;
            whole = team->upload;
        }
        if (!self || !owner || !whole)
            return;
        // Filled by the upload's completion block, which can run on another thread, and read after
        // the wait below. The flag starts as false, so an upload that never reports counts as
        // failed.
        auto errors = std::make_shared<QList<QDError>>();
        auto completed = std::make_shared<bool>(false);
        whole->setUploadOperationCompletionBlock([errors, completed](bool done, const QList<QDError> &found) {
            QDLogInfo(QStringLiteral("QDCloudKitSyncManager: uploadDataForCloudKitUserState success - now start "
                                     "NSBlockOperation to change state"));
            *completed = done;
            *errors = found;
        });
        // The upload built its team record before it was saved; it now gets the one that the
        // service knows.
        whole->setTeamRecordSaved(teamRecord);
        // A queue of its own is needed because this block waits for the work. Waiting for
        // m_operationQueue to empty would also wait for this very operation and never end.
        platform::core::OperationQueue queue(QStringLiteral("createNewSharedTeamUploadQueue"));
        // The whole store goes up, with what waits in the outgoing queue now: those rows go once it has gone
        // well. Should it fail, this computer stays on its own zone, where they are still to be sent. Rows
        // saved while it runs are sent after it.
        const QList<platform::store::ManagedObjectID> waiting = self->queuedRowIDs();
        // The steps run strictly one after another. With two subscription changes A and B, B
        // depends on A and the upload depends on B; with none, the upload starts straight away.
        std::vector<std::shared_ptr<Operation>> steps;
        for (const auto &subscription : self->operationsToChangeUserSubscriptionsForNewDatabase(owner)) {
            if (!steps.empty())
                subscription->addDependency(steps.back());
            steps.push_back(subscription);
        }
        if (!steps.empty())
            whole->addDependency(steps.back());
        steps.push_back(whole);
        // Passing true blocks this operation until the steps have ended, so the checks below see
        // the final outcome.
        queue.addOperations(steps, true);
        // The upload reports after its own end.
        queue.waitUntilAllOperationsAreFinished();
        // Both are tested, since an upload can report that it is done and still list errors for
        // single rows. The caller gets the first error, or OperationCancelled when the list is
        // empty.
        if (!*completed || !errors->isEmpty()) {
            QDLogError(QStringLiteral("🚨🚨 uploadDataForCloudKitUserState failed 🚨🚨"));
            QDLogError(QStringLiteral("🚨🚨 uploadDataForCloudKitUserState - got errors! 🚨🚨"));
            end(cloud::Share(), !errors->isEmpty() ? errors->first() : cloud::CloudErrors::make(cloud::OperationCancelled));
            return;
        }
        // Should the store refuse their deletion, they go into the team's zone after it: the values they send
        // are those the whole store's upload just put there.
        if (!self->deleteQueuedRows(waiting))
            QDLogError(QStringLiteral("🚨🚨 createNewSharedTeam - the rows sent with the whole store stay queued 🚨🚨"));
        // The team record says the upload is over, and the zone's token is kept so that the next syncs bring
        // only what changed after it; then this device is the team's administrator.
        auto mark = whole->updateTeamRecordOperationWithUploadComplete();
        // The token is fetched for the team's information and not the manager's current one, which
        // still points to the old place.
        auto token = QDCloudKitDataSyncOperation::initWithMainContext(self->m_mainContext, owner,
                                                                      QDCloudKitDataSyncOperation::DataSyncInitialToken);
        token->setSyncCompletionHandler([weak, whole, share, end](const QDError &tokenError) {
            // The upload's error list is read again here because the marking of the team record
            // ran after the check above; an error recorded since then also stops the switch to the
            // new state.
            QList<QDError> found = whole->errorList();
            if (!tokenError.isNull())
                found.append(tokenError);
            if (!found.isEmpty()) {
                QDLogError(QStringLiteral("🚨🚨 uploadDataForCloudKitUserState failed 🚨🚨"));
                QDLogError(QStringLiteral("🚨🚨 uploadDataForCloudKitUserState - got errors! 🚨🚨"));
                end(cloud::Share(), found.first());
                return;
            }
            // The setting and the manager change on the main thread, in this order: the stored
            // setting, the manager's own setup, the notification, and then the completion. end
            // queues the handler for a later turn of the main thread, so the caller hears of
            // success after observers of the notification were told.
            platform::core::dispatchAsyncMain([weak, share, end] {
                SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(3);
                if (auto self = weak.lock()) {
                    self->setupCloudKitManagerWithState(3);
                    self->m_hasLaunchOperationsBeenCalled = true;
                }
                platform::core::NotificationCenter::defaultCenter().post(UploadCompleteNotification);
                end(share, QDError());
            });
        });
        // A strong pointer in its own completion block would make the operation hold itself.
        const std::weak_ptr<QDCloudKitDataSyncOperation> weakToken = token;
        token->setCompletionBlock([weakToken, end] {
            const auto sync = weakToken.lock();
            // A cancelled sync may end without calling its handler. If the handler did run, the
            // first answer stands.
            if (!sync || sync->isCancelled())
                end(cloud::Share(), cloud::CloudErrors::make(cloud::OperationCancelled));
        });
        // The team record's own change comes before the token is taken, so later syncs need not
        // bring it back.
        token->addDependency(mark);
        // These two go onto the manager's queue without waiting, so the upload step ends while
        // they are still to run. The last check copes with that, as it looks at ownerInfo and not
        // at whether the team is complete.
        self->m_operationQueue->addOperations({mark, token}, false);
    });
    upload->setName(QStringLiteral("createNewSharedTeamUploadOperation"));
    upload->addDependency(save);
    // A graph that never ran (a switch-off, a replaced manager) still ends for the caller, as a failure.
    for (const auto &operation : std::vector<std::shared_ptr<Operation>>{zone, save, upload}) {
        // Weak for the same reason as the token's: the block belongs to the operation it looks at.
        const std::weak_ptr<Operation> weakOperation = operation;
        operation->setCompletionBlock([weakOperation, end] {
            const auto done = weakOperation.lock();
            if (!done || done->isCancelled())
                end(cloud::Share(), cloud::CloudErrors::make(cloud::OperationCancelled));
        });
    }
    // Catches a chain that ran but stopped without a word, such as the save step finding the
    // manager gone. After an error already reported, this call has no effect.
    auto last = BlockOperation::create([team, end] {
        std::lock_guard lock(team->mutex);
        // The handler never runs under this lock, since end merely schedules it on the main
        // thread.
        if (!team->ownerInfo)
            end(cloud::Share(), cloud::CloudErrors::make(cloud::OperationCancelled));
    });
    last->addDependency(upload);
    m_operationQueue->addOperations({zone, save, upload, last}, false);
}

// Despite its name it adds nobody: it reads the current share from the service and hands it to the
// caller, who can then work with its participants.
void QDCloudKitSyncManager::addTeamMemberToShareWithCompletionHandler(
    std::function<void(const cloud::Share &share, const QDError &error)> handler)
{
    const InfoPtr info = databaseInfo();
    const cloud::RecordID shareID = info ? info->shareRecordID() : cloud::RecordID();
    if (shareID.isNull())
        return;
    auto fetch = std::make_shared<CloudFetchRecordsOperation>(QList<cloud::RecordID>{shareID});
    fetch->setContainer(containerOf(info));
    // The share record lies in the owner's private database, so this serves the device that owns
    // the team, not a participant.
    fetch->setDatabase(cloud::DatabaseScope::Private);
    fetch->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    fetch->setName(QStringLiteral("addTeamMemberToShareOperation"));
    fetch->fetchRecordsCompletionBlock = [shareID, handler = std::move(handler)](
                                             const QHash<cloud::RecordID, cloud::Record> &found, const QDError &error) {
        // A local copy, because the error passed in is const and reading the share needs somewhere
        // to put its own error.
        QDError failure = error;
        std::optional<cloud::Share> share;
        if (failure.isNull())
            share = cloud::Share::fromRecord(found.value(shareID), &failure);
        // Either side fills one half: a readable share comes with a null error, and a failed fetch
        // or an unreadable record gives an empty share with the reason.
        if (handler)
            handler(share && failure.isNull() ? *share : cloud::Share(), share ? QDError() : failure);
    };
    m_operationQueue->addOperation(fetch);
}

// Accepts the invitation if that is still to be done, then queues the fetch and download. The
// second part is built inside an operation because it needs the metadata as it stands after
// acceptance.
void QDCloudKitSyncManager::acceptShareRequestWithMetadata(
    const cloud::ShareMetadata &metadata, std::function<void(const cloud::Share &share, const QDError &error)> handler)
{
    const InfoPtr info = databaseInfo();
    // The caller's metadata is const and may be gone by the time the operations run; this shared
    // copy is updated by the accepting step and read by the next.
    auto accepted = std::make_shared<cloud::ShareMetadata>(metadata);
    auto failure = std::make_shared<QDError>();
    std::vector<std::shared_ptr<Operation>> graph;
    // An invitation already accepted skips the request, and the graph then holds one operation
    // instead of two.
    if (metadata.participantStatus != cloud::ShareParticipant::Status::Accepted) {
        auto accept = BlockOperation::create([info, accepted, failure] {
            const auto container = containerOf(info);
            if (!container) {
                *failure = CloudDatabaseOperation::noContainerError();
                return;
            }
            const cloud::ShareResult result = container->acceptShare(*accepted);
            if (!result.error.isNull()) {
                *failure = result.error;
                return;
            }
            // The share returned by the service replaces the one from the invitation, so the next
            // step takes its record identifiers from the accepted share.
            accepted->share = result.share;
            accepted->participantStatus = cloud::ShareParticipant::Status::Accepted;
        });
        accept->setName(QStringLiteral("acceptShareOperation"));
        graph.push_back(accept);
    }
    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    // The block is mutable so that the handler can be moved out of it. That is sound because an
    // operation runs its block once, and the failure branch returns before the move.
    auto next = BlockOperation::create([weak, accepted, failure, handler = std::move(handler)]() mutable {
        if (!failure->isNull()) {
            if (handler)
                handler(cloud::Share(), *failure);
            return;
        }
        auto self = weak.lock();
        if (!self)
            return;
        self->m_operationQueue->addOperations(
            self->operationsToFetchShareRecordAndDownloadDataWithShareMetadata(*accepted, std::move(handler)), false);
    });
    next->setName(QStringLiteral("acceptShareNextOperation"));
    // The dependency makes the shared metadata and failure settled before they are read; neither
    // has a lock of its own.
    if (!graph.empty())
        next->addDependency(graph.back());
    graph.push_back(next);
    m_operationQueue->addOperations(graph, false);
}

// Builds two operations and returns them without queuing them. The caller must add both: the
// download depends on the fetch and would not start without it.
std::vector<std::shared_ptr<Operation>> QDCloudKitSyncManager::operationsToFetchShareRecordAndDownloadDataWithShareMetadata(
    const cloud::ShareMetadata &metadata, std::function<void(const cloud::Share &share, const QDError &error)> handler)
{
    const InfoPtr current = databaseInfo();
    const auto container = containerOf(current);
    // Carries the outcome of the fetch to the download. Either error is set, or info and share
    // are; if all are empty the fetch never reported.
    struct Joined
    {
        std::mutex mutex;
        InfoPtr info;
        cloud::Share share;
        QDError error;
    };
    auto joined = std::make_shared<Joined>();
    const cloud::RecordID shareID = metadata.share.recordID;
    // The root identifier given directly in the metadata wins; the one inside the share serves
    // when that is null.
    const cloud::RecordID rootID = !metadata.rootRecordID.isNull() ? metadata.rootRecordID : metadata.share.rootRecordID;
    auto fetch = std::make_shared<CloudFetchRecordsOperation>(QList<cloud::RecordID>{shareID, rootID});
    fetch->setContainer(container);
    // A participant sees the owner's records through the shared database, whereas the owner reads
    // the same zone in the private one.
    fetch->setDatabase(cloud::DatabaseScope::Shared);
    fetch->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    fetch->setName(QStringLiteral("fetchShareRecordOperation"));
    fetch->fetchRecordsCompletionBlock = [joined, container, shareID, rootID](
                                             const QHash<cloud::RecordID, cloud::Record> &found, const QDError &error) {
        std::lock_guard lock(joined->mutex);
        if (!error.isNull()) {
            joined->error = error;
            return;
        }
        // A record missing from the answer comes back as a null one here, and the test below turns
        // that into an error even when the fetch itself reported none.
        const cloud::Record shareRecord = found.value(shareID);
        const cloud::Record teamRecord = found.value(rootID);
        QDError readError;
        const std::optional<cloud::Share> share = cloud::Share::fromRecord(shareRecord, &readError);
        if (!share || teamRecord.isNull()) {
            joined->error = !readError.isNull() ? readError : cloud::CloudErrors::make(cloud::UnknownItem);
            return;
        }
        // Written only when both records could be read, so a non-null info means that the zone and
        // team are known.
        joined->share = *share;
        joined->info = QDCloudKitDatabaseInformation::initWithShareParticipantWithShare(shareRecord, teamRecord);
        joined->info->setDefaultQDCloudKitContainer(container);
    };

    const std::weak_ptr<QDCloudKitSyncManager> weak = weak_from_this();
    auto download = BlockOperation::create([weak, joined, handler = std::move(handler)] {
        InfoPtr info;
        cloud::Share share;
        QDError error;
        {
            std::lock_guard lock(joined->mutex);
            info = joined->info;
            share = joined->share;
            error = joined->error;
        }
        auto self = weak.lock();
        // No error and no info together mean that the fetch ended without running its completion,
        // which the caller should hear as a cancellation.
        if (error.isNull() && !info)
            error = cloud::CloudErrors::make(cloud::OperationCancelled);
        if (!error.isNull() || !self) {
            if (handler)
                handler(cloud::Share(), error);
            return;
        }
        // Pushes of the team's zone reach this device from now on.
        platform::core::OperationQueue queue(QStringLiteral("joinSharedTeamSubscriptionsQueue"));
        // Waits for the subscription changes before the download begins. A local queue is used
        // because this block itself runs as an operation, and waiting on the queue that holds it
        // could block for good.
        queue.addOperations(self->operationsToChangeUserSubscriptionsForNewDatabase(info), true);
        // State 2 is used for a device that joins a team, where the device that creates one goes
        // to state 3. The handler is now answered from the download's completion, so the share is
        // handed over once the team's data has arrived.
        self->downloadDataForCloudKitUserState(2, info, [share, handler](const QDError &downloadError) {
            if (!downloadError.isNull()) {
                if (handler)
                    handler(cloud::Share(), downloadError);
                return;
            }
            for (const cloud::ShareParticipant &participant : share.participants)
                QDLogInfo(QStringLiteral("user = %1, type = %2, status = %3")
                              .arg(participant.identity.accountName)
                              .arg(static_cast<int>(participant.role))
                              .arg(static_cast<int>(participant.status)));
            if (handler)
                handler(share, QDError());
        });
    });
    download->setName(QStringLiteral("downloadSharedTeamOperation"));
    download->addDependency(fetch);
    return {fetch, download};
}
