// The first download: a device joins the cloud data another device uploaded. Its own journal is replaced by
// the cloud's; should any step fail, the journal it had comes back exactly as it was. The download fetches a
// change token at its end, and a download without one has failed.
#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/AllEntities.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDownloadDatabaseOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitQueryDataOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/cloud/CloudError.h"
#include "platform/store/StoreNotifications.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThread>

#include <atomic>
#include <mutex>
#include <optional>

using platform::cloud::CloudOperationKind;
using platform::cloud::FaultRule;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

class DownloadDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    void dataSyncIssueWithSwitchOffCloudKitError(const QDError &) override {}
    void dataSyncIssueWithDisplayError(const QDError &) override { ++displayed; }
    void updateUIWithStartSyncForUpload() override {}
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override {}
    void updateUIWithStartSyncForDownload() override { ++started; }
    void updateUIWithTotalFilesDownloadCount(quint64 total, quint64 downloaded) override
    {
        std::lock_guard lock(mutex);
        progress = {total, downloaded};
    }
    void updateUIWithQDFailure(qint64) override {}
    void updateUIForDataSyncStartWithFilesCount(quint64) override {}
    void updateUIForDataSyncComplete() override {}
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64 files) override { completeFiles = qint64(files); }
    void updateUIForIncompleteUploadOperationWithMessage(const QString &) override {}
    std::atomic<int> started{0};
    std::atomic<int> displayed{0};
    std::atomic<qint64> completeFiles{-1};
    std::mutex mutex;
    std::pair<quint64, quint64> progress{0, 0};
};

class FirstDownloadTest : public quendel::test::CloudSyncFixture
{
protected:
    void TearDown() override
    {
        if (manager)
            manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
        manager.reset();
        CloudSyncFixture::TearDown();
    }

    // The other device's journal, in the cloud: two contacts with a log entry each and a to-do.
    void cloudJournal()
    {
        QList<NSManagedObjectQDBase *> objects;
        for (const QString &name : {QStringLiteral("Ada"), QStringLiteral("Grace")}) {
            auto *person = insertInto<Person>(other);
            person->setFirstName(name);
            auto *log = insertInto<Log>(other);
            log->setPerson(person);
            objects << person << log;
        }
        auto *todo = insertInto<ToDo>(other);
        todo->setTodoNote(QStringLiteral("Call back"));
        todo->setPerson(dynamic_cast<Person *>(objects.first()));
        objects << todo;
        save(other);
        uploadFromOtherDevice(objects);
    }

    // The other device's contact "Owner" with 249 log entries, in the cloud (answering in pages of `pageSize`
    // when one is given).
    void ownerWithManyLogsInTheCloud(int pageSize = 0)
    {
        if (pageSize > 0)
            container->setPageSize(pageSize);
        QList<NSManagedObjectQDBase *> objects;
        auto *owner = insertInto<Person>(other);
        owner->setFirstName(QStringLiteral("Owner"));
        objects << owner;
        for (int i = 0; i < 249; ++i) {
            auto *log = insertInto<Log>(other);
            log->setPerson(owner);
            objects << log;
        }
        save(other);
        uploadFromOtherDevice(objects);
    }

    // This device's own, different journal.
    void localJournal()
    {
        auto *person = insert<Person>();
        person->setFirstName(QStringLiteral("Local"));
        auto *log = insert<Log>();
        log->setPerson(person);
        save(context);
    }

    template <typename T> T *insertInto(const platform::store::ContextPtr &in)
    {
        return dynamic_cast<T *>(in->insertNewObject(T::EntityName));
    }

    // Every row of every table of this device's store file, as read by another program.
    QStringList storeRows()
    {
        QStringList rows;
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(dir.filePath(QStringLiteral("A.sqlite"))).constData(), &db,
                                  SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        QStringList tables;
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            tables << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        for (const QString &table : tables) {
            const QByteArray sql = QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(table).toUtf8();
            if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
                continue;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                QString row = table + QLatin1Char(':');
                for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
                    row += QString::fromLatin1(QByteArray(bytes, sqlite3_column_bytes(statement, column)).toHex()) +
                           QLatin1Char('|');
                }
                rows << row;
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return rows;
    }

    QDError download()
    {
        if (!manager) {
            manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
            manager->setDelegate(&delegate);
        }
        auto answer = std::make_shared<std::optional<QDError>>();
        manager->downloadDataForCloudKitUserState(1, QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase(),
                                                  [answer](const QDError &error) { *answer = error; });
        drainMainQueue([&] { return answer->has_value(); });
        EXPECT_TRUE(answer->has_value()) << "the download never completed";
        manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
        return answer->value_or(QDError(QStringLiteral("never"), -1));
    }

    QStringList firstNames()
    {
        QStringList names;
        for (auto *person : all<Person>(context))
            names << person->firstName();
        names.sort();
        return names;
    }

