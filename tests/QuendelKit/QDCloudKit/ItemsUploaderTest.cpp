#include "OutgoingQueueFixture.h"

#include "QuendelKit/QDCloudKit/QDCloudItemsUploader.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"

#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>

#include <future>

using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

class ItemsUploaderTest : public quendel::test::OutgoingQueueTest
{
protected:
    void SetUp() override
    {
        OutgoingQueueTest::SetUp();
        UserDefaults::standardUserDefaults()->removeObjectForKey(QDCloudItemsUploader::LastPruningCheckKey);
        uploader = QDCloudItemsUploader::initWithMainContext(context, QDCloudKitDatabaseInformation::initWithLocal());
    }

    void TearDown() override
    {
        uploader.reset();
        OutgoingQueueTest::TearDown();
    }

    // Rows written as "I A", "U A name,email", "D A" or "U* A name" (status Uploading), one second apart.
    void writeRows(const QStringList &rows)
    {
        for (const QString &text : rows) {
            const QStringList parts = text.split(' ');
            auto *row = insert<QDCloudProcessItem>();
            row->setObjectTableName(Person::EntityName);
            row->setObjectCloudID(parts[1]);
            row->setOperationType(parts[0].startsWith('I') ? 0 : parts[0].startsWith('U') ? 1 : 2);
            row->setOperationStatus(parts[0].endsWith('*') ? QDCloudProcessItem::Uploading
                                                           : QDCloudProcessItem::Initial);
            row->setDateCreated(platform::core::Clock::now());
            if (parts.size() > 2)
                row->setProperties(platform::core::KeyedArchive::archive(
                    QVariantMap{{QDCloudProcessItem::ChangedKeysKey, QVariant(parts[2].split(','))}}));
            advance();
        }
        save(context);
    }

    static QString describe(const QList<QDCloudProcessItem *> &rows)
    {
        QStringList texts;
        for (QDCloudProcessItem *row : rows) {
            QString text = row->itemTypeString().left(1) + QLatin1Char(' ') + row->objectCloudID();
            QStringList keys = row->changedKeys();
            keys.sort();
            if (!keys.isEmpty())
                text += QLatin1Char(' ') + keys.join(QLatin1Char(','));
            texts << text;
        }
        return texts.join(QStringLiteral(" | "));
    }

    QString consolidated()
    {
        QString text;
        uploader->privateContext()->performAndWait(
            [&] { text = describe(uploader->fetchConsolidatedPendingItemsFromQueue()); });
        return text;
    }

    std::shared_ptr<QDCloudItemsUploader> uploader;
};

} // namespace

TEST_F(ItemsUploaderTest, EachRecordGoesOutOnceInItsFinalForm)
{
    const struct
    {
        const char *name;
        QStringList rows;
        const char *sent;
    } cases[] = {
        {"empty queue", {}, ""},
        {"distinct records unchanged", {"U A name", "I B", "D C"}, "U A name | I B | D C"},
        {"insert swallows its updates", {"I A", "U A name", "U A email"}, "I A"},
        {"updates merge into the later one", {"U A name", "U A email"}, "U A email,name"},
        {"delete drops the update", {"U A name", "D A"}, "D A"},
        {"insert then delete sends nothing", {"I A", "U A name", "D A"}, ""},
        {"an insert that may have reached the cloud is deleted there", {"I* A", "U A name", "D A"}, "D A"},
        {"delete then insert sends the delete", {"D A", "I A"}, "D A"},
        {"updates of A after an insert of B", {"U A name", "I B", "U A email"}, "I B | U A email,name"},
        {"rows left uploading are sent again", {"U* A name", "I B"}, "U A name | I B"},
        {"a second delete is left out", {"D A", "D A"}, "D A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeRows(c.rows);
        EXPECT_EQ(consolidated(), QString::fromLatin1(c.sent));
        // Start the next case from an empty queue.
        for (QDCloudProcessItem *row : savedRows())
            reader->deleteObject(row);
        save(reader);
        uploader = QDCloudItemsUploader::initWithMainContext(context, QDCloudKitDatabaseInformation::initWithLocal());
    }
}

TEST_F(ItemsUploaderTest, AnInsertAndADeleteThatCancelOutAreSettledNotLeftPending)
{
    writeRows({"I A", "U A name", "D A", "U B name"});
    EXPECT_EQ(consolidated(), "U B name");
    EXPECT_EQ(savedRowTexts(),
              (QStringList{"Insert A Finished", "Update A Finished", "Delete A Finished", "Update B Initial"}));
    // A later upload no longer meets them.
    uploader = QDCloudItemsUploader::initWithMainContext(context, QDCloudKitDatabaseInformation::initWithLocal());
    EXPECT_EQ(consolidated(), "U B name");
}

TEST_F(ItemsUploaderTest, AGivenContextMergesOnlyInitialRowsAndAnEmptyQueueGivesNoOperation)
{
    EXPECT_EQ(uploader->uploadItemsToCloudKitOperationWithModifyCompletion(nullptr), nullptr);
    EXPECT_EQ(uploader->uploaderState(), 0u);
    EXPECT_EQ(uploader->privateContext()->name(), "QDCloudKitItemsUploaderQueue");
    EXPECT_EQ(uploader->privateContext()->mergePolicy(), platform::store::MergePolicy::StoreTrump);

    writeRows({"U* A name", "U A email", "I B"});
    auto own = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    own->setPersistentStoreCoordinator(coordinator);
    uploader = QDCloudItemsUploader::initWithMainContext(context, own, QDCloudKitDatabaseInformation::initWithLocal());
    EXPECT_EQ(uploader->uploaderState(), 1u);
    EXPECT_EQ(consolidated(), "I B | U A email");

    auto operation = uploader->uploadItemsToCloudKitOperationWithModifyCompletion(nullptr);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->processList().size(), 2);
}

