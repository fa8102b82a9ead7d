#include "platform/mail/MailHandoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

#include <sys/time.h>

using namespace platform::mail;

namespace {

// A stand-in for the desktop's e-mail command: it writes one argument a line and ends with the given code.
QString writeFakeCommand(const QTemporaryDir &dir, int exitCode)
{
    const QString path = dir.filePath(QStringLiteral("fake-email"));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    // Each argument ends up on its own line of args.txt beside the script, and each run overwrites
    // the last record. An argument that itself holds a newline takes several lines, which the
    // readers of the file must allow for.
    script.write(QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\nexit %2\n")
                     .arg(dir.filePath(QStringLiteral("args.txt")))
                     .arg(exitCode)
                     .toUtf8());
    // Closing flushes the text and drops the write handle; Linux refuses to execute a file that is
    // still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

class MailHandoffTest : public ::testing::Test
{
protected:
    // The command name, the delay and the opener outlive a test. The openers may also capture a
    // test's locals by reference, so one left installed would be called with dangling references
    // by a later test.
    void TearDown() override
    {
        MailHandoff::shared().setCommandName(MailHandoff::defaultCommandName());
        MailHandoff::shared().setCleanupDelayMs(MailHandoff::DefaultCleanupDelayMs);
        setUrlOpener({});
    }

    // Turns the callback into a return value by running the event loop until the callback has
    // filled the result, for at most ten seconds. On a timeout the expectation fails but the test
    // goes on with a default result.
    HandoffResult sendAndWait(const MailMessage &message)
    {
        std::optional<HandoffResult> result;
        MailHandoff::shared().send(message, [&](const HandoffResult &r) { result = r; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
        return result.value_or(HandoffResult{});
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty folder,
    // which is deleted with its contents at the end.
    QTemporaryDir dir;
};

TEST_F(MailHandoffTest, TheCommandGetsTheMessageAndItsAttachments)
{
    MailHandoff::shared().setCommandName(writeFakeCommand(dir, 0));
    const QString attachment = dir.filePath(QStringLiteral("report.csv"));
    // Opening for writing is enough to create an empty file, and the temporary closes it at the
    // end of the statement.
    QFile(attachment).open(QIODevice::WriteOnly);
    MailMessage message;
    message.recipients = {QStringLiteral("a@x.org"), QStringLiteral("b@y.org")};
    message.subject = QStringLiteral("Hello & welcome");
    message.body = QStringLiteral("Body");
    message.attachments = {attachment};
    const HandoffResult result = sendAndWait(message);
    EXPECT_EQ(result.status, HandoffStatus::Sent);
    QFile args(dir.filePath(QStringLiteral("args.txt")));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // The expected list comes from the same function that builds the arguments, so this checks
    // that they arrive whole and in order, not what they should be. The single-line body keeps one
    // argument to one line.
    EXPECT_EQ(QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              xdgEmailArguments(message));
}

TEST_F(MailHandoffTest, CommandExitCodesDecideTheResult)
{
    const struct
    {
        int exitCode;
        HandoffStatus expected;
    } cases[] = {{0, HandoffStatus::Sent}, {3, HandoffStatus::NoMailHandler}, {4, HandoffStatus::Failed}};
    for (const auto &c : cases) {
        // A folder for each case must live until the hand-off has finished, since the script and
        // its record are inside it.
        QTemporaryDir own;
        MailHandoff::shared().setCommandName(writeFakeCommand(own, c.exitCode));
        EXPECT_EQ(sendAndWait(MailMessage{}).status, c.expected) << c.exitCode;
    }
}

TEST_F(MailHandoffTest, WithoutTheCommandAMailtoUrlGoesToTheDesktop)
{
    MailHandoff::shared().setCommandName(QString());
    QList<QUrl> opened;
    // The opener captures this by reference, so changing it later changes the answer without
    // installing a new opener.
    bool accept = true;
    setUrlOpener([&](const QUrl &url) {
        opened << url;
        return accept;
    });
    MailMessage message;
    message.recipients = {QStringLiteral("a@x.org"), QStringLiteral("b@y.org")};
    message.subject = QStringLiteral("S");
    EXPECT_EQ(sendAndWait(message).status, HandoffStatus::Sent);
    ASSERT_EQ(opened.size(), 1);
    // Recipients are joined with a comma, and the body that was not set adds no parameter to the
    // query.
    EXPECT_EQ(opened.first().toString(QUrl::FullyEncoded), QStringLiteral("mailto:a@x.org,b@y.org?subject=S"));

    // A mailto URL that was accepted still counts as sent, but the status has to say that the
    // files did not go along.
    message.attachments = {dir.filePath(QStringLiteral("a.txt"))};
    EXPECT_EQ(sendAndWait(message).status, HandoffStatus::SentWithoutAttachments);

    // A refusal outranks the lost attachments: the message still has one, yet the result is
    // NoMailHandler.
    accept = false;
    EXPECT_EQ(sendAndWait(message).status, HandoffStatus::NoMailHandler);

    // A command that is not on PATH is the same as none.
    MailHandoff::shared().setCommandName(QStringLiteral("no-such-email-command-here"));
    accept = true;
    EXPECT_EQ(sendAndWait(MailMessage{}).status, HandoffStatus::Sent);
}

TEST_F(MailHandoffTest, EachHandOffCleansOnlyItsOwnFilesAfterTheDelay)
{
    MailHandoff::shared().setCommandName(QString());
    setUrlOpener([](const QUrl &) { return true; });
    // Long enough for the second hand-off to happen before the first clean-up is due, and short
    // enough to wait for.
    MailHandoff::shared().setCleanupDelayMs(300);
    auto makeFile = [&](const QString &name) {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    };
    MailMessage first;
    first.attachments = {makeFile(QStringLiteral("first.txt"))};
    first.cleanupAttachments = true;
    // The clean-up flag stays at its default here, so this file must outlast both passes.
    MailMessage kept;
    kept.attachments = {makeFile(QStringLiteral("kept.txt"))};
    sendAndWait(first);
    sendAndWait(kept);
    // With the first hand-off at 0 ms and the second at about 150 ms, the clean-ups fall due at
    // about 300 ms and 450 ms.
    QTest::qWait(150);
    MailMessage second;
    second.attachments = {makeFile(QStringLiteral("second.txt"))};
    second.cleanupAttachments = true;
    sendAndWait(second);
    // The first pass takes only the first file, although the second exists when it runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(first.attachments.first()); }, 2000));
    // This must follow the wait directly, as only about 150 ms remain before the second file goes
    // too.
    EXPECT_TRUE(QFile::exists(second.attachments.first()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(second.attachments.first()); }, 2000));
    EXPECT_TRUE(QFile::exists(kept.attachments.first()));
}

TEST_F(MailHandoffTest, ABodyTooLongForTheCommandLineGoesAsAnAttachedTextFile)
{
    MailHandoff::shared().setCommandName(writeFakeCommand(dir, 0));
    MailHandoff::shared().setCleanupDelayMs(300);
    const qsizetype limit = MailHandoff::MaxBodyArgumentBytes;
    // The limit counts UTF-8 bytes, not characters: limit / 2 + 1 letters of two bytes each pass
    // it with about half as many characters. The long report is 8000 lines of 19 bytes, 152000 in
    // all, against 131072 for 128 KiB. The file name comes from the subject, with the slash turned
    // into a dash and the newline into a space, or is Message.txt when there is no subject.
    const struct
    {
        const char *what;
        QString subject;
        QString body;
        QString fileName; // empty: the body stays on the command line
    } cases[] = {
        {"a short body", QStringLiteral("Report"), QStringLiteral("Di Gu\nNote"), QString()},
        {"a body just at the limit", QStringLiteral("Report"), QString(limit, QLatin1Char('a')), QString()},
        // Past any one argument the system takes (128 KiB): the command could not even start.
        {"a long report", QStringLiteral("Quendel - Exported Data on 11 Dec"),
         QStringLiteral("Line of the report\n").repeated(8000), QStringLiteral("Quendel - Exported Data on 11 Dec.txt")},
        {"a body over the limit only in its UTF-8 bytes", QStringLiteral("a/b\nc"),
         QString(limit / 2 + 1, QChar(0x00EB)), QStringLiteral("a-b c.txt")},
        {"no subject", QString(), QString(limit + 1, QLatin1Char('x')), QStringLiteral("Message.txt")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a hand-off that never ran the command could pass on the record of the case
        // before.
        QFile::remove(dir.filePath(QStringLiteral("args.txt")));
        MailMessage message;
        message.recipients = {QStringLiteral("a@x.org")};
        message.subject = c.subject;
        message.body = c.body;
        EXPECT_EQ(sendAndWait(message).status, HandoffStatus::Sent);
        QFile args(dir.filePath(QStringLiteral("args.txt")));
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        const QByteArray recorded = args.readAll();
        // Every argument the command got is short enough for any command it passes them on to.
        for (const QByteArray &argument : recorded.split('\n'))
            EXPECT_LE(argument.size(), limit);
        if (c.fileName.isEmpty()) {
            // The short body contains a newline and so fills two recorded lines; joining and
            // splitting the expected arguments gives them the same shape.
            EXPECT_EQ(QString::fromUtf8(recorded).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                      xdgEmailArguments(message).join(QLatin1Char('\n')).split(QLatin1Char('\n'), Qt::SkipEmptyParts));
            continue;
        }
        const QStringList lines = QString::fromUtf8(recorded).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Values are found as the line after their flag, which still works when a subject with a
        // newline has shifted the lines.
        const qsizetype body = lines.indexOf(QStringLiteral("--body"));
        ASSERT_GE(body, 0);
        EXPECT_EQ(lines.at(body + 1), MailHandoff::bodyInAttachmentNote(c.fileName));
        const qsizetype attach = lines.indexOf(QStringLiteral("--attach"));
        ASSERT_GE(attach, 0);
        const QString attached = lines.at(attach + 1);
        EXPECT_EQ(QFileInfo(attached).fileName(), c.fileName);
        EXPECT_EQ(lines.last(), QStringLiteral("mailto:a@x.org"));
        // The copy has to be read within the 300 ms clean-up delay.
        QFile text(attached);
        ASSERT_TRUE(text.open(QIODevice::ReadOnly));
        EXPECT_EQ(text.readAll(), c.body.toUtf8());
        text.close();
        // The copy goes a while after the hand-off, with the folder made for it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(attached); }, 3000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(QFileInfo(attached).absolutePath()); }, 3000));
    }
}

// A run that ends before its copies' clean-up leaves them in the temporary folder; a later start removes those
// that are long past any mail program's use, and nothing else.
TEST_F(MailHandoffTest, CopiesAnEarlierRunLeftBehindAreRemovedOnceTheyAreOld)
{
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-2 * MailHandoff::LeftoverAgeSecs);
    // Rows with a matching name but a fresh date are kept for their age alone, and the old rows
    // with near-miss names are kept for their name alone, so each condition is tested by itself.
    const struct
    {
        const char *name;
        bool folder;
        bool aged;
        bool removed;
    } cases[] = {
        {"Quendel Map Ab12Cd.png", false, true, true},
        {"Quendel Map Ab12Ce.png", false, false, false}, // perhaps still being read by the mail program
        {"quendel-file-Xy34Zw", true, true, true},
        {"mail-body-Qr56St", true, true, true},
        {"mail-body-Qr56Su", true, false, false},
        {"Quendel Map notes.png", false, true, false}, // not a name the program makes
        {"Quendel Map Ab12Cd.png.txt", false, true, false},
        {"quendel-files", true, true, false},
        {"photo.png", false, true, false},
    };
    for (const auto &c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        QString file = path;
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(path));
            file = QDir(path).filePath(QStringLiteral("Report.pdf"));
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("copy");
        f.close();
        if (c.aged) {
            // Times are set back only after the file is written, because creating a file inside a
            // folder renews the folder's own modification time. For a plain file both entries are
            // the same path.
            for (const QString &p : {file, path}) {
                const timeval times[2] = {{old.toSecsSinceEpoch(), 0}, {old.toSecsSinceEpoch(), 0}};
                ASSERT_EQ(::utimes(QFile::encodeName(p).constData(), times), 0) << p.toStdString();
            }
        }
    }
    // Counted from the table, which gives 3 of the 9 rows, so the returned number and the state on
    // disk are checked separately.
    int expected = 0;
    for (const auto &c : cases)
        expected += c.removed ? 1 : 0;
    EXPECT_EQ(MailHandoff::removeLeftoverCopies(dir.path()), expected);
    for (const auto &c : cases)
        EXPECT_NE(QFileInfo::exists(dir.filePath(QString::fromLatin1(c.name))), c.removed) << c.name;
    // A folder that does not exist counts as nothing removed.
    EXPECT_EQ(MailHandoff::removeLeftoverCopies(dir.filePath(QStringLiteral("no such folder"))), 0);
}

// A copy of an attachment handed on in a folder of its own leaves no empty folder behind.
TEST_F(MailHandoffTest, ACopyInAFolderOfItsOwnGoesWithTheFolder)
{
    MailHandoff::shared().setCommandName(QString());
    setUrlOpener([](const QUrl &) { return true; });
    MailHandoff::shared().setCleanupDelayMs(100);
    const QString folder = dir.filePath(QStringLiteral("quendel-file-Ab12Cd"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString copy = QDir(folder).filePath(QStringLiteral("Report.pdf"));
    QFile f(copy);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    MailMessage message;
    // Only the file is listed, so removing the folder around it is left to the clean-up.
    message.attachments = {copy};
    message.cleanupAttachments = true;
    sendAndWait(message);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(folder); }, 3000));
    // The parent is empty by now as well, yet it must stay: removal stops at the folder made for
    // the copy.
    EXPECT_TRUE(QFileInfo::exists(dir.path()));
}

} // namespace
