/*
 * Plays a user who imports contacts into the running application, either from cards that another
 * program left in the address book folder or from a vCard file chosen in the File menu. Each test
 * puts files on disk, drives the window through the fixture's clicks, and compares the contacts
 * list and the open page with the .vcf files in the collection folder. Answers to the file panel
 * and to the import question are queued before the menu item is chosen. Card files change in the
 * background, so the checks that depend on them wait with a time limit. Three of the tests also
 * quit and start the program again to see what was kept, the last one after rebuilding on disk the
 * state of an interrupted import.
 */
#include "RoadsFixture.h"

#include <QToolButton>

#include "platform/contacts/AddressBook.h"
#include "platform/core/StandardPaths.h"
#include "platform/core/PropertyList.h"
#include "platform/ui/FilePanel.h"

#include "QuendelKit/AddressBook/PublicContactsImport.h"

#include <sqlite3.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>

using namespace roads;

namespace {

// Finds fields by what they show or by the start of their name, so a test needs neither the page's
// layout nor the number a field carries.
class ContactImportRoadsTest : public AddressBookRoadTest
{
protected:
    // A field on show whose text is `text`.
    bool fieldShows(const QString &text)
    {
        // findChildren also returns fields that are hidden at the moment, so visibility is tested
        // before the text; otherwise a page not on show could satisfy the check.
        for (QLineEdit *field : window()->findChildren<QLineEdit *>())
            if (field->isVisible() && field->text() == text)
                return true;
        return false;
    }
    QLineEdit *fieldNamedStarting(const QString &prefix)
    {
        // The first match that is a line edit wins. Names ending in " label" or " new" share the
        // prefix but are not the value field looked for. value(0) gives null for an empty list and
        // the cast passes that on, so the search simply moves to the next name, and null comes
        // back when none fits.
        for (const QString &name : namesStartingWith(prefix, window()))
            if (!name.endsWith(QLatin1String(" label")) && !name.endsWith(QLatin1String(" new")))
                if (auto *field = qobject_cast<QLineEdit *>(widgetsNamed(name, window()).value(0)))
                    return field;
        return nullptr;
    }
    void checkRow(QAbstractItemView *list, const QString &text)
    {
        // A row is checked by a plain click; the check state is not read back here, and shows
        // later in which contacts get imported.
        clickRow(list, text);
    }
};

} // namespace

