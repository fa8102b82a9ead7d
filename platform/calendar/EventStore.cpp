/*
 * Keeps calendar events as iCalendar files, one folder per calendar under a root, and reads them
 * from disk again for each query. Reading goes from bytes through parseCalendar and masterEvent to
 * an Event; saving finds the file that holds the UID, lets dataForEvent change what differs, and
 * replaces the file whole. File notices start a delayed scan on a worker, whose snapshot is
 * compared with m_lastScan to decide on storeChanged. m_mutex guards that snapshot and
 * m_generation and is taken again by nested calls; the libical lock is taken inside it and must
 * not nest.
 */
#include "platform/calendar/EventStore.h"

#include "platform/core/Clock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMap>
#include <QPromise>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <libical/ical.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::calendar {

namespace {

// libical keeps process-wide state (its time zone cache), so every call into it goes through one lock.
std::mutex &icalMutex()
{
    // A plain mutex does not let the same thread in twice, so a function that holds it must not
    // call another that takes it. That is why dataForEvent has to parse through parseCalendar and
    // not through eventFromData.
    static std::mutex mutex;
    return mutex;
}

// Each notice starts the timer anew, so changes at 0, 100 and 250 ms lead to one scan at 550 ms.
constexpr int RescanDelayMs = 300;
const QString IcsSuffix = QStringLiteral(".ics");

// Copies text that libical owns, so that the result outlives the component it came from. An absent
// property arrives as a null pointer and leaves as an empty string.
QString fromIcal(const char *text)
{
    if (!text)
        return QString();
    // Older programs write their own 8-bit character set; such text is shown as Latin-1 rather than as
    // replacement characters.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = utf8(QByteArrayView(text));
    // One bad byte turns the whole text to Latin-1: a lone 0xE9 shows as é, but a correct two-byte
    // UTF-8 letter in the same text then shows as two characters.
    if (utf8.hasError())
        return QString::fromLatin1(text);
    return decoded;
}

// A byte-order mark is no part of the text, and libical does not know the first line behind one.
QByteArray withoutByteOrderMark(const QByteArray &data)
{
    return data.startsWith("\xEF\xBB\xBF") ? data.mid(3) : data;
}

// Up to this many steps of a repeat rule are taken to reach a window, so that a rule repeating every second
// since long ago cannot hold a caller up.
constexpr int MaxRecurrenceSteps = 100000;

// Gives the time in UTC, trying in turn a bare date, a UTC time, a zone, and last the local time.
// A null time gives an invalid QDateTime, which callers test with isValid(). The property may be
// null; then no zone name is looked up.
QDateTime toDateTime(icaltimetype t, icalproperty *property)
{
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t))
        return {};
    const QDate date(t.year, t.month, t.day);
    // A date becomes local midnight: 10 March on a machine two hours ahead of UTC gives 9 March
    // 22:00 UTC. Code that counts days must therefore go back through local time first.
    if (t.is_date)
        return QDateTime(date, QTime(0, 0), Qt::LocalTime).toUTC();
    const QTime time(t.hour, t.minute, t.second);
    if (icaltime_is_utc(t))
        return QDateTime(date, time, Qt::UTC);
    // A zone that libical has already attached to the time comes first, since the file may define
    // it itself. The built-in zones are asked by name when there is none.
    const icaltimezone *zone = icaltime_get_timezone(t);
    if (!zone && property) {
        if (icalparameter *tzid = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
            // libical writes a control character of a parameter as a blank, and reads the zone's name without
            // blanks around it: the name is read here as it will read once this file has been written again,
            // so that an edit does not move the event.
            QByteArray name(icalparameter_get_tzid(tzid) ? icalparameter_get_tzid(tzid) : "");
            for (char &c : name) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = ' ';
            }
            name = name.trimmed();
            if (!name.isEmpty())
                zone = icaltimezone_get_builtin_timezone(name.constData());
        }
    }
    // The hour and minute are read as wall-clock time in that zone: 09:00 in a zone two hours
    // ahead gives 07:00 UTC.
    if (zone)
        return QDateTime::fromSecsSinceEpoch(qint64(icaltime_as_timet_with_zone(t, zone)), Qt::UTC);
    // A floating time is the reader's own local time.
    return QDateTime(date, time, Qt::LocalTime).toUTC();
}

// The 0 asks for a date with a time rather than a bare date. Milliseconds are dropped, as the
// format has whole seconds.
icaltimetype toIcalUtc(const QDateTime &when)
{
    return icaltime_from_timet_with_zone(time_t(when.toSecsSinceEpoch()), 0, icaltimezone_get_utc_timezone());
}

// Reads the first property of the kind; an absent one gives an invalid time. The event is handed
// along so that libical can look for the definition of a named zone in the file around it.
QDateTime propertyTime(icalcomponent *event, icalproperty_kind kind)
{
    icalproperty *property = icalcomponent_get_first_property(event, kind);
    if (!property)
        return {};
    return toDateTime(icalproperty_get_datetime_with_component(property, event), property);
}

// The master event of a file: the first VEVENT that is not the override of one occurrence.
icalcomponent *masterEvent(icalcomponent *root)
{
    // A failed parse gives a null root, so callers may pass on the result of parseCalendar
    // unchecked. The component returned belongs to the root and must not be used once the root is
    // freed.
    if (!root)
        return nullptr;
    // A file may hold a bare VEVENT with no calendar around it; the root is then the event itself.
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT)
        return root;
    for (icalcomponent *c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
        if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY))
            return c;
    }
    return nullptr;
}

