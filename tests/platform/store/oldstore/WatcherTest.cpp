#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/UbiquitousContentWatcher.h"

#include <QFile>
#include <QScopeGuard>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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
    platform::core::Clock::setCurrent(nullptr);
}

// A shared folder on a network share may stop answering: a read of it then waits until the share is back. Here
// the identity file becomes a pipe that no one writes, so a look reads it the way it would read a share that
// does not answer, until the test writes the pipe after a few seconds. The poll's look (on the main thread's
// timer) must not wait for it, and once the share answers the look goes on and the other device's log comes in.
TEST_F(SharedStoreTest, TheWatchersLookDoesNotWaitForASharedFolderThatDoesNotAnswer)
{
    auto manual = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(manual);
    ASSERT_TRUE(UbiquitousStore::createIdentityFile(container()));
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    const QString identityPath = container() + QLatin1Char('/') + UbiquityIdentityFileName;
    const QByteArray identity = readBytes(identityPath);
    ASSERT_FALSE(identity.isEmpty());

    UbiquitousContentWatcher watcher(b->coordinator, 10'000);
    watcher.waitForLooks();
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    ASSERT_TRUE(QFile::remove(identityPath));
    ASSERT_EQ(::mkfifo(QFile::encodeName(identityPath).constData(), 0644), 0);

    std::atomic<bool> answered{false};
    std::atomic<bool> done{false};
    std::thread share([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        while (!done) {
            const int fd = ::open(QFile::encodeName(identityPath).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                answered = true;
                [[maybe_unused]] const auto written = ::write(fd, identity.constData(), size_t(identity.size()));
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto shareAnswersForGood = [&] {
        if (done.exchange(true))
            return;
        share.join();
        QFile::remove(identityPath);
        writeBytes(identityPath, identity);
    };
    auto atEnd = qScopeGuard(shareAnswersForGood);

    manual->advance(10'000); // the poll
    EXPECT_FALSE(answered) << "the look waited for the shared folder on the main thread";
    watcher.waitForLooks();
    EXPECT_TRUE(answered) << "the look did not read the shared folder";
    b->ubiquity().waitForImports();
    EXPECT_TRUE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")));
    shareAnswersForGood();
    platform::core::Clock::setCurrent(nullptr);
}
