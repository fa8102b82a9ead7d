// Two computers share one journal through a folder that a file-sync client keeps in step. Each computer has
// its own home (store, settings, keychain, attachments) and its own copy of the folder; only one of them runs at
// a time, as one person's desk and laptop do, and a switch quits the one and starts the other from its files.
// A simulated sync client copies files between the two copies the way real ones do: late and out of order,
// twice, half-written before whole (the archive in place, an attachment under a hidden temporary name), as
// conflicted copies, and after a copy of the folder went away it brings it back a few files at a time. A
// computer's clock may be minutes or a year off. Between any two steps the running computer's user adds,
// renames and deletes contacts and attaches files, saves to Dropbox and fetches from it, and answers the
// question before an archive of the other computer is overwritten either way. Its program may also be killed in
// the middle of a save or a fetch (the transfer runs in a process of its own) and started again.
//
// What must hold at every step: a fetch that restores an archive restores one that a save published whole,
// exactly the journal that save held (never half of an archive, never another's); a fetch that restores nothing
// leaves the journal as it was; a fetch that says every file came leaves every file the journal names in place
// with its bytes; a save never replaces an archive its computer has not seen without asking; a program killed in
// a transfer starts again on its old journal or, when the transfer was a fetch, on the whole journal it fetched,
// and a save it was killed in has left the old archive or a whole new one. At the end, once
// the client has delivered everything, the last computer saves and the other fetches: both hold the same journal
// and every file.
//
// QUENDEL_DROPBOX_HARNESS_SEED replays one seed, QUENDEL_DROPBOX_HARNESS_ROUNDS sets the rounds per seed, and
// QUENDEL_DROPBOX_HARNESS_VERBOSE prints every step.

#include "DropboxFixture.h"

#include "Classes/Dropbox/DropboxNewManager.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/store/FetchRequest.h"

#include "tests/support/KilledChild.h"
#include "tests/support/SyncClientScan.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

using namespace dropbox_test;

namespace {

// The program's Dropbox log lines, kept for the trail of steps: a failing run shows what the program said it did.
class TrailLogger final : public QDLogger
{
public:
    static QStringList taken()
    {
        QDLog::flushLog();
        std::lock_guard lock(mutex());
        QStringList lines;
        lines.swap(kept());
        return lines;
    }

protected:
    void writeLine(const QDLogMessage &message, const QString &line, bool) override
    {
        const QString text = line.isEmpty() ? message.message : line;
        if (!text.contains(QLatin1String("Dropbox: ")))
            return;
        std::lock_guard lock(mutex());
        kept().append(text);
    }

private:
    static std::mutex &mutex()
    {
        static std::mutex shared;
        return shared;
    }
    static QStringList &kept()
    {
        static QStringList lines;
        return lines;
    }
};

bool verbose()
{
    return std::getenv("QUENDEL_DROPBOX_HARNESS_VERBOSE") != nullptr;
}

// A journal as the harness compares it: each contact's first name, then its last name and its attachments'
// stored names.
using Journal = std::map<QString, QString>;

QString journalText(const Journal &journal)
{
    QStringList lines;
    for (const auto &[first, rest] : journal)
        lines << first + QLatin1Char(' ') + rest;
    return lines.join(QStringLiteral("; "));
}

class DropboxHarness : public backup_test::BackupTest
{
protected:
    struct Computer
    {
        QString name;
        QString parked;  // its home's folders while it does not run
        QString dropbox; // its copy of the synced folder
        bool started = false;
        std::map<QString, QByteArray> known; // relative path -> what the client last saw or wrote there
        std::set<QString> writing;           // files the client is still writing (half there)
        Journal expected;                    // what its journal must hold
        // The archives it published or restored: their journals are in its own history, so replacing one of them
        // loses nothing another computer did. The folder may bring back an older one of its own (its later archive
        // kept aside as a conflicted copy), which it then replaces without asking, as its recorded revision says.
        std::set<QString> seen;
        qint64 skewMs = 0;                   // how far its clock is off
    };
    struct Delivery
    {
        size_t to;
        QString path;
        QByteArray bytes;
        bool halfFirst = false;
        bool remove = false;
        QString temporary = {}; // where the client wrote the first half of an attachment
    };
    struct Snapshot
    {
        Journal journal;
        QString saver;
    };

    void SetUp() override
    {
        BackupTest::SetUp();
        static const bool logging = [] {
            QDLog::addLogger(std::make_shared<TrailLogger>());
            return true;
        }();
        Q_UNUSED(logging);
        TrailLogger::taken();
        m_wall = QDateTime::currentDateTimeUtc();
        m_clock = std::make_shared<platform::core::ManualClock>(m_wall);
        m_scopedClock = std::make_unique<platform::core::ScopedClock>(m_clock);
        globalDontFetchFromDropBox = false;
        m_root = quendel::test::processHome().path() + QStringLiteral("/harness");
        QDir(m_root).removeRecursively();
        for (const QString &name : {QStringLiteral("A"), QStringLiteral("B")}) {
            Computer computer;
            computer.name = name;
            computer.parked = m_root + QLatin1Char('/') + name + QStringLiteral("/home");
            computer.dropbox = m_root + QLatin1Char('/') + name + QStringLiteral("/Dropbox");
            QDir().mkpath(computer.parked);
            QDir().mkpath(computer.dropbox + QStringLiteral("/Quendel"));
            m_computers.push_back(computer);
        }
    }