// Leaves exactly one property of the kind, or none when the replacement is null, even if another
// program wrote several. The event takes over the replacement, so the caller must not free it.
void replaceProperty(icalcomponent *event, icalproperty_kind kind, icalproperty *replacement)
{
    // The search starts from the front each time because the property just found is taken out of
    // the list. Once removed it belongs to no component and has to be freed here.
    while (icalproperty *old = icalcomponent_get_first_property(event, kind)) {
        icalcomponent_remove_property(event, old);
        icalproperty_free(old);
    }
    if (replacement)
        icalcomponent_add_property(event, replacement);
}

// The start alone decides: a DTSTART that is a date without a time makes a day's event. An event
// without a start is not one.
bool isAllDay(icalcomponent *vevent)
{
    icalproperty *start = icalcomponent_get_first_property(vevent, ICAL_DTSTART_PROPERTY);
    return start && icalproperty_get_dtstart(start).is_date;
}

// Serves masters and overrides alike. The fallback stands in for a missing UID; dataForEvent
// passes an empty one, so that it can see that the file itself has none.
Event eventFrom(icalcomponent *vevent, const QString &calendarIdentifier, const QString &fallbackIdentifier)
{
    Event event;
    event.externalIdentifier = fromIcal(icalcomponent_get_uid(vevent));
    if (event.externalIdentifier.isEmpty())
        event.externalIdentifier = fallbackIdentifier;
    event.calendarIdentifier = calendarIdentifier;
    // The form is "<calendar>/<UID>". eventWithIdentifier splits it at the first slash, so the UID
    // may hold further slashes but the calendar's name may not.
    event.eventIdentifier = calendarIdentifier + QLatin1Char('/') + event.externalIdentifier;
    event.title = fromIcal(icalcomponent_get_summary(vevent));
    event.notes = fromIcal(icalcomponent_get_description(vevent));
    event.location = fromIcal(icalcomponent_get_location(vevent));
    event.startDate = propertyTime(vevent, ICAL_DTSTART_PROPERTY);
    event.endDate = propertyTime(vevent, ICAL_DTEND_PROPERTY);
    // A valid DTEND wins over a DURATION. Without one, a start at 10:00 with a duration of PT1H30M
    // adds 5400 seconds and ends at 11:30; a timed event with neither ends when it starts. With no
    // valid start there is nothing to reckon from, and the end stays invalid.
    if (!event.endDate.isValid() && event.startDate.isValid()) {
        if (icalproperty *duration = icalcomponent_get_first_property(vevent, ICAL_DURATION_PROPERTY))
            event.endDate =
                event.startDate.addSecs(icaldurationtype_as_int(icalproperty_get_duration(duration)));
        else if (isAllDay(vevent))
            // A day's event without an end lasts that day.
            event.endDate = event.startDate.toLocalTime().addDays(1).toUTC();
        else
            event.endDate = event.startDate;
    }
    event.creationDate = propertyTime(vevent, ICAL_CREATED_PROPERTY);
    event.lastModifiedDate = propertyTime(vevent, ICAL_LASTMODIFIED_PROPERTY);
    return event;
}

// True for a name that stays a single component below its folder: "a/b", "a\b", ".." and the empty
// name are refused. The lookups and saveEvent ask this before an identifier becomes part of a
// path.
bool isSafeName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

