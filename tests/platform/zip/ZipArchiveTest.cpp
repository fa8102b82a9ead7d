/*
 * Writes and reads archives and checks both directions against outside judges: the zip and unzip
 * tools and libzip itself. Writing goes through create, add and close, and the archive is produced
 * at the close; reading goes through open, unpack and close, and lastError() tells why a step
 * failed. The fixture makes four source files in a temporary folder, and tests compare unpacked
 * bytes and times with them. Many tests repeat their steps with and without a password. Archives
 * that the writer would refuse to make, with unsafe names or links, are built directly with
 * libzip.
 */
#include "platform/zip/ZipArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zip.h>

using platform::zip::ZipArchive;
using platform::zip::ZipEntry;

namespace {

// The code stays -1 for a tool that crashed, so it cannot be taken for an exit code of 0.
struct ToolRun
{
    int code = -1;
    QString out;
};

// Waits up to 60 seconds and joins normal and error output, so callers can search for a message
// without knowing which of the two the tool used.
ToolRun run(const QString &program, const QStringList &arguments, const QString &folder = QString())
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}

// Creates the folders above the file as needed. Without a valid time the file keeps the one it
// gets from being written.
void writeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    if (modified.isValid())
        file.setFileTime(modified, QFileDevice::FileModificationTime);
}

// A file that cannot be opened reads as empty, so a member that was not unpacked fails the
// comparison with any source that has content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ZipArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A failure in SetUp keeps the test body from running, so a machine without the tools
        // gives this one clear message.
        if (QStandardPaths::findExecutable(QStringLiteral("zip")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty())
            FAIL() << "the zip and unzip tools are needed (scripts/install-deps installs them)";
        src = dir.filePath(QStringLiteral("src"));
        // A store-like file that compresses well, a small text, a name outside ASCII.
        writeFile(src + QStringLiteral("/data.db"), QByteArray(200000, 'q') + QByteArray("tail"), stamp);
        // The files have different times, an hour and two days apart, so a time given to the wrong
        // member would be noticed.
        writeFile(src + QStringLiteral("/note.txt"), "hello backup\n", stamp.addSecs(-3600));
        writeFile(src + QStringLiteral("/Zoë résumé.pdf"), QByteArray("%PDF-1.4 ") + QByteArray(5000, '\x01'),
                  stamp.addDays(-2));
        writeFile(src + QStringLiteral("/BackupInfo.xml"), "<?xml version=\"1.0\"?>\n<BackupData/>\n", stamp);
    }

    // Our archive of the four files in a fixed order, with or without a password.
    QString makeArchive(const QString &password = QString())
    {
        // The two kinds of archive have different names and can exist side by side in one test.
        const QString path = dir.filePath(password.isEmpty() ? QStringLiteral("plain.zip") : QStringLiteral("locked.zip"));
        ZipArchive zip;
        EXPECT_TRUE(password.isEmpty() ? zip.CreateZipFile2(path) : zip.CreateZipFile2(path, password));
        for (const QString &name : order)
            EXPECT_TRUE(zip.addFileToZip(src + QLatin1Char('/') + name, name)) << zip.lastError().toString().toStdString();
        // Adding notes the path, and the file is still needed at the close, so the sources must
        // stay in place until this call returns.
        EXPECT_TRUE(zip.CloseZipFile2()) << zip.lastError().toString().toStdString();
        return path;
    }

    QTemporaryDir dir;
    QString src;
    const QDateTime stamp = QDateTime(QDate(2025, 3, 14), QTime(15, 9, 26));
    // This order is not alphabetical ("BackupInfo.xml" comes last), so a writer or reader that
    // sorts its members would fail the order checks.
    const QStringList order = {QStringLiteral("data.db"), QStringLiteral("note.txt"), QStringLiteral("Zoë résumé.pdf"),
                               QStringLiteral("BackupInfo.xml")};
};