    // Runs the whole-database download by itself; the main thread stays free for its merges.
    std::pair<QList<QDError>, std::shared_ptr<QDCloudKitDownloadDatabaseOperation>> runDownloadOperation()
    {
        auto operation = QDCloudKitDownloadDatabaseOperation::initWithMainContext(context, databaseInfo);
        auto outcome = std::make_shared<std::optional<QList<QDError>>>();
        operation->setDownloadCompletionHandler([outcome](const QList<QDError> &errors, quint64) { *outcome = errors; });
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        drainMainQueue([&] { return operation->isFinished(); });
        EXPECT_TRUE(outcome->has_value());
        return {outcome->value_or(QList<QDError>{QDError(QStringLiteral("never"), -1)}), operation};
    }

    DownloadDelegate delegate;
    quendel::test::NotificationRecorder notices{{QDCloudKitSyncManager::DownloadCompleteNotification,
                                                 QDCloudKitSyncManager::RestoreDBNotification,
                                                 QDCloudKitSyncManager::RestoreDBPreparationNotification}};
    std::shared_ptr<QDCloudKitSyncManager> manager;
};

} // namespace

TEST_F(FirstDownloadTest, TheCloudJournalReplacesTheLocalOneWithItsReferencesAndSyncTurnsOn)
{
    cloudJournal();
    localJournal();
    const QDError error = download();
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();

    EXPECT_EQ(firstNames(), (QStringList{"Ada", "Grace"}));
    ASSERT_EQ(all<Log>(context).size(), 2);
    for (auto *log : all<Log>(context)) {
        ASSERT_NE(log->person(), nullptr);
        EXPECT_EQ(ManagedObjectContextCloudKit::objectWithCloudID(other.get(), log->cloudKitID())
                      ? dynamic_cast<Log *>(ManagedObjectContextCloudKit::objectWithCloudID(other.get(), log->cloudKitID()))
                            ->person()
                            ->cloudKitID()
                      : QString(),
                  log->person()->cloudKitID());
    }
    ASSERT_EQ(all<ToDo>(context).size(), 1);
    EXPECT_EQ(all<ToDo>(context).first()->person()->firstName(), QStringLiteral("Ada"));
    // The records keep their cloud system fields, so their next change is an update.
    for (auto *person : all<Person>(context))
        EXPECT_FALSE(person->cloudKitFields().isEmpty());

    EXPECT_EQ(manager->cloudKitUserState(), 1u);
    // Pushes, polls and local edits are taken at once, not only after the next start.
    EXPECT_TRUE(manager->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong(), 1);
    EXPECT_FALSE(QDCloudKitDataSyncOperation::privateZoneChangeToken().isNull());
    EXPECT_EQ(delegate.started.load(), 1);
    EXPECT_EQ(delegate.completeFiles.load(), 0);
    EXPECT_EQ(notices.named(QDCloudKitSyncManager::DownloadCompleteNotification).size(), 1);
    EXPECT_GE(notices.named(QDCloudKitSyncManager::RestoreDBNotification).size(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("A.sqlite")) + QDCloudKitSyncManager::SafetyCopySuffix));

    // A sync right after finds nothing new: nothing is inserted a second time.
    auto sync = QDCloudKitDataSyncOperation::initWithMainContext(context, databaseInfo,
                                                                 QDCloudKitDataSyncOperation::DataSyncIncremental);
    platform::core::OperationQueue queue;
    queue.addOperation(sync);
    drainMainQueue([&] { return sync->isFinished(); });
    drainMainQueue();
    EXPECT_EQ(firstNames(), (QStringList{"Ada", "Grace"}));
    EXPECT_EQ(all<Log>(context).size(), 2);
}

