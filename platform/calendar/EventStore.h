#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class QFileSystemWatcher;
class QTimer;


namespace platform::calendar {

// One event of a calendar folder. `externalIdentifier` is the event's UID, the same wherever the folder is
// seen; `eventIdentifier` is "<calendar>/<UID>", this store's own.
struct Event
{
    QString eventIdentifier;
    QString externalIdentifier;
    QString calendarIdentifier;
    QString title;
    QDateTime startDate;
    QDateTime endDate;
    QString notes;
    QString location;
    QDateTime creationDate;
    QDateTime lastModifiedDate;
};

struct Calendar
{
    static constexpr int BirthdayType = 4;
    static constexpr int LocalType = 0;

    QString calendarIdentifier;
    QString title;
    bool allowsContentModifications = false;
    int type = LocalType;
};

// Calendars as folders of iCalendar files in the vdir layout: the root holds one folder per calendar (its
// name is the calendar's identifier, its "displayname" file the title), each event is "<UID>.ics" in its
// calendar's folder, read and written with libical and always replaced whole through a temporary file. Other
// programs may change the folders at any time: the store notices it and says so with storeChanged(); the
// folders are looked over on a worker thread, so a slow or hostile folder never holds up the caller's thread.
// Other programs may also name a file otherwise than by its UID; such a file is found by the UID it holds
// and kept under its own name. A file is rewritten only when one of our fields of its event changes, so the
// files of other programs stay as they wrote them until the user changes that event.
// Only regular files of at most MaximumFileSize bytes are read: a link to a device or a pipe, or a huge
// file, is no event.
// Every operation takes the store's lock, so the main thread and a background queue may share one store.
class EventStore : public QObject
{
    Q_OBJECT
public:
    enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
    static inline const QString DefaultCalendarIdentifier = QStringLiteral("calendar");
    static inline const QString DefaultCalendarTitle = QStringLiteral("Calendar");
    static inline const QString DisplayNameFile = QStringLiteral("displayname");
    static inline const QString ReadOnlyFile = QStringLiteral("read-only");
    static constexpr qint64 MaximumFileSize = 16LL * 1024 * 1024;

    explicit EventStore(const QString &rootPath, QObject *parent = nullptr);
    ~EventStore() override;

    // Authorized when the root is a folder the program may read and write; Denied when it exists but may not
    // be written; NotDetermined when there is no such folder yet.
    static AuthorizationStatus authorizationStatus(const QString &rootPath);
    // Makes the root (with a first calendar when it has none); true when access is then authorised.
    static bool requestAccess(const QString &rootPath, QString *error = nullptr);

    QString rootPath() const { return m_root; }
    QList<Calendar> calendars() const;
    std::optional<Calendar> calendarWithIdentifier(const QString &identifier) const;
    // The first writable calendar by identifier; made when there is none.
    std::optional<Calendar> defaultCalendarForNewEvents();

    // By "<calendar>/<UID>" or by UID alone.
    std::optional<Event> eventWithIdentifier(const QString &identifier) const;
    // Events that overlap [start, end] in the given calendars (all when empty). A repeating event is listed
    // once for each of its occurrences in the window, with that occurrence's times.
    QList<Event> events(const QDateTime &start, const QDateTime &end, const QStringList &calendarIdentifiers = {}) const;
    // Writes the event. A new event (no identifier) gets a UID and its creation date; an existing file keeps
    // what it holds beyond our fields. False with a reason when the calendar may not be written.
    bool saveEvent(Event &event, QString *error = nullptr);
    bool removeEvent(const Event &event, QString *error = nullptr);

    // The path of an event's file: the file that holds its UID, or "<UID>.ics" for one not written yet.
    QString filePathForEvent(const Event &event) const;
    // Reads one file; nothing for a damaged file, one without an event, or one that is no regular file or
    // too large. An event without a UID is known by the file's name.
    static std::optional<Event> readEventFile(const QString &path, const QString &calendarIdentifier);
    // The master event of an iCalendar text. `fallbackIdentifier` stands in for a missing UID (none when empty).
    static std::optional<Event> eventFromData(const QByteArray &data, const QString &calendarIdentifier,
                                              const QString &fallbackIdentifier = QString());
    // The occurrences of the text's event that overlap [start, end]: the event itself when it does not repeat.
    static QList<Event> occurrencesFromData(const QByteArray &data, const QString &calendarIdentifier,
                                            const QDateTime &start, const QDateTime &end,
                                            const QString &fallbackIdentifier = QString());
    // The text of a file holding `event`: `existing` (the file's current text, may be empty) with our fields
    // set from the event and everything else kept. When none of our fields differs, `existing` itself comes
    // back and *changed is false. Empty when the result would not read back as the event (a file whose
    // text libical cannot write back whole): such a file must be left alone.
    static QByteArray dataForEvent(const Event &event, const QByteArray &existing, const QDateTime &now,
                                   bool *changed = nullptr);
    // The bytes of a regular file of at most MaximumFileSize bytes; nothing for anything else.
    static std::optional<QByteArray> readRegularFile(const QString &path);

    // Rescans now, on the caller's thread, and reports a change when anything differs from the last scan.
    void rescan();

signals:
    // Another program (or this one) changed the folders. Delivered on the store's thread.
    void storeChanged();

private:
    // What a scan knows of one file: its size, times and inode, and the hash of its bytes once read.
    struct FileState
    {
        QByteArray status;
        QByteArray content;
    };
    using Snapshot = QHash<QString, FileState>;
    void watch();
    // With `readContent` false only the files' status is taken, which never reads a file.
    static Snapshot snapshot(const QString &root, bool readContent);
    static FileState stateOf(const QString &path, const QByteArray *content);
    static bool differ(const Snapshot &a, const Snapshot &b);
    // Looks the folders over on a worker thread; the result comes back to scanFinished on this thread.
    void scanInBackground();
    void scanFinished();
    // The file of the calendar's folder that holds the UID, or empty.
    QString existingFileForUid(const QString &calendarIdentifier, const QString &uid) const;

    QString m_root;
    mutable std::recursive_mutex m_mutex;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_debounce = nullptr;
    QFutureWatcher<Snapshot> *m_scan = nullptr;
    Snapshot m_lastScan;
    // Raised by each of our own writes, so that a scan that began before one is not taken for news.
    quint64 m_generation = 0;
    quint64 m_scanGeneration = 0;
    bool m_scanRunning = false;
    bool m_scanAgain = false;
};

} // namespace platform::calendar