// Reads our archives with a foreign tool, so a mistake that our writer and reader share cannot
// cancel itself out.
TEST_F(ZipArchiveTest, OurArchivesOpenWithTheUnzipToolWithAndWithoutAPassword)
{
    for (const QString &password : {QString(), QStringLiteral("4711")}) {
        SCOPED_TRACE(password.toStdString());
        const QString archive = makeArchive(password);

        // Members in the order they were added, names in UTF-8.
        const ToolRun names = run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
        EXPECT_EQ(names.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), order);
        // Deflated, and encrypted exactly when there is a password.
        const ToolRun verbose = run(QStringLiteral("zipinfo"), {QStringLiteral("-v"), archive});
        // The tool prints one such line for each member, and the search text has to match its
        // column spacing exactly. Four members give a count of 4.
        EXPECT_EQ(verbose.out.count(QStringLiteral("compression method:                             deflated")), 4);
        EXPECT_EQ(verbose.out.count(QStringLiteral("file security status:                           encrypted")),
                  password.isEmpty() ? 0 : 4);

        const QString out = dir.filePath(QStringLiteral("unzipped"));
        // The folder of the round before is removed, so the second round cannot pass on files the
        // first one left.
        QDir(out).removeRecursively();
        // Quiet, and overwriting without a question: a prompt would leave the tool waiting for an
        // answer.
        QStringList args = {QStringLiteral("-q"), QStringLiteral("-o")};
        if (!password.isEmpty())
            args << QStringLiteral("-P") << password;
        args << archive << QStringLiteral("-d") << out;
        ASSERT_EQ(run(QStringLiteral("unzip"), args).code, 0);
        for (const QString &name : order) {
            EXPECT_EQ(readFile(out + QLatin1Char('/') + name), readFile(src + QLatin1Char('/') + name)) << name.toStdString();
            // The member's time is the file's own (zip keeps two-second steps).
            EXPECT_LE(qAbs(QFileInfo(out + QLatin1Char('/') + name).lastModified().secsTo(
                          QFileInfo(src + QLatin1Char('/') + name).lastModified())),
                      2);
        }
        if (!password.isEmpty()) {
            // The -t option checks the members without writing them, which is enough to see the
            // password refused.
            const ToolRun wrong = run(QStringLiteral("unzip"), {QStringLiteral("-P"), QStringLiteral("1234"), QStringLiteral("-t"), archive});
            EXPECT_NE(wrong.code, 0);
            EXPECT_TRUE(wrong.out.contains(QStringLiteral("incorrect password"))) << wrong.out.toStdString();
        }
    }
}

