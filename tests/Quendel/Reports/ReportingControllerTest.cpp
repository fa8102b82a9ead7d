/*
 * Checks the reporting controller from record selection to the finished text, in CSV, HTML and
 * contact notes form. Each test inserts people, logs and to-dos into the fixture's store, saves
 * them, sets up a controller and then either runs the fetch and formats the result or lets a
 * process method do the whole job. Clock, locale and address book bridge are replaced for each
 * test, because default ranges, dates in the output and the keys of contacts depend on them. Whole
 * texts are compared, so column order, spacing and line ends are part of what is tested.
 */
#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "Classes/Reports/ReportingController.h"

#include "QuendelKit/Entities/ExportText.h"
#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/PersonAddressBookBridge.h"

#include "platform/core/Dispatch.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

using quendel::test::EntityStoreTest;

namespace {

// Takes a wall-clock time in 2026 and returns it in UTC, the form the records and range limits are
// compared in. Tests can thus speak of local midnight in whatever time zone they run.
QDateTime local(int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(2026, month, day), QTime(hour, minute, second), Qt::LocalTime).toUTC();
}

// Escapes a value as the CSV export does. It is meant for expected values such as localized dates,
// whose need for quotes depends on their text.
QString csv(const QString &value)
{
    return NSManagedObjectQDBase::escapeString(value);
}

// Links contacts to system records by the keys a test gives them.
class KeyedBridge : public PersonAddressBookBridge
{
public:
    QString macUniqueIdentifier(const Person &person) override { return keys.value(&person); }
    void setMacUniqueIdentifier(Person &person, const QString &key) override { keys.insert(&person, key); }
    // Keyed by the address of the person, so an entry is valid as long as that object lives. A
    // person without an entry yields a null string, which stands for a contact that has no system
    // record.
    QHash<const Person *, QString> keys;
};

// Supplies a fixed "now" of 8 December 2026, 10:15 local time, an American locale and a bridge
// with no links. The helpers insert objects without saving, so a test calls save() once its
// records are complete.
class ReportingControllerTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        previousLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        EntityStoreTest::SetUp();
        // Follows the base SetUp(), which has to run before the fixture's clock and store are
        // used.
        clock->set(local(12, 8, 10, 15));
        PersonAddressBookBridge::install(std::make_shared<KeyedBridge>());
    }
    void TearDown() override
    {
        // The bridge is installed globally, so it is taken out again before the store with its
        // people is torn down.
        PersonAddressBookBridge::install(nullptr);
        QLocale::setDefault(previousLocale);
        EntityStoreTest::TearDown();
    }

    // The whole name goes into the first name, even when it has several words. A null company
    // leaves the attribute unset.
    Person *person(const QString &name, const QString &company = QString())
    {
        Person *contact = insert<Person>();
        // The name shown is made from the name parts, as the contact page makes it.
        contact->setFirstName(name);
        if (!company.isNull())
            contact->setCompanyName(company);
        return contact;
    }

    // Title and place are objects of their own in the store, and they are created just when a text
    // is given. A null argument therefore means a log without that relation, not one with an empty
    // title.
    Log *log(Person *owner, const QDateTime &when, const QString &note = QString(), const QString &title = QString(),
             const QString &place = QString())
    {
        Log *entry = insert<Log>();
        entry->setPerson(owner);
        entry->setLogDate(when);
        entry->setLogNote(note);
        if (!title.isNull()) {
            auto *logTitle = insert<LogTitle>();
            logTitle->setTitle(title);
            entry->setTitle(logTitle);
        }
        if (!place.isNull()) {
            auto *location = insert<Location>();
            location->setLocationName(place);
            entry->setLogLocation(location);
        }
        return entry;
    }

    ToDo *todo(Person *owner, const QDateTime &start, bool done, const QString &note = QString())
    {
        ToDo *task = insert<ToDo>();
        task->setPerson(owner);
        task->setTodoStartDate(start);
        // Status 1 marks a completed to-do and 0 an open one; the report lists the open ones.
        task->setTodoStatus(done ? 1 : 0);
        task->setTodoNote(note);
        return task;
    }

    // Keeps the order of the list, so comparing the notes checks the sorting along with the
    // selection.
    static QStringList notes(const QList<Log *> &logs)
    {
        QStringList out;
        for (const Log *entry : logs)
            out.append(entry->logNote());
        return out;
    }
    static QStringList notes(const QList<ToDo *> &todos)
    {
        QStringList out;
        for (const ToDo *task : todos)
            out.append(task->todoNote());
        return out;
    }

    QLocale previousLocale;
};

