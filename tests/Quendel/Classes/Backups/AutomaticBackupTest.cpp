/*
 * Runs the automatic backup controller on a clock that the tests set by hand and checks when it
 * starts a backup, what it announces and which old archives it removes. A test fills a store,
 * writes settings into the data plist, moves the clock, and then lets the controller decide or
 * starts a backup itself. waitForBackup brings the result back: it runs the event loop until the
 * notification arrives and returns the announced path, which is empty when no archive was made.
 * File ages in the pruning test come from the real clock, since modification times belong to the
 * file system.
 */
#include "BackupFixture.h"

#include "Classes/Backups/QDAutomaticBackupController.h"

#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/UserDefaults.h"

#include <QTest>
#include <QThread>

using namespace backup_test;
using platform::core::DateComponents;
using platform::core::ManualClock;
using platform::core::ScopedClock;

namespace {

// Lists all files whatever their ending, so a comparison also notices a foreign file that vanished
// or a partial one that stayed.
QStringList zipsIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files);
    // Sorted the same way as the expected lists, because two lists are equal only when their order
    // matches too.
    names.sort();
    return names;
}

class AutomaticBackupTest : public BackupTest
{
protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        // Noon in local time, so the wall-clock hours in the tests hold in whatever time zone they
        // run.
        clock = std::make_shared<ManualClock>(QDateTime(QDate(2026, 4, 2), QTime(12, 0), Qt::LocalTime).toUTC());
        scoped = std::make_unique<ScopedClock>(clock);
    }
    void TearDown() override { scoped.reset(); }

    // Runs the controller's backup to its notification; the path it announced.
    QString waitForBackup(const std::shared_ptr<QDAutomaticBackupController> &controller)
    {
        // An empty path is a real answer (the backup failed), so the start value has to be
        // something that neither an empty path nor a file path can equal.
        QString announced = QStringLiteral("none");
        // Declared after the string it writes into, so it is destroyed before it.
        platform::core::ScopedObserver observer(QDAutomaticBackupController::NewBackupAvailableNotification, nullptr,
                                                [&](const platform::core::Notification &n) {
                                                    announced = n.userInfo.value(QDAutomaticBackupController::PathKey).toString();
                                                });
        controller->waitUntilIdle();
        // qWaitFor runs the event loop while it waits, for at most ten seconds. If nothing is
        // announced the expectation fails and the caller gets "none", which is not empty.
        EXPECT_TRUE(QTest::qWaitFor([&] { return announced != QLatin1String("none"); }, 10000));
        // The running flag has to be down again once the backup is announced; the tests read it to
        // tell whether a later check started another one.
        EXPECT_FALSE(controller->startedBackup());
        return announced;
    }

    // Stores the interval in the archived form the controller reads. The parts add up, so
    // setInterval(0, 1, 0) is one day; zeros are written out rather than left unset.
    void setInterval(int hour, int day, int week)
    {
        DateComponents interval;
        interval.setHour(hour);
        interval.setDay(day);
        interval.setWeekOfYear(week);
        dataPlistValues().setValue(QDAutomaticBackupController::IntervalKey,
                                   platform::core::KeyedArchive::archive(interval.toVariant()));
    }

    // Shared with the ScopedClock below, so moving it here moves the time that the controller
    // sees.
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<ScopedClock> scoped;
};