// The opposite direction: archives made by the zip tool are read by our code.
TEST_F(ZipArchiveTest, ArchivesOfTheZipToolUnpackWithTheRightPasswordOnly)
{
    const QString plain = dir.filePath(QStringLiteral("tool.zip"));
    const QString locked = dir.filePath(QStringLiteral("tool-locked.zip"));
    // The tool runs inside the source folder and packs ".", so the members get relative names
    // without the path of the temporary folder.
    ASSERT_EQ(run(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), plain, QStringLiteral(".")}, src).code, 0);
    ASSERT_EQ(run(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-P"), QStringLiteral("secret"),
                                          QStringLiteral("-r"), locked, QStringLiteral(".")},
                  src)
                  .code,
              0);

    struct Case
    {
        QString archive;
        QString password; // null: none
        bool unpacks;
        qint64 error;
    };
    const QList<Case> cases = {
        {plain, QString(), true, 0},
        {locked, QStringLiteral("secret"), true, 0},
        {locked, QString(), false, platform::zip::ZipErrorWrongPassword},
        {locked, QStringLiteral("wrong"), false, platform::zip::ZipErrorWrongPassword},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 / %2").arg(QFileInfo(c.archive).fileName(), c.password).toStdString());
        ZipArchive zip;
        // Opening succeeds even with a wrong or missing password, since the list of members is
        // readable without it. The password is put to the test by UnzipFileTo() below.
        ASSERT_TRUE(c.password.isNull() ? zip.UnzipOpenFile(c.archive) : zip.UnzipOpenFile(c.archive, c.password));
        // Whether the archive is encrypted is known right after opening, also when no password was
        // given.
        EXPECT_EQ(zip.UnzipIsEncrypted(), c.archive == locked);
        const QString out = dir.filePath(QStringLiteral("out"));
        QDir(out).removeRecursively();
        EXPECT_EQ(zip.UnzipFileTo(out, true), c.unpacks);
        if (c.unpacks) {
            for (const QString &name : order) {
                EXPECT_EQ(readFile(out + QLatin1Char('/') + name), readFile(src + QLatin1Char('/') + name));
                EXPECT_LE(qAbs(QFileInfo(out + QLatin1Char('/') + name).lastModified().secsTo(
                              QFileInfo(src + QLatin1Char('/') + name).lastModified())),
                          2);
            }
        } else {
            EXPECT_EQ(zip.lastError().code(), c.error) << zip.lastError().toString().toStdString();
        }
        EXPECT_TRUE(zip.UnzipCloseFile());
    }

    // The traditional scheme lets about one wrong password in 256 past its check byte; each of these is still
    // told as the wrong password, never as a damaged archive.
    for (int i = 0; i < 2000; ++i) {
        const QString password = QStringLiteral("wrong%1").arg(i);
        ZipArchive zip;
        ASSERT_TRUE(zip.UnzipOpenFile(locked, password));
        const QString out = dir.filePath(QStringLiteral("out"));
        QDir(out).removeRecursively();
        // A fatal assertion stops the loop at the first password that goes wrong instead of
        // reporting up to 2000 of them.
        ASSERT_FALSE(zip.UnzipFileTo(out, true)) << password.toStdString();
        ASSERT_EQ(zip.lastError().code(), platform::zip::ZipErrorWrongPassword)
            << password.toStdString() << ": " << zip.lastError().toString().toStdString();
        zip.UnzipCloseFile();
    }
}

// The full round with our own code on both sides: list the members, unpack them, then unpack again
// over existing files.
TEST_F(ZipArchiveTest, OurOwnArchivesReadBackAndKeepTheirOrder)
{
    const QString archive = makeArchive(QStringLiteral("4711"));
    ZipArchive zip;
    ASSERT_TRUE(zip.UnzipOpenFile(archive, QStringLiteral("4711")));
    QStringList names;
    for (const ZipEntry &entry : zip.UnzipEntries()) {
        names << entry.name;
        EXPECT_TRUE(entry.encrypted);
        EXPECT_TRUE(entry.deflated);
    }
    EXPECT_EQ(names, order);
    const QString out = dir.filePath(QStringLiteral("back"));
    // Each member is reported in order once its file is whole, with its time set.
    QStringList written;
    // The checks run inside the callback, so a report sent before the contents or the time are in
    // place would fail here. The handler stays set for the second unpacking further down.
    zip.setMemberWrittenHandler([&](const QString &member, const QString &path) {
        written << member;
        EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(out + QLatin1Char('/') + member).canonicalFilePath());
        EXPECT_EQ(readFile(path), readFile(src + QLatin1Char('/') + member)) << member.toStdString();
        EXPECT_LE(qAbs(QFileInfo(path).lastModified().secsTo(QFileInfo(src + QLatin1Char('/') + member).lastModified())), 2)
            << member.toStdString();
    });
    ASSERT_TRUE(zip.UnzipFileTo(out, true)) << zip.lastError().toString().toStdString();
    EXPECT_EQ(readFile(out + QStringLiteral("/Zoë résumé.pdf")), readFile(src + QStringLiteral("/Zoë résumé.pdf")));
    EXPECT_EQ(written, order);

    // Without overwrite an existing file stays as it is, and is not reported as written.
    written.clear();
    // Of the four files one is changed, one is removed and two are left alone, so the removed one
    // is all there is to write.
    writeFile(out + QStringLiteral("/note.txt"), "mine");
    QFile::remove(out + QStringLiteral("/data.db"));
    // Skipping files that exist is not a failure: the call still returns true.
    ASSERT_TRUE(zip.UnzipFileTo(out, false));
    EXPECT_EQ(readFile(out + QStringLiteral("/note.txt")), QByteArray("mine"));
    EXPECT_EQ(written, QStringList{QStringLiteral("data.db")});
}

