/*
 * Exercises EventStore, which keeps calendars as folders of .ics files under a root directory,
 * through its public calls, through the bytes left on disk, and once with libical as a second
 * reader. The fixture below gives each test a temporary directory of its own, and the tests that
 * build a store first call requestAccess, because the root starts as a path to nothing. Events go
 * in either through saveEvent or as files written the way another program would write them; they
 * are then looked up, edited, saved and compared. The last two tests need no store: they pass
 * bytes through the static pair eventFromData and dataForEvent and read the result again. Changes
 * made behind the store's back are awaited in a running event loop through storeChanged.
 */
#include "platform/calendar/EventStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <libical/ical.h>

#include <sys/stat.h>

using platform::calendar::Event;
using platform::calendar::EventStore;

namespace {

// googletest builds a new fixture object for each test, so no calendar file passes from one test
// to the next. The temporary directory exists from construction on and is deleted with the object.
class EventStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no test works below an empty
        // root path.
        ASSERT_TRUE(home.isValid());
        // Only the path is set. The folder must not be created here, because the first test
        // expects NotDetermined for a root that is not there yet.
        root = home.filePath(QStringLiteral("calendars"));
    }

    QString root;
    QTemporaryDir home;
};

// Expected times are built in UTC so that they name the same instant on machines in different time
// zones.
QDateTime utc(int y, int m, int d, int h, int min = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min), Qt::UTC);
}

// Midnight of that day where the test runs: how a day's event without a time zone is read.
QDateTime localMidnight(int y, int m, int d)
{
    return QDateTime(QDate(y, m, d), QTime(0, 0), Qt::LocalTime).toUTC();
}

// Reads a test file from the calendar folder below the directory named by the environment variable
// QUENDEL_TEST_DATA. The result is empty if the file cannot be opened.
QByteArray fixture(const QString &name)
{
    QFile file(qEnvironmentVariable("QUENDEL_TEST_DATA") + QStringLiteral("/calendar/") + name);
    // ADD_FAILURE marks the test as failed but goes on. The ASSERT macros cannot be used here
    // because they return without a value, which a function returning QByteArray does not allow.
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing fixture " << name.toStdString();
    return file.readAll();
}

// Replaces the whole file, since WriteOnly truncates. The data is on its way to disk once the
// QFile is closed by its destructor, so the file is complete when this returns. A failed ASSERT
// leaves only this helper: the calling test is marked as failed but carries on.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

// A missing file and an empty one both give an empty array. A comparison with contents that are
// not empty therefore also fails when the file has gone.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QDir::System lets pipes, devices and broken links show up in the list beside plain files. Names
// come sorted, so the result can be compared with an expected list directly.
QStringList icsFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.ics")}, QDir::Files | QDir::System, QDir::Name);
}

// Files in the style of other programs, shared by the test of what is read and the test that
// nothing is rewritten. A name added here is copied into the calendar folder by both.
const QStringList ForeignFixtures{
    QStringLiteral("weekly-berlin.ics"), QStringLiteral("holiday-one-day.ics"), QStringLiteral("trip-three-days.ics"),
    QStringLiteral("non-latin.ics"),     QStringLiteral("latin1.ics"),          QStringLiteral("no-uid-lf.ics"),
    QStringLiteral("windows-zone.ics"),  QStringLiteral("unparsable.ics"),      QStringLiteral("truncated.ics"),
};

} // namespace

