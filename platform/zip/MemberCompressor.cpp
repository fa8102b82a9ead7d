#include "platform/zip/MemberCompressor.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace platform::zip {

namespace {

constexpr std::size_t ReadChunk = 1024 * 1024;
// The level every member gets, the zip tool's own default.
constexpr int DeflateLevel = 6;
// A member of a few megabytes (the store of a backup without its files) would hold the whole archive to one
// core: it is deflated in blocks of this size on the threads nobody else uses, each block primed with the
// 32 KB before it, so the stream shrinks the data as well as one pass would.
constexpr qint64 BlockSize = 256 * 1024;
constexpr qint64 DictionarySize = 32 * 1024;

// One block of a member deflated on its own: a stream that ends byte-aligned with an empty stored block
// (a sync flush), or, for the last block, with the final block; their concatenation is one deflate stream.
struct Block
{
    QByteArray out;
    uLong crc = 0;
    bool ok = false;
};

bool deflateBlock(const char *data, qint64 size, const char *dictionary, qint64 dictionarySize, bool last, Block &block)
{
    z_stream stream{};
    if (deflateInit2(&stream, DeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    if (dictionarySize > 0
        && deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary), uInt(dictionarySize)) != Z_OK) {
        deflateEnd(&stream);
        return false;
    }
    // Room for the worst case and the flush marker, so one call does it all.
    block.out.resize(qsizetype(deflateBound(&stream, uLong(size))) + 16);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    stream.avail_in = uInt(size);
    stream.next_out = reinterpret_cast<Bytef *>(block.out.data());
    stream.avail_out = uInt(block.out.size());
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? status == Z_STREAM_END : (status == Z_OK && stream.avail_in == 0 && stream.avail_out > 0);
    block.out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    block.crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(data), uInt(size));
    block.ok = ok;
    return ok;
}

} // namespace

MemberCompressor::MemberCompressor(int workers)
    : m_workerCount(std::max(0, workers))
{
}

MemberCompressor::~MemberCompressor()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    for (std::thread &worker : m_workers)
        worker.join();
}

int MemberCompressor::add(const QString &path, qint64 size)
{
    std::lock_guard lock(m_mutex);
    Job &job = m_jobs.emplace_back();
    job.path = path;
    job.size = size;
    return int(m_jobs.size() - 1);
}

void MemberCompressor::start()
{
    std::lock_guard lock(m_mutex);
    if (!m_workers.empty())
        return;
    // One member needs no helper: the writer compresses it itself.
    const int count = std::min<int>(m_workerCount, int(m_jobs.size()) - 1);
    for (int i = 0; i < count; ++i)
        m_workers.emplace_back([this] { work(); });
}

bool MemberCompressor::claimableLocked(std::size_t index) const
{
    // The member the writer waits for is always taken, whatever is held ahead of it.
    return index <= m_firstUnreleased || m_bytesAhead + m_jobs[index].size <= BytesAhead;
}

void MemberCompressor::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_nextToClaim < m_jobs.size() && m_jobs[m_nextToClaim].state != State::Pending)
            ++m_nextToClaim;
        if (m_stopping || m_nextToClaim >= m_jobs.size())
            return;
        if (!claimableLocked(m_nextToClaim)) {
            m_changed.wait(lock);
            continue;
        }
        runLocked(m_jobs[m_nextToClaim++], lock);
    }
}

void MemberCompressor::runLocked(Job &job, std::unique_lock<std::mutex> &lock)
{
    job.state = State::Running;
    m_bytesAhead += job.size;
    ++m_running;
    lock.unlock();
    compress(job);
    lock.lock();
    --m_running;
    job.state = State::Done;
    m_changed.notify_all();
}

MemberCompressor::Result MemberCompressor::resultLocked(const Job &job) const
{
    Result result;
    result.ok = job.ok;
    result.systemError = job.systemError;
    result.data = &job.data;
    result.size = job.uncompressed;
    result.compressedSize = job.data.size();
    result.crc = job.crc;
    result.mtime = job.mtime;
    result.mode = job.mode;
    return result;
}

MemberCompressor::Result MemberCompressor::take(int index)
{
    std::unique_lock lock(m_mutex);
    if (index < 0 || std::size_t(index) >= m_jobs.size())
        return Result{};
    Job &job = m_jobs[std::size_t(index)];
    if (job.state == State::Pending || job.state == State::Released)
        runLocked(job, lock);
    m_changed.wait(lock, [&] { return job.state != State::Running; });
    return resultLocked(job);
}

void MemberCompressor::release(int index)
{
    {
        std::lock_guard lock(m_mutex);
        if (index < 0 || std::size_t(index) >= m_jobs.size())
            return;
        Job &job = m_jobs[std::size_t(index)];
        if (job.state != State::Done)
            return;
        job.state = State::Released;
        job.data = QByteArray();
        m_bytesAhead -= job.size;
        while (m_firstUnreleased < m_jobs.size() && m_jobs[m_firstUnreleased].state == State::Released)
            ++m_firstUnreleased;
    }
    m_changed.notify_all();
}

