/*
 * Runs the Dropbox client against a linked folder on disk, where a remote path such as
 * "/Quendel/a.zip" names a file below a temporary root, so tests can plant files there and inspect
 * the results directly. A call returns at once, its work goes on in the background, and its answer
 * is delivered when the calling thread runs its event loop. The fixture's helpers therefore start
 * a call, run events until a Reply is filled, and hand that Reply back. Hooks, fault rules and the
 * page size belong to one client, while the temporary-name tag is static and outlives a test
 * unless it is reset.
 */
#include "platform/dropbox/DropboxClient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "platform/core/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform::dropbox;

namespace {

// What one call answered, and whether it has.
template <typename T>
struct Reply
{
    bool answered = false;
    // Counted apart from the flag above, so that a call answered twice shows up as 2 instead of
    // looking the same as one answer.
    int answers = 0;
    std::optional<T> result;
    Error error;

    // The returned function keeps a pointer to this Reply, so the Reply must stay alive and at the
    // same address until the answer has come. The fixture's helpers copy or return one only after
    // wait().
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
        // The answer is delivered by this thread's event loop, so sleeping alone would never see
        // it. processEvents() comes back at once when nothing is pending, and the short sleep
        // keeps the loop from using a whole core meanwhile.
        while (!answered && timer.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (!answered)
                QThread::msleep(1);
        }
        return answered;
    }
};

// Makes the missing parent folders first, so tests can plant "Quendel/FileAttachments/a.pdf" in an
// empty root. A file that cannot be opened or a short write gives false, which leaves the caller
// to decide between ASSERT and EXPECT.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Gives an empty array both for an empty file and for one that cannot be opened. A caller that
// must tell the two apart has to check separately that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The expected form of a revision: the client's rev for a file is the SHA-256 of its whole content
// as 64 lower-case hex digits, so tests can work it out from the bytes alone.
QString sha256Hex(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

class DropboxClientTest : public ::testing::Test
{
protected:
    QTemporaryDir root;   // the linked folder
    QTemporaryDir local;  // the computer's own files
    // Declared after root because its initializer reads root.path(). Members are destroyed in
    // reverse order, so the client also goes before the two folders do.
    DropboxClient client{root.path()};

    // Takes the path without its leading slash: the remote "/Quendel/a.zip" is
    // rootFile("Quendel/a.zip").
    QString rootFile(const QString &relative) const { return root.path() + QLatin1Char('/') + relative; }
    QString localFile(const QString &relative) const { return local.path() + QLatin1Char('/') + relative; }

    // Writes the content to a new local file for each call (source-1, source-2 and so on), so no
    // upload can change the source of an earlier one. The helpers use EXPECT because ASSERT cannot
    // leave a function that returns a value; the caller checks the result itself.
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
    // Overwrites by default, so a test about keeping an existing destination has to pass false.
    Reply<FileMetadata> download(const QString &remote, const QString &destination, bool overwrite = true)
    {
        Reply<FileMetadata> reply;
        client.download(remote, overwrite, destination, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    Reply<FileMetadata> remove(const QString &remote)
    {
        Reply<FileMetadata> reply;
        client.deleteV2(remote, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    Reply<FileMetadata> move(const QString &from, const QString &to)
    {
        Reply<FileMetadata> reply;
        client.moveV2(from, to, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    Reply<ListFolderResult> list(const QString &remote)
    {
        Reply<ListFolderResult> reply;
        client.listFolder(remote, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    Reply<ListFolderResult> listMore(const QString &cursor)
    {
        Reply<ListFolderResult> reply;
        client.listFolderContinue(cursor, reply.callback());
        EXPECT_TRUE(reply.wait());
        return reply;
    }
    // Every page of a folder, as the manager walks it.
    QList<ListFolderResult> allPages(const QString &remote)
    {
        QList<ListFolderResult> pages;
        auto reply = list(remote);
        // Follows the cursors until a page says there is no more, an error leaves no result, or
        // 101 pages are in, which ends a listing whose cursors never run out. A failure on any
        // page stops the loop with that reply still held, so the one check after it covers them
        // all.
        while (reply.result) {
            pages.append(*reply.result);
            if (!reply.result->hasMore || pages.size() > 100)
                break;
            reply = listMore(reply.result->cursor);
        }
        EXPECT_FALSE(reply.error.isError()) << reply.error.detail.toStdString();
        return pages;
    }
    // The names in a folder of ours, hidden ones included.
    static QStringList everything(const QString &folder)
    {
        // QDir::Hidden brings in the dot names that temporary files use, and QDir::System brings
        // in pipes and dangling links. With both, a leftover of any sort makes a comparison with
        // the expected names fail.
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
    }

private:
    int m_sources = 0;
};

TEST_F(DropboxClientTest, UploadThenMetadataThenDownloadGiveTheSameFileAndRevision)
{
    // The length is given because the text holds a zero byte: 18 characters before it, the zero
    // itself and 12 after it make 31. Without the length the array would end at the zero.
    const QByteArray content = QByteArray("an archive's bytes\0 with a zero", 31);
    auto uploaded = upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), content);
    ASSERT_TRUE(uploaded.result) << uploaded.error.detail.toStdString();
    EXPECT_EQ(uploaded.result->name, QStringLiteral("Quendel_DropBox.zip"));
    EXPECT_EQ(uploaded.result->pathDisplay, QStringLiteral("/Quendel/Quendel_DropBox.zip"));
    EXPECT_EQ(uploaded.result->rev, sha256Hex(content));
    EXPECT_EQ(uploaded.result->size, content.size());
    // Times are whole seconds in UTC. That lets the comparisons below ask for exact equality
    // between the times that the upload, the metadata and the download report for the same file.
    EXPECT_EQ(uploaded.result->serverModified.time().msec(), 0);
    EXPECT_EQ(uploaded.result->serverModified.timeSpec(), Qt::UTC);
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))), content);

    auto looked = metadata(QStringLiteral("/Quendel/Quendel_DropBox.zip"));
    ASSERT_TRUE(looked.result);
    EXPECT_EQ(looked.result->rev, uploaded.result->rev);
    EXPECT_EQ(looked.result->serverModified, uploaded.result->serverModified);
    EXPECT_FALSE(looked.result->isFolder);

    // The "down" folder does not exist yet, so the download has to make it before it can put the
    // file there.
    const QString destination = localFile(QStringLiteral("down/Quendel_downloaded_from_DB.zip"));
    auto downloaded = download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), destination);
    ASSERT_TRUE(downloaded.result) << downloaded.error.detail.toStdString();
    EXPECT_EQ(readFile(destination), content);
    EXPECT_EQ(downloaded.result->rev, uploaded.result->rev);
    EXPECT_EQ(downloaded.result->serverModified, uploaded.result->serverModified);

    // An upload onto an existing file replaces it without being asked to, and the revision follows
    // the new bytes.
    auto replaced = upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), QByteArrayLiteral("other bytes"));
    ASSERT_TRUE(replaced.result);
    EXPECT_NE(replaced.result->rev, uploaded.result->rev);
    EXPECT_EQ(replaced.result->rev, sha256Hex(QByteArrayLiteral("other bytes")));
    // Nothing but the file itself is left in the folder: no temporary name.
    EXPECT_EQ(QDir(rootFile(QStringLiteral("Quendel"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Quendel_DropBox.zip")});
}

// The check before an upload is published runs on the worker, before the file takes its name, with the
// revision the answer then carries; a check that refuses leaves the folder as it was.
TEST_F(DropboxClientTest, AnUploadIsCheckedWithItsRevisionOnTheWorkerBeforeItIsPublished)
{
    const QByteArray previous = QByteArrayLiteral("the archive already there");
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), previous).result);
    const QString target = rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"));
    // The refusing round comes first because it must leave the previous archive in place. The
    // accepting round then starts from the same bytes, and its check compares the target with them
    // again.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        const QByteArray content = QByteArray("the new archive ") + (accept ? "accepted" : "refused");
        const QString source = localFile(accept ? QStringLiteral("accepted.zip") : QStringLiteral("refused.zip"));
        ASSERT_TRUE(writeFile(source, content));
        // These three start with the values that fail the expectations below, so a check that is
        // never called cannot pass unnoticed.
        QString seenRev;
        bool onCallingThread = true;
        bool publishedBefore = true;
        DropboxClient::BeforePublish check;
        check.check = [&](const QString &rev) {
            seenRev = rev;
            // The test calls from the application's main thread, so being on any other thread
            // means the check runs on a worker.
            onCallingThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // Reads the target while the upload waits for the check's verdict: as long as it holds
            // the previous bytes, the new file has not taken the name.
            publishedBefore = readFile(target) != previous;
            return accept;
        };
        // The text a refused upload answers with, as the error's userMessage.
        check.refusal = QStringLiteral("not recorded");
        Reply<FileMetadata> reply;
        client.upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), source, QDateTime::currentDateTimeUtc(),
                      reply.callback(), check);
        ASSERT_TRUE(reply.wait());
        EXPECT_EQ(seenRev, sha256Hex(content));
        EXPECT_FALSE(onCallingThread);
        EXPECT_FALSE(publishedBefore);
        if (accept) {
            ASSERT_TRUE(reply.result) << reply.error.detail.toStdString();
            EXPECT_EQ(reply.result->rev, seenRev);
            EXPECT_EQ(readFile(target), content);
        } else {
            EXPECT_FALSE(reply.result);
            EXPECT_EQ(reply.error.userMessage, QStringLiteral("not recorded"));
            EXPECT_EQ(readFile(target), previous);
        }
        // Holds for both rounds: a refused upload must also remove the copy it had made under a
        // temporary name.
        EXPECT_EQ(everything(rootFile(QStringLiteral("Quendel"))), QStringList{QStringLiteral("Quendel_DropBox.zip")});
    }
}

