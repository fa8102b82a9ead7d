#pragma once

#include "platform/mail/MailMessage.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace platform::mail {

// Hands a URL (tel:, mailto:, ...) to the program the desktop has for it; false when none took it.
// Tests replace the opener to see what would be handed on.
using UrlOpener = std::function<bool(const QUrl &url)>;
bool openUrl(const QUrl &url);
// Null restores the desktop's own opener.
void setUrlOpener(UrlOpener opener);

// The one way the program hands an e-mail to the user's mail program. The desktop's e-mail command (found on
// PATH each time) takes subject, body, recipients and attachments; without it a mailto: URL goes to the
// desktop, which cannot carry attachments. Main thread only.
class MailHandoff : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultCleanupDelayMs = 8000;
    // A mail program that stays in the foreground keeps the command running: after this long the message
    // counts as handed on.
    static constexpr int LauncherGraceMs = 4000;
    // The longest body (in UTF-8 bytes) handed on the command line. The system refuses any one argument
    // over 128 KiB, and the desktop's command may pass the body on percent-encoded (up to three bytes for
    // one), so a longer body travels as an attached text file instead.
    static constexpr qsizetype MaxBodyArgumentBytes = 32 * 1024;
    // The body of a message whose text went into an attached file named `fileName`.
    static QString bodyInAttachmentNote(const QString &fileName)
    {
        return QStringLiteral("The text of this message is in the attached file \"%1\".").arg(fileName);
    }

    static MailHandoff &shared();

    using Completion = std::function<void(const HandoffResult &result)>;
    // Hands the message on; `done` runs once, on the main thread, when the mail program took it or refused
    // it. Attachments marked for clean-up are removed `cleanupDelayMs()` after this hand-off ended, whether
    // it succeeded or not; files of other hand-offs are not touched.
    void send(const MailMessage &message, Completion done = {});

    // Removes the files once the clean-up delay has passed (files dragged out to other programs).
    void scheduleCleanup(const QStringList &files);

    // The names the program gives the copies it hands to other programs in the temporary folder: a printed
    // map's picture, and folders holding a copy of an attachment or a message's text.
    static inline const QString MapPictureNamePattern = QStringLiteral("Quendel Map ??????.png");
    static inline const QString FileCopyFolderPattern = QStringLiteral("quendel-file-??????");
    static inline const QString BodyFolderPattern = QStringLiteral("mail-body-??????");
    // A program that ends before a copy's clean-up leaves the copy behind. Removes, from `folder`, such copies
    // last changed more than `minimumAgeSecs` ago (long after any mail program took them); blocking, for a
    // worker. Returns how many it removed.
    static int removeLeftoverCopies(const QString &folder, qint64 minimumAgeSecs = LeftoverAgeSecs);
    static constexpr qint64 LeftoverAgeSecs = 3600;

    // The command's name or path; empty means never use a command (always the mailto: URL).
    QString commandName() const { return m_commandName; }
    void setCommandName(const QString &name) { m_commandName = name; }
    static QString defaultCommandName() { return QStringLiteral("xdg-email"); }
    int cleanupDelayMs() const { return m_cleanupDelayMs; }
    void setCleanupDelayMs(int ms) { m_cleanupDelayMs = ms; }

signals:
    // After each hand-off, with its result (for the log and for tests).
    void handedOff(const platform::mail::MailMessage &message, const platform::mail::HandoffResult &result);

private:
    MailHandoff() = default;
    // The message as the command can take it: a body too long for one argument written into a temporary
    // text file that goes as an attachment; `bodyFile` is that file (empty when the body stays). False with
    // `error` when the file could not be written.
    static bool withLongBodyAttached(MailMessage &message, QString *bodyFile, QString *error);
    void finish(const MailMessage &message, const HandoffResult &result, const Completion &done);

    QString m_commandName = defaultCommandName();
    int m_cleanupDelayMs = DefaultCleanupDelayMs;
};

} // namespace platform::mail
