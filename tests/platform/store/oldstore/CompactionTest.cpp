// A computer's logs do not pile up for ever: once every computer that shares the folder has applied them,
// they are folded into one baseline, which a computer that joins later (or a store made again from the logs)
// starts from.
#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/TransactionLog.h"

#include <QDir>
#include <QFile>

using namespace sharedtest;

namespace {

int logCount(const QString &folder)
{
    int count = 0;
    for (const QString &name : QDir(folder).entryList(QDir::Files))
        count += TransactionLog::numberOfFileName(name) > 0 ? 1 : 0;
    return count;
}

// Saves the person's name this many times, one save each.
void rename(Device &device, const QString &identity, int times, const QString &prefix)
{
    for (int i = 0; i < times; ++i) {
        ManagedObject *person = recordWithIdentity(device.main, QStringLiteral("Person"), identity);
        ASSERT_NE(person, nullptr);
        person->setValue(QStringLiteral("name"), prefix + QString::number(i));
        ASSERT_TRUE(device.save());
    }
}

} // namespace

TEST_F(SharedStoreTest, AFolderStaysBoundedOnceEveryComputerAppliedItsLogs)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("first"));
    ASSERT_TRUE(a->save());
    b->importLogs();
    const int saves = 600;
    for (int round = 0; round < 6; ++round) {
        rename(*a, QStringLiteral("p1"), saves / 6, QStringLiteral("name %1-").arg(round));
        b->importLogs(); // every computer has caught up
        a->importLogs();
    }
    EXPECT_LT(logCount(logsFolder(QStringLiteral("devA"))), 300)
        << "the folder still holds every log after every computer applied them";
    // The baseline holds what the logs left, not every save: one insert and the last name.
    std::optional<TransactionLog> baseline;
    for (const QString &name : QDir(logsFolder(QStringLiteral("devA"))).entryList(QDir::Files))
        if (UbiquitousStore::numberOfBaselineFileName(name) > 0) {
            QFile file(logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QString problem;
            baseline = TransactionLog::decode(file.readAll(), &problem);
        }
    ASSERT_TRUE(baseline);
    EXPECT_LE(baseline->entries.size(), 2u);

    // A computer that joins now, and one whose store is made again from the folder, hold the whole journal.
    auto c = openDevice(QStringLiteral("devC"));
    ASSERT_TRUE(c);
    const UbiquitousImportReport report = c->importLogs();
    EXPECT_EQ(report.awaitedLogs + report.missingLogs + report.foreignFiles, 0) << report.problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(c->contents(), a->contents());
    EXPECT_EQ(b->contents(), a->contents());
    QDError error;
    auto rebuilt = openDevice(QStringLiteral("devB"), m_data.path() + QStringLiteral("/rebuilt.sqlite"), true, &error);
    ASSERT_TRUE(rebuilt) << error.localizedDescription().toStdString();
    EXPECT_EQ(rebuilt->contents(), a->contents());
}

namespace {

// A computer whose copy of the shared folder is its own (as a file-sync client keeps one per computer), so that
// what reaches it, and when, is the test's to say.
std::unique_ptr<Device> openWithOwnFolder(const QString &id, const QString &storePath, const QString &containerPath)
{
    auto device = std::make_unique<Device>();
    device->id = id;
    device->storePath = storePath;
    device->coordinator = std::make_shared<StoreCoordinator>(makeSharedModel());
    StoreOptions options;
    options.durable = false;
    options.ubiquity.contentName = kContentName;
    options.ubiquity.containerPath = containerPath;
    options.ubiquity.deviceID = id;
    QDError error;
    if (!device->coordinator->addPersistentStore(StoreType::SQLite, storePath, options, &error)) {
        ADD_FAILURE() << error.localizedDescription().toStdString();
        return nullptr;
    }
    device->main = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    device->main->setPersistentStoreCoordinator(device->coordinator);
    return device;
}

} // namespace

// A program from before compaction never says what it applied, and cannot read a baseline: while its folder is
// there, every log stays, however long it has been silent.
TEST_F(SharedStoreTest, AComputerThatSaysNothingOfWhatItAppliedHoldsEveryLog)
{
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(clock);
    auto a = openDevice(QStringLiteral("devA"));
    auto old = openDevice(QStringLiteral("devOld"));
    ASSERT_TRUE(a && old);
    insertPerson(old->main, QStringLiteral("p0"), QStringLiteral("from the old program"));
    ASSERT_TRUE(old->save());
    old.reset(); // it writes no marks from now on, as the old program never did
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("first"));
    ASSERT_TRUE(a->save());
    rename(*a, QStringLiteral("p1"), 20, QStringLiteral("name "));
    a->importLogs();
    UbiquitousStore::Compaction result;
    QDError error;
    ASSERT_TRUE(a->ubiquity().compactNow(1, &result, &error)) << error.localizedDescription().toStdString();
    EXPECT_EQ(result.logsRemoved, 0);
    EXPECT_TRUE(result.holding.join(QLatin1Char(' ')).contains(QLatin1String("devOld"))) << result.holding.join(QLatin1Char(';')).toStdString();

    clock->set(clock->utcNow().addMSecs(UbiquitousStore::PeerPatienceMs + 86'400'000));
    a->importLogs();
    ASSERT_TRUE(a->ubiquity().compactNow(1, &result, &error));
    EXPECT_EQ(result.logsRemoved, 0);
    EXPECT_EQ(logCount(logsFolder(QStringLiteral("devA"))), 21);
}

