/*
 * Runs the operations that modify records and look up the user's record against the container of
 * the embedded test cloud, and checks what their callbacks hand back. Each operation gets its
 * callbacks and, except in the test that leaves it out, its container before it is queued, because
 * the queue may start it at once. The test then blocks until the queue is drained and compares the
 * collected answers. The cases cover a plain save, a conflict on one record, a request kept and
 * read back by its identifier, and errors that stop the whole request.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/Operations/CloudFetchUserRecordOperation.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/core/OperationQueue.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "EmbeddedCloudTest.h"

using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZone;
using platform::cloud::RecordZoneID;
using platform::core::QDError;

namespace {

class CloudModifyRecordsOperationTest : public EmbeddedCloudTest
{
protected:
    // The record is built afresh and carries no change tag, so saving a name that is already
    // stored ends in a conflict.
    Record record(const QString &name, const QString &title) const
    {
        Record r(QStringLiteral("Log"), RecordID(name, zone));
        r.setValue(QStringLiteral("title"), title);
        return r;
    }

    struct Answers
    {
        QList<std::pair<QString, qint64>> perRecord; // record name, error code (0: saved)
        QList<Record> saved;
        QList<RecordID> deleted;
        QDError error;
        // Tells an answer without an error from a completion callback that never ran, since error
        // alone would look the same in both cases.
        bool completed = false;
    };

    // Runs the operation on a queue of its own and waits for it, as the engine does.
    Answers run(const std::shared_ptr<CloudModifyRecordsOperation> &operation)
    {
        Answers answers;
        operation->perRecordCompletionBlock = [&](const Record &r, const QDError &error) {
            answers.perRecord.append({r.recordID().recordName(), error.isNull() ? 0 : error.code()});
        };
        operation->modifyRecordsCompletionBlock = [&](const QList<Record> &saved, const QList<RecordID> &deleted,
                                                      const QDError &error) {
            answers.saved = saved;
            answers.deleted = deleted;
            answers.error = error;
            answers.completed = true;
        };
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        // Has to come before the return: the callbacks write into the local answers by reference,
        // and only a drained queue guarantees that they are done with it.
        queue.waitUntilAllOperationsAreFinished();
        return answers;
    }
};

} // namespace

TEST_F(CloudModifyRecordsOperationTest, SavesAndDeletesAndAnswersPerRecordThenAsAWhole)
{
    auto first = std::make_shared<CloudModifyRecordsOperation>(QList<Record>{record("a", "Call"), record("b", "Visit")},
                                                               QList<RecordID>{});
    first->setContainer(container);
    const Answers saved = run(first);
    ASSERT_TRUE(saved.completed);
    EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    // Comparing whole lists also pins the order and the number of callbacks: "a" before "b", one
    // each.
    EXPECT_EQ(saved.perRecord, (QList<std::pair<QString, qint64>>{{"a", 0}, {"b", 0}}));
    ASSERT_EQ(saved.saved.size(), 2);
    EXPECT_FALSE(saved.saved.first().recordChangeTag().isEmpty());

    // A second save of "a" without the server's change tag is that record's own conflict; "b" goes.
    auto second = std::make_shared<CloudModifyRecordsOperation>(QList<Record>{record("a", "Call back")},
                                                                QList<RecordID>{RecordID("b", zone)});
    second->setContainer(container);
    const Answers conflict = run(second);
    ASSERT_TRUE(conflict.completed);
    // One entry only: the deletion of "b" brings no callback of its own here. The record carries
    // the precise code, while the operation as a whole reports PartialFailure.
    EXPECT_EQ(conflict.perRecord, (QList<std::pair<QString, qint64>>{{"a", platform::cloud::ServerRecordChanged}}));
    EXPECT_TRUE(platform::cloud::CloudErrors::isCloudError(conflict.error, platform::cloud::PartialFailure))
        << conflict.error.toString().toStdString();
}

TEST_F(CloudModifyRecordsOperationTest, ALongLivedRequestIsToldOnceKeptAndCanBeReadBackByALaterOperation)
{
    auto operation =
        std::make_shared<CloudModifyRecordsOperation>(QList<Record>{record("a", "Call")}, QList<RecordID>{});
    operation->setContainer(container);
    operation->configuration().longLived = true;
    QString persisted;
    operation->longLivedOperationWasPersistedBlock = [&](const QString &id) { persisted = id; };
    const Answers first = run(operation);
    ASSERT_TRUE(first.error.isNull());
    ASSERT_EQ(first.saved.size(), 1);
    ASSERT_FALSE(persisted.isEmpty());
    EXPECT_EQ(operation->operationID(), persisted);

    // The resumed operation is given the identifier and no records, so what it answers must come
    // from the kept request.
    auto resumed = CloudModifyRecordsOperation::resuming(persisted);
    resumed->setContainer(container);
    const Answers answers = run(resumed);
    ASSERT_TRUE(answers.completed);
    EXPECT_TRUE(answers.error.isNull()) << answers.error.toString().toStdString();
    ASSERT_EQ(answers.saved.size(), 1);
    EXPECT_EQ(answers.saved.first().recordID(), first.saved.first().recordID());
    // An equal change tag shows that the first result is replayed. Saving the tagless "a" again
    // would have ended in a conflict instead.
    EXPECT_EQ(answers.saved.first().recordChangeTag(), first.saved.first().recordChangeTag());
    EXPECT_EQ(answers.perRecord, (QList<std::pair<QString, qint64>>{{"a", 0}}));
}

TEST_F(CloudModifyRecordsOperationTest, WithoutAContainerEveryRecordAndTheWholeAnswerWithAnError)
{
    auto operation =
        std::make_shared<CloudModifyRecordsOperation>(QList<Record>{record("a", "Call")}, QList<RecordID>{});
    // No container is set, so the same code is expected twice: once for the record and once for
    // the whole.
    const Answers answers = run(operation);
    ASSERT_TRUE(answers.completed);
    EXPECT_EQ(answers.error.code(), platform::cloud::BadContainer);
    EXPECT_EQ(answers.perRecord, (QList<std::pair<QString, qint64>>{{"a", platform::cloud::BadContainer}}));
    // Asks the service directly, past the operation, to show that nothing was stored.
    EXPECT_TRUE(container->fetchRecords(DatabaseScope::Private, {RecordID("a", zone)}).records.isEmpty());
}

TEST_F(CloudModifyRecordsOperationTest, TheUserCheckAnswersTheAccountsRecordNameOrNotAuthenticated)
{
    // Makes a new operation on each call, so the same question can be asked before and after
    // signing out.
    auto check = [](const std::shared_ptr<platform::cloud::CloudService> &service) {
        auto operation = std::make_shared<CloudFetchUserRecordOperation>();
        operation->setContainer(service);
        std::pair<RecordID, QDError> answer;
        operation->fetchUserRecordCompletionBlock = [&](const RecordID &id, const QDError &error) {
            answer = {id, error};
        };
        platform::core::OperationQueue queue;
        queue.addOperation(operation);
        queue.waitUntilAllOperationsAreFinished();
        return answer;
    };
    const auto [id, error] = check(container);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_TRUE(id.recordName().startsWith(QLatin1Char('_'))) << id.recordName().toStdString();

    // The cast pointer shares the object with container, so signing out here changes the very
    // service that the second check asks.
    auto injector = std::dynamic_pointer_cast<platform::cloud::FaultInjectingCloudService>(container);
    ASSERT_TRUE(injector);
    injector->setSignedOut(true);
    const auto [none, signedOut] = check(container);
    EXPECT_EQ(signedOut.code(), platform::cloud::NotAuthenticated);
    EXPECT_TRUE(none.recordName().isEmpty());
}
