#include "CloudSyncFixture.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudError.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

using platform::cloud::ChangeToken;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

namespace {

class RecordingDelegate : public QDCloudKitDataSyncOperationDelegate
{
public:
    bool isCloudKitLoggedIn() override { return loggedIn; }
    void preFetchDataSyncRecordNames(const QStringList &names, qint64 files) override
    {
        preFetched = names;
        filesToDownload = files;
    }
    void notifyOfDuplicateRecordsToUpload() override { ++duplicates; }

    bool loggedIn = true;
    QStringList preFetched;
    qint64 filesToDownload = -1;
    int duplicates = 0;
};

class DataSyncOperationTest : public quendel::test::CloudSyncFixture
{
protected:
    struct Outcome
    {
        int calls = 0;
        QDError error;
    };

    // Runs one sync of the type as the sync manager does and waits for its end (and its completion, for the
    // initial-token type whose fetch outlives the operation).
    Outcome sync(quint64 type, const QHash<QString, QString> &tagsJustStored = {})
    {
        auto outcome = std::make_shared<Outcome>();
        auto operation = QDCloudKitDataSyncOperation::initWithMainContext(context, databaseInfo, type);
        operation->setDelegate(&delegate);
        if (!tagsJustStored.isEmpty())
            operation->setRecordTagsJustStored(tagsJustStored);
        operation->setSyncCompletionHandler([outcome](const QDError &error) {
            ++outcome->calls;
            outcome->error = error;
        });
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        operation->waitUntilFinished();
        operation->dataSyncOperationQueue()->waitUntilAllOperationsAreFinished();
        drainMainQueue();
        return *outcome;
    }

    // On the other device: a contact with a log entry, not yet saved anywhere.
    std::pair<Person *, Log *> otherContactWithLog(const QString &firstName)
    {
        auto *person = insert<Person>(other);
        person->setFirstName(firstName);
        auto *log = insert<Log>(other);
        log->setPerson(person);
        save(other);
        return {person, log};
    }

    static ChangeToken storedToken() { return QDCloudKitDataSyncOperation::privateZoneChangeToken(); }

    // The change tags this store holds of its contacts and log entries, as a whole download leaves them.
    QHash<QString, QString> storedTags()
    {
        QHash<QString, QString> tags;
        for (Person *here : all<Person>(context))
            tags.insert(here->cloudKitID(), ManagedObjectCloudKit::ckRecordFromEncodedFields(here).recordChangeTag());
        for (Log *here : all<Log>(context))
            tags.insert(here->cloudKitID(), ManagedObjectCloudKit::ckRecordFromEncodedFields(here).recordChangeTag());
        return tags;
    }

    RecordingDelegate delegate;
};

} // namespace

TEST_F(DataSyncOperationTest, ARecordSavedByAnotherDeviceArrivesWithItsReferenceAndTheTokenIsStored)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    // The log is sent before its contact: the reference is resolved once both are here.
    uploadFromOtherDevice({log, person});

    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.error.isNull()) << outcome.error.toString().toStdString();

    const QList<Person *> people = all<Person>(context);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people.first()->firstName(), QStringLiteral("Ada"));
    EXPECT_EQ(people.first()->cloudKitID(), person->cloudKitID());
    const QList<Log *> logs = all<Log>(context);
    ASSERT_EQ(logs.size(), 1);
    ASSERT_TRUE(logs.first()->person());
    EXPECT_EQ(logs.first()->person()->cloudKitID(), person->cloudKitID());

    EXPECT_FALSE(storedToken().isNull());
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    EXPECT_TRUE(defaults->objectForKey(QDCloudKitDataSyncOperation::LastDataSyncDateKey).toDateTime().isValid());
    EXPECT_TRUE(defaults->objectForKey(QDCloudKitDataSyncOperation::LastUpdateKey).toDateTime().isValid());
    QStringList expectedNames{person->cloudKitID(), log->cloudKitID()};
    expectedNames.sort();
    QStringList preFetched = delegate.preFetched;
    preFetched.sort();
    EXPECT_EQ(preFetched, expectedNames);

    // Nothing new: no record touched, the completion still answers, the last-update date stays.
    defaults->removeObjectForKey(QDCloudKitDataSyncOperation::LastUpdateKey);
    const Outcome again = sync(QDCloudKitDataSyncOperation::DataSyncPush);
    EXPECT_EQ(again.calls, 1);
    EXPECT_TRUE(again.error.isNull());
    EXPECT_FALSE(defaults->objectForKey(QDCloudKitDataSyncOperation::LastUpdateKey).isValid());
    EXPECT_EQ(all<Person>(context).size(), 1);
}