TEST_F(ContactImportRoadsTest, CardsWrittenByAnotherProgramAreImportedAndStayInStepBothWays)
{
    // All three cards are in the folder before start(), so the program meets them as cards it did
    // not write itself.
    const QString ada = collection() + QStringLiteral("/ada-lovelace-0001.vcf");       // picture, custom label
    const QString northwind = collection() + QStringLiteral("/northwind.vcf");          // a company
    const QString juergen = collection() + QStringLiteral("/juergen.vcf");
    writeAsAnotherProgram(ada, contactsFixture(QStringLiteral("grouped-labels-v3.vcf")));
    writeAsAnotherProgram(northwind, contactsFixture(QStringLiteral("company-v4.vcf")));
    writeAsAnotherProgram(juergen, contactsFixture(QStringLiteral("quoted-printable-v21.vcf")));
    start();

    click(toolbarAddButton());
    choosePoppedUpItem(QStringLiteral("Import Contacts"));
    auto *dialog = widgetNamed<QDialog>(QStringLiteral("Import Contacts"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts to import"), dialog);
    ASSERT_NE(list, nullptr);
    const QStringList offered = rowTexts(list);
    EXPECT_TRUE(offered.contains(QStringLiteral("Lady Ada King Lovelace"))) << offered.join('|').toStdString();
    EXPECT_TRUE(offered.contains(QStringLiteral("Northwind Trading"))) << offered.join('|').toStdString();
    EXPECT_TRUE(offered.contains(QStringLiteral("Jürgen Müller"))) << offered.join('|').toStdString();

    // The search narrows the list; Select All checks only what is shown.
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Search contacts to import"), dialog), QStringLiteral("NORTHWIND"), false);
    // "NORTHWIND" has to match "Northwind Trading", so the search ignores case. Waiting until
    // Lovelace has left the list matters: Select All pressed earlier would check the other cards
    // too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowWithText(list, QStringLiteral("Lovelace")).isValid(); }, 2000));
    click(widgetNamed<QPushButton>(QStringLiteral("Select All"), dialog));
    // Selecting all the text and deleting it empties the search. Northwind was checked while the
    // list was narrowed and has to keep its check when the full list returns, because it is not
    // clicked again before Import.
    auto *search = widgetNamed<QLineEdit>(QStringLiteral("Search contacts to import"), dialog);
    QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(search, Qt::Key_Backspace);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, QStringLiteral("Lovelace")).isValid(); }, 2000));
    checkRow(list, QStringLiteral("Lady Ada King Lovelace"));
    click(widgetNamed<QPushButton>(QStringLiteral("Import"), dialog));
    ASSERT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Import Contacts")).isEmpty(); }, 5000));

    ASSERT_TRUE(listShows(QStringLiteral("Ada Lovelace")));
    ASSERT_TRUE(listShows(QStringLiteral("Northwind Trading")));
    // Müller was offered but never checked. His absence shows that Select All left alone the rows
    // the search had hidden.
    EXPECT_FALSE(rowWithText(contactsList(), QStringLiteral("Müller")).isValid());

    // A phone edited in the program reaches the card file.
    clickRow(contactsList(), QStringLiteral("Northwind Trading"));
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    QLineEdit *phone = fieldNamedStarting(QStringLiteral("Phones "));
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->text(), QStringLiteral("+1-555-0100"));
    replaceText(phone, QStringLiteral("+1-555-0199"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
    // The card is written some time after Done, so the file is read again until the new number
    // appears or five seconds have passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(northwind).contains("+1-555-0199"); }, 5000))
        << readFile(northwind).constData();
    EXPECT_TRUE(readFile(northwind).contains("X-CUSTOM-THING")); // the other program's line survives
    EXPECT_TRUE(fieldShows(QStringLiteral("info@northwind.example")));

    // An e-mail changed in the card file by another program reaches the contact page.
    QByteArray card = readFile(northwind);
    card.replace("info@northwind.example", "sales@northwind.example");
    // The REV line is replaced from its first character up to the carriage return that ends it,
    // leaving the other lines as they are. The assertion stops the test before a card without REV
    // would hand replace() a negative position. The year 2099 makes this revision later than the
    // one already in the card.
    const qsizetype rev = card.indexOf("REV:");
    ASSERT_GE(rev, 0);
    card.replace(rev, card.indexOf('\r', rev) - rev, "REV:20991231T000000Z");
    writeAsAnotherProgram(northwind, card);
    // The Northwind page is still open from the edit above, so the new address has to appear in it
    // without another click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fieldShows(QStringLiteral("sales@northwind.example")); }, 15000));
}

namespace {

TEST_F(ContactImportRoadsTest, AVCardFileBecomesPrivateOrPublicContacts)
{
    start();
    // The files to import lie in the home folder rather than in the collection, so they do not
    // count among the cards compared below.
    const QString home = qEnvironmentVariable("HOME");
    const QString privateFile = QDir(home).filePath(QStringLiteral("friends.vcf"));
    const QString publicFile = QDir(home).filePath(QStringLiteral("colleagues.vcf"));
    writeAsAnotherProgram(privateFile, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Pryce;Pia;;;\r\nFN:Pia Pryce\r\n"
                                           "TEL;TYPE=CELL:555-0101\r\nBDAY:1990-03-03\r\nEND:VCARD\r\n"
                                           "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Quinn;Quy;;;\r\nFN:Quy Quinn\r\n"
                                           "EMAIL;TYPE=HOME:quy@example.com\r\nEND:VCARD\r\n");
    writeAsAnotherProgram(publicFile, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Rowe;Rita;;;\r\nFN:Rita Rowe\r\n"
                                          "TEL;TYPE=WORK:555-0199\r\nEND:VCARD\r\n");
    // The baseline for both imports: the private one must leave this list unchanged, the public
    // one must add exactly one name.
    const QStringList cardsBefore = QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files);

    // Private: the contacts are kept here only.
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(privateFile));
    // The number is the button's position in the list of titles checked below: 0 is "Add Private
    // Contacts", 2 is "Add Public Contacts".
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Import vCard File…"));
    ASSERT_TRUE(listShows(QStringLiteral("Pia Pryce")));
    ASSERT_TRUE(listShows(QStringLiteral("Quy Quinn")));
    ASSERT_FALSE(platform::ui::AlertPresenter::shared().shownAlerts().isEmpty());
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().last().spec.messageText,
              QStringLiteral("Import 2 contacts from vCard"));
    // The File menu's import is the Add menu's: the same four choices.
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().last().spec.buttonTitles,
              (QStringList{QStringLiteral("Add Private Contacts"), QStringLiteral("Add Private Contacts (new group)"),
                           QStringLiteral("Add Public Contacts"), QStringLiteral("Cancel")}));
    EXPECT_EQ(QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files), cardsBefore);
    clickRow(contactsList(), QStringLiteral("Pia Pryce"));
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    EXPECT_TRUE(fieldShows(QStringLiteral("555-0101")));

    // Public: each contact gets its card in the address book.
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(publicFile));
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(2));
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Import vCard File…"));
    ASSERT_TRUE(listShows(QStringLiteral("Rita Rowe")));
    // The card is written in the background.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files).size() == cardsBefore.size() + 1; },
        10000));
    const QStringList cardsAfter = QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files);
    ASSERT_EQ(cardsAfter.size(), cardsBefore.size() + 1);
    QByteArray written;
    // The new card's file name is not known beforehand, so it is found as the one name missing
    // from the earlier listing.
    for (const QString &name : cardsAfter)
        if (!cardsBefore.contains(name))
            written = readFile(collection() + QLatin1Char('/') + name);
    EXPECT_TRUE(written.contains("Rowe")) << written.constData();
    EXPECT_TRUE(written.contains("555-0199")) << written.constData();

    // A file that is no vCard is refused with an error and imports nothing.
    const QString broken = QDir(home).filePath(QStringLiteral("broken.vcf"));
    writeAsAnotherProgram(broken, "this is not a card\r\n");
    const int rowsBefore = rowTexts(contactsList()).size();
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(broken));
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Import vCard File…"));
    // The earlier import questions stay among the shown alerts, so only the last one is compared;
    // the wait ends once the error has become the newest.
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return platform::ui::AlertPresenter::shared().shownAlerts().last().spec.messageText == QLatin1String("Error"); },
        3000));
    EXPECT_EQ(rowTexts(contactsList()).size(), rowsBefore);

    // A second start shows that both kinds of contact were stored and not merely listed.
    quitThroughTheMenu();
    start();
    EXPECT_TRUE(listShows(QStringLiteral("Pia Pryce")));
    EXPECT_TRUE(listShows(QStringLiteral("Rita Rowe")));
}

