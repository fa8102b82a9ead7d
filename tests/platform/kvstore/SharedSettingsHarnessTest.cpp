// Three computers share their settings through one file in a folder that a file-sync client keeps in step. Each
// computer has its own copy of the folder and its own store on it; a simulated sync client carries the file between
// the copies and a server the way real ones do: late, in any order, and when two computers changed the file since they
// last met, it keeps one as the file and brings the other as a conflicted copy beside it (sometimes a while before the
// file), sometimes twice. Stores restart between any two steps, the client takes the file away for a moment, brings
// one in the moment between a store's read of it and its write, or writes it in place (a store may look while half
// of it is there), a computer's whole folder goes out of reach for a while (the share that holds it not mounted, say;
// its users' changes wait on its own disk meanwhile), the computers' clocks go wrong by seconds, and the file system
// may stop telling of changes (the store's slow look then finds them).
// Random changes and removals run meanwhile. At every quiet moment (everything carried, every store settled) every
// computer's store and file hold the same values, and those are the last change of each key the users made: the later
// of two where one computer saw the other's, and by the clocks where neither did.
//
// QUENDEL_SETTINGS_HARNESS_SEED replays one seed, QUENDEL_SETTINGS_HARNESS_ROUNDS sets the rounds per seed.

#include "platform/core/FileWatch.h"
#include "platform/kvstore/KeyValueStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using platform::kvstore::KeyValueStore;

namespace {

const QStringList kKeys{"display_setting_sortOrder_kvs", "display_setting_displayOrder_kvs", "todo_setting_default_day_kvs",
                        "todo_setting_default_hour_kvs", "todo_setting_default_minute_kvs", "deviceUUID_kvs"};

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts `bytes` at `path` as a sync client does: written beside the folder, then renamed into place.
void deliver(const QString &path, const QByteArray &bytes)
{
    const QString temporary = QFileInfo(path).absolutePath() + QStringLiteral("/../.incoming");
    QFile file(temporary);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData());
}

// The values a file holds; empty for none.
QVariantMap valuesIn(const QByteArray &bytes)
{
    QVariantMap values;
    const QJsonObject stored = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("values")).toObject();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        values.insert(it.key(), KeyValueStore::decodeValue(it.value()));
    return values;
}

QString describe(const QVariantMap &values)
{
    QStringList parts;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value().toString();
    return parts.join(QStringLiteral(", "));
}

class SharedSettingsHarness : public ::testing::Test
{
protected:
    struct Computer
    {
        QString name;
        QString folder;
        QString pending;
        std::unique_ptr<KeyValueStore> store;
        QByteArray base;              // the file as the sync client last left it here
        std::set<QString> knownCopies; // the conflicted copies the sync client last left here
        qint64 skewMs = 0;             // how far this computer's clock is ahead of the true time
        QString away;                  // where the folder is while out of reach; empty when it is in place
        QString mount;                 // where the share holding the folder is mounted; empty when it is no share
        bool unmounted = false;        // out of reach as a share not mounted: its mount point stands in its place
        QString file() const { return QDir(folder).filePath(KeyValueStore::FileName); }
    };

    ~SharedSettingsHarness() override
    {
        platform::core::setFileWatchesRefusedForTesting(false);
        KeyValueStore::setFilePollIntervalForTesting(0);
    }

    bool chance(int percent) { return int(m_random.bounded(100)) < percent; }
    int below(int n) { return int(m_random.bounded(quint32(n))); }
    void note(const QString &text)
    {
        if (qEnvironmentVariableIsSet("QUENDEL_SETTINGS_HARNESS_VERBOSE"))
            std::printf("  %s\n", qPrintable(text));
        m_story << text;
        if (m_story.size() > 40)
            m_story.removeFirst();
    }

    void open(Computer &computer)
    {
        computer.store.reset();
        computer.store = std::make_unique<KeyValueStore>(computer.file(), computer.pending);
        computer.store->setClockSkewForTesting(computer.skewMs);
    }

    // Settles the pool's work and the stores' notices for a while.
    void settle(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
    }