// The one spelling of a file's path under which scans and our own writes record it.
QString scanKey(const QString &path)
{
    // If a scan and a save spelled one path differently, our own write would look like one file
    // gone and another come, and would be announced as a change. The file need not exist, so
    // removeEvent can still make the key after deleting it.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString folderFor(const QString &root, const QString &calendarIdentifier)
{
    // The identifier is the folder's name as it stands; existingFileForUid checks it with
    // isSafeName before coming here.
    return QDir(root).filePath(calendarIdentifier);
}

// Parses under the libical lock, which the caller holds; the root is the caller's to free.
icalcomponent *parseCalendar(const QByteArray &data)
{
    // libical reads up to a terminating zero, which a QByteArray over raw bytes need not have: it gets a
    // copy of its own that has one.
    const QByteArray bare = withoutByteOrderMark(data);
    // This constructor copies the bytes and puts a zero behind them. A zero inside the data ends
    // the text there for libical.
    const QByteArray text(bare.constData(), bare.size());
    return icalparser_parse_string(text.constData());
}

bool sameSecond(const QDateTime &a, const QDateTime &b)
{
    // Files hold whole seconds, so 10:00:00 and 10:00:00.250 must count as equal, or saving an
    // event with milliseconds would rewrite its file each time. Two invalid times are equal; a
    // valid and an invalid one are not.
    if (a.isValid() != b.isValid())
        return false;
    return !a.isValid() || a.toSecsSinceEpoch() == b.toSecsSinceEpoch();
}

bool sameText(const QString &a, const QString &b)
{
    return (a.isEmpty() && b.isEmpty()) || a == b;
}

// libical has no escape for a carriage return inside a value and does not keep it as a break: breaks go
// into the file as the line feeds that its escapes can carry.
QByteArray textValue(const QString &text)
{
    QString lines = text;
    // The pair is replaced first, or one "\r\n" would become two line feeds. "a\r\nb\rc" comes out
    // as "a\nb\nc".
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return lines.toUtf8();
}

// A lone carriage return that another program left inside a text value reads as a break, but libical's
// writer drops it, joining the lines around it: every text value of a file we rewrite has it as the line
// feed that the format's escapes carry, whether or not we changed that value.
void normaliseBreaksInTextValues(icalcomponent *component)
{
    // Handles this component's own properties, then calls itself for each child, so that alarms
    // and the overrides of single occurrences are reached from the root.
    for (icalproperty *p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        icalvalue *value = icalproperty_get_value(p);
        if (!value)
            continue;
        const icalvalue_kind kind = icalvalue_isa(value);
        // Properties of the X- kind can carry a value kind of their own, with its own get and set
        // calls. Dates, numbers and the like hold no free text and are passed over.
        if (kind != ICAL_TEXT_VALUE && kind != ICAL_X_VALUE)
            continue;
        const char *text = kind == ICAL_TEXT_VALUE ? icalvalue_get_text(value) : icalvalue_get_x(value);
        if (!text || !std::strchr(text, '\r'))
            continue;
        // The text belongs to the value, and setting a new one releases it, so the work is done on
        // a copy.
        QByteArray lines(text);
        lines.replace("\r\n", "\n").replace('\r', '\n');
        if (kind == ICAL_TEXT_VALUE)
            icalvalue_set_text(value, lines.constData());
        else
            icalvalue_set_x(value, lines.constData());
    }
    for (icalcomponent *c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
        normaliseBreaksInTextValues(c);
}

bool overlaps(const QDateTime &start, const QDateTime &end, const QDateTime &windowStart, const QDateTime &windowEnd)
{
    // An event without an end is a single moment. Both edges count: an event from 10:00 to 11:00
    // is found by a window that begins at 11:00 and by one that ends at 10:00.
    const QDateTime last = end.isValid() ? end : start;
    return start <= windowEnd && last >= windowStart;
}

// The end of an occurrence that begins at `start`, as long as the master: whole days for a day's event, so
// that a change of daylight saving time does not move its end.
QDateTime occurrenceEnd(const Event &master, bool allDay, const QDateTime &start)
{
    if (!master.endDate.isValid())
        return start;
    // A master from 1 to 3 March lasts two days, so an occurrence from local midnight on 28 March
    // ends at local midnight on 30 March, even if the clocks change on the 29th and only 47 hours
    // pass.
    if (allDay)
        return start.toLocalTime().addDays(master.startDate.toLocalTime().daysTo(master.endDate.toLocalTime())).toUTC();
    // A timed event keeps its elapsed time instead: 09:00 to 10:30 adds 5400 seconds to each
    // start.
    return start.addSecs(master.startDate.secsTo(master.endDate));
}

// The occurrences of a master event and its overrides in the calendar `root` that overlap the window.
QList<Event> occurrencesOf(icalcomponent *root, icalcomponent *master, const Event &event,
                           const QDateTime &windowStart, const QDateTime &windowEnd, const QString &calendarIdentifier)
{
    // Holds the master's occurrences in order of their start, then the overrides in the order of
    // the file. The copies share the master's identifiers and differ in their dates.
    QList<Event> found;
    icalproperty *startProperty = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
    const bool repeats = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
                         icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY);
    // An event that does not repeat gives itself or nothing. The same path takes a start that
    // cannot be used, which gives an empty list.
    if (!repeats || !startProperty || !event.startDate.isValid()) {
        if (event.startDate.isValid() && overlaps(event.startDate, event.endDate, windowStart, windowEnd))
            found.append(event);
        return found;
    }
    const bool allDay = isAllDay(master);
    // The rule is stepped in the time and zone the file was written in, and each step is turned
    // into UTC afterwards. Stepping in UTC would move a weekly 09:00 by an hour when the clocks
    // change.
    const icaltimetype first = icalproperty_get_datetime_with_component(startProperty, master);

    // Occurrences that another component of the file replaces, and those the master leaves out.
    QSet<qint64> replaced;
    QList<Event> overrides;
    // When the root is the master itself there are no sibling events to look through.
    if (root && root != master) {
        for (icalcomponent *c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
             c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
            icalproperty *recurrenceId = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY);
            // A file can hold more than one event, so an override counts only if its UID is the
            // master's.
            if (!recurrenceId || fromIcal(icalcomponent_get_uid(c)) != fromIcal(icalcomponent_get_uid(master)))
                continue;
            const QDateTime which =
                toDateTime(icalproperty_get_datetime_with_component(recurrenceId, c), recurrenceId);
            // The original start is struck out even if the moved occurrence lies outside the
            // window or has no usable start. A meeting moved from Tuesday to Thursday thus no
            // longer shows on Tuesday.
            if (which.isValid())
                replaced.insert(which.toSecsSinceEpoch());
            Event moved = eventFrom(c, calendarIdentifier, event.externalIdentifier);
            if (moved.startDate.isValid())
                overrides.append(moved);
        }
    }
    // Starts are matched to the second, so an EXDATE at 09:00 takes out the occurrence at 09:00
    // and not one at 09:30 on the same day.
    for (icalproperty *p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
        const QDateTime left = toDateTime(icalproperty_get_datetime_with_component(p, master), p);
        if (left.isValid())
            replaced.insert(left.toSecsSinceEpoch());
    }

    // Keyed by the second of the start, which sorts the occurrences and merges repeats: a DTSTART
    // that the rule yields as well, or an RDATE that names a start of the rule, gives one entry.
    QMap<qint64, QDateTime> starts;
    const auto consider = [&](const QDateTime &start) {
        if (start.isValid() && !replaced.contains(start.toSecsSinceEpoch()) &&
            overlaps(start, occurrenceEnd(event, allDay, start), windowStart, windowEnd))
            starts.insert(start.toSecsSinceEpoch(), start);
    };
    // The master's own start is an occurrence even where its rule would not yield it, unless it
    // was struck out above.
    consider(event.startDate);
    // Counted across the rules of the event together, so that several rules cannot each use up the
    // full limit.
    int steps = 0;
    for (icalproperty *p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
        icalrecur_iterator *it = icalrecur_iterator_new(icalproperty_get_rrule(p), first);
        if (!it)
            continue;
        // For a daily event from 09:00 to 10:00 since 1 March and a window from 3 March 00:00 to 4
        // March 12:00, the steps of the 1st and 2nd do not overlap, those of the 3rd and 4th are
        // kept, and the 5th ends the loop.
        for (icaltimetype next = icalrecur_iterator_next(it); !icaltime_is_null_time(next) && steps < MaxRecurrenceSteps;
             next = icalrecur_iterator_next(it), ++steps) {
            const QDateTime start = toDateTime(next, startProperty);
            // A rule's steps rise, so nothing after the first start past the window can fall into
            // it. Leaving the loop, not the function, lets the iterator be freed and the next rule
            // have its turn.
            if (!start.isValid() || start > windowEnd)
                break;
            consider(start);
        }
        icalrecur_iterator_free(it);
    }
    for (icalproperty *p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype rdate = icalproperty_get_rdate(p);
        // An RDATE may hold a period instead of a time. Its start is used, and the occurrence gets
        // the master's length.
        const icaltimetype when = icaltime_is_null_time(rdate.time) ? rdate.period.start : rdate.time;
        consider(toDateTime(when, p));
    }
    for (const QDateTime &start : std::as_const(starts)) {
        Event occurrence = event;
        occurrence.startDate = start;
        occurrence.endDate = occurrenceEnd(event, allDay, start);
        found.append(occurrence);
    }
    // An override is judged by its own dates, so one moved into the window is found even if its
    // original start lay outside it.
    for (const Event &moved : std::as_const(overrides))
        if (overlaps(moved.startDate, moved.endDate, windowStart, windowEnd))
            found.append(moved);
    return found;
}

} // namespace

