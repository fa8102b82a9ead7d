// What a synced folder does to the logs beyond order and half-written files: a computer's folder that goes and
// comes back in part, a second store under the same device name, a log that never arrives, and to-many
// relationships changed on two computers before they meet.

#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/TransactionLog.h"

#include <QCborArray>
#include <QCborMap>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

using namespace sharedtest;

namespace {

QStringList logsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.qdlog")}, QDir::Files, QDir::Name);
}

} // namespace

// A computer's folder goes (a sync client re-syncing it, another computer's reset) and comes back, wholly,
// partly or not at all, while the computer starts once or twice. Whatever it then saves gets a number it
// never used before, so the others import it, and a log that comes back later never meets a new one of its
// name.
TEST_F(SharedStoreTest, ALogNumberIsNeverUsedTwiceWhateverTheFolderShows)
{
    const struct
    {
        const char *what;
        int logsBack; // of the first two, how many are in the folder again when the computer starts
        int starts;
    } cases[] = {
        {"gone, started twice", 0, 2},
        {"gone, started once", 0, 1},
        {"one of two back", 1, 1},
        {"one of two back, started twice", 1, 2},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString a_id = QStringLiteral("devA%1").arg(++run);
        auto a = openDevice(a_id);
        auto b = openDevice(QStringLiteral("devB%1").arg(run));
        ASSERT_TRUE(a && b);
        insertPerson(a->main, QStringLiteral("r%1-p1").arg(run), QStringLiteral("Ada"));
        ASSERT_TRUE(a->save());
        insertPerson(a->main, QStringLiteral("r%1-p2").arg(run), QStringLiteral("Bob"));
        ASSERT_TRUE(a->save());
        b->importLogs();
        ASSERT_NE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("r%1-p2").arg(run)), nullptr);

        const QString folder = logsFolder(a_id);
        std::map<QString, QByteArray> earlier;
        for (const QString &name : logsIn(folder))
            earlier[name] = readBytes(folder + QLatin1Char('/') + name);
        ASSERT_EQ(earlier.size(), 2u);
        const QString path = a->storePath;
        a.reset();
        QDir(folder).removeRecursively();
        int back = 0;
        for (const auto &[name, bytes] : earlier) {
            if (back++ < c.logsBack)
                ASSERT_TRUE(writeBytes(folder + QLatin1Char('/') + name, bytes));
        }
        for (int start = 0; start < c.starts; ++start) {
            a = openDevice(a_id, path);
            ASSERT_TRUE(a);
        }
        insertPerson(a->main, QStringLiteral("r%1-p3").arg(run), QStringLiteral("Cy"));
        ASSERT_TRUE(a->save());
        // The new log has a name of its own; the old ones coming back meet nothing of theirs.
        for (const auto &[name, bytes] : earlier) {
            const QByteArray there = readBytes(folder + QLatin1Char('/') + name);
            EXPECT_TRUE(there.isEmpty() || there == bytes) << name.toStdString() << " was written over";
        }
        for (const auto &[name, bytes] : earlier) {
            if (!QFile::exists(folder + QLatin1Char('/') + name))
                ASSERT_TRUE(writeBytes(folder + QLatin1Char('/') + name, bytes));
        }
        b->main->reset();
        b->importLogs();
        EXPECT_NE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("r%1-p3").arg(run)), nullptr)
            << "the new save never reached the other computer; logs there: "
            << logsIn(folder).join(QLatin1Char(' ')).toStdString();
    }
}