    // A user changes (or removes) a key on `computer`; as a change made off the window's thread, it is in the file
    // when the call returns, or, the folder out of reach, in the store's pending file on the computer's own disk.
    // A change counts from when it was made, which its time in either file tells (never earlier than the call). Of a
    // key's changes the one of the latest time is the last: a change made after the computer saw another is later
    // than it whatever the clocks say, and of two made apart the clocks judge (on a tie, either may win).
    void change(Computer &computer)
    {
        const QString key = kKeys.at(below(int(kKeys.size())));
        const bool remove = chance(20);
        const qint64 value = below(5);
        // Two computers' changes are told apart by their time.
        QThread::msleep(3);
        const qint64 before = QDateTime::currentMSecsSinceEpoch() + computer.skewMs;
        // Sometimes the sync client brings the file in the moment between the store's read of it and its write.
        std::atomic<bool> clientRan{false};
        if (chance(15)) {
            computer.store->setBeforeWriteHookForTesting([&] {
                if (!clientRan.exchange(true)) {
                    note(QStringLiteral("%1: the client runs while the store writes").arg(computer.name));
                    sync(computer);
                }
            });
        }
        std::thread([&] {
            if (remove)
                computer.store->removeObject(key);
            else
                computer.store->setLongLong(key, value);
        }).join();
        computer.store->setBeforeWriteHookForTesting({});
        note(QStringLiteral("%1: %2 %3%4").arg(computer.name, remove ? QStringLiteral("removes") : QStringLiteral("sets"), key,
                                                remove ? QString() : QStringLiteral(" = %1").arg(value)));
        const QVariant made = remove ? QVariant() : QVariant(value);
        const QByteArray fileBytes = bytesOf(computer.file());
        const QJsonObject file = QJsonDocument::fromJson(fileBytes).object();
        const QJsonObject waiting = QJsonDocument::fromJson(bytesOf(computer.pending)).object();
        qint64 time = before;
        const auto inFile = valuesIn(fileBytes);
        if (waiting.value(QStringLiteral("pending")).toObject().contains(key)) {
            // An earlier program kept no time with a waiting change: it counts from the call.
            time = qint64(waiting.value(QStringLiteral("changed")).toObject().value(key).toDouble(double(before)));
        } else if (inFile.value(key) == made && inFile.contains(key) == !remove) {
            time = qint64(file.value(QStringLiteral("changed")).toObject().value(key).toDouble(0));
            // A file that dates it before the call holds an earlier change of the same value: this call wrote
            // nothing (a waiting change of an earlier program had no date), and is no change.
            if (time < before)
                return;
        }
        // A change that gave way at once to a later one of another computer counts from the call: it is not the last.
        EXPECT_GE(time, before) << "a change was dated before it was made\n" << m_story.join(QLatin1Char('\n')).toStdString();
        Last &last = m_last[key];
        if (time > last.time)
            last = Last{time, {}};
        if (time == last.time)
            last.values << made;
        QThread::msleep(3);
    }

    // The sync client runs for `computer`: conflicted copies both ways, then the file.
    void sync(Computer &computer)
    {
        if (!computer.away.isEmpty())
            return; // the client cannot reach the folder either
        const QDir folder(computer.folder);
        const QStringList here = folder.entryList({QStringLiteral("*conflict*")}, QDir::Files);
        for (const QString &name : here) {
            if (!m_copies.count(name) && !m_copiesGone.count(name)) {
                m_copies[name] = m_everyCopy[name] = bytesOf(folder.filePath(name));
                note(QStringLiteral("%1: the client takes up %2").arg(computer.name, name));
            }
        }
        for (const QString &name : computer.knownCopies) {
            if (!here.contains(name) && m_copies.erase(name)) {
                m_copiesGone.insert(name);
                note(QStringLiteral("%1: the client takes away %2").arg(computer.name, name));
            }
        }
        for (const QString &name : computer.knownCopies)
            if (!m_copies.count(name))
                QFile::remove(folder.filePath(name));
        std::set<QString> known;
        for (const QString &name : computer.knownCopies)
            if (m_copies.count(name))
                known.insert(name);
        for (const QString &name : here)
            if (m_copies.count(name))
                known.insert(name);
        for (const auto &[name, bytes] : m_copies) {
            if (!known.count(name)) {
                deliver(folder.filePath(name), bytes);
                known.insert(name);
            }
        }

        QByteArray local = bytesOf(computer.file());
        if (local == computer.base && m_server != local && !m_server.isEmpty()) {
            // As a client does, the file is looked at again just before it is replaced: a store's write since
            // the first look makes it a conflict.
            local = bytesOf(computer.file());
            if (local == computer.base) {
                bringOver(computer, local, known);
                note(QStringLiteral("%1: the client brings the file").arg(computer.name));
            }
        }
        if (local != computer.base) {
            if (m_server == computer.base) {
                m_server = local;
                note(QStringLiteral("%1: the client takes up the file").arg(computer.name));
            } else {
                const QString name =
                    QStringLiteral("KeyValueStore (%1's conflicted copy %2).json").arg(computer.name).arg(++m_conflicts);
                m_copies[name] = m_everyCopy[name] = local;
                deliver(folder.filePath(name), local);
                known.insert(name);
                // Some clients put the copy down a while before the file, and a store may look meanwhile.
                if (chance(40)) {
                    note(QStringLiteral("%1: the client puts the copy down first").arg(computer.name));
                    settle(below(300));
                }
                bringOver(computer, local, known);
                note(QStringLiteral("%1: the client keeps the other file and makes %2").arg(computer.name, name));
            }
        }
        computer.base = m_server;
        computer.knownCopies = known;
    }