TEST_F(ReportingControllerTest, DefaultRangeStartsSevenDaysBackAndUsesTheAmericanDayFormat)
{
    ReportingController report(context.get());
    // The end of the default range is the present moment, while the start is midnight seven days
    // earlier: 8 December 10:15 gives 1 December 00:00.
    EXPECT_EQ(report.dateRangeTo(), local(12, 8, 10, 15));
    EXPECT_EQ(report.dateRangeFrom(), local(12, 1, 0, 0));
    EXPECT_EQ(report.dateFormat(), QStringLiteral("MM/dd/yyyy"));
    EXPECT_EQ(report.formatDay(local(12, 1, 0, 0)), QStringLiteral("12/01/2026"));
    // The end of a range is widened to the following midnight, so 8 December 23:59 becomes 9
    // December 00:00 and the whole last day is covered.
    EXPECT_EQ(report.getEndDateForDate(local(12, 8, 23, 59)), local(12, 9, 0, 0));

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // A new controller is made after the locale change. Outside the United States the day format
    // is the locale's own short one, and the range stays the same.
    ReportingController british(context.get());
    EXPECT_EQ(british.dateFormat(), QLocale().dateFormat(QLocale::ShortFormat));
    EXPECT_EQ(british.dateRangeFrom(), local(12, 1, 0, 0));
}

TEST_F(ReportingControllerTest, SelectionRules)
{
    Person *ann = person(QStringLiteral("Ann"));
    Person *bob = person(QStringLiteral("Bob"));
    // These four logs sit on the edges of the default range. The start is exclusive, so midnight
    // itself is left out and one second later is in. The last day counts up to but not including
    // the next midnight, so 23:59 is in although "now" is 10:15.
    log(ann, local(12, 1, 0, 0, 0), QStringLiteral("first instant"));
    log(ann, local(12, 1, 0, 0, 1), QStringLiteral("a second later"));
    log(bob, local(12, 8, 23, 59), QStringLiteral("last minute"));
    log(bob, local(12, 9, 0, 0), QStringLiteral("next day"));
    todo(ann, local(12, 3, 9, 0), false, QStringLiteral("open"));
    // Same contact and time as the open to-do, so the completed status is the sole reason for its
    // absence from the results.
    todo(ann, local(12, 3, 9, 0), true, QStringLiteral("done"));
    todo(bob, local(11, 3, 9, 0), false, QStringLiteral("open long ago"));
    save(context);

    // One row of the table: the settings for a controller, followed by the notes and names
    // expected from it. The name is printed when a row fails.
    struct Case
    {
        const char *name;
        // The values used are 0 for logs, 1 for to-dos, 2 for both and 3 for contacts.
        unsigned format;
        // 0 takes every contact, 1 the members of a group and 2 contacts picked one by one. For 1
        // and 2 the selected list decides, and an empty list then means no records at all.
        unsigned filter;
        QList<Person *> selected;
        bool dates;
        QStringList logs;
        QStringList todos;
        QStringList contacts;
    };
    const QList<Case> cases = {
        {"range edges", 0, 0, {}, true, {"a second later", "last minute"}, {}, {}},
        {"no date filter", 0, 0, {}, false, {"first instant", "a second later", "last minute", "next day"}, {}, {}},
        {"to-dos only open, in range", 1, 0, {}, true, {}, {"open"}, {}},
        {"to-dos only open, all dates", 1, 0, {}, false, {}, {"open long ago", "open"}, {}},
        {"both kinds", 2, 0, {}, true, {"a second later", "last minute"}, {"open"}, {}},
        {"picked contact", 2, 2, {bob}, false, {"last minute", "next day"}, {"open long ago"}, {}},
        {"empty group: logs", 2, 1, {}, false, {}, {}, {}},
        {"empty group: contacts", 3, 1, {}, false, {}, {}, {}},
        {"group", 3, 1, {ann}, false, {}, {}, {"Ann"}},
        {"all contacts", 3, 0, {}, true, {}, {}, {"Ann", "Bob"}},
        // Picking contacts and then none gives an empty report, not every contact's records.
        {"picked none: logs", 0, 2, {}, false, {}, {}, {}},
        {"picked none: contacts", 3, 2, {}, false, {}, {}, {}},
    };
    for (const Case &c : cases) {
        // A fresh controller for each row keeps settings and results of one row out of the next.
        ReportingController report(context.get());
        report.setFormatType(c.format);
        report.setContactsFilterType(c.filter);
        report.setSelectedContacts(c.selected);
        report.setDateFilter(c.dates);
        report.runFetchRequests();
        // All three lists are checked in each row, so kinds of records that were not asked for
        // must come back empty.
        EXPECT_EQ(notes(report.allLogsReturned()), c.logs) << c.name;
        EXPECT_EQ(notes(report.allTodosReturned()), c.todos) << c.name;
        QStringList names;
        for (const Person *contact : report.allContactsReturned())
            names.append(contact->displayName());
        EXPECT_EQ(names, c.contacts) << c.name;
    }
}