// A log missing from a computer's numbers is waited for, said after a while, and applied when it comes;
// never passed over in silence.
TEST_F(SharedStoreTest, ALogMissingFromAComputersNumbersIsWaitedForThenSaid)
{
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(clock);
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    for (const char *id : {"p1", "p2", "p3"}) {
        insertPerson(a->main, QString::fromLatin1(id), QStringLiteral("x"));
        ASSERT_TRUE(a->save());
        clock->advance(10);
    }
    const QString second = logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + TransactionLog::fileName(2);
    const QByteArray bytes = readBytes(second);
    ASSERT_TRUE(QFile::remove(second));

    UbiquitousImportReport report = b->importLogs();
    EXPECT_EQ(report.logsApplied, 2);
    EXPECT_EQ(report.awaitedLogs, 1);
    EXPECT_EQ(report.missingLogs, 0);
    clock->advance(UbiquitousStore::MissingLogPatienceMs + 1000);
    b->main->reset();
    report = b->importLogs();
    EXPECT_EQ(report.missingLogs, 1);
    ASSERT_EQ(report.problems.size(), 1);
    EXPECT_TRUE(report.problems.first().contains(TransactionLog::fileName(2))) << qPrintable(report.problems.first());
    EXPECT_TRUE(report.problems.first().contains(QStringLiteral("missing"))) << qPrintable(report.problems.first());

    ASSERT_TRUE(writeBytes(second, bytes));
    b->main->reset();
    report = b->importLogs();
    EXPECT_EQ(report.logsApplied, 1);
    EXPECT_EQ(report.missingLogs + report.awaitedLogs, 0);
    EXPECT_TRUE(report.problems.isEmpty());
    EXPECT_NE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p2")), nullptr);
}

