#include "platform/dropbox/DropboxClient.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/DiskSync.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::dropbox {

namespace detail {

struct CachedRevision
{
    qint64 size = 0;
    qint64 mtimeSec = 0;
    qint64 mtimeNsec = 0;
    QString rev;
};

// A copy made ahead of the call that will carry it (DropboxClient::prepareUpload and prepareDownload).
struct PreparedCopy
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool dropped = false; // no call will take it: it is removed as soon as it is made
    bool ok = false;
    QString temporary;
    QString rev;
    qint64 bytes = 0;
    int fd = -1;          // still open, as a copy of the call's own is until the committer has it
    bool durable = false; // flushed to the disk already
    struct stat source {}; // how the source looked when it was copied
};

struct ClientState
{
    QString root;
    std::shared_ptr<FaultInjector> faults;

    std::mutex preparedMutex;
    std::map<QString, std::shared_ptr<PreparedCopy>> prepared; // by call, remote path and local path
    quint64 preparedGeneration = 0; // a discard ends every preparation started before it

    std::mutex cacheMutex;
    std::map<std::pair<quint64, quint64>, CachedRevision> revisions; // by (device, inode)

    // Held while a transfer's file takes its name, and to end the transfers: an upload or a download whose
    // generation is no longer the current one never takes its name.
    std::mutex publishMutex;
    quint64 transferGeneration = 0;

    std::mutex hookMutex;
    std::function<void(const QString &)> betweenLooks;
    std::function<void(const QString &)> beforeUploadPublished;
};

} // namespace detail

namespace {

using Call = FaultRule::Call;
using detail::ClientState;

constexpr qint64 CopyBufferSize = 1 << 20;
// Threads that hash one listing page's files, the calling worker included.
constexpr size_t ListingHashThreads = 4;

QString tr(const char *text)
{
    return QCoreApplication::translate("DropboxClient", text);
}

// File work of every client, a few calls at a time: a manager that starts a hundred uploads at once should
// not get a hundred threads fighting over one disk. The calls run on the shared workers (through one
// queue that is never destroyed, so work still running at exit has a queue under it).
class Workers
{
public:
    explicit Workers(const QString &name, int maxRunning = 4)
        : m_maxRunning(maxRunning)
        , m_queue(name, platform::core::DispatchQueue::Kind::Concurrent)
    {
    }

    void submit(std::function<void()> job)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_running < m_maxRunning) {
            ++m_running;
            m_queue.async([this] { drain(); });
        }
    }

private:
    void drain()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_mutex);
                if (m_jobs.empty()) {
                    --m_running;
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    int m_running = 0;
    const int m_maxRunning;
    platform::core::DispatchQueue m_queue;
};

Workers &workers()
{
    static auto *shared = new Workers(QStringLiteral("dropbox.files"));
    return *shared;
}

// Copies made ahead of their calls run apart from the calls: a call that waits for its copy must never
// wait on work queued behind itself. A copy made ahead spends most of its time waiting for its flush, so
// more run at once: the disk serves flushes that wait together at once.
Workers &preparers()
{
    static auto *shared = new Workers(QStringLiteral("dropbox.prepare"), 8);
    return *shared;
}

template <typename T>
struct Outcome
{
    std::optional<T> result;
    Error error;

    static Outcome failure(Error e) { return Outcome{std::nullopt, std::move(e)}; }
    static Outcome success(T value) { return Outcome{std::move(value), Error{}}; }
};

// Runs work on the worker and answers once, later, on the thread that called. The receiver is an object
// of the calling thread that only the answer itself lets go, so the worker never posts to a dead object;
// whether the client still lives is asked on the calling thread, where it is destroyed.
// The same, for work that hands its outcome on to be finished elsewhere (the committer): `work` is given
// the reply to call exactly once, from any thread.
template <typename T>
using Reply = std::function<void(Outcome<T>)>;

template <typename T, typename Work>
void runAndAnswerLater(DropboxClient *client, DropboxClient::Answer<T> answer, Work work)
{
    QPointer<DropboxClient> guard(client);
    auto *receiver = new QObject;
    workers().submit([guard, receiver, answer = std::move(answer), work = std::move(work)]() mutable {
        work(Reply<T>([guard, receiver, answer](Outcome<T> outcome) {
            QMetaObject::invokeMethod(
                receiver,
                [guard, receiver, answer, outcome = std::move(outcome)] {
                    receiver->deleteLater();
                    if (guard)
                        answer(outcome.result, outcome.error);
                },
                Qt::QueuedConnection);
        }));
    });
}

template <typename T, typename Work>
void runAndAnswer(DropboxClient *client, DropboxClient::Answer<T> answer, Work work)
{
    runAndAnswerLater<T>(client, std::move(answer), [work = std::move(work)](Reply<T> reply) mutable { reply(work()); });
}

Error offlineError(const QString &root)
{
    return Error::requestError(tr("The Dropbox folder \"%1\" cannot be reached.").arg(root),
                               QStringLiteral("folder not reachable: %1").arg(root));
}

