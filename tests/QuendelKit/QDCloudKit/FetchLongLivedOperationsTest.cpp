/*
 * Checks how long-lived cloud requests kept from an earlier run are taken up again. keptUpload
 * starts such a request and stores its identifier; run then executes the fetch operation, with a
 * maker that records each upload handed to it, and returns what was reported. The tests compare
 * two lists that must be let go of separately: the identifiers in this device's user defaults and
 * those the service still holds. The last test follows a kept query instead, which goes through a
 * maker of its own to a download.
 */
#include "CloudSyncFixture.h"

#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudQueryOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitFetchLongLivedOperations.h"

#include "platform/cloud/CloudError.h"

#include <optional>

using platform::cloud::CloudOperationKind;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::QDError;

namespace {

class FetchLongLivedOperationsTest : public quendel::test::CloudSyncFixture
{
protected:
    // Starts a long-lived upload of one record and keeps its identifier as the engine does.
    QString keptUpload(const QString &name, bool heldElsewhere = false)
    {
        // A held upload stays unfinished at the service. The rule names the record, so the other
        // uploads go through.
        if (heldElsewhere) {
            platform::cloud::FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.recordName = name;
            rule.holdLongLived = true;
            container->addRule(rule);
        }
        auto upload = std::make_shared<CloudModifyRecordsOperation>(
            QList<Record>{Record(QStringLiteral("Log"), RecordID(name, privateZone()))}, QList<RecordID>{});
        upload->setContainer(container);
        upload->configuration().longLived = true;
        QString persisted;
        upload->longLivedOperationWasPersistedBlock = [&](const QString &id) { persisted = id; };
        // The block above writes to a local by reference, so the identifier has to be reported
        // before start returns; the next check holds it to that.
        upload->start();
        EXPECT_FALSE(persisted.isEmpty());
        // The identifier goes into the user defaults, where the static longLivedOperationIDs reads
        // it back.
        QDCloudKitOperationsBase(context, nullptr, databaseInfo).saveLongLivedOperationID(persisted);
        return persisted;
    }

    struct Result
    {
        bool finishedCalled = false;
        // Without a value there was nothing to take up; finishedCalled tells that answer from no
        // answer at all.
        std::optional<QList<std::shared_ptr<CloudModifyRecordsOperation>>> operations;
        QStringList reattached; // operation identifiers handed to the maker
    };

    Result run(bool withMaker = true, bool cancelFirst = false)
    {
        // Shared with the callbacks, so that one arriving late still has a valid object to write
        // to.
        auto result = std::make_shared<Result>();
        auto operation = std::make_shared<QDCloudKitFetchLongLivedOperations>(
            context, privateContextOn(context), databaseInfo,
            [result](const std::optional<QList<std::shared_ptr<CloudModifyRecordsOperation>>> &operations) {
                result->finishedCalled = true;
                result->operations = operations;
            });
        if (withMaker) {
            auto mutex = std::make_shared<std::mutex>();
            operation->setModifyOperationMaker(
                [result, mutex](const std::shared_ptr<CloudModifyRecordsOperation> &record, const QDateTime &,
                                std::function<void(bool)> completionSave) {
                    {
                        std::lock_guard lock(*mutex);
                        result->reattached.append(record->operationID());
                    }
                    record->modifyRecordsCompletionBlock = [completionSave](const auto &, const auto &,
                                                                            const QDError &error) {
                        // Reports whether the result was read without error. The identifier is to
                        // be forgotten after that, not as soon as the maker hands the operation
                        // back.
                        completionSave(error.isNull());
                    };
                    return record;
                });
        }
        if (cancelFirst)
            operation->cancel();
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        operation->waitUntilFinished();
        // What was posted to the main queue has to run before the result is copied, as later
        // writes would not reach the caller.
        drainMainQueue();
        return *result;
    }

    static QStringList storedIDs()
    {
        // Reads the standard user defaults, so the answer changes when a test puts others in
        // place.
        QStringList ids = QDCloudKitOperationsBase::longLivedOperationIDs();
        ids.sort();
        return ids;
    }