// Two data folders (or a home copied to a new computer) give the same device name to two stores. Each store
// still writes logs of its own that the other and a third computer import, and nothing is written over.
TEST_F(SharedStoreTest, TwoStoresUnderOneDeviceNameStillExchangeEverything)
{
    auto a = openDevice(QStringLiteral("devX"), m_data.path() + QStringLiteral("/one.sqlite"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("pa"), QStringLiteral("from A"));
    ASSERT_TRUE(a->save());
    // A second data folder, and a copy of the first one's store as a copied home brings along.
    auto b = openDevice(QStringLiteral("devX"), m_data.path() + QStringLiteral("/two.sqlite"));
    ASSERT_TRUE(b);
    ASSERT_TRUE(QFile::copy(a->storePath, m_data.path() + QStringLiteral("/three.sqlite")));
    auto copied = openDevice(QStringLiteral("devX"), m_data.path() + QStringLiteral("/three.sqlite"));
    ASSERT_TRUE(copied);
    insertPerson(b->main, QStringLiteral("pb"), QStringLiteral("from B"));
    ASSERT_TRUE(b->save());
    insertPerson(copied->main, QStringLiteral("pc"), QStringLiteral("from the copy"));
    ASSERT_TRUE(copied->save());
    insertPerson(a->main, QStringLiteral("pa2"), QStringLiteral("from A again"));
    ASSERT_TRUE(a->save());

    auto c = openDevice(QStringLiteral("devC"));
    ASSERT_TRUE(c);
    std::vector<Device *> all{a.get(), b.get(), copied.get(), c.get()};
    for (int pass = 0; pass < 2; ++pass)
        for (Device *device : all) {
            device->main->reset();
            device->importLogs();
        }
    for (Device *device : all) {
        SCOPED_TRACE(device->storePath.toStdString());
        for (const char *id : {"pa", "pb", "pc", "pa2"})
            EXPECT_NE(recordWithIdentity(device->main, QStringLiteral("Person"), QString::fromLatin1(id)), nullptr) << id;
    }
    EXPECT_NE(a->ubiquity().deviceLogsPath(), b->ubiquity().deviceLogsPath());
    EXPECT_NE(a->ubiquity().deviceLogsPath(), copied->ubiquity().deviceLogsPath());
}

// A membership added on one computer and another added (or one removed) on a second computer before they meet:
// both changes hold on both.
TEST_F(SharedStoreTest, MembershipsChangedOnTwoComputersBeforeTheyMeetAllHold)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    for (const char *id : {"p1", "p2", "p3"})
        insertPerson(a->main, QString::fromLatin1(id), QStringLiteral("x"));
    ManagedObject *group = a->main->insertNewObject(QStringLiteral("Group"));
    group->setValue(QStringLiteral("cloudKitID"), QStringLiteral("g1"));
    group->addRelatedObject(QStringLiteral("members"), recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p3")));
    ASSERT_TRUE(a->save());
    b->importLogs();

    auto person = [](Device &device, const char *id) {
        return recordWithIdentity(device.main, QStringLiteral("Person"), QString::fromLatin1(id));
    };
    auto groupOn = [](Device &device) { return recordWithIdentity(device.main, QStringLiteral("Group"), QStringLiteral("g1")); };
    groupOn(*a)->addRelatedObject(QStringLiteral("members"), person(*a, "p1"));
    ASSERT_TRUE(a->save());
    // From the other side of the pair, as the person's list of groups.
    person(*b, "p2")->addRelatedObject(QStringLiteral("groups"), groupOn(*b));
    groupOn(*b)->removeRelatedObject(QStringLiteral("members"), person(*b, "p3"));
    ASSERT_TRUE(b->save());
    for (int pass = 0; pass < 2; ++pass)
        for (Device *device : {a.get(), b.get()}) {
            device->main->reset();
            device->importLogs();
        }
    EXPECT_EQ(a->contents()[QStringLiteral("Group/g1/members")], QStringLiteral("p1,p2"));
    EXPECT_EQ(b->contents()[QStringLiteral("Group/g1/members")], QStringLiteral("p1,p2"));

    // A log of an earlier version, with the whole list, still reads as the list.
    TransactionLog log;
    log.device = QStringLiteral("devOld");
    log.contentName = kContentName;
    log.number = 1;
    TransactionLogEntry update{TransactionLogEntry::Kind::Update, QStringLiteral("Group"), QStringLiteral("g1"),
                               a->ubiquity().clock().last() + 100, QStringLiteral("devOld"), {}};
    update.values.insert(QStringLiteral("members"), QCborArray{QStringLiteral("p3")});
    log.entries.push_back(update);
    ASSERT_TRUE(writeBytes(logsFolder(QStringLiteral("devOld")) + QLatin1Char('/') + TransactionLog::fileName(1), log.encode()));
    a->main->reset();
    EXPECT_EQ(a->importLogs().logsApplied, 1);
    EXPECT_EQ(a->contents()[QStringLiteral("Group/g1/members")], QStringLiteral("p3"));
}

// A computer that starts again within the same millisecond as its last save (or whose clock was set back,
// also once its store let go of the logs it kept) still stamps its next change after every change it holds:
// its later edit wins on the other computers.
TEST_F(SharedStoreTest, AnEditAfterARestartComesAfterTheEditsBeforeIt)
{
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(clock);
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("note"), QStringLiteral("first"));
    ASSERT_TRUE(a->save());
    const QString path = a->storePath;
    const struct
    {
        const char *what;
        bool letGo; // a start long after lets go of the kept logs before the clock is set back
        qint64 backSeconds;
        QString note;
    } cases[] = {
        {"same millisecond", false, 0, QStringLiteral("second")},
        {"clock set back", false, 3600, QStringLiteral("third")},
        {"clock set back after the kept logs went", true, 3 * 3600, QStringLiteral("fourth")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        a.reset();
        if (c.letGo) {
            clock->set(clock->utcNow().addSecs(2 * 3600));
            a = openDevice(QStringLiteral("devA"), path);
            ASSERT_TRUE(a);
            a.reset();
        }
        clock->set(clock->utcNow().addSecs(-c.backSeconds));
        a = openDevice(QStringLiteral("devA"), path);
        ASSERT_TRUE(a);
        const QString note = c.note;
        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("note"), note);
        ASSERT_TRUE(a->save());
        b->main->reset();
        b->importLogs();
        EXPECT_EQ(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"))->value(QStringLiteral("note")).toString(), note);
    }
}

// The shared folder itself gone (an unmounted disk, a sync client making it anew): saves go on and their logs
// wait, across a restart too, without making the folder again; the watcher's look says the folder went (and
// no account change); once it is back the next import writes the waiting logs out, and peers get them all.
TEST_F(SharedStoreTest, SavesWhileTheSharedFolderIsGoneWaitForItAndNeverMakeTheFolder)
{
    const QString path = m_data.filePath(QStringLiteral("a.sqlite"));
    auto a = openDevice(QStringLiteral("devA"), path);
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    std::vector<bool> availability;
    std::vector<int> transitions;
    platform::core::ScopedObserver went(StoreUbiquitousContainerAvailabilityNotification, nullptr,
                                        [&](const platform::core::Notification &n) {
                                            availability.push_back(n.userInfo.value(UbiquitousContainerMissingKey).toBool());
                                        });
    platform::core::ScopedObserver changed(StoreCoordinatorStoresDidChangeNotification, nullptr,
                                           [&](const platform::core::Notification &n) {
                                               transitions.push_back(n.userInfo.value(UbiquitousTransitionTypeKey).toInt());
                                           });
    // A computer that has shared nothing yet: its first log is made while the folder is away.
    const QString newcomerPath = m_data.filePath(QStringLiteral("c.sqlite"));
    auto c = openDevice(QStringLiteral("devC"), newcomerPath);
    ASSERT_TRUE(c);
    const QString aside = container() + QStringLiteral("-away");
    ASSERT_TRUE(QDir().rename(container(), aside));
    a->ubiquity().checkContainer();
    EXPECT_EQ(availability, std::vector<bool>{true});
    insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Bob"));
    ASSERT_TRUE(a->save());
    insertPerson(c->main, QStringLiteral("c1"), QStringLiteral("Cleo"));
    ASSERT_TRUE(c->save());
    c.reset();
    EXPECT_FALSE(QFileInfo::exists(container())) << "a save made the shared folder again";
    a->importLogs();
    EXPECT_FALSE(QFileInfo::exists(container())) << "an import made the shared folder again";
    EXPECT_TRUE(transitions.empty()) << "the folder going was taken for a change of account or content";
    // A restart while it is away keeps the waiting logs (the store opened then has not seen the account yet).
    a.reset();
    a = openDevice(QStringLiteral("devA"), path);
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p3"), QStringLiteral("Cy"));
    ASSERT_TRUE(a->save());
    EXPECT_FALSE(QFileInfo::exists(container())) << "a restart or a save made the shared folder again";
    ASSERT_TRUE(QDir().rename(aside, container()));
    availability.clear();
    a->ubiquity().checkContainer();
    EXPECT_EQ(availability, std::vector<bool>{false});
    a->importLogs();
    c = openDevice(QStringLiteral("devC"), newcomerPath);
    ASSERT_TRUE(c);
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    const UbiquitousImportReport report = b->importLogs();
    EXPECT_TRUE(report.problems.isEmpty()) << qPrintable(report.problems.join(QLatin1Char('\n')));
    for (const char *identity : {"p1", "p2", "p3", "c1"})
        EXPECT_NE(recordWithIdentity(b->main, QStringLiteral("Person"), QString::fromLatin1(identity)), nullptr) << identity;
}

// What will not arrive unless someone acts is said once, with the file: a conflicted copy, a log missing for
// long, a refused log.
TEST_F(SharedStoreTest, ChangesThatWillNotArriveAreSaidOnceEach)
{
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(clock);
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    for (const char *id : {"p1", "p2", "p3"}) {
        insertPerson(a->main, QString::fromLatin1(id), QStringLiteral("x"));
        ASSERT_TRUE(a->save());
    }
    const QString folder = logsFolder(QStringLiteral("devA"));
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/0000000002.qdlog"),
                              folder + QStringLiteral("/0000000002 (conflicted copy of laptop).qdlog")));
    QStringList said;
    int notices = 0;
    platform::core::ScopedObserver observer(StoreUbiquitousContentNeedsAttentionNotification, b->coordinator.get(),
                                            [&](const platform::core::Notification &n) {
                                                ++notices;
                                                said << n.userInfo.value(UbiquitousProblemsKey).toStringList();
                                            });
    b->importLogs();
    ASSERT_EQ(notices, 1);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said.first().contains(QStringLiteral("conflicted copy of laptop"))) << qPrintable(said.first());
    b->importLogs();
    EXPECT_EQ(notices, 1) << "said once";
    clock->advance(UbiquitousStore::MissingLogPatienceMs + 1000);
    b->importLogs();
    ASSERT_EQ(notices, 2);
    EXPECT_TRUE(said.last().contains(QStringLiteral("0000000002.qdlog: missing"))) << qPrintable(said.last());
}