Error ioError(const QString &what, const QString &path, int err)
{
    if (err == ENOSPC || err == EDQUOT)
        return Error::routeError(Error::Route::InsufficientSpace,
                                 QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
    return Error::requestError(QString(), QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

bool rootReachable(const QString &root)
{
    if (root.isEmpty())
        return false;
    struct stat st;
    const QByteArray local = QFile::encodeName(root);
    return ::stat(local.constData(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(local.constData(), R_OK | X_OK) == 0;
}

bool statPath(const QString &path, struct stat *st, bool follow = true)
{
    const QByteArray local = QFile::encodeName(path);
    return (follow ? ::stat(local.constData(), st) : ::lstat(local.constData(), st)) == 0;
}

bool sameLook(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// A remote path taken apart: "/" + components. Only names a listing could give are accepted.
struct RemotePath
{
    QStringList components;
    bool isRoot() const { return components.isEmpty(); }
    QString display() const { return QLatin1Char('/') + components.join(QLatin1Char('/')); }
    QString name() const { return components.isEmpty() ? QString() : components.last(); }
    QString localIn(const QString &root) const
    {
        return components.isEmpty() ? root : root + QLatin1Char('/') + components.join(QLatin1Char('/'));
    }
};

std::optional<RemotePath> parseRemote(const QString &path, bool allowRoot)
{
    if (path.isEmpty() || path == QLatin1String("/"))
        return allowRoot ? std::optional<RemotePath>(RemotePath{}) : std::nullopt;
    if (!path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    QString rest = path.mid(1);
    // A folder may be named with its trailing slash ("/Quendel/FileAttachments/").
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    RemotePath remote;
    remote.components = rest.split(QLatin1Char('/'));
    for (const QString &component : remote.components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String("..")
            || component.contains(QLatin1Char('\\')) || component.contains(QChar(0))
            || DropboxClient::isIgnoredName(component))
            return std::nullopt;
    }
    return remote;
}

bool isInside(const QString &canonical, const QString &canonicalRoot)
{
    return canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/'))
           || (canonicalRoot == QLatin1String("/") && canonical.startsWith(QLatin1Char('/')));
}

// Whether every existing step of the path stays inside the root: a symbolic link on the way must lead to a
// place inside it (a dangling link leads nowhere we can vouch for).
bool staysInside(const QString &root, const RemotePath &remote)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    QString current = root;
    for (const QString &component : remote.components) {
        current += QLatin1Char('/') + component;
        struct stat st;
        if (!statPath(current, &st, false))
            return true; // what is missing from here on is made by us, as plain folders
        if (S_ISLNK(st.st_mode)) {
            const QString target = QFileInfo(current).canonicalFilePath();
            if (target.isEmpty() || !isInside(target, canonicalRoot))
                return false;
        }
    }
    return true;
}

Error malformed(const QString &path)
{
    return Error::routeError(Error::Route::MalformedPath, QStringLiteral("unsafe path: %1").arg(path));
}

QDateTime wholeSeconds(const struct stat &st)
{
    return QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec, Qt::UTC);
}

FileMetadata metadataFor(const RemotePath &remote, const struct stat &st, const QString &rev)
{
    FileMetadata meta;
    meta.name = remote.name();
    meta.pathDisplay = remote.display();
    meta.serverModified = wholeSeconds(st);
    meta.isFolder = S_ISDIR(st.st_mode);
    if (!meta.isFolder) {
        meta.rev = rev;
        meta.size = st.st_size;
    }
    return meta;
}

// The content hash of what is fed to it. Every byte the folder's files hold passes through here (uploads,
// downloads, listings), so it uses the processor's SHA instructions where there are any: several times
// faster than a portable SHA-256, which made hashing, not the disk, the cost of a save or a fetch.
class ContentHash
{
public:
    ContentHash() : m_context(EVP_MD_CTX_new())
    {
        m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1;
    }
    ~ContentHash() { EVP_MD_CTX_free(m_context); }
    ContentHash(const ContentHash &) = delete;
    ContentHash &operator=(const ContentHash &) = delete;

    void addData(QByteArrayView data)
    {
        m_ok = m_ok && EVP_DigestUpdate(m_context, data.data(), size_t(data.size())) == 1;
    }
    // The hash in lower-case hex; empty when the library failed (never a wrong hash).
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context, digest, &length) != 1)
            return QString();
        m_ok = false;
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
    }

private:
    EVP_MD_CTX *m_context;
    bool m_ok = false;
};

void remember(ClientState &state, const struct stat &st, const QString &rev)
{
    std::lock_guard lock(state.cacheMutex);
    state.revisions[{quint64(st.st_dev), quint64(st.st_ino)}] =
        detail::CachedRevision{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, rev};
}

std::optional<QString> cachedRevision(ClientState &state, const struct stat &st)
{
    std::lock_guard lock(state.cacheMutex);
    const auto it = state.revisions.find({quint64(st.st_dev), quint64(st.st_ino)});
    if (it == state.revisions.end() || it->second.size != st.st_size || it->second.mtimeSec != st.st_mtim.tv_sec
        || it->second.mtimeNsec != st.st_mtim.tv_nsec)
        return std::nullopt;
    return it->second.rev;
}

// The content hash of a regular file whose stat is `st`. Changed while it was read: StillBeingWritten.
Outcome<QString> revisionOf(ClientState &state, const QString &local, const struct stat &st)
{
    if (auto rev = cachedRevision(state, st))
        return Outcome<QString>::success(*rev);
    const int fd = ::open(QFile::encodeName(local).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Outcome<QString>::failure(ioError(QStringLiteral("open"), local, errno));
    ContentHash hash;
    QByteArray buffer(CopyBufferSize, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return Outcome<QString>::failure(ioError(QStringLiteral("read"), local, err));
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    struct stat after;
    const bool same = ::fstat(fd, &after) == 0 && sameLook(st, after);
    ::close(fd);
    if (!same)
        return Outcome<QString>::failure(
            Error::routeError(Error::Route::StillBeingWritten, QStringLiteral("changed while read: %1").arg(local)));
    const QString rev = hash.hex();
    if (rev.isEmpty())
        return Outcome<QString>::failure(Error::requestError(QString(), QStringLiteral("cannot hash %1").arg(local)));
    remember(state, st, rev);
    return Outcome<QString>::success(rev);
}

quint64 currentTransferGeneration(ClientState &state)
{
    std::lock_guard lock(state.publishMutex);
    return state.transferGeneration;
}

bool transfersEndedSince(ClientState &state, quint64 generation)
{
    std::lock_guard lock(state.publishMutex);
    return state.transferGeneration != generation;
}

std::mutex &temporaryTagMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString &temporaryTag()
{
    static QString tag;
    return tag;
}

// The temporary files calls of this process are writing or holding, from the moment their names are
// chosen until they are renamed or removed. Both the changes to it and a clean-up's removal happen under its
// lock, so a clean-up never removes a file between a call's look at it and its use.
struct TemporariesInUse
{
    std::mutex mutex;
    std::set<QString> paths;
};

TemporariesInUse &temporariesInUse()
{
    static auto *shared = new TemporariesInUse;
    return *shared;
}

// One spelling per file, whichever way a caller wrote the path.
QString inUseKey(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The temporary at `path` was renamed to its real name: it is nobody's temporary any more.
void temporaryRenamed(const QString &path)
{
    TemporariesInUse &inUse = temporariesInUse();
    std::lock_guard lock(inUse.mutex);
    inUse.paths.erase(inUseKey(path));
}

// Removes a temporary file of ours that is no longer wanted.
void discardTemporary(const QString &path)
{
    TemporariesInUse &inUse = temporariesInUse();
    std::lock_guard lock(inUse.mutex);
    ::unlink(QFile::encodeName(path).constData());
    inUse.paths.erase(inUseKey(path));
}

// A hidden name beside `target` that file-sync clients leave alone and our listing never shows. It carries
// this computer's tag, so that what a stopped process left can be told from another computer's work. The
// name counts as in use until it is renamed or discarded.
QString temporaryBeside(const QString &target)
{
    const QFileInfo info(target);
    QString name = info.fileName();
    // Room for the dot, the tag, the random part and the suffix within a file name's 255 bytes.
    while (QFile::encodeName(name).size() > 180)
        name.chop(1);
    QString tag;
    {
        std::lock_guard lock(temporaryTagMutex());
        tag = temporaryTag();
    }
    const QString random = QString::number(QRandomGenerator::global()->generate64(), 36);
    const QString path = info.absolutePath() + QStringLiteral("/.") + name + QLatin1Char('.')
                         + (tag.isEmpty() ? QString() : tag + QLatin1Char('-')) + random + QStringLiteral(".part");
    TemporariesInUse &inUse = temporariesInUse();
    std::lock_guard lock(inUse.mutex);
    inUse.paths.insert(inUseKey(path));
    return path;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Copies `from` into a new temporary file beside `target`, hashing what it copies. On success the temporary
// file's data is on its way to the disk (its writeback started, not waited for) and it is still open: its
// path, descriptor, hash and byte count are given, and the committer makes it durable and renames it. On
// failure nothing is left behind.
struct Copied
{
    QString temporary;
    QString rev;
    qint64 bytes = 0;
    int fd = -1;
    bool durable = false; // flushed already (a copy made ahead): the committer only renames it
};

Outcome<Copied> copyToTemporary(const QString &from, const QString &target, bool wholeSecondTime)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Outcome<Copied>::failure(ioError(QStringLiteral("open"), from, errno));
    Copied copied;
    copied.temporary = temporaryBeside(target);
    const QByteArray tempLocal = QFile::encodeName(copied.temporary);
    const int out = ::open(tempLocal.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        temporaryRenamed(copied.temporary); // never made: nothing to remove
        return Outcome<Copied>::failure(ioError(QStringLiteral("create"), copied.temporary, err));
    }
    auto fail = [&](const QString &what, const QString &path, int err) {
        ::close(in);
        ::close(out);
        discardTemporary(copied.temporary);
        return Outcome<Copied>::failure(ioError(what, path, err));
    };
    ContentHash hash;
    QByteArray buffer(CopyBufferSize, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(QStringLiteral("read"), from, errno);
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        if (!writeAll(out, buffer.constData(), n))
            return fail(QStringLiteral("write"), copied.temporary, errno);
        copied.bytes += n;
    }
    // The disk starts on this file now, while the next one is copied; the flush that makes the batch durable
    // then mostly finds the work done.
    ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (wholeSecondTime) {
        // The modification time is what the service calls server-modified, in whole seconds: dropping the
        // fraction here makes the time read back the same as the one answered.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_nsec = 0;
        if (::futimens(out, times) != 0)
            return fail(QStringLiteral("set time of"), copied.temporary, errno);
    }
    ::close(in);
    copied.rev = hash.hex();
    if (copied.rev.isEmpty()) {
        ::close(out);
        discardTemporary(copied.temporary);
        return Outcome<Copied>::failure(Error::requestError(QString(), QStringLiteral("cannot hash %1").arg(from)));
    }
    copied.fd = out;
    return Outcome<Copied>::success(copied);
}

// Renames without ever replacing what is at `to`: false with EEXIST when something is there.
bool renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from);
    const QByteArray t = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: check, then rename (a small window, as good as it gets there).
    struct stat st;
    if (::lstat(t.constData(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(f.constData(), t.constData()) == 0;
}

// Puts written temporary files under their real names, many at a time. A file is renamed only once its
// data is on the disk, and answered only once the rename is on the disk too, so a power cut leaves either
// the old file or the whole new one under the real name. Each file flush still costs the disk a cache flush
// of its own, so a batch's flushes run side by side (the disk serves those that wait together at once), a
// copy made ahead arrives flushed already, and each folder is flushed once after the renames. The batch is
// what has been written while the previous batch was being committed.
class Committer
{
public:
    struct Item
    {
        int fd = -1;          // the temporary file, still open: a writeback error shows on this descriptor
        bool durable = false; // its data is on the disk already: no flush of its own is due
        QString temporary;
        QString target;
        bool replace = true;  // false: never onto an existing name (EEXIST)
        // The client whose transfer this is and the generation of its transfers it belongs to: ended since,
        // the file does not take its name (ECANCELED).
        std::shared_ptr<ClientState> owner;
        quint64 generation = 0;
        std::function<void(int error)> done; // 0 once renamed and durable, else errno (the temporary is gone)
    };

    // Takes the item (and its descriptor) and answers through `done` on the committer, later; with too
    // many items already waiting the caller commits its own, so descriptors stay bounded.
    void submit(Item item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_pending.size() < MaxPending) {
                m_pending.push_back(std::move(item));
                if (!m_running) {
                    m_running = true;
                    m_queue.async([this] { drain(); });
                }
                return;
            }
        }
        std::vector<Item> alone;
        alone.push_back(std::move(item));
        commit(alone);
    }

private:
    static constexpr size_t MaxPending = 256;
    static constexpr size_t FlushThreads = 8;

    void drain()
    {
        for (;;) {
            std::vector<Item> batch;
            {
                std::lock_guard lock(m_mutex);
                if (m_pending.empty()) {
                    m_running = false;
                    return;
                }
                batch.swap(m_pending);
            }
            commit(batch);
        }
    }

    static void commit(std::vector<Item> &batch)
    {
        std::vector<int> errors(batch.size(), 0);
        // The flushes run side by side: flushes that wait on the disk together share its journal commits and
        // cache flushes, where one after the other each paid its own.
        size_t waiting = 0;
        for (const Item &item : batch)
            waiting += item.durable ? 0 : 1;
        platform::core::forEachSideBySide(batch.size(), std::min(waiting, FlushThreads), [&](size_t i) {
            if (!batch[i].durable && ::fsync(batch[i].fd) != 0)
                errors[i] = errno;
        });
        for (size_t i = 0; i < batch.size(); ++i) {
            if (::close(batch[i].fd) != 0 && !errors[i])
                errors[i] = errno;
            batch[i].fd = -1;
        }
        std::vector<QString> folders;
        for (size_t i = 0; i < batch.size(); ++i) {
            const QByteArray temporary = QFile::encodeName(batch[i].temporary);
            std::unique_lock<std::mutex> publishing;
            if (!errors[i] && batch[i].owner) {
                publishing = std::unique_lock(batch[i].owner->publishMutex);
                if (batch[i].owner->transferGeneration != batch[i].generation)
                    errors[i] = ECANCELED;
            }
            if (!errors[i]) {
                const bool moved = batch[i].replace
                                       ? ::rename(temporary.constData(), QFile::encodeName(batch[i].target).constData()) == 0
                                       : renameNoReplace(batch[i].temporary, batch[i].target);
                if (!moved)
                    errors[i] = errno;
                else
                    temporaryRenamed(batch[i].temporary);
            }
            if (errors[i]) {
                discardTemporary(batch[i].temporary);
                continue;
            }
            const QString folder = QFileInfo(batch[i].target).absolutePath();
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
        for (const QString &folder : folders)
            platform::core::syncFolderToDisk(folder);
        for (size_t i = 0; i < batch.size(); ++i)
            batch[i].done(errors[i]);
    }

    std::mutex m_mutex;
    std::vector<Item> m_pending;
    bool m_running = false;
    platform::core::DispatchQueue m_queue{QStringLiteral("dropbox.commit"), platform::core::DispatchQueue::Kind::Serial};
};

Committer &committer()
{
    static auto *shared = new Committer;
    return *shared;
}

// Makes the folders above `local` (inside the root); a file in the way is a conflict.
std::optional<Error> makeParents(const QString &root, const RemotePath &remote)
{
    QString current = root;
    for (qsizetype i = 0; i + 1 < remote.components.size(); ++i) {
        current += QLatin1Char('/') + remote.components.at(i);
        const QByteArray local = QFile::encodeName(current);
        if (::mkdir(local.constData(), 0777) == 0)
            continue;
        const int err = errno;
        struct stat st;
        if (err == EEXIST && ::stat(local.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return Error::routeError(Error::Route::Conflict, QStringLiteral("not a folder: %1").arg(current));
        }
        return ioError(QStringLiteral("make folder"), current, err);
    }
    return std::nullopt;
}

// ---- Copies made ahead of their calls ----

// Each waiting copy holds an open descriptor: beyond this many, calls copy for themselves.
constexpr size_t MaxPreparedCopies = 256;

QString preparedKey(Call call, const RemotePath &remote, const QString &local)
{
    return QString::number(int(call)) + QLatin1Char('\n') + remote.display() + QLatin1Char('\n')
           + QDir::cleanPath(QFileInfo(local).absoluteFilePath());
}

// With the copy's lock held and the copy made: nothing of it is left.
void removeCopy(detail::PreparedCopy &copy)
{
    if (copy.fd >= 0)
        ::close(copy.fd);
    copy.fd = -1;
    if (copy.ok)
        discardTemporary(copy.temporary);
    copy.ok = false;
}

void dropCopy(const std::shared_ptr<detail::PreparedCopy> &copy)
{
    std::lock_guard lock(copy->mutex);
    if (copy->done)
        removeCopy(*copy);
    else
        copy->dropped = true;
}

std::shared_ptr<detail::PreparedCopy> takeCopyOut(ClientState &state, const QString &key)
{
    std::lock_guard lock(state.preparedMutex);
    const auto it = state.prepared.find(key);
    if (it == state.prepared.end())
        return nullptr;
    auto copy = it->second;
    state.prepared.erase(it);
    return copy;
}

// The copy prepared for this call, once it is made, when the source still looks as it did when it was
// copied; any other copy for the call is removed. Either way the table no longer holds it.
std::optional<Copied> takePreparedCopy(ClientState &state, const QString &key, const struct stat &sourceNow)
{
    const auto copy = takeCopyOut(state, key);
    if (!copy)
        return std::nullopt;
    std::unique_lock lock(copy->mutex);
    copy->finished.wait(lock, [&] { return copy->done; });
    if (!copy->ok || !sameLook(copy->source, sourceNow) || copy->bytes != sourceNow.st_size) {
        removeCopy(*copy);
        return std::nullopt;
    }
    Copied copied;
    copied.temporary = copy->temporary;
    copied.rev = copy->rev;
    copied.bytes = copy->bytes;
    copied.fd = copy->fd;
    copied.durable = copy->durable;
    copy->fd = -1;
    copy->ok = false; // the call owns the temporary file now
    return copied;
}

// Removes the copy prepared for a call that ends without taking it (a fault, a refused path). The call
// settles it before it answers: a caller told the call is over finds no copy of it left behind, also when
// the copy was still being made when the call came.
struct UnusedCopyGuard
{
    ClientState &state;
    QString key;
    void settle() const
    {
        const auto copy = takeCopyOut(state, key);
        if (!copy)
            return;
        std::unique_lock lock(copy->mutex);
        copy->finished.wait(lock, [&] { return copy->done; });
        removeCopy(*copy);
    }
    ~UnusedCopyGuard() { settle(); }
};

// Starts copying `from` to a temporary name beside `target` for the call `key` will make, unless that is
// prepared already, too many are waiting, or a discard came after `generation`.
void startPreparedCopy(const std::shared_ptr<ClientState> &state, quint64 generation, const QString &key,
                       const QString &from, const QString &target, bool wholeSecondTime,
                       std::optional<RemotePath> parentsOf)
{
    auto copy = std::make_shared<detail::PreparedCopy>();
    {
        std::lock_guard lock(state->preparedMutex);
        if (generation != state->preparedGeneration || state->prepared.size() >= MaxPreparedCopies
            || state->prepared.count(key))
            return;
        state->prepared.emplace(key, copy);
    }
    preparers().submit([state, copy, from, target, wholeSecondTime, parentsOf] {
        bool ok = false;
        Copied copied;
        struct stat before {};
        if (statPath(from, &before) && S_ISREG(before.st_mode) && (!parentsOf || !makeParents(state->root, *parentsOf))) {
            auto outcome = copyToTemporary(from, target, wholeSecondTime);
            if (outcome.result) {
                copied = *outcome.result;
                struct stat after;
                ok = statPath(from, &after) && sameLook(before, after) && copied.bytes == before.st_size;
                // The flush every file needs before it takes its name is paid here, while the caller is still
                // busy with what comes first (the archive), rather than by the call that puts it in place.
                ok = ok && ::fsync(copied.fd) == 0;
                copied.durable = ok;
                if (!ok) {
                    ::close(copied.fd);
                    discardTemporary(copied.temporary);
                }
            }
        }
        std::lock_guard lock(copy->mutex);
        copy->done = true;
        copy->ok = ok;
        if (ok) {
            copy->temporary = copied.temporary;
            copy->rev = copied.rev;
            copy->bytes = copied.bytes;
            copy->fd = copied.fd;
            copy->durable = copied.durable;
            copy->source = before;
        }
        if (copy->dropped)
            removeCopy(*copy);
        copy->finished.notify_all();
    });
}

// The common first steps of a call: a safe path, the injected fault, a reachable root, no way out of it.
struct Prepared
{
    std::optional<FaultRule> fault;
    std::optional<Error> error;
};

Prepared prepare(ClientState &state, Call call, const QString &faultPath, std::initializer_list<const RemotePath *> paths)
{
    Prepared prepared;
    prepared.fault = state.faults->take(call, faultPath);
    if (prepared.fault && !prepared.fault->afterEffect) {
        prepared.error = prepared.fault->error;
        return prepared;
    }
    if (!rootReachable(state.root)) {
        prepared.error = offlineError(state.root);
        return prepared;
    }
    for (const RemotePath *remote : paths) {
        if (!staysInside(state.root, *remote)) {
            prepared.error = malformed(remote->display());
            return prepared;
        }
    }
    return prepared;
}

// The answer after the work: an after-effect fault replaces a real result (the answer was lost).
template <typename T>
Outcome<T> finish(const Prepared &prepared, Outcome<T> outcome)
{
    if (prepared.fault && prepared.fault->afterEffect)
        return Outcome<T>::failure(prepared.fault->error);
    return outcome;
}

struct Cursor
{
    QString path;
    QString after;
    bool revisions = true;
};

QString encodeCursor(const Cursor &cursor)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), cursor.path);
    object.insert(QStringLiteral("after"), cursor.after);
    if (!cursor.revisions)
        object.insert(QStringLiteral("revisions"), false);
    return QString::fromLatin1(QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<Cursor> decodeCursor(const QString &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64UrlEncoding
                                                                             | QByteArray::OmitTrailingEquals
                                                                             | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (!object.value(QStringLiteral("path")).isString() || !object.value(QStringLiteral("after")).isString())
        return std::nullopt;
    return Cursor{object.value(QStringLiteral("path")).toString(), object.value(QStringLiteral("after")).toString(),
                  object.value(QStringLiteral("revisions")).toBool(true)};
}

// One page of a folder's entries after the name `after` (empty: from the start).
Outcome<ListFolderResult> listPage(ClientState &state, const RemotePath &folder, const QString &after, int pageSize,
                                   bool revisions)
{
    const QString local = folder.localIn(state.root);
    struct stat st;
    if (!statPath(local, &st))
        return Outcome<ListFolderResult>::failure(
            Error::routeError(Error::Route::NotFound, QStringLiteral("not found: %1").arg(folder.display())));
    if (!S_ISDIR(st.st_mode))
        return Outcome<ListFolderResult>::failure(
            Error::routeError(Error::Route::Other, QStringLiteral("not a folder: %1").arg(folder.display())));
    QDir dir(local);
    if (!dir.isReadable())
        return Outcome<ListFolderResult>::failure(ioError(QStringLiteral("list"), local, EACCES));
    QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                      QDir::NoSort);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const QString &name) {
                                   return DropboxClient::isIgnoredName(name) || name.contains(QLatin1Char('\\'))
                                          || (!after.isEmpty() && QString::compare(name, after) <= 0);
                               }),
                names.end());
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return QString::compare(a, b) < 0; });

    const QString canonicalRoot = QFileInfo(state.root).canonicalFilePath();
    ListFolderResult result;
    // The files of the page, hashed together once the page is known.
    struct Listed
    {
        QString path;
        struct stat st;
    };
    std::vector<Listed> files;
    QString last = after;
    qsizetype index = 0;
    for (; index < names.size() && result.entries.size() < pageSize; ++index) {
        const QString &name = names.at(index);
        last = name;
        const QString path = local + QLatin1Char('/') + name;
        struct stat entry;
        if (!statPath(path, &entry, false))
            continue; // gone since the folder was read
        if (S_ISLNK(entry.st_mode)) {
            const QString target = QFileInfo(path).canonicalFilePath();
            if (target.isEmpty() || !isInside(target, canonicalRoot) || !statPath(path, &entry))
                continue;
        }
        if (!S_ISDIR(entry.st_mode) && !S_ISREG(entry.st_mode))
            continue;
        RemotePath child = folder;
        child.components.append(name);
        result.entries.append(metadataFor(child, entry, QString()));
        if (S_ISREG(entry.st_mode) && revisions)
            files.push_back(Listed{path, entry});
    }
    result.hasMore = index < names.size();

    // A page of a folder another computer filled is hundreds of megabytes this client has never hashed: the
    // files are hashed on a few threads at once rather than one after the other. A file still being
    // written is listed without a hash; its download will say so.
    std::vector<QString> revs(files.size());
    // Threads of their own, not the shared workers: this call already holds one of those, and waiting on
    // work queued behind it could wait forever.
    platform::core::forEachSideBySide(files.size(), ListingHashThreads, [&](size_t i) {
        auto revision = revisionOf(state, files[i].path, files[i].st);
        if (revision.result)
            revs[i] = *revision.result;
    });
    size_t fileIndex = 0;
    for (FileMetadata &entry : result.entries) {
        if (!entry.isFolder && revisions)
            entry.rev = revs[fileIndex++];
    }
    result.cursor = encodeCursor(Cursor{folder.isRoot() ? QString() : folder.display(), last, revisions});
    return Outcome<ListFolderResult>::success(result);
}

} // namespace