EventStore::EventStore(const QString &rootPath, QObject *parent) : QObject(parent), m_root(rootPath)
{
    // The watcher, the timer and the future watcher are children of this object, so Qt deletes
    // them with it.
    m_watcher = new QFileSystemWatcher(this);
    m_debounce = new QTimer(this);
    m_debounce->setSingleShot(true);
    m_debounce->setInterval(RescanDelayMs);
    m_scan = new QFutureWatcher<Snapshot>(this);
    connect(m_scan, &QFutureWatcherBase::finished, this, &EventStore::scanFinished);
    connect(m_debounce, &QTimer::timeout, this, &EventStore::scanInBackground);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_debounce, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_debounce, qOverload<>(&QTimer::start));
    // What later changes are measured against: the files' status now, which reads no file, then their
    // bytes from a worker.
    m_lastScan = snapshot(m_root, false);
    // The watches are set before the worker starts to read, so that a change made during the first
    // scan starts the timer and gets a look of its own.
    watch();
    scanInBackground();
}

EventStore::~EventStore() = default;

// A missing folder is NotDetermined, since requestAccess can still make it. A path that is no
// folder, or one we cannot both read and write, is Denied, and requestAccess then makes nothing.
EventStore::AuthorizationStatus EventStore::authorizationStatus(const QString &rootPath)
{
    const QFileInfo root(rootPath);
    if (rootPath.isEmpty() || !root.exists())
        return AuthorizationStatus::NotDetermined;
    if (!root.isDir() || !root.isReadable() || !root.isWritable())
        return AuthorizationStatus::Denied;
    return AuthorizationStatus::Authorized;
}

bool EventStore::requestAccess(const QString &rootPath, QString *error)
{
    if (authorizationStatus(rootPath) == AuthorizationStatus::NotDetermined) {
        const QDir root(rootPath);
        if (!QDir().mkpath(rootPath) || !root.mkpath(DefaultCalendarIdentifier)) {
            if (error)
                *error = QStringLiteral("The calendar folder %1 could not be made.").arg(rootPath);
            return false;
        }
        // A failure to write the title is passed over, because calendars() shows the folder's name
        // where there is no title.
        QFile title(root.filePath(DefaultCalendarIdentifier + QLatin1Char('/') + DisplayNameFile));
        if (title.open(QIODevice::WriteOnly))
            title.write(DefaultCalendarTitle.toUtf8());
    }
    // The status is asked again after the folders are made, since a folder that exists may still
    // not be writable.
    const bool granted = authorizationStatus(rootPath) == AuthorizationStatus::Authorized;
    if (!granted && error)
        *error = QStringLiteral("The calendar folder %1 cannot be written.").arg(rootPath);
    return granted;
}

QList<Calendar> EventStore::calendars() const
{
    // Callers such as saveEvent and events already hold this mutex when they come here, so it has
    // to be one that the same thread can take again.
    std::lock_guard lock(m_mutex);
    QList<Calendar> list;
    const QDir root(m_root);
    for (const QFileInfo &folder : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        Calendar calendar;
        calendar.calendarIdentifier = folder.fileName();
        const std::optional<QByteArray> title = readRegularFile(folder.absoluteFilePath() + QLatin1Char('/') + DisplayNameFile);
        // A title file that is missing, too large or blank leads to the folder's name, so a
        // calendar does not go without a title.
        calendar.title = title ? QString::fromUtf8(*title).trimmed() : QString();
        if (calendar.title.isEmpty())
            calendar.title = folder.fileName();
        // The marker works by being there; its content is not read.
        calendar.allowsContentModifications =
            folder.isWritable() && !QFileInfo::exists(folder.absoluteFilePath() + QLatin1Char('/') + ReadOnlyFile);
        list.append(calendar);
    }
    return list;
}

std::optional<Calendar> EventStore::calendarWithIdentifier(const QString &identifier) const
{
    for (const Calendar &calendar : calendars())
        if (calendar.calendarIdentifier == identifier)
            return calendar;
    return std::nullopt;
}

std::optional<Calendar> EventStore::defaultCalendarForNewEvents()
{
    std::lock_guard lock(m_mutex);
    // Calendars come sorted by name, so the first one that can be written is chosen.
    for (const Calendar &calendar : calendars())
        if (calendar.allowsContentModifications)
            return calendar;
    // A calendar is added only below a root that can already be used; making the root itself is
    // left to requestAccess.
    if (authorizationStatus(m_root) != AuthorizationStatus::Authorized || !QDir(m_root).mkpath(DefaultCalendarIdentifier))
        return std::nullopt;
    QFile title(QDir(m_root).filePath(DefaultCalendarIdentifier + QLatin1Char('/') + DisplayNameFile));
    if (title.open(QIODevice::WriteOnly))
        title.write(DefaultCalendarTitle.toUtf8());
    // The new folder has to be added to the watcher, or changes to files in it would go unnoticed
    // until the next scan.
    watch();
    return calendarWithIdentifier(DefaultCalendarIdentifier);
}