TEST_F(DataSyncOperationTest, TheSameRecordFetchedTwiceIsOneObjectWithOrWithoutAToken)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    ASSERT_EQ(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).calls, 1);
    ASSERT_EQ(all<Person>(context).size(), 1);

    // Without a token every record comes again (a first download whose token fetch failed, a reset token).
    // Unchanged since this store took it, it is skipped: nothing counts as updated.
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(ChangeToken());
    defaults->removeObjectForKey(QDCloudKitDataSyncOperation::LastUpdateKey);
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).error.isNull());
    EXPECT_FALSE(defaults->objectForKey(QDCloudKitDataSyncOperation::LastUpdateKey).isValid());
    EXPECT_EQ(all<Person>(context).size(), 1);

    QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(ChangeToken());
    person->setLastName(QStringLiteral("Lovelace"));
    save(other);
    uploadFromOtherDevice({person});
    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_TRUE(outcome.error.isNull()) << outcome.error.toString().toStdString();
    const QList<Person *> people = all<Person>(context);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people.first()->lastName(), QStringLiteral("Lovelace"));
    EXPECT_EQ(all<Log>(context).size(), 1);
}

TEST_F(DataSyncOperationTest, ARecordDeletedOnAnotherDeviceIsRemovedHereAndAnUnknownDeletionIsIgnored)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    ASSERT_EQ(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).calls, 1);
    ASSERT_EQ(all<Log>(context).size(), 1);

    // The stranger never reaches this store before it is gone.
    auto *stranger = insert<Person>(other);
    save(other);
    uploadFromOtherDevice({stranger});
    deleteFromOtherDevice({log->cloudKitID(), stranger->cloudKitID()});
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(QDCloudKitDataSyncOperation::LastUpdateKey);
    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_TRUE(outcome.error.isNull());
    drainMainQueue([&] { return all<Log>(context).isEmpty(); });
    EXPECT_TRUE(all<Log>(context).isEmpty());
    EXPECT_EQ(all<Person>(context).size(), 1);
    // A deletion is a change received: the last change's date moves with it.
    EXPECT_TRUE(defaults->objectForKey(QDCloudKitDataSyncOperation::LastUpdateKey).toDateTime().isValid());
}

TEST_F(DataSyncOperationTest, AFailedSaveKeepsTheOldTokenAndReports2014)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    ASSERT_EQ(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).calls, 1);
    const ChangeToken before = storedToken();
    ASSERT_FALSE(before.isNull());

    auto *second = insert<Person>(other);
    second->setFirstName(QStringLiteral("Grace"));
    save(other);
    uploadFromOtherDevice({second});
    refuseWritesTo(Person::EntityName);
    const Outcome failed = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.error.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(failed.error.code(), QDCloudKitErrors::PrivateContextSaveError);
    EXPECT_EQ(storedToken(), before);

    // Once the store takes writes again, the next sync brings the record the failed one lost.
    refuseWritesTo(Person::EntityName, true);
    const Outcome retried = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_TRUE(retried.error.isNull()) << retried.error.toString().toStdString();
    EXPECT_EQ(all<Person>(context).size(), 2);
    EXPECT_FALSE(storedToken() == before);
}

// A received attachment's file is written while its record is filled, before the sync saves. When that save
// fails and the record is deleted elsewhere before the next sync, no later sync names the file again: the failed
// one takes it away itself.
TEST_F(DataSyncOperationTest, AFileWrittenForARecordWhoseSaveFailedIsNotLeftWithoutItsRecord)
{
    const QString name = QStringLiteral("minutes.txt");
    const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(name);
    FileAttachments *attachment = uploadAttachmentFromOtherDevice(name, "minutes of the meeting");
    // The file was the other device's alone.
    ASSERT_TRUE(QFile::remove(path));

    refuseWritesTo(FileAttachments::EntityName);
    const Outcome failed = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    ASSERT_EQ(failed.error.code(), QDCloudKitErrors::PrivateContextSaveError);
    deleteFromOtherDevice({attachment->cloudKitID()});
    refuseWritesTo(FileAttachments::EntityName, true);
    const Outcome retried = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    ASSERT_TRUE(retried.error.isNull()) << retried.error.toString().toStdString();

    EXPECT_TRUE(all<FileAttachments>(context).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path)) << "a file that no record names is left in the attachments folder";
}