TEST_F(DropboxClientTest, ATransferEndedWhileItsFileWaitsNeverPutsItInPlaceAndLaterTransfersDo)
{
    // Each call is held once its copy is made; the transfers end; the same call made afterwards goes
    // through; then the held one goes on and must leave the later file, and no temporary, in place.
    const QString remote = QStringLiteral("/Quendel/Quendel_DropBox.zip");
    for (const bool uploading : {true, false}) {
        SCOPED_TRACE(uploading ? "upload" : "download");
        const QString target = uploading ? rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))
                                         : localFile(QStringLiteral("fetched/Quendel_DropBox.zip"));
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        // Holds only the first transfer that reaches it. exchange() returns the old value, so the
        // first call gets false and waits for release, while later calls get true and pass.
        // Otherwise the second transfer, made while the first is still waiting, would be stopped
        // here too.
        const auto hold = [&](const QString &) {
            if (held.exchange(true))
                return;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        bool recorded = false;
        Reply<FileMetadata> ended;
        if (uploading) {
            // The two directions are held at different places: an upload just before it is
            // published, a download between its two looks at the remote file. In both cases the
            // copy exists and only the last steps are left.
            client.setBeforeUploadPublishedHookForTesting(hold);
            const QString older = localFile(QStringLiteral("older.zip"));
            ASSERT_TRUE(writeFile(older, QByteArrayLiteral("the archive of the ended save")));
            DropboxClient::BeforePublish record;
            // The assignment also yields true, so this check would accept the upload. That leaves
            // the ended transfer as the only reason for the file to stay out, and the flag shows
            // whether the check was asked at all.
            record.check = [&](const QString &) { return recorded = true; };
            client.upload(remote, older, QDateTime::currentDateTimeUtc(), ended.callback(), record);
        } else {
            ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip")), QByteArrayLiteral("the archive")));
            client.setBetweenLooksHookForTesting(hold);
            client.download(remote, true, target, ended.callback());
        }
        QElapsedTimer timer;
        timer.start();
        // Runs no events while it waits, which is enough because the hook is reached on a worker
        // thread and the held call has no answer to deliver yet.
        while (!held.load() && timer.elapsed() < 30000)
            QThread::msleep(1);
        ASSERT_TRUE(held.load());

        // Must end the held transfer and nothing after it: the same call made next on the same
        // client has to succeed.
        client.endTransfers();
        QByteArray later;
        if (uploading) {
            later = QByteArrayLiteral("the archive of the save after it");
            ASSERT_TRUE(upload(remote, later).result);
        } else {
            // A later fetch brings the file, and this computer has changed it since.
            const auto fetched = download(remote, target);
            ASSERT_TRUE(fetched.result) << fetched.error.detail.toStdString();
            later = QByteArrayLiteral("the file as this computer keeps it now");
            ASSERT_TRUE(writeFile(target, later));
        }
        // Let go only after the later file is in place, so that the held transfer would overwrite
        // it if ending did not stop the last step.
        release = true;
        ASSERT_TRUE(ended.wait());
        // The hook refers to this round's held and release, which go out of scope at the end of
        // the loop body, so it has to be removed once the held call has answered.
        client.setBeforeUploadPublishedHookForTesting({});
        client.setBetweenLooksHookForTesting({});

        // Ending a transfer does not silence it: its caller still gets an answer, and that answer
        // is an error.
        EXPECT_FALSE(ended.result);
        EXPECT_TRUE(ended.error.isError());
        EXPECT_FALSE(recorded) << "an ended save records nothing";
        EXPECT_EQ(readFile(target), later);
        EXPECT_EQ(everything(QFileInfo(target).absolutePath()), QStringList{QStringLiteral("Quendel_DropBox.zip")});
    }
}

TEST_F(DropboxClientTest, UploadMakesMissingFoldersAndRefusesAFolderOrAFileInTheWay)
{
    auto deep = upload(QStringLiteral("/Quendel/FileAttachments/a.pdf"), QByteArrayLiteral("pdf"));
    ASSERT_TRUE(deep.result) << deep.error.detail.toStdString();
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/FileAttachments/a.pdf"))), QByteArrayLiteral("pdf"));

    // The target name is already a folder, so a file cannot take it.
    auto ontoFolder = upload(QStringLiteral("/Quendel/FileAttachments"), QByteArrayLiteral("x"));
    EXPECT_FALSE(ontoFolder.result);
    EXPECT_EQ(ontoFolder.error.route, Error::Route::Conflict);

    // Here a.pdf would have to be a folder. Making the missing parents must stop at the existing
    // file and leave it as it is.
    auto underFile = upload(QStringLiteral("/Quendel/FileAttachments/a.pdf/b.pdf"), QByteArrayLiteral("x"));
    EXPECT_FALSE(underFile.result);
    EXPECT_EQ(underFile.error.route, Error::Route::Conflict);
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/FileAttachments/a.pdf"))), QByteArrayLiteral("pdf"));

    Reply<FileMetadata> noSource;
    // The source is missing, which has nothing to do with the remote path, so the error is of kind
    // Request and not a route error. The target must not appear, not even empty.
    client.upload(QStringLiteral("/Quendel/c.pdf"), localFile(QStringLiteral("not-there")), QDateTime(), noSource.callback());
    ASSERT_TRUE(noSource.wait());
    EXPECT_EQ(noSource.error.kind, Error::Kind::Request);
    EXPECT_FALSE(QFileInfo::exists(rootFile(QStringLiteral("Quendel/c.pdf"))));

    // No failure left a temporary file behind.
    EXPECT_EQ(everything(rootFile(QStringLiteral("Quendel"))), QStringList{QStringLiteral("FileAttachments")});
    EXPECT_EQ(everything(rootFile(QStringLiteral("Quendel/FileAttachments"))), QStringList{QStringLiteral("a.pdf")});
}

