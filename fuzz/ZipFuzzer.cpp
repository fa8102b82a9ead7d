// Backups come back as zip archives that may be damaged or made by anyone. The reader must list and unpack
// any file without crashing or writing outside its folder; what it unpacks, packed again by our writer and
// unpacked once more, must give the same files.

#include "FuzzSupport.h"

#include "platform/zip/ZipArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

using platform::zip::ZipArchive;
using platform::zip::ZipEntry;
namespace fuzz = quendel::fuzz;

namespace {

// Members unpacked per input at most, so that a small bomb does not fill the disk of the run.
constexpr qint64 MaxUnpackedBytes = 8 * 1024 * 1024;
// The same password opens an encrypted input and encrypts the archive that roundTrip packs, so the
// second pass covers both directions.
const QString Password = QStringLiteral("secret");

// Maps each file's path below the folder to its bytes, so that two trees compare equal wherever
// they lie: /out/a/b.txt and /again/a/b.txt both become a/b.txt. Folders are not listed, so an
// empty one plays no part in the comparison.
QMap<QString, QByteArray> filesUnder(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // A file that cannot be opened is kept as "?" rather than left out, so that its name still
        // counts.
        files.insert(root.relativeFilePath(path), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
    }
    return files;
}

void roundTrip(const QString &work, const QString &unpacked, bool withPassword)
{
    const QMap<QString, QByteArray> files = filesUnder(unpacked);
    const QString archivePath = work + QStringLiteral("/again.zip");
    ZipArchive writer;
    const bool created = withPassword ? writer.CreateZipFile2(archivePath, Password) : writer.CreateZipFile2(archivePath);
    fuzz::check(created, "an archive can be started", writer.lastError().toString().toUtf8());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        fuzz::check(writer.addFileToZip(unpacked + QLatin1Char('/') + it.key(), it.key()),
                    "an unpacked member can be packed again", it.key().toUtf8(), writer.lastError().toString().toUtf8());
    // The archive must be closed before the reader below opens the same path.
    fuzz::check(writer.CloseZipFile2(), "the archive is written", writer.lastError().toString().toUtf8());

    ZipArchive reader;
    const bool opened = withPassword ? reader.UnzipOpenFile(archivePath, Password) : reader.UnzipOpenFile(archivePath);
    fuzz::check(opened, "our archive opens", reader.lastError().toString().toUtf8());
    const QString again = work + QStringLiteral("/again");
    fuzz::check(reader.UnzipFileTo(again, true), "our archive unpacks", reader.lastError().toString().toUtf8());
    reader.UnzipCloseFile();
    const QMap<QString, QByteArray> back = filesUnder(again);
    fuzz::check(back == files, "our archive unpacks to the files it was made of",
                QStringList(files.keys()).join(QLatin1Char(',')).toUtf8(),
                QStringList(back.keys()).join(QLatin1Char(',')).toUtf8());
    // The next pass uses the same two names, and a file left here would show up in its comparison.
    QFile::remove(archivePath);
    QDir(again).removeRecursively();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One folder serves the whole process, so each call has to clear what it put there.
    static QTemporaryDir scratch;
    const QString work = scratch.path();
    const QString input = work + QStringLiteral("/input.zip");
    {
        // The inner block closes the file, so its bytes are on disk before an archive opens it.
        QFile file(input);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    // An encrypted input goes round in the second pass alone; a plain one that opens both ways
    // goes round twice, the second time packed with the password.
    for (const bool withPassword : {false, true}) {
        ZipArchive archive;
        if (!(withPassword ? archive.UnzipOpenFile(input, Password) : archive.UnzipOpenFile(input)))
            continue;
        const QList<ZipEntry> entries = archive.UnzipEntries();
        const bool encrypted = archive.UnzipIsEncrypted();
        qint64 total = 0;
        // A negative size counts as zero, so that it cannot offset another: 10 MiB and -4 MiB add
        // up to 10 MiB, which is over the limit.
        for (const ZipEntry &entry : entries)
            total += qMax<qint64>(entry.size, 0);
        const QString unpacked = work + QStringLiteral("/out");
        // The listed sizes are checked first, since unpacking is what fills the disk.
        if (total <= MaxUnpackedBytes && (!encrypted || withPassword) && archive.UnzipFileTo(unpacked, true)) {
            archive.UnzipCloseFile();
            roundTrip(work, unpacked, withPassword);
        } else {
            archive.UnzipCloseFile();
        }
        // Removed after a failure too, since unpacking may stop halfway and leave files for the
        // next pass to find.
        QDir(unpacked).removeRecursively();
    }
    QFile::remove(input);
    return 0;
}
