/*
 * Checks that files are synced, moved, replaced and exchanged without losing bytes, and that the
 * steps come in an order that keeps a full copy on disk. The order is observed through
 * setDiskSyncWatcher(), whose callback receives the path of each sync while the operation is under
 * way. The move and replace tables run within one file system and, when FolderOnAnotherDisk is
 * valid, across two; without a second one those rows are skipped. Rows in these two tables share
 * folders and file names, so each begins by removing what the last one left.
 */
#include "platform/core/DiskSync.h"
#include "support/AnotherDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>


using platform::core::syncFileToDisk;
using platform::core::syncFolderToDisk;


// A folder is synced as a folder (a file opened the way a plain file is would refuse it), and what is not
// there says so rather than passing for synced.
TEST(DiskSync, FilesAndFoldersThereAreSyncedAndWhatIsNotThereIsAFailure)
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("Attachments"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = QDir(folder).filePath(QStringLiteral("letter.txt"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("dear Ada");
    // Closing hands the buffered bytes to the system; before that, a sync of the path could miss
    // them.
    out.close();

    EXPECT_TRUE(syncFileToDisk(file));
    EXPECT_TRUE(syncFolderToDisk(folder));
    EXPECT_TRUE(syncFolderToDisk(root.path()));
    EXPECT_FALSE(syncFolderToDisk(file)) << "a file is no folder";
    EXPECT_FALSE(syncFileToDisk(QDir(folder).filePath(QStringLiteral("gone.txt"))));
    EXPECT_FALSE(syncFolderToDisk(root.filePath(QStringLiteral("gone"))));
}

// Within one file system a rename; across two, the copy and its folder are on the disk while the original is
// still there; a name already taken, or no original, moves nothing.
TEST(DiskSync, AMoveLetsTheOriginalGoOnlyOnceItsCopyIsOnTheDisk)
{
    QTemporaryDir here;
    const quendel::test::FolderOnAnotherDisk elsewhere(here.path());
    const bool twoFileSystems = elsewhere.isValid();
    struct Case
    {
        const char *what;
        bool acrossDisks;
        bool targetTaken;
        bool sourceThere;
        // The expected return value. Together with the other flags it also decides which files
        // must exist afterwards.
        bool moves;
    };
    const Case cases[] = {
        {"within one file system", false, false, true, true},
        {"across file systems", true, false, true, true},
        {"onto a name already taken", false, true, true, false},
        {"across, onto a name already taken", true, true, true, false},
        {"without an original", true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.acrossDisks && !twoFileSystems)
            continue; // no second file system here
        const QString source = here.filePath(QStringLiteral("plan.bin"));
        const QString target = QDir(c.acrossDisks ? elsewhere.path() : here.path()).filePath(QStringLiteral("moved.bin"));
        QFile::remove(source);
        QFile::remove(target);
        if (c.sourceThere) {
            // The inner block closes the file, and so writes out its buffer, before the move
            // starts.
            QFile out(source);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("plan of the garden");
        }
        if (c.targetTaken) {
            QFile out(target);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("someone else's");
        }
        QStringList syncedWhileOriginalThere;
        platform::core::setDiskSyncWatcher([&](const QString &path) {
            // Records a sync only while the original still exists. A path missing from the list
            // was therefore synced after the original had gone, or not at all.
            if (QFileInfo::exists(source))
                syncedWhileOriginalThere << path;
        });
        const bool moved = platform::core::moveFileDurably(source, target);
        // The callback refers to variables of this loop pass, so it must be removed before they go
        // out of scope.
        platform::core::setDiskSyncWatcher(nullptr);
        EXPECT_EQ(moved, c.moves);
        // The original survives each refused move: with the target taken, sourceThere is true and
        // moves is false, so it must still be there.
        EXPECT_EQ(QFileInfo::exists(source), c.sourceThere && !c.moves);
        QFile result(target);
        if (c.moves || c.targetTaken) {
            ASSERT_TRUE(result.open(QIODevice::ReadOnly));
            // A refused move leaves the other file's bytes at the target, not merely some file of
            // that name.
            EXPECT_EQ(result.readAll(), c.moves ? QByteArray("plan of the garden") : QByteArray("someone else's"));
        } else {
            EXPECT_FALSE(result.exists());
        }
        if (c.moves && c.acrossDisks) {
            // The exact order matters: first the copy's bytes, then the folder that holds its
            // name, both before the original is removed. Within one file system the move is a
            // rename, so no such list is asked for.
            EXPECT_EQ(syncedWhileOriginalThere, (QStringList{target, elsewhere.path()}));
        }
    }
}

// A replacement: the target names the old file until the new bytes, on the disk, take its name; across file
// systems the original goes last; whatever fails leaves both files as they were and no copy beside them.
TEST(DiskSync, AReplacementPutsTheNewBytesOnTheDiskBeforeTheyTakeTheName)
{
    QTemporaryDir here;
    const quendel::test::FolderOnAnotherDisk elsewhere(here.path());
    const bool twoFileSystems = elsewhere.isValid();
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile out(path);
        // Comparing sizes turns a short write into a failure of the set-up. The file is closed
        // when the lambda returns.
        return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
    };
    const auto read = [](const QString &path) {
        QFile in(path);
        // A file that cannot be opened reads as "(none)", so a missing file can be compared like
        // any content and differs from an empty one.
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("(none)");
    };
    struct Case
    {
        const char *what;
        bool acrossDisks;
        bool targetThere;
        bool sourceThere;
        bool replaces;
    };
    const Case cases[] = {
        {"within one file system, over an old file", false, true, true, true},
        {"within one file system, onto a free name", false, false, true, true},
        {"across file systems, over an old file", true, true, true, true},
        {"across file systems, onto a free name", true, false, true, true},
        {"without an original", true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.acrossDisks && !twoFileSystems)
            continue; // no second file system here
        const QString targetRoot = c.acrossDisks ? elsewhere.path() : here.path();
        const QString source = here.filePath(QStringLiteral("new backup.zip"));
        const QString target = QDir(targetRoot).filePath(QStringLiteral("My journal.zip"));
        QFile::remove(source);
        QFile::remove(target);
        if (c.sourceThere) {
            ASSERT_TRUE(write(source, "new archive"));
        }
        if (c.targetThere) {
            ASSERT_TRUE(write(target, "old archive"));
        }
        // Each sync, with what the target held then.
        QStringList syncs;
        platform::core::setDiskSyncWatcher([&](const QString &path) {
            // Reads the target at the moment of each sync. Replacing an old file thus gives a
            // first entry ending in "(old archive)" and a last one ending in "(new archive)".
            syncs << QStringLiteral("%1 (%2)").arg(QFileInfo(path).fileName(), QString::fromUtf8(read(target)));
        });
        const bool replaced = platform::core::replaceFileDurably(source, target);
        platform::core::setDiskSyncWatcher(nullptr);
        EXPECT_EQ(replaced, c.replaces);
        // Three outcomes: the new bytes after a replacement, the old bytes if it failed over an
        // existing file, and no file if it failed onto a free name.
        EXPECT_EQ(read(target), c.replaces ? QByteArray("new archive") : c.targetThere ? QByteArray("old archive") : QByteArray("(none)"));
        EXPECT_EQ(QFileInfo::exists(source), c.sourceThere && !c.replaces);
        // Hidden files are counted too, so a temporary copy with a dot name would show up. Within
        // one file system the source sits in this same folder, so the count of 1 also requires it
        // to be gone.
        EXPECT_EQ(QDir(targetRoot).entryList(QDir::Files | QDir::Hidden).size(), c.replaces || c.targetThere ? 1 : 0)
            << "no copy is left beside the target";
        if (!c.replaces)
            continue;
        const QString before = c.targetThere ? QStringLiteral("old archive") : QStringLiteral("(none)");
        const QString folder = QFileInfo(targetRoot).fileName();
        // first() and last() need entries to read, and they must be two different syncs for the
        // order to mean anything.
        ASSERT_GE(syncs.size(), 2);
        EXPECT_TRUE(syncs.first().endsWith(QStringLiteral("(%1)").arg(before)))
            << "the new bytes reach the disk before they take the name: " << syncs.join(QStringLiteral(", ")).toStdString();
        // The last sync is of the target's folder, which makes the new name itself durable;
        // syncing only the file would not cover its directory entry.
        EXPECT_EQ(syncs.last(), QStringLiteral("%1 (new archive)").arg(folder)) << "and the name itself after";
    }
}

// An exchange never writes over what is at the target: the file there takes the source's name, for the caller to
// look at. Nothing there: the source is placed. No source: nothing moves.
TEST(DiskSync, AnExchangeKeepsTheFileItFindsAtTheTarget)
{
    using platform::core::Exchange;
    using platform::core::exchangeFiles;
    const auto bytesOf = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };
    const auto put = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    struct Case
    {
        const char *name;
        const char *source; // nullptr: no file
        const char *target;
        Exchange outcome;
        // What bytesOf() must return afterwards, with "(none)" standing for no file.
        const char *sourceAfter;
        const char *targetAfter;
    };
    const Case cases[] = {
        {"a file at the target", "new", "brought", Exchange::Exchanged, "brought", "new"},
        {"nothing at the target", "new", nullptr, Exchange::Placed, "(none)", "new"},
        {"no source", nullptr, "kept", Exchange::Failed, "(none)", "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so nothing has to be removed between them.
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("settings.json.tmp"));
        const QString target = dir.filePath(QStringLiteral("settings.json"));
        if (c.source) {
            ASSERT_TRUE(put(source, c.source));
        }
        if (c.target) {
            ASSERT_TRUE(put(target, c.target));
        }
        // The result alone is not enough: in the first row both files must also have swapped
        // contents, "brought" now under the source's name and "new" under the target's.
        EXPECT_EQ(exchangeFiles(source, target), c.outcome);
        EXPECT_EQ(bytesOf(source), QByteArray(c.sourceAfter));
        EXPECT_EQ(bytesOf(target), QByteArray(c.targetAfter));
    }
}