TEST_F(EventStoreTest, AccessIsGrantedOnceTheFolderIsThereAndWritable)
{
    // Asking for the status must come before requestAccess, which is what makes the folder usable.
    EXPECT_EQ(EventStore::authorizationStatus(root), EventStore::AuthorizationStatus::NotDetermined);
    ASSERT_TRUE(EventStore::requestAccess(root));
    EXPECT_EQ(EventStore::authorizationStatus(root), EventStore::AuthorizationStatus::Authorized);
    EventStore store(root);
    // The store was given nothing but the root, so the default calendar must come from what
    // requestAccess set up. Its identifier is the name of its folder below the root, which is why
    // the other tests write into "calendar".
    const auto calendar = store.defaultCalendarForNewEvents();
    ASSERT_TRUE(calendar.has_value());
    EXPECT_EQ(calendar->calendarIdentifier, QStringLiteral("calendar"));
    EXPECT_EQ(calendar->title, QStringLiteral("Calendar"));
    EXPECT_TRUE(calendar->allowsContentModifications);

    // A calendar marked read-only is not offered for new events and cannot be written.
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("shared")));
    // The mark is an empty file; opening it for writing is enough to create it. Folder and mark
    // appear after the store was built, so the refusal below cannot rest on what the constructor
    // saw.
    QFile mark(QDir(root).filePath(QStringLiteral("shared/read-only")));
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.close();
    Event event;
    event.calendarIdentifier = QStringLiteral("shared");
    event.startDate = utc(2026, 3, 20, 10);
    QString error;
    // A refused save must return false and also give a reason in the error string.
    EXPECT_FALSE(store.saveEvent(event, &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(EventStoreTest, AnEventIsOneFileNamedAfterItsUidWithItsFieldsInICalendar)
{
    ASSERT_TRUE(EventStore::requestAccess(root));
    EventStore store(root);
    Event event;
    event.calendarIdentifier = QStringLiteral("calendar");
    event.title = QStringLiteral("Zoe Quill");
    event.startDate = utc(2026, 3, 20, 10);
    event.endDate = utc(2026, 3, 20, 11, 30);
    event.notes = QStringLiteral("Water the plants\nand the lawn; twice, please");
    event.location = QStringLiteral("Garden");
    // The event has no identifier before this call. Saving fills in externalIdentifier and
    // eventIdentifier on the object passed in, and the following lines build the expected path
    // from them.
    ASSERT_TRUE(store.saveEvent(event));
    ASSERT_FALSE(event.externalIdentifier.isEmpty());
    EXPECT_EQ(event.eventIdentifier, QStringLiteral("calendar/") + event.externalIdentifier);
    const QString path = QDir(root).filePath(QStringLiteral("calendar/%1.ics").arg(event.externalIdentifier));
    EXPECT_EQ(store.filePathForEvent(event), path);
    // Hidden files are counted too, so a temporary file with a leading dot left over from the save
    // would make this three.
    EXPECT_EQ(QDir(QDir(root).filePath(QStringLiteral("calendar"))).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "the event and the calendar's display name, no temporary left";

    // Parsed back by libical itself.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The parsed tree belongs to this test and is released by icalcomponent_free below. The
    // strings that the getters return belong to the tree, hence they are copied into QString while
    // it is still alive.
    icalcomponent *calendar = icalparser_parse_string(text.constData());
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(icalcomponent_isa(calendar), ICAL_VCALENDAR_COMPONENT);
    icalcomponent *vevent = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    ASSERT_NE(vevent, nullptr);
    EXPECT_EQ(QString::fromUtf8(icalcomponent_get_uid(vevent)), event.externalIdentifier);
    EXPECT_EQ(QString::fromUtf8(icalcomponent_get_summary(vevent)), QStringLiteral("Zoe Quill"));
    // The notes hold a line feed, a semicolon and a comma, which iCalendar writes with a
    // backslash. Getting them back equal shows that they were escaped once and not twice.
    EXPECT_EQ(QString::fromUtf8(icalcomponent_get_description(vevent)), event.notes);
    EXPECT_EQ(QString::fromUtf8(icalcomponent_get_location(vevent)), QStringLiteral("Garden"));
    const icaltimetype start = icalcomponent_get_dtstart(vevent);
    // Checked before the conversion because icaltime_as_timet takes the clock fields as UTC
    // whatever zone the value has. A local time would otherwise give a wrong number of seconds.
    EXPECT_TRUE(icaltime_is_utc(start));
    EXPECT_EQ(qint64(icaltime_as_timet(start)), utc(2026, 3, 20, 10).toSecsSinceEpoch());
    EXPECT_EQ(qint64(icaltime_as_timet(icalcomponent_get_dtend(vevent))), utc(2026, 3, 20, 11, 30).toSecsSinceEpoch());
    EXPECT_NE(icalcomponent_get_first_property(vevent, ICAL_CREATED_PROPERTY), nullptr);
    EXPECT_NE(icalcomponent_get_first_property(vevent, ICAL_LASTMODIFIED_PROPERTY), nullptr);
    icalcomponent_free(calendar);

    // Found again by UID, by local identifier and by time.
    ASSERT_TRUE(store.eventWithIdentifier(event.externalIdentifier).has_value());
    const auto found = store.eventWithIdentifier(event.eventIdentifier);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->startDate, event.startDate);
    EXPECT_EQ(found->endDate, event.endDate);
    EXPECT_EQ(found->notes, event.notes);
    // The window opens at 11:00, an hour after the event began and half an hour before it ends at
    // 11:30. It is still listed, so a window selects by overlap and not by start time.
    EXPECT_EQ(store.events(utc(2026, 3, 20, 11), utc(2026, 3, 21, 0)).size(), 1);
    EXPECT_TRUE(store.events(utc(2026, 3, 21, 0), utc(2026, 3, 22, 0)).isEmpty());

    // Removal uses the copy that was looked up, not the object that was saved, so the looked-up
    // event must carry enough to find its file.
    ASSERT_TRUE(store.removeEvent(*found));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(EventStoreTest, WhatOtherProgramsWriteIsReadKeptAndNoticed)
{
    ASSERT_TRUE(EventStore::requestAccess(root));
    EventStore store(root);
    // The spy has to be connected before the file is written, or the signal could be missed.
    QSignalSpy changed(&store, &EventStore::storeChanged);
    // Another program's file: a local time zone, a property of its own, a recurring master with an override.
    const QByteArray other = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
                             "BEGIN:VEVENT\r\nUID:other-1\r\nDTSTART;TZID=Europe/Berlin:20260320T100000\r\n"
                             "DTEND;TZID=Europe/Berlin:20260320T110000\r\nSUMMARY:Dentist\r\nRRULE:FREQ=WEEKLY\r\n"
                             "X-OTHER-FLAG:keep me\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:other-1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260327T100000\r\n"
                             "DTSTART;TZID=Europe/Berlin:20260327T120000\r\nDTEND;TZID=Europe/Berlin:20260327T130000\r\n"
                             "SUMMARY:Dentist moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const QString path = QDir(root).filePath(QStringLiteral("calendar/other-1.ics"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(other);
    file.close();
    // qWaitFor runs the event loop while it waits, which gives the store a chance to notice the
    // new file. It returns as soon as the condition holds, so the five seconds are spent only on
    // failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));

    // Master and override share the UID other-1. The lookup must give the master: "Dentist" on 20
    // March, not "Dentist moved" on 27 March.
    auto event = store.eventWithIdentifier(QStringLiteral("other-1"));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->title, QStringLiteral("Dentist"));
    // Berlin is still on winter time on 20 March 2026, one hour ahead of UTC, so 10:00 there is
    // 09:00 UTC.
    EXPECT_EQ(event->startDate, utc(2026, 3, 20, 9));
    EXPECT_EQ(event->endDate, utc(2026, 3, 20, 10));

    // Our change keeps what we do not know.
    event->endDate = utc(2026, 3, 20, 10, 30);
    // The Event type shows none of the foreign property, so saving has to start from the existing
    // file and change the end time in it. Building the file anew from the fields would lose the
    // flag, the rule and the override checked below.
    ASSERT_TRUE(store.saveEvent(*event));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    EXPECT_TRUE(text.contains(QStringLiteral("X-OTHER-FLAG:keep me")));
    EXPECT_TRUE(text.contains(QStringLiteral("RRULE:FREQ=WEEKLY")));
    EXPECT_TRUE(text.contains(QStringLiteral("Dentist moved")));
    EXPECT_EQ(store.eventWithIdentifier(QStringLiteral("other-1"))->endDate, utc(2026, 3, 20, 10, 30));

    // A damaged file is no event, and it breaks nothing else.
    QFile damaged(QDir(root).filePath(QStringLiteral("calendar/broken.ics")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("BEGIN:VCALENDAR\r\nthis is not");
    damaged.close();
    EXPECT_FALSE(EventStore::readEventFile(damaged.fileName(), QStringLiteral("calendar")).has_value());
    // The weekly event is listed once per week; nothing else is.
    const QList<Event> year = store.events(utc(2026, 1, 1, 0), utc(2027, 1, 1, 0));
    EXPECT_FALSE(year.isEmpty());
    for (const Event &listed : year)
        EXPECT_EQ(listed.externalIdentifier, QStringLiteral("other-1"));
}

// Runs the whole life of an event, from lookup through save to removal, on files whose names do
// not follow from their UIDs. A store that derived the path from the UID would write a second file
// or remove the wrong one.
TEST_F(EventStoreTest, AnEventIsUpdatedInTheFileItCameFromWhateverItsName)
{
    struct Case
    {
        QString fileName;
        QString uid;
    };
    const Case cases[] = {
        {QStringLiteral("abc123-random-name.ics"), QStringLiteral("meeting-7@example.org")},
        // A UID that cannot name a file at all.
        {QStringLiteral("export 2026.ics"), QStringLiteral("team/offsite:2026")},
    };
    ASSERT_TRUE(EventStore::requestAccess(root));
    EventStore store(root);
    const QString folder = QDir(root).filePath(QStringLiteral("calendar"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName.toStdString());
        const QString path = QDir(folder).filePath(c.fileName);
        writeFile(path, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:" + c.uid.toUtf8() +
                            "\r\nDTSTART:20260320T100000Z\r\nDTEND:20260320T110000Z\r\nSUMMARY:Before\r\n"
                            "X-KEEP:yes\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        // The event loop does not run between the write and this lookup, so the store has to find
        // the new file without waiting for a change notice.
        std::optional<Event> event = store.eventWithIdentifier(c.uid);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(store.filePathForEvent(*event), path);
        // In the second case the UID holds a slash, the same character that separates calendar and
        // UID in a local identifier. The lookup must cope with that.
        ASSERT_TRUE(store.eventWithIdentifier(event->eventIdentifier).has_value());

        event->title = QStringLiteral("After");
        QString error;
        ASSERT_TRUE(store.saveEvent(*event, &error)) << error.toStdString();
        EXPECT_EQ(icsFiles(folder), QStringList{c.fileName}) << "the same file, no second one with the same UID";
        const QByteArray text = readFile(path);
        EXPECT_TRUE(text.contains("SUMMARY:After"));
        EXPECT_TRUE(text.contains("X-KEEP:yes"));
        EXPECT_EQ(store.eventWithIdentifier(c.uid)->title, QStringLiteral("After"));
        // Had the save left the old file beside a new one, the event would be listed twice here.
        EXPECT_EQ(store.events(utc(2026, 3, 20, 0), utc(2026, 3, 21, 0)).size(), 1);

        // The folder must be empty again for the next case, because the check on icsFiles above
        // expects exactly one file.
        ASSERT_TRUE(store.removeEvent(*event, &error)) << error.toStdString();
        EXPECT_TRUE(icsFiles(folder).isEmpty());
    }
}

TEST_F(EventStoreTest, OtherProgramsCalendarsAreShownAsFarAsTheyCanBe)
{
    ASSERT_TRUE(EventStore::requestAccess(root));
    const QString folder = QDir(root).filePath(QStringLiteral("calendar"));
    for (const QString &name : ForeignFixtures)
        writeFile(QDir(folder).filePath(name), fixture(name));
    // Built after the files are in place, so they are found by the store's own reading of the
    // folder and not through a change notice.
    EventStore store(root);

    struct Case
    {
        QString identifier;
        QString title;
        QDateTime start;
        QDateTime end;
        QString notes;
        QString location;
    };
    const Case cases[] = {
        {QStringLiteral("weekly-standup@other.example"), QStringLiteral("Standup"), utc(2026, 1, 5, 8),
         utc(2026, 1, 5, 8, 30), {}, {}},
        // A day's event without an end lasts its day.
        {QStringLiteral("holiday-1"), QStringLiteral("Day off"), localMidnight(2026, 3, 20), localMidnight(2026, 3, 21), {}, {}},
        {QStringLiteral("trip-3"), QStringLiteral("Trip"), localMidnight(2026, 4, 1), localMidnight(2026, 4, 4), {}, {}},
        {QStringLiteral("non-latin-1"), QStringLiteral("Встреча с Ёжиком 🦔 — 歯医者"), utc(2026, 2, 10, 8),
         utc(2026, 2, 10, 9), QStringLiteral("Принести торт и 歯ブラシ"), QStringLiteral("Αθήνα")},
        {QStringLiteral("latin1-1"), QStringLiteral("Café Müller"), utc(2026, 2, 11, 8), utc(2026, 2, 11, 9), {}, {}},
        // No UID: known by its file's name.
        {QStringLiteral("no-uid-lf"), QStringLiteral("Call without a UID"), utc(2026, 2, 12, 15),
         utc(2026, 2, 12, 15, 45), {}, {}},
        // A time zone that the file itself defines.
        {QStringLiteral("040000008200E00074C5B7101A82E008"), QStringLiteral("Review"), utc(2026, 6, 15, 8),
         utc(2026, 6, 15, 9), {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identifier.toStdString());
        const std::optional<Event> event = store.eventWithIdentifier(c.identifier);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->externalIdentifier, c.identifier);
        EXPECT_EQ(event->eventIdentifier, QStringLiteral("calendar/") + c.identifier);
        EXPECT_EQ(event->title, c.title);
        EXPECT_EQ(event->startDate, c.start);
        EXPECT_EQ(event->endDate, c.end);
        EXPECT_EQ(event->notes, c.notes);
        EXPECT_EQ(event->location, c.location);
        ASSERT_TRUE(store.eventWithIdentifier(event->eventIdentifier).has_value());
        // The window covers just the first minute of the event, so an event that reaches beyond
        // the window must still be listed.
        const QList<Event> inWindow = store.events(c.start, c.start.addSecs(60));
        // Other fixtures may overlap the same minute, so the test looks for this event among the
        // results instead of expecting a single one.
        EXPECT_TRUE(std::any_of(inWindow.begin(), inWindow.end(),
                                [&](const Event &e) { return e.externalIdentifier == c.identifier; }));
    }
    EXPECT_FALSE(store.eventWithIdentifier(QStringLiteral("unparsable")).has_value());

    // A repeating event is listed for each occurrence in a window, in its own time zone (the last two weeks
    // are in summer time), without the left-out week, and with the moved week at its new time.
    struct Window
    {
        QDateTime from;
        QDateTime to;
        QList<QDateTime> starts;
        QString title;
    };
    // The series starts on Monday 5 January at 09:00 Berlin time and has a count of 14. 2 February
    // is 08:00 UTC, while 6 April is 07:00 UTC because summer time has begun. 6 April is 13 weeks
    // after the start and so the fourteenth and last occurrence, which leaves 13 April empty. The
    // left-out 19 January still uses up one of the 14.
    const Window windows[] = {
        {utc(2026, 2, 2, 0), utc(2026, 2, 3, 0), {utc(2026, 2, 2, 8)}, QStringLiteral("Standup")},
        {utc(2026, 1, 19, 0), utc(2026, 1, 20, 0), {}, QString()},
        {utc(2026, 1, 26, 0), utc(2026, 1, 28, 0), {utc(2026, 1, 27, 13)}, QStringLiteral("Standup (moved)")},
        {utc(2026, 4, 6, 0), utc(2026, 4, 7, 0), {utc(2026, 4, 6, 7)}, QStringLiteral("Standup")},
        {utc(2026, 4, 13, 0), utc(2026, 4, 14, 0), {}, QString()},
        {utc(2026, 3, 1, 0), utc(2026, 3, 17, 0), {utc(2026, 3, 2, 8), utc(2026, 3, 9, 8), utc(2026, 3, 16, 8)},
         QStringLiteral("Standup")},
    };
    for (const Window &w : windows) {
        SCOPED_TRACE(w.from.toString(Qt::ISODate).toStdString());
        QList<QDateTime> starts;
        for (const Event &e : store.events(w.from, w.to)) {
            if (e.externalIdentifier != QStringLiteral("weekly-standup@other.example"))
                continue;
            starts.append(e.startDate);
            EXPECT_EQ(e.title, w.title);
            EXPECT_EQ(e.startDate.secsTo(e.endDate), 30 * 60);
        }
        // The lists are compared in order, so the occurrences of a series must come sorted by
        // start. For the windows with no expected start, this is the check that catches an
        // unwanted occurrence, since the loop then has nothing to compare.
        EXPECT_EQ(starts, w.starts);
    }
}

TEST_F(EventStoreTest, OtherProgramsFilesStayByteForByteUntilTheirEventChanges)
{
    ASSERT_TRUE(EventStore::requestAccess(root));
    const QString folder = QDir(root).filePath(QStringLiteral("calendar"));
    // The bytes of each foreign file as first written, keyed by file name. Files added later in
    // the test are entered here as well so that they are compared too.
    QHash<QString, QByteArray> before;
    for (const QString &name : ForeignFixtures) {
        before.insert(name, fixture(name));
        writeFile(QDir(folder).filePath(name), before.value(name));
    }
    // A damaged file named after a UID is not written over by a save of that UID.
    const QByteArray damaged = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:garbage";
    writeFile(QDir(folder).filePath(QStringLiteral("lost-1.ics")), damaged);
    before.insert(QStringLiteral("lost-1.ics"), damaged);
    // Compares the files recorded in before with what is on disk, apart from the one named. The
    // map is captured by reference, so odd.ics, entered further down, is covered by the later
    // calls. With QString() no name matches and the whole map is compared.
    const auto unchanged = [&](const QString &except) {
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (it.key() != except) {
                EXPECT_EQ(readFile(QDir(folder).filePath(it.key())), it.value()) << it.key().toStdString();
            }
    };

    EventStore store(root);
    // Scanning and listing across ten years makes the store read the folder thoroughly. Neither
    // may touch a file, which the comparison below would show.
    store.rescan();
    store.events(utc(2020, 1, 1, 0), utc(2030, 1, 1, 0));
    // Saving what was read, with nothing changed, writes nothing.
    for (const QString &id : {QStringLiteral("weekly-standup@other.example"), QStringLiteral("holiday-1"),
                              QStringLiteral("non-latin-1"), QStringLiteral("latin1-1"), QStringLiteral("no-uid-lf"),
                              QStringLiteral("040000008200E00074C5B7101A82E008")}) {
        std::optional<Event> event = store.eventWithIdentifier(id);
        ASSERT_TRUE(event.has_value()) << id.toStdString();
        QString error;
        // A save without a change must count as success, or callers would report an error for an
        // edit that changed nothing.
        EXPECT_TRUE(store.saveEvent(*event, &error)) << error.toStdString();
    }
    Event ours;
    ours.calendarIdentifier = QStringLiteral("calendar");
    ours.title = QStringLiteral("Ours");
    ours.startDate = utc(2026, 3, 20, 10);
    // A new event of our own adds a file to the same folder. It is not in the map; what matters is
    // that writing it leaves its neighbours alone.
    ASSERT_TRUE(store.saveEvent(ours));
    Event lost;
    lost.calendarIdentifier = QStringLiteral("calendar");
    // Setting the UID by hand points the save at lost-1.ics, which exists but holds no readable
    // event. The store finds no event with that UID, yet must not treat the name as free.
    lost.externalIdentifier = QStringLiteral("lost-1");
    lost.title = QStringLiteral("Would overwrite");
    lost.startDate = utc(2026, 3, 20, 10);
    QString error;
    EXPECT_FALSE(store.saveEvent(lost, &error));
    EXPECT_FALSE(error.isEmpty());
    store.rescan();
    unchanged(QString());

    // A file that libical reads but cannot write back whole (its event sits in a component it does not know)
    // is refused rather than replaced by a file without the event.
    const QByteArray odd = "BEGIN:Z\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:odd-1\r\n"
                           "DTSTART:20260320T100000Z\r\nSUMMARY:Odd\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    writeFile(QDir(folder).filePath(QStringLiteral("odd.ics")), odd);
    before.insert(QStringLiteral("odd.ics"), odd);
    std::optional<Event> oddEvent = store.eventWithIdentifier(QStringLiteral("odd-1"));
    ASSERT_TRUE(oddEvent.has_value());
    EXPECT_EQ(oddEvent->title, QStringLiteral("Odd"));
    oddEvent->title = QStringLiteral("Changed");
    EXPECT_FALSE(store.saveEvent(*oddEvent, &error));
    // The message must name the file, so the user can tell which one could not be changed.
    EXPECT_TRUE(error.contains(QStringLiteral("odd.ics"))) << error.toStdString();
    unchanged(QString());

    // Once the user changes an event, only its file is rewritten, and only what changed in it.
    std::optional<Event> weekly = store.eventWithIdentifier(QStringLiteral("weekly-standup@other.example"));
    ASSERT_TRUE(weekly.has_value());
    weekly->notes = QStringLiteral("Bring the numbers");
    ASSERT_TRUE(store.saveEvent(*weekly, &error)) << error.toStdString();
    // Skips only the file that was meant to change; the damaged files and odd.ics are compared
    // again.
    unchanged(QStringLiteral("weekly-berlin.ics"));
    const QByteArray text = readFile(QDir(folder).filePath(QStringLiteral("weekly-berlin.ics")));
    EXPECT_NE(text, before.value(QStringLiteral("weekly-berlin.ics")));
    // The start, the rule, the left-out week and the moved week must keep their Berlin time zone.
    // Rewritten in UTC, the series would shift by an hour once summer time begins.
    for (const char *kept : {"DTSTART;TZID=Europe/Berlin:20260105T090000", "RRULE:FREQ=WEEKLY;COUNT=14",
                             "EXDATE;TZID=Europe/Berlin:20260119T090000", "RECURRENCE-ID;TZID=Europe/Berlin:20260126T090000",
                             "X-OTHER-COLOUR:teal", "DESCRIPTION:Bring the numbers"})
        EXPECT_TRUE(text.contains(kept)) << kept;
    // Notes set on the master must show on a later occurrence too, and its start must still be
    // 07:00 UTC after the file was rewritten.
    const QList<Event> summer = store.events(utc(2026, 4, 6, 0), utc(2026, 4, 7, 0));
    ASSERT_EQ(summer.size(), 1);
    EXPECT_EQ(summer.first().startDate, utc(2026, 4, 6, 7));
    EXPECT_EQ(summer.first().notes, QStringLiteral("Bring the numbers"));
}

// Places entries beside a good event that would stall or flood a plain read: /dev/zero has no end,
// and opening a pipe for reading normally blocks until someone writes to it. If the store opened
// the pipe in that way, this test would hang instead of failing.
TEST_F(EventStoreTest, DevicesPipesAndHugeFilesAreNeverRead)
{
    ASSERT_TRUE(EventStore::requestAccess(root));
    const QString folder = QDir(root).filePath(QStringLiteral("calendar"));
    // Makes a one-hour event whose summary equals its UID, so that the results show which file an
    // event came from.
    const auto eventText = [](const QByteArray &uid) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
               "\r\nDTSTART:20260320T100000Z\r\nDTEND:20260320T110000Z\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    const QString good = QDir(folder).filePath(QStringLiteral("good.ics"));
    writeFile(good, eventText("good"));
    // This is a symbolic link, so a check of the link itself is not enough: what counts is the
    // kind of file it leads to.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), QDir(folder).filePath(QStringLiteral("zero.ics"))));
    const QString pipe = QDir(folder).filePath(QStringLiteral("pipe.ics"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // A whole event at the start of a file that is too large, and one just at the limit.
    const QString huge = QDir(folder).filePath(QStringLiteral("huge.ics"));
    writeFile(huge, eventText("huge"));
    // Growing the file fills it up with zero bytes after the event. The event at its start would
    // be readable, so only the size can be the reason for refusing it. One byte over the limit is
    // refused, while the limit itself is accepted.
    ASSERT_TRUE(QFile::resize(huge, EventStore::MaximumFileSize + 1));
    const QString atLimit = QDir(folder).filePath(QStringLiteral("at-limit.ics"));
    writeFile(atLimit, eventText("at-limit"));
    ASSERT_TRUE(QFile::resize(atLimit, EventStore::MaximumFileSize));
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("folder.ics")));

    struct Case
    {
        QString path;
        bool read;
    };
    const Case cases[] = {
        {good, true},
        {atLimit, true},
        {QDir(folder).filePath(QStringLiteral("zero.ics")), false},
        {pipe, false},
        {huge, false},
        {QDir(folder).filePath(QStringLiteral("folder.ics")), false},
        {QDir(folder).filePath(QStringLiteral("missing.ics")), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const std::optional<QByteArray> data = EventStore::readRegularFile(c.path);
        EXPECT_EQ(data.has_value(), c.read);
        if (data) {
            // The whole file must be returned, zero bytes included, and not just the text in front
            // of them.
            EXPECT_EQ(data->size(), QFileInfo(c.path).size());
        }
    }

    // The store starts, lists what it can read, and still notices changes.
    EventStore store(root);
    QSignalSpy changed(&store, &EventStore::storeChanged);
    QStringList found;
    for (const Event &event : store.events(utc(2026, 1, 1, 0), utc(2027, 1, 1, 0)))
        found << event.externalIdentifier;
    // Both events start at the same time, so the order in the list says nothing; sorting makes the
    // comparison independent of it.
    found.sort();
    EXPECT_EQ(found, (QStringList{QStringLiteral("at-limit"), QStringLiteral("good")}));
    EXPECT_FALSE(store.eventWithIdentifier(QStringLiteral("huge")).has_value());
    EXPECT_FALSE(EventStore::readEventFile(pipe, QStringLiteral("calendar")).has_value());

    // Replaces the summary but not the UID, so the event is the same one with a new title.
    writeFile(good, eventText("good").replace("SUMMARY:good", "SUMMARY:better"));
    // The unreadable entries in the folder must not stop the store from noticing this change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    EXPECT_EQ(store.eventWithIdentifier(QStringLiteral("good"))->title, QStringLiteral("better"));

    Event ours;
    ours.calendarIdentifier = QStringLiteral("calendar");
    ours.startDate = utc(2026, 3, 21, 10);
    QString error;
    // Saving into a folder with such entries has to work, and the two checks after it make sure
    // the pipe and the large file were left in place.
    EXPECT_TRUE(store.saveEvent(ours, &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(pipe).exists());
    EXPECT_EQ(QFileInfo(huge).size(), EventStore::MaximumFileSize + 1);
}

TEST_F(EventStoreTest, LineBreaksOfEveryKindReadBackAsLineFeeds)
{
    ASSERT_TRUE(EventStore::requestAccess(root));
    EventStore store(root);
    struct Case
    {
        QString written;
        QString read;
    };
    // A carriage return followed by a line feed is one break, not two. A lone carriage return
    // counts as a break as well, even at the very end of the text.
    const Case cases[] = {
        {QStringLiteral("one\ntwo"), QStringLiteral("one\ntwo")},
        {QStringLiteral("one\r\ntwo"), QStringLiteral("one\ntwo")},
        {QStringLiteral("one\rtwo\r"), QStringLiteral("one\ntwo\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written.toStdString());
        Event event;
        event.calendarIdentifier = QStringLiteral("calendar");
        event.title = c.written;
        event.notes = c.written;
        event.location = c.written;
        event.startDate = utc(2026, 3, 20, 10);
        // Each round saves a new event without an identifier, so the cases do not overwrite each
        // other although they share a start time.
        ASSERT_TRUE(store.saveEvent(event));
        const std::optional<Event> back = store.eventWithIdentifier(event.eventIdentifier);
        ASSERT_TRUE(back.has_value());
        // The title goes through the same conversion as notes and location, so a break in it is
        // kept and not turned into a space.
        EXPECT_EQ(back->title, c.read);
        EXPECT_EQ(back->notes, c.read);
        EXPECT_EQ(back->location, c.read);
        EXPECT_EQ(back->startDate, event.startDate);
    }
}

// Another program's file may hold a lone carriage return inside a text value. Editing another field of the
// event rewrites the whole file: that break must read back as a break, not vanish and join the words around it.
TEST_F(EventStoreTest, ALoneCarriageReturnInAnotherProgramsTextReadsBackAsABreakAfterAnEdit)
{
    struct Case
    {
        const char *what;
        QByteArray property; // the line as the other program wrote it
        QByteArray written;  // what the rewritten file must hold
    };
    // In the expected text, the doubled backslash gives the two characters backslash and n, which
    // is how iCalendar writes a line break inside a value. The last two rows have no field in
    // Event to compare, so the file's bytes are their real check.
    const Case cases[] = {
        {"location", "LOCATION:Athens\rPort", "LOCATION:Athens\\nPort"},
        {"description", "DESCRIPTION:first\rsecond", "DESCRIPTION:first\\nsecond"},
        {"a text property we do not show", "COMMENT:left\rright", "COMMENT:left\\nright"},
        {"a property of the other program", "X-OTHER-NOTE:up\rdown", "X-OTHER-NOTE:up\\ndown"},
    };
    ASSERT_TRUE(EventStore::requestAccess(root));
    EventStore store(root);
    const QString folder = QDir(root).filePath(QStringLiteral("calendar"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = QDir(folder).filePath(QStringLiteral("other.ics"));
        writeFile(path, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:cr-1\r\n"
                        "DTSTART:20260320T100000Z\r\nDTEND:20260320T110000Z\r\nSUMMARY:Before\r\n" +
                            c.property + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        std::optional<Event> event = store.eventWithIdentifier(QStringLiteral("cr-1"));
        ASSERT_TRUE(event.has_value());
        // Kept from before the edit, because the expected location and notes are worked out from
        // what the first reading gave.
        const Event before = *event;

        event->title = QStringLiteral("After");
        QString error;
        ASSERT_TRUE(store.saveEvent(*event, &error)) << error.toStdString();
        QByteArray text = readFile(path);
        EXPECT_TRUE(text.contains(c.written)) << text.constData();
        // Line ends are taken out first, so a carriage return still found is one inside a value.
        // The replace changes text in place, which is why the check for the written property has
        // to come before it.
        EXPECT_FALSE(text.replace("\r\n", "").contains('\r')) << "no carriage return is left outside a line end";

        const std::optional<Event> back = store.eventWithIdentifier(QStringLiteral("cr-1"));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->title, QStringLiteral("After"));
        // The first reading may hand over the carriage return as it stands, so it is turned into a
        // line feed before comparing.
        EXPECT_EQ(back->location, QString(before.location).replace(QLatin1Char('\r'), QLatin1Char('\n')));
        EXPECT_EQ(back->notes, QString(before.notes).replace(QLatin1Char('\r'), QLatin1Char('\n')));
        // The next case writes the same file name and UID, so the event is removed to start from
        // an empty folder.
        ASSERT_TRUE(store.removeEvent(*back, &error)) << error.toStdString();
    }
}

// The input the calendar fuzz target found: an edit of an event whose location holds a lone carriage return
// amid damaged bytes wrote a file whose location read back without its break.
TEST_F(EventStoreTest, TheFuzzedEventWithALoneCarriageReturnReadsBackAsEdited)
{
    const QByteArray input = fixture(QStringLiteral("lone-carriage-return-location.ics"));
    ASSERT_FALSE(input.isEmpty());
    const std::optional<Event> event = EventStore::eventFromData(input, QStringLiteral("calendar"), QStringLiteral("f"));
    ASSERT_TRUE(event.has_value());
    // Guards the point of the test: if the first reading did not hold a carriage return, the
    // comparison at the end would prove nothing about it.
    ASSERT_TRUE(event->location.contains(QLatin1Char('\r')));
    Event edited = *event;
    edited.title = QStringLiteral("Edited");
    bool changed = false;
    // The original bytes are passed along with the edited event, as the rewritten file is made
    // from both. An empty result would mean that no file could be produced.
    const QByteArray rewritten = EventStore::dataForEvent(edited, input, utc(2026, 1, 1, 0), &changed);
    ASSERT_FALSE(rewritten.isEmpty());
    EXPECT_TRUE(changed);
    const std::optional<Event> back = EventStore::eventFromData(rewritten, QStringLiteral("calendar"), QStringLiteral("f"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->title, edited.title);
    // The rest of the location, damaged or not, must come back as first read; the one difference
    // allowed is the kind of line break.
    EXPECT_EQ(back->location, QString(event->location).replace(QLatin1Char('\r'), QLatin1Char('\n')));
}

// Another program may write a stray control character into a zone's name. The file's time must read the same
// before and after an edit of another field rewrites it: the first reading took the time as floating, the
// rewritten file as the named zone's, and the event moved by the zone's offset.
TEST_F(EventStoreTest, AZoneNameWithAControlCharacterReadsTheSameTimeBeforeAndAfterAnEdit)
{
    struct Case
    {
        const char *what;
        QByteArray tzid;
    };
    // In the second case the first zone has to win. Read as Berlin time, 14:30 would be 13:30 UTC
    // instead of the 20:30 expected below.
    const Case cases[] = {
        {"a control character after the name", "America/Chicago\x13"},
        {"two zones, the first with a control character", "America/Chicago\x13;TZID=Europe/Berlin"},
        {"a tab before the name", "\tAmerica/Chicago"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray input = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:tz-1\r\n"
                                 "DTSTART;TZID=" + c.tzid + ":20260127T143000\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
                                 "END:VCALENDAR\r\n";
        const std::optional<Event> event = EventStore::eventFromData(input, QStringLiteral("calendar"), QStringLiteral("f"));
        ASSERT_TRUE(event.has_value());
        // 14:30 in Chicago, whatever the reader's own zone.
        EXPECT_EQ(event->startDate, utc(2026, 1, 27, 20, 30));
        Event edited = *event;
        edited.title = QStringLiteral("Standup (moved)");
        bool changed = false;
        const QByteArray rewritten = EventStore::dataForEvent(edited, input, utc(2026, 1, 1, 0), &changed);
        ASSERT_FALSE(rewritten.isEmpty());
        const std::optional<Event> back = EventStore::eventFromData(rewritten, QStringLiteral("calendar"), QStringLiteral("f"));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->title, edited.title);
        // Only the title was edited, so the start must be the same instant as in the first
        // reading. A zone name that is cleaned in one pass but not in the other would show up here
        // as a shift of hours.
        EXPECT_EQ(back->startDate, event->startDate);
    }
}
