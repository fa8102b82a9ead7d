// A shared team: one account owns a team whose records live in a shared zone of its private database and
// shares that zone; other accounts accept the share and sync the zone through their shared database. The team
// on the public database (an administrator adding accounts to it) is kept here too. Nothing of the program
// starts these operations; they answer their caller's completion with the service's own errors (a cloud
// that cannot share refuses each share call).

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"

using platform::core::BlockOperation;
using platform::core::Operation;
using platform::core::QDError;
using platform::core::UserDefaults;
namespace cloud = platform::cloud;

// ---- The team on the public database ----

bool QDCloudKitSyncManager::verifyUserCanJoinGroupWithRecord(const cloud::Record &userRecord)
{
    if (userRecord.isNull())
        return false;
    if (userRecord.value(TeamUDIDField).toString().isEmpty())
        return false;
    return userRecord.value(AccountStatusField).toInteger() != 0;
}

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

std::shared_ptr<CloudModifyRecordsOperation> QDCloudKitSyncManager::makeModifyOperation()
{
    auto operation = std::make_shared<CloudModifyRecordsOperation>(QList<cloud::Record>(), QList<cloud::RecordID>());
    if (const InfoPtr info = databaseInfo()) {
        operation->setContainer(info->defaultQDCloudKitContainer());
        operation->setDatabase(info->userCloudDatabase().value_or(cloud::DatabaseScope::Private));
    }
    return operation;
}

void QDCloudKitSyncManager::addUserToTeamWithUserDiscoveredIdentity(const cloud::RecordID &userRecordID,
                                                                    std::function<void(const QDError &error)> handler)
{
    addToUserWithRecordID(userRecordID, std::move(handler));
}

void QDCloudKitSyncManager::addToUserWithRecordID(const cloud::RecordID &userRecordID,
                                                  std::function<void(const QDError &error)> handler)
{
    const auto defaults = UserDefaults::standardUserDefaults();
    if (!defaults->boolForKey(IsPublicTeamAdministratorKey))
        return;
    const InfoPtr info = databaseInfo();
    const cloud::RecordID teamRecordID(defaults->stringForKey(PublicTeamIDKey));
    auto fetch = std::make_shared<CloudFetchRecordsOperation>(QList<cloud::RecordID>{userRecordID, teamRecordID});
    fetch->setContainer(info ? info->defaultQDCloudKitContainer() : QDCloudKitDatabaseInformation::containerIfOpen());
    fetch->setDatabase(cloud::DatabaseScope::Public);
    fetch->configuration().qualityOfService = cloud::QualityOfService::UserInitiated;
    auto save = makeModifyOperation();
    // The records were read from the public database, and go back there.
    save->setContainer(fetch->container());
    save->setDatabase(cloud::DatabaseScope::Public);
    save->setSavePolicy(cloud::SavePolicy::ChangedKeys);
    auto finish = std::make_shared<std::function<void(const QDError &)>>(std::move(handler));
    auto failed = std::make_shared<QDError>();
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
        user.setValue(TeamUDIDField, team.value(TeamUDIDField));
        user.setValue(IsTeamAdministratorField, qint64(0));
        user.setValue(AccountStatusField, qint64(1));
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
    save->addDependency(fetch);
    m_publicOperationQueue->addOperations({fetch, save}, false);
}