Error Error::routeError(Route route, QString detail)
{
    Error error;
    error.kind = Kind::Route;
    error.route = route;
    error.detail = std::move(detail);
    return error;
}

Error Error::requestError(QString userMessage, QString detail)
{
    Error error;
    error.kind = Kind::Request;
    error.userMessage = std::move(userMessage);
    error.detail = std::move(detail);
    return error;
}

void FaultInjector::add(FaultRule rule)
{
    std::lock_guard lock(m_mutex);
    m_rules.append(Entry{std::move(rule), 0});
}

void FaultInjector::clear()
{
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

std::optional<FaultRule> FaultInjector::take(FaultRule::Call call, const QString &path)
{
    std::lock_guard lock(m_mutex);
    std::optional<FaultRule> chosen;
    for (Entry &entry : m_rules) {
        const FaultRule &rule = entry.rule;
        if (rule.call != FaultRule::Call::Any && rule.call != call)
            continue;
        const bool pathMatches = rule.path.isEmpty() || rule.path == path
                                 || (rule.path.endsWith(QLatin1Char('/')) && path.startsWith(rule.path));
        if (!pathMatches)
            continue;
        ++entry.seen;
        if (!chosen && (rule.nth == 0 || rule.nth == entry.seen))
            chosen = rule;
    }
    return chosen;
}

DropboxClient::DropboxClient(QString rootFolder, QObject *parent)
    : QObject(parent)
    , m_root(QDir::cleanPath(rootFolder))
    , m_faults(std::make_shared<FaultInjector>())
    , m_state(std::make_shared<detail::ClientState>())
{
    if (rootFolder.isEmpty())
        m_root.clear();
    m_state->root = m_root;
    m_state->faults = m_faults;
}

DropboxClient::~DropboxClient()
{
    discardPrepared();
}

void DropboxClient::prepareUpload(const QString &path, const QString &localFile)
{
    const auto remote = parseRemote(path, false);
    if (!remote)
        return;
    quint64 generation;
    {
        std::lock_guard lock(m_state->preparedMutex);
        generation = m_state->preparedGeneration;
    }
    const std::shared_ptr<ClientState> state = m_state;
    preparers().submit([state, generation, remote = *remote, localFile] {
        if (!rootReachable(state->root) || !staysInside(state->root, remote))
            return;
        startPreparedCopy(state, generation, preparedKey(Call::Upload, remote, localFile), localFile,
                          remote.localIn(state->root), true, remote);
    });
}

void DropboxClient::prepareDownloads(const QString &folder, std::function<QString(const FileMetadata &entry)> destinationFor)
{
    const auto remote = parseRemote(folder, true);
    if (!remote || !destinationFor)
        return;
    quint64 generation;
    {
        std::lock_guard lock(m_state->preparedMutex);
        generation = m_state->preparedGeneration;
    }
    const std::shared_ptr<ClientState> state = m_state;
    const int pageSize = m_pageSize;
    preparers().submit([state, generation, remote = *remote, destinationFor, pageSize] {
        if (!rootReachable(state->root) || !staysInside(state->root, remote))
            return;
        QString after;
        for (;;) {
            auto page = listPage(*state, remote, after, pageSize, false);
            if (!page.result)
                return;
            for (const FileMetadata &entry : std::as_const(page.result->entries)) {
                if (entry.isFolder)
                    continue;
                const QString destination = destinationFor(entry);
                if (destination.isEmpty())
                    continue;
                RemotePath child = remote;
                child.components.append(entry.name);
                const QString target = QFileInfo(destination).absoluteFilePath();
                if (!staysInside(state->root, child))
                    continue;
                startPreparedCopy(state, generation, preparedKey(Call::Download, child, target),
                                  child.localIn(state->root), target, false, std::nullopt);
            }
            const auto cursor = decodeCursor(page.result->cursor);
            if (!page.result->hasMore || !cursor || cursor->after == after)
                return;
            after = cursor->after;
        }
    });
}

void DropboxClient::endTransfers()
{
    {
        std::lock_guard lock(m_state->publishMutex);
        ++m_state->transferGeneration;
    }
    discardPrepared();
}

void DropboxClient::discardPrepared()
{
    std::map<QString, std::shared_ptr<detail::PreparedCopy>> copies;
    {
        std::lock_guard lock(m_state->preparedMutex);
        ++m_state->preparedGeneration;
        copies.swap(m_state->prepared);
    }
    for (auto &entry : copies)
        dropCopy(entry.second);
}

bool DropboxClient::isReachable() const
{
    return rootReachable(m_root);
}

QString DropboxClient::localPathFor(const QString &remotePath) const
{
    const auto remote = parseRemote(remotePath, true);
    if (!remote || !staysInside(m_root, *remote) || m_root.isEmpty())
        return {};
    return remote->localIn(m_root);
}

bool DropboxClient::isIgnoredName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1String(".sync-conflict-")))
        return true;
    // "a (conflicted copy 2026-12-11).zip", and with the device's name: "a (Anna's conflicted copy ...)".
    const qsizetype marker = name.indexOf(QLatin1String("conflicted copy "), 0, Qt::CaseInsensitive);
    if (marker < 0)
        return false;
    const qsizetype open = name.lastIndexOf(QLatin1String(" ("), marker);
    if (open < 0)
        return false;
    const qsizetype close = name.indexOf(QLatin1Char(')'), open);
    return close < 0 || close > marker;
}