TEST_F(AutomaticBackupTest, TheDueRuleOnTheClock)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    auto controller = QDAutomaticBackupController::create(owner.context);
    setInterval(0, 1, 0);
    // The due time is the last backup plus the interval: 1 April 10:00 plus one day is 2 April
    // 10:00. That lies before the noon set in SetUp, so the clock is first turned back.
    const QDateTime yesterdayTen(QDate(2026, 4, 1), QTime(10, 0), Qt::LocalTime);
    dataPlistValues().setValue(QDAutomaticBackupController::LastBackupTimestampKey, yesterdayTen.toUTC());

    // Due at 10:00:00 today: a check at exactly that second does nothing, the first after it backs up.
    clock->set(QDateTime(QDate(2026, 4, 2), QTime(9, 59), Qt::LocalTime).toUTC());
    controller->checkForAutomaticBackupTime();
    EXPECT_FALSE(controller->startedBackup());
    clock->set(QDateTime(QDate(2026, 4, 2), QTime(10, 0), Qt::LocalTime).toUTC());
    controller->checkForAutomaticBackupTime();
    EXPECT_FALSE(controller->startedBackup());
    clock->set(QDateTime(QDate(2026, 4, 2), QTime(10, 0, 1), Qt::LocalTime).toUTC());
    controller->checkForAutomaticBackupTime();
    EXPECT_TRUE(controller->startedBackup());
    const QString path = waitForBackup(controller);
    EXPECT_TRUE(QFileInfo::exists(path));
    // The noted date can be compared exactly because the clock stands still while the backup runs.
    EXPECT_EQ(dataPlistValues().dateValue(QDAutomaticBackupController::LastBackupTimestampKey), clock->utcNow());

    // Hourly and weekly steps; no date at all means at once.
    EXPECT_EQ(QDAutomaticBackupController::dueDate(yesterdayTen, [] {
                  DateComponents c;
                  c.setHour(1);
                  c.setDay(0);
                  c.setWeekOfYear(0);
                  return c;
              }()),
              yesterdayTen.addSecs(3600).toUTC());
    // A week is counted on the calendar: 1 April 10:00 gives 8 April 10:00 local time, and addDays
    // keeps the hour of day even if the UTC offset changes in between. The hourly step above is
    // 3600 elapsed seconds.
    EXPECT_EQ(QDAutomaticBackupController::dueDate(yesterdayTen, [] {
                  DateComponents c;
                  c.setHour(0);
                  c.setDay(0);
                  c.setWeekOfYear(1);
                  return c;
              }()),
              yesterdayTen.addDays(7).toUTC());
}

TEST_F(AutomaticBackupTest, TheMinuteTimerBacksUpAFreshStoreAtOnceButNeverAnEmptyOne)
{
    {
        // The inner block releases this store and its controller before the home folder is
        // replaced for the second half.
        StoreOwner empty;
        auto controller = QDAutomaticBackupController::create(empty.context);
        EXPECT_TRUE(controller->hasRepeatTimer());
        // One second more than the timer's minute; processEvents then lets a due tick be handled.
        // The tick must find the store empty and start nothing.
        clock->advanceSeconds(61);
        QCoreApplication::processEvents();
        EXPECT_FALSE(controller->startedBackup());
        // The user may still back up an empty store.
        controller->startAutomaticBackupProcessWithIsAutomatic(false);
        EXPECT_FALSE(waitForBackup(controller).isEmpty());
    }
    quendel::test::startWithEmptyHome();
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    // With both dates gone there is nothing to count an interval from, so the first tick finds a
    // backup due. The contact is what sets this store apart from the empty one above.
    dataPlistValues().remove(QDAutomaticBackupController::LastBackupTimestampKey);
    dataPlistValues().remove(QDAutomaticBackupController::FirstTimeDownloadDateKey);
    auto controller = QDAutomaticBackupController::create(owner.context);
    // Creating the controller does not back up by itself: nothing happens at 30 seconds, and 30 +
    // 31 = 61 passes the minute.
    clock->advanceSeconds(30);
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller->startedBackup());
    clock->advanceSeconds(31);
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->startedBackup());
    EXPECT_FALSE(waitForBackup(controller).isEmpty());

    // Off, or held by the flag: nothing, however late it is.
    dataPlistValues().setValue(QDAutomaticBackupController::EnabledKey, false);
    // Eight days is longer than even a weekly interval, so only the switch can hold the backup
    // back. Both ways in are tried, the timer's tick and a direct check.
    clock->advanceSeconds(8 * 24 * 3600);
    QCoreApplication::processEvents();
    controller->checkForAutomaticBackupTime();
    EXPECT_FALSE(controller->startedBackup());
    // Switched on again so that the next check can be stopped by the temporary flag alone. That
    // flag lives in the user defaults, not in the data plist.
    dataPlistValues().setValue(QDAutomaticBackupController::EnabledKey, true);
    platform::core::UserDefaults::standardUserDefaults()->setBool(true, QDAutomaticBackupController::TemporaryDisableKey);
    controller->checkForAutomaticBackupTime();
    EXPECT_FALSE(controller->startedBackup());
    platform::core::UserDefaults::standardUserDefaults()->setBool(false, QDAutomaticBackupController::TemporaryDisableKey);

    // A restore takes the timer and the context away; the new context brings them back.
    platform::core::NotificationCenter::defaultCenter().post(CoreDataControllerShared::RestoreDBPreparationNotification);
    EXPECT_FALSE(controller->hasRepeatTimer());
    EXPECT_EQ(controller->mainManagedObjectContext(), nullptr);
    // The new context travels as the notification's object, and the controller must end up with
    // that same context.
    platform::core::NotificationCenter::defaultCenter().post(CoreDataControllerShared::RestoreDBNotification,
                                                             owner.context.get());
    EXPECT_TRUE(controller->hasRepeatTimer());
    EXPECT_EQ(controller->mainManagedObjectContext(), owner.context);
}