TEST_F(DropboxClientTest, MetadataOfFoldersMissingPathsAndFilesWrittenByOthers)
{
    // Written straight into the folder, as a sync client would do it, so the client has seen no
    // upload of this file and must get the revision from its content.
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip")), QByteArrayLiteral("from another device")));
    auto file = metadata(QStringLiteral("/Quendel/Quendel_DropBox.zip"));
    ASSERT_TRUE(file.result);
    EXPECT_EQ(file.result->rev, sha256Hex(QByteArrayLiteral("from another device")));
    // Compared in whole seconds because the file system may keep finer times than the metadata
    // reports.
    const QDateTime written = QFileInfo(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))).lastModified().toUTC();
    EXPECT_EQ(file.result->serverModified.toSecsSinceEpoch(), written.toSecsSinceEpoch());
    EXPECT_EQ(file.result->serverModified.time().msec(), 0);

    auto folder = metadata(QStringLiteral("/Quendel"));
    ASSERT_TRUE(folder.result);
    EXPECT_TRUE(folder.result->isFolder);
    // A revision stands for content, so a folder has an empty one.
    EXPECT_TRUE(folder.result->rev.isEmpty());
    EXPECT_EQ(folder.result->name, QStringLiteral("Quendel"));

    auto missing = metadata(QStringLiteral("/Quendel/nothing.zip"));
    EXPECT_FALSE(missing.result);
    EXPECT_TRUE(missing.error.isNotFound());
    EXPECT_EQ(missing.error.kind, Error::Kind::Route);

    // Another program replaces the file: the revision follows the content.
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip.new")), QByteArrayLiteral("newer content")));
    // rename() puts a different file under the same name in one step; QFile::rename() would refuse
    // because the target exists. A revision worked out for this path by the look above must not be
    // given for the new file.
    ASSERT_EQ(::rename(QFile::encodeName(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip.new"))).constData(),
                       QFile::encodeName(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))).constData()),
              0);
    auto replaced = metadata(QStringLiteral("/Quendel/Quendel_DropBox.zip"));
    ASSERT_TRUE(replaced.result);
    EXPECT_EQ(replaced.result->rev, sha256Hex(QByteArrayLiteral("newer content")));
}

TEST_F(DropboxClientTest, DownloadKeepsTheDestinationUnlessAskedAndRefusesFoldersAndMissingFiles)
{
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip")), QByteArrayLiteral("remote")));
    const QString destination = localFile(QStringLiteral("Quendel_downloaded_from_DB.zip"));
    ASSERT_TRUE(writeFile(destination, QByteArrayLiteral("local")));

    // With overwrite off, an existing destination is an error and not a silent success, so the
    // caller can tell that nothing was fetched.
    auto kept = download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), destination, false);
    EXPECT_FALSE(kept.result);
    EXPECT_TRUE(kept.error.isError());
    EXPECT_EQ(readFile(destination), QByteArrayLiteral("local"));

    auto replaced = download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), destination, true);
    ASSERT_TRUE(replaced.result);
    EXPECT_EQ(readFile(destination), QByteArrayLiteral("remote"));

    // A folder answers NotFile and a missing path answers not found, so the caller can tell the
    // two apart. Neither may leave anything at its destination.
    auto folder = download(QStringLiteral("/Quendel"), localFile(QStringLiteral("folder")));
    EXPECT_EQ(folder.error.route, Error::Route::NotFile);
    auto missing = download(QStringLiteral("/Quendel/gone.zip"), localFile(QStringLiteral("gone")));
    EXPECT_TRUE(missing.error.isNotFound());

    EXPECT_EQ(everything(local.path()).filter(QStringLiteral(".part")), QStringList());
    EXPECT_FALSE(QFileInfo::exists(localFile(QStringLiteral("folder"))));
    EXPECT_FALSE(QFileInfo::exists(localFile(QStringLiteral("gone"))));
}

// Another program grows the file between the copy and the second look: the copy is not taken, the
// destination keeps what it had, and nothing half-written is left beside it.
TEST_F(DropboxClientTest, AFileThatChangesWhileItIsCopiedIsStillBeingWritten)
{
    const QString remoteFile = rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"));
    // 3 * 1024 * 1024 + 17 is 3,145,745 bytes: a few megabytes that do not end on a round
    // boundary.
    ASSERT_TRUE(writeFile(remoteFile, QByteArray(3 * 1024 * 1024 + 17, 'a')));
    const QString destination = localFile(QStringLiteral("Quendel_downloaded_from_DB.zip"));
    ASSERT_TRUE(writeFile(destination, QByteArrayLiteral("what was there")));

    int looks = 0;
    // Called with the path of the remote file once the copy is made. The 31 bytes appended here
    // take the file from 3,145,745 to 3,145,776 bytes, so the second look cannot match the first.
    // The file is closed, and so flushed, before the hook returns.
    client.setBetweenLooksHookForTesting([&](const QString &path) {
        ++looks;
        QFile file(path);
        if (file.open(QIODevice::Append))
            file.write("more bytes from the sync client");
    });
    auto growing = download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), destination);
    // One call of the hook means one attempt: the client does not try again by itself but answers
    // StillBeingWritten, and the caller decides when to ask again.
    EXPECT_EQ(looks, 1);
    EXPECT_FALSE(growing.result);
    EXPECT_EQ(growing.error.kind, Error::Kind::Route);
    EXPECT_EQ(growing.error.route, Error::Route::StillBeingWritten);
    EXPECT_EQ(readFile(destination), QByteArrayLiteral("what was there"));
    EXPECT_EQ(everything(local.path()), QStringList{QStringLiteral("Quendel_downloaded_from_DB.zip")});

    // Once the writer is done the same call succeeds, with the metadata as of its first look.
    client.setBetweenLooksHookForTesting({});
    auto settled = download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), destination);
    ASSERT_TRUE(settled.result) << settled.error.detail.toStdString();
    // The settled file includes the bytes appended by the hook, so the expected content is read
    // back from the folder and not taken from the array written above.
    EXPECT_EQ(readFile(destination), readFile(remoteFile));
    EXPECT_EQ(settled.result->rev, sha256Hex(readFile(remoteFile)));
    EXPECT_EQ(settled.result->size, QFileInfo(remoteFile).size());
}

// The same with a real writer on another thread that keeps appending while a large file is copied.
TEST_F(DropboxClientTest, AFileGrowingOnAnotherThreadDuringTheDownloadIsNotTaken)
{
    const QString remoteFile = rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"));
    // 64 MB, so that the copy takes long enough for the writer to change the file while the
    // download is still at work.
    ASSERT_TRUE(writeFile(remoteFile, QByteArray(64 * 1024 * 1024, 'z')));
    const QString destination = localFile(QStringLiteral("Quendel_downloaded_from_DB.zip"));

    std::atomic<bool> copying{false};
    std::atomic<bool> stop{false};
    // Waits for the download to be asked for before it opens the file. The test on stop lets the
    // thread end even if copying was never set.
    std::thread writer([&] {
        while (!copying && !stop)
            QThread::usleep(50);
        QFile file(remoteFile);
        if (!file.open(QIODevice::Append))
            return;
        // Keeps the file changing until the download has answered.
        while (!stop) {
            file.write("x");
            // QFile buffers what it is given. Without the flush the single bytes would stay in
            // this process's memory and the file on disk would not change.
            file.flush();
            QThread::usleep(200);
        }
    });
    Reply<FileMetadata> reply;
    client.download(QStringLiteral("/Quendel/Quendel_DropBox.zip"), true, destination, reply.callback());
    // download() has only queued the work when it returns, so the writer starts at about the same
    // time as the copy.
    copying = true;
    const bool answered = reply.wait();
    // The writer is stopped and joined before any ASSERT can leave the test: destroying a
    // std::thread that is still joinable ends the whole process. That is why the result of wait()
    // is kept and checked only afterwards.
    stop = true;
    writer.join();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.error.route, Error::Route::StillBeingWritten);
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_EQ(everything(local.path()), QStringList());
}

