/*
 * Turns dropped, pasted or listed files and mail messages into attachment records and collects the
 * names of those that could not be added. The import functions reduce their input to items with a
 * cleaned name, and one shared routine does the rest in two stages. A worker picks the stored
 * names, notes them on disk and places the files; the context's queue then looks the contact up
 * again, makes the records, drops the note and calls the completion. Helpers clean names, read a
 * message's subject and word the failure alert.
 */
#include "Classes/FileDropImport.h"

#include "Classes/QDAlertDisplayMac.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/PendingFileRemovals.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"

#include "platform/store/ManagedObjectContext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <memory>
#include <optional>

using platform::core::QDError;
using platform::store::ManagedObjectContext;
using ContextPtr = FileDropImport::ContextPtr;

namespace {

bool isUnwanted(QChar c)
{
    // The two separators are tested by value because they have Unicode categories of their own,
    // which the category tests do not cover.
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           c.category() == QChar::Other_Surrogate || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// The longest front part of `text` whose UTF-8 takes at most `bytes`, never cutting a surrogate pair.
QString leftByUtf8(const QString &text, int bytes)
{
    int used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        // Advances by whole code points, so a pair is measured and kept as one unit. With a limit
        // of 2 bytes, "aé" yields "a": 1 byte is used, and the 2 bytes of "é" would make 3.
        const qsizetype step = text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
        const int size = int(text.mid(end, step).toUtf8().size());
        if (used + size > bytes)
            break;
        used += size;
        end += step;
    }
    return text.left(end);
}

// The text of one RFC 2047 encoded word's payload.
QString decodeWord(const QString &charset, const QString &encoding, const QString &payload)
{
    QByteArray bytes;
    if (encoding.compare(QLatin1String("B"), Qt::CaseInsensitive) == 0) {
        bytes = QByteArray::fromBase64(payload.toLatin1());
    } else {
        QByteArray raw = payload.toLatin1();
        // Underscores stand for spaces in the Q encoding. They are replaced before the hex escapes
        // are read, so an escaped underscore, "=5F", stays an underscore.
        raw.replace('_', ' ');
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // An escape needs two hex digits after the "="; a cut-off or malformed one is kept as
            // literal text instead of failing the whole word.
            if (raw.at(i) == '=' && i + 2 < raw.size()) {
                bool ok = false;
                const int value = raw.mid(i + 1, 2).toInt(&ok, 16);
                if (ok) {
                    bytes.append(char(value));
                    i += 2;
                    continue;
                }
            }
            bytes.append(raw.at(i));
        }
    }
    QStringDecoder decoder(charset.toLatin1().constData());
    // A charset name the decoder does not know still gives a readable result: each byte becomes
    // one Latin-1 character.
    if (!decoder.isValid())
        return QString::fromLatin1(bytes);
    return decoder.decode(bytes);
}

// Replaces each encoded word by its text and copies what lies between unchanged. For
// "=?utf-8?Q?Caf=C3=A9?= menu" the word gives "Café", the rest is copied after the loop, and the
// result is "Café menu".
QString decodeHeader(const QString &value)
{
    static const QRegularExpression word(QStringLiteral("=\\?([^?]+)\\?([BbQq])\\?([^?]*)\\?="));
    static const QRegularExpression gap(QStringLiteral("(\\?=)\\s+(=\\?)"));
    QString joined = value;
    // White space between two encoded words is not part of the text.
    joined.replace(gap, QStringLiteral("\\1\\2"));
    QString out;
    qsizetype at = 0;
    QRegularExpressionMatchIterator it = word.globalMatch(joined);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += joined.mid(at, match.capturedStart() - at);
        out += decodeWord(match.captured(1), match.captured(2), match.captured(3));
        at = match.capturedEnd();
    }
    out += joined.mid(at);
    return out;
}

// The general error for an item that failed without a more exact one.
QDError stagingError(const QString &name)
{
    return QDError::withDescription(QuendelErrorDomain, FileAttachments::SaveError,
                                    QStringLiteral("There was a problem saving this file %1. Please try later").arg(name));
}