// A file of `count` cards, "Given<i> Family<i>" with a phone each.
QByteArray manyCards(int count, const QString &family)
{
    QByteArray data;
    for (int i = 0; i < count; ++i) {
        // Each arg() fills the lowest numbered place still open, everywhere it occurs: the family,
        // then the index, then the phone. For i = 0 and "Member" this gives "N:Member0;Given0;;;",
        // "FN:Given0 Member0" and 555-2000. The family must not contain a place marker such as %2,
        // since the later calls would fill it.
        data += QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nN:%1%2;Given%2;;;\r\nFN:Given%2 %1%2\r\n"
                               "TEL;TYPE=CELL:555-%3\r\nEND:VCARD\r\n")
                    .arg(family)
                    .arg(i)
                    .arg(2000 + i)
                    .toUtf8();
    }
    return data;
}

// Notes the progress bar of a public import as it comes on show, and how many cards the folder held then.
class ImportProgressWatcher : public QObject
{
public:
    // The bar does not exist until the import runs, so the filter sits on the whole application.
    // The watcher therefore has to be created before the import is started.
    explicit ImportProgressWatcher(QString folder) : m_folder(std::move(folder)) { qApp->installEventFilter(this); }
    ~ImportProgressWatcher() override { qApp->removeEventFilter(this); }

