#include "platform/dropbox/DropboxClient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace platform::dropbox;

namespace {

// What one call answered, and whether it has.
template <typename T>
struct Reply
{
    bool answered = false;
    int answers = 0;
    std::optional<T> result;
    Error error;

    DropboxClient::Answer<T> callback()
    {
        return [this](std::optional<T> r, const Error &e) {
            answered = true;
            ++answers;
            result = std::move(r);
            error = e;
        };
    }
    // Runs the event loop until the answer is in; the limit only keeps a broken client from hanging the run.
    bool wait()
    {
        QElapsedTimer timer;
        timer.start();
        while (!answered && timer.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (!answered)
                QThread::msleep(1);
        }
        return answered;
    }
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

class DropboxClientTest : public ::testing::Test
{
protected:
    QTemporaryDir root;   // the linked folder
    QTemporaryDir local;  // the computer's own files
    DropboxClient client{root.path()};

    QString rootFile(const QString &relative) const { return root.path() + QLatin1Char('/') + relative; }
    QString localFile(const QString &relative) const { return local.path() + QLatin1Char('/') + relative; }

    Reply<FileMetadata> upload(const QString &remote, const QByteArray &content)
    {
        const QString source = localFile(QStringLiteral("source-") + QString::number(++m_sources));
        EXPECT_TRUE(writeFile(source, content));
        Reply<FileMetadata> reply;
        client.upload(remote, source, QDateTime::currentDateTimeUtc(), reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    Reply<FileMetadata> metadata(const QString &remote)
    {
        Reply<FileMetadata> reply;
        client.getMetadata(remote, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    Reply<FileMetadata> download(const QString &remote, const QString &destination, bool overwrite = true)
    {
        Reply<FileMetadata> reply;
        client.download(remote, overwrite, destination, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }

private:
    int m_sources = 0;
};

TEST_F(DropboxClientTest, UploadThenMetadataThenDownloadGiveTheSameFileAndRevision)
{
    const QByteArray content = QByteArray("an archive's bytes\0 with a zero", 31);
    auto uploaded = upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), content);
    ASSERT_TRUE(uploaded.result) << uploaded.error.detail.toStdString();
    EXPECT_EQ(uploaded.result->name, QStringLiteral("Quendel_DropBox.zip"));
    EXPECT_EQ(uploaded.result->pathDisplay, QStringLiteral("/Quendel/Quendel_DropBox.zip"));
    EXPECT_EQ(uploaded.result->rev, sha256Hex(content));
    EXPECT_EQ(uploaded.result->size, content.size());
    EXPECT_EQ(uploaded.result->serverModified.time().msec(), 0);
    EXPECT_EQ(uploaded.result->serverModified.timeSpec(), Qt::UTC);
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))), content);

    auto looked = metadata(QStringLiteral("/Quendel/Quendel_DropBox.zip"));
    ASSERT_TRUE(looked.result);
    EXPECT_EQ(looked.result->rev, uploaded.result->rev);
    EXPECT_EQ(looked.result->serverModified, uploaded.result->serverModified);
    EXPECT_FALSE(looked.result->isFolder);

    const QString destination = localFile(QStringLiteral("down/Quendel_downloaded_from_DB.zip"));
    auto downloaded = download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), destination);
    ASSERT_TRUE(downloaded.result) << downloaded.error.detail.toStdString();
    EXPECT_EQ(readFile(destination), content);
    EXPECT_EQ(downloaded.result->rev, uploaded.result->rev);
    EXPECT_EQ(downloaded.result->serverModified, uploaded.result->serverModified);

    auto replaced = upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), QByteArrayLiteral("other bytes"));
    ASSERT_TRUE(replaced.result);
    EXPECT_NE(replaced.result->rev, uploaded.result->rev);
    EXPECT_EQ(replaced.result->rev, sha256Hex(QByteArrayLiteral("other bytes")));
    // Nothing but the file itself is left in the folder: no temporary name.
    EXPECT_EQ(QDir(rootFile(QStringLiteral("Quendel"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Quendel_DropBox.zip")});
}

} // namespace