TEST_F(FirstDownloadTest, AFailureAtAnyStepPutsThePreviousJournalBackAsItWas)
{
    cloudJournal();
    localJournal();
    const QString copyPath = dir.filePath(QStringLiteral("A.sqlite")) + QDCloudKitSyncManager::SafetyCopySuffix;
    struct Case
    {
        const char *what;
        std::function<void()> arrange;
        std::function<void()> undo;
        bool replaced; // the local data was replaced before the failure, and put back
    };
    auto failQuery = [this](const QString &type, qint64 code) {
        FaultRule rule;
        rule.operation = CloudOperationKind::Query;
        rule.recordType = type;
        rule.code = code;
        rule.count = -1;
        container->addRule(rule);
    };
    const Case cases[] = {
        {"the query of a record type fails", [&] { failQuery(QStringLiteral("Log"), platform::cloud::InternalError); },
         [] {}, true},
        {"the service is down half-way", [&] { failQuery(QStringLiteral("ToDo"), platform::cloud::NotAuthenticated); },
         [] {}, true},
        {"no change token can be fetched",
         [&] {
             FaultRule rule;
             rule.operation = CloudOperationKind::FetchZoneChanges;
             rule.code = platform::cloud::ServiceUnavailable;
             rule.count = -1;
             container->addRule(rule);
         },
         [] {}, true},
        {"the store refuses the downloaded records", [&] { refuseWritesTo(QStringLiteral("Log")); },
         [&] { refuseWritesTo(QStringLiteral("Log"), true); }, true},
        {"no safety copy can be made", [&] { QDir().mkpath(copyPath + QStringLiteral("/busy")); },
         [&] { QDir(copyPath).removeRecursively(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const QStringList before = storeRows();
        ASSERT_FALSE(before.isEmpty());
        const QDError error = download();
        c.undo();
        container->clearRules();

        EXPECT_FALSE(error.isNull());
        const QString reason = error.userInfo().value(QDCloudKitErrors::LocalizedFailureReasonKey).toString();
        if (c.replaced)
            EXPECT_TRUE(reason.contains(QDCloudKitSyncManager::DownloadRestoredText)) << reason.toStdString();
        else
            EXPECT_TRUE(reason.contains(QStringLiteral("Nothing was changed"))) << reason.toStdString();
        // The very records it had, byte for byte, and in the views' context too.
        EXPECT_EQ(storeRows(), before);
        EXPECT_EQ(firstNames(), QStringList{QStringLiteral("Local")});
        EXPECT_EQ(manager->cloudKitUserState(), 0u);
        EXPECT_FALSE(manager->hasLaunchOperationsBeenCalled());
        EXPECT_NE(UserDefaults::standardUserDefaults()->objectForKey(QStringLiteral("CloudKitUserState")).toLongLong(), 1);
        EXPECT_TRUE(notices.named(QDCloudKitSyncManager::DownloadCompleteNotification).isEmpty());
        if (c.replaced) {
            EXPECT_FALSE(QFileInfo::exists(copyPath));
        }
    }
    // With the faults gone the same manager joins the cloud.
    EXPECT_TRUE(download().isNull());
    EXPECT_EQ(firstNames(), (QStringList{"Ada", "Grace"}));
}

TEST_F(FirstDownloadTest, APageIsAskedAgainAFewTimesThenTheDownloadReportsTheError)
{
    cloudJournal();
    struct Case
    {
        int failures;
        bool succeeds;
    };
    for (const Case c : {Case{2, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.failures);
        FaultRule rule;
        rule.operation = CloudOperationKind::Query;
        rule.recordType = QStringLiteral("Log");
        rule.code = platform::cloud::NetworkFailure;
        rule.retryAfter = 0.01;
        rule.count = c.failures;
        container->addRule(rule);
        const int before = container->callCount(CloudOperationKind::Query);
        const auto [errors, operation] = runDownloadOperation();
        container->clearRules();
        const int queries = container->callCount(CloudOperationKind::Query) - before;
        const int types = operation->queriedRecordTypes().size();
        if (c.succeeds) {
            EXPECT_TRUE(errors.isEmpty());
            EXPECT_EQ(queries, types + 2);
            // A replayed page creates nothing twice.
            EXPECT_EQ(all<Log>(context).size(), 2);
        } else {
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors.first().code(), QDCloudKitErrors::NetworkError);
            EXPECT_EQ(queries, types + QDCloudKitDownloadDatabaseOperation::MaxPageReplays);
        }
        for (const QString &type : QDCloudKitDownloadDatabaseOperation::excludedEntities())
            EXPECT_FALSE(operation->queriedRecordTypes().contains(type)) << type.toStdString();
        // The next round starts from an empty store again.
        for (auto *object : all<Person>(context))
            context->deleteObject(object);
        for (auto *object : all<Log>(context))
            context->deleteObject(object);
        for (auto *object : all<ToDo>(context))
            context->deleteObject(object);
        save(context);
    }
}

// Another device goes on while this one joins: what it changes and deletes after the join read those records
// is here, as there, once the join ends, and stays so at the next sync.
TEST_F(FirstDownloadTest, WhatAnotherDeviceChangesOrDeletesWhileTheJoinRunsIsHereOnceItEnds)
{
    cloudJournal();
    Person *ada = nullptr;
    Person *grace = nullptr;
    for (Person *person : all<Person>(other))
        (person->firstName() == QStringLiteral("Ada") ? ada : grace) = person;
    ASSERT_TRUE(ada && grace);
    QStringList gone{grace->cloudKitID()};
    for (Log *log : all<Log>(other))
        if (log->person() == grace)
            gone << log->cloudKitID();

    // The join's last step, the token, waits a while: by then every record was read and stored.
    FaultRule wait;
    wait.operation = CloudOperationKind::FetchZoneChanges;
    wait.delayMilliseconds = 400;
    container->addRule(wait);
    const int fetches = container->callCount(CloudOperationKind::FetchZoneChanges);
    manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
    manager->setDelegate(&delegate);
    auto answer = std::make_shared<std::optional<QDError>>();
    manager->downloadDataForCloudKitUserState(1, QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase(),
                                              [answer](const QDError &error) { *answer = error; });
    // Watched closely, with the main thread answering the join's merges meanwhile.
    QElapsedTimer waited;
    waited.start();
    while (container->callCount(CloudOperationKind::FetchZoneChanges) == fetches && !answer->has_value() &&
           waited.elapsed() < 20000) {
        QThread::msleep(1);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    ASSERT_FALSE(answer->has_value()) << "the join ended before its token step";
    ada->setFirstName(QStringLiteral("Ada Lovelace"));
    save(other);
    uploadFromOtherDevice({ada});
    deleteFromOtherDevice(gone);
    drainMainQueue([&] { return answer->has_value(); });
    ASSERT_TRUE(answer->has_value());
    ASSERT_TRUE(answer->value().isNull()) << answer->value().toString().toStdString();
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();
    container->clearRules();

    const auto journal = [this] {
        QStringList seen = firstNames();
        for (Log *log : all<Log>(context))
            seen << QStringLiteral("log of ") + (log->person() ? log->person()->firstName() : QStringLiteral("none"));
        return seen.join(QStringLiteral(", ")).toStdString();
    };
    const std::string expected = "Ada Lovelace, log of Ada Lovelace";
    EXPECT_EQ(journal(), expected);
    auto sync = QDCloudKitDataSyncOperation::initWithMainContext(context, databaseInfo,
                                                                 QDCloudKitDataSyncOperation::DataSyncIncremental);
    platform::core::OperationQueue queue;
    queue.addOperation(sync);
    drainMainQueue([&] { return sync->isFinished(); });
    sync->dataSyncOperationQueue()->waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_EQ(journal(), expected);
}

TEST_F(FirstDownloadTest, ALargeZoneComesInPagesAndStepsWithEveryReferenceSet)
{
    ownerWithManyLogsInTheCloud(40);

    const auto [errors, operation] = runDownloadOperation();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(operation->createdObjects().size(), 250);
    const QStringList created = operation->createdObjects();
    EXPECT_EQ(QSet<QString>(created.begin(), created.end()).size(), 250);
    ASSERT_EQ(all<Log>(context).size(), 249);
    for (auto *log : all<Log>(context))
        ASSERT_TRUE(log->person() && log->person()->firstName() == QStringLiteral("Owner"));
    EXPECT_FALSE(QDCloudKitDataSyncOperation::privateZoneChangeToken().isNull());
}

// A type's next page is asked for while the records of the one before are written, never further ahead: a slow
// disk must not have the download hold the whole zone in memory. The pages are written in the order they came.
TEST_F(FirstDownloadTest, ThePageAfterTheOneBeingWrittenIsAskedForAndNoneBeyond)
{
    constexpr int PageSize = 20;
    ownerWithManyLogsInTheCloud(PageSize);
    const int types = int(QDCloudKitDownloadDatabaseOperation::initWithMainContext(context, databaseInfo)
                              ->queriedRecordTypes()
                              .size());
    std::mutex mutex;
    int logsWritten = 0;
    QStringList farthest; // at each save: logs written, pages of logs asked for beyond them
    int mostAhead = 0;
    platform::core::ScopedObserver saves(
        platform::store::ManagedObjectContextDidSaveNotification, nullptr, [&](const platform::core::Notification &notice) {
            int logs = 0;
            for (const platform::store::ManagedObject *object :
                 notice.userInfo.value(platform::store::InsertedObjectsKey).value<platform::store::ManagedObject::ObjectList>())
                if (object && object->entity() && object->entity()->name() == Log::EntityName)
                    ++logs;
            {
                std::lock_guard lock(mutex);
                logsWritten += logs;
                // Every type's first page, and the pages of logs written in full so far.
                const int asked = container->callCount(CloudOperationKind::Query) - types;
                const int ahead = asked - logsWritten / PageSize;
                mostAhead = std::max(mostAhead, ahead);
                farthest << QStringLiteral("%1:%2").arg(logsWritten).arg(ahead);
            }
            // A slow disk: the service would have answered every later page meanwhile.
            QThread::msleep(60);
        });
    const auto [errors, operation] = runDownloadOperation();
    saves.reset();
    EXPECT_TRUE(errors.isEmpty());
    // The page being written (when it ends past a whole page) and the one after it.
    EXPECT_LE(mostAhead, 2) << farthest.join(u' ').toStdString();
    QStringList logsInOrder;
    for (const QString &name : operation->createdObjects())
        if (name.startsWith(Log::EntityName + QLatin1Char('.')))
            logsInOrder << name;
    QStringList sorted = logsInOrder;
    sorted.sort();
    EXPECT_EQ(logsInOrder.size(), 249);
    EXPECT_EQ(logsInOrder, sorted) << "the service answers in the order of the names";
    for (auto *log : all<Log>(context))
        ASSERT_TRUE(log->person() && log->person()->firstName() == QStringLiteral("Owner"));
}

// A log entry is linked to its contact by the contact's row, whether the contact came in an earlier step, the
// same step or after it: no save of the download writes a contact again for the entries that name it.
TEST_F(FirstDownloadTest, LinkingTheLogEntriesOfAContactNeverWritesTheContactAgain)
{
    ownerWithManyLogsInTheCloud(40);

    std::atomic<int> contactsWritten{0};
    platform::core::ScopedObserver saves(
        platform::store::ManagedObjectContextDidSaveNotification, nullptr, [&](const platform::core::Notification &notice) {
            for (const platform::store::ManagedObject *object :
                 notice.userInfo.value(platform::store::UpdatedObjectsKey).value<platform::store::ManagedObject::ObjectList>())
                if (object && object->entity() && object->entity()->name() == Person::EntityName)
                    ++contactsWritten;
        });
    const auto [errors, operation] = runDownloadOperation();
    saves.reset();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(contactsWritten.load(), 0);
    const QList<Person *> people = all<Person>(context);
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people.first()->logs().size(), 249);
    for (auto *log : all<Log>(context))
        ASSERT_EQ(log->person(), people.first());
}

// The closing list tells the window of every contact the download made that is not private, whichever step
// saved it, as objects of the main context that show their fields.
TEST_F(FirstDownloadTest, TheClosingListNamesEveryContactThatIsNotPrivateFromEveryStep)
{
    container->setPageSize(40);
    QList<NSManagedObjectQDBase *> objects;
    QStringList shown;
    for (int i = 0; i < 230; ++i) {
        auto *person = insertInto<Person>(other);
        person->setFirstName(QStringLiteral("Contact%1").arg(i));
        person->setIsContactPrivate(i % 7 == 3);
        if (!person->isContactPrivate())
            shown << person->firstName();
        objects << person;
        if (i % 5 == 0) {
            auto *log = insertInto<Log>(other);
            log->setPerson(person);
            objects << log;
        }
    }
    save(other);
    uploadFromOtherDevice(objects);

    std::optional<QStringList> listed;
    platform::core::ScopedObserver closing(
        QDCloudKitOperationsBase::PersonCloudChangeNotification, nullptr, [&](const platform::core::Notification &notice) {
            QStringList names;
            for (platform::store::ManagedObject *object :
                 notice.userInfo.value(QDCloudKitOperationsBase::AddedContactsKey).value<platform::store::ManagedObject::ObjectList>()) {
                auto *person = dynamic_cast<Person *>(object);
                EXPECT_TRUE(person && person->managedObjectContext() == context.get());
                names << (person ? person->firstName() : QStringLiteral("(none)"));
            }
            names.sort();
            listed = names;
        });
    const auto [errors, operation] = runDownloadOperation();
    drainMainQueue([&] { return listed.has_value(); });
    ASSERT_TRUE(errors.isEmpty());
    ASSERT_TRUE(listed.has_value()) << "no closing list";
    shown.sort();
    EXPECT_EQ(*listed, shown);
}

// When the download reports done, its records are in the store file itself, not only in the write-ahead log
// that a power cut may leave unsynced: the saves of its steps are flushed together before the report.
TEST_F(FirstDownloadTest, WhatTheDownloadReportsDoneIsInTheStoreFileItself)
{
    ownerWithManyLogsInTheCloud();

    const QString storePath = context->persistentStoreCoordinator()->persistentStores().first()->path();
    const QString copy = dir.filePath(QStringLiteral("at-report.sqlite"));
    auto operation = QDCloudKitDownloadDatabaseOperation::initWithMainContext(context, databaseInfo);
    auto outcome = std::make_shared<std::optional<QList<QDError>>>();
    bool copied = false;
    operation->setDownloadCompletionHandler([&, outcome](const QList<QDError> &errors, quint64) {
        *outcome = errors;
        copied = QFile::copy(storePath, copy);
    });
    platform::core::OperationQueue queue;
    queue.addOperation(operation);
    drainMainQueue([&] { return operation->isFinished(); });
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(outcome->value().isEmpty());
    ASSERT_TRUE(copied);

    std::shared_ptr<platform::store::StoreCoordinator> copyCoordinator;
    auto alone = openDevice(QStringLiteral("at-report.sqlite"), copyCoordinator);
    EXPECT_EQ(all<Log>(alone).size(), 249);
    EXPECT_EQ(all<Person>(alone).size(), 1);
    for (auto *log : all<Log>(alone))
        ASSERT_TRUE(log->person() && log->person()->firstName() == QStringLiteral("Owner"));
}

TEST_F(FirstDownloadTest, FilesFollowTheRecordsAndAMissingOneIsReportedNotFaked)
{
    const QByteArray bytes("the minutes of the meeting\n\x01\x02\x03", 30);
    struct Attachment
    {
        QString name;
        bool inCloud;
    };
    QList<NSManagedObjectQDBase *> objects;
    QStringList names{QStringLiteral("minutes.txt"), QStringLiteral("lost.txt")};
    for (const QString &name : names)
        objects << uploadAttachmentFromOtherDevice(name, bytes);
    // The second file's record is gone from the cloud by the time its file is asked for.
    FaultRule rule;
    rule.operation = CloudOperationKind::FetchRecords;
    rule.itemCodes.insert(dynamic_cast<FileAttachments *>(objects.last())->cloudKitID(), platform::cloud::UnknownItem);
    rule.count = -1;
    container->addRule(rule);

    const QDError error = download();
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_EQ(delegate.completeFiles.load(), 2);
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue([&] {
        std::lock_guard lock(delegate.mutex);
        return delegate.progress.first == 2 && delegate.progress.second == 1;
    });
    {
        std::lock_guard lock(delegate.mutex);
        EXPECT_EQ(delegate.progress, (std::pair<quint64, quint64>{2, 1}));
    }
    QFile kept(SharedSettingController::sharedSettings().pathForAttachmentWithName(names.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), bytes);
    EXPECT_FALSE(QFile::exists(SharedSettingController::sharedSettings().pathForAttachmentWithName(names.last())));
}

// This device's own files of the names the cloud's records carry: a download that fails leaves them as
// they were, although filling the records had replaced or removed them.
TEST_F(FirstDownloadTest, AFailedDownloadLeavesThisDevicesFilesAsTheyWere)
{
    const QString name = QStringLiteral("report.txt");
    const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(name);
    auto writeTo = [](const QString &file, const QByteArray &bytes) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    };
    auto *attachment = insertInto<FileAttachments>(other);
    attachment->setFileName(name);
    writeTo(path, "the other device's report");
    save(other);
    uploadFromOtherDevice({attachment});
    localJournal();
    writeTo(path, "this device's own report");
    // Every record is in before the download fails: no change token.
    FaultRule rule;
    rule.operation = CloudOperationKind::FetchZoneChanges;
    rule.code = platform::cloud::ServiceUnavailable;
    rule.count = -1;
    container->addRule(rule);

    EXPECT_FALSE(download().isNull());
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "the local file is gone";
    EXPECT_EQ(kept.readAll(), QByteArray("this device's own report"));
    const QString copyPath = dir.filePath(QStringLiteral("A.sqlite")) + QDCloudKitSyncManager::SafetyCopySuffix;
    EXPECT_FALSE(QFileInfo::exists(copyPath + QStringLiteral("-files"))) << "the files kept aside are not cleaned up";
}

TEST_F(FirstDownloadTest, TheFullReconciliationEndsEvenWhenALocalFetchFailsAndKeepsWhatWasNeverSent)
{
    cloudJournal();
    localJournal();
    // The e-mail templates' table cannot be read: that entity is left out and the others are reconciled.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(dir.filePath(QStringLiteral("A.sqlite"))).constData(), &db,
                                  SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE \"EmailTemplate\" RENAME TO \"EmailTemplateGone\";", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const auto reconcile = [this] {
        auto operation = std::make_shared<QDCloudKitQueryDataOperation>(context, privateContextOn(context), databaseInfo);
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        drainMainQueue([&] { return operation->isFinished(); });
        ASSERT_TRUE(operation->isFinished()) << "the reconciliation waits for an entity it never queried";
        EXPECT_EQ(operation->entitiesFinished(), operation->entitiesQueried());
        EXPECT_TRUE(operation->errors().isEmpty());
        drainMainQueue();
    };
    reconcile();
    // The cloud's contacts are here; the local one was never sent to the cloud, so its absence there says
    // nothing: it stays, to be sent.
    EXPECT_EQ(firstNames(), (QStringList{"Ada", "Grace", "Local"}));

    // A contact this device did have from the cloud, deleted there since, goes.
    QString grace;
    for (auto *person : all<Person>(context))
        if (person->firstName() == QStringLiteral("Grace"))
            grace = person->cloudKitID();
    ASSERT_FALSE(grace.isEmpty());
    deleteFromOtherDevice({grace});
    reconcile();
    EXPECT_EQ(firstNames(), (QStringList{"Ada", "Local"}));
}

// At the start after a join the program did not live to finish, before the store opens: with CloudSync not on,
// the copy taken before the wipe and the files taken with it come back, and what the cut download stored of
// the cloud goes; with CloudSync on the join had finished, and the copy is only removed. A copy that cannot be
// put back stays where it is with its files, and the failure names it.
TEST_F(FirstDownloadTest, ACopyLeftByACutDownloadIsPutBackAtTheNextStartUnlessTheJoinHadFinished)
{
    using Outcome = QDCloudKitSyncManager::InterruptedDownload;
    const QString storePath = dir.filePath(QStringLiteral("J.sqlite"));
    const QString copyPath = storePath + QDCloudKitSyncManager::SafetyCopySuffix;
    const QString fileName = QStringLiteral("minutes.txt");
    const QString filePath = SharedSettingController::sharedSettings().pathForAttachmentWithName(fileName);
    const auto writeTo = [](const QString &file, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    };
    const auto storeWith = [&](const QString &path, const QString &name) {
        std::shared_ptr<platform::store::StoreCoordinator> into;
        QFile::remove(path);
        auto made = openDevice(QFileInfo(path).fileName(), into);
        insertInto<Person>(made)->setFirstName(name);
        save(made);
    };
    const auto namesIn = [&](const QString &path) {
        std::shared_ptr<platform::store::StoreCoordinator> from;
        auto opened = openDevice(QFileInfo(path).fileName(), from);
        QStringList names;
        for (auto *person : all<Person>(opened))
            names << person->firstName();
        return names;
    };
    const auto readFile = [](const QString &path) {
        QFile in(path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    };

    struct Case
    {
        const char *what;
        qint64 state;
        bool damagedCopy;
        Outcome outcome;
        QString names;
        QByteArray file;
        bool copyStays;
    };
    const Case cases[] = {
        {"cut short", 0, false, Outcome::Restored, QStringLiteral("Mine"), "mine", false},
        {"finished", 1, false, Outcome::Nothing, QStringLiteral("Downloaded"), "downloaded", false},
        {"cut short, copy damaged", 0, true, Outcome::NotRestored, QStringLiteral("Downloaded"), "downloaded", true},
    };
    platform::store::StoreCoordinator launching(model);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        storeWith(storePath, QStringLiteral("Downloaded"));
        if (c.damagedCopy)
            writeTo(copyPath, "not a store");
        else
            storeWith(copyPath, QStringLiteral("Mine"));
        writeTo(filePath, "downloaded");
        writeTo(QDir(copyPath + QStringLiteral("-files/0")).filePath(fileName), "mine");
        auto defaults = UserDefaults::standardUserDefaults();
        SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(c.state);
        defaults->setObject(QStringLiteral("token"), QStringLiteral("PrivateZoneNotificationChangeToken"));

        QString failure;
        EXPECT_EQ(QDCloudKitSyncManager::recoverInterruptedDownload(launching, storePath, &failure), c.outcome);
        EXPECT_EQ(namesIn(storePath).join(','), c.names);
        EXPECT_EQ(readFile(filePath), c.file);
        EXPECT_EQ(QFileInfo::exists(copyPath), c.copyStays);
        EXPECT_EQ(QFileInfo::exists(copyPath + QStringLiteral("-files")), c.copyStays);
        EXPECT_EQ(defaults->objectForKey(QStringLiteral("PrivateZoneNotificationChangeToken")).isNull(),
                  c.outcome == Outcome::Restored);
        EXPECT_EQ(failure.contains(QFileInfo(copyPath).fileName()), c.outcome == Outcome::NotRestored) << failure.toStdString();
        launching.destroyPersistentStore(copyPath);
        QDir(copyPath + QStringLiteral("-files")).removeRecursively();
    }
    // Nothing left by a download: nothing to do.
    QString failure;
    EXPECT_EQ(QDCloudKitSyncManager::recoverInterruptedDownload(launching, storePath, &failure), Outcome::Nothing);
}

// Records reach the device in pages of every type at once, so a record may come before or after those it
// names, in the same save step or an earlier one. However they fall, every link ends as the other device has
// it, on both sides, and a name whose record is not in the cloud leaves its link empty.
TEST_F(FirstDownloadTest, EveryLinkIsSetWhetherItsRecordCameBeforeOrAfterTheRecordsItNames)
{
    container->setPageSize(25);
    QList<NSManagedObjectQDBase *> objects;
    QList<Person *> people;
    auto *group = insertInto<PrivateGroups>(other);
    group->setGroupName(QStringLiteral("Friends"));
    for (int i = 0; i < 60; ++i) {
        auto *person = insertInto<Person>(other);
        person->setFirstName(QStringLiteral("First%1").arg(i));
        person->setLastName(QStringLiteral("Last%1").arg(i));
        auto *info = insertInto<PersonInfo>(other);
        info->setMiddleName(QStringLiteral("Middle%1").arg(i));
        person->setPersoninfo(info);
        if (i % 6 == 0)
            group->addMembersObject(person);
        objects << person << info;
        people << person;
        for (int l = 0; l < 2; ++l) {
            auto *log = insertInto<Log>(other);
            log->setPerson(person);
            log->setLogNote(QStringLiteral("Note %1 of %2").arg(l).arg(i));
            objects << log;
        }
        auto *todo = insertInto<ToDo>(other);
        todo->setPerson(person);
        todo->setCompletedperson(people.first());
        objects << todo;
    }
    // A log whose contact never reached the cloud.
    auto *absent = insertInto<Person>(other);
    absent->setFirstName(QStringLiteral("Absent"));
    auto *orphan = insertInto<Log>(other);
    orphan->setPerson(absent);
    orphan->setLogNote(QStringLiteral("Orphan"));
    objects << orphan << group;
    save(other);
    // Half the logs go up before the contacts they name, half after.
    QList<NSManagedObjectQDBase *> order;
    for (auto *object : std::as_const(objects))
        if (dynamic_cast<Log *>(object) && order.size() < 60)
            order << object;
    for (auto *object : std::as_const(objects))
        if (!order.contains(object))
            order << object;
    uploadFromOtherDevice(order);

    const auto [errors, operation] = runDownloadOperation();
    ASSERT_TRUE(errors.isEmpty());
    EXPECT_EQ(operation->createdObjects().size(), objects.size());

    QHash<QString, Person *> here;
    for (auto *person : all<Person>(context))
        here.insert(person->cloudKitID(), person);
    ASSERT_EQ(here.size(), people.size());
    for (Person *person : std::as_const(people)) {
        SCOPED_TRACE(person->firstName().toStdString());
        Person *downloaded = here.value(person->cloudKitID());
        ASSERT_TRUE(downloaded);
        ASSERT_TRUE(downloaded->personinfo());
        EXPECT_EQ(downloaded->personinfo()->middleName(), person->personinfo()->middleName());
        EXPECT_EQ(downloaded->personinfo()->person(), downloaded);
        // The name the contact shows is made with its further fields, which arrive by a link.
        EXPECT_EQ(downloaded->displayName(), downloaded->makeDisplayName());
        QStringList notes;
        for (Log *log : downloaded->logs()) {
            EXPECT_EQ(log->person(), downloaded);
            notes << log->logNote();
        }
        notes.sort();
        const int i = int(people.indexOf(person));
        EXPECT_EQ(notes, (QStringList{QStringLiteral("Note 0 of %1").arg(i), QStringLiteral("Note 1 of %1").arg(i)}));
        ASSERT_EQ(downloaded->todos().size(), 1);
        EXPECT_EQ(downloaded->todos().first()->completedperson(), here.value(people.first()->cloudKitID()));
        EXPECT_EQ(downloaded->privategroup().size(), i % 6 == 0 ? 1 : 0);
    }
    EXPECT_EQ(here.value(people.first()->cloudKitID())->completedtodos().size(), people.size());
    const QList<PrivateGroups *> groups = all<PrivateGroups>(context);
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups.first()->members().size(), 10);
    int orphans = 0;
    for (Log *log : all<Log>(context))
        if (log->logNote() == QStringLiteral("Orphan")) {
            ++orphans;
            EXPECT_FALSE(log->person());
        }
    EXPECT_EQ(orphans, 1);
}

// A computer that joins shows each file with the date it was added on the computer that added it, not the time
// of the join.
TEST_F(FirstDownloadTest, AJoinKeepsTheDatesOfAttachmentsAndPictures)
{
    const QDateTime added(QDate(2025, 3, 14), QTime(9, 26, 53), Qt::UTC);
    auto *person = insertInto<Person>(other);
    person->setFirstName(QStringLiteral("Ada"));
    auto *attachment = insertInto<FileAttachments>(other);
    attachment->setFileName(QStringLiteral("contract.txt"));
    attachment->setFileExternalURL(QStringLiteral("https://example.org/contract.txt"));
    attachment->setPerson(person);
    attachment->setCreatedAt(added);
    auto *picture = insertInto<PersonImage>(other);
    picture->setCreatedAt(added.addDays(1));
    save(other);
    uploadFromOtherDevice({person, attachment, picture});

    const auto [errors, operation] = runDownloadOperation();
    ASSERT_TRUE(errors.isEmpty()) << errors.first().toString().toStdString();
    drainMainQueue();
    const QList<FileAttachments *> files = all<FileAttachments>(context);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.first()->createdAt(), added) << files.first()->createdAt().toString(Qt::ISODate).toStdString();
    const QList<PersonImage *> pictures = all<PersonImage>(context);
    ASSERT_EQ(pictures.size(), 1);
    EXPECT_EQ(pictures.first()->createdAt(), added.addDays(1));
}