TEST_F(DropboxClientTest, ListingComesInPagesSortedByNameWithoutHiddenTemporaryOrConflictedNames)
{
    // Seven entries that must all show, among them a capital, a space, a letter outside ASCII and
    // a folder. The plain e.pdf has to stay although a conflict copy of it is left out.
    const QStringList listed = {QStringLiteral("a.pdf"), QStringLiteral("B.jpg"), QStringLiteral("c d.txt"),
                                QStringLiteral("zz"), QStringLiteral("sub"), QStringLiteral("ä.png"),
                                QStringLiteral("e.pdf")};
    const QStringList ignored = {QStringLiteral(".hidden"), QStringLiteral(".a.pdf.k3j4.part"),
                                 QStringLiteral("a (conflicted copy 2026-12-01).pdf"),
                                 QStringLiteral("e.sync-conflict-20261201-101010-ABCDEFG.pdf"),
                                 QStringLiteral(".dropbox.cache")};
    const QString folder = rootFile(QStringLiteral("Quendel/FileAttachments"));
    // Each file holds its own name as content, so the expected revision can be worked out from the
    // entry alone. Two of the names are made as folders, one that is listed and one that is
    // ignored.
    for (const QString &name : listed + ignored) {
        if (name == QLatin1String("sub") || name == QLatin1String(".dropbox.cache"))
            ASSERT_TRUE(QDir().mkpath(folder + QLatin1Char('/') + name));
        else
            ASSERT_TRUE(writeFile(folder + QLatin1Char('/') + name, name.toUtf8()));
    }
    // Links leading out of the folder and special files are no entries either.
    QTemporaryDir outside;
    ASSERT_TRUE(writeFile(outside.path() + QStringLiteral("/secret"), "secret"));
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/secret"), folder + QStringLiteral("/link-out")));
    // Opening a pipe for reading blocks until a writer comes, so a listing that tried to hash this
    // one would never answer.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe")).constData(), 0600), 0);

    // Seven entries at three a page come as 3, 3 and 1, which makes the three pages expected
    // below.
    client.setPageSize(3);
    // The slash at the end is accepted and must not turn up doubled in pathDisplay, which is
    // compared with exactly one slash before the name.
    const auto pages = allPages(QStringLiteral("/Quendel/FileAttachments/"));
    ASSERT_EQ(pages.size(), 3);
    QStringList names;
    for (qsizetype i = 0; i < pages.size(); ++i) {
        // Only the last page may say that there is no more: true, true, false for the three pages.
        EXPECT_EQ(pages[i].hasMore, i + 1 < pages.size());
        EXPECT_LE(pages[i].entries.size(), 3);
        for (const FileMetadata &entry : pages[i].entries) {
            names << entry.name;
            EXPECT_EQ(entry.pathDisplay, QStringLiteral("/Quendel/FileAttachments/") + entry.name);
            EXPECT_EQ(entry.isFolder, entry.name == QLatin1String("sub"));
            if (!entry.isFolder) {
                EXPECT_EQ(entry.rev, sha256Hex(entry.name.toUtf8()));
            }
            EXPECT_EQ(entry.serverModified.time().msec(), 0);
        }
    }
    QStringList expected = listed;
    // QString compares by character code, not by language: B.jpg, a.pdf, c d.txt, e.pdf, sub, zz,
    // ä.png. The listing has to use the same order, whatever the locale.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const QString &name : ignored)
        EXPECT_TRUE(DropboxClient::isIgnoredName(name)) << name.toStdString();

    // One page when it all fits; an empty folder has no entries and no more.
    client.setPageSize(500);
    auto whole = list(QStringLiteral("/Quendel/FileAttachments"));
    ASSERT_TRUE(whole.result);
    EXPECT_EQ(whole.result->entries.size(), listed.size());
    EXPECT_FALSE(whole.result->hasMore);
    auto empty = list(QStringLiteral("/Quendel/FileAttachments/sub"));
    ASSERT_TRUE(empty.result);
    EXPECT_TRUE(empty.result->entries.isEmpty());
    EXPECT_FALSE(empty.result->hasMore);

    // An empty path lists the linked folder itself, and its entries still get a leading slash.
    // From here on the local name hides the fixture's root.
    auto root = list(QString());
    ASSERT_TRUE(root.result);
    ASSERT_EQ(root.result->entries.size(), 1);
    EXPECT_EQ(root.result->entries[0].pathDisplay, QStringLiteral("/Quendel"));

    EXPECT_TRUE(list(QStringLiteral("/Nothing")).error.isNotFound());
    // A cursor the client cannot read is answered with a route error like any other failure, so
    // the caller needs no separate check.
    EXPECT_EQ(listMore(QStringLiteral("not a cursor")).error.kind, Error::Kind::Route);
}

TEST_F(DropboxClientTest, DeleteAndMove)
{
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/FileAttachments/a.pdf"), "a").result);
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/FileAttachments/b.pdf"), "b").result);

    // The folder "Renamed" does not exist yet, so the move has to make it. The revision stays the
    // same because the content does.
    auto moved = move(QStringLiteral("/Quendel/FileAttachments/a.pdf"), QStringLiteral("/Quendel/Renamed/c.pdf"));
    ASSERT_TRUE(moved.result) << moved.error.detail.toStdString();
    EXPECT_EQ(moved.result->name, QStringLiteral("c.pdf"));
    EXPECT_EQ(moved.result->rev, sha256Hex("a"));
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/Renamed/c.pdf"))), QByteArrayLiteral("a"));
    EXPECT_FALSE(QFileInfo::exists(rootFile(QStringLiteral("Quendel/FileAttachments/a.pdf"))));

    // A move does not replace an existing file, unlike an upload. Both files must keep their
    // content, so the source may not be given up before the target is known to be free.
    auto onto = move(QStringLiteral("/Quendel/FileAttachments/b.pdf"), QStringLiteral("/Quendel/Renamed/c.pdf"));
    EXPECT_EQ(onto.error.route, Error::Route::Conflict);
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/Renamed/c.pdf"))), QByteArrayLiteral("a"));
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/FileAttachments/b.pdf"))), QByteArrayLiteral("b"));
    EXPECT_TRUE(move(QStringLiteral("/Quendel/none.pdf"), QStringLiteral("/Quendel/x.pdf")).error.isNotFound());
    // A folder cannot be moved into itself. Only the fact of an error is checked, not its kind.
    EXPECT_TRUE(move(QStringLiteral("/Quendel"), QStringLiteral("/Quendel/Inside")).error.isError());

    auto removed = remove(QStringLiteral("/Quendel/FileAttachments/b.pdf"));
    ASSERT_TRUE(removed.result);
    EXPECT_EQ(removed.result->name, QStringLiteral("b.pdf"));
    EXPECT_FALSE(QFileInfo::exists(rootFile(QStringLiteral("Quendel/FileAttachments/b.pdf"))));
    EXPECT_TRUE(remove(QStringLiteral("/Quendel/FileAttachments/b.pdf")).error.isNotFound());

    // A folder goes with what is in it, but a link inside is removed, not followed.
    QTemporaryDir outside;
    ASSERT_TRUE(writeFile(outside.path() + QStringLiteral("/keep"), "keep"));
    // QFile::link() takes the target first: this makes "Quendel/Renamed/outside" point at the
    // other temporary folder. A removal that went through the link would delete "keep" there.
    ASSERT_TRUE(QFile::link(outside.path(), rootFile(QStringLiteral("Quendel/Renamed/outside"))));
    auto folder = remove(QStringLiteral("/Quendel/Renamed"));
    ASSERT_TRUE(folder.result) << folder.error.detail.toStdString();
    EXPECT_TRUE(folder.result->isFolder);
    EXPECT_FALSE(QFileInfo::exists(rootFile(QStringLiteral("Quendel/Renamed"))));
    EXPECT_EQ(readFile(outside.path() + QStringLiteral("/keep")), QByteArrayLiteral("keep"));
}