TEST_F(ReportingControllerTest, OrderByDateOrNameInEitherDirection)
{
    Person *ann = person(QStringLiteral("Ann"));
    Person *bob = person(QStringLiteral("Bob"));
    log(ann, local(12, 2, 9, 0), QStringLiteral("ann early"));
    log(bob, local(12, 2, 9, 0), QStringLiteral("bob early"));
    log(ann, local(12, 5, 9, 0), QStringLiteral("ann late"));
    save(context);

    ReportingController report(context.get());
    report.setSortAscending(false);
    report.runFetchRequests();
    // The two early logs share the same time, so the contact name decides between them. It follows
    // the descending direction too, which puts Bob before Ann.
    EXPECT_EQ(notes(report.allLogsReturned()), QStringList({"ann late", "bob early", "ann early"}));

    // With the name as the main key, the date orders the logs of one contact: both of Ann's come
    // first, early before late. Running the fetch again replaces the former results instead of
    // adding to them.
    report.setSortAttribute(ReportingController::SortByContactName);
    report.setSortAscending(true);
    report.runFetchRequests();
    EXPECT_EQ(notes(report.allLogsReturned()), QStringList({"ann early", "ann late", "bob early"}));
}

TEST_F(ReportingControllerTest, CsvTextOfLogsAndToDosEscapesEveryValue)
{
    // The values are chosen to need escaping in different ways: a comma in the company, quotes in
    // the second name, a line break in the first note, and letters outside ASCII that must pass
    // unchanged.
    Person *zoe = person(QStringLiteral("Zoë Ångström"), QStringLiteral("Acme, Inc."));
    Person *quoted = person(QStringLiteral("Bob \"the Builder\""));
    const QDateTime when = local(12, 2, 9, 30);
    log(zoe, when, QStringLiteral("line one\nline two"), QStringLiteral("Call"), QStringLiteral("Café"));
    // One minute later than the first log, which fixes the order of the two rows.
    log(quoted, when.addSecs(60), QStringLiteral("plain"));
    todo(zoe, when, false, QStringLiteral("say \"hi\", then go"));
    save(context);

    ReportingController report(context.get());
    report.setFormatType(ReportingController::FormatLogsAndToDos);
    report.setDateFilter(true);
    report.runFetchRequests();

    // The dates are formatted with the same helper as the report, so the expectation does not
    // depend on the wording of the locale data.
    const QString date1 = csv(ExportText::longDateMediumTime(when));
    const QString date2 = csv(ExportText::longDateMediumTime(when.addSecs(60)));
    ASSERT_TRUE(date1.startsWith(QLatin1Char('"'))); // the long date holds commas
    // Values with a comma, quote or line break are wrapped in quotes, and inner quotes are
    // doubled: Bob "the Builder" becomes "Bob ""the Builder""". The line break in a note stays as
    // it is inside the quotes. Missing values keep their commas, so the second log has three empty
    // columns between contact and note. The to-dos follow with a heading row of their own that
    // adds Status.
    const QString expected =
        QStringLiteral("Logs\n"
                       "Date,Contact,Company,Title,Location,Note\n") +
        date1 + QStringLiteral(",Zoë Ångström,\"Acme, Inc.\",Call,Café,\"line one\nline two\"\n") + date2 +
        QStringLiteral(",\"Bob \"\"the Builder\"\"\",,,,plain\n"
                       "Date,Contact,Company,Title,Location,Status,Note\n") +
        date1 + QStringLiteral(",Zoë Ångström,\"Acme, Inc.\",,,Incomplete,\"say \"\"hi\"\", then go\"\n");
    EXPECT_EQ(report.formatReportForCSV(), expected);
}

