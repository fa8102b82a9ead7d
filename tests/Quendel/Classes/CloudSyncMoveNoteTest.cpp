// The note a computer leaves in the older store's shared folder when it moves to CloudSync: what the other
// computers read from it, and what they refuse to take from a folder another machine writes into.
#include "Classes/CloudSyncMoveNote.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST(CloudSyncMoveNoteTest, TheOtherComputerReadsTheCloudThatWasNotedAndNeverAPassword)
{
    QTemporaryDir container;
    ASSERT_TRUE(container.isValid());
    struct Case
    {
        const char *written;
        const char *read;
    };
    const Case cases[] = {
        {"sqlite:/srv/shared/cloud.sqlite", "sqlite:/srv/shared/cloud.sqlite"},
        {"postgresql://anna@db.example.org/quendel", "postgresql://anna@db.example.org/quendel"},
        {"postgresql://anna:secret@db.example.org/quendel", "postgresql://anna@db.example.org/quendel"},
        {"postgresql://anna@db.example.org/quendel?password=secret", "postgresql://anna@db.example.org/quendel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        CloudSyncMoveNote note;
        note.serviceURL = QString::fromLatin1(c.written);
        note.movedAt = QDateTime::currentDateTimeUtc();
        note.deviceName = QStringLiteral("first");
        platform::core::QDError error;
        ASSERT_TRUE(CloudSyncMoveNote::write(container.path(), note, &error)) << error.toString().toStdString();
        QFile file(QDir(container.path()).filePath(CloudSyncMoveNote::FileName));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("secret"));
        const CloudSyncMoveNote read = CloudSyncMoveNote::read(container.path());
        EXPECT_EQ(read.serviceURL, QString::fromLatin1(c.read));
        EXPECT_EQ(read.deviceName, QStringLiteral("first"));
        EXPECT_EQ(read.movedAt.toSecsSinceEpoch(), note.movedAt.toSecsSinceEpoch());
    }
}

TEST(CloudSyncMoveNoteTest, ANoteThatCannotBeTrustedReadsAsNone)
{
    QTemporaryDir container;
    ASSERT_TRUE(container.isValid());
    const QString path = QDir(container.path()).filePath(CloudSyncMoveNote::FileName);
    const QByteArray tooLong = "{\"cloudServiceURL\":\"sqlite:/x\",\"pad\":\"" + QByteArray(5000, 'a') + "\"}";
    const QByteArray cases[] = {
        "",
        "{\"cloudServiceURL\":\"sqlite:/srv/shar",                  // half arrived
        "[\"sqlite:/srv/shared/cloud.sqlite\"]",                   // not an object
        "{\"cloudServiceURL\":42}",                               // not a text
        "{\"cloudServiceURL\":\"https://example.org/steal\"}",     // no cloud service of ours
        "{\"cloudServiceURL\":\"sqlite:\"}",                       // no file
        "{\"cloudServiceURL\":\"sqlite:/a\\nFake line\"}",          // a second line to show
        tooLong,
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.left(80).toStdString());
        writeRaw(path, bytes);
        EXPECT_TRUE(CloudSyncMoveNote::read(container.path()).isNull());
    }
    EXPECT_TRUE(CloudSyncMoveNote::read(QDir(container.path()).filePath(QStringLiteral("gone"))).isNull());

    CloudSyncMoveNote note;
    note.serviceURL = QStringLiteral("ftp://example.org/");
    platform::core::QDError error;
    EXPECT_FALSE(CloudSyncMoveNote::write(container.path(), note, &error));
    EXPECT_FALSE(error.isNull());
}

} // namespace