// Names that could lead out of the folder, or that belong to the sync client or to us, are refused by every
// call, and nothing outside the folder is touched.
TEST_F(DropboxClientTest, UnsafePathsAreMalformedForEveryCall)
{
    QTemporaryDir outside;
    ASSERT_TRUE(writeFile(outside.path() + QStringLiteral("/file"), "outside"));
    // Three ways for a link to lead out of the root: to a folder, to a file, and to something that
    // does not exist, which an existence check alone would take for a free name.
    ASSERT_TRUE(QFile::link(outside.path(), rootFile(QStringLiteral("out"))));
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/file"), rootFile(QStringLiteral("outfile"))));
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/missing"), rootFile(QStringLiteral("dangling"))));
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/.secret")), "hidden"));
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/a (conflicted copy 1).zip")), "conflict"));

    // Covers parent and current-folder steps, dot names, temporary and conflict names,
    // backslashes, an embedded zero at which C functions would cut the name, a missing or doubled
    // slash, and the links made above. "/out/new" does not exist, so looking at the file alone
    // tells nothing: the folder above it is what has to be resolved.
    const QStringList unsafe = {
        QStringLiteral("/../x"),
        QStringLiteral("/Quendel/../../x"),
        QStringLiteral("/Quendel/./x"),
        QStringLiteral("/Quendel/.secret"),
        QStringLiteral("/.Quendel/x"),
        QStringLiteral("/Quendel/.x.zip.abc.part"),
        QStringLiteral("/Quendel/a (conflicted copy 1).zip"),
        QStringLiteral("/Quendel/a.sync-conflict-20261201-000000-AAAAAAA.zip"),
        QStringLiteral("/Quendel\\..\\x"),
        QStringLiteral("/Quendel/a") + QChar(0) + QStringLiteral("b"),
        QStringLiteral("Quendel/relative"),
        QStringLiteral("//Quendel"),
        QStringLiteral("/Quendel//x"),
        QStringLiteral("/out/file"),
        QStringLiteral("/out/new"),
        QStringLiteral("/outfile"),
        QStringLiteral("/dangling/new"),
    };
    const QString source = localFile(QStringLiteral("source"));
    ASSERT_TRUE(writeFile(source, "written"));
    const QString destination = localFile(QStringLiteral("destination"));
    for (const QString &path : unsafe) {
        SCOPED_TRACE(path.toStdString());
        // An empty string is how localPathFor() refuses a path, so its callers must test for that
        // before they use the result.
        EXPECT_TRUE(client.localPathFor(path).isEmpty());
        EXPECT_EQ(metadata(path).error.route, Error::Route::MalformedPath);
        EXPECT_EQ(download(path, destination).error.route, Error::Route::MalformedPath);
        Reply<FileMetadata> up;
        client.upload(path, source, QDateTime(), up.callback());
        ASSERT_TRUE(up.wait());
        EXPECT_EQ(up.error.route, Error::Route::MalformedPath);
        EXPECT_EQ(remove(path).error.route, Error::Route::MalformedPath);
        // Both ends of a move are tried. In the second call the source exists and is well formed,
        // so the refusal can only come from the destination, and "Quendel" must still be there
        // afterwards.
        EXPECT_EQ(move(path, QStringLiteral("/safe")).error.route, Error::Route::MalformedPath);
        EXPECT_EQ(move(QStringLiteral("/Quendel"), path).error.route, Error::Route::MalformedPath);
        EXPECT_EQ(list(path).error.route, Error::Route::MalformedPath);
    }
    EXPECT_EQ(everything(outside.path()), QStringList{QStringLiteral("file")});
    EXPECT_EQ(readFile(outside.path() + QStringLiteral("/file")), QByteArrayLiteral("outside"));
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_TRUE(QFileInfo::exists(rootFile(QStringLiteral("Quendel"))));
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/.secret"))), QByteArrayLiteral("hidden"));

    // A link that stays inside the folder is followed like the folder it names.
    ASSERT_TRUE(QFile::link(rootFile(QStringLiteral("Quendel")), rootFile(QStringLiteral("inside"))));
    // The local path keeps the link's own name: "/inside/x" becomes "inside/x" below the root, not
    // "Quendel/x". The file x does not exist, which is no reason to refuse the path.
    EXPECT_EQ(client.localPathFor(QStringLiteral("/inside/x")), rootFile(QStringLiteral("inside/x")));
    EXPECT_TRUE(metadata(QStringLiteral("/inside")).result);
}

TEST_F(DropboxClientTest, AFolderThatIsGoneIsARequestErrorNamingIt)
{
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/a.zip"), "a").result);
    EXPECT_TRUE(client.isReachable());
    // Read while the folder still exists, because the expected message and the last check both
    // need it.
    const QString path = root.path();
    ASSERT_TRUE(root.remove());
    EXPECT_FALSE(client.isReachable());

    const QString message = QStringLiteral("The Dropbox folder \"%1\" cannot be reached.").arg(path);
    const QString source = localFile(QStringLiteral("source"));
    ASSERT_TRUE(writeFile(source, "x"));
    Reply<FileMetadata> up;
    // An upload makes missing parent folders, so it could bring the root back by itself. The root
    // has to be tested before any folder is made.
    client.upload(QStringLiteral("/Quendel/a.zip"), source, QDateTime(), up.callback());
    ASSERT_TRUE(up.wait());
    const QList<Error> errors = {metadata(QStringLiteral("/Quendel/a.zip")).error,
                                 download(QStringLiteral("/Quendel/a.zip"), localFile(QStringLiteral("d"))).error,
                                 up.error,
                                 list(QStringLiteral("/Quendel")).error,
                                 remove(QStringLiteral("/Quendel/a.zip")).error,
                                 move(QStringLiteral("/Quendel/a.zip"), QStringLiteral("/Quendel/b.zip")).error};
    // All six calls must give the same kind and the same message, whatever they were asked to do,
    // so the interface can tell the user which folder is missing.
    for (const Error &error : errors) {
        EXPECT_EQ(error.kind, Error::Kind::Request);
        EXPECT_EQ(error.userMessage, message);
    }
    // Nothing was made where the folder was: an unmounted folder must not be filled with new ones.
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(DropboxClientTest, InjectedFaultsAnswerTheirErrorOnTheChosenCall)
{
    const Error lost = Error::requestError(QStringLiteral("The connection was lost."));
    // The rule reads: uploads below FileAttachments, the second one, this error, before the
    // effect. So 1.pdf goes through, 2.pdf fails without being written, and 3.pdf goes through
    // again.
    client.faults().add(FaultRule{FaultRule::Call::Upload, QStringLiteral("/Quendel/FileAttachments/"), 2,
                                  Error::routeError(Error::Route::InsufficientSpace), false});
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/FileAttachments/1.pdf"), "1").result);
    auto second = upload(QStringLiteral("/Quendel/FileAttachments/2.pdf"), "2");
    EXPECT_FALSE(second.result);
    EXPECT_EQ(second.error.route, Error::Route::InsufficientSpace);
    EXPECT_FALSE(QFileInfo::exists(rootFile(QStringLiteral("Quendel/FileAttachments/2.pdf"))));
    // Another path does not count towards the rule, and after its nth call the rule is spent.
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), "z").result);
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/FileAttachments/3.pdf"), "3").result);

    // After the effect: the file is written, the answer is lost.
    client.faults().clear();
    // Zero in place of a number makes the rule apply to each matching call, and the final true
    // lets the work happen before the error is answered. A caller cannot take such an error as
    // proof that nothing was written.
    client.faults().add(FaultRule{FaultRule::Call::Upload, QStringLiteral("/Quendel/Quendel_DropBox.zip"), 0, lost, true});
    auto afterEffect = upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), "newer");
    EXPECT_FALSE(afterEffect.result);
    EXPECT_EQ(afterEffect.error.userMessage, lost.userMessage);
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))), QByteArrayLiteral("newer"));

    // Every call of any kind (here: offline in the middle of a listing).
    client.faults().clear();
    // FileAttachments holds 1.pdf and 3.pdf by now, so one entry a page makes two pages, and the
    // first one has a cursor to go on with.
    client.setPageSize(1);
    auto first = list(QStringLiteral("/Quendel/FileAttachments"));
    ASSERT_TRUE(first.result);
    // Call::Any with an empty path matches whatever is asked. The final false means before the
    // effect, so the delete below fails and the archive stays.
    client.faults().add(FaultRule{FaultRule::Call::Any, QString(), 0, lost, false});
    EXPECT_EQ(listMore(first.result->cursor).error.userMessage, lost.userMessage);
    EXPECT_EQ(metadata(QStringLiteral("/Quendel/Quendel_DropBox.zip")).error.userMessage, lost.userMessage);
    EXPECT_EQ(remove(QStringLiteral("/Quendel/Quendel_DropBox.zip")).error.userMessage, lost.userMessage);
    EXPECT_TRUE(QFileInfo::exists(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))));
    client.faults().clear();
    // The same cursor works once the fault is gone: a continuation that failed does not use it up,
    // so a caller can take up a listing where it was interrupted.
    EXPECT_TRUE(listMore(first.result->cursor).result);
}