TEST_F(DataSyncOperationTest, AFailedFetchIsTranslatedAndARateLimitIsAReplayableNetworkError)
{
    struct Case
    {
        const char *name;
        qint64 code;
        std::optional<double> retryAfter;
        qint64 expectedCode; // 0: none
        bool replay;
    };
    const Case cases[] = {
        {"network failure", platform::cloud::NetworkFailure, std::nullopt, QDCloudKitErrors::NetworkError, false},
        {"rate limited", platform::cloud::RequestRateLimited, 12.0, QDCloudKitErrors::NetworkError, true},
        {"zone gone", platform::cloud::ZoneNotFound, std::nullopt, QDCloudKitErrors::CloudDataDeletedError, false},
        {"partial failure", platform::cloud::PartialFailure, std::nullopt, 0, false},
    };
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        container->clearRules();
        platform::cloud::FaultRule rule;
        rule.operation = platform::cloud::CloudOperationKind::FetchZoneChanges;
        rule.count = -1;
        rule.code = c.code;
        rule.retryAfter = c.retryAfter;
        container->addRule(rule);
        const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error.isNull() ? 0 : outcome.error.code(), c.expectedCode);
        EXPECT_EQ(QDCloudKitErrors::flag(outcome.error, QDCloudKitErrors::ShouldReplayOperationKey), c.replay);
        if (c.retryAfter) {
            EXPECT_EQ(outcome.error.userInfo().value(QDCloudKitErrors::RetryAfterTimeIntervalKey).toDouble(),
                      *c.retryAfter);
        }
        EXPECT_TRUE(storedToken().isNull());
        EXPECT_TRUE(all<Person>(context).isEmpty());
    }
}

// The token after a whole upload or download covers everything the zone holds: what this store does not hold
// yet (another device's upload meanwhile) is taken with it, never skipped for good.
TEST_F(DataSyncOperationTest, TheInitialTokenTakesWhatTheStoreLacksAndTheOtherTypesDoNothing)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    for (quint64 type : {3, 5}) {
        const Outcome outcome = sync(type);
        EXPECT_EQ(outcome.calls, 0) << type;
    }
    EXPECT_TRUE(storedToken().isNull());

    const Outcome initial = sync(QDCloudKitDataSyncOperation::DataSyncInitialToken);
    EXPECT_EQ(initial.calls, 1);
    EXPECT_TRUE(initial.error.isNull());
    EXPECT_FALSE(storedToken().isNull());
    ASSERT_EQ(all<Person>(context).size(), 1);
    EXPECT_EQ(all<Person>(context).first()->firstName(), QStringLiteral("Ada"));
    ASSERT_EQ(all<Log>(context).size(), 1);
    ASSERT_TRUE(all<Log>(context).first()->person());

    // Taken again, the same token finds nothing this store lacks.
    EXPECT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncInitialToken).error.isNull());
    EXPECT_EQ(all<Person>(context).size(), 1);

    // From that token, only what changed later arrives.
    auto *later = insert<Person>(other);
    later->setFirstName(QStringLiteral("Later"));
    save(other);
    uploadFromOtherDevice({later});
    ASSERT_EQ(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).calls, 1);
    QStringList names;
    for (Person *person : all<Person>(context))
        names << person->firstName();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Ada", "Later"}));
}

// After a whole download the token step trusts the change tags that download stored only while the zone lists
// the same tags: a record another device changed since is taken in its new version, whatever was stored.
TEST_F(DataSyncOperationTest, TheInitialTokenTakesARecordChangedSinceTheDownloadStoredIt)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncInitialToken).error.isNull());
    const QHash<QString, QString> stored = storedTags();
    ASSERT_EQ(stored.size(), 2);

    person->setFirstName(QStringLiteral("Ada Lovelace"));
    save(other);
    uploadFromOtherDevice({person});
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncInitialToken, stored).error.isNull());
    ASSERT_EQ(all<Person>(context).size(), 1);
    EXPECT_EQ(all<Person>(context).first()->firstName(), QStringLiteral("Ada Lovelace"));
    ASSERT_EQ(all<Log>(context).size(), 1);
    EXPECT_EQ(all<Log>(context).first()->person(), all<Person>(context).first());
}