void DropboxClient::setTemporaryNameTag(const QString &tag)
{
    std::lock_guard lock(temporaryTagMutex());
    temporaryTag() = tag;
}

bool DropboxClient::removeTemporaryNotInUse(const QString &path)
{
    TemporariesInUse &inUse = temporariesInUse();
    std::lock_guard lock(inUse.mutex);
    if (inUse.paths.count(inUseKey(path)))
        return false;
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

bool DropboxClient::isTemporaryName(const QString &name, const QString &tag)
{
    if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".part")))
        return false;
    const QString body = name.left(name.size() - 5);
    const qsizetype dot = body.lastIndexOf(QLatin1Char('.'));
    if (dot <= 1)
        return false;
    const QString suffix = body.mid(dot + 1);
    if (tag.isEmpty())
        return !suffix.isEmpty();
    return suffix.startsWith(tag + QLatin1Char('-')) && suffix.size() > tag.size() + 1;
}

void DropboxClient::setBetweenLooksHookForTesting(std::function<void(const QString &localPath)> hook)
{
    std::lock_guard lock(m_state->hookMutex);
    m_state->betweenLooks = std::move(hook);
}

void DropboxClient::setBeforeUploadPublishedHookForTesting(std::function<void(const QString &remotePath)> hook)
{
    std::lock_guard lock(m_state->hookMutex);
    m_state->beforeUploadPublished = std::move(hook);
}