    QStringList serviceIDs()
    {
        QDError error;
        QStringList ids = container->longLivedOperationIDs(&error);
        ids.sort();
        return ids;
    }
};

} // namespace

TEST_F(FetchLongLivedOperationsTest, WithNothingKeptItFinishesAtOnceWithNothing)
{
    const Result result = run();
    EXPECT_TRUE(result.finishedCalled);
    EXPECT_FALSE(result.operations.has_value());
}

TEST_F(FetchLongLivedOperationsTest, ACancelledOneNeverAsksTheContainer)
{
    keptUpload(QStringLiteral("a"));
    // Taken after the upload, so that only calls made by the run can change it.
    const int before = container->callCount(CloudOperationKind::LongLivedOperations);
    const Result result = run(true, true);
    EXPECT_FALSE(result.finishedCalled);
    EXPECT_EQ(container->callCount(CloudOperationKind::LongLivedOperations), before);
    // The identifier stays kept, so a later launch can still take the upload up.
    EXPECT_EQ(storedIDs().size(), 1);
}

TEST_F(FetchLongLivedOperationsTest, OneKeptModifyIsReattachedAndForgottenOnceItsResultIsRead)
{
    const QString id = keptUpload(QStringLiteral("a"));
    const Result result = run();
    ASSERT_TRUE(result.finishedCalled);
    ASSERT_TRUE(result.operations.has_value());
    ASSERT_EQ(result.operations->size(), 1);
    EXPECT_EQ(result.operations->first()->operationID(), id);
    EXPECT_EQ(result.reattached, QStringList{id});
    EXPECT_TRUE(storedIDs().isEmpty());
    EXPECT_TRUE(serviceIDs().isEmpty());
}

// Every computer of the account talks to one cloud database, which keeps the long-lived requests of all of
// them. A computer's launch takes up its own only: another's (its answer lost on the way, say) replayed here
// would merge that computer's old values over what was written since.
TEST_F(FetchLongLivedOperationsTest, AnotherComputersKeptUploadIsLeftToIt)
{
    const auto first = platform::core::UserDefaults::standardUserDefaults();
    const QString id = keptUpload(QStringLiteral("a"));
    ASSERT_EQ(serviceIDs(), QStringList{id});

    // Another defaults file stands for another computer: it has none of the first one's
    // identifiers, while the container with the request stays the same.
    const auto other = std::make_shared<platform::core::UserDefaults>(dir.filePath(QStringLiteral("other-computer.ini")));
    platform::core::UserDefaults::setStandardUserDefaults(other);
    const Result there = run();
    EXPECT_TRUE(there.finishedCalled);
    EXPECT_TRUE(there.reattached.isEmpty()) << "another computer took up " << there.reattached.join(',').toStdString();
    EXPECT_EQ(serviceIDs(), QStringList{id}) << "another computer let go of the request";

    // Its own computer takes it up at its next launch, also without the identifier it kept.
    platform::core::UserDefaults::setStandardUserDefaults(first);
    // With the key gone, the request has to be found through the service and known as this
    // computer's own by something other than the kept identifier.
    first->removeObjectForKey(QDCloudKitOperationsBase::LongLivedOperationIDKey);
    ASSERT_TRUE(storedIDs().isEmpty());
    const Result here = run();
    EXPECT_EQ(here.reattached, QStringList{id});
    EXPECT_TRUE(serviceIDs().isEmpty());
}