// The callers update the interface from the answer as if it came from the network: it must never come
// from inside the call, must come on the calling thread, and must come once.
TEST_F(DropboxClientTest, EveryCallAnswersOnceLaterOnTheCallingThread)
{
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/a.zip")), "a"));
    ASSERT_TRUE(writeFile(localFile(QStringLiteral("src")), "s"));
    // Makes the delete case fail before its effect. This shows that an injected error comes the
    // same way as a real answer, and it keeps a.zip in place for the move case that follows.
    client.faults().add(FaultRule{FaultRule::Call::Delete, QString(), 0, Error::requestError(QString()), false});
    struct Case
    {
        const char *name;
        std::function<void(std::function<void()>)> call;
    };
    // Turns a plain "done" into the callback type of the metadata calls and drops the result. The
    // next one does the same for listings, so calls with different answers fit into one table.
    auto meta = [](std::function<void()> done) {
        return [done](std::optional<FileMetadata>, const Error &) { done(); };
    };
    auto listing = [](std::function<void()> done) {
        return [done](std::optional<ListFolderResult>, const Error &) { done(); };
    };
    // Error cases stand beside successful ones because a refusal that needs no disk work is the
    // easiest one to answer from inside the call. The order matters: the move needs the a.zip that
    // the faulted delete leaves.
    const QList<Case> cases = {
        {"metadata", [&](auto done) { client.getMetadata(QStringLiteral("/Quendel/a.zip"), meta(done)); }},
        {"malformed", [&](auto done) { client.getMetadata(QStringLiteral("/../a"), meta(done)); }},
        {"download", [&](auto done) { client.download(QStringLiteral("/Quendel/a.zip"), true, localFile(QStringLiteral("d")), meta(done)); }},
        {"upload", [&](auto done) { client.upload(QStringLiteral("/Quendel/b.zip"), localFile(QStringLiteral("src")), QDateTime(), meta(done)); }},
        {"list", [&](auto done) { client.listFolder(QStringLiteral("/Quendel"), listing(done)); }},
        {"continue", [&](auto done) { client.listFolderContinue(QStringLiteral("bad"), listing(done)); }},
        {"delete (fault)", [&](auto done) { client.deleteV2(QStringLiteral("/Quendel/a.zip"), meta(done)); }},
        {"move", [&](auto done) { client.moveV2(QStringLiteral("/Quendel/a.zip"), QStringLiteral("/Quendel/c.zip"), meta(done)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool returned = false;
        int answers = 0;
        bool seenReturned = false;
        QThread *thread = nullptr;
        c.call([&] {
            ++answers;
            // Copies the flag at the moment of the answer. It is set only after the call has come
            // back, so an answer given from inside the call would copy false.
            seenReturned = returned;
            thread = QThread::currentThread();
        });
        returned = true;
        QElapsedTimer timer;
        timer.start();
        while (answers == 0 && timer.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The loop above stops at the first answer. Waiting for the background work and running
        // events once more gives a second answer the chance to arrive before the count is checked.
        ASSERT_TRUE(platform::core::waitForBackgroundWork(30000));
        QCoreApplication::processEvents();
        EXPECT_EQ(answers, 1);
        EXPECT_TRUE(seenReturned);
        EXPECT_EQ(thread, QThread::currentThread());
    }
}

// A write that fails half-way (here: the process may not write files larger than 1 MB) leaves neither a
// temporary file nor a changed target, in the synced folder or beside a download's destination.
TEST_F(DropboxClientTest, AWriteThatFailsHalfWayLeavesNothingBehind)
{
    ASSERT_TRUE(upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), "small archive").result);
    const QString big = localFile(QStringLiteral("big.zip"));
    ASSERT_TRUE(writeFile(big, QByteArray(3 * 1024 * 1024, 'b')));
    ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/big.zip")), QByteArray(3 * 1024 * 1024, 'r')));
    const QString destination = localFile(QStringLiteral("down/Quendel_downloaded_from_DB.zip"));
    ASSERT_TRUE(writeFile(destination, "kept"));

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, write() fails with an error instead, and that is the failure the client has
    // to handle.
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    // The 3 MB files were written before this point, because they could not be made under a limit
    // of 1 MB.
    limited.rlim_cur = 1024 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Reply<FileMetadata> up;
    client.upload(QStringLiteral("/Quendel/Quendel_DropBox.zip"), big, QDateTime(), up.callback());
    // Nothing between setting and restoring the limit uses ASSERT: leaving the test here would
    // keep the limit and the ignored signal for all the tests after it. The answer is noted and
    // checked below.
    const bool upAnswered = up.wait();
    auto down = download(QStringLiteral("/Quendel/big.zip"), destination);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    ASSERT_TRUE(upAnswered);
    EXPECT_FALSE(up.result);
    EXPECT_TRUE(up.error.isError());
    EXPECT_FALSE(down.result);
    EXPECT_TRUE(down.error.isError());
    EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/Quendel_DropBox.zip"))), QByteArrayLiteral("small archive"));
    // Sorted by character code, so the capital Q comes before the small b.
    EXPECT_EQ(everything(rootFile(QStringLiteral("Quendel"))),
              (QStringList{QStringLiteral("Quendel_DropBox.zip"), QStringLiteral("big.zip")}));
    EXPECT_EQ(readFile(destination), QByteArrayLiteral("kept"));
    EXPECT_EQ(everything(localFile(QStringLiteral("down"))), QStringList{QStringLiteral("Quendel_downloaded_from_DB.zip")});
}

TEST_F(DropboxClientTest, ManyCallsAtOnceAreEachAnsweredOnce)
{
    constexpr int count = 40;
    // Filled to its full size in advance, so the callbacks only count up an existing element.
    // Plain integers are enough because the answers come on this thread, however many workers are
    // busy.
    QList<int> answers(count, 0);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const QString source = localFile(QStringLiteral("s%1").arg(i));
        ASSERT_TRUE(writeFile(source, QByteArray::number(i)));
        client.upload(QStringLiteral("/Quendel/FileAttachments/%1.pdf").arg(i), source, QDateTime(),
                      [&, i](std::optional<FileMetadata> result, const Error &) {
                          ++answers[i];
                          if (!result)
                              ++failures;
                      });
    }
    // Finished work is not yet an answered call: the answers are queued for this thread and are
    // delivered only when the loop below runs events.
    ASSERT_TRUE(platform::core::waitForBackgroundWork(60000));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(answers, QList<int>(count, 1));
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/FileAttachments/%1.pdf").arg(i))), QByteArray::number(i));
}

// Many uploads and downloads at once are made durable and put in place together: each answer comes with
// its file whole under its real name, and no temporary file stays behind, in either folder, whether a call
// succeeded or was refused at the rename.
TEST_F(DropboxClientTest, ABatchLeavesEveryFileWholeAndNoTemporaryFileBehind)
{
    constexpr int count = 24;
    auto content = [](int i) {
        // Empty, small, and a few megabytes with an odd tail, so that whole buffers and partial ones both go.
        const int size = i % 3 == 0 ? 0 : i % 3 == 1 ? 100 + i : 3 * 1024 * 1024 + 17 * i;
        QByteArray bytes(size, Qt::Uninitialized);
        // Every byte is set here, which the uninitialized array needs. The values start at i and
        // go up by 31 modulo 256 (for i = 2: 2, 33, 64), so contents mixed up between two files
        // would show.
        for (int k = 0; k < size; ++k)
            bytes[k] = char((k * 31 + i) & 0xff);
        return bytes;
    };
    // Sized once and not resized afterwards: each callback points at its element, and moving the
    // elements would leave it with a stale address.
    QList<Reply<FileMetadata>> ups(count);
    for (int i = 0; i < count; ++i) {
        const QString source = localFile(QStringLiteral("up/%1.jpg").arg(i));
        ASSERT_TRUE(writeFile(source, content(i)));
        client.upload(QStringLiteral("/Quendel/FileAttachments/%1.jpg").arg(i), source, QDateTime(), ups[i].callback());
    }
    for (Reply<FileMetadata> &up : ups)
        ASSERT_TRUE(up.wait());
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(ups[i].result) << i << ups[i].error.detail.toStdString();
        // Checked only after all the uploads have been waited for, so an extra answer delivered
        // while waiting for a later call is counted here.
        EXPECT_EQ(ups[i].answers, 1);
        EXPECT_EQ(ups[i].result->rev, sha256Hex(content(i))) << i;
        EXPECT_EQ(readFile(rootFile(QStringLiteral("Quendel/FileAttachments/%1.jpg").arg(i))), content(i)) << i;
    }

    // Back down, every other one onto a file that must be kept (no overwrite): refused, and kept whole.
    QList<Reply<FileMetadata>> downs(count);
    for (int i = 0; i < count; ++i) {
        const QString destination = localFile(QStringLiteral("down/%1.jpg").arg(i));
        // Odd numbers get an existing destination and no permission to overwrite; even ones get a
        // free name and permission. Half of the 24 downloads must therefore land and half must be
        // refused, all in the same batch.
        if (i % 2) {
            ASSERT_TRUE(writeFile(destination, "kept"));
        }
        client.download(QStringLiteral("/Quendel/FileAttachments/%1.jpg").arg(i), i % 2 == 0, destination,
                        downs[i].callback());
    }
    for (Reply<FileMetadata> &down : downs)
        ASSERT_TRUE(down.wait());
    QStringList expected;
    for (int i = 0; i < count; ++i) {
        // All the names are expected, the refused ones too, since their kept files are still in
        // the folder.
        expected << QStringLiteral("%1.jpg").arg(i);
        EXPECT_EQ(downs[i].answers, 1);
        const QByteArray got = readFile(localFile(QStringLiteral("down/%1.jpg").arg(i)));
        if (i % 2) {
            EXPECT_FALSE(downs[i].result) << i;
            EXPECT_EQ(got, QByteArrayLiteral("kept")) << i;
        } else {
            ASSERT_TRUE(downs[i].result) << i << downs[i].error.detail.toStdString();
            EXPECT_EQ(downs[i].result->rev, sha256Hex(content(i))) << i;
            EXPECT_EQ(got, content(i)) << i;
        }
    }
    // Sorted as text, as everything() returns them: 0.jpg, 1.jpg, 10.jpg, 11.jpg and so on, with
    // 2.jpg after 19.jpg.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(everything(rootFile(QStringLiteral("Quendel/FileAttachments"))), expected);
    EXPECT_EQ(everything(localFile(QStringLiteral("down"))), expected);
}