std::optional<QByteArray> EventStore::readRegularFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // A link to a device or a pipe among the files must neither block us nor feed us without end, so
    // only a regular file is opened, without waiting, and checked again once open.
    struct stat info;
    // stat follows links, so a link to a regular file is accepted. The test comes before open
    // because opening a device can have an effect of its own.
    if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaximumFileSize)
        return std::nullopt;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    // This asks about the file that was really opened, whatever the path has come to name since
    // the first look.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaximumFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data;
    data.reserve(qsizetype(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte came, so it is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // The size from fstat is only a hint; the limit holds for the bytes that really arrive,
        // and the check is made before they are appended.
        if (n < 0 || data.size() + n > MaximumFileSize) {
            // Unreadable, or grown past the limit while we read it.
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return data;
}

// Needs no store, just the libical lock. Gives nothing when the bytes do not parse, when they hold
// no master event, or when there is neither a UID nor a fallback identifier.
std::optional<Event> EventStore::eventFromData(const QByteArray &data, const QString &calendarIdentifier,
                                               const QString &fallbackIdentifier)
{
    std::lock_guard lock(icalMutex());
    icalcomponent *root = parseCalendar(data);
    icalcomponent *vevent = masterEvent(root);
    std::optional<Event> event;
    if (vevent) {
        event = eventFrom(vevent, calendarIdentifier, fallbackIdentifier);
        if (event->externalIdentifier.isEmpty())
            event.reset();
    }
    // The Event holds copies of the texts, so the component tree can go before it is returned.
    if (root)
        icalcomponent_free(root);
    return event;
}

// Parses once and works out the occurrences under one hold of the libical lock, as the components
// must stay alive until occurrencesOf is done. The list is empty in the same cases in which
// eventFromData gives nothing.
QList<Event> EventStore::occurrencesFromData(const QByteArray &data, const QString &calendarIdentifier,
                                             const QDateTime &start, const QDateTime &end,
                                             const QString &fallbackIdentifier)
{
    std::lock_guard lock(icalMutex());
    icalcomponent *root = parseCalendar(data);
    icalcomponent *vevent = masterEvent(root);
    QList<Event> found;
    if (vevent) {
        const Event event = eventFrom(vevent, calendarIdentifier, fallbackIdentifier);
        if (!event.externalIdentifier.isEmpty())
            found = occurrencesOf(root, vevent, event, start, end, calendarIdentifier);
    }
    if (root)
        icalcomponent_free(root);
    return found;
}

std::optional<Event> EventStore::readEventFile(const QString &path, const QString &calendarIdentifier)
{
    const std::optional<QByteArray> data = readRegularFile(path);
    if (!data)
        return std::nullopt;
    // A file without a UID takes its name as one: "lunch.v2.ics" gives "lunch.v2".
    // existingFileForUid reads files through here as well, so it finds such an event again by that
    // identifier.
    return eventFromData(*data, calendarIdentifier, QFileInfo(path).completeBaseName());
}

QString EventStore::existingFileForUid(const QString &calendarIdentifier, const QString &uid) const
{
    std::lock_guard lock(m_mutex);
    if (!isSafeName(calendarIdentifier) || uid.isEmpty())
        return QString();
    const QDir folder(folderFor(m_root, calendarIdentifier));
    QString named;
    // The file named after the UID is tried first, which spares reading the whole folder. The name
    // is not enough: the event inside must carry the UID too.
    if (isSafeName(uid)) {
        named = folder.filePath(uid + IcsSuffix);
        if (auto event = readEventFile(named, calendarIdentifier); event && event->externalIdentifier == uid)
            return named;
    }
    // Other programs may name a file otherwise than by its UID.
    for (const QString &name : folder.entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name)) {
        const QString path = folder.filePath(name);
        if (path == named)
            continue;
        if (auto event = readEventFile(path, calendarIdentifier); event && event->externalIdentifier == uid)
            return path;
    }
    return QString();
}

QString EventStore::filePathForEvent(const Event &event) const
{
    const QString found = existingFileForUid(event.calendarIdentifier, event.externalIdentifier);
    if (!found.isEmpty())
        return found;
    // With no file yet, this is the path a new one would get, so a result does not mean that a
    // file exists. The UID goes in as it stands; saveEvent checks it with isSafeName beforehand.
    return QDir(m_root).filePath(event.calendarIdentifier + QLatin1Char('/') + event.externalIdentifier + IcsSuffix);
}

std::optional<Event> EventStore::eventWithIdentifier(const QString &identifier) const
{
    std::lock_guard lock(m_mutex);
    if (identifier.isEmpty())
        return std::nullopt;
    const qsizetype slash = identifier.indexOf(QLatin1Char('/'));
    // "work/ABC" is looked up in the calendar "work" alone, and if ABC is not there the answer is
    // nothing. If there is no calendar "work", the whole text is taken as a UID below.
    if (slash > 0) {
        const QString calendar = identifier.left(slash);
        if (isSafeName(calendar) && calendarWithIdentifier(calendar)) {
            const QString path = existingFileForUid(calendar, identifier.mid(slash + 1));
            return path.isEmpty() ? std::nullopt : readEventFile(path, calendar);
        }
        // Not "<calendar>/<UID>": a UID that holds a slash.
    }
    const QList<Calendar> all = calendars();
    // For a bare UID the file of that name is tried in each calendar first; the loop after this
    // one may have to read the files of whole folders.
    if (isSafeName(identifier)) {
        for (const Calendar &calendar : all) {
            const QString path = QDir(m_root).filePath(calendar.calendarIdentifier + QLatin1Char('/') + identifier + IcsSuffix);
            if (auto event = readEventFile(path, calendar.calendarIdentifier); event && event->externalIdentifier == identifier)
                return event;
        }
    }
    for (const Calendar &calendar : all) {
        const QString path = existingFileForUid(calendar.calendarIdentifier, identifier);
        if (!path.isEmpty())
            return readEventFile(path, calendar.calendarIdentifier);
    }
    return std::nullopt;
}

// Reads the files of the chosen calendars at each call and keeps no cache. An empty list of
// identifiers stands for all calendars. Files that cannot be read are passed over, and the result
// is ordered by calendar and file name, not by date.
QList<Event> EventStore::events(const QDateTime &start, const QDateTime &end, const QStringList &calendarIdentifiers) const
{
    std::lock_guard lock(m_mutex);
    QList<Event> found;
    for (const Calendar &calendar : calendars()) {
        if (!calendarIdentifiers.isEmpty() && !calendarIdentifiers.contains(calendar.calendarIdentifier))
            continue;
        const QDir folder(QDir(m_root).filePath(calendar.calendarIdentifier));
        for (const QString &name : folder.entryList({QStringLiteral("*.ics")}, QDir::Files, QDir::Name)) {
            const QString path = folder.filePath(name);
            const std::optional<QByteArray> data = readRegularFile(path);
            if (!data)
                continue;
            found += occurrencesFromData(*data, calendar.calendarIdentifier, start, end,
                                         QFileInfo(path).completeBaseName());
        }
    }
    return found;
}

// Returns the bytes to store for the event. Unchanged input comes back byte for byte with
// `changed` false; an empty result with `changed` true means that the text would not read back,
// and the caller must not write it. `changed` may be null.
QByteArray EventStore::dataForEvent(const Event &event, const QByteArray &existing, const QDateTime &now, bool *changed)
{
    std::lock_guard icalLock(icalMutex());
    icalcomponent *root = existing.isEmpty() ? nullptr : parseCalendar(existing);
    icalcomponent *vevent = masterEvent(root);
    bool differs = false;
    if (!vevent) {
        // A new file, or one too damaged to keep: a fresh calendar object.
        if (root)
            icalcomponent_free(root);
        // The list of arguments has no length, so it must end with a null of pointer size; a bare
        // 0 might be passed as an int.
        root = icalcomponent_vanew(ICAL_VCALENDAR_COMPONENT, icalproperty_new_version("2.0"),
                                   icalproperty_new_prodid("-//Quendel//Quendel//EN"), (void *)nullptr);
        vevent = icalcomponent_new(ICAL_VEVENT_COMPONENT);
        icalcomponent_add_component(root, vevent);
        differs = true;
    }
    // What the file holds now, read as a reader of it would; only what differs is replaced, so a time
    // zone, a repeat rule or a property of another program stays as it was written.
    const Event held = eventFrom(vevent, event.calendarIdentifier, QString());
    const QByteArray uid = event.externalIdentifier.toUtf8();
    // A file without a UID does not count as a difference here, since its identifier came from the
    // file's name. Otherwise saving such an event unchanged would rewrite it.
    const bool uidDiffers = !held.externalIdentifier.isEmpty() && held.externalIdentifier != event.externalIdentifier;
    if (uidDiffers) {
        icalcomponent_set_uid(vevent, uid.constData());
        differs = true;
    }
    // Taken before the fields are compared, so it is true for a new event or a changed UID and not
    // for a mere edit. A fresh event gets its title, even an empty one, and its valid dates
    // written without a comparison.
    const bool fresh = differs;
    if (fresh || !sameText(held.title, event.title)) {
        const QByteArray title = textValue(event.title);
        replaceProperty(vevent, ICAL_SUMMARY_PROPERTY, icalproperty_new_summary(title.constData()));
        differs = true;
    }
    // An invalid date means that there is nothing to write, so the file's own start stays. The
    // same holds for the end and the creation date.
    if (event.startDate.isValid() && (fresh || !sameSecond(held.startDate, event.startDate))) {
        replaceProperty(vevent, ICAL_DTSTART_PROPERTY, icalproperty_new_dtstart(toIcalUtc(event.startDate)));
        differs = true;
    }
    if (event.endDate.isValid() && (fresh || !sameSecond(held.endDate, event.endDate))) {
        // An event may have a DTEND or a DURATION but not both, so the duration goes when an end
        // is written.
        replaceProperty(vevent, ICAL_DURATION_PROPERTY, nullptr);
        replaceProperty(vevent, ICAL_DTEND_PROPERTY, icalproperty_new_dtend(toIcalUtc(event.endDate)));
        differs = true;
    }
    if (event.creationDate.isValid() && !sameSecond(held.creationDate, event.creationDate)) {
        replaceProperty(vevent, ICAL_CREATED_PROPERTY, icalproperty_new_created(toIcalUtc(event.creationDate)));
        differs = true;
    }
    // Emptied notes take the property out rather than leave an empty one. In a fresh event the
    // held notes are empty, so empty new ones add nothing. The location follows the same rule.
    if (!sameText(held.notes, event.notes)) {
        const QByteArray notes = textValue(event.notes);
        replaceProperty(vevent, ICAL_DESCRIPTION_PROPERTY,
                        event.notes.isEmpty() ? nullptr : icalproperty_new_description(notes.constData()));
        differs = true;
    }
    if (!sameText(held.location, event.location)) {
        const QByteArray location = textValue(event.location);
        replaceProperty(vevent, ICAL_LOCATION_PROPERTY,
                        event.location.isEmpty() ? nullptr : icalproperty_new_location(location.constData()));
        differs = true;
    }
    if (changed)
        *changed = differs;
    // This return comes before the time stamps are set, which would otherwise make every save a
    // change.
    if (!differs) {
        icalcomponent_free(root);
        return existing;
    }
    // Now that the file is rewritten anyway, the identifier taken from its name is put in as a
    // real UID, so the event keeps it if the file is renamed.
    if (held.externalIdentifier.isEmpty())
        icalcomponent_set_uid(vevent, uid.constData());
    replaceProperty(vevent, ICAL_DTSTAMP_PROPERTY, icalproperty_new_dtstamp(toIcalUtc(now)));
    replaceProperty(vevent, ICAL_LASTMODIFIED_PROPERTY, icalproperty_new_lastmodified(toIcalUtc(now)));
    normaliseBreaksInTextValues(root);
    // The _r form gives text that the caller owns and must free. The QByteArray has copied it by
    // then.
    char *text = icalcomponent_as_ical_string_r(root);
    QByteArray written(text);
    free(text);
    icalcomponent_free(root);
    // A file of another program that is no calendar object around its event (libical reads more than it
    // can write back) must not be replaced by text that holds no event.
    icalcomponent *check = parseCalendar(written);
    icalcomponent *again = masterEvent(check);
    // Checks that the event can be found again under its UID; a UID that does not survive writing
    // gives an empty result here.
    const bool readable = again && fromIcal(icalcomponent_get_uid(again)) == event.externalIdentifier;
    if (check)
        icalcomponent_free(check);
    return readable ? written : QByteArray();
}

// Finds the calendar, gives a new event its UID, finds the file, and writes it if something
// differs. The event is changed on the way: a new one leaves with its identifiers and creation
// date set. The lock is held throughout, so that a finished scan cannot be compared between the
// write and the record of it.
bool EventStore::saveEvent(Event &event, QString *error)
{
    std::lock_guard lock(m_mutex);
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const std::optional<Calendar> calendar = calendarWithIdentifier(event.calendarIdentifier);
    if (!calendar)
        return fail(QStringLiteral("There is no calendar \"%1\".").arg(event.calendarIdentifier));
    if (!calendar->allowsContentModifications)
        return fail(QStringLiteral("The calendar \"%1\" cannot be changed.").arg(calendar->title));
    const QDateTime now = platform::core::Clock::now();
    const bool isNew = event.externalIdentifier.isEmpty();
    if (isNew) {
        event.externalIdentifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // Cut to whole seconds, as the file will hold it, so that the event in memory equals the
        // one read back.
        event.creationDate = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    }
    // An existing event is written back into the file it came from, whatever that file is called.
    QString path = isNew ? QString() : existingFileForUid(event.calendarIdentifier, event.externalIdentifier);
    if (path.isEmpty()) {
        // This matters when no file holds the UID: an event already on disk may have a UID with a
        // slash in it, but a new file cannot be named after one.
        if (!isSafeName(event.externalIdentifier))
            return fail(QStringLiteral("The event's identifier cannot name a file."));
        path = filePathForEvent(event);
    }
    event.eventIdentifier = event.calendarIdentifier + QLatin1Char('/') + event.externalIdentifier;

    QByteArray existing;
    // exists() is false for a link whose target is gone, so links are asked for separately; a
    // dangling one is then refused below as unreadable.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        // A file of that name that holds no event of ours (damaged, no regular file, too large) is left as
        // it is rather than written over.
        const std::optional<QByteArray> read = readRegularFile(path);
        const std::optional<Event> held =
            read ? eventFromData(*read, event.calendarIdentifier, QFileInfo(path).completeBaseName()) : std::nullopt;
        if (!held || held->externalIdentifier != event.externalIdentifier)
            return fail(QStringLiteral("The event file %1 holds no readable event; it was left as it is.").arg(path));
        existing = *read;
    }
    bool changed = false;
    const QByteArray written = dataForEvent(event, existing, now, &changed);
    // Neither the file nor the modification date is touched when nothing differs, and the scans
    // see no change.
    if (!changed)
        return true;
    if (written.isEmpty())
        return fail(QStringLiteral("The event cannot be written into %1 without damaging it; the file was left as it is.")
                        .arg(path));
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failure on the way
    // leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(written) != written.size() || !file.commit())
        return fail(QStringLiteral("The event could not be written to %1: %2").arg(path, file.errorString()));
    event.lastModifiedDate = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    // Recording our own write keeps the next scan from announcing it. The raised generation makes
    // scanFinished drop a scan that began before the write and may hold the old file.
    m_lastScan.insert(scanKey(path), stateOf(path, &written));
    ++m_generation;
    // The save put a new file in the old one's place, and a watcher lets go of a file that is
    // replaced, so the watch is set again.
    watch();
    return true;
}