    // Null until the bar is shown, and null again once the bar is deleted; it also tells the
    // filter that a bar is already being followed.
    QPointer<QProgressBar> bar;
    // -1 means that no bar was seen, which a real maximum or card count of 0 could not be confused
    // with.
    int maximumWhenShown = -1;
    int cardsWhenShown = -1;
    QList<int> values;

protected:
    // Returns false on every path, so the watched widgets still receive their events.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show || bar)
            return false;
        auto *shown = qobject_cast<QProgressBar *>(watched);
        if (!shown || shown->accessibleName() != QLatin1String("Adding Public Contacts"))
            return false;
        bar = shown;
        maximumWhenShown = shown->maximum();
        // Counted inside the Show event itself, before the import can go on, so the number belongs
        // to the moment the bar appeared.
        cardsWhenShown = int(QDir(m_folder).entryList({QStringLiteral("*.vcf")}, QDir::Files).size());
        values << shown->value();
        // The list starts with the value at showing and grows with each change, so its last entry
        // is where the bar ended. With the watcher as context object, the connection ends when the
        // watcher is destroyed.
        connect(shown, &QProgressBar::valueChanged, this, [this](int value) { values << value; });
        return false;
    }

private:
    QString m_folder;
};

// Adds the steps shared by the public imports, whose cards are written while a progress bar is on
// show.
class PublicImportRoadsTest : public ContactImportRoadsTest
{
protected:
    QStringList cardFiles() const { return QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files); }

    // File > Import vCard File…, the file, and "Add Public Contacts"; returns once the progress has gone.
    void addPublicContactsFrom(const QString &path, ImportProgressWatcher &watcher)
    {
        // Both answers must be waiting before the menu item is chosen, because the panel and the
        // question come up during that import. Button 2 is "Add Public Contacts".
        platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(path));
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(2));
        chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Import vCard File…"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.bar.isNull(); }, 5000)) << "no progress on show";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.bar->isVisible(); }, 60000)) << "the progress stays";
    }
};

TEST_F(PublicImportRoadsTest, AddPublicContactsCountsItsCardsUnderTheListAndGivesEachContactOne)
{
    start();
    const QString file = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("club.vcf"));
    const int count = 120;
    writeAsAnotherProgram(file, manyCards(count, QStringLiteral("Member")));
    const QStringList before = cardFiles();

    ImportProgressWatcher watcher(collection());
    addPublicContactsFrom(file, watcher);
    // The progress came before the cards: the window was free while they were written.
    EXPECT_EQ(watcher.maximumWhenShown, count);
    // A count below 120 at the moment the bar appeared means that cards were still to be written.
    EXPECT_LT(watcher.cardsWhenShown, count);
    ASSERT_FALSE(watcher.values.isEmpty());
    EXPECT_EQ(watcher.values.last(), count);
    EXPECT_EQ(cardFiles().size(), before.size() + count);
    EXPECT_TRUE(listShows(QStringLiteral("Member0")));
    EXPECT_TRUE(listShows(QStringLiteral("Member119")));
    // The journal lists cards still owed to stored contacts, so a finished import must leave none
    // behind.
    EXPECT_FALSE(QFile::exists(PublicContactsImport::journalPath()));
    // Nothing is offered back for import: the new cards are the contacts' own.
    for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts())
        EXPECT_FALSE(shown.spec.informativeText.contains(QLatin1String("new Contacts detected")));

    quitThroughTheMenu();
    start();
    // The restarted program gets time to act on the folder first, so that a card written twice
    // would show in the count.
    settle();
    EXPECT_EQ(cardFiles().size(), before.size() + count);
    EXPECT_TRUE(listShows(QStringLiteral("Member119")));
}