// Waits until `folder` holds `count` hidden temporary files (copies made ahead); false after a long limit.
bool waitForHiddenCopies(const QString &folder, int count)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // The pattern takes names that begin with a dot and end in ".part". QDir::Hidden is needed
        // as well, or entryList() would leave the dot names out.
        const QStringList names = QDir(folder).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
        // An exact match, so a count of 0 waits until the copies are gone. No events are run here:
        // making and removing copies has to go on without the event loop.
        if (names.size() == count)
            return true;
        if (timer.elapsed() > 30000)
            return false;
        QThread::msleep(2);
    }
}

// Copies made ahead only ever show under hidden names: the call they were made for puts them in place,
// a source changed since is copied again, a call refused by a fault leaves nothing, and a discard removes
// the copies no call took.
TEST_F(DropboxClientTest, CopiesMadeAheadAreTakenByTheirCallsOrRemoved)
{
    const QString attachments = rootFile(QStringLiteral("Quendel/FileAttachments"));
    const QStringList sources = {localFile(QStringLiteral("a.pdf")), localFile(QStringLiteral("b.jpg")),
                                 localFile(QStringLiteral("c.txt")), localFile(QStringLiteral("d.txt"))};
    for (const QString &source : sources)
        ASSERT_TRUE(writeFile(source, QFileInfo(source).fileName().toUtf8().repeated(1000)));
    auto remoteOf = [](const QString &source) {
        return QStringLiteral("/Quendel/FileAttachments/") + QFileInfo(source).fileName();
    };
    // Nothing is answered for a prepared copy, so the test can only watch the folder for it.
    // FileAttachments does not exist yet and is made along with the first copy.
    for (const QString &source : sources)
        client.prepareUpload(remoteOf(source), source);
    ASSERT_TRUE(waitForHiddenCopies(attachments, 4));
    EXPECT_TRUE(allPages(QStringLiteral("/Quendel/FileAttachments")).first().entries.isEmpty())
        << "a copy made ahead shows before its call";

    // a.pdf as prepared; b.jpg changed since; c.txt refused by a fault; d.txt never asked for.
    auto inodeOf = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    // A temporary name is a dot, the target's name, a part that varies and ".part". It has to be
    // looked up before the upload, which takes this name away.
    const QStringList preparedA = QDir(attachments).entryList({QStringLiteral(".a.pdf.*.part")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(preparedA.size(), 1);
    // Renaming a file keeps its inode, while a new copy gets another one. Finding the same number
    // under the final name later proves that the prepared copy itself was put in place.
    const ino_t preparedInode = inodeOf(attachments + QLatin1Char('/') + preparedA.first());
    // Changed after the copy was made but before the call. The prepared bytes ("b.jpg" a thousand
    // times) are now out of date and must not be published.
    ASSERT_TRUE(writeFile(sources[1], "changed since"));
    client.faults().add(FaultRule{FaultRule::Call::Upload, remoteOf(sources[2]), 0,
                                  Error::requestError(QStringLiteral("refused")), false});
    Reply<FileMetadata> a, b, c;
    client.upload(remoteOf(sources[0]), sources[0], QDateTime(), a.callback());
    client.upload(remoteOf(sources[1]), sources[1], QDateTime(), b.callback());
    client.upload(remoteOf(sources[2]), sources[2], QDateTime(), c.callback());
    ASSERT_TRUE(a.wait() && b.wait() && c.wait());
    ASSERT_TRUE(a.result) << a.error.detail.toStdString();
    ASSERT_TRUE(b.result) << b.error.detail.toStdString();
    EXPECT_FALSE(c.result);
    EXPECT_EQ(readFile(attachments + QStringLiteral("/a.pdf")), readFile(sources[0]));
    EXPECT_EQ(inodeOf(attachments + QStringLiteral("/a.pdf")), preparedInode) << "the copy made ahead was not the one used";
    EXPECT_EQ(a.result->rev, sha256Hex(readFile(sources[0])));
    EXPECT_EQ(readFile(attachments + QStringLiteral("/b.jpg")), QByteArrayLiteral("changed since"));
    EXPECT_EQ(b.result->rev, sha256Hex(QByteArrayLiteral("changed since")));
    // The copy for a.pdf took its real name, and the ones for b.jpg and c.txt were removed with
    // their calls, so one of the four is left.
    EXPECT_EQ(everything(attachments).filter(QStringLiteral(".part")).size(), 1) << "only d.txt's copy waits";

    client.discardPrepared();
    // Waited for, not checked at once, so the discard may do its removing in the background.
    ASSERT_TRUE(waitForHiddenCopies(attachments, 0));
    EXPECT_EQ(everything(attachments), (QStringList{QStringLiteral("a.pdf"), QStringLiteral("b.jpg")}));
}

// Downloads prepared from a listing land only when their calls come; the rest go with a discard, and a
// destination the caller keeps is never touched.
TEST_F(DropboxClientTest, DownloadsPreparedFromAListingLandOnlyWithTheirCalls)
{
    for (const QString &name : {QStringLiteral("x.pdf"), QStringLiteral("y.pdf"), QStringLiteral("z.pdf")})
        ASSERT_TRUE(upload(QStringLiteral("/Quendel/FileAttachments/") + name, name.toUtf8().repeated(5000)).result);
    const QString down = localFile(QStringLiteral("down"));
    ASSERT_TRUE(QDir().mkpath(down));
    ASSERT_TRUE(writeFile(down + QStringLiteral("/z.pdf"), "kept"));
    // Called for the listed entries to ask where each should go. An empty string means that
    // nothing is to be fetched for that entry, so z.pdf gets no copy. The folder name is captured
    // by value, so the function does not depend on this test's variables.
    client.prepareDownloads(QStringLiteral("/Quendel/FileAttachments"), [down](const FileMetadata &entry) {
        return entry.name == QLatin1String("z.pdf") ? QString() : down + QLatin1Char('/') + entry.name;
    });
    ASSERT_TRUE(waitForHiddenCopies(down, 2));
    // Keeps only the names that do not begin with a dot: x.pdf and y.pdf must not be visible
    // before they are asked for.
    EXPECT_EQ(everything(down).filter(QRegularExpression(QStringLiteral("^[^.]"))), QStringList{QStringLiteral("z.pdf")});

    auto x = download(QStringLiteral("/Quendel/FileAttachments/x.pdf"), down + QStringLiteral("/x.pdf"));
    ASSERT_TRUE(x.result) << x.error.detail.toStdString();
    EXPECT_EQ(readFile(down + QStringLiteral("/x.pdf")), QByteArrayLiteral("x.pdf").repeated(5000));
    EXPECT_EQ(x.result->rev, sha256Hex(QByteArrayLiteral("x.pdf").repeated(5000)));

    client.discardPrepared();
    ASSERT_TRUE(waitForHiddenCopies(down, 0));
    // y.pdf was prepared but never asked for, so its copy goes with the discard and no file of
    // that name appears.
    EXPECT_EQ(everything(down), (QStringList{QStringLiteral("x.pdf"), QStringLiteral("z.pdf")}));
    EXPECT_EQ(readFile(down + QStringLiteral("/z.pdf")), QByteArrayLiteral("kept"));
}

// A listing for names and times leaves the revisions out, on every page; asked for, they are there.
TEST_F(DropboxClientTest, AListingWithoutRevisionsGivesNamesAndTimesOnEveryPage)
{
    const QStringList names = {QStringLiteral("a.pdf"), QStringLiteral("b.jpg"), QStringLiteral("c.txt")};
    for (const QString &name : names)
        ASSERT_TRUE(writeFile(rootFile(QStringLiteral("Quendel/FileAttachments/") + name), name.toUtf8()));
    // Three names at two a page make two pages, so the choice about revisions is also seen on a
    // page fetched with a cursor.
    client.setPageSize(2);
    for (const bool hashed : {false, true}) {
        QList<ListFolderResult> pages;
        Reply<ListFolderResult> reply;
        // Called directly because the list() helper leaves the revisions argument at its default.
        client.listFolder(QStringLiteral("/Quendel/FileAttachments"), reply.callback(),
                          hashed ? DropboxClient::Revisions::Hashed : DropboxClient::Revisions::Omitted);
        ASSERT_TRUE(reply.wait());
        while (reply.result) {
            pages.append(*reply.result);
            if (!reply.result->hasMore)
                break;
            // Continuing takes only the cursor, so the choice made in the first call has to carry
            // over to the pages after it.
            reply = listMore(reply.result->cursor);
        }
        ASSERT_EQ(pages.size(), 2) << hashed;
        QStringList listed;
        for (const ListFolderResult &page : pages) {
            for (const FileMetadata &entry : page.entries) {
                listed << entry.name;
                // Without hashing the revision is empty, and a caller must not take that for a
                // folder or for a changed file. The size and the time are filled in either way.
                EXPECT_EQ(entry.rev, hashed ? sha256Hex(entry.name.toUtf8()) : QString()) << hashed;
                EXPECT_EQ(entry.size, entry.name.toUtf8().size());
                EXPECT_EQ(entry.serverModified.toSecsSinceEpoch(),
                          QFileInfo(rootFile(QStringLiteral("Quendel/FileAttachments/") + entry.name))
                              .lastModified()
                              .toSecsSinceEpoch());
            }
        }
        EXPECT_EQ(listed, names) << hashed;
    }
}

TEST(DropboxClientLifetime, AnswersDueAfterTheClientIsGoneAreDropped)
{
    QTemporaryDir root;
    // 8 MB, so that the hashing and the copying are likely to be still going on when the client is
    // deleted.
    ASSERT_TRUE(writeFile(root.path() + QStringLiteral("/Quendel/a.zip"), QByteArray(8 * 1024 * 1024, 'a')));
    QTemporaryDir local;
    // Made with new so that the client can be deleted in the middle of its work. The two folders
    // and the counter outlive it, because the work and the callbacks refer to them.
    auto *client = new DropboxClient(root.path());
    int answers = 0;
    client->getMetadata(QStringLiteral("/Quendel/a.zip"), [&](auto, const Error &) { ++answers; });
    client->download(QStringLiteral("/Quendel/a.zip"), true, local.path() + QStringLiteral("/a.zip"),
                     [&](auto, const Error &) { ++answers; });
    client->listFolder(QStringLiteral("/Quendel"), [&](auto, const Error &) { ++answers; });
    delete client;
    // The work itself still finishes (the download lands), but nobody is answered.
    ASSERT_TRUE(platform::core::waitForBackgroundWork(30000));
    // Several rounds of events give an answer that was already queued when the client went the
    // chance to show itself as a count above zero.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(QFileInfo(local.path() + QStringLiteral("/a.zip")).size(), 8 * 1024 * 1024);
}

TEST(DropboxClientNames, IgnoredNames)
{
    struct Case
    {
        const char *name;
        bool ignored;
    };
    // The words "conflicted copy" count only inside brackets: a file simply called that, or one
    // with the words after a bracket that has closed, is an ordinary file. A person's name before
    // the words or a time after the date changes nothing, and an empty name is ignored.
    const Case cases[] = {
        {"Quendel_DropBox.zip", false},
        {"photo 1.jpg", false},
        {"conflicted copy.txt", false},
        {"", true},
        {".hidden", true},
        {".Quendel_DropBox.zip.x1y2.part", true},
        {"Quendel_DropBox (conflicted copy 2026-12-11).zip", true},
        {"Quendel_DropBox (Anna's conflicted copy 2026-12-11).zip", true},
        {"Quendel_DropBox (conflicted copy 2026-12-11 101010).zip", true},
        {"notes (draft) conflicted copy list.txt", false},
        {"Quendel_DropBox.sync-conflict-20261211-120000-ABCDEFG.zip", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DropboxClient::isIgnoredName(QString::fromUtf8(c.name)), c.ignored) << c.name;
}

} // namespace

// Temporary names carry this computer's tag, so that what a stopped process of this computer left can be
// told from what another computer is still writing; names of our form are recognised with or without it.
TEST_F(DropboxClientTest, TemporaryNamesCarryTheComputersTag)
{
    struct Case
    {
        const char *name;
        const char *tag;
        bool matches;
    };
    // With a tag the part before ".part" must be the tag, a dash and something more, so
    // ".a.pdf.t1-.part" does not match "t1". An empty tag accepts any name of the form, but
    // "..part" has nothing between its dots and is refused.
    const Case cases[] = {
        {".a.pdf.t1-k3.part", "t1", true},   {".a.pdf.t2-k3.part", "t1", false}, {".a.pdf.t1-.part", "t1", false},
        {".a.pdf.k3.part", "", true},         {".a.pdf.t1-k3.part", "", true},    {"a.pdf.t1-k3.part", "t1", false},
        {".a.pdf.t1-k3.partial", "t1", false}, {"..part", "", false},             {".keep", "", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DropboxClient::isTemporaryName(QString::fromUtf8(c.name), QString::fromUtf8(c.tag)), c.matches) << c.name;

    // Static, so it applies to every client in the process. It must be set before the copy is
    // prepared, because the name is made then.
    DropboxClient::setTemporaryNameTag(QStringLiteral("t9"));
    const QString attachments = rootFile(QStringLiteral("Quendel/FileAttachments"));
    const QString source = localFile(QStringLiteral("tagged.pdf"));
    ASSERT_TRUE(writeFile(source, QByteArray("tagged").repeated(1000)));
    client.prepareUpload(QStringLiteral("/Quendel/FileAttachments/tagged.pdf"), source);
    ASSERT_TRUE(waitForHiddenCopies(attachments, 1));
    const QStringList hidden = QDir(attachments).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    // Reset as soon as the names have been read, before the next assertion can leave the test;
    // otherwise the tag would stay for the tests after it. The copy already made keeps the name it
    // was given.
    DropboxClient::setTemporaryNameTag(QString());
    ASSERT_EQ(hidden.size(), 1);
    EXPECT_TRUE(DropboxClient::isTemporaryName(hidden.first(), QStringLiteral("t9"))) << hidden.first().toStdString();
    client.discardPrepared();
}