// A record another device deletes after the whole download stored it, before the token step lists the zone: the
// token covers the deletion, so the token step is the last chance to take it. Left here, the record would stay on
// this device alone for good.
TEST_F(DataSyncOperationTest, TheInitialTokenTakesAwayARecordDeletedSinceTheDownloadStoredIt)
{
    // Ada loses a log entry; Bob goes with his; Grace stays as she is.
    const auto [ada, adasLog] = otherContactWithLog(QStringLiteral("Ada"));
    const auto [bob, bobsLog] = otherContactWithLog(QStringLiteral("Bob"));
    auto *grace = insert<Person>(other);
    grace->setFirstName(QStringLiteral("Grace"));
    save(other);
    uploadFromOtherDevice({ada, adasLog, bob, bobsLog, grace});
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncInitialToken).error.isNull());
    const QHash<QString, QString> stored = storedTags();
    ASSERT_EQ(stored.size(), 5);

    // A contact this device holds without the cloud's system fields (CloudSync was off here meanwhile) under a
    // name the cloud deleted is this device's own: it stays.
    auto *zed = insert<Person>(other);
    zed->setFirstName(QStringLiteral("Zed"));
    save(other);
    uploadFromOtherDevice({zed});
    auto *mine = insert<Person>();
    mine->setFirstName(QStringLiteral("Mine"));
    mine->setCloudKitID(zed->cloudKitID());
    save(context);

    deleteFromOtherDevice({adasLog->cloudKitID(), bobsLog->cloudKitID(), bob->cloudKitID(), zed->cloudKitID()});
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncInitialToken, stored).error.isNull());
    const auto names = [this] {
        QStringList names;
        for (Person *here : all<Person>(context))
            names << here->firstName();
        names.sort();
        return names;
    };
    EXPECT_EQ(names(), (QStringList{"Ada", "Grace", "Mine"}));
    EXPECT_TRUE(all<Log>(context).isEmpty());

    // The next sync, from that token, brings nothing back.
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).error.isNull());
    EXPECT_EQ(names(), (QStringList{"Ada", "Grace", "Mine"}));
    EXPECT_TRUE(all<Log>(context).isEmpty());
}

TEST_F(DataSyncOperationTest, ASyncSwitchedOffWhileRunningDropsTheRecordsAndDoesNotAnswer)
{
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});
    delegate.loggedIn = false;
    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(all<Person>(context).isEmpty());
    EXPECT_TRUE(storedToken().isNull());
}

TEST_F(DataSyncOperationTest, TheTeamRecordMarkedDeletedSwitchesTheSyncOff)
{
    const RecordID teamID(QStringLiteral("Team.1"), privateZone());
    databaseInfo->setTeamRecordReference(platform::cloud::Reference(teamID));
    Record team(QDCloudKitDatabaseInformation::TeamRecordType, teamID);
    team.setValue(QDCloudKitDataSyncOperation::UploadStartedField, QStringLiteral("Delete"));
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {team};
    ASSERT_TRUE(container->modifyRecords(request).error.isNull());

    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(outcome.error.code(), QDCloudKitErrors::TeamRecordDeletedError);
    EXPECT_TRUE(QDCloudKitErrors::flag(outcome.error, QDCloudKitErrors::ShouldSwitchOffKey));
    EXPECT_EQ(outcome.error.userInfo().size(), 1);
}

TEST_F(DataSyncOperationTest, AFailedInitialTokenFetchIsReportedAndStoresNoToken)
{
    platform::cloud::FaultRule rule;
    rule.operation = platform::cloud::CloudOperationKind::FetchZoneChanges;
    rule.code = platform::cloud::UserDeletedZone;
    container->addRule(rule);
    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncInitialToken);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error.code(), QDCloudKitErrors::CloudDataDeletedError);
    EXPECT_TRUE(storedToken().isNull());
    EXPECT_FALSE(platform::core::UserDefaults::standardUserDefaults()
                     ->objectForKey(QDCloudKitDataSyncOperation::LastDataSyncDateKey)
                     .isValid());
}