// One file of an import: where it comes from (a file, or data such as a dropped message), the name the user
// knows it by, and, once it is in the attachments folder, the name it is stored under.
struct Item
{
    QString shownName;
    // When empty, the item's content is in the bytes instead.
    QString source;
    QByteArray bytes;
    // Stays empty when the item has nothing usable to store, which later makes it count as failed.
    QString storedName;
    bool placed = false;
};

Item fileItem(const QString &path)
{
    Item item;
    // The path is kept as given, since it must still open the user's file; only the shown name is
    // cleaned.
    item.source = path;
    item.shownName = FileDropImport::sanitizedFileName(QFileInfo(path).fileName());
    return item;
}

// The copies, which take as long as the files are large, run on a worker; the records are made and saved on
// the context's queue. Each file is saved on its own.
void importItems(QList<Item> items, Person *person, const ContextPtr &context,
                 std::function<void(const FileDropImport::Result &)> done)
{
    // Without a context nothing can be saved, so each item is reported as failed, and the
    // completion runs at once on the caller's thread. It is called without a test here and below,
    // so callers must pass one.
    if (!context) {
        FileDropImport::Result result;
        for (const Item &item : items) {
            result.failedNames << item.shownName;
            result.lastError = stagingError(item.shownName);
        }
        done(result);
        return;
    }
    // Held by its identifier: the contact may be deleted while the files are copied.
    const std::optional<platform::store::ManagedObjectID> personID =
        person ? std::optional(person->objectID()) : std::nullopt;
    platform::core::detail::runOnWorker([items = std::move(items), personID, context,
                                         done = std::move(done)]() mutable {
        // Every file is named on the disk before it lands in the folder: a program stopped before its record is
        // saved leaves the next start a note of the files no record will name.
        PendingFileRemovals::NamedFiles files;
        for (Item &item : items) {
            // Folders, missing files and null data are skipped here. They get no stored name, so
            // they are neither noted nor placed, and end among the failed names.
            if (item.source.isEmpty() ? item.bytes.isNull() : !QFileInfo(item.source).isFile())
                continue;
            item.storedName = FileAttachments::uniqueStoredName(item.shownName);
            files.append({FileAttachments::EntityName, item.storedName});
        }
        const QString note = PendingFileRemovals::note(files, true);
        for (Item &item : items)
            item.placed = !item.storedName.isEmpty() &&
                          FileAttachments::placeFileForAttachment(item.source, item.bytes, item.storedName);
        // Records belong to the context's queue, so the outcome of the copying is carried there by
        // value.
        context->perform([items = std::move(items), personID, context, note, done = std::move(done)] {
            FileDropImport::Result result;
            // Null has two meanings, told apart by the identifier: no contact was asked for, in
            // which case the files are still attached, or the contact is gone, in which case none
            // is.
            Person *person = personID ? dynamic_cast<Person *>(context->existingObjectWithID(*personID)) : nullptr;
            for (const Item &item : items) {
                QDError error;
                if (item.placed && (person || !personID) &&
                    FileAttachments::attachPlacedFile(item.storedName, item.shownName, person, context.get(), &error)) {
                    ++result.added;
                    continue;
                }
                // The contact went while the files were copied: its files go too.
                if (item.placed && personID && !person)
                    QFile::remove(SharedSettingController::sharedSettings().pathForAttachmentWithName(item.storedName));
                result.failedNames << item.shownName;
                // Only the last error is kept, while the list of names holds each failure.
                result.lastError = error ? error : stagingError(item.shownName);
            }
            // Dropped only after the loop, when each placed file has had its attempt at a record;
            // earlier, a stop in between would leave files that neither a record nor the note
            // names.
            PendingFileRemovals::forget(note);
            done(result);
        });
    });
}

} // namespace