    void TearDown() override
    {
        if (HasFailure() && !m_trail.isEmpty())
            std::printf("the last steps of seed %u:\n%s", m_seed, qPrintable(m_trail.join(QString())));
        stop();
        m_scopedClock.reset();
        QDSSKeychain::deletePasswordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
        QDir(m_root).removeRecursively();
    }

    // Time goes by for everyone; the running computer's clock says it with its own error.
    void passes(qint64 ms)
    {
        m_wall = m_wall.addMSecs(ms);
        m_clock->set(m_wall.addMSecs(running().skewMs));
    }

    // What happened, step by step: printed as it goes with QUENDEL_DROPBOX_HARNESS_VERBOSE, else kept and
    // printed only when the run fails (printing every step changes the timing some faults need).
    void note(const QString &line)
    {
        QStringList lines;
        for (const QString &said : TrailLogger::taken())
            lines << QStringLiteral("    (") + said.mid(said.indexOf(QLatin1String("Dropbox: ")) + 9) + QStringLiteral(")\n");
        lines << line;
        if (verbose()) {
            std::fputs(qPrintable(lines.join(QString())), stdout);
            return;
        }
        m_trail << lines;
        while (m_trail.size() > 600)
            m_trail.removeFirst();
    }

    int below(int n) { return n <= 0 ? 0 : int(m_random.bounded(quint32(n))); }
    bool chance(int percent) { return below(100) < percent; }
    Computer &running() { return m_computers[m_running]; }

    // The folders of the home a computer's program runs in: this process's, or in a process the run started (to
    // kill it), the run's own, so that every path the program wrote down at one start holds at the next.
    static QStringList homeFolders()
    {
        const QStringList given =
            qEnvironmentVariable("QUENDEL_DROPBOX_CHILD_FOLDERS").split(QLatin1Char('|'), Qt::SkipEmptyParts);
        if (given.size() == 4)
            return given;
        const auto &home = quendel::test::processHome();
        return {home.dataHome(), home.cacheHome(), home.configHome(), home.documents()};
    }

    // The computer's program starts from the files of its home, as a new process would.
    void start(size_t index)
    {
        m_running = index;
        Computer &computer = m_computers[index];
        passes(0);
        const QStringList folders = homeFolders();
        if (!computer.started) {
            quendel::test::startWithEmptyHome();
            dataPlistValues().setValue(DropboxNewManager::MigrateTokensDoneKey, true);
            dataPlistValues().setValue(DropBoxListener::CountingEnabledKey, true);
        } else {
            for (int i = 0; i < folders.size(); ++i) {
                QDir(folders[i]).removeRecursively();
                ASSERT_TRUE(QDir().rename(computer.parked + QStringLiteral("/%1").arg(i), folders[i]));
            }
            quendel::test::forgetSettingsInMemory();
            SharedSettingController &settings = SharedSettingController::sharedSettings();
            settings.initializeCaches();
            settings.initAttachmentsDirectory();
        }
        m_owner = std::make_unique<backup_test::StoreOwner>();
        m_client = std::make_shared<platform::dropbox::DropboxClient>(computer.dropbox);
        DropboxNewManager::Options options;
        options.clientProvider = [client = m_client] { return client; };
        options.storeController = m_owner->controller;
        m_manager = DropboxNewManager::create(m_owner->controller->managedObjectContext(), options);
        m_manager->setDelegate(&m_delegate);
        waitUntilIdle();
        if (!computer.started) {
            m_manager->dropBoxLinkedSuccess();
            computer.started = true;
        }
        SharedSettingController::sharedSettings().setIsDropboxEnabled(true);
        note(QString::asprintf("  %s starts\n", qPrintable(computer.name)));
    }

    // The running computer's program quits; its home's folders are put aside for its next start.
    void stop()
    {
        if (!m_manager)
            return;
        waitUntilIdle();
        m_manager.reset();
        m_owner.reset();
        m_client.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        // As a program that quits: the settings' writer has put everything on the disk before the home goes
        // aside, or it would write into the next computer's.
        platform::core::UserDefaults::standardUserDefaults()->synchronize();
        const QStringList folders = homeFolders();
        Computer &computer = running();
        for (int i = 0; i < folders.size(); ++i) {
            QDir(computer.parked + QStringLiteral("/%1").arg(i)).removeRecursively();
            ASSERT_TRUE(QDir().rename(folders[i], computer.parked + QStringLiteral("/%1").arg(i)));
            QDir().mkpath(folders[i]);
        }
    }