void DropboxClient::getMetadata(const QString &path, Answer<FileMetadata> answer)
{
    runAndAnswer<FileMetadata>(this, std::move(answer), [state = m_state, path]() -> Outcome<FileMetadata> {
        const auto remote = parseRemote(path, false);
        if (!remote)
            return Outcome<FileMetadata>::failure(malformed(path));
        const Prepared prepared = prepare(*state, Call::GetMetadata, remote->display(), {&*remote});
        if (prepared.error)
            return Outcome<FileMetadata>::failure(*prepared.error);
        const QString local = remote->localIn(state->root);
        struct stat st;
        if (!statPath(local, &st))
            return finish(prepared, Outcome<FileMetadata>::failure(Error::routeError(
                                        Error::Route::NotFound, QStringLiteral("not found: %1").arg(remote->display()))));
        if (S_ISDIR(st.st_mode))
            return finish(prepared, Outcome<FileMetadata>::success(metadataFor(*remote, st, {})));
        if (!S_ISREG(st.st_mode))
            return finish(prepared, Outcome<FileMetadata>::failure(Error::routeError(
                                        Error::Route::Other, QStringLiteral("not a file: %1").arg(remote->display()))));
        auto rev = revisionOf(*state, local, st);
        if (!rev.result)
            return finish(prepared, Outcome<FileMetadata>::failure(rev.error));
        return finish(prepared, Outcome<FileMetadata>::success(metadataFor(*remote, st, *rev.result)));
    });
}