    // Puts the server's file in place of `computer`'s, which the client last saw holding `looked` (empty: no file), as
    // a careful client does: the two trade names in one step, and a file a store wrote since the client looked is
    // kept beside as a conflicted copy, never lost.
    void bringOver(Computer &computer, const QByteArray &looked, std::set<QString> &known)
    {
        const QString temporary = QFileInfo(computer.folder).absolutePath() + QStringLiteral("/.brought");
        deliver(temporary, m_server);
        const QByteArray from = QFile::encodeName(temporary);
        const QByteArray to = QFile::encodeName(computer.file());
        bool traded = false;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
                traded = true;
                break;
            }
            if (errno == ENOENT && ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
                return;
        }
        ASSERT_TRUE(traded) << "the client could not bring the file";
        const QByteArray found = bytesOf(temporary);
        if (found == looked || found == m_server) {
            QFile::remove(temporary);
            return;
        }
        const QString name =
            QStringLiteral("KeyValueStore (%1's conflicted copy %2).json").arg(computer.name).arg(++m_conflicts);
        m_copies[name] = m_everyCopy[name] = found;
        ASSERT_TRUE(QFile::rename(temporary, QDir(computer.folder).filePath(name)));
        known.insert(name);
        note(QStringLiteral("%1: the store wrote while the client brought the file: %2").arg(computer.name, name));
    }

    // Whether the client may bring the server's file over `computer`'s now: like any download, only over a file with
    // no change of its own, which it takes up first.
    bool mayBringOver(Computer &computer)
    {
        if (!computer.away.isEmpty())
            return false;
        if (bytesOf(computer.file()) != computer.base)
            sync(computer);
        return !m_server.isEmpty() && bytesOf(computer.file()) == computer.base;
    }

    // The client writes the file it brings in place, as some do: the file is cut short and filled again, and a store
    // may look while only half of it is there. A store that writes meanwhile puts its file in place of the one being
    // written: the client then finds a change of its own there, as a real one would.
    void writtenInPlace(Computer &computer)
    {
        if (!mayBringOver(computer))
            return;
        const QByteArray path = QFile::encodeName(computer.file());
        const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return;
        const qsizetype half = m_server.size() / 2;
        ASSERT_EQ(::write(fd, m_server.constData(), size_t(half)), half);
        note(QStringLiteral("%1: the client writes the file in place, half of it so far").arg(computer.name));
        settle(below(400));
        const qsizetype rest = m_server.size() - half;
        ASSERT_EQ(::write(fd, m_server.constData() + half, size_t(rest)), rest);
        struct stat written {}, there {};
        const bool same = ::fstat(fd, &written) == 0 && ::stat(path.constData(), &there) == 0 &&
                          written.st_ino == there.st_ino && written.st_dev == there.st_dev;
        ::close(fd);
        if (same)
            computer.base = m_server;
        else
            note(QStringLiteral("%1: a store wrote while the client wrote the file in place").arg(computer.name));
    }

    // A conflicted copy taken in and gone comes again: a client that lost track of it.
    void copyAgain(Computer &computer)
    {
        if (m_copiesGone.empty() || !computer.away.isEmpty())
            return;
        auto it = m_copiesGone.begin();
        std::advance(it, below(int(m_copiesGone.size())));
        const QString name = *it;
        m_copiesGone.erase(it);
        const QByteArray bytes = m_everyCopy[name];
        if (bytes.isEmpty())
            return;
        m_copies[name] = bytes;
        deliver(QDir(computer.folder).filePath(name), bytes);
        computer.knownCopies.insert(name);
        note(QStringLiteral("%1: the client brings %2 again").arg(computer.name, name));
    }

    // The client removes the file before it writes the one it brings, as some do, and the store may look meanwhile.
    void awayForAMoment(Computer &computer)
    {
        if (!mayBringOver(computer) || !QFile::remove(computer.file()))
            return;
        note(QStringLiteral("%1: the client takes the file away for a moment").arg(computer.name));
        settle(below(400));
        if (!QFileInfo::exists(computer.file())) {
            bringOver(computer, QByteArray(), computer.knownCopies);
            computer.base = m_server;
        }
    }

    // A computer's folder goes out of reach. Either a plain file stands in its place, so nothing can be made there,
    // or the share that holds it is not mounted, and its empty mount point stands there, on this computer's own file
    // system: what is made there is hidden once the share is back. It comes back whole, in one step, as it was.
    void outOfReach(Computer &computer)
    {
        // A share this computer's store never found the file in cannot be told from an empty folder of its own
        // (nothing says a mount point stands there): it goes unmounted only once the store noted where it lies.
        const QFileInfo pending(computer.pending);
        const bool placeKnown =
            QFileInfo::exists(pending.dir().filePath(pending.completeBaseName() + QStringLiteral("-place.json")));
        computer.unmounted = !computer.mount.isEmpty() && placeKnown && chance(50);
        if (computer.unmounted) {
            computer.away = computer.mount + QStringLiteral("-mounted");
            ASSERT_EQ(
                ::rename(QFile::encodeName(computer.mount).constData(), QFile::encodeName(computer.away).constData()), 0);
            ASSERT_TRUE(QDir().mkdir(computer.mount));
            note(QStringLiteral("%1: the share is not mounted").arg(computer.name));
            return;
        }
        computer.away = m_root.filePath(computer.name + QStringLiteral("/away"));
        ASSERT_TRUE(QDir().rename(computer.folder, computer.away));
        QFile blocker(computer.folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        note(QStringLiteral("%1: the folder is out of reach").arg(computer.name));
    }

    void backInReach(Computer &computer)
    {
        if (computer.away.isEmpty())
            return;
        const QString place = computer.unmounted ? computer.mount : computer.folder;
        ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(computer.away).constData(), AT_FDCWD,
                              QFile::encodeName(place).constData(), RENAME_EXCHANGE),
                  0);
        // What was made in the mount point meanwhile lies hidden under the share: as good as gone.
        ASSERT_TRUE(computer.unmounted ? QDir(computer.away).removeRecursively() : QFile::remove(computer.away));
        computer.away.clear();
        note(QStringLiteral("%1: the folder is back").arg(computer.name));
    }

    // A computer's clock is set ahead or behind, by up to three seconds, or right again.
    void skew(Computer &computer)
    {
        computer.skewMs = chance(30) ? 0 : below(6001) - 3000;
        computer.store->setClockSkewForTesting(computer.skewMs);
        note(QStringLiteral("%1: the clock is %2 ms off").arg(computer.name).arg(computer.skewMs));
    }

    // What the users did: each key's last change; of changes tied in time, the one the file holds.
    QVariantMap expected() const
    {
        const QVariantMap inTheFile = valuesIn(m_server);
        QVariantMap values;
        for (const auto &[key, last] : m_last) {
            QVariant value = last.values.value(0);
            if (last.values.contains(inTheFile.value(key)))
                value = inTheFile.value(key);
            if (value.isValid())
                values.insert(key, value);
        }
        return values;
    }

    // What keeps the computers from rest, for a failure's message.
    std::string unrest() const
    {
        QStringList why;
        for (const auto &[name, bytes] : m_copies)
            why << QStringLiteral("the client still carries %1").arg(name);
        for (const Computer &computer : m_computers) {
            if (bytesOf(computer.file()) != m_server)
                why << QStringLiteral("%1's file is not the server's: %2").arg(computer.name, QString::fromUtf8(bytesOf(computer.file())));
            if (computer.base != m_server)
                why << QStringLiteral("%1's client has not brought the server's file").arg(computer.name);
            if (QFileInfo::exists(computer.pending))
                why << QStringLiteral("%1 has changes waiting: %2").arg(computer.name, QString::fromUtf8(bytesOf(computer.pending)));
            const QStringList copies = QDir(computer.folder).entryList({QStringLiteral("*conflict*")}, QDir::Files);
            if (!copies.isEmpty())
                why << QStringLiteral("%1's folder holds %2").arg(computer.name, copies.join(QStringLiteral(", ")));
        }
        return why.join(QLatin1Char('\n')).toStdString();
    }

    bool quiet() const
    {
        if (!m_copies.empty())
            return false;
        for (const Computer &computer : m_computers) {
            if (bytesOf(computer.file()) != m_server || computer.base != m_server)
                return false;
            // A change waiting on the computer's own disk has not reached its folder yet.
            if (QFileInfo::exists(computer.pending))
                return false;
            if (!QDir(computer.folder).entryList({QStringLiteral("*conflict*")}, QDir::Files).isEmpty())
                return false;
        }
        return true;
    }

    void checkQuiet(const char *when)
    {
        note(QStringLiteral("-- %1").arg(QLatin1String(when)));
        for (Computer &computer : m_computers)
            backInReach(computer);
        // A store whose folder went out of reach in the middle of a write left its lock there: it is taken over
        // once stale (10 s), so the wait outlasts that.
        bool settled = false;
        QElapsedTimer waited;
        waited.start();
        for (int round = 0; (round < 60 || waited.elapsed() < 25'000) && !settled; ++round) {
            for (Computer &computer : m_computers) {
                sync(computer);
            }
            settle(m_refused ? 400 : 150);
            settled = quiet();
        }
        const std::string story = m_story.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(settled) << when << ": the computers never came to rest\n" << story << "\n" << unrest();
        // Nothing here damages a file: one kept aside as damaged is a whole file taken for a broken one.
        for (const Computer &computer : m_computers) {
            for (const QString &place : {computer.folder, QFileInfo(computer.pending).absolutePath()}) {
                const QStringList aside = QDir(place).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
                EXPECT_TRUE(aside.isEmpty()) << when << ": " << computer.name.toStdString() << " kept aside "
                                             << aside.join(QStringLiteral(", ")).toStdString() << " as damaged\n"
                                             << story;
            }
        }
        const QVariantMap model = expected();
        EXPECT_EQ(describe(valuesIn(m_server)).toStdString(), describe(model).toStdString())
            << when << ": the file is not what the users did\n" << story << "\nSERVER " << m_server.toStdString();
        for (Computer &computer : m_computers) {
            (void)QTest::qWaitFor([&] { return computer.store->dictionaryRepresentation() == model; }, 3000);
            EXPECT_EQ(describe(computer.store->dictionaryRepresentation()).toStdString(), describe(model).toStdString())
                << when << ": " << computer.name.toStdString() << " shows other values\n" << story;
        }
    }

    void run(quint32 seed, int rounds)
    {
        m_random.seed(seed);
        std::printf("shared settings harness seed %u, %d rounds (replay: QUENDEL_SETTINGS_HARNESS_SEED=%u)\n", seed,
                    rounds, seed);
        std::fflush(stdout);
        SCOPED_TRACE(testing::Message() << "QUENDEL_SETTINGS_HARNESS_SEED=" << seed);
        KeyValueStore::setFilePollIntervalForTesting(300);
        for (const char *name : {"A", "B", "C"}) {
            Computer computer;
            computer.name = QString::fromLatin1(name);
            computer.folder = QDir(m_root.path()).filePath(computer.name + QStringLiteral("/Shared"));
            computer.pending = QDir(m_root.path()).filePath(computer.name + QStringLiteral("-own/pending.json"));
            if (mountable()) {
                // The computer's folders lie in a share on a file system of its own, mounted where they would be.
                const QString share = QDir(m_shares.path()).filePath(computer.name);
                QDir().mkpath(QDir(share).filePath(QStringLiteral("Shared")));
                computer.mount = QDir(m_root.path()).filePath(computer.name);
                ASSERT_TRUE(QFile::link(share, computer.mount));
            }
            QDir().mkpath(computer.folder);
            m_computers.push_back(std::move(computer));
        }
        for (Computer &computer : m_computers)
            open(computer);
        for (int round = 0; round < rounds && !HasFailure(); ++round) {
            Computer &computer = m_computers[size_t(below(int(m_computers.size())))];
            const int what = below(100);
            if (what < 42) {
                change(computer);
            } else if (what < 71) {
                sync(computer);
            } else if (what < 74) {
                if (computer.away.isEmpty())
                    outOfReach(computer);
                else
                    backInReach(computer);
            } else if (what < 80) {
                if (chance(50))
                    awayForAMoment(computer);
                else
                    writtenInPlace(computer);
            } else if (what < 86) {
                note(QStringLiteral("%1: the store starts again").arg(computer.name));
                open(computer);
            } else if (what < 90) {
                m_refused = !m_refused;
                platform::core::setFileWatchesRefusedForTesting(m_refused);
                note(m_refused ? QStringLiteral("the file system tells nothing from now on")
                               : QStringLiteral("the file system tells again"));
                // Watches are taken when a store starts: every store starts again under the new rule.
                for (Computer &each : m_computers)
                    open(each);
            } else if (what < 93) {
                copyAgain(computer);
            } else if (what < 95) {
                skew(computer);
            } else if (what < 97) {
                settle(100 + below(400));
            } else {
                checkQuiet("a quiet moment");
            }
            settle(below(30));
        }
        if (!HasFailure())
            checkQuiet("the end");
    }

    // Whether a share can lie on a file system other than the computers' own.
    bool mountable() const
    {
        struct stat shares {}, root {};
        return m_shares.isValid() && ::stat(QFile::encodeName(m_shares.path()).constData(), &shares) == 0 &&
               ::stat(QFile::encodeName(m_root.path()).constData(), &root) == 0 && shares.st_dev != root.st_dev;
    }

    QTemporaryDir m_root;
    QTemporaryDir m_shares{QStringLiteral("/dev/shm/quendel-shares-XXXXXX")};
    QRandomGenerator m_random;
    std::vector<Computer> m_computers;
    QByteArray m_server;
    std::map<QString, QByteArray> m_copies;    // the conflicted copies the client carries
    std::set<QString> m_copiesGone;            // taken in by a store, and taken away everywhere
    std::map<QString, QByteArray> m_everyCopy; // every copy the client ever carried, to bring one again
    int m_conflicts = 0;
    bool m_refused = false;
    struct Last
    {
        qint64 time = std::numeric_limits<qint64>::min();
        QVariantList values; // the changes of that time; an invalid one is a removal
    };
    std::map<QString, Last> m_last;
    QStringList m_story;
};

class SharedSettingsHarnessSeeds : public SharedSettingsHarness, public ::testing::WithParamInterface<quint32>
{
};

TEST_P(SharedSettingsHarnessSeeds, EveryComputerEndsWithTheLastChangeOfEachKey)
{
    quint32 seed = GetParam();
    if (const char *text = std::getenv("QUENDEL_SETTINGS_HARNESS_SEED"))
        seed = quint32(std::strtoul(text, nullptr, 10));
    int rounds = 150;
    if (const char *text = std::getenv("QUENDEL_SETTINGS_HARNESS_ROUNDS"))
        rounds = std::max(1, std::atoi(text));
    run(seed, rounds);
}

// Seed 6 meets clocks apart, seed 11 a file the client brings in the moment of a write.
INSTANTIATE_TEST_SUITE_P(FixedSeeds, SharedSettingsHarnessSeeds, ::testing::Values(1u, 2u, 3u, 4u, 6u, 11u));

} // namespace