    void waitUntilIdle()
    {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !m_manager || !m_manager->dropboxUploadDownloadInProgress(); }, 60000));
        QCoreApplication::processEvents();
    }

    // ------------------------------------------------------------------------------------------- the journal

    Journal journalNow()
    {
        Journal journal;
        auto context = m_owner->controller->managedObjectContext();
        context->performAndWait([&] {
            for (platform::store::ManagedObject *person :
                 context->executeFetchRequest(platform::store::FetchRequest(Person::EntityName))) {
                QStringList files;
                for (platform::store::ManagedObject *file : person->relatedObjects(QStringLiteral("attachments")))
                    files << file->value(QStringLiteral("fileName")).toString();
                files.sort();
                const QString first = person->value(QStringLiteral("firstName")).toString();
                if (journal.count(first))
                    ADD_FAILURE() << "seed " << m_seed << ": " << first.toStdString() << " is in the journal twice";
                journal[first] = person->value(QStringLiteral("lastName")).toString() + QLatin1Char('|') +
                                 files.join(QLatin1Char(','));
            }
        });
        return journal;
    }

    Person *personNamed(const QString &first)
    {
        Person *found = nullptr;
        auto context = m_owner->controller->managedObjectContext();
        context->performAndWait([&] {
            for (platform::store::ManagedObject *person :
                 context->executeFetchRequest(platform::store::FetchRequest(Person::EntityName)))
                if (person->value(QStringLiteral("firstName")).toString() == first)
                    found = static_cast<Person *>(person);
        });
        return found;
    }

    void check(const Journal &expected, const QString &what)
    {
        const Journal actual = journalNow();
        if (actual != expected)
            ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ", " << what.toStdString() << " on "
                          << running().name.toStdString() << "\n  expected: " << journalText(expected).toStdString()
                          << "\n  actual:   " << journalText(actual).toStdString();
    }

    // Every file the journal names is in the attachments folder with the bytes it was attached with.
    void checkFiles(const Journal &journal, const QString &what, const std::set<QString> &stillArriving = {})
    {
        const QDir folder(backup_test::attachmentsFolder());
        for (const auto &[first, rest] : journal)
            for (const QString &name : rest.section(QLatin1Char('|'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (stillArriving.count(name))
                    continue;
                const QString path = folder.filePath(name);
                if (!QFileInfo::exists(path))
                    ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ", " << what.toStdString() << " on "
                                  << running().name.toStdString() << ": " << name.toStdString() << " of "
                                  << first.toStdString() << " is missing";
                else if (readFile(path) != m_contents.value(name))
                    ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ", " << what.toStdString() << " on "
                                  << running().name.toStdString() << ": " << name.toStdString() << " of "
                                  << first.toStdString() << " holds other bytes (" << readFile(path).size() << " of "
                                  << m_contents.value(name).size() << " bytes)";
            }
    }

    // ---------------------------------------------------------------------------------------- the user's edits

    void edit()
    {
        Computer &computer = running();
        auto context = m_owner->controller->managedObjectContext();
        const int kind = computer.expected.empty() ? 0 : below(4);
        auto pick = [&] {
            auto it = computer.expected.begin();
            std::advance(it, below(int(computer.expected.size())));
            return it->first;
        };
        if (kind == 0 || kind == 3) {
            // A new contact (kind 0), or a file attached to one there is (kind 3).
            QString first;
            Person *person = nullptr;
            if (kind == 0) {
                first = QStringLiteral("P%1").arg(++m_counter);
                context->performAndWait([&] {
                    person = context->insertNewObject<Person>(Person::EntityName);
                    person->setValue(QStringLiteral("firstName"), first);
                    person->setValue(QStringLiteral("lastName"), QStringLiteral("v0"));
                    person->setValue(QStringLiteral("displayName"), first + QStringLiteral(" v0"));
                    platform::core::QDError error;
                    EXPECT_TRUE(context->save(&error)) << error.toString().toStdString();
                });
                computer.expected[first] = QStringLiteral("v0|");
                note(QString::asprintf("  %s adds %s\n", qPrintable(computer.name), qPrintable(first)));
                if (!chance(60))
                    return;
            } else {
                first = pick();
                person = personNamed(first);
            }
            const QString name = QStringLiteral("f%1.txt").arg(++m_counter);
            const QByteArray bytes = QStringLiteral("%1 of %2, attached on %3\n")
                                         .arg(name, first, computer.name)
                                         .toUtf8()
                                         .repeated(1 + below(40));
            const QString source = m_root + QStringLiteral("/picked/") + name;
            QDir().mkpath(QFileInfo(source).absolutePath());
            writeFile(source, bytes);
            bool attached = false;
            context->performAndWait([&] {
                platform::core::QDError error;
                attached = FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(source), person,
                                                                        context.get(), &error);
                EXPECT_TRUE(attached) << error.toString().toStdString();
            });
            if (!attached)
                return;
            // The record keeps the file under a stored name of its own.
            QStringList files =
                computer.expected[first].section(QLatin1Char('|'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
            const QStringList now =
                journalNow()[first].section(QLatin1Char('|'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
            QString stored;
            for (const QString &candidate : now)
                if (!files.contains(candidate))
                    stored = candidate;
            ASSERT_FALSE(stored.isEmpty()) << "seed " << m_seed << ": the attached file has no record";
            m_contents.insert(stored, bytes);
            files << stored;
            files.sort();
            computer.expected[first] = computer.expected[first].section(QLatin1Char('|'), 0, 0) + QLatin1Char('|') +
                                       files.join(QLatin1Char(','));
            note(QString::asprintf("  %s attaches %s to %s\n", qPrintable(computer.name), qPrintable(name),
                                   qPrintable(first)));
        } else if (kind == 1) {
            const QString first = pick();
            const QString last = QStringLiteral("v%1").arg(++m_counter);
            Person *person = personNamed(first);
            context->performAndWait([&] {
                person->setValue(QStringLiteral("lastName"), last);
                person->setValue(QStringLiteral("displayName"), first + QLatin1Char(' ') + last);
                platform::core::QDError error;
                EXPECT_TRUE(context->save(&error)) << error.toString().toStdString();
            });
            computer.expected[first] = last + QLatin1Char('|') + computer.expected[first].section(QLatin1Char('|'), 1);
            note(QString::asprintf("  %s renames %s %s\n", qPrintable(computer.name), qPrintable(first),
                                   qPrintable(last)));
        } else {
            const QString first = pick();
            Person *person = personNamed(first);
            context->performAndWait([&] {
                context->deleteObject(person);
                platform::core::QDError error;
                EXPECT_TRUE(context->save(&error)) << error.toString().toStdString();
            });
            computer.expected.erase(first);
            note(QString::asprintf("  %s deletes %s\n", qPrintable(computer.name), qPrintable(first)));
        }
        QCoreApplication::processEvents();
    }

    // ------------------------------------------------------------------------------------ save and fetch

    QString archiveOf(const Computer &computer) const
    {
        const QString path = computer.dropbox + DropboxNewManager::ArchivePath;
        return QFileInfo::exists(path) ? sha256Of(path) : QString();
    }

    void save(bool agree)
    {
        Computer &computer = running();
        const QString before = archiveOf(computer);
        const Journal journal = journalNow();
        m_delegate.calls.clear();
        const auto noFaultsAfter = injectFault();
        m_manager->saveChangesToDropBox();
        waitUntilIdle();
        bool agreed = false;
        if (!m_delegate.matching("warnAboutConflict").isEmpty()) {
            note(QString::asprintf("  %s is asked before overwriting; %s\n", qPrintable(computer.name),
                                   agree ? "overwrites" : "stops"));
            if (!agree)
                return;
            m_delegate.calls.clear();
            m_manager->saveChangesToDropBoxWithParentRev(QString());
            waitUntilIdle();
            agreed = true;
        }
        if (m_delegate.matching("uploadSuccess").isEmpty()) {
            note(QString::asprintf("  %s's save fails: %s\n", qPrintable(computer.name),
                                   qPrintable(m_delegate.calls.join(u' '))));
            // An answer lost after the archive was put in place: the archive is this save's, whole.
            const QString after = archiveOf(computer);
            if (!after.isEmpty() && after != before && !m_snapshots.count(after)) {
                m_snapshots[after] = {journal, computer.name};
                computer.seen.insert(after);
            }
            return;
        }
        if (!agreed && !before.isEmpty() && !computer.seen.count(before))
            ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": " << computer.name.toStdString()
                          << " replaced an archive it had never seen without asking";
        // The attachments go up after the archive; the save is over once they are all there.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return m_delegate.matching("uploadCount:0").size() > 0 || pendingFiles() == 0; }, 60000));
        waitUntilIdle();
        const QString after = archiveOf(computer);
        // An archive of the same journal may come out byte for byte the same as the one it replaces.
        const auto same = m_snapshots.find(after);
        if (after.isEmpty() || (after == before && (same == m_snapshots.end() || same->second.journal != journal))) {
            ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": " << computer.name.toStdString()
                          << "'s save said it went through, and its archive is "
                          << (after.isEmpty() ? "gone" : "the old one");
            return;
        }
        m_snapshots[after] = {journal, computer.name};
        computer.seen.insert(after);
        note(QString::asprintf("  %s saves %s: %s\n", qPrintable(computer.name), qPrintable(after.left(8)),
                               qPrintable(journalText(journal))));
    }

    // Now and then one call of the transfer fails, or is carried out and its answer lost; none after it.
    QScopeGuard<std::function<void()>> injectFault()
    {
        using platform::dropbox::FaultRule;
        if (m_faults && chance(25)) {
            static const FaultRule::Call calls[] = {FaultRule::Call::Upload,      FaultRule::Call::Download,
                                                    FaultRule::Call::GetMetadata, FaultRule::Call::ListFolder,
                                                    FaultRule::Call::Delete,      FaultRule::Call::Move};
            FaultRule rule;
            rule.call = calls[below(6)];
            rule.nth = 1 + below(3);
            rule.afterEffect = chance(50);
            rule.error = platform::dropbox::Error::requestError(QString());
            m_client->faults().add(rule);
            note(QString::asprintf("  call %d of kind %d %s\n", rule.nth, int(rule.call),
                                   rule.afterEffect ? "is carried out and its answer lost" : "fails"));
        }
        return QScopeGuard<std::function<void()>>([client = m_client] { client->faults().clear(); });
    }

    static int pendingFiles()
    {
        const QVariantMap pending = pendingChanges();
        return int(pending.value(DropboxNewManager::NewFilesKey).toList().size() +
                   pending.value(DropboxNewManager::DeletedFilesKey).toList().size() +
                   pending.value(DropboxNewManager::RenamedFilesKey).toList().size());
    }

    void fetch()
    {
        Computer &computer = running();
        const QString archive = archiveOf(computer);
        std::set<QString> arriving;
        for (const QString &path : computer.writing)
            arriving.insert(QFileInfo(path).fileName());
        m_delegate.calls.clear();
        const auto noFaultsAfter = injectFault();
        m_manager->fetchChangesFromDropBox();
        waitUntilIdle();
        const bool restored = !m_delegate.matching("restored:0").isEmpty();
        if (restored) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !m_delegate.matching("downloadCount:0").isEmpty(); }, 60000))
                << "seed " << m_seed << ", step " << m_step;
            waitUntilIdle();
        }
        note(QString::asprintf("  %s fetches %s: %s\n", qPrintable(computer.name), qPrintable(archive.left(8)),
                               qPrintable(m_delegate.calls.join(u' '))));
        if (!restored) {
            check(computer.expected, QStringLiteral("after a fetch that restored nothing"));
            return;
        }
        const auto snapshot = m_snapshots.find(archive);
        if (snapshot == m_snapshots.end()) {
            ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": " << computer.name.toStdString()
                          << " restored an archive that no save published whole";
            computer.expected = journalNow();
            return;
        }
        computer.expected = snapshot->second.journal;
        computer.seen.insert(archive);
        // The fetched data replaced the journal those changes were of: none of them may reach Dropbox later.
        if (pendingFiles() != 0)
            ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": " << computer.name.toStdString()
                          << " still owes changes of the journal its fetch replaced: "
                          << QString::fromUtf8(
                                 platform::core::PropertyList::toData(pendingChanges()).value_or(QByteArray()))
                                 .simplified()
                                 .toStdString();
        check(computer.expected, QStringLiteral("after a fetch of %1's save").arg(snapshot->second.saver));
        if (m_delegate.calls.last() == QStringLiteral("downloadCount:0:<nil>"))
            checkFiles(computer.expected, QStringLiteral("after a fetch that said every file came"), arriving);
    }

    // ---------------------------------------------------------------------------------- the sync client

    // Files that appeared or changed in a computer's copy since the client last looked go up, and from there to
    // the other copy; files removed there are removed everywhere. Hidden names stay where they are.
    void scan(size_t from)
    {
        Computer &computer = m_computers[from];
        quendel::test::scanChangedFiles(computer.dropbox, computer.dropbox + QStringLiteral("/Quendel"), computer.known,
                                        computer.writing,
                                        [&](const QString &relative, const QByteArray &bytes, const QByteArray &base) {
                                            upload(from, relative, bytes, base);
                                        });
        quendel::test::scanRemovedFiles(computer.dropbox, QString(), computer.known,
                                        [&](const QString &relative, const QByteArray &bytes) {
                                            auto server = m_server.find(relative);
                                            if (server == m_server.end() || server->second != bytes)
                                                return;
                                            m_server.erase(server);
                                            note(QString::asprintf("  the client sees %s removed from %s's copy\n",
                                                                   qPrintable(relative), qPrintable(computer.name)));
                                            for (size_t to = 0; to < m_computers.size(); ++to)
                                                if (to != from)
                                                    m_pending.push_back({to, relative, bytes, false, true});
                                        });
    }

    void upload(size_t from, const QString &relative, const QByteArray &bytes, const QByteArray &base)
    {
        auto server = m_server.find(relative);
        if (server != m_server.end() && server->second != base && server->second != bytes) {
            // Two versions of one name: the client keeps the one it had under the name, the other beside it as a
            // conflicted copy, in both copies of the folder.
            const QFileInfo info(relative);
            const QString copy =
                info.path() + QLatin1Char('/') + info.completeBaseName() +
                QStringLiteral(" (%1's conflicted copy %2).").arg(m_computers[from].name).arg(++m_conflicts) +
                info.suffix();
            m_server[copy] = bytes;
            for (size_t to = 0; to < m_computers.size(); ++to)
                queue(to, copy, bytes);
            queue(from, relative, server->second);
            note(QString::asprintf("  the client keeps %s as %s\n", qPrintable(relative), qPrintable(copy)));
            return;
        }
        m_server[relative] = bytes;
        for (size_t to = 0; to < m_computers.size(); ++to)
            if (to != from)
                queue(to, relative, bytes);
    }

    void queue(size_t to, const QString &path, const QByteArray &bytes)
    {
        m_pending.push_back({to, path, bytes, m_faults && bytes.size() > 2 && chance(15)});
        if (m_faults && chance(10))
            m_pending.push_back({to, path, bytes}); // once more, later
        if (m_faults && chance(5)) {
            // Some clients leave a copy of a file that arrived twice, with the same bytes.
            const QFileInfo info(path);
            m_pending.push_back({to,
                                 info.path() + QLatin1Char('/') + info.completeBaseName() +
                                     QStringLiteral(".sync-conflict-20261216-%1.").arg(++m_conflicts) + info.suffix(),
                                 bytes});
        }
    }

    // The client writes a file as the clock of this run stands, so that a run replays alike whatever the
    // real time: which of two copies is newer, and whether two writes fall in one second, follow the seed.
    void writeAsClientDoes(const QString &path, const QByteArray &bytes)
    {
        writeFile(path, bytes);
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(m_wall, QFileDevice::FileModificationTime);
    }

    void deliver(size_t index)
    {
        Delivery delivery = m_pending[index];
        m_pending.erase(m_pending.begin() + qsizetype(index));
        Computer &computer = m_computers[delivery.to];
        const QString path = computer.dropbox + QLatin1Char('/') + delivery.path;
        // Whatever this delivery does, the first half it wrote under a temporary name goes with it.
        const auto dropTemporary = qScopeGuard([&] {
            if (!delivery.temporary.isEmpty())
                QFile::remove(delivery.temporary);
        });
        const auto server = m_server.find(delivery.path);
        const bool current = server != m_server.end() && server->second == delivery.bytes;
        bool arriving = computer.writing.count(delivery.path) > 0;
        if (arriving && readFile(path) != delivery.bytes.left(delivery.bytes.size() / 2)) {
            // The computer wrote the file itself while it arrived: its version stands, and the client's next
            // look takes it up.
            computer.writing.erase(delivery.path);
            arriving = false;
        }
        if (delivery.remove && server != m_server.end())
            return; // the file was written again since it was removed: the removal is stale
        if (delivery.remove || !current) {
            // A removal, or a version the folder no longer holds: what the computer has of it goes when it is
            // that version or still arriving (the client brings the version that replaced it).
            if (arriving || (QFileInfo::exists(path) && readFile(path) == delivery.bytes &&
                             computer.known.count(delivery.path) && computer.known[delivery.path] == delivery.bytes)) {
                QFile::remove(path);
                note(QString::asprintf("  the client removes %s from %s's copy\n", qPrintable(delivery.path),
                                       qPrintable(computer.name)));
                computer.known.erase(delivery.path);
                computer.writing.erase(delivery.path);
                if (arriving && server != m_server.end())
                    m_pending.push_back({delivery.to, delivery.path, server->second});
            }
            return;
        }
        if (QFileInfo::exists(path) && !arriving &&
            !(computer.known.count(delivery.path) && computer.known[delivery.path] == readFile(path))) {
            // The computer changed the file since the client last looked: its next look decides.
            return;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (delivery.halfFirst && !arriving) {
            // The archive is written in place, as a client on a network share does, and a fetch may meet it
            // half there; an attachment is written under a hidden temporary name first and then takes its
            // own, as the file-sync clients do (in place, a fetch would take the half: its size is in no data).
            const QFileInfo info(path);
            const bool inPlace = delivery.path.endsWith(QLatin1String(".zip"));
            delivery.temporary =
                inPlace ? QString()
                        : info.absolutePath() + QStringLiteral("/.~") + info.fileName() + QStringLiteral(".part");
            writeAsClientDoes(inPlace ? path : delivery.temporary, delivery.bytes.left(delivery.bytes.size() / 2));
            if (inPlace)
                computer.writing.insert(delivery.path);
            note(QString::asprintf("  the client writes half of %s into %s's copy%s\n", qPrintable(delivery.path),
                                   qPrintable(computer.name), inPlace ? "" : " under a temporary name"));
            delivery.halfFirst = false;
            m_pending.push_back(delivery);
            delivery.temporary.clear(); // the rest, later, takes it away
            return;
        }
        writeAsClientDoes(path, delivery.bytes);
        computer.writing.erase(delivery.path);
        computer.known[delivery.path] = delivery.bytes;
        note(QString::asprintf("  the client brings %s into %s's copy\n", qPrintable(delivery.path),
                               qPrintable(computer.name)));
    }

    void clientStep()
    {
        passes(50 + below(900));
        for (size_t i = 0; i < m_computers.size(); ++i)
            scan(i);
        int count = m_faults ? below(5) : int(m_pending.size());
        while (count-- > 0 && !m_pending.empty())
            deliver(m_faults ? size_t(below(int(m_pending.size()))) : 0);
    }

    void flush()
    {
        for (int pass = 0; pass < 50; ++pass) {
            for (size_t i = 0; i < m_computers.size(); ++i)
                scan(i);
            if (m_pending.empty())
                return;
            while (!m_pending.empty())
                deliver(size_t(below(int(m_pending.size()))));
        }
        ADD_FAILURE() << "seed " << m_seed << ": the client never came to rest";
    }

    // A computer's copy of the folder goes away (the client re-syncing it) and comes back a file at a time.
    void vanish(size_t index)
    {
        Computer &computer = m_computers[index];
        QDir(computer.dropbox + QStringLiteral("/Quendel")).removeRecursively();
        computer.known.clear();
        computer.writing.clear();
        for (const auto &[path, bytes] : m_server)
            m_pending.push_back({index, path, bytes});
        note(QString::asprintf("  %s's copy of the folder goes away\n", qPrintable(computer.name)));
    }

    // The running computer's program is killed in the middle of a save to Dropbox or a fetch from it: the transfer
    // runs in a process of its own (this test program, asked to do only that) on the computer's home and copy of
    // the folder, and is killed a random moment after it begins. Then the program starts again from its files.
    void killedInATransfer()
    {
        Computer &computer = running();
        const size_t index = m_running;
        const bool saving = chance(50);
        const bool agree = chance(60);
        const QString before = archiveOf(computer);
        const Journal journal = journalNow();
        stop();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_HOME"), computer.parked);
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_FOLDERS"), homeFolders().join(QLatin1Char('|')));
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_ROOT"), quendel::test::processHome().path());
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_FOLDER"), computer.dropbox);
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_ACTION"),
                           saving ? (agree ? QStringLiteral("save-agree") : QStringLiteral("save"))
                                  : QStringLiteral("fetch"));
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_WALL"), QString::number(m_wall.toMSecsSinceEpoch()));
        environment.insert(QStringLiteral("QUENDEL_DROPBOX_CHILD_SKEW"), QString::number(computer.skewMs));
        // A save or a fetch of a journal this size takes up to about a tenth of a second: most kills land in it.
        const int afterMicroseconds = below(150000);
        const QByteArray said = quendel::test::runAndKill(
            environment, QStringLiteral("DropboxHarnessChild.DISABLED_SavesOrFetchesWhenAsked"), "begins",
            afterMicroseconds);
        // The home's folders go back where they wait between starts, from wherever the killed process had them.
        const QStringList folders = homeFolders();
        for (int i = 0; i < folders.size(); ++i) {
            const QString parked = computer.parked + QStringLiteral("/%1").arg(i);
            if (!QFileInfo::exists(parked) && QFileInfo::exists(folders[i])) {
                EXPECT_TRUE(QDir().rename(folders[i], parked));
            }
            QDir().mkpath(folders[i]);
        }
        for (const QByteArray &line : said.split('\n'))
            if (line.startsWith("home "))
                QDir(QString::fromUtf8(line.mid(5))).removeRecursively();
        if (!said.contains("begins")) {
            ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": the transfer's process did not start: "
                          << said.toStdString();
            start(index);
            return;
        }
        const bool ended = said.contains("ended");
        note(QString::asprintf("  %s is killed %d us into a %s (%s)%s\n", qPrintable(computer.name), afterMicroseconds,
                               saving ? "save" : "fetch",
                               ended ? qPrintable(QString::fromUtf8(said.mid(said.indexOf("ended")).split('\n').first()))
                                     : "it had not ended",
                               said.contains("asked") ? (agree ? ", asked and agreed" : ", asked and stopped") : ""));
        start(index);
        const Journal now = journalNow();
        if (saving) {
            check(computer.expected, QStringLiteral("after a save that was killed"));
            const QString after = archiveOf(computer);
            if (after.isEmpty())
                return;
            if (after == before) {
                // Asked and agreeing, the save may have put out its archive before the kill, byte for byte the one it
                // replaced (the same journal): the program takes that archive as its own then, and later saves over
                // it without asking. Only the bytes tell, and they are the same either way; overwriting them loses
                // nothing of another computer's.
                if (said.contains("asked") && agree)
                    computer.seen.insert(after);
                return;
            }
            if (!said.contains("asked") && !before.isEmpty() && !computer.seen.count(before))
                ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": " << computer.name.toStdString()
                              << " replaced an archive it had never seen without asking";
            if (!m_snapshots.count(after))
                m_snapshots[after] = {journal, computer.name};
            else if (m_snapshots[after].journal != journal)
                ADD_FAILURE() << "seed " << m_seed << ", step " << m_step << ": the archive of a killed save is "
                              << "another save's";
            computer.seen.insert(after);
            return;
        }
        // A fetch: the journal is the old one, or the one the archive holds, whole; nothing in between.
        const auto snapshot = m_snapshots.find(before);
        if (snapshot != m_snapshots.end() && now == snapshot->second.journal) {
            computer.expected = now;
            computer.seen.insert(before);
        } else if (now != computer.expected) {
            check(computer.expected, QStringLiteral("after a fetch that was killed"));
        }
    }

    // ------------------------------------------------------------------------------------------- the run

    void run(quint32 seed, int rounds)
    {
        m_seed = seed;
        m_random.seed(seed);
        // A computer's clock may be a year or some minutes off, ahead or behind.
        for (Computer &computer : m_computers)
            if (chance(30))
                computer.skewMs =
                    (chance(50) ? 1 : -1) * (chance(50) ? 365LL * 24 * 3600 * 1000 : 60000LL * (1 + below(30)));
        std::printf("dropbox harness seed %u, %d rounds (replay: QUENDEL_DROPBOX_HARNESS_SEED=%u)\n", seed, rounds,
                    seed);
        for (const Computer &computer : m_computers)
            note(QString::asprintf("  %s's clock is off by %lld s\n", qPrintable(computer.name),
                                   computer.skewMs / 1000));
        start(0);
        for (m_step = 0; m_step < rounds && !HasFatalFailure(); ++m_step) {
            const int roll = below(100);
            if (roll < 35)
                edit();
            else if (roll < 50)
                save(chance(60));
            else if (roll < 62)
                fetch();
            else if (roll < 82)
                clientStep();
            else if (roll < 86)
                killedInATransfer();
            else if (roll < 93) {
                const size_t next = 1 - m_running;
                stop();
                start(next);
                check(running().expected, QStringLiteral("after a start"));
            } else if (roll < 96)
                vanish(size_t(below(2)));
            else
                passes(60000 * (1 + below(60)));
            if (HasFailure())
                return;
        }
        // Quiet: everything delivered, the last computer saves over whatever is there, the other fetches it.
        m_faults = false;
        flush();
        m_step = rounds;
        save(true);
        const Journal last = running().expected;
        check(last, QStringLiteral("after the last save"));
        // A file its journal names that the last computer does not hold (the contact was deleted with its file on
        // the other computer, and this one's data, saved over that, brought the contact back) is nowhere to be
        // had: the fetch must say so, not that every file came.
        std::set<QString> notHeld;
        for (const auto &[first, rest] : last)
            for (const QString &name : rest.section(QLatin1Char('|'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
                if (!QFileInfo::exists(QDir(backup_test::attachmentsFolder()).filePath(name)))
                    notHeld.insert(name);
        flush();
        const size_t other = 1 - m_running;
        stop();
        start(other);
        fetch();
        check(last, QStringLiteral("at the end"));
        // Those the fetching computer still holds itself stay; the others the fetch must name as missing.
        std::set<QString> nowhere;
        for (const QString &name : notHeld)
            if (!QFileInfo::exists(QDir(backup_test::attachmentsFolder()).filePath(name)))
                nowhere.insert(name);
        checkFiles(last, QStringLiteral("at the end"), nowhere);
        if (!nowhere.empty() &&
            m_delegate.matching("downloadCount:0:").value(0) == QStringLiteral("downloadCount:0:<nil>"))
            ADD_FAILURE() << "seed " << m_seed << ": the last fetch said every file came, and " << nowhere.size()
                          << " of them were nowhere";
    }

    std::shared_ptr<platform::core::ManualClock> m_clock;
    QDateTime m_wall; // the time of the world, as the sync client stamps what it writes
    std::unique_ptr<platform::core::ScopedClock> m_scopedClock;
    QString m_root;
    std::vector<Computer> m_computers;
    size_t m_running = 0;
    std::unique_ptr<backup_test::StoreOwner> m_owner;
    std::shared_ptr<platform::dropbox::DropboxClient> m_client;
    std::shared_ptr<DropboxNewManager> m_manager;
    RecordingDelegate m_delegate;

    QStringList m_trail;
    QRandomGenerator m_random;
    quint32 m_seed = 0;
    int m_step = 0;
    int m_counter = 0;
    int m_conflicts = 0;
    bool m_faults = true;
    std::map<QString, QByteArray> m_server;
    std::vector<Delivery> m_pending;
    QHash<QString, QByteArray> m_contents;   // every attached file's bytes, by its stored name
    std::map<QString, Snapshot> m_snapshots; // the journal each published archive holds, by its hash
};

class DropboxHarnessSeeds : public DropboxHarness, public ::testing::WithParamInterface<quint32>
{
};

TEST_P(DropboxHarnessSeeds, EveryFetchRestoresAWholeSaveAndTheComputersEndAlike)
{
    quint32 seed = GetParam();
    if (const char *text = std::getenv("QUENDEL_DROPBOX_HARNESS_SEED"))
        seed = quint32(std::strtoul(text, nullptr, 10));
    int rounds = 60;
    if (const char *text = std::getenv("QUENDEL_DROPBOX_HARNESS_ROUNDS"))
        rounds = std::max(1, std::atoi(text));
    run(seed, rounds);
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DropboxHarnessSeeds, ::testing::Values(1u, 2u, 3u, 4u));

class DropboxHarnessChild : public DropboxHarness
{
protected:
    void SetUp() override
    {
        // The program starts where it ran before: in the run's home, not this process's own.
        const QStringList folders = homeFolders();
        const QByteArray root = qgetenv("QUENDEL_DROPBOX_CHILD_ROOT");
        if (!root.isEmpty() && folders.size() == 4) {
            qputenv("HOME", root);
            qputenv("XDG_DATA_HOME", QFile::encodeName(folders[0]));
            qputenv("XDG_CACHE_HOME", QFile::encodeName(folders[1]));
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(folders[2]));
            qputenv("XDG_DOCUMENTS_DIR", QFile::encodeName(folders[3]));
        }
        DropboxHarness::SetUp();
    }
};

// Not a test of its own: the process a harness run starts to save to Dropbox or fetch from it on one computer's
// home and copy of the folder, and kills in the middle of it.
TEST_F(DropboxHarnessChild, DISABLED_SavesOrFetchesWhenAsked)
{
    const QString action = qEnvironmentVariable("QUENDEL_DROPBOX_CHILD_ACTION");
    ASSERT_FALSE(action.isEmpty());
    Computer &computer = m_computers[0];
    computer.parked = qEnvironmentVariable("QUENDEL_DROPBOX_CHILD_HOME");
    computer.dropbox = qEnvironmentVariable("QUENDEL_DROPBOX_CHILD_FOLDER");
    computer.skewMs = qEnvironmentVariable("QUENDEL_DROPBOX_CHILD_SKEW").toLongLong();
    computer.started = true;
    m_wall = QDateTime::fromMSecsSinceEpoch(qEnvironmentVariable("QUENDEL_DROPBOX_CHILD_WALL").toLongLong(),
                                            Qt::UTC);
    // This process's own home, left behind when it is killed.
    std::printf("home %s\n", qPrintable(quendel::test::processHome().path()));
    std::fflush(stdout);
    start(0);
    std::printf("begins\n");
    std::fflush(stdout);
    QElapsedTimer took;
    took.start();
    if (action == QLatin1String("fetch")) {
        m_manager->fetchChangesFromDropBox();
        waitUntilIdle();
        if (!m_delegate.matching("restored:0").isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !m_delegate.matching("downloadCount:0").isEmpty(); }, 60000));
        }
    } else {
        m_manager->saveChangesToDropBox();
        waitUntilIdle();
        if (!m_delegate.matching("warnAboutConflict").isEmpty()) {
            std::printf("asked\n");
            std::fflush(stdout);
            if (action != QLatin1String("save-agree"))
                return;
            m_delegate.calls.clear();
            m_manager->saveChangesToDropBoxWithParentRev(QString());
            waitUntilIdle();
        }
        if (!m_delegate.matching("uploadSuccess").isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return m_delegate.matching("uploadCount:0").size() > 0 || pendingFiles() == 0; }, 60000));
        }
    }
    waitUntilIdle();
    std::printf("ended after %lld us\n", static_cast<long long>(took.nsecsElapsed() / 1000));
    std::fflush(stdout);
}

} // namespace