void DropboxClient::download(const QString &path, bool overwrite, const QString &destination,
                             Answer<FileMetadata> answer)
{
    const quint64 generation = currentTransferGeneration(*m_state);
    runAndAnswerLater<FileMetadata>(
        this, std::move(answer), [state = m_state, path, overwrite, destination, generation](Reply<FileMetadata> replyLater) {
            const auto remote = parseRemote(path, false);
            if (!remote)
                return replyLater(Outcome<FileMetadata>::failure(malformed(path)));
            const QString target = QFileInfo(destination).absoluteFilePath();
            const UnusedCopyGuard unused{*state, preparedKey(Call::Download, *remote, target)};
            auto reply = [&](Outcome<FileMetadata> outcome) {
                unused.settle();
                replyLater(std::move(outcome));
            };
            const Prepared prepared = prepare(*state, Call::Download, remote->display(), {&*remote});
            if (prepared.error)
                return reply(Outcome<FileMetadata>::failure(*prepared.error));
            auto done = [&](Outcome<FileMetadata> outcome) { return finish(prepared, std::move(outcome)); };
            const QString local = remote->localIn(state->root);
            struct stat first;
            if (!statPath(local, &first))
                return reply(done(Outcome<FileMetadata>::failure(Error::routeError(
                    Error::Route::NotFound, QStringLiteral("not found: %1").arg(remote->display())))));
            if (S_ISDIR(first.st_mode))
                return reply(done(Outcome<FileMetadata>::failure(Error::routeError(
                    Error::Route::NotFile, QStringLiteral("a folder: %1").arg(remote->display())))));
            if (!S_ISREG(first.st_mode))
                return reply(done(Outcome<FileMetadata>::failure(Error::routeError(
                    Error::Route::Other, QStringLiteral("not a file: %1").arg(remote->display())))));

            if (destination.isEmpty())
                return reply(done(Outcome<FileMetadata>::failure(
                    Error::requestError(QString(), QStringLiteral("no destination for %1").arg(remote->display())))));
            struct stat existing;
            if (statPath(target, &existing)) {
                if (S_ISDIR(existing.st_mode) || !overwrite)
                    return reply(done(Outcome<FileMetadata>::failure(
                        Error::requestError(QString(), QStringLiteral("destination exists: %1").arg(target)))));
            }
            if (!QDir().mkpath(QFileInfo(target).absolutePath()))
                return reply(done(Outcome<FileMetadata>::failure(
                    ioError(QStringLiteral("make folder"), QFileInfo(target).absolutePath(), errno))));

            const auto ready = takePreparedCopy(*state, unused.key, first);
            auto copied = ready ? Outcome<Copied>::success(*ready) : copyToTemporary(local, target, false);
            if (!copied.result)
                return reply(done(Outcome<FileMetadata>::failure(copied.error)));

            std::function<void(const QString &)> hook;
            {
                std::lock_guard lock(state->hookMutex);
                hook = state->betweenLooks;
            }
            if (hook)
                hook(local);

            struct stat second;
            if (!statPath(local, &second) || !sameLook(first, second) || copied.result->bytes != first.st_size) {
                ::close(copied.result->fd);
                discardTemporary(copied.result->temporary);
                return reply(done(Outcome<FileMetadata>::failure(Error::routeError(
                    Error::Route::StillBeingWritten, QStringLiteral("changed while read: %1").arg(remote->display())))));
            }
            Committer::Item item;
            item.fd = copied.result->fd;
            item.durable = copied.result->durable;
            item.temporary = copied.result->temporary;
            item.target = target;
            item.replace = overwrite;
            item.owner = state;
            item.generation = generation;
            // The copy is this call's now: the guard has nothing left to settle when the answer comes.
            item.done = [state, prepared, replyLater, remote = *remote, first, rev = copied.result->rev, target](int err) {
                if (err == EEXIST)
                    return replyLater(finish(prepared, Outcome<FileMetadata>::failure(Error::requestError(
                                                           QString(), QStringLiteral("destination exists: %1").arg(target)))));
                if (err)
                    return replyLater(
                        finish(prepared, Outcome<FileMetadata>::failure(ioError(QStringLiteral("put in place"), target, err))));
                remember(*state, first, rev);
                replyLater(finish(prepared, Outcome<FileMetadata>::success(metadataFor(remote, first, rev))));
            };
            committer().submit(std::move(item));
        });
}

