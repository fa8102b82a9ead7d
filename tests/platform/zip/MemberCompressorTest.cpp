/*
 * Compresses files through a pool of workers and checks every result against zlib: the data must
 * inflate to the file's bytes, and size and checksum must match. A compressor is filled with
 * add(), set going with start(), then read with take() and freed with release(). The tests vary
 * the number of workers, including none, and also cover released members, missing files,
 * destruction during work and members split into blocks.
 */
#include "platform/zip/MemberCompressor.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <zlib.h>

using platform::zip::MemberCompressor;

namespace {

QByteArray inflateRaw(const QByteArray &deflated, qint64 size)
{
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    z_stream stream{};
    // Negative window bits tell zlib to expect a bare deflate stream without header or trailer,
    // the form zip members use.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.constData()));
    stream.avail_in = uInt(deflated.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // The output has exactly the expected size, so a stream that is too long, too short or damaged
    // fails the test below and yields a marker text that matches no content.
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return status == Z_STREAM_END && stream.total_out == uLong(size) ? out : QByteArray("inflate failed");
}

quint32 crcOf(const QByteArray &bytes)
{
    // The inner call with a null buffer gives zlib's starting value for the checksum.
    return quint32(crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

class MemberCompressorTest : public ::testing::Test
{
protected:
    // The file is closed when the function returns, so its bytes are on disk before a compressor
    // opens the path.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Length and content both depend on the index, so swapped members would show: 0 gives 1000
    // bytes, 29 gives 2 * 29913 = 59826.
    QByteArray content(int i) const { return QByteArray::number(i).repeated(1000 + i * 997); }

    QTemporaryDir dir;
};

} // namespace

TEST_F(MemberCompressorTest, EveryMemberInflatesToItsFileWithItsChecksumWhateverTheWorkers)
{
    for (int workers : {0, 1, 4}) {
        SCOPED_TRACE(workers);
        MemberCompressor compressor(workers);
        for (int i = 0; i < 30; ++i)
            compressor.add(write(QStringLiteral("m%1").arg(i), content(i)), content(i).size());
        compressor.start();
        for (int i = 0; i < 30; ++i) {
            const MemberCompressor::Result result = compressor.take(i);
            ASSERT_TRUE(result.ok);
            EXPECT_EQ(result.size, content(i).size());
            EXPECT_EQ(result.crc, crcOf(content(i)));
            EXPECT_EQ(inflateRaw(*result.data, result.size), content(i));
            // Released after the last use of result.data, one member at a time.
            compressor.release(i);
        }
    }
}

TEST_F(MemberCompressorTest, AReleasedMemberIsCompressedAgainAndAMissingFileIsAFailure)
{
    MemberCompressor compressor(2);
    const int kept = compressor.add(write(QStringLiteral("kept"), content(3)), content(3).size());
    // Adding a path that does not exist is accepted; the failure comes out of take(), with the
    // system's error number.
    const int gone = compressor.add(dir.filePath(QStringLiteral("never-there")), 10);
    compressor.start();
    compressor.release(kept); // not taken yet: nothing happens
    ASSERT_TRUE(compressor.take(kept).ok);
    compressor.release(kept);
    const MemberCompressor::Result again = compressor.take(kept);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(inflateRaw(*again.data, again.size), content(3));

    const MemberCompressor::Result missing = compressor.take(gone);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.systemError, ENOENT);
    // Index 99 was not added, and asking for it is a plain failure.
    EXPECT_FALSE(compressor.take(99).ok);
}

TEST_F(MemberCompressorTest, ItCanGoWhileItsWorkersAreBusyOrWaiting)
{
    // More than the workers may hold ahead, and a writer that never comes: going must not wait for all of it.
    const QByteArray big(8 * 1024 * 1024, 'b');
    const QString path = write(QStringLiteral("big"), big);
    auto compressor = std::make_unique<MemberCompressor>(4);
    for (int i = 0; i < 40; ++i)
        compressor->add(path, big.size());
    compressor->start();
    EXPECT_TRUE(compressor->take(0).ok);
    // One of the 40 members of 8 MB has been taken, so the destructor has to stop workers with
    // most of the 320 MB still to do.
    compressor.reset();
}

TEST_F(MemberCompressorTest, AMemberOfManyBlocksIsOneStreamAsSmallAsOnePass)
{
    // Text that repeats across the 256 KB blocks, with noise, at sizes on and around the block edges.
    QRandomGenerator random(4711);
    // The fixed seed gives the same text, and so the same sizes, on every run.
    QByteArray text;
    while (text.size() < 3 * 1024 * 1024 + 777) {
        text += QByteArray("Person.") + QByteArray::number(random.bounded(1000000)) + " met at the fair; call back "
                + QByteArray::number(random.bounded(50)) + '\n';
    }
    // Two blocks and one byte, exactly three blocks, four blocks and a part, and the whole text.
    for (const qsizetype size : {qsizetype(512 * 1024 + 1), qsizetype(3 * 256 * 1024), qsizetype(1024 * 1024 + 12345),
                                 text.size()}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = text.left(size);
        const QString path = write(QStringLiteral("store-%1").arg(size), bytes);
        qint64 onePass = 0;
        // No workers: the writer alone compresses in one pass; with workers, the idle ones share the blocks.
        for (int workers : {0, 8}) {
            SCOPED_TRACE(workers);
            MemberCompressor compressor(workers);
            compressor.add(path, bytes.size());
            compressor.start();
            const MemberCompressor::Result result = compressor.take(0);
            ASSERT_TRUE(result.ok);
            EXPECT_EQ(result.size, bytes.size());
            EXPECT_EQ(result.crc, crcOf(bytes));
            EXPECT_EQ(inflateRaw(*result.data, result.size), bytes);
            // The run without workers comes first and sets the measure; the blocks may then cost 2
            // percent more, so 100000 bytes in one pass allow 102000.
            if (workers == 0)
                onePass = result.compressedSize;
            else
                EXPECT_LE(result.compressedSize, onePass + onePass / 50); // each block starts from the one before
        }
    }
}