TEST_F(FetchLongLivedOperationsTest, ManyAnswersFromSeveralThreadsAreAllCollectedBeforeTheReattach)
{
    QStringList finished;
    // Eight identifiers end up kept: six finished uploads, r0 to r5, one held and one the service
    // does not know. Only the six may come back.
    for (int i = 0; i < 6; ++i)
        finished.append(keptUpload(QStringLiteral("r%1").arg(i)));
    const QString elsewhere = keptUpload(QStringLiteral("held"), true);
    // An identifier only this device remembers, and answers that take their time so they overlap.
    QDCloudKitOperationsBase(context, nullptr, databaseInfo).saveLongLivedOperationID(QStringLiteral("gone"));
    // The first identifier asked for answers well after the others, the last one among them.
    platform::cloud::FaultRule late;
    late.operation = CloudOperationKind::LongLivedOperations;
    // The delay falls on the second call of this kind. At 300 ms against 20 ms its answer is meant
    // to come after that of the last identifier asked for; an operation that took the last one's
    // answer as the end would miss it.
    late.nth = 2;
    late.delayMilliseconds = 300;
    container->addRule(late);
    platform::cloud::FaultRule slow;
    slow.operation = CloudOperationKind::LongLivedOperations;
    slow.count = -1;
    slow.delayMilliseconds = 20;
    container->addRule(slow);

    const Result result = run();
    ASSERT_TRUE(result.finishedCalled);
    ASSERT_TRUE(result.operations.has_value());
    QStringList reattached = result.reattached;
    reattached.sort();
    finished.sort();
    EXPECT_EQ(reattached, finished);
    EXPECT_EQ(result.operations->size(), finished.size());
    // The finished ones are read and forgotten here and by the service; the one another client still runs is
    // forgotten here only; the unknown one is forgotten.
    EXPECT_TRUE(storedIDs().isEmpty());
    EXPECT_EQ(serviceIDs(), QStringList{elsewhere});
}

TEST_F(FetchLongLivedOperationsTest, WithoutAMakerTheCloudOperationItselfIsReattached)
{
    keptUpload(QStringLiteral("a"));
    keptUpload(QStringLiteral("b"));
    const Result result = run(false);
    ASSERT_TRUE(result.operations.has_value());
    EXPECT_EQ(result.operations->size(), 2);
    // The test starts none of them again, so they are finished only if the operation saw to that
    // itself.
    for (const auto &operation : *result.operations)
        EXPECT_TRUE(operation->isFinished());
    EXPECT_TRUE(storedIDs().isEmpty());
    EXPECT_TRUE(serviceIDs().isEmpty());
}

TEST_F(FetchLongLivedOperationsTest, AKeptQueryIsHandedToTheDownloadWithTheFilesHandler)
{
    auto query = std::make_shared<CloudQueryOperation>(QStringLiteral("FileAttachments"), privateZone());
    query->setContainer(container);
    query->configuration().longLived = true;
    query->start();
    const QString id = query->operationID();
    ASSERT_FALSE(id.isEmpty());
    QDCloudKitOperationsBase(context, nullptr, databaseInfo).saveLongLivedOperationID(id);

    auto operation =
        std::make_shared<QDCloudKitFetchLongLivedOperations>(context, privateContextOn(context), databaseInfo, nullptr);
    bool handlerCalled = false;
    operation->setDownloadFilesUpdateHandler([&](const QDError &) { handlerCalled = true; });
    QString handedOver;
    bool downloadRan = false;
    operation->setQueryOperationMaker(
        [&](const std::shared_ptr<CloudQueryOperation> &kept,
            const QDCloudKitFetchLongLivedOperations::DownloadFilesUpdateHandler &handler) {
            handedOver = kept->operationID();
            // The block runs after the maker has returned, so kept and handler are captured by
            // value; the flags are the test's locals and are written by reference.
            return platform::core::BlockOperation::create([&, kept, handler] {
                kept->start();
                downloadRan = kept->isFinished();
                handler(QDError());
            });
        });
    platform::core::OperationQueue queue;
    queue.addOperation(operation);
    operation->waitUntilFinished();
    // The download may outlast the operation that queued it, so this second wait is needed before
    // the flags are read and before they go out of scope.
    operation->operationQueue()->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(handedOver, id);
    EXPECT_TRUE(downloadRan);
    EXPECT_TRUE(handlerCalled);
}