TEST_F(PublicImportRoadsTest, ContactsLeftWithoutCardsByACrashGetThemAtTheNextStart)
{
    start();
    const QString file = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("team.vcf"));
    const int count = 6;
    writeAsAnotherProgram(file, manyCards(count, QStringLiteral("Crew")));
    const QStringList before = cardFiles();
    {
        // The inner block ends the watcher, and with it the application-wide filter, before the
        // program is quit.
        ImportProgressWatcher watcher(collection());
        addPublicContactsFrom(file, watcher);
    }
    ASSERT_EQ(cardFiles().size(), before.size() + count);
    const QStringList after = cardFiles();
    // The links file and the database are edited by hand below, so the program must not be running
    // and able to write them as well.
    quitThroughTheMenu();

    // The state a kill during the import leaves: the contacts stored with the journal of their cards, four
    // cards never written, and no link saved.
    const QString data = platform::core::StandardPaths::dataFolderPath();
    const QString linksPath = QDir(data).filePath(QStringLiteral("ContactsReferenceIdentifiers.plist"));
    std::optional<QVariantMap> links = platform::core::PropertyList::readDictionaryFile(linksPath);
    ASSERT_TRUE(links.has_value());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(QDir(data).filePath(QStringLiteral("Quendel.sqlite"))).constData(), &db),
              SQLITE_OK);
    QVariantMap journal;
    QStringList removed;
    // The loop moves on in two ways: a link that stays is stepped over, while erase() returns the
    // next position for one that goes. Stepping after an erase as well would skip a link.
    for (auto it = links->begin(); it != links->end();) {
        const QString card = it.value().toString();
        // Only the links this import made: others may name cards of other contacts or of no file at all.
        const QString cardFile = card + QStringLiteral(".vcf");
        if (before.contains(cardFile) || !after.contains(cardFile)) {
            ++it;
            continue;
        }
        // The key's text after its last "/p" is the row number: a key ending in "/p12" gives "12",
        // which is looked up as the primary key in Person.
        const QString pk = it.key().section(QStringLiteral("/p"), -1);
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT guid FROM Person WHERE pk = ?", -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_int64(statement, 1, pk.toLongLong());
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << it.key().toStdString();
        // The text belongs to the statement and is gone after finalize, so it is copied into a
        // QString first.
        const QString guid = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        // The entry keeps the link's own key and names the card and the guid, so the journal can
        // stand in for the link erased below.
        journal.insert(it.key(), QVariantMap{{PublicContactsImport::JournalCardKey, card},
                                             {PublicContactsImport::JournalGuidKey, guid}});
        // Four of the six cards are deleted and two stay, so the next start meets contacts whose
        // card is missing and contacts whose card was already written.
        if (removed.size() < 4) {
            ASSERT_TRUE(QFile::remove(QDir(collection()).filePath(card + QStringLiteral(".vcf"))));
            removed << card;
        }
        it = links->erase(it);
    }
    sqlite3_close(db);
    ASSERT_EQ(journal.size(), count);
    ASSERT_TRUE(platform::core::PropertyList::writeFile(*links, linksPath));
    ASSERT_TRUE(platform::core::PropertyList::writeFile(journal, PublicContactsImport::journalPath()));
    ASSERT_EQ(cardFiles().size(), before.size() + count - 4);

    start();
    // The journal's disappearance is the sign that the recovery has finished; the cards are
    // checked only after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(PublicContactsImport::journalPath()); }, 30000));
    for (const QString &card : std::as_const(removed))
        EXPECT_TRUE(QFile::exists(QDir(collection()).filePath(card + QStringLiteral(".vcf")))) << card.toStdString();
    // The full count again: the four missing cards are back, and the two that had stayed were not
    // written a second time under other names.
    EXPECT_EQ(cardFiles().size(), before.size() + count);
    EXPECT_TRUE(listShows(QStringLiteral("Crew5")));

    // Each contact is linked to its card again.
    quitThroughTheMenu();
    links = platform::core::PropertyList::readDictionaryFile(linksPath);
    ASSERT_TRUE(links.has_value());
    // Covers all six contacts, and each must point to the card name its journal entry gave, not to
    // a newly named one.
    for (auto it = journal.cbegin(); it != journal.cend(); ++it)
        EXPECT_EQ(links->value(it.key()).toString(), it.value().toMap().value(PublicContactsImport::JournalCardKey).toString());
}

} // namespace