bool EventStore::removeEvent(const Event &event, QString *error)
{
    std::lock_guard lock(m_mutex);
    const std::optional<Calendar> calendar = calendarWithIdentifier(event.calendarIdentifier);
    if (!calendar || !calendar->allowsContentModifications || event.externalIdentifier.isEmpty()) {
        if (error)
            *error = QStringLiteral("The event cannot be removed from its calendar.");
        return false;
    }
    const QString path = existingFileForUid(event.calendarIdentifier, event.externalIdentifier);
    if (path.isEmpty() || !QFile::remove(path)) {
        if (error)
            *error = QStringLiteral("The event file %1 could not be removed.").arg(path.isEmpty() ? filePathForEvent(event) : path);
        return false;
    }
    // Taken out of the record so that the next scan agrees with it and announces nothing; the
    // generation turns away a scan that may still have seen the file.
    m_lastScan.remove(scanKey(path));
    ++m_generation;
    return true;
}

EventStore::FileState EventStore::stateOf(const QString &path, const QByteArray *content)
{
    FileState state;
    struct stat info;
    const QByteArray native = QFile::encodeName(path);
    // stat describes the target of a link. When that fails, lstat describes the link itself, so a
    // dangling link still has a status. If both fail the status stays empty.
    if (::stat(native.constData(), &info) == 0 || ::lstat(native.constData(), &info) == 0) {
        // The change time is included because a program can set the modification time back, and
        // the inode because a file may be replaced by another of the same size.
        state.status = QByteArray::number(qint64(info.st_ino)) + ':' + QByteArray::number(qint64(info.st_mode)) + ':' +
                       QByteArray::number(qint64(info.st_size)) + ':' + QByteArray::number(qint64(info.st_mtim.tv_sec)) +
                       '.' + QByteArray::number(qint64(info.st_mtim.tv_nsec)) + ':' +
                       QByteArray::number(qint64(info.st_ctim.tv_sec)) + '.' +
                       QByteArray::number(qint64(info.st_ctim.tv_nsec));
    }
    // Without content the hash stays empty, which differ() takes as unknown rather than as an
    // empty file.
    if (content)
        state.content = QCryptographicHash::hash(*content, QCryptographicHash::Sha1);
    return state;
}