TEST_F(ReportingControllerTest, HtmlBodyEscapesEveryValue)
{
    // Name, company, note and group title all hold characters that have a meaning in HTML.
    Person *zoe = person(QStringLiteral("Zoë <b>"), QStringLiteral("A & B"));
    const QDateTime when = local(12, 2, 9, 30);
    log(zoe, when, QStringLiteral("1 < 2\nsecond"), QStringLiteral("Call"));
    todo(zoe, when, false, QStringLiteral("x"));
    save(context);

    ReportingController report(context.get());
    report.setFormatType(ReportingController::FormatLogsAndToDos);
    // The group filter together with the title produces the "Selected Group" line in the heading.
    report.setContactsFilterType(ReportingController::FilterGroup);
    report.setSelectedContacts({zoe});
    report.setSelectContactGroupTitle(QStringLiteral("<Friends>"));
    report.setDateFilter(true);
    report.runFetchRequests();

    const QString date = ExportText::longDateMediumTime(when);
    // %1 is the time of the report and %2 the time shared by the log and the to-do. In the note,
    // "<" becomes an entity while the line break becomes a br tag, so escaping has to come before
    // the tags are put in; otherwise the tags would be escaped too. Unlike the contact notes, this
    // layout keeps the labels of empty values such as the location.
    const QString expected =
        QStringLiteral("<h4> <b>Quendel - Exported Data </b></h4>"
                       "<h4> <b>Report Date: </b> %1</h4>"
                       "<h4> Contacts: Selected Group: &lt;Friends&gt; </h4>"
                       "<h4> Selected Dates: 12/01/2026 to 12/08/2026 </h4>"
                       "<h4> <b> --- Logs --- </b> <br></h4>"
                       "<br><b>Date:</b> %2 <br><b>Contact: </b> Zoë &lt;b&gt; <br>"
                       "<b>Company Name: </b> A &amp; B <br><b>Title:</b> Call <br><b>Location:</b> <br>"
                       "<b>Note:</b> 1 &lt; 2<br>second<br>"
                       "<h4> <b> --- ToDos --- </b> <br></h4>"
                       "<br><b>Date:</b> %2 <br><b>Contact: </b> Zoë &lt;b&gt; <br>"
                       "<b>Company Name: </b> A &amp; B <br><b>Title:</b>  <br><b>Location:</b> <br>"
                       "<b>Status:</b> Incomplete <br><b>Note:</b> x<br>"
                       "<br><br>Prepared using <a href=\"https://quendel.app/mac\">Quendel for Mac</a>")
            .arg(ExportText::longDateMediumTime(clock->now()), date);
    EXPECT_EQ(report.formatReportForHTML(), expected);
}

