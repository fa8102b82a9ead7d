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
