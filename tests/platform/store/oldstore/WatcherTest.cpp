#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/UbiquitousContentWatcher.h"

#include <QFile>
#include <QThread>

#include <mutex>

using namespace sharedtest;

// The watcher's slow poll finds another device's log without any file system notice, imports it off the
// main thread, and tells of a removed identity file.
TEST_F(SharedStoreTest, TheWatcherImportsOffTheMainThreadAndTellsOfAccountChanges)
{
    auto manual = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(manual);
    ASSERT_TRUE(UbiquitousStore::createIdentityFile(container()));
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);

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
        b->ubiquity().waitForImports();
        std::lock_guard lock(mutex);
        EXPECT_EQ(transitions, (std::vector<int>{UbiquitousTransitionInitialImportCompleted,
                                                 UbiquitousTransitionAccountRemoved}));
    }
    platform::core::Clock::setCurrent(nullptr);
}
