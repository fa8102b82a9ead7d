// Each file the program reads, damaged one at a time in a home the program made itself: what the user is
// told, which file is kept, what is written. Every row runs the program as main does in processes of its
// own (the settings object lives once per process, so a damaged file only reaches a program that starts
// after the damage): one start to make the home, then the damage, then the start under test.

#include "RoadsFixture.h"

#include "Classes/CoreDataControllerShared.h"
#include "QuendelKit/Settings/PasscodeLaunchCheck.h"

#include "platform/core/PropertyList.h"
#include "platform/keychain/Keychain.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

using namespace roads;

namespace {

// Drives a table of damage cases by running this same test binary as a child, with the home
// folder, the phase and the report path handed over in these three environment variables. The
// child redirects its own folders into that home, launches the program, and writes alerts, launch
// steps and exit codes to a JSON file. The parent reads that file into a Report, and the row's
// check compares it with what is on disk. Parent and child share nothing but the home folder and
// the report file, so each row must keep to the order prepare, damage, launch, check.
const char *const kHomeVar = "QUENDEL_ROW_HOME";
const char *const kPhaseVar = "QUENDEL_ROW_PHASE";
const char *const kReportVar = "QUENDEL_ROW_REPORT";

// The folders of a home laid out as the test support lays out its own.
struct Home
{
    // The path functions below are worked out from this on each call, so parent and child agree on
    // them as long as they hold the same root.
    QString root;
    QString dataFolder() const { return root + QStringLiteral("/data/com.quendel.QuendelMac"); }
    QString dataFile(const QString &name) const { return dataFolder() + QLatin1Char('/') + name; }
    QString keychain() const { return root + QStringLiteral("/config/Quendel/keychain"); }
    QString sharedStore() const { return root + QStringLiteral("/data/QuendelSharedStore/KeyValueStore.json"); }