// A computer away for longer than the patience holds the others' logs back no more. Back, it takes their
// baselines and loses nothing: neither what the others did meanwhile nor what it saved before it went.
TEST_F(SharedStoreTest, AComputerAwayForLongHoldsNoMoreAndLosesNothingWhenBack)
{
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(clock);
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("first"));
    ASSERT_TRUE(a->save());
    b->importLogs();
    // B's last change before it goes; A takes it.
    insertPerson(b->main, QStringLiteral("p2"), QStringLiteral("made on B"));
    ASSERT_TRUE(b->save());
    a->importLogs();
    rename(*a, QStringLiteral("p1"), 10, QStringLiteral("while B is away "));
    a->importLogs();
    UbiquitousStore::Compaction result;
    QDError error;
    ASSERT_TRUE(a->ubiquity().compactNow(1, &result, &error)) << error.localizedDescription().toStdString();
    EXPECT_EQ(result.baseline, 1) << "B has applied only A's first log";
    EXPECT_EQ(logCount(logsFolder(QStringLiteral("devA"))), 10);

    clock->set(clock->utcNow().addMSecs(UbiquitousStore::PeerPatienceMs + 1000));
    a->importLogs();
    ASSERT_TRUE(a->ubiquity().compactNow(1, &result, &error)) << error.localizedDescription().toStdString();
    EXPECT_EQ(result.baseline, 11);
    EXPECT_EQ(logCount(logsFolder(QStringLiteral("devA"))), 0);

    const UbiquitousImportReport report = b->importLogs();
    EXPECT_EQ(report.awaitedLogs + report.missingLogs + report.foreignFiles + report.refusedLogs, 0)
        << report.problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(b->contents(), a->contents());
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("while B is away 9"));
    EXPECT_EQ(a->contents()[QStringLiteral("Person/p2/name")], QStringLiteral("made on B"));
    // And the next saves of A go on after the baseline's numbers, which B takes.
    rename(*a, QStringLiteral("p1"), 1, QStringLiteral("after "));
    b->importLogs();
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("after 0"));
}