void DropboxClient::upload(const QString &path, const QString &localFile, const QDateTime &clientModified,
                           Answer<FileMetadata> answer)
{
    upload(path, localFile, clientModified, std::move(answer), BeforePublish{});
}

void DropboxClient::upload(const QString &path, const QString &localFile, const QDateTime &clientModified,
                           Answer<FileMetadata> answer, BeforePublish beforePublish)
{
    Q_UNUSED(clientModified) // the folder keeps one time per file: when it was written here
    const quint64 generation = currentTransferGeneration(*m_state);
    runAndAnswerLater<FileMetadata>(this, std::move(answer), [state = m_state, path, localFile, generation,
                                                              beforePublish = std::move(beforePublish)](Reply<FileMetadata> replyLater) {
        const auto remote = parseRemote(path, false);
        if (!remote)
            return replyLater(Outcome<FileMetadata>::failure(malformed(path)));
        const UnusedCopyGuard unused{*state, preparedKey(Call::Upload, *remote, localFile)};
        auto reply = [&](Outcome<FileMetadata> outcome) {
            unused.settle();
            replyLater(std::move(outcome));
        };
        const Prepared prepared = prepare(*state, Call::Upload, remote->display(), {&*remote});
        if (prepared.error)
            return reply(Outcome<FileMetadata>::failure(*prepared.error));
        auto done = [&](Outcome<FileMetadata> outcome) { return finish(prepared, std::move(outcome)); };

        struct stat source;
        if (!statPath(localFile, &source) || !S_ISREG(source.st_mode))
            return reply(done(Outcome<FileMetadata>::failure(Error::requestError(
                tr("The file \"%1\" cannot be read.").arg(localFile), QStringLiteral("no file to upload: %1").arg(localFile)))));
        const QString target = remote->localIn(state->root);
        struct stat existing;
        if (statPath(target, &existing) && S_ISDIR(existing.st_mode))
            return reply(done(Outcome<FileMetadata>::failure(
                Error::routeError(Error::Route::Conflict, QStringLiteral("a folder: %1").arg(remote->display())))));
        if (auto error = makeParents(state->root, *remote))
            return reply(done(Outcome<FileMetadata>::failure(*error)));

        const auto ready = takePreparedCopy(*state, unused.key, source);
        auto copied = ready ? Outcome<Copied>::success(*ready) : copyToTemporary(localFile, target, true);
        if (!copied.result)
            return reply(done(Outcome<FileMetadata>::failure(copied.error)));
        struct stat written;
        if (::fstat(copied.result->fd, &written) != 0) {
            const int err = errno;
            ::close(copied.result->fd);
            discardTemporary(copied.result->temporary);
            return reply(done(Outcome<FileMetadata>::failure(ioError(QStringLiteral("look at"), copied.result->temporary, err))));
        }
        std::function<void(const QString &)> hook;
        {
            std::lock_guard lock(state->hookMutex);
            hook = state->beforeUploadPublished;
        }
        if (hook)
            hook(remote->display());
        // An ended transfer records nothing more either: its caller has let go of the save.
        if (transfersEndedSince(*state, generation)) {
            ::close(copied.result->fd);
            discardTemporary(copied.result->temporary);
            return reply(done(Outcome<FileMetadata>::failure(Error::requestError(
                QString(), QStringLiteral("the transfer ended before it was published: %1").arg(remote->display())))));
        }
        if (beforePublish.check && !beforePublish.check(copied.result->rev)) {
            ::close(copied.result->fd);
            discardTemporary(copied.result->temporary);
            return reply(done(Outcome<FileMetadata>::failure(Error::requestError(
                beforePublish.refusal, QStringLiteral("not published, as its caller asked: %1").arg(remote->display())))));
        }
        Committer::Item item;
        item.fd = copied.result->fd;
        item.durable = copied.result->durable;
        item.temporary = copied.result->temporary;
        item.target = target;
        item.owner = state;
        item.generation = generation;
        // The copy is this call's now: the guard has nothing left to settle when the answer comes.
        item.done = [state, prepared, replyLater, remote = *remote, written, rev = copied.result->rev, target](int err) {
            if (err)
                return replyLater(
                    finish(prepared, Outcome<FileMetadata>::failure(ioError(QStringLiteral("put in place"), target, err))));
            remember(*state, written, rev);
            replyLater(finish(prepared, Outcome<FileMetadata>::success(metadataFor(remote, written, rev))));
        };
        committer().submit(std::move(item));
    });
}