TEST_F(AutomaticBackupTest, PruningTouchesOnlyOurOwnArchivesAndOnlyAfterTheNewOneExists)
{
    const QString folder = documents();
    // Near misses for the pruning rule: the right start but the fixed Dropbox name, only part of
    // the prefix, no prefix at all, and the full prefix with another ending.
    const QStringList foreign = {QStringLiteral("Quendel_Mac_Dropbox.zip"), QStringLiteral("Quendel_taxes.zip"),
                                 QStringLiteral("holiday.zip"), QStringLiteral("Quendel_Mac_v1_notes.txt")};
    for (const QString &name : foreign)
        writeFile(QDir(folder).filePath(name), "keep me");
    QStringList ours;
    // File i is dated i days after this, so Mar_1 is the oldest at 30 days and Mar_10 the youngest
    // at 21; all are older than the archives the test makes now.
    const QDateTime base = QDateTime::currentDateTime().addDays(-30);
    for (int i = 0; i < 10; ++i) {
        const QString name = QStringLiteral("Quendel_Mac_v100_Mar_%1_2026_900_AM.zip").arg(i + 1);
        const QString path = QDir(folder).filePath(name);
        writeFile(path, "old archive");
        QFile file(path);
        // setFileTime works only on an open file, and ReadWrite opens it without cutting its
        // content.
        file.open(QIODevice::ReadWrite);
        file.setFileTime(base.addDays(i), QFileDevice::FileModificationTime);
        ours << name;
        QThread::msleep(5);
    }

    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    dataPlistValues().setValue(QDAutomaticBackupController::MaximumLimitKey, qint64(10));
    auto controller = QDAutomaticBackupController::create(owner.context);

    // Limit 10 with 10 present: none goes, the backup makes 11.
    controller->startAutomaticBackupProcessWithIsAutomatic(false);
    const QString first = waitForBackup(controller);
    ASSERT_FALSE(first.isEmpty());
    QStringList expected = foreign + ours + QStringList{QFileInfo(first).fileName()};
    expected.sort();
    EXPECT_EQ(zipsIn(folder), expected) << zipsIn(folder).join(QLatin1Char(' ')).toStdString();

    // The next one removes the oldest of ours, nothing else.
    clock->advanceSeconds(120);
    // Eleven of ours are present now, one over the limit. One goes and the new archive brings the
    // count back to eleven, so the folder settles at the limit plus one.
    controller->startAutomaticBackupProcessWithIsAutomatic(false);
    const QString second = waitForBackup(controller);
    ASSERT_FALSE(second.isEmpty());
    // By name Mar_10 would come first, as "0" sorts before "_"; that Mar_1 goes shows that the
    // names' order does not decide.
    expected.removeOne(ours.first());
    expected << QFileInfo(second).fileName();
    expected.sort();
    expected.removeDuplicates();
    EXPECT_EQ(zipsIn(folder), expected) << zipsIn(folder).join(QLatin1Char(' ')).toStdString();

    // A backup that makes nothing removes nothing, and says so.
    const QStringList before = zipsIn(folder);
    // Far below the eleven archives present, so a pruning step that ran in spite of the failure
    // would show at once.
    dataPlistValues().setValue(QDAutomaticBackupController::MaximumLimitKey, qint64(5));
    // The test lets go of the context and its controller before it deletes the store's file.
    owner.context.reset();
    owner.controller.reset();
    QFile::remove(QDir(platform::core::StandardPaths::dataFolder()).filePath(QStringLiteral("Quendel.sqlite")));
    const QDateTime stamp = dataPlistValues().dateValue(QDAutomaticBackupController::LastBackupTimestampKey);
    // Time moves on so that a date noted by mistake would differ from the stamp read above. A
    // failed backup must leave the old date, or the next one would wait a whole interval.
    clock->advanceSeconds(120);
    controller->startAutomaticBackupProcessWithIsAutomatic(false);
    EXPECT_TRUE(waitForBackup(controller).isEmpty());
    EXPECT_EQ(zipsIn(folder), before);
    EXPECT_EQ(dataPlistValues().dateValue(QDAutomaticBackupController::LastBackupTimestampKey), stamp);

    // Straight: keep 2 of ours beside foreign files and a link.
    QFile::link(QDir(folder).filePath(ours.last()), QDir(folder).filePath(QStringLiteral("Quendel_Mac_v1_link.zip")));
    // The limit is applied directly here, without a backup. The link begins and ends like one of
    // our names, so its being a link has to count. It is looked up in the returned list, because
    // exists() follows a link and its target may itself be pruned.
    const QStringList removed = QDAutomaticBackupController::checkBackupFilesCountLimit(2, folder);
    for (const QString &name : foreign)
        EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(name))) << name.toStdString();
    EXPECT_FALSE(removed.contains(QStringLiteral("Quendel_Mac_v1_link.zip")));
    EXPECT_TRUE(QFileInfo::exists(second));
}