bool EventStore::differ(const Snapshot &a, const Snapshot &b)
{
    // With equal sizes, finding each path of one in the other proves that both hold the same
    // paths.
    if (a.size() != b.size())
        return true;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto other = b.constFind(it.key());
        if (other == b.cend() || other->status != it->status)
            return true;
        // Two writes within one tick of the file system's clock leave the same times: the bytes tell.
        if (!other->content.isEmpty() && !it->content.isEmpty() && other->content != it->content)
            return true;
    }
    return false;
}

// Static, and works on the root it is given, so the worker can run it without the lock.
// QDir::System brings in pipes and dangling links, so that their coming and going counts as a
// change too.
EventStore::Snapshot EventStore::snapshot(const QString &root, bool readContent)
{
    Snapshot files;
    for (const QFileInfo &folder : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir calendar(folder.absoluteFilePath());
        for (const QString &name : calendar.entryList({QStringLiteral("*.ics")}, QDir::Files | QDir::System)) {
            const QString path = calendar.filePath(name);
            // A file that is not read (no regular file, or too large) is followed by its status alone.
            const std::optional<QByteArray> data = readContent ? readRegularFile(path) : std::nullopt;
            files.insert(scanKey(path), stateOf(path, data ? &*data : nullptr));
        }
    }
    return files;
}