void DropboxClient::listFolder(const QString &path, Answer<ListFolderResult> answer, Revisions revisions)
{
    const int pageSize = std::max(1, m_pageSize);
    const bool hashed = revisions == Revisions::Hashed;
    runAndAnswer<ListFolderResult>(this, std::move(answer), [state = m_state, path, pageSize, hashed]() -> Outcome<ListFolderResult> {
        const auto remote = parseRemote(path, true);
        if (!remote)
            return Outcome<ListFolderResult>::failure(malformed(path));
        const Prepared prepared =
            prepare(*state, Call::ListFolder, remote->isRoot() ? QString() : remote->display(), {&*remote});
        if (prepared.error)
            return Outcome<ListFolderResult>::failure(*prepared.error);
        return finish(prepared, listPage(*state, *remote, QString(), pageSize, hashed));
    });
}

void DropboxClient::listFolderContinue(const QString &cursor, Answer<ListFolderResult> answer)
{
    const int pageSize = std::max(1, m_pageSize);
    runAndAnswer<ListFolderResult>(this, std::move(answer), [state = m_state, cursor, pageSize]() -> Outcome<ListFolderResult> {
        const auto decoded = decodeCursor(cursor);
        if (!decoded)
            return Outcome<ListFolderResult>::failure(
                Error::routeError(Error::Route::Other, QStringLiteral("not a cursor of ours: %1").arg(cursor)));
        const auto remote = parseRemote(decoded->path, true);
        if (!remote)
            return Outcome<ListFolderResult>::failure(malformed(decoded->path));
        const Prepared prepared =
            prepare(*state, Call::ListFolderContinue, remote->isRoot() ? QString() : remote->display(), {&*remote});
        if (prepared.error)
            return Outcome<ListFolderResult>::failure(*prepared.error);
        return finish(prepared, listPage(*state, *remote, decoded->after, pageSize, decoded->revisions));
    });
}

void DropboxClient::deleteV2(const QString &path, Answer<FileMetadata> answer)
{
    runAndAnswer<FileMetadata>(this, std::move(answer), [state = m_state, path]() -> Outcome<FileMetadata> {
        const auto remote = parseRemote(path, false);
        if (!remote)
            return Outcome<FileMetadata>::failure(malformed(path));
        const Prepared prepared = prepare(*state, Call::Delete, remote->display(), {&*remote});
        if (prepared.error)
            return Outcome<FileMetadata>::failure(*prepared.error);
        auto done = [&](Outcome<FileMetadata> outcome) { return finish(prepared, std::move(outcome)); };
        const QString local = remote->localIn(state->root);
        struct stat st;
        if (!statPath(local, &st, false))
            return done(Outcome<FileMetadata>::failure(
                Error::routeError(Error::Route::NotFound, QStringLiteral("not found: %1").arg(remote->display()))));
        const QByteArray localName = QFile::encodeName(local);
        if (S_ISDIR(st.st_mode)) {
            // Qt removes links inside without following them, so nothing outside the folder goes.
            if (!QDir(local).removeRecursively())
                return done(Outcome<FileMetadata>::failure(ioError(QStringLiteral("remove folder"), local, errno)));
        } else if (::unlink(localName.constData()) != 0) {
            return done(Outcome<FileMetadata>::failure(ioError(QStringLiteral("remove"), local, errno)));
        }
        platform::core::syncFolderToDisk(QFileInfo(local).absolutePath());
        QString rev;
        if (S_ISREG(st.st_mode))
            rev = cachedRevision(*state, st).value_or(QString());
        return done(Outcome<FileMetadata>::success(metadataFor(*remote, st, rev)));
    });
}

void DropboxClient::moveV2(const QString &from, const QString &to, Answer<FileMetadata> answer)
{
    runAndAnswer<FileMetadata>(this, std::move(answer), [state = m_state, from, to]() -> Outcome<FileMetadata> {
        const auto source = parseRemote(from, false);
        if (!source)
            return Outcome<FileMetadata>::failure(malformed(from));
        const auto target = parseRemote(to, false);
        if (!target)
            return Outcome<FileMetadata>::failure(malformed(to));
        const Prepared prepared = prepare(*state, Call::Move, source->display(), {&*source, &*target});
        if (prepared.error)
            return Outcome<FileMetadata>::failure(*prepared.error);
        auto done = [&](Outcome<FileMetadata> outcome) { return finish(prepared, std::move(outcome)); };
        const QString localFrom = source->localIn(state->root);
        const QString localTo = target->localIn(state->root);
        struct stat st;
        if (!statPath(localFrom, &st, false))
            return done(Outcome<FileMetadata>::failure(
                Error::routeError(Error::Route::NotFound, QStringLiteral("not found: %1").arg(source->display()))));
        if (target->display().startsWith(source->display() + QLatin1Char('/')))
            return done(Outcome<FileMetadata>::failure(Error::routeError(
                Error::Route::Other, QStringLiteral("a folder into itself: %1").arg(target->display()))));
        if (auto error = makeParents(state->root, *target))
            return done(Outcome<FileMetadata>::failure(*error));
        if (!renameNoReplace(localFrom, localTo)) {
            const int err = errno;
            if (err == EEXIST || err == ENOTEMPTY)
                return done(Outcome<FileMetadata>::failure(
                    Error::routeError(Error::Route::Conflict, QStringLiteral("exists: %1").arg(target->display()))));
            return done(Outcome<FileMetadata>::failure(ioError(QStringLiteral("move to"), localTo, err)));
        }
        platform::core::syncFolderToDisk(QFileInfo(localTo).absolutePath());
        struct stat moved;
        if (!statPath(localTo, &moved))
            moved = st;
        QString rev;
        if (S_ISREG(moved.st_mode))
            rev = revisionOf(*state, localTo, moved).result.value_or(QString());
        return done(Outcome<FileMetadata>::success(metadataFor(*target, moved, rev)));
    });
}

} // namespace platform::dropbox