// Goes through the failures of reading and writing in turn and checks that each is returned to the
// caller, with its error code where one is set out here.
TEST_F(ZipArchiveTest, FailuresAreReportedNotHidden)
{
    // Not an archive.
    const QString junk = dir.filePath(QStringLiteral("junk.zip"));
    writeFile(junk, "this is not a zip file at all");
    ZipArchive reader;
    EXPECT_FALSE(reader.UnzipOpenFile(junk));
    EXPECT_EQ(reader.lastError().code(), platform::zip::ZipErrorOpen);
    EXPECT_FALSE(reader.UnzipOpenFile(junk, QStringLiteral("pw")));

    // A missing member file, an unsafe member name, a folder that cannot be written.
    ZipArchive writer;
    ASSERT_TRUE(writer.CreateZipFile2(dir.filePath(QStringLiteral("w.zip"))));
    // The missing source is noticed when it is added, before the archive is closed.
    EXPECT_FALSE(writer.addFileToZip(dir.filePath(QStringLiteral("missing.bin")), QStringLiteral("missing.bin")));
    EXPECT_EQ(writer.lastError().code(), platform::zip::ZipErrorAdd);
    // The source file exists, so the refusal comes from the member name alone.
    EXPECT_FALSE(writer.addFileToZip(src + QStringLiteral("/note.txt"), QStringLiteral("../note.txt")));
    EXPECT_EQ(writer.lastError().code(), platform::zip::ZipErrorUnsafeName);

    // A file added and then removed before the close: the close fails and leaves no archive.
    writeFile(dir.filePath(QStringLiteral("gone.txt")), "soon gone");
    // The two refused adds leave the writer usable, and this one succeeds.
    ASSERT_TRUE(writer.addFileToZip(dir.filePath(QStringLiteral("gone.txt")), QStringLiteral("gone.txt")));
    QFile::remove(dir.filePath(QStringLiteral("gone.txt")));
    EXPECT_FALSE(writer.CloseZipFile2());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("w.zip"))));

    const QString noFolder = dir.filePath(QStringLiteral("no/such/folder/x.zip"));
    ZipArchive nowhere;
    // The missing folder may be noticed when the archive is created or when it is closed. Both are
    // accepted, as long as one of them fails.
    if (nowhere.CreateZipFile2(noFolder)) {
        nowhere.addFileToZip(src + QStringLiteral("/note.txt"), QStringLiteral("note.txt"));
        EXPECT_FALSE(nowhere.CloseZipFile2());
    }
}

TEST_F(ZipArchiveTest, AnArchiveWithoutMembersIsWrittenAndOpensEmpty)
{
    // Packing an empty folder (or one that held only folders) gives an empty archive, in place of what was
    // at the path before, and reading it back gives nothing, with or without a password.
    for (const QString &password : {QString(), QStringLiteral("4711")}) {
        SCOPED_TRACE(password.toStdString());
        const QString path = dir.filePath(QStringLiteral("empty.zip"));
        // The older file must be replaced, and since it is no archive, anything left of it would
        // make the opening below fail.
        writeFile(path, "an older file in the way");
        ZipArchive writer;
        ASSERT_TRUE(password.isEmpty() ? writer.CreateZipFile2(path) : writer.CreateZipFile2(path, password));
        // Starts at 0, so the handler must have been called for the value to change; with no
        // members to count, the last report still has to be exactly 1.
        double progress = 0;
        writer.setWriteProgressHandler([&progress](double fraction) { progress = fraction; });
        ASSERT_TRUE(writer.CloseZipFile2()) << writer.lastError().toString().toStdString();
        EXPECT_EQ(progress, 1.0);
        ASSERT_TRUE(QFileInfo::exists(path));

        ZipArchive reader;
        ASSERT_TRUE(password.isEmpty() ? reader.UnzipOpenFile(path) : reader.UnzipOpenFile(path, password))
            << reader.lastError().toString().toStdString();
        EXPECT_TRUE(reader.UnzipEntries().isEmpty());
        // Encryption is a property of the members, so an archive without members is not encrypted
        // even when it was made with a password.
        EXPECT_FALSE(reader.UnzipIsEncrypted());
        const QString out = dir.filePath(QStringLiteral("nothing"));
        ASSERT_TRUE(reader.UnzipFileTo(out, true)) << reader.lastError().toString().toStdString();
        EXPECT_TRUE(QDir(out).isEmpty());
        EXPECT_TRUE(reader.UnzipCloseFile());
        // A second opinion from libzip, with its stricter consistency checks turned on. The handle
        // is then discarded, which closes it without writing.
        zip_t *tool = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(zip_get_num_entries(tool, 0), 0);
        zip_discard(tool);
    }

    // Abandoned, it leaves the file at the path alone.
    const QString kept = dir.filePath(QStringLiteral("kept.zip"));
    writeFile(kept, "keep me");
    ZipArchive abandoned;
    ASSERT_TRUE(abandoned.CreateZipFile2(kept));
    // Creating a writer on an existing path must not touch the file; it is replaced at the close,
    // which does not come here.
    abandoned.discardZipFile();
    EXPECT_EQ(readFile(kept), QByteArray("keep me"));
}