void EventStore::scanInBackground()
{
    // One scan runs at a time. Requests made meanwhile fold into a single further scan, which
    // scanFinished starts.
    if (m_scanRunning) {
        m_scanAgain = true;
        return;
    }
    m_scanAgain = false;
    m_scanRunning = true;
    {
        std::lock_guard lock(m_mutex);
        // Remembers how many changes of our own this scan knows of; scanFinished compares the
        // number.
        m_scanGeneration = m_generation;
    }
    // A QPromise can be moved but not copied, so a shared pointer lets the lambda hold it and be
    // copied.
    auto promise = std::make_shared<QPromise<Snapshot>>();
    m_scan->setFuture(promise->future());
    promise->start();
    // The lambda holds copies of the promise and the root and touches no member, so it may still
    // be running when this store is gone.
    QThreadPool::globalInstance()->start([promise, root = m_root] {
        promise->addResult(snapshot(root, true));
        promise->finish();
    });
}

void EventStore::scanFinished()
{
    m_scanRunning = false;
    const QFuture<Snapshot> future = m_scan->future();
    bool changed = false;
    if (future.resultCount() > 0) {
        const Snapshot now = future.result();
        std::lock_guard lock(m_mutex);
        // If a save came between, for example generation 4 at the start and 5 now, comparing would
        // report our own write or bring back the old state. The snapshot is dropped and a fresh
        // scan follows.
        if (m_scanGeneration != m_generation) {
            // We wrote meanwhile, so this look may be older than what we know: look again.
            m_scanAgain = true;
        } else {
            changed = differ(now, m_lastScan);
            m_lastScan = now;
        }
        // Files and folders that have appeared since the last look are added here.
        watch();
    }
    if (m_scanAgain)
        scanInBackground();
    // Sent once the lock taken above is released, so that slots do not run under it.
    if (changed)
        emit storeChanged();
}

// Can be called at any time, as it adds only the paths not yet watched. It has to be repeated
// after changes, because the watcher drops files that are removed or replaced and does not find
// new ones by itself.
void EventStore::watch()
{
    if (!m_watcher || !QFileInfo(m_root).isDir())
        return;
    QStringList folders{m_root};
    for (const QFileInfo &folder : QDir(m_root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        folders << folder.absoluteFilePath();
    const QStringList watched = m_watcher->directories();
    for (const QString &folder : folders)
        if (!watched.contains(folder))
            m_watcher->addPath(folder);
    // A file rewritten in place changes no folder, so the files are watched too.
    const QStringList watchedFiles = m_watcher->files();
    QStringList files;
    // The first entry is the root itself; event files lie in the calendar folders after it.
    for (const QString &folder : folders.mid(1))
        for (const QFileInfo &file : QDir(folder).entryInfoList({QStringLiteral("*.ics")}, QDir::Files))
            if (!watchedFiles.contains(file.absoluteFilePath()))
                files << file.absoluteFilePath();
    if (!files.isEmpty())
        m_watcher->addPaths(files);
}

// Looks at once on the calling thread, reading the files under the lock, and so returns with the
// record up to date. storeChanged is sent from here if anything differed.
void EventStore::rescan()
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        watch();
        const Snapshot now = snapshot(m_root, true);
        // A background look begun before this one must not undo it.
        ++m_generation;
        changed = differ(now, m_lastScan);
        m_lastScan = now;
    }
    if (changed)
        emit storeChanged();
}

} // namespace platform::calendar
