/*
 * Writes and unpacks zip archives through one libzip handle, which is open either for writing or
 * for reading, with m_writing telling which. For writing, members are only registered as they are
 * added; their contents are read, compressed and written when the archive is closed, with smaller
 * files deflated ahead by a MemberCompressor and handed over through a libzip source callback. For
 * reading, the members are listed first, and unpacking checks that whole list before it writes a
 * file. Each open, and each way of closing, goes through discard(), which returns the object to
 * its idle state. Failures are recorded as an error and reported as false.
 */
#include "platform/zip/ZipArchive.h"

#include "platform/zip/MemberCompressor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStorageInfo>

#include <cerrno>
#include <sys/stat.h>
#include <cstring>

#include <algorithm>
#include <thread>

#include <zip.h>

using platform::core::QDError;

namespace platform::zip {

namespace {

// The size of the buffer members are unpacked through, and also the amount of free space below
// which a failed write is put down to a full disk.
constexpr qint64 ReadChunk = 256 * 1024;
constexpr zip_uint32_t DeflateLevel = 6;

// The text belongs to the error object, so it is copied into a QString here, before the callers
// finish that object.
QString libzipMessage(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

// The state is the address of the archive's own handler, so the handler must outlive the zip_close
// that reports through it. Calling an empty std::function would throw, hence the second test.
void progressCallback(zip_t *, double fraction, void *state)
{
    auto *handler = static_cast<std::function<void(double)> *>(state);
    if (handler && *handler)
        (*handler)(fraction);
}

// A member whose deflate stream a MemberCompressor makes ahead of time. The library takes the stream as it
// is (the stat says it is deflated already) and only frames it, and encrypts it when the archive has a password.
struct CompressedMemberSource
{
    // A share, not a plain pointer: libzip may free a source after other holders have let go, and
    // the callback still needs the compressor then.
    std::shared_ptr<MemberCompressor> compressor;
    int index = 0;
    // Set once a result has been fetched. Sizes, checksum, time and mode can then be answered
    // again without another take().
    bool known = false;
    MemberCompressor::Result member;
    // Non-null only between open and close, so it also records that a release() is still owed.
    const QByteArray *data = nullptr;
    qint64 offset = 0;
    zip_error_t error;
};

// libzip drives a member through this one function: it asks for the stat and attributes, opens,
// reads until 0 comes back, closes, and finally frees. A return of -1 sends the library back with
// ZIP_SOURCE_ERROR to collect the stored error.
zip_int64_t compressedMemberCallback(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto *source = static_cast<CompressedMemberSource *>(state);
    // Fetches the member, which may wait for a worker or compress on this thread. Callers that
    // need only the figures reuse an earlier result; an open asks for the bytes anew, because a
    // data pointer is good only until the member is released.
    auto fetch = [source](bool needBytes) {
        if (!source->known || needBytes) {
            source->member = source->compressor->take(source->index);
            source->known = true;
            // Noted while the data is held, so that a later stat need not touch the pointer.
            if (source->member.ok)
                source->member.compressedSize = source->member.data->size();
        }
        // A file that has vanished since it was added is reported as missing, other failures as
        // read errors; both keep the errno.
        if (!source->member.ok)
            zip_error_set(&source->error, source->member.systemError == ENOENT ? ZIP_ER_NOENT : ZIP_ER_READ,
                          source->member.systemError);
        return source->member.ok;
    };
    switch (command) {
    case ZIP_SOURCE_OPEN:
        if (!fetch(true))
            return -1;
        source->data = source->member.data;
        source->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        if (!source->data)
            return 0;
        // Hands out what is left, up to the library's buffer. A stream of 300000 bytes read 65536
        // at a time gives four full reads, then 37856, then 0, which means the end.
        const zip_uint64_t left = zip_uint64_t(source->data->size() - source->offset);
        const zip_uint64_t n = std::min(left, length);
        std::memcpy(data, source->data->constData() + source->offset, n);
        source->offset += qint64(n);
        return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
        // Releasing lets the workers move on, since an unreleased member counts against the bytes
        // they may run ahead. Clearing the pointer keeps ZIP_SOURCE_FREE from releasing it a
        // second time.
        if (source->data) {
            source->data = nullptr;
            source->compressor->release(source->index);
        }
        return 0;
    case ZIP_SOURCE_STAT: {
        // The macro checks that the library's buffer can hold the struct, and otherwise sets the
        // error and gives null.
        zip_stat_t *stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
        if (!stat || !fetch(false))
            return -1;
        // Initialising clears the struct, so it has to come before the valid flags and the fields
        // they vouch for.
        zip_stat_init(stat);
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_MTIME | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD
                      | ZIP_STAT_ENCRYPTION_METHOD;
        stat->size = zip_uint64_t(source->member.size);
        stat->comp_size = zip_uint64_t(source->member.compressedSize);
        stat->mtime = source->member.mtime;
        stat->crc = source->member.crc;
        stat->comp_method = ZIP_CM_DEFLATE;
        stat->encryption_method = ZIP_EM_NONE;
        return sizeof(*stat);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto *attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &source->error);
        if (!attributes || !fetch(false))
            return -1;
        // What the library records for a file it reads itself: made on Unix, with the file's mode.
        attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
        attributes->host_system = ZIP_OPSYS_UNIX;
        // Unix modes sit in the upper 16 bits of the external attributes: a plain file of mode
        // 0100644 is 0x81A4 and is stored as 0x81A40000. UnzipEntries() shifts the same way back
        // to find links.
        attributes->external_file_attributes = (source->member.mode & 0xffffu) << 16;
        return sizeof(*attributes);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        // A source freed while still open has had no close, so its bytes are released here. This
        // must precede the delete, which gives up the source's share of the compressor.
        if (source->data)
            source->compressor->release(source->index);
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list of supported commands has to end with -1.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

int compressionWorkers()
{
    // hardware_concurrency() may return 0 when the count is unknown, which becomes one worker; 32
    // cores become 8.
    return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

} // namespace

ZipArchive::ZipArchive() = default;

ZipArchive::~ZipArchive()
{
    // An archive still being written is dropped here without being saved; only CloseZipFile2()
    // produces the file.
    discard();
}

// Replaces the previous error and returns false, so a caller can fail in a single return
// statement. An empty path or member name leaves its key out of the error.
bool ZipArchive::fail(qint64 code, const QString &description, const QString &path, const QString &member)
{
    m_error = QDError::withDescription(ZipErrorDomain, code, description);
    if (!path.isEmpty())
        m_error.setUserInfoValue(QDError::FilePathKey, path);
    if (!member.isEmpty())
        m_error.setUserInfoValue(ZipMemberKey, member);
    return false;
}

// Can be called in any state, also with nothing open. It leaves m_path, m_error and the handlers
// alone; CloseZipFile2() relies on that when it reports a failure with the path afterwards.
void ZipArchive::discard()
{
    // Frees the handle and its sources without writing changes; each compressed member's callback
    // then gets ZIP_SOURCE_FREE.
    if (m_archive)
        zip_discard(m_archive);
    m_archive = nullptr;
    // After the archive: its members' sources hold the compressor too, and the last one stops its workers.
    m_compressor.reset();
    m_writing = false;
    // The bytes are overwritten first, because clear() alone would give up the buffer with the
    // password still in it.
    m_password.fill('\0');
    m_password.clear();
    m_hasPassword = false;
}

// Applied both to names being added and to names found in an archive. A name passes only as a
// relative path with forward slashes, such as "a/b.txt" or the folder "a/"; "/a", "a\b", "../a"
// and "a//b" are refused.
bool ZipArchive::isSafeMemberName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    // A colon in second place would read as a drive letter, as in "C:x".
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':'))
        return false;
    QString trimmed = name;
    // Just one closing slash is taken off, as the mark of a folder. "a//" becomes "a/", whose last
    // part is empty, and is refused.
    if (trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    for (const QString &part : trimmed.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

// ---- Writing ----

bool ZipArchive::CreateZipFile2(const QString &path)
{
    return openForWriting(path, QString());
}

bool ZipArchive::CreateZipFile2(const QString &path, const QString &password)
{
    return openForWriting(path, password);
}

bool ZipArchive::openForWriting(const QString &path, const QString &password)
{
    // Whatever was open is dropped first; a half-built archive is lost, not finished.
    discard();
    m_error = QDError();
    int code = 0;
    // Truncating makes the library ignore the contents of an existing file, but the path is not
    // written until zip_close.
    m_archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!m_archive) {
        // Without a handle there is no archive to ask for the message, so it is built from the
        // bare code.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString message = libzipMessage(&error);
        zip_error_fini(&error);
        return fail(ZipErrorOpen, QStringLiteral("The archive cannot be created: %1").arg(message), path);
    }
    m_writing = true;
    m_path = path;
    m_hasPassword = !password.isEmpty();
    // Kept for addFileToZip(), which sets the encryption member by member.
    m_password = password.toUtf8();
    return true;
}

// Registers the file under its member name. The contents are read during CloseZipFile2(), so the
// file must stay in place, unchanged, until then. A name that is already in the archive makes
// zip_file_add fail.
bool ZipArchive::addFileToZip(const QString &file, const QString &newname)
{
    if (!m_archive || !m_writing)
        return fail(ZipErrorState, QStringLiteral("No archive is being written"));
    if (!isSafeMemberName(newname))
        return fail(ZipErrorUnsafeName, QStringLiteral("The member name \"%1\" is not allowed").arg(newname), file);
    const QFileInfo info(file);
    if (!info.isFile() || !info.isReadable())
        return fail(ZipErrorAdd, QStringLiteral("The file \"%1\" cannot be read").arg(info.fileName()), file);
    zip_error_t error;
    zip_error_init(&error);
    // Empty and very large files are left to the library's own reading and compressing.
    const bool ahead = info.size() > 0 && info.size() <= MemberCompressor::LargestMember;
    zip_source_t *source = nullptr;
    if (ahead) {
        // Created with the first member that can use it, so an archive of only empty or very large
        // files has no compressor.
        if (!m_compressor)
            m_compressor = std::make_shared<MemberCompressor>(compressionWorkers());
        auto *state = new CompressedMemberSource;
        state->compressor = m_compressor;
        state->index = m_compressor->add(file, info.size());
        zip_error_init(&state->error);
        source = zip_source_function_create(compressedMemberCallback, state, &error);
        // No source took over the state, so it is still owned here and must be freed by hand.
        if (!source) {
            zip_error_fini(&state->error);
            delete state;
        }
    } else {
        // From offset 0, with -1 for everything up to the end of the file.
        source = zip_source_file_create(QFile::encodeName(file).constData(), 0, -1, &error);
    }
    if (!source) {
        const QString message = libzipMessage(&error);
        zip_error_fini(&error);
        return fail(ZipErrorAdd, QStringLiteral("The file \"%1\" cannot be added: %2").arg(info.fileName(), message),
                    file);
    }
    zip_error_fini(&error);
    const zip_int64_t index = zip_file_add(m_archive, newname.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    // The archive owns the source only once adding succeeds. On failure it is freed here, which
    // for a compressed member also deletes its state through the callback.
    if (index < 0) {
        zip_source_free(source);
        return fail(ZipErrorAdd, QStringLiteral("The member \"%1\" cannot be added: %2")
                                     .arg(newname, QString::fromUtf8(zip_strerror(m_archive))),
                    file);
    }
    // zlib's default level (the library's own default is its slowest); a member compressed ahead already has
    // it. The member's time is the file's own, and the password check byte of the traditional scheme is made
    // from that same time.
    if ((!ahead && zip_set_file_compression(m_archive, zip_uint64_t(index), ZIP_CM_DEFLATE, DeflateLevel) != 0)
        || (m_hasPassword
            && zip_file_set_encryption(m_archive, zip_uint64_t(index), ZIP_EM_TRAD_PKWARE, m_password.constData())
                   != 0))
        return fail(ZipErrorAdd, QStringLiteral("The member \"%1\" cannot be set up: %2")
                                     .arg(newname, QString::fromUtf8(zip_strerror(m_archive))),
                    file);
    return true;
}

// Does the real work of writing: zip_close pulls each member through its source on this thread
// while the workers compress ahead. Whether it succeeds or fails, the archive is no longer open
// afterwards.
bool ZipArchive::CloseZipFile2()
{
    if (!m_archive || !m_writing)
        return fail(ZipErrorState, QStringLiteral("No archive is being written"));
    // Registered before zip_close, which makes the calls; 0.01 asks for a report about every
    // hundredth of the work.
    if (m_progress)
        zip_register_progress_callback_with_state(m_archive, 0.01, progressCallback, nullptr, &m_progress);
    if (zip_get_num_entries(m_archive, 0) == 0)
        return closeEmpty();
    // Not earlier, since members can be added to the compressor only before it starts.
    if (m_compressor)
        m_compressor->start();
    if (zip_close(m_archive) != 0) {
        // A failed zip_close leaves the handle open and owner of its message, so the text is
        // copied before discard() frees both.
        const QString message = QString::fromUtf8(zip_strerror(m_archive));
        discard();
        return fail(ZipErrorWrite, QStringLiteral("The archive cannot be written: %1").arg(message), m_path);
    }
    // A successful zip_close has already freed the handle; were it not cleared, discard() would
    // free it again.
    m_archive = nullptr;
    discard();
    return true;
}

// The library writes no file at all for an archive without members (and removes one already at the path), so
// an archive that holds nothing is written here: the end record alone, which every zip reader opens as empty.
bool ZipArchive::closeEmpty()
{
    const QString path = m_path;
    discard();
    // QSaveFile writes to a temporary file and puts it at the path on commit, so a failure leaves
    // an existing file as it was.
    QSaveFile file(path);
    // An end record without a comment takes 22 bytes: the 4-byte signature, then 18 bytes of
    // counts, sizes, offset and comment length, all zero here.
    QByteArray endRecord(22, '\0');
    endRecord.replace(0, 4, QByteArray("PK\x05\x06", 4));
    if (!file.open(QIODevice::WriteOnly) || file.write(endRecord) != endRecord.size() || !file.commit())
        return fail(ZipErrorWrite, QStringLiteral("The archive cannot be written: %1").arg(file.errorString()), path);
    // zip_close was not called, so the handler gets its final report here.
    if (m_progress)
        m_progress(1.0);
    return true;
}

// ---- Reading ----

bool ZipArchive::UnzipOpenFile(const QString &path)
{
    return openForReading(path, QString());
}

bool ZipArchive::UnzipOpenFile(const QString &path, const QString &password)
{
    return openForReading(path, password);
}

bool ZipArchive::openForReading(const QString &path, const QString &password)
{
    discard();
    m_error = QDError();
    int code = 0;
    m_archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!m_archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString message = libzipMessage(&error);
        zip_error_fini(&error);
        return fail(ZipErrorOpen, QStringLiteral("The file cannot be opened as a zip archive: %1").arg(message), path);
    }
    m_writing = false;
    m_path = path;
    // A null password, as the overload without one passes, means none was given.
    m_hasPassword = !password.isNull();
    m_password = password.toUtf8();
    if (m_hasPassword)
        zip_set_default_password(m_archive, m_password.constData());
    return true;
}

// Entries follow the archive's index order. A member whose stat fails is left out, which shifts
// those after it, so UnzipFileTo() compares the counts before it uses list positions as indexes.
QList<ZipEntry> ZipArchive::UnzipEntries() const
{
    QList<ZipEntry> entries;
    if (!m_archive || m_writing)
        return entries;
    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS, &stat) != 0)
            continue;
        ZipEntry entry;
        entry.name = QString::fromUtf8(stat.name);
        entry.size = qint64(stat.size);
        entry.compressedSize = qint64(stat.comp_size);
        // A stat field means something only when its valid flag is set, so the flag is tested
        // first.
        entry.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE;
        entry.deflated = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_DEFLATE;
        entry.isFolder = entry.name.endsWith(QLatin1Char('/'));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // Only archives made on Unix keep a file mode in the upper 16 bits. 0xA1FF0000 gives
        // 0xA1FF, whose type bits 0xA000 are those of a symbolic link.
        if (zip_file_get_external_attributes(m_archive, zip_uint64_t(i), 0, &system, &attributes) == 0
            && system == ZIP_OPSYS_UNIX)
            entry.isLink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
        if (stat.valid & ZIP_STAT_MTIME)
            entry.modified = QDateTime::fromSecsSinceEpoch(qint64(stat.mtime));
        entries << entry;
    }
    return entries;
}

// One encrypted member is enough, as an archive may mix both kinds. The answer is also false when
// nothing is open for reading.
bool ZipArchive::UnzipIsEncrypted() const
{
    for (const ZipEntry &entry : UnzipEntries()) {
        if (entry.encrypted)
            return true;
    }
    return false;
}

namespace {

QString sizeText(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes);
}

// Returns -1 when the volume cannot be determined, which the caller takes as unknown and not as
// full.
qint64 freeBytesAt(const QString &folder)
{
    QStorageInfo storage(folder);
    storage.refresh();
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

} // namespace

// Works in two passes: the first judges names, links and sizes from the list alone, the second
// writes the members in archive order. A failure in the second removes the file being written but
// leaves the members already unpacked. Without overwrite, existing files are passed over silently.
bool ZipArchive::UnzipFileTo(const QString &folder, bool overwrite)
{
    if (!m_archive || m_writing)
        return fail(ZipErrorState, QStringLiteral("No archive is open for reading"));
    const QList<ZipEntry> entries = UnzipEntries();
    if (qint64(entries.size()) != qint64(zip_get_num_entries(m_archive, 0)))
        return fail(ZipErrorExtract, QStringLiteral("The archive's list of members is damaged"), m_path);
    qint64 total = 0;
    for (const ZipEntry &entry : entries) {
        if (!isSafeMemberName(entry.name))
            return fail(ZipErrorUnsafeName,
                        QStringLiteral("The archive holds a member that would be unpacked outside its folder: \"%1\"")
                            .arg(entry.name),
                        m_path, entry.name);
        // A link would be written as a file holding its target, and a later member beneath it could not be
        // placed; archives of this program never hold one.
        if (entry.isLink)
            return fail(ZipErrorLink, QStringLiteral("The archive holds a link: \"%1\"").arg(entry.name), m_path,
                        entry.name);
        if (!entry.isFolder) {
            // Subtracting from the limit avoids an overflowing sum. With a limit of 100 and 90
            // counted, a member of 20 exceeds the 10 left and sets the total to 101; from there
            // even a size of 0 exceeds -1, so the total stays over the limit. A stated size too
            // large for qint64 shows up as negative.
            if (entry.size < 0 || entry.size > m_limits.maxTotal - total)
                total = m_limits.maxTotal + 1;
            else
                total += entry.size;
        }
    }
    // Sizes are checked before anything is written, and each member is held to its stated size as it is
    // written, so a member cannot unpack to more than was allowed here.
    const qint64 archiveBytes = QFileInfo(m_path).size();
    if (total > m_limits.maxTotal)
        return fail(ZipErrorTooLarge,
                    QStringLiteral("The archive would unpack to more than %1, the most a backup may hold")
                        .arg(sizeText(m_limits.maxTotal)),
                    m_path);
    // The fixed allowance keeps small archives from being refused on ratio alone: 1000 bytes at a
    // ratio of 10 with an allowance of 500 may unpack to 10500.
    if (total > archiveBytes * m_limits.maxRatio + m_limits.ratioAllowance)
        return fail(ZipErrorTooLarge,
                    QStringLiteral("The archive of %1 would unpack to %2, far more than archived data ever takes")
                        .arg(sizeText(archiveBytes), sizeText(total)),
                    m_path);
    // The folder has to exist before its free space and its canonical path can be asked for.
    if (!QDir().mkpath(folder))
        return fail(ZipErrorWriteOut, QStringLiteral("The folder cannot be made"), folder);
    const qint64 free = m_limits.freeBytes ? m_limits.freeBytes(folder) : freeBytesAt(folder);
    // With 100 free and 30 to keep, a total of 80 is refused because only 70 may be used. A
    // negative figure means unknown and skips the check.
    if (free >= 0 && total > free - m_limits.keepFree)
        return fail(ZipErrorNoSpace,
                    QStringLiteral("Unpacking needs %1 of free disk space, but only %2 is free")
                        .arg(sizeText(total + m_limits.keepFree), sizeText(std::max<qint64>(free, 0))),
                    folder);
    // Resolved once, links included, so that it can be compared with the resolved parent of each
    // member.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QDir target(root);
    QByteArray buffer(ReadChunk, Qt::Uninitialized);

    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries[i];
        const QString destination = target.filePath(entry.isFolder ? entry.name.chopped(1) : entry.name);
        const QString parent = entry.isFolder ? destination : QFileInfo(destination).absolutePath();
        if (!QDir().mkpath(parent))
            return fail(ZipErrorWriteOut, QStringLiteral("The folder of \"%1\" cannot be made").arg(entry.name),
                        parent, entry.name);
        // A folder reached through a link could lie anywhere: the real place must still be inside the root.
        const QString realParent = QFileInfo(parent).canonicalFilePath();
        // The slash matters: without it, a root of /data/out would also accept /data/outer.
        if (realParent != root && !realParent.startsWith(root + QLatin1Char('/')))
            return fail(ZipErrorUnsafeName, QStringLiteral("The member \"%1\" would leave its folder").arg(entry.name),
                        m_path, entry.name);
        if (entry.isFolder)
            continue;
        const QFileInfo existing(destination);
        // exists() follows links and is false for a dangling one, so links are asked about
        // separately.
        if (existing.exists() || existing.isSymLink()) {
            if (!overwrite)
                continue;
            if (existing.isDir() && !existing.isSymLink())
                return fail(ZipErrorWriteOut, QStringLiteral("A folder is in the place of \"%1\"").arg(entry.name),
                            destination, entry.name);
            // Removes a link itself, not its target, and clears the way for the NewOnly open
            // below.
            if (!QFile::remove(destination))
                return fail(ZipErrorWriteOut, QStringLiteral("\"%1\" cannot be replaced").arg(entry.name),
                            destination, entry.name);
        }

        zip_file_t *member = zip_fopen_index(m_archive, zip_uint64_t(i), 0);
        if (!member) {
            // Code and text are both taken from the archive's error, since a member that did not
            // open has none of its own.
            const int code = zip_error_code_zip(zip_get_error(m_archive));
            const QString message = QString::fromUtf8(zip_strerror(m_archive));
            if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD)
                return fail(ZipErrorWrongPassword, QStringLiteral("The password does not open the archive"), m_path);
            return fail(ZipErrorExtract, QStringLiteral("\"%1\" cannot be read: %2").arg(entry.name, message), m_path,
                        entry.name);
        }
        QFile out(destination);
        // NewOnly fails if anything is at the path, so an existing file or link is not written
        // through.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            zip_fclose(member);
            return fail(ZipErrorWriteOut,
                        QStringLiteral("\"%1\" cannot be written: %2").arg(entry.name, out.errorString()), destination,
                        entry.name);
        }
        bool ok = true;
        // Problems are blamed on the archive unless a step on the output side changes the code.
        qint64 code = ZipErrorExtract;
        QString problem;
        int readError = 0;
        qint64 written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(member, buffer.data(), zip_uint64_t(buffer.size()));
            if (n == 0)
                break;
            if (n < 0) {
                readError = zip_error_code_zip(zip_file_get_error(member));
                problem = QString::fromUtf8(zip_file_strerror(member));
                ok = false;
                break;
            }
            written += n;
            // Checked before the chunk is written. A member stated as 300000 bytes passes with a
            // first chunk of 262144, but a second full one makes 524288 and stops it with only the
            // first handed to the file.
            if (written > entry.size) {
                problem = QStringLiteral("it holds more than the archive states");
                ok = false;
                break;
            }
            if (out.write(buffer.constData(), n) != n) {
                problem = out.errorString();
                code = ZipErrorWriteOut;
                ok = false;
                break;
            }
        }
        zip_fclose(member);
        // QFile buffers its writes, so a failure may surface only when the buffer is flushed.
        if (ok && !out.flush()) {
            problem = out.errorString();
            code = ZipErrorWriteOut;
            ok = false;
        }
        if (code == ZipErrorWriteOut && out.error() == QFileDevice::ResourceError)
            code = ZipErrorNoSpace;
        // Closed before the file is removed or reopened for its time.
        out.close();
        if (!ok) {
            QFile::remove(destination);
            if (code == ZipErrorWriteOut) {
                // A full disk does not always say so in the write's own error.
                const qint64 left = m_limits.freeBytes ? m_limits.freeBytes(root) : freeBytesAt(root);
                if (left >= 0 && left < ReadChunk)
                    code = ZipErrorNoSpace;
            }
            if (code == ZipErrorNoSpace)
                return fail(ZipErrorNoSpace,
                            QStringLiteral("The disk is full: \"%1\" cannot be written").arg(entry.name), destination,
                            entry.name);
            if (code == ZipErrorWriteOut)
                return fail(ZipErrorWriteOut,
                            QStringLiteral("\"%1\" cannot be written: %2").arg(entry.name, problem), destination,
                            entry.name);
            // With the traditional scheme one wrong password in 256 passes the check byte and shows up only as
            // data that fails its checksum, or that does not even inflate.
            if (entry.encrypted && (readError == ZIP_ER_CRC || readError == ZIP_ER_ZLIB))
                return fail(ZipErrorWrongPassword, QStringLiteral("The password does not open the archive"), m_path);
            return fail(ZipErrorExtract, QStringLiteral("\"%1\" cannot be unpacked: %2").arg(entry.name, problem),
                        m_path, entry.name);
        }
        if (entry.modified.isValid()) {
            // The time is set last, since writing would move it again. setFileTime needs an open
            // file, and ReadWrite opens it without truncating, as WriteOnly would. A failure here
            // does not fail the unpacking.
            QFile stamped(destination);
            if (stamped.open(QIODevice::ReadWrite))
                stamped.setFileTime(entry.modified, QFileDevice::FileModificationTime);
        }
        // Called once the file is complete and closed; folders and files passed over do not get
        // here.
        if (m_memberWritten)
            m_memberWritten(entry.name, destination);
    }
    return true;
}

// Needs an archive open for reading; one being written is refused and stays open.
bool ZipArchive::UnzipCloseFile()
{
    if (!m_archive || m_writing)
        return fail(ZipErrorState, QStringLiteral("No archive is open for reading"));
    discard();
    return true;
}

} // namespace platform::zip