TEST_F(ZipArchiveTest, MembersThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten)
{
    // A plain step to the parent, one hidden behind a folder, an absolute path, steps written with
    // backslashes and a drive letter. In the second, "a/.." leads back to the target folder and
    // the next ".." leaves it.
    const QStringList hostile = {QStringLiteral("../escape.txt"), QStringLiteral("a/../../escape.txt"),
                                 QStringLiteral("/tmp/escape.txt"), QStringLiteral("a\\..\\escape.txt"),
                                 QStringLiteral("C:/escape.txt")};
    for (const QString &name : hostile) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(ZipArchive::isSafeMemberName(name));
        // Made with the library itself, as a hostile tool would.
        const QString archive = dir.filePath(QStringLiteral("hostile.zip"));
        QFile::remove(archive);
        int code = 0;
        zip_t *z = zip_open(QFile::encodeName(archive).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        ASSERT_NE(z, nullptr);
        // libzip reads these buffers during zip_close() and does not own them (the last argument
        // of zip_source_buffer is 0), so they have to live until then.
        static const char first[] = "first";
        static const char bad[] = "bad";
        // A harmless member goes first: if names were checked one by one while unpacking, this
        // file would already be on disk when the bad name came up.
        zip_file_add(z, "first.txt", zip_source_buffer(z, first, 5, 0), 0);
        zip_file_add(z, name.toUtf8().constData(), zip_source_buffer(z, bad, 3, 0), 0);
        ASSERT_EQ(zip_close(z), 0);

        // The target lies two folders deep, so a file that climbs one or two levels still lands
        // inside the temporary folder, where the checks below look for it.
        const QString out = dir.filePath(QStringLiteral("inner/extract"));
        QDir(dir.filePath(QStringLiteral("inner"))).removeRecursively();
        ZipArchive zip;
        ASSERT_TRUE(zip.UnzipOpenFile(archive));
        EXPECT_FALSE(zip.UnzipFileTo(out, true));
        EXPECT_EQ(zip.lastError().code(), platform::zip::ZipErrorUnsafeName);
        EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/first.txt")));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("inner/escape.txt"))));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("escape.txt"))));
    }
    // The names that must be accepted include "..hidden", which starts with two dots but is an
    // ordinary file name and no step to the parent.
    for (const QString &name : {QStringLiteral("data.db"), QStringLiteral("sub/file.txt"), QStringLiteral("..hidden"),
                                QStringLiteral("Zoë.pdf")})
        EXPECT_TRUE(ZipArchive::isSafeMemberName(name)) << name.toStdString();
}