TEST_F(ReportingControllerTest, ContactsCsvWithAndWithoutSplitColumns)
{
    Person *ann = person(QStringLiteral("Ann, Jr."));
    ann->addEmailWithEmail(QStringLiteral("a@example.com"), QStringLiteral("home"), context.get());
    // The spaces in the number are left out in the export, giving 5551234.
    ann->addPhoneNumberWithNumber(QStringLiteral("555 12 34"), QStringLiteral("work"), context.get());
    // A user-defined field is stored in two parts: the field with its name, which becomes a column
    // heading, and a value that links one person to that field.
    auto *field = insert<FormFields>();
    field->setFormFieldName(QStringLiteral("Size, \"EU\""));
    auto *value = insert<UserFields>();
    value->setPerson(ann);
    value->setFormfield(field);
    value->setFieldValue(QStringLiteral("42"));
    // Has no details, so the row shows that every column is still present when it is empty.
    person(QStringLiteral("Bo"));
    save(context);

    ReportingController report(context.get());
    report.setFormatType(ReportingController::FormatContacts);
    report.runFetchRequests();
    EXPECT_EQ(report.formatReportForCSV(),
              QStringLiteral("Name,Company,Department,Job Title,Emails,Phones,Addresses,\"Size, \"\"EU\"\"\",Notes\n"
                             "\"Ann, Jr.\",,,,home:a@example.com,work:5551234,,42,\n"
                             "Bo,,,,,,,,\n"));

    // Affects the formatting alone, so the records fetched above are used again. Emails, phones
    // and addresses now get two columns each, and the labels are dropped so that a cell holds the
    // bare address or number.
    report.setMailingListFormat(true);
    EXPECT_EQ(report.formatReportForCSV(),
              QStringLiteral("Name,Company,Department,Job Title,Email,Email2,Phone,Phone2,Address,Address2,"
                             "\"Size, \"\"EU\"\"\",Notes\n"
                             "\"Ann, Jr.\",,,,a@example.com,,5551234,,,,42,\n"
                             "Bo,,,,,,,,,,,\n"));
}