void MemberCompressor::compress(Job &job)
{
    job.ok = false;
    job.systemError = 0;
    job.uncompressed = 0;
    job.data = QByteArray();
    const int fd = ::open(QFile::encodeName(job.path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        job.systemError = errno;
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        job.systemError = errno;
        ::close(fd);
        return;
    }
    job.mtime = info.st_mtime;
    job.mode = std::uint32_t(info.st_mode);

    int threads = 1;
    {
        std::lock_guard lock(m_mutex);
        // The threads that compress no other member: this one and those the archive's workers leave idle.
        threads = std::max(1, std::max(m_workerCount, 1) - (m_running - 1));
    }
    if (threads > 1 && std::max<qint64>(job.size, info.st_size) > 2 * BlockSize && compressInBlocks(job, fd, threads)) {
        ::close(fd);
        return;
    }
    if (job.systemError) {
        ::close(fd);
        return;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        job.systemError = errno;
        ::close(fd);
        return;
    }

    z_stream stream{};
    if (deflateInit2(&stream, DeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        job.systemError = ENOMEM;
        ::close(fd);
        return;
    }
    QByteArray out;
    out.resize(qsizetype(deflateBound(&stream, uLong(std::max<qint64>(job.size, info.st_size)))) + 64);
    QByteArray input(qsizetype(ReadChunk), Qt::Uninitialized);
    uLong crc = crc32(0L, Z_NULL, 0);
    qint64 total = 0;
    bool failed = false;
    for (;;) {
        if (m_stopping) {
            job.systemError = ECANCELED;
            failed = true;
            break;
        }
        const ssize_t n = ::read(fd, input.data(), ReadChunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            job.systemError = errno;
            failed = true;
            break;
        }
        total += n;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(input.constData()), uInt(n));
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = uInt(n);
        int status = Z_OK;
        do {
            if (stream.total_out + ReadChunk > std::size_t(out.size()))
                out.resize(out.size() + qsizetype(ReadChunk) * 4);
            stream.next_out = reinterpret_cast<Bytef *>(out.data()) + stream.total_out;
            stream.avail_out = uInt(std::size_t(out.size()) - stream.total_out);
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                job.systemError = EIO;
                failed = true;
                break;
            }
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (failed || flush == Z_FINISH)
            break;
    }
    out.resize(qsizetype(stream.total_out));
    // Text shrinks to a fraction of the room made for it; what waits for the writer should hold no more.
    if (out.capacity() > out.size() + out.size() / 4)
        out.squeeze();
    deflateEnd(&stream);
    ::close(fd);
    if (failed)
        return;
    job.data = std::move(out);
    job.uncompressed = total;
    job.crc = quint32(crc);
    job.ok = true;
}

bool MemberCompressor::compressInBlocks(Job &job, int fd, int threads)
{
    // Each thread reads its own blocks (with the 32 KB before them), so reading is shared out too. The member
    // is taken at the size it has now; one that changes meanwhile is caught by the length check below.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        job.systemError = errno;
        return false;
    }
    const qint64 total = info.st_size;
    if (total <= 2 * BlockSize)
        return false;

    const std::size_t count = std::size_t((total + BlockSize - 1) / BlockSize);
    std::vector<Block> blocks(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<int> readError{0};
    auto work = [&] {
        QByteArray buffer(qsizetype(DictionarySize + BlockSize), Qt::Uninitialized);
        for (std::size_t i = next++; i < count && !failed && !m_stopping; i = next++) {
            const qint64 begin = qint64(i) * BlockSize;
            const qint64 size = std::min(BlockSize, total - begin);
            const qint64 dictionary = std::min(DictionarySize, begin);
            const qint64 wanted = dictionary + size;
            qint64 got = 0;
            while (got < wanted) {
                const ssize_t n = ::pread(fd, buffer.data() + got, size_t(wanted - got), off_t(begin - dictionary + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    if (n < 0)
                        readError = errno;
                    break;
                }
                got += n;
            }
            if (got != wanted
                || !deflateBlock(buffer.constData() + dictionary, size, buffer.constData(), dictionary, i + 1 == count,
                                 blocks[i]))
                failed = true;
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t helperCount = std::min<std::size_t>(std::size_t(threads - 1), count - 1);
    // No thread to be had: fewer helpers, the same stream.
    for (std::size_t i = 0; i < helperCount; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (std::thread &helper : helpers)
        helper.join();
    if (m_stopping) {
        job.systemError = ECANCELED;
        return false;
    }
    if (readError) {
        job.systemError = readError;
        return false;
    }
    // Shorter than it was (a block came back short), or longer now: the one-pass stream reads it again.
    struct stat after {};
    if (failed || ::fstat(fd, &after) != 0 || after.st_size != total)
        return false;

    qint64 compressed = 0;
    for (const Block &block : blocks)
        compressed += block.out.size();
    QByteArray out;
    out.reserve(qsizetype(compressed));
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t i = 0; i < count; ++i) {
        out.append(blocks[i].out);
        blocks[i].out = QByteArray();
        const qint64 size = std::min(BlockSize, total - qint64(i) * BlockSize);
        crc = crc32_combine(crc, blocks[i].crc, z_off_t(size));
    }
    job.data = std::move(out);
    job.uncompressed = total;
    job.crc = quint32(crc);
    job.ok = true;
    return true;
}

} // namespace platform::zip
