#include "platform/core/DiskSync.h"

#include <QDir>
#include <QFile>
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
    out.close();

    EXPECT_TRUE(syncFileToDisk(file));
    EXPECT_TRUE(syncFolderToDisk(folder));
    EXPECT_TRUE(syncFolderToDisk(root.path()));
    EXPECT_FALSE(syncFolderToDisk(file)) << "a file is no folder";
    EXPECT_FALSE(syncFileToDisk(QDir(folder).filePath(QStringLiteral("gone.txt"))));
    EXPECT_FALSE(syncFolderToDisk(root.filePath(QStringLiteral("gone"))));
}