TEST_F(ReportingControllerTest, CsvFileIsUtf8WithoutMarkAndAnEmptyReportWritesNothing)
{
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    // An empty text is refused before the file is created. The caller gets an error with the
    // message that the export pane shows to the user.
    const platform::core::QDError empty = ReportingController::writeCSVText(QString(), path);
    EXPECT_EQ(empty.domain(), QuendelErrorDomain);
    EXPECT_EQ(empty.code(), 1003);
    EXPECT_EQ(empty.localizedDescription(), QStringLiteral("Exported File is empty"));
    EXPECT_FALSE(QFile::exists(path));

    person(QStringLiteral("Zoë"));
    save(context);
    ReportingController report(context.get());
    report.setFormatType(ReportingController::FormatContacts);
    bool done = false;
    platform::core::QDError result;
    // The lambda writes to local variables by reference, so the test must not end before it has
    // run; the loop below waits for it. No fetch is run beforehand, because the process method
    // does that itself.
    report.processReportForCSVFile(path, [&](const platform::core::QDError &error) {
        result = error;
        done = true;
    });
    // The result arrives through the event loop. The loop ends as soon as it is there and gives up
    // after 200 passes, so a lost callback fails the test instead of hanging it.
    for (int i = 0; i < 200 && !done; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(done);
    EXPECT_TRUE(result.isNull()) << result.toString().toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // These three bytes are the UTF-8 byte order mark.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    // The letter ë has to appear as the two bytes C3 AB, its UTF-8 form.
    EXPECT_TRUE(bytes.endsWith("Zo\xC3\xAB,,,,,,,,\n")) << bytes.toStdString();
}

TEST_F(ReportingControllerTest, NotesTextsGroupEachContactsRecordsUnderItsKey)
{
    Person *ann = person(QStringLiteral("Ann"));
    ann->setMacUniqueIdentifier(QStringLiteral("ann-key"));
    Person *bob = person(QStringLiteral("Bob"));
    bob->setMacUniqueIdentifier(QStringLiteral("bob-key"));
    // Gets no key from the bridge, so there is no system record its text could be written to.
    Person *unlinked = person(QStringLiteral("Cy"));
    const QDateTime first = local(12, 2, 9, 0);
    const QDateTime second = local(12, 3, 9, 0);
    // Bob's log and Ann's later one are inserted first, so the expected order cannot come from the
    // order of insertion.
    log(bob, second, QStringLiteral("bob's"), QStringLiteral("Visit"), QStringLiteral("Office"));
    // Without note, title and place, this entry shrinks to its date line.
    log(ann, second, QString());
    log(ann, first, QStringLiteral("ann's"), QStringLiteral("Call"));
    log(unlinked, first, QStringLiteral("never written"));
    todo(ann, first, false, QStringLiteral("follow up"));
    save(context);

    ReportingController report(context.get());
    report.setFormatType(ReportingController::FormatLogsAndToDos);
    QMap<QString, QString> written;
    bool answer = false;
    bool done = false;
    report.processReportForContactNotesField(
        [&](const QMap<QString, QString> &texts) {
            // The first callback stands in for the writer of the notes. It copies the map, since
            // the argument is a reference, and checks that the controller marks itself as
            // exporting to notes while the writer runs.
            written = texts;
            EXPECT_TRUE(report.exportToNotes());
            return true;
        },
        [&](bool saved) {
            // The second callback receives what the writer returned, here true, once the work is
            // over.
            answer = saved;
            done = true;
        });
    for (int i = 0; i < 200 && !done; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(done);
    EXPECT_TRUE(answer);
    // The mark is set just for the time of the export, so that later reports from the same
    // controller are not treated as notes.
    EXPECT_FALSE(report.exportToNotes());

    const auto day = [](const QDateTime &when) { return ExportText::shortDateShortTime(when); };
    // QMap returns its keys sorted, which makes this list predictable. The contact without a key
    // does not appear.
    EXPECT_EQ(written.keys(), QStringList({"ann-key", "bob-key"}));
    // Sorted by contact name, then date, whatever the report's own order.
    EXPECT_EQ(written.value(QStringLiteral("ann-key")),
              QStringLiteral("- Quendel Logs - \nDate: %1\nType: Call\nNote: ann's\n\nDate: %2\n\n"
                             "- Quendel ToDos - \nDate: %1\nNote: follow up\n\n")
                  .arg(day(first), day(second)));
    // Each section starts with its heading, and a contact without to-dos gets no to-do heading.
    // Empty values are left out together with their labels.
    EXPECT_EQ(written.value(QStringLiteral("bob-key")),
              QStringLiteral("- Quendel Logs - \nDate: %1\nType: Visit\nLocation: Office\nNote: bob's\n\n").arg(day(second)));

    QMap<QString, QString> dict;
    // Text for an empty key is dropped, which is how unlinked contacts stay out of the map.
    ReportingController::saveStringToDict(QStringLiteral("x"), QString(), dict);
    EXPECT_TRUE(dict.isEmpty());
    // A second text for the same key is appended, not put in place of the first: "a" and then "b"
    // give "ab". In this way logs and to-dos can gather under one contact.
    ReportingController::saveStringToDict(QStringLiteral("a"), QStringLiteral("k"), dict);
    ReportingController::saveStringToDict(QStringLiteral("b"), QStringLiteral("k"), dict);
    EXPECT_EQ(dict.value(QStringLiteral("k")), QStringLiteral("ab"));
}

TEST_F(ReportingControllerTest, NotesOfAContactsReportAreTheirCardsSkippingPrivateContacts)
{
    Person *ann = person(QStringLiteral("Ann"));
    ann->setMacUniqueIdentifier(QStringLiteral("ann-key"));
    Person *hidden = person(QStringLiteral("Hid"));
    // The private contact has a key as well, so its absence from the result can come from the
    // private flag alone.
    hidden->setMacUniqueIdentifier(QStringLiteral("hid-key"));
    hidden->setIsContactPrivate(true);
    save(context);

    ReportingController report(context.get());
    report.setFormatType(ReportingController::FormatContacts);
    // notesTextsForContacts() is called directly here and works on the fetched contacts, so the
    // fetch has to come first.
    report.runFetchRequests();
    QString card;
    // Appends the contact's card to an empty string. The report must hold exactly this text, with
    // no heading around it.
    ann->addPersonInfoToMutableString(card);
    const QMap<QString, QString> texts = report.notesTextsForContacts();
    EXPECT_EQ(texts.keys(), QStringList({"ann-key"}));
    EXPECT_EQ(texts.value(QStringLiteral("ann-key")), card);
}

} // namespace