TEST_F(AutomaticBackupTest, OlderArchivesArePrunedInEveryLanguage)
{
    StoreOwner owner;
    owner.addContact(QStringLiteral("Ann"), QStringLiteral("Lee"));
    // With a limit of 1 the rounds below leave 1, 2, 2 and 2 archives: from the third on, one goes
    // before the new one is added. An archive whose name was not recognised would stay and push
    // the count to 3.
    dataPlistValues().setValue(QDAutomaticBackupController::MaximumLimitKey, qint64(1));
    auto controller = QDAutomaticBackupController::create(owner.context);
    bool automatic = false;
    platform::core::ScopedObserver observer(QDAutomaticBackupController::NewBackupAvailableNotification, nullptr,
                                            [&](const platform::core::Notification &n) {
                                                automatic = n.userInfo.value(QDAutomaticBackupController::AutomaticKey).toBool();
                                            });
    // The afternoon, when some languages put a no-break space or combining marks into the time.
    clock->advanceSeconds(3 * 3600);
    // The clock now stands at 15:00 local time, three hours after the fixture's noon.
    for (const QString &language : {QStringLiteral("es_US"), QStringLiteral("hi_IN"), QStringLiteral("de_DE"),
                                    QStringLiteral("th_TH")}) {
        SCOPED_TRACE(language.toStdString());
        ScopedLanguage scoped(language);
        clock->advanceSeconds(120);
        controller->startAutomaticBackupProcessWithIsAutomatic(true);
        const QString made = waitForBackup(controller);
        ASSERT_FALSE(made.isEmpty());
        EXPECT_TRUE(automatic);
        // The limit and the new one.
        QStringList ours;
        // Ours are picked by plain prefix and ending, not by BackupFile's own name check, so a
        // mistake in that check cannot hide itself here.
        for (const QString &name : zipsIn(documents())) {
            if (name.startsWith(QStringLiteral("Quendel_Mac_v")) && name.endsWith(QStringLiteral(".zip")))
                ours << name;
        }
        EXPECT_LE(ours.size(), 2) << ours.join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(ours.contains(QFileInfo(made).fileName()));
    }
}

} // namespace
