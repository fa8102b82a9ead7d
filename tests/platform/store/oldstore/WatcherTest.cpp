#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/UbiquitousContentWatcher.h"

#include <QFile>
#include <QThread>

#include <mutex>

using namespace sharedtest;

// Two devices of one account, the clock moved by hand so that the watcher's poll comes when a test says.
class WatcherTest : public SharedStoreTest
{
protected:
    void SetUp() override
    {
        platform::core::Clock::setCurrent(manual);
        ASSERT_TRUE(UbiquitousStore::createIdentityFile(container()));
        a = openDevice(QStringLiteral("devA"));
        b = openDevice(QStringLiteral("devB"));
        ASSERT_TRUE(a && b);
    }

    std::shared_ptr<platform::core::ManualClock> manual = std::make_shared<platform::core::ManualClock>();
    std::unique_ptr<Device> a, b;
};

// The watcher's slow poll finds another device's log without any file system notice, imports it off the
// main thread, and tells of a removed identity file.
TEST_F(WatcherTest, ItsPollImportsOffTheMainThreadAndTellsOfAccountChanges)
{
    std::mutex mutex;
    std::vector<QThread *> importThreads;
    std::vector<int> transitions;
    platform::core::ScopedObserver imported(StoreDidImportUbiquitousContentChangesNotification, b->coordinator.get(),
                                            [&](const platform::core::Notification &) {
                                                std::lock_guard lock(mutex);
                                                importThreads.push_back(QThread::currentThread());
                                            });
    platform::core::ScopedObserver changed(StoreCoordinatorStoresDidChangeNotification, b->coordinator.get(),
                                           [&](const platform::core::Notification &n) {
                                               std::lock_guard lock(mutex);
                                               transitions.push_back(n.userInfo.value(UbiquitousTransitionTypeKey).toInt());
                                           });
    {
        UbiquitousContentWatcher watcher(b->coordinator, 10'000);
        insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
        ASSERT_TRUE(a->save());
        manual->advance(10'000);
        watcher.waitForLooks();
        b->ubiquity().waitForImports();
        EXPECT_TRUE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")));
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(importThreads.size(), 1u);
            EXPECT_NE(importThreads[0], QThread::currentThread());
            EXPECT_EQ(transitions, std::vector<int>{UbiquitousTransitionInitialImportCompleted});
        }

        ASSERT_TRUE(QFile::remove(container() + QLatin1Char('/') + UbiquityIdentityFileName));
        manual->advance(10'000);
        watcher.waitForLooks();
        b->ubiquity().waitForImports();
        std::lock_guard lock(mutex);
        EXPECT_EQ(transitions, (std::vector<int>{UbiquitousTransitionInitialImportCompleted,
                                                 UbiquitousTransitionAccountRemoved}));
    }
}

// A shared folder on a network share may stop answering: a read of it then waits until the share is back. Here
// the identity file stands for such a share for a few seconds. The poll's look (on the main thread's timer) must
// not wait for it, and once the share answers the look goes on and the other device's log comes in.
TEST_F(WatcherTest, ItsLookDoesNotWaitForASharedFolderThatDoesNotAnswer)
{
    UbiquitousContentWatcher watcher(b->coordinator, 10'000);
    watcher.waitForLooks();
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    SilentShareFile share(container() + QLatin1Char('/') + UbiquityIdentityFileName, 3000);
    ASSERT_TRUE(share.made());

    manual->advance(10'000); // the poll
    EXPECT_FALSE(share.answered()) << "the look waited for the shared folder on the main thread";
    watcher.waitForLooks();
    EXPECT_TRUE(share.answered()) << "the look did not read the shared folder";
    b->ubiquity().waitForImports();
    EXPECT_TRUE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")));
}