// A store remembers the content's generation file while it stays the same, so that a save need not read it
// each time. Whatever happens to the file once it has been remembered (another computer's reset puts a new one
// in place, a sync client rewrites it in place with another generation, or it goes with its content), the next
// save still sees it: it is refused or its log waits, and no log of it goes into the content.
TEST_F(SharedStoreTest, ASaveSeesTheContentChangeAfterItsGenerationWasRemembered)
{
    enum class Change { NewFile, RewrittenInPlace, Gone };
    const struct
    {
        const char *name;
        Change change;
    } cases[] = {{"reset by another computer", Change::NewFile},
                 {"rewritten in place", Change::RewrittenInPlace},
                 {"gone with its content", Change::Gone}};
    int round = 0;
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const QString id = QStringLiteral("dev%1").arg(++round);
        ASSERT_TRUE(QDir(container() + QStringLiteral("/QuendelLogs")).removeRecursively());
        auto a = openDevice(id);
        ASSERT_TRUE(a);
        insertPerson(a->main, QStringLiteral("p%1").arg(round), QStringLiteral("Ada"));
        ASSERT_TRUE(a->save());
        const QString content = UbiquitousStore::contentPath(a->ubiquity().options());
        const QString generationPath = content + QLatin1Char('/') + UbiquitousGenerationFileName;
        const QByteArray generation = readBytes(generationPath);
        ASSERT_FALSE(generation.isEmpty());

        // Once the file has been still for longer than the store distrusts a fresh one, a save remembers it.
        QElapsedTimer waited;
        waited.start();
        while (QFileInfo(generationPath).metadataChangeTime().msecsTo(QDateTime::currentDateTime())
               <= UbiquitousStore::GenerationSettleMs + 50) {
            ASSERT_LT(waited.elapsed(), 10000);
            QThread::msleep(20);
        }
        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p%1").arg(round))
            ->setValue(QStringLiteral("name"), QStringLiteral("Bea"));
        ASSERT_TRUE(a->save());
        ASSERT_TRUE(QFile::exists(logsFolder(id) + QLatin1Char('/') + TransactionLog::fileName(2)));

        const QByteArray other = QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '\n';
        ASSERT_EQ(other.size(), generation.size());
        switch (test.change) {
        case Change::NewFile:
            ASSERT_TRUE(UbiquitousStore::removeUbiquitousContent(a->ubiquity().options()));
            ASSERT_TRUE(writeBytes(generationPath, other));
            break;
        case Change::RewrittenInPlace: {
            QFile file(generationPath);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_EQ(file.write(other), other.size());
            file.close();
            break;
        }
        case Change::Gone:
            ASSERT_TRUE(UbiquitousStore::removeUbiquitousContent(a->ubiquity().options()));
            break;
        }

        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p%1").arg(round))
            ->setValue(QStringLiteral("name"), QStringLiteral("Cy"));
        // The save does not look at the folder (it may be a share that does not answer); the log's file is
        // written after it, and that is where the change is seen: no log goes into content of another generation.
        QDError error;
        EXPECT_TRUE(a->main->save(&error)) << qPrintable(error.localizedDescription());
        a->ubiquity().waitForPublishing();
        EXPECT_EQ(a->ubiquity().contentWasReset(), test.change != Change::Gone);
        EXPECT_FALSE(QFile::exists(logsFolder(id) + QLatin1Char('/') + TransactionLog::fileName(3)));
        EXPECT_TRUE(QDir(logsFolder(id)).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("0000000003")).isEmpty());
        // Once seen, the next save is refused, and says why.
        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p%1").arg(round))
            ->setValue(QStringLiteral("name"), QStringLiteral("Di"));
        const bool savedAgain = a->main->save(&error);
        if (test.change == Change::Gone) {
            EXPECT_TRUE(savedAgain); // its log waits for the content
        } else {
            EXPECT_FALSE(savedAgain);
            EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("reset on another computer")))
                << qPrintable(error.localizedDescription());
        }
        a->ubiquity().waitForPublishing();
        EXPECT_TRUE(QDir(logsFolder(id)).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("0000000004")).isEmpty());
        a.reset();
    }
}