QString FileDropImport::sanitizedFileName(const QString &name, const QString &fallback)
{
    QString clean;
    clean.reserve(name.size());
    for (QChar c : name) {
        if (isUnwanted(c))
            continue;
        clean += c == QLatin1Char('/') || c == QLatin1Char('\\') ? QLatin1Char('_') : c;
    }
    // Trimming follows the dropping of characters, so a name made only of controls and spaces ends
    // up empty and takes the fallback.
    clean = clean.trimmed();
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String(".."))
        return fallback;
    // The limit counts UTF-8 bytes, not characters, as the file system does.
    if (clean.toUtf8().size() <= MaxNameBytes)
        return clean;
    const QFileInfo info(clean);
    QString extension = info.suffix();
    // An overlong suffix is more likely text after a dot than a file type, so it is cut like the
    // rest of the name.
    if (extension.size() > MaxExtensionLength || extension.size() == clean.size() - 1)
        extension.clear();
    const QString dotted = extension.isEmpty() ? QString() : QLatin1Char('.') + extension;
    QString base = extension.isEmpty() ? clean : clean.left(clean.size() - dotted.size());
    // The extension's bytes are set aside first. For 300 ASCII letters and ".pdf", 4 bytes are
    // reserved, the base is cut to 196, and the result has exactly 200.
    base = leftByUtf8(base, MaxNameBytes - int(dotted.toUtf8().size())).trimmed();
    if (base.isEmpty())
        return fallback;
    return base + dotted;
}

QStringList FileDropImport::localFilePaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        // Whether the path exists or is a folder is not checked here; the import does that on its
        // worker.
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

bool FileDropImport::canImport(const QMimeData *data)
{
    // Looks only at what the data offer, so a true answer does not promise that the import will
    // succeed.
    return data && (!localFilePaths(data).isEmpty() || data->hasFormat(MessageMimeType));
}

QString FileDropImport::mailMessageFileName(const QByteArray &message)
{
    // The header ends at the first empty line; continuation lines start with white space.
    const QString text = QString::fromLatin1(message.left(64 * 1024));
    QString subject;
    bool inSubject = false;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\\r?\\n")));
    for (const QString &line : lines) {
        if (line.isEmpty())
            break;
        // A folded subject is joined with single spaces; those that fall between two encoded words
        // are removed again when the header is decoded.
        if (inSubject && (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t')))) {
            subject += QLatin1Char(' ') + line.trimmed();
            continue;
        }
        inSubject = false;
        if (line.startsWith(QLatin1String("Subject:"), Qt::CaseInsensitive)) {
            subject = line.mid(8).trimmed();
            inSubject = true;
        }
    }
    // Decoding comes before cleaning, because an encoded subject can hold separators or line
    // breaks that show only once decoded.
    const QString decoded = decodeHeader(subject).simplified();
    const QString base = sanitizedFileName(decoded, DefaultMessageName);
    // Cleaned a second time because the added extension can pass the limit: a 200-byte base
    // becomes 204 bytes, and its base is then cut to 196 so that ".eml" survives.
    return sanitizedFileName(base + QLatin1Char('.') + MessageExtension);
}

void FileDropImport::importMimeData(const QMimeData *data, Person *person, const ContextPtr &context,
                                    std::function<void(const Result &)> done)
{
    QList<Item> items;
    if (data) {
        // Files and a message in the same data are both imported. With neither, the list stays
        // empty and the completion still runs, with nothing added and nothing failed.
        for (const QString &path : localFilePaths(data))
            items.append(fileItem(path));
        if (data->hasFormat(MessageMimeType)) {
            Item message;
            message.bytes = data->data(MessageMimeType);
            message.shownName = mailMessageFileName(message.bytes);
            // An empty message is left out altogether, so it is not reported as a failure.
            if (!message.bytes.isEmpty())
                items.append(message);
        }
    }
    importItems(std::move(items), person, context, std::move(done));
}

void FileDropImport::importPaths(const QStringList &paths, Person *person, const ContextPtr &context,
                                 std::function<void(const Result &)> done)
{
    QList<Item> items;
    for (const QString &path : paths)
        items.append(fileItem(path));
    importItems(std::move(items), person, context, std::move(done));
}

QString FileDropImport::failureMessage(const Result &result)
{
    // An empty text means there is nothing to report.
    if (result.failedNames.isEmpty())
        return QString();
    if (result.failedNames.size() == 1)
        return QStringLiteral("The file \"%1\" could not be added. Please try again later.").arg(result.failedNames.first());
    return QStringLiteral("These files could not be added:\n%1\nPlease try again later.")
        .arg(result.failedNames.join(QLatin1Char('\n')));
}

void FileDropImport::reportFailures(const Result &result, QWidget *window)
{
    if (result.ok())
        return;
    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), failureMessage(result), window);
}