// A sync that brings many records at once: new ones naming each other and records this device already has,
// and a changed one that now names another. Every link ends as the other device has it, on both sides.
TEST_F(DataSyncOperationTest, ManyChangesAtOnceLinkToEachOtherAndToTheRecordsAlreadyHere)
{
    const auto [first, moved] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({first, moved});
    ASSERT_TRUE(sync(QDCloudKitDataSyncOperation::DataSyncIncremental).error.isNull());
    ASSERT_EQ(all<Log>(context).size(), 1);

    QList<NSManagedObjectQDBase *> changed;
    QList<Person *> people;
    auto *group = insert<PrivateGroups>(other);
    group->setGroupName(QStringLiteral("Friends"));
    group->addMembersObject(first);
    for (int i = 0; i < 40; ++i) {
        auto *person = insert<Person>(other);
        person->setFirstName(QStringLiteral("First%1").arg(i));
        auto *info = insert<PersonInfo>(other);
        info->setMiddleName(QStringLiteral("Middle%1").arg(i));
        person->setPersoninfo(info);
        auto *log = insert<Log>(other);
        log->setPerson(person);
        auto *more = insert<Log>(other);
        more->setPerson(first);
        if (i % 4 == 0)
            group->addMembersObject(person);
        changed << log << person << info << more;
        people << person;
    }
    moved->setPerson(people.last());
    changed << moved << group;
    save(other);
    uploadFromOtherDevice(changed);

    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    ASSERT_TRUE(outcome.error.isNull()) << outcome.error.toString().toStdString();

    QHash<QString, Person *> here;
    for (auto *person : all<Person>(context))
        here.insert(person->cloudKitID(), person);
    ASSERT_EQ(here.size(), 41);
    Person *ada = here.value(first->cloudKitID());
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->logs().size(), 40);
    for (Log *log : ada->logs())
        EXPECT_EQ(log->person(), ada);
    for (Person *person : std::as_const(people)) {
        SCOPED_TRACE(person->firstName().toStdString());
        Person *synced = here.value(person->cloudKitID());
        ASSERT_TRUE(synced);
        ASSERT_TRUE(synced->personinfo());
        EXPECT_EQ(synced->personinfo()->middleName(), person->personinfo()->middleName());
        EXPECT_EQ(synced->displayName(), synced->makeDisplayName());
        QStringList logs;
        for (Log *log : synced->logs())
            logs << log->cloudKitID();
        logs.sort();
        QStringList expected;
        for (Log *log : person->logs())
            expected << log->cloudKitID();
        expected.sort();
        EXPECT_EQ(logs, expected);
    }
    const QList<PrivateGroups *> groups = all<PrivateGroups>(context);
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups.first()->members().size(), 11);
    EXPECT_TRUE(groups.first()->members().contains(ada));
}

TEST_F(DataSyncOperationTest, ARecordOfAKindThatNeverTravelsLeavesNoRowBehind)
{
    // Another client may write a record named after one of this device's own bookkeeping entities (the
    // outgoing queue's): it is no record of the journal, and nothing of it may be stored here.
    const auto countRows = [&](const QString &entity) {
        int count = 0;
        context->performAndWait([&] { count = int(context->executeFetchRequest(platform::store::FetchRequest(entity)).size()); });
        return count;
    };
    const int before = countRows(QStringLiteral("QDCloudProcessItem"));
    platform::cloud::Record stray(QStringLiteral("QDCloudProcessItem"),
                                  RecordID(QStringLiteral("QDCloudProcessItem.1"), privateZone()));
    stray.setValue(QStringLiteral("status"), 3);
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave.append(stray);
    request.savePolicy = platform::cloud::SavePolicy::AllKeys;
    ASSERT_TRUE(container->modifyRecords(request).error.isNull());
    const auto [person, log] = otherContactWithLog(QStringLiteral("Ada"));
    uploadFromOtherDevice({person, log});

    const Outcome outcome = sync(QDCloudKitDataSyncOperation::DataSyncIncremental);
    EXPECT_TRUE(outcome.error.isNull()) << outcome.error.toString().toStdString();
    EXPECT_EQ(all<Person>(context).size(), 1) << "the journal's own records still arrive";
    context->reset();
    EXPECT_EQ(countRows(QStringLiteral("QDCloudProcessItem")), before);
}