// Each refusal is checked twice over: by its own error code and by an untouched target folder.
TEST_F(ZipArchiveTest, UnpackingIsHeldToTheLimitsAndTheFreeDiskBeforeAnythingIsWritten)
{
    const QString good = makeArchive();
    // 24 MB of zeros deflate to a few kilobytes.
    writeFile(dir.filePath(QStringLiteral("zeros/bomb.bin")), QByteArray(24 << 20, '\0'));
    const QString bomb = dir.filePath(QStringLiteral("bomb.zip"));
    {
        // The inner block ends the writer's life before the archive is read.
        ZipArchive zip;
        ASSERT_TRUE(zip.CreateZipFile2(bomb));
        ASSERT_TRUE(zip.addFileToZip(src + QStringLiteral("/note.txt"), QStringLiteral("note.txt")));
        ASSERT_TRUE(zip.addFileToZip(dir.filePath(QStringLiteral("zeros/bomb.bin")), QStringLiteral("bomb.bin")));
        ASSERT_TRUE(zip.CloseZipFile2());
    }
    // A member marked as a link to a folder outside, made with the library as a hostile tool would.
    const QString link = dir.filePath(QStringLiteral("link.zip"));
    {
        int code = 0;
        zip_t *z = zip_open(QFile::encodeName(link).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        ASSERT_NE(z, nullptr);
        static const char target[] = "/etc";
        static const char inner[] = "x";
        // The content of a link member is the path it points to, here four bytes without the
        // closing zero. The index is kept because the attributes are set on the member by number.
        const zip_int64_t index = zip_file_add(z, "linkdir", zip_source_buffer(z, target, 4, 0), 0);
        ASSERT_GE(index, 0);
        // The upper 16 bits of the external attributes hold the Unix mode: 0120000 marks a
        // symbolic link and 0777 gives its permissions. Without them this would be an ordinary
        // file that contains "/etc".
        ASSERT_EQ(zip_file_set_external_attributes(z, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (0120777u) << 16), 0);
        // If the link were created, this member would be written through it into the folder
        // outside.
        zip_file_add(z, "linkdir/x", zip_source_buffer(z, inner, 1, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
    }

    platform::zip::UnpackLimits defaults;
    platform::zip::UnpackLimits tiny;
    // 1000 bytes are less than "data.db" alone, which has 200004.
    tiny.maxTotal = 1000;
    platform::zip::UnpackLimits noRoom;
    // Stands in for asking the disk and reports 1 MiB free. The four files need about 205 KB, and
    // the unpacking is still refused, so it wants room beyond the size of the members.
    noRoom.freeBytes = [](const QString &) { return qint64(1) << 20; };
    struct Case
    {
        const char *name;
        QString archive;
        platform::zip::UnpackLimits limits;
        qint64 code; // 0: unpacks
    };
    // The same good archive is refused under two of the limits and unpacked under the defaults, so
    // the limit decides and not the content. It also shows that the defaults let the well
    // compressed "data.db" through.
    const QList<Case> cases = {
        {"a bomb", bomb, defaults, platform::zip::ZipErrorTooLarge},
        {"more than the most", good, tiny, platform::zip::ZipErrorTooLarge},
        {"no room on the disk", good, noRoom, platform::zip::ZipErrorNoSpace},
        {"a link", link, defaults, platform::zip::ZipErrorLink},
        {"a real archive", good, defaults, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = dir.filePath(QStringLiteral("limits/extract"));
        QDir(dir.filePath(QStringLiteral("limits"))).removeRecursively();
        ZipArchive zip;
        zip.setUnpackLimits(c.limits);
        // Opening succeeds for every archive in the table; the limits are judged by UnzipFileTo().
        ASSERT_TRUE(zip.UnzipOpenFile(c.archive));
        const bool ok = zip.UnzipFileTo(out, true);
        if (c.code == 0) {
            EXPECT_TRUE(ok) << zip.lastError().toString().toStdString();
            EXPECT_EQ(readFile(out + QStringLiteral("/data.db")), readFile(src + QStringLiteral("/data.db")));
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(zip.lastError().code(), c.code) << zip.lastError().toString().toStdString();
        // Hidden files are listed too, so partly written or temporary files would also count as
        // something left behind.
        EXPECT_TRUE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
}

// Here the archive itself is harmless and the danger is already on disk: a link in the target
// folder that has the name of a member's folder.
TEST_F(ZipArchiveTest, AFolderLinkInsideTheTargetCannotLeadOut)
{
    const QString archive = dir.filePath(QStringLiteral("link.zip"));
    int code = 0;
    zip_t *z = zip_open(QFile::encodeName(archive).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    static const char bad[] = "bad";
    // The name has the same form as "sub/file.txt", which the name check accepts, so the refusal
    // has to come from looking at the folders on disk.
    zip_file_add(z, "link/escape.txt", zip_source_buffer(z, bad, 3, 0), 0);
    ASSERT_EQ(zip_close(z), 0);

    const QString out = dir.filePath(QStringLiteral("linked"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QDir().mkpath(out);
    QDir().mkpath(outside);
    // Makes "linked/link" point to the "outside" folder, so a file written to "link/escape.txt"
    // would end up there.
    ASSERT_TRUE(QFile::link(outside, out + QStringLiteral("/link")));
    ZipArchive zip;
    ASSERT_TRUE(zip.UnzipOpenFile(archive));
    EXPECT_FALSE(zip.UnzipFileTo(out, true));
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/escape.txt")));
}

} // namespace

TEST_F(ZipArchiveTest, ManyMembersOfMixedSizesComeOutWholeInOrderWithTheirModes)
{
    // Members compressed on several threads and members the library reads itself (empty, and one larger than
    // is compressed ahead) in one archive, with and without a password.
    const QString many = dir.filePath(QStringLiteral("many"));
    QStringList names;
    // A fixed seed, so that sizes and contents are the same on every run.
    QRandomGenerator random(7);
    for (int i = 0; i < 40; ++i) {
        // Two digits with a leading zero: "file-05.bin".
        const QString name = QStringLiteral("file-%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        QByteArray bytes;
        // Member 5 is empty; the others have from 1 byte to one byte less than 1 MiB, as the upper
        // bound is not included.
        const int size = i == 5 ? 0 : int(random.bounded(1, 1024 * 1024));
        // Every third file is noise that hardly compresses, the rest is decimal text that does.
        // The noise is filled in whole 32-bit words: 10 bytes take two words, and the last two
        // bytes stay as resize() left them.
        if (i % 3 == 0) {
            bytes.resize(size);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
        } else {
            // For the empty member the loop does not run. Otherwise the last number may go past
            // the size and is cut off below.
            while (bytes.size() < size)
                bytes += QByteArray::number(random.generate()) + ' ';
            bytes.truncate(size);
        }
        writeFile(many + QLatin1Char('/') + name, bytes);
        names << name;
    }
    const QString large = QStringLiteral("large.db");
    writeFile(many + QLatin1Char('/') + large, QByteArray(17 * 1024 * 1024, 'z') + "end");
    // Placed between "file-19.bin" and "file-20.bin", so a large member that takes another route
    // must still keep its place among those compressed ahead.
    names.insert(20, large);
    // Access for the owner alone, unlike the usual default of the other files, so a mode that was
    // not carried over would show.
    QFile::setPermissions(many + QStringLiteral("/file-01.bin"), QFile::ReadOwner | QFile::WriteOwner);

    for (const QString &password : {QString(), QStringLiteral("4711")}) {
        SCOPED_TRACE(password.toStdString());
        const QString archive = dir.filePath(QStringLiteral("many.zip"));
        {
            ZipArchive zip;
            ASSERT_TRUE(password.isEmpty() ? zip.CreateZipFile2(archive) : zip.CreateZipFile2(archive, password));
            for (const QString &name : names)
                ASSERT_TRUE(zip.addFileToZip(many + QLatin1Char('/') + name, name));
            // Starts below any fraction, so the first report counts as rising. Equal values in a
            // row are allowed, but a step back is not.
            double last = -1;
            bool rising = true;
            zip.setWriteProgressHandler([&](double fraction) {
                rising = rising && fraction >= last;
                last = fraction;
            });
            ASSERT_TRUE(zip.CloseZipFile2()) << zip.lastError().toString().toStdString();
            EXPECT_TRUE(rising);
            // The last report has to come close to the end; unlike for the empty archive, exactly
            // 1 is not asked for.
            EXPECT_GT(last, 0.9);
        }
        EXPECT_EQ(run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                  names);
        QStringList args = {QStringLiteral("-q"), QStringLiteral("-o")};
        if (!password.isEmpty())
            args << QStringLiteral("-P") << password;
        const QString out = dir.filePath(QStringLiteral("many-out"));
        QDir(out).removeRecursively();
        ASSERT_EQ(run(QStringLiteral("unzip"), args + QStringList{archive, QStringLiteral("-d"), out}).code, 0);
        for (const QString &name : names) {
            const QString original = many + QLatin1Char('/') + name;
            EXPECT_EQ(readFile(out + QLatin1Char('/') + name), readFile(original)) << name.toStdString();
            // The modes are compared with the source files, so they have to pass through our
            // writer and the unzip tool unchanged.
            EXPECT_EQ(QFileInfo(out + QLatin1Char('/') + name).permissions(), QFileInfo(original).permissions())
                << name.toStdString();
        }
        // The second round then starts without an archive at its path.
        QFile::remove(archive);
    }
}

TEST_F(ZipArchiveTest, AStoreOfManyBlocksAloneOpensWithTheUnzipToolWithAndWithoutAPassword)
{
    // The archive of a store without its files: one member of a few megabytes, deflated in blocks.
    QRandomGenerator random(11);
    QByteArray store;
    // Runs of 40 equal letters, of three kinds, between numbered rows: content that shrinks well
    // but is not the same throughout. It ends a little over 2 MiB, past an even block size.
    while (store.size() < 2 * 1024 * 1024 + 4321)
        store += QByteArray("row ") + QByteArray::number(random.bounded(100000)) + QByteArray(40, char('a' + random.bounded(3)));
    writeFile(src + QStringLiteral("/big.db"), store, stamp);
    for (const QString &password : {QString(), QStringLiteral("4711")}) {
        SCOPED_TRACE(password.toStdString());
        const QString archive = dir.filePath(QStringLiteral("store.zip"));
        {
            ZipArchive zip;
            ASSERT_TRUE(password.isEmpty() ? zip.CreateZipFile2(archive) : zip.CreateZipFile2(archive, password));
            // The name in the archive is given separately from the path, so "big.db" is stored as
            // "data.db".
            ASSERT_TRUE(zip.addFileToZip(src + QStringLiteral("/big.db"), QStringLiteral("data.db")));
            ASSERT_TRUE(zip.CloseZipFile2()) << zip.lastError().toString().toStdString();
        }
        // Less than half the size shows that the member was really deflated and not merely stored.
        EXPECT_LT(QFileInfo(archive).size(), store.size() / 2);
        QStringList args = {QStringLiteral("-q"), QStringLiteral("-o")};
        if (!password.isEmpty())
            args << QStringLiteral("-P") << password;
        const QString out = dir.filePath(QStringLiteral("store-out"));
        QDir(out).removeRecursively();
        ASSERT_EQ(run(QStringLiteral("unzip"), args + QStringList{archive, QStringLiteral("-d"), out}).code, 0);
        EXPECT_EQ(readFile(out + QStringLiteral("/data.db")), store);

        // The same archive is read again with our own reader, so both readers must agree on a
        // stream that was put together from blocks.
        ZipArchive reader;
        ASSERT_TRUE(password.isEmpty() ? reader.UnzipOpenFile(archive) : reader.UnzipOpenFile(archive, password));
        const QString ours = dir.filePath(QStringLiteral("store-ours"));
        ASSERT_TRUE(reader.UnzipFileTo(ours, true)) << reader.lastError().toString().toStdString();
        reader.UnzipCloseFile();
        EXPECT_EQ(readFile(ours + QStringLiteral("/data.db")), store);
        QFile::remove(archive);
    }
}