TEST_F(ItemsUploaderTest, FinishedRowsArePrunedAfterAWeekAtMostOnceAMinute)
{
    auto finishedRow = [&](const char *id, qint64 secondsAgo) {
        auto *row = insert<QDCloudProcessItem>();
        row->setObjectCloudID(QString::fromLatin1(id));
        row->setOperationStatus(QDCloudProcessItem::Finished);
        row->setDateCreated(platform::core::Clock::now());
        row->setDateCompleted(platform::core::Clock::now().addSecs(-secondsAgo));
    };
    finishedRow("young", 6 * 86400 + 23 * 3600);
    finishedRow("old", 604800 + 1);
    auto *pending = insert<QDCloudProcessItem>();
    pending->setObjectCloudID(QStringLiteral("pending"));
    save(context);

    auto pruneAndWait = [&] {
        uploader->checkUploadedItemsForPruning();
        uploader->privateContext()->performAndWait([] {});
        QCoreApplication::processEvents();
    };
    auto names = [&] {
        QStringList left;
        for (QDCloudProcessItem *row : savedRows())
            left << row->objectCloudID();
        left.sort();
        return left;
    };
    pruneAndWait();
    EXPECT_EQ(names(), (QStringList{"pending", "young"}));
    EXPECT_EQ(UserDefaults::standardUserDefaults()->dateForKey(QDCloudItemsUploader::LastPruningCheckKey),
              platform::core::Clock::now());

    // Within the minute a second upload prunes nothing, even a row that is old enough.
    advance(60);
    finishedRow("late", 8 * 86400);
    save(context);
    pruneAndWait();
    EXPECT_EQ(names(), (QStringList{"late", "pending", "young"}));
    advance(1);
    pruneAndWait();
    EXPECT_EQ(names(), (QStringList{"pending", "young"}));
}

TEST_F(ItemsUploaderTest, CleaningFinishesEveryPendingRow)
{
    writeRows({"I A", "U* B name"});
    uploader->cleanPendingItemsQueue();
    EXPECT_EQ(savedRowTexts(), (QStringList{"Insert A Finished", "Update B Finished"}));
}

TEST_F(ItemsUploaderTest, AnUploaderLetGoWhilePruningLeavesNoThreadBehind)
{
    // The graphs make an uploader per upload and drop it at once: its pruning then holds the last
    // reference to the uploader's own context, on that context's queue.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        advance(61);
        auto dropped = QDCloudItemsUploader::initWithMainContext(context, QDCloudKitDatabaseInformation::initWithLocal());
        // The pruning waits behind other work of the context until the uploader is gone.
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        dropped->privateContext()->perform([opened] { opened.wait(); });
        dropped->checkUploadedItemsForPruning();
        dropped.reset();
        gate->set_value();
        bool idle = false;
        for (int wait = 0; wait < 20 && !idle; ++wait) {
            QCoreApplication::processEvents();
            idle = platform::core::waitForBackgroundWork(250);
        }
        EXPECT_TRUE(idle);
    }
}