// A file-sync client brings a baseline and the logs it replaced in any order, and a baseline half-written
// before it is whole; a compaction cut short leaves logs beside the baseline that holds them. A computer
// joining through such a folder waits for what is missing, takes nothing half there, and ends with the whole
// journal.
TEST_F(SharedStoreTest, AJoinerTakesABaselineAndItsLogsInWhateverOrderTheyArrive)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("first"));
    ManagedObject *doomed = insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("deleted later"));
    ManagedObject *group = a->main->insertNewObject(QStringLiteral("Group"));
    group->setValue(QStringLiteral("cloudKitID"), QStringLiteral("g1"));
    group->addRelatedObject(QStringLiteral("members"), doomed);
    ASSERT_TRUE(a->save());
    // A record B made and A deletes: only A's deletion keeps it away from a computer that takes B's insert.
    insertPerson(b->main, QStringLiteral("p3"), QStringLiteral("made on B"));
    ASSERT_TRUE(b->save());
    a->importLogs();
    rename(*a, QStringLiteral("p1"), 5, QStringLiteral("name "));
    a->main->deleteObject(doomed);
    a->main->deleteObject(recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p3")));
    ASSERT_TRUE(a->save());
    b->importLogs();
    a->importLogs();
    std::map<qint64, QByteArray> replaced;
    for (qint64 number = 1; number <= 7; ++number)
        replaced[number] = readBytes(logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + TransactionLog::fileName(number));
    UbiquitousStore::Compaction result;
    QDError error;
    ASSERT_TRUE(a->ubiquity().compactNow(1, &result, &error)) << error.localizedDescription().toStdString();
    ASSERT_EQ(result.baseline, 7);
    EXPECT_EQ(result.logsRemoved, 7);
    rename(*a, QStringLiteral("p1"), 3, QStringLiteral("later "));
    const QString baselineName = UbiquitousStore::baselineFileName(7);
    const QByteArray baseline = readBytes(logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + baselineName);
    ASSERT_FALSE(baseline.isEmpty());

    struct Case
    {
        const char *what;
        bool logsFirst;
        bool halfBaselineFirst;
        bool replacedLogsToo; // the logs the baseline holds are still there (a compaction cut short)
    };
    const Case cases[] = {{"the later logs first", true, false, false},
                          {"the baseline first", false, false, false},
                          {"half the baseline first", true, true, false},
                          {"the replaced logs beside the baseline", true, false, true}};
    QTemporaryDir homes;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString home = homes.path() + QStringLiteral("/%1").arg(++index);
        const QString content = home + QStringLiteral("/Synced/QuendelLogs/") + kContentName;
        const QString sharedContent = container() + QStringLiteral("/QuendelLogs/") + kContentName;
        writeBytes(home + QStringLiteral("/Synced/") + UbiquityIdentityFileName, readBytes(container() + QLatin1Char('/') + UbiquityIdentityFileName));
        writeBytes(content + QLatin1Char('/') + UbiquitousGenerationFileName,
                   readBytes(sharedContent + QLatin1Char('/') + UbiquitousGenerationFileName));
        auto bring = [&](const QString &device, const QString &name, const QByteArray &bytes) {
            ASSERT_TRUE(writeBytes(content + QLatin1Char('/') + device + QLatin1Char('/') + name, bytes));
        };
        auto bringLogs = [&] {
            for (const QString &device : {QStringLiteral("devA"), QStringLiteral("devB")})
                for (const QString &name : QDir(sharedContent + QLatin1Char('/') + device).entryList(QDir::Files))
                    if (TransactionLog::numberOfFileName(name) > 0)
                        bring(device, name, readBytes(sharedContent + QLatin1Char('/') + device + QLatin1Char('/') + name));
        };
        if (c.logsFirst)
            bringLogs();
        else
            bring(QStringLiteral("devA"), baselineName, baseline);
        if (c.halfBaselineFirst)
            bring(QStringLiteral("devA"), baselineName, baseline.left(baseline.size() / 2));
        QDir().mkpath(home + QStringLiteral("/data"));
        auto joiner = openWithOwnFolder(QStringLiteral("devJ"), home + QStringLiteral("/data/store.sqlite"), home + QStringLiteral("/Synced"));
        ASSERT_TRUE(joiner);
        UbiquitousImportReport report = joiner->importLogs();
        if (c.logsFirst) {
            EXPECT_EQ(report.awaitedLogs, 7) << "the logs the baseline holds are waited for";
            EXPECT_EQ(report.foreignFiles, 0) << report.problems.join(QLatin1Char('\n')).toStdString();
            if (c.halfBaselineFirst)
                EXPECT_EQ(report.partialFiles, 1);
            bring(QStringLiteral("devA"), baselineName, baseline);
            if (c.replacedLogsToo)
                for (const auto &[number, bytes] : replaced)
                    bring(QStringLiteral("devA"), TransactionLog::fileName(number), bytes);
        } else {
            EXPECT_EQ(report.awaitedLogs, 0);
            bringLogs();
        }
        report = joiner->importLogs();
        EXPECT_EQ(report.awaitedLogs + report.missingLogs + report.foreignFiles + report.partialFiles + report.failedLogs, 0)
            << report.problems.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(joiner->contents(), a->contents());
        EXPECT_EQ(joiner->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("later 2"));
        EXPECT_EQ(joiner->contents().count(QStringLiteral("Person/p2/name")), 0u);
        EXPECT_EQ(joiner->contents().count(QStringLiteral("Person/p3/name")), 0u);
    }
}

// A compaction cut short while it wrote leaves the new baseline (or the marks) only under a hidden temporary name:
// nobody takes it, the earlier baseline stays, and the next start clears it away.
TEST_F(SharedStoreTest, ABaselineACrashCutShortIsNeverTakenAndGoesAtTheNextStart)
{
    const QString storePath = m_data.path() + QStringLiteral("/a.sqlite");
    auto a = openDevice(QStringLiteral("devA"), storePath);
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("first"));
    ASSERT_TRUE(a->save());
    rename(*a, QStringLiteral("p1"), 2, QStringLiteral("name "));
    b->importLogs();
    a->importLogs();
    UbiquitousStore::Compaction result;
    QDError error;
    ASSERT_TRUE(a->ubiquity().compactNow(1, &result, &error)) << error.localizedDescription().toStdString();
    ASSERT_EQ(result.baseline, 3);
    rename(*a, QStringLiteral("p1"), 2, QStringLiteral("later "));
    const QString folder = logsFolder(QStringLiteral("devA"));
    const QString cutShort = folder + QLatin1Char('/') + QLatin1Char('.') + UbiquitousStore::baselineFileName(5) + QStringLiteral(".tmp");
    const QString marksCutShort = folder + QLatin1Char('/') + QLatin1Char('.') + UbiquitousStore::AppliedMarksFileName + QStringLiteral(".tmp");
    ASSERT_TRUE(writeBytes(cutShort, QByteArray("half a baseline")));
    ASSERT_TRUE(writeBytes(marksCutShort, QByteArray("half the marks")));

    auto c = openDevice(QStringLiteral("devC"));
    ASSERT_TRUE(c);
    const UbiquitousImportReport report = c->importLogs();
    EXPECT_EQ(report.awaitedLogs + report.foreignFiles + report.failedLogs, 0) << report.problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(c->contents(), a->contents());
    EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + UbiquitousStore::baselineFileName(3)));

    a.reset();
    a = openDevice(QStringLiteral("devA"), storePath);
    ASSERT_TRUE(a);
    EXPECT_FALSE(QFileInfo::exists(cutShort));
    EXPECT_FALSE(QFileInfo::exists(marksCutShort));
}
