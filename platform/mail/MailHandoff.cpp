#include "platform/mail/MailHandoff.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

#include <unistd.h>

namespace platform::mail {

namespace {

UrlOpener &urlOpenerSlot()
{
    static UrlOpener opener;
    return opener;
}

// The command's exit codes for "no program can do it" (a tool or a handler is missing).
bool meansNoHandler(int exitCode)
{
    return exitCode == 3 || exitCode == 127;
}

} // namespace

bool openUrl(const QUrl &url)
{
    if (!url.isValid())
        return false;
    if (const UrlOpener &opener = urlOpenerSlot())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void setUrlOpener(UrlOpener opener)
{
    urlOpenerSlot() = std::move(opener);
}

MailHandoff &MailHandoff::shared()
{
    static MailHandoff *handoff = new MailHandoff;
    return *handoff;
}

void MailHandoff::send(const MailMessage &message, Completion done)
{
    const QString command = m_commandName.isEmpty() ? QString()
        : QFileInfo(m_commandName).isAbsolute()     ? m_commandName
                                                    : QStandardPaths::findExecutable(m_commandName);
    if (command.isEmpty() || !QFileInfo(command).isExecutable()) {
        HandoffResult result;
        if (openUrl(mailtoUrl(message))) {
            // A mailto: address cannot carry files.
            result.status = message.attachments.isEmpty() ? HandoffStatus::Sent : HandoffStatus::SentWithoutAttachments;
        } else {
            result.status = HandoffStatus::NoMailHandler;
            result.detail = QStringLiteral("no program opens mailto: addresses");
        }
        finish(message, result, done);
        return;
    }

    MailMessage handed = message;
    QString bodyFile;
    QString writeError;
    if (!withLongBodyAttached(handed, &bodyFile, &writeError)) {
        finish(message, {HandoffStatus::Failed, writeError}, done);
        return;
    }
    if (!bodyFile.isEmpty()) {
        // The copy is ours alone: it goes after the hand-off like any temporary attachment, with its folder.
        QTimer::singleShot(m_cleanupDelayMs, this, [bodyFile] {
            QFile::remove(bodyFile);
            QDir().rmdir(QFileInfo(bodyFile).absolutePath());
        });
    }

    // The process object lives until the command ends, also past the grace time: a mail program in the
    // foreground must not be ended with us. It is not parented, so quitting the program leaves it running.
    auto *process = new QProcess;
    process->setProgram(command);
    process->setArguments(xdgEmailArguments(handed));
    process->setProcessChannelMode(QProcess::MergedChannels);
    auto reported = std::make_shared<bool>(false);
    auto report = [this, message, done, reported](const HandoffResult &result) {
        if (*reported)
            return;
        *reported = true;
        finish(message, result, done);
    };
    QObject::connect(process, &QProcess::finished, process, [process, report](int exitCode, QProcess::ExitStatus status) {
        HandoffResult result;
        const QString output = QString::fromLocal8Bit(process->readAll()).trimmed();
        if (status == QProcess::NormalExit && exitCode == 0) {
            result.status = HandoffStatus::Sent;
        } else {
            result.status = status == QProcess::NormalExit && meansNoHandler(exitCode) ? HandoffStatus::NoMailHandler
                                                                                        : HandoffStatus::Failed;
            result.detail = QStringLiteral("exit %1: %2").arg(exitCode).arg(output);
        }
        report(result);
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        report({HandoffStatus::NoMailHandler, process->errorString()});
        process->deleteLater();
    });
    QPointer<QProcess> watched(process);
    QTimer::singleShot(LauncherGraceMs, this, [watched, report] {
        if (watched && watched->state() == QProcess::Running)
            report({HandoffStatus::Sent, QStringLiteral("the mail program is still starting")});
    });
    process->start();
}

bool MailHandoff::withLongBodyAttached(MailMessage &message, QString *bodyFile, QString *error)
{
    bodyFile->clear();
    const QByteArray body = message.body.toUtf8();
    if (body.size() <= MaxBodyArgumentBytes)
        return true;
    // The file is named after the subject, so the mail program shows what it holds.
    QString name = cleanSubject(message.subject).simplified();
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name = name.left(80).trimmed();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name = QStringLiteral("Message");
    name += QStringLiteral(".txt");

    QTemporaryDir folder(QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                             .filePath(QStringLiteral("mail-body-XXXXXX")));
    if (!folder.isValid()) {
        *error = QStringLiteral("cannot make a folder for the message text: %1").arg(folder.errorString());
        return false;
    }
    const QString path = folder.filePath(name);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
        *error = QStringLiteral("cannot write the message text to %1: %2").arg(path, file.errorString());
        return false;
    }
    folder.setAutoRemove(false);
    message.body = bodyInAttachmentNote(name);
    message.attachments.prepend(path);
    *bodyFile = path;
    return true;
}

void MailHandoff::finish(const MailMessage &message, const HandoffResult &result, const Completion &done)
{
    if (message.cleanupAttachments && !message.attachments.isEmpty())
        scheduleCleanup(message.attachments);
    emit handedOff(message, result);
    if (done)
        done(result);
}

void MailHandoff::scheduleCleanup(const QStringList &files)
{
    if (files.isEmpty())
        return;
    // Each call removes only its own files: a later hand-off's copies get their own full delay.
    QTimer::singleShot(m_cleanupDelayMs, this, [files] {
        for (const QString &file : files) {
            if (QFileInfo(file).isFile())
                QFile::remove(file);
            // A copy made in a folder of its own takes the folder along, once nothing else is in it.
            const QFileInfo folder(QFileInfo(file).absolutePath());
            if (QDir::match(FileCopyFolderPattern, folder.fileName()) || QDir::match(BodyFolderPattern, folder.fileName()))
                QDir().rmdir(folder.absoluteFilePath());
        }
    });
}

int MailHandoff::removeLeftoverCopies(const QString &folder, qint64 minimumAgeSecs)
{
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return 0;
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-minimumAgeSecs);
    int removed = 0;
    const auto old = [&](const QFileInfo &entry) { return entry.lastModified().toUTC() < before; };
    for (const QFileInfo &entry : dir.entryInfoList({MapPictureNamePattern}, QDir::Files | QDir::Hidden)) {
        if (!entry.isSymLink() && entry.ownerId() == ::getuid() && old(entry) && QFile::remove(entry.absoluteFilePath()))
            ++removed;
    }
    for (const QFileInfo &entry :
         dir.entryInfoList({FileCopyFolderPattern, BodyFolderPattern}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        // Another user's folder cannot be ours (and could not be removed anyway); a link is never followed.
        if (entry.isSymLink() || entry.ownerId() != ::getuid() || !old(entry))
            continue;
        if (QDir(entry.absoluteFilePath()).removeRecursively())
            ++removed;
    }
    return removed;
}

} // namespace platform::mail