    // Changes the environment of the calling process, so it belongs in the child and must run
    // before anything there looks up a folder. Folders that already exist are left as they are,
    // which lets the second start call it on a damaged home.
    void pointProcessHere() const
    {
        for (const char *sub : {"data", "cache", "config", "Documents", "runtime"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        qputenv("HOME", root.toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_DOCUMENTS_DIR", (root + QStringLiteral("/Documents")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
        // A value inherited from the parent could place the store elsewhere, while sharedStore()
        // expects it under this home's data folder.
        qunsetenv("QUENDEL_KVSTORE_FOLDER");
    }
};

// Gives empty bytes for a missing or unopenable file as well as for an empty one, so only a
// comparison with non-empty bytes also proves that the file is there.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folder first, so a row can plant a file in a folder the first start did not
// create. A failed ASSERT here leaves this helper only; the row that called it goes on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Dates a file a minute back: found as it was left a while ago, not one a sync client is still writing.
void leftAWhileAgo(const QString &path)
{
    QFile f(path);
    // Setting the time needs an open file, and ReadWrite keeps the contents where a plain
    // WriteOnly would cut them to nothing.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
}

// Returns bare file names, not paths, so callers must put the folder back in front. For "keychain"
// it finds "keychain.damaged-" followed by anything, but not "keychain" itself.
QStringList keptAside(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
}

// Reads, changes and writes back the whole dictionary, so the other settings of the first start
// survive. If the file cannot be read, the new one holds this key alone. It runs between two
// starts, when no program has the settings in memory.
void setDataPlistValue(const Home &home, const QString &key, const QVariant &value)
{
    QVariantMap plist =
        platform::core::PropertyList::readDictionaryFile(home.dataFile(QStringLiteral("data.plist"))).value_or(QVariantMap());
    plist.insert(key, value);
    ASSERT_TRUE(platform::core::PropertyList::writeFile(plist, home.dataFile(QStringLiteral("data.plist"))));
}

// What a start under test showed and did, as the child program reports it.
struct Report
{
    // Titles and texts run in parallel: entry i of both lists belongs to the same alert, and
    // told() indexes one by the length of the other.
    QStringList alertTitles;
    QStringList alertTexts;
    QStringList steps;
    QList<int> exits;
    bool launchComplete = false;

    // Title and fragment must match in one and the same alert. The title is compared whole, the
    // fragment may stand anywhere in the text, and without a fragment the title alone decides.
    bool told(const QString &title, const QString &fragment = {}) const
    {
        for (int i = 0; i < alertTitles.size(); ++i) {
            if (alertTitles[i] == title && alertTexts[i].contains(fragment))
                return true;
        }
        return false;
    }
    std::string shown() const { return alertTitles.join(QStringLiteral(" | ")).toStdString(); }
};

// Blocks until the child has ended or 90 seconds have gone. A failed child is noted with EXPECT,
// so the caller still gets a Report; with no report file it has empty lists and launchComplete
// false.
Report runChild(const Home &home, const QString &phase)
{
    QTemporaryDir reportDir;
    const QString reportPath = reportDir.filePath(QStringLiteral("report.json"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kHomeVar), home.root);
    env.insert(QString::fromLatin1(kPhaseVar), phase);
    env.insert(QString::fromLatin1(kReportVar), reportPath);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    // Puts error output into the same stream, so the tail printed on failure shows both.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter picks the one child test, and the second argument is needed because GoogleTest
    // otherwise skips names that begin with DISABLED_.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DamagedFilesChild.DISABLED_StartInTheGivenHome"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    const bool finished = child.waitForFinished(90000);
    const QByteArray output = child.readAll();
    // A failed assertion in the child makes its exit code non-zero, so it surfaces here in the
    // parent under the current row's trace.
    EXPECT_TRUE(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
        << phase.toStdString() << " start failed:\n"
        << output.right(4000).constData();
    Report report;
    const QJsonObject root = QJsonDocument::fromJson(bytesOf(reportPath)).object();
    for (const QJsonValue &alert : root.value(QStringLiteral("alerts")).toArray()) {
        report.alertTitles << alert.toObject().value(QStringLiteral("title")).toString();
        report.alertTexts << alert.toObject().value(QStringLiteral("text")).toString();
    }
    for (const QJsonValue &step : root.value(QStringLiteral("steps")).toArray())
        report.steps << step.toString();
    for (const QJsonValue &code : root.value(QStringLiteral("exits")).toArray())
        report.exits << code.toInt();
    report.launchComplete = root.value(QStringLiteral("launchComplete")).toBool();
    return report;
}

// One case of the table: damage runs between the two starts, check after the second. Both get the
// same home, so check can look at the files or start the program once more.
struct Row
{
    const char *name;
    // Damages the home the first start made; returns the bytes (or state) to compare afterwards.
    std::function<void(const Home &)> damage;
    std::function<void(const Home &, const Report &)> check;
};

} // namespace

// Started only as a child of the table below: makes the home (prepare) or starts the program in the damaged
// home (launch), and writes down what the user was shown.
TEST(DamagedFilesChild, DISABLED_StartInTheGivenHome)
{
    const QString root = qEnvironmentVariable(kHomeVar);
    // Stops a run by hand, without the variables, before the environment is pointed at paths built
    // from an empty root.
    ASSERT_FALSE(root.isEmpty());
    const Home home{root};
    home.pointProcessHere();
    const QString phase = qEnvironmentVariable(kPhaseVar);
    // The launch phase skips this, since it must meet the home with its damage in place.
    if (phase == QLatin1String("prepare"))
        quendel::test::startWithEmptyHome();
    auto &presenter = platform::ui::AlertPresenter::shared();
    presenter.setBlockingForbidden(true);
    // Drops what was recorded so far, so the report holds the alerts of the start below.
    presenter.clearShownAlerts();

    // Declared before app because the exit handler keeps a reference to it; codes are collected
    // here for the report.
    QList<int> exits;
    auto app = std::make_unique<AppDelegate>();
    app->setExitHandler([&](int code) { exits << code; });
    app->launch();
    (void)QTest::qWaitFor(
        [&] {
            // Any of four ends will do. A locked program waits at the passcode screen without
            // completing, so that step has to count as an end too. On a timeout the report is
            // still written, and the row's check judges what it finds.
            return app->isLaunchComplete() || !exits.isEmpty() || app->launchFailed() ||
                   app->launchSteps().contains(QStringLiteral("presentPasscodeScreen"));
        },
        20000);
    // Alerts and steps may follow just after the launch has reached its end; this gives them time
    // to be recorded.
    settle();
    QTest::qWait(200);
    settle();

    QJsonObject report;
    QJsonArray alerts;
    for (const platform::ui::ShownAlert &alert : presenter.shownAlerts())
        alerts.append(QJsonObject{{QStringLiteral("title"), alert.spec.messageText},
                                  {QStringLiteral("text"), alert.spec.informativeText}});
    report.insert(QStringLiteral("alerts"), alerts);
    report.insert(QStringLiteral("steps"), QJsonArray::fromStringList(app->launchSteps()));
    // Taken before the quit below, so it tells how the launch ended and not how the program was
    // left.
    report.insert(QStringLiteral("launchComplete"), app->isLaunchComplete());
    // A program that got going is quit as a user quits it, so what it writes at quit is written.
    if (app->isLaunchComplete() && exits.isEmpty()) {
        // A program that is locked, failed or already exiting does not come here and is simply
        // destroyed below.
        chooseMenuItem(app->window(), QStringLiteral("File"), QStringLiteral("Quit Quendel"));
        settle();
    }
    QJsonArray codes;
    for (int code : std::as_const(exits))
        codes.append(code);
    // Added after the quit, so the list can also hold a code from quitting; checks therefore look
    // for a particular code and not for an empty list.
    report.insert(QStringLiteral("exits"), codes);
    // The program is torn down before the report is written, so a crash on the way out leaves no
    // report and fails the row.
    app.reset();
    settle();
    QFile out(qEnvironmentVariable(kReportVar));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(report).toJson());
}

TEST(DamagedFiles, EachDamagedFileIsKeptAndTheUserTold)
{
    // Starts like a property list but breaks off inside a key, so it cannot be parsed as one.
    const QByteArray garbage("<?xml version=\"1.0\"?><plist><dict><key>half a fi");
    const QByteArray keychainGarbage("QuendelKeychain 1\n0000000000000000\t{\"svce\":\"Quendel\",\"acct\":\"pin\"}\n");
    const Row rows[] = {
        {"data.plist damaged",
         [&](const Home &h) { writeBytes(h.dataFile("data.plist"), garbage); },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told("Settings Could Not Be Read", h.dataFile("data.plist"))) << r.shown();
             const QStringList aside = keptAside(h.dataFile("data.plist"));
             // ASSERT and not EXPECT, because first() below needs an entry. It leaves only this
             // check, and the next row still runs.
             ASSERT_EQ(aside.size(), 1);
             EXPECT_EQ(bytesOf(h.dataFile(aside.first())), garbage);
             // The broken bytes could not be read as a dictionary, so a value here means a new
             // file has taken the name.
             EXPECT_TRUE(platform::core::PropertyList::readDictionaryFile(h.dataFile("data.plist")).has_value())
                 << "new settings are written beside the kept file";
             EXPECT_TRUE(r.launchComplete);
         }},
        {"data.plist unreadable",
         [&](const Home &h) {
             // The file has to go first, as no folder can be made where a file stands. A folder in
             // its place cannot be opened as a file, and the one inside it keeps a plain remove
             // from clearing it away.
             QFile::remove(h.dataFile("data.plist"));
             QDir().mkpath(h.dataFile("data.plist/inside"));
         },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told("Settings Could Not Be Read", "left where it is")) << r.shown();
             EXPECT_TRUE(keptAside(h.dataFile("data.plist")).isEmpty());
             EXPECT_TRUE(QFileInfo(h.dataFile("data.plist/inside")).isDir()) << "left in place, not written over";
         }},
        {"contact links damaged",
         [&](const Home &h) { writeBytes(h.dataFile("ContactsReferenceIdentifiers.plist"), garbage); },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told("Contact Links Could Not Be Read", "ContactsReferenceIdentifiers.plist")) << r.shown();
             const QStringList aside = keptAside(h.dataFile("ContactsReferenceIdentifiers.plist"));
             ASSERT_EQ(aside.size(), 1);
             EXPECT_EQ(bytesOf(h.dataFile(aside.first())), garbage);
         }},
        {"contact unique links damaged",
         [&](const Home &h) { writeBytes(h.dataFile("ContactsUniqueIdentifiers.plist"), garbage); },
         [&](const Home &h, const Report &r) {
             // Both contact files raise the same title, so the file name in the text is what tells
             // them apart.
             EXPECT_TRUE(r.told("Contact Links Could Not Be Read", "ContactsUniqueIdentifiers.plist")) << r.shown();
             const QStringList aside = keptAside(h.dataFile("ContactsUniqueIdentifiers.plist"));
             ASSERT_EQ(aside.size(), 1);
             EXPECT_EQ(bytesOf(h.dataFile(aside.first())), garbage);
         }},
        {"shared settings of another format",
         [&](const Home &h) {
             // Well-formed JSON, so it is the format number and not the parsing that has to turn
             // it away.
             writeBytes(h.sharedStore(), R"({"format": 9, "values": {}})");
             // Must come after the write, which sets the modification time to now.
             leftAWhileAgo(h.sharedStore());
         },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told("Shared Settings Could Not Be Read")) << r.shown();
             const QStringList aside = keptAside(h.sharedStore());
             ASSERT_EQ(aside.size(), 1);
             EXPECT_EQ(bytesOf(QFileInfo(h.sharedStore()).absolutePath() + "/" + aside.first()),
                       QByteArray(R"({"format": 9, "values": {}})"));
         }},
        {"keychain damaged while the passcode lock is on",
         [&](const Home &h) {
             // Switches the lock on straight in the settings file, so the start under test has a
             // reason to consult the keychain.
             setDataPlistValue(h, PasscodeLaunchCheck::PinEnabledKey, true);
             writeBytes(h.keychain(), keychainGarbage);
         },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told(PasscodeLaunchCheck::UnreadableAlertTitle, h.keychain())) << r.shown();
             EXPECT_TRUE(r.steps.contains("passcode:unreadable")) << r.steps.join(',').toStdString();
             EXPECT_TRUE(r.steps.contains("presentPasscodeScreen")) << "locked, never open without a word";
             // Unlike the damaged settings files, a keychain with unreadable contents is expected
             // to stay under its own name; only the empty one below is moved aside.
             EXPECT_EQ(bytesOf(h.keychain()), keychainGarbage) << "the keychain is left as it was";
         }},
        {"keychain unreadable while the passcode lock is on",
         [&](const Home &h) {
             setDataPlistValue(h, PasscodeLaunchCheck::PinEnabledKey, true);
             QFile::remove(h.keychain());
             QDir().mkpath(h.keychain() + "/inside");
         },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told(PasscodeLaunchCheck::UnreadableAlertTitle, h.keychain())) << r.shown();
             EXPECT_TRUE(r.steps.contains("presentPasscodeScreen")) << r.steps.join(',').toStdString();
             EXPECT_TRUE(QFileInfo(h.keychain() + "/inside").isDir());
         }},
        {"keychain cut to nothing while the passcode lock is on",
         [&](const Home &h) {
             setDataPlistValue(h, PasscodeLaunchCheck::PinEnabledKey, true);
             // The file still exists with zero bytes, which must be told apart from a deleted one:
             // empty keeps the lock shut, deleted opens it.
             writeBytes(h.keychain(), QByteArray());
         },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told(PasscodeLaunchCheck::UnreadableAlertTitle, "was found empty")) << r.shown();
             EXPECT_TRUE(r.steps.contains("passcode:unreadable")) << r.steps.join(',').toStdString();
             EXPECT_TRUE(r.steps.contains("presentPasscodeScreen")) << "an empty keychain never opens the lock";
             EXPECT_FALSE(r.launchComplete);
             const QStringList aside = keptAside(h.keychain());
             ASSERT_EQ(aside.size(), 1);
             EXPECT_TRUE(r.told(PasscodeLaunchCheck::UnreadableAlertTitle, aside.first())) << r.shown();
             // A missing file also has size 0, but this name came from a folder listing, so the
             // size does speak of the kept file.
             EXPECT_EQ(QFileInfo(QFileInfo(h.keychain()).absolutePath() + "/" + aside.first()).size(), 0);
             const auto plist = platform::core::PropertyList::readDictionaryFile(h.dataFile("data.plist"));
             ASSERT_TRUE(plist.has_value());
             EXPECT_TRUE(plist->value(PasscodeLaunchCheck::PinEnabledKey).toBool()) << "the lock stays on for the next start";
             // The next start, with a new keychain beside the kept one, is still locked and says why.
             const Report again = runChild(h, QStringLiteral("launch"));
             // Nothing more was damaged before this third start, so the lock and the kept file's
             // name in the alert must come from what the previous start left on disk.
             EXPECT_TRUE(again.steps.contains("presentPasscodeScreen")) << again.steps.join(',').toStdString();
             EXPECT_TRUE(again.told(PasscodeLaunchCheck::UnreadableAlertTitle, aside.first())) << again.shown();
         }},
        {"keychain deleted while the passcode lock is on",
         [&](const Home &h) {
             setDataPlistValue(h, PasscodeLaunchCheck::PinEnabledKey, true);
             QFile::remove(h.keychain());
         },
         [&](const Home &h, const Report &r) {
             EXPECT_TRUE(r.told(PasscodeLaunchCheck::GoneAlertTitle, h.keychain())) << r.shown();
             EXPECT_TRUE(r.steps.contains("passcode:gone")) << r.steps.join(',').toStdString();
             EXPECT_TRUE(r.launchComplete) << "the lock opens: no passcode is left to check against";
             const auto plist = platform::core::PropertyList::readDictionaryFile(h.dataFile("data.plist"));
             ASSERT_TRUE(plist.has_value());
             // A key that is absent passes as well, since an invalid QVariant reads as false.
             EXPECT_FALSE(plist->value(PasscodeLaunchCheck::PinEnabledKey).toBool()) << "told once, not every start";
         }},
        {"a foreign database at the store's place",
         [&](const Home &h) {
             const QString path = h.dataFile(CoreDataControllerShared::LocalStoreFileName);
             // SQLite finds these companion files by name, so leftovers of the old store would be
             // taken for part of the new database.
             for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                 QFile::remove(path + suffix);
             sqlite3 *db = nullptr;
             ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
             // Opening alone leaves an empty file; creating a table writes the header that the
             // check reads, and gives the database contents that are not the program's.
             sqlite3_exec(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');", nullptr,
                          nullptr, nullptr);
             sqlite3_close(db);
         },
         [&](const Home &h, const Report &r) {
             const QString path = h.dataFile(CoreDataControllerShared::LocalStoreFileName);
             EXPECT_TRUE(r.told(CoreDataControllerShared::UnopenableStoreAlertTitle, path)) << r.shown();
             EXPECT_TRUE(r.exits.contains(1)) << "the program ends: nothing could be saved";
             // Byte 18 of a SQLite header is the write version: 1 for a rollback journal, 2 for
             // write-ahead logging. Opening the file and switching its journal mode would have
             // turned the 1 into a 2.
             EXPECT_EQ(bytesOf(path).at(18), 1) << "still a rollback-journal file: nothing was switched";
             EXPECT_FALSE(QFileInfo::exists(path + "-wal"));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new home for each row, removed when the iteration ends, so no damage carries over and
        // a check can still start the program in it.
        QTemporaryDir dir;
        const Home home{dir.path()};
        const Report made = runChild(home, QStringLiteral("prepare"));
        // Ends the whole test, not just the row, since without a sound first start the damage
        // would prove nothing.
        ASSERT_TRUE(made.launchComplete) << "the first start makes the home";
        ASSERT_TRUE(QFileInfo::exists(home.dataFile("data.plist")));
        // The damage comes after the home was made and before the start under test.
        row.damage(home);
        const Report report = runChild(home, QStringLiteral("launch"));
        row.check(home, report);
    }
}
