/*
 * Exercises the import of address book contacts from both ends. The first tests build records in
 * memory, hand them to the display source and compare its letters, rows and check marks as flat
 * text. The batch tests fill an address book in a temporary folder, save it, install a bridge over
 * it and import by identifier, once through a direct call and once through the window. That bridge
 * is reached through static calls and so is shared between tests, which is why the fixture resets
 * it after each one.
 */
#include "Mac/Contacts/ImportMultipleContactsViewController.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/EntityStoreFixture.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace quendel::test;
namespace ab = platform::contacts;

namespace {

// Sets all three properties even when they are empty, so a record made from a company alone still
// carries empty name strings.
ab::ContactRecord record(const QString &first, const QString &last, const QString &company = {})
{
    ab::ContactRecord r;
    r.setStringValue(ab::property::FirstName, first);
    r.setStringValue(ab::property::LastName, last);
    r.setStringValue(ab::property::Organization, company);
    return r;
}

// Flattens the source into one list: each letter heading, followed by its rows as
// "fullname/company". The slash is added in every case, so a person without a company reads "Bea
// C/" and a company without a person "/9 Lives".
QStringList shown(const ImportContactsDisplaySource &source)
{
    QStringList out;
    for (const QString &letter : source.alphabetsUsed()) {
        out << letter;
        for (int index : source.itemsForLetter(letter))
            out << source.item(index).fullname + QLatin1Char('/') + source.item(index).company;
    }
    return out;
}

} // namespace

TEST(ImportContactsDisplaySource, NamesLettersAndSections)
{
    const ab::ContactRecord titled = [] {
        ab::ContactRecord r = record(QStringLiteral("Ann"), QStringLiteral("Lee"));
        r.setStringValue(ab::property::Title, QStringLiteral("Dr."));
        r.setStringValue(ab::property::MiddleName, QStringLiteral("B"));
        r.setStringValue(ab::property::Suffix, QStringLiteral("Jr."));
        return r;
    }();
    // The second argument picks the name order: 0 puts the first name ahead, 1 the last name, with
    // the title in front and the suffix at the end in both. An order it does not know, such as 5,
    // gives an empty name.
    EXPECT_EQ(ImportContactsDisplaySource::getCustomCompositeName(titled, 0), QStringLiteral("Dr. Ann B Lee Jr."));
    EXPECT_EQ(ImportContactsDisplaySource::getCustomCompositeName(titled, 1), QStringLiteral("Dr. Lee Ann B Jr."));
    EXPECT_EQ(ImportContactsDisplaySource::getCustomCompositeName(titled, 5), QString());

    struct Case
    {
        ab::ContactRecord record;
        qint64 sortOrder;
        // UTF-8 text, decoded with fromUtf8 before the comparison, because "É" takes more than one
        // byte.
        const char *letter;
    };
    // The sort order decides which field gives the letter: 0 the first name, 1 the last name, 2
    // the company. "3M" therefore files under "3" with order 2, but under "#" with order 0, where
    // there is no name to use. An empty field or an unknown order such as 7 also ends in "#".
    const QList<Case> cases = {
        {record(QStringLiteral("émile"), QStringLiteral("Zola")), 0, "É"},
        {record(QString(), QString(), QStringLiteral("3M")), 0, "#"},
        {record(QString(), QString(), QStringLiteral("3M")), 2, "3"},
        {record(QStringLiteral("Ann"), QStringLiteral("lee")), 1, "L"},
        {record(QStringLiteral("Ann"), QStringLiteral("\u5B8F")), 1, "#"}, // a letter without case
        {record(QStringLiteral("Ann"), QString()), 2, "#"},
        {record(QStringLiteral("Ann"), QStringLiteral("Lee")), 7, "#"},
    };
    // The composite name is built with order 0 for every case, so "L" for Ann lee with order 1
    // must come from the record and the sort order, not from the start of that name.
    for (const Case &c : cases)
        EXPECT_EQ(ImportContactsDisplaySource::calculateInitialCharacter(
                      c.record, ImportContactsDisplaySource::getCustomCompositeName(c.record, 0), c.sortOrder),
                  QString::fromUtf8(c.letter));

    // Five records give four rows. The lower-case "bob" still files under the capital "B".
    ImportContactsDisplaySource source({record(QStringLiteral("bob"), QStringLiteral("B")),
                                        record(QStringLiteral("Bea"), QStringLiteral("C")),
                                        record(QString(), QString(), QStringLiteral("9 Lives")), record(QString(), QString()),
                                        record(QStringLiteral("Al"), QStringLiteral("A"), QStringLiteral("Acme Works"))},
                                       {}, 0, 0);
    // "#" last; within a letter a case-sensitive order; the empty record is not offered.
    EXPECT_EQ(shown(source), (QStringList{"A", "Al A/Acme Works", "B", "Bea C/", "bob B/", "#", "/9 Lives"}));
}

TEST(ImportContactsDisplaySource, SearchSelectAllAndCheckOrder)
{
    const ab::ContactRecord a = record(QStringLiteral("Al"), QStringLiteral("A"), QStringLiteral("Acme Works"));
    const ab::ContactRecord b = record(QStringLiteral("Bea"), QStringLiteral("C"));
    const ab::ContactRecord c = record(QStringLiteral("Cy"), QStringLiteral("D"), QStringLiteral("acme labs"));
    const ab::ContactRecord d = record(QStringLiteral("Di"), QStringLiteral("E"));
    // The second list names contacts that are already imported, here Di. The records are given in
    // name order, so index 1 is Bea whether one counts the input or the sorted rows.
    ImportContactsDisplaySource source({a, b, c, d}, {d.uniqueId()}, 0, 0);
    source.toggle(1); // Bea
    source.searchResultsWithString(QStringLiteral("ACME"));
    EXPECT_EQ(shown(source), (QStringList{"A", "Al A/Acme Works", "C", "Cy D/acme labs"}));
    // Select All works on the rows the search left, Al and Cy, and adds them to Bea, who was
    // checked before the search and is now hidden.
    source.selectAll();
    source.searchResultsWithString(QString());
    EXPECT_EQ(source.alphabetsUsed().size(), 4);
    EXPECT_TRUE(source.item(1).checked); // marks survive the search
    EXPECT_TRUE(source.item(3).already_selected);
    // The identifiers come in the order of checking, not of the list: Bea first, then Al and Cy.
    // Di counts as checked but is left out, since she is already imported.
    EXPECT_EQ(source.selectedIdentifiers(), (QStringList{b.uniqueId(), a.uniqueId(), c.uniqueId()}));
    source.toggle(3); // already imported: stays as it is
    EXPECT_TRUE(source.item(3).checked);
}

// The search ignores letter case and accents on either side, in names and in companies.
TEST(ImportContactsDisplaySource, SearchIgnoresCaseAndAccents)
{
    ImportContactsDisplaySource source({record(QStringLiteral("Zoë"), QStringLiteral("Quill")),
                                        record(QStringLiteral("Jürgen"), QStringLiteral("Müller")),
                                        record(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("Café Noir")),
                                        record(QStringLiteral("Zoe"), QStringLiteral("Plain"))},
                                       {}, 0, 0);
    struct Case
    {
        const char *text;
        QStringList found;
    };
    // "Zoe Q" runs across the space, so the search looks at the full name and not at single words.
    // A search without a hit leaves no letter headings at all.
    const QList<Case> cases = {
        {"Zoe", {"Z", "Zoe Plain/", "Zoë Quill/"}},
        {"zoë", {"Z", "Zoe Plain/", "Zoë Quill/"}},
        {"jurgen", {"J", "Jürgen Müller/"}},
        {"MULLER", {"J", "Jürgen Müller/"}},
        {"cafe", {"A", "Ann Lee/Café Noir"}},
        {"Zoe Q", {"Z", "Zoë Quill/"}},
        {"zoo", {}},
    };
    // One source serves all cases, so each search has to start from the full list. If it narrowed
    // the previous result, "jurgen" would find nothing after "zoë".
    for (const Case &c : cases) {
        source.searchResultsWithString(QString::fromUtf8(c.text));
        EXPECT_EQ(shown(source), c.found) << c.text;
    }
}

class ImportBatchesTest : public EntityStoreTest
{
protected:
    void TearDown() override
    {
        // Both resets come before the base class takes the store down, so no bridge from this test
        // is still installed for the next one.
        PersonAddressBookBridge::install(nullptr);
        SharedSettingController::setContactsBridge(nullptr);
        EntityStoreTest::TearDown();
    }
};

// 1,200 people: batches close after the indices 500 and 1000 and at the end.
TEST_F(ImportBatchesTest, TwelveHundredPeopleInThreeBatches)
{
    // Declared first and so destroyed last: the folder on disk outlives the book and the bridge
    // that use it.
    QTemporaryDir folder;
    auto book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
    ASSERT_TRUE(book->load());
    QStringList ids;
    for (int i = 0; i < 1200; ++i) {
        ab::ContactRecord r = record(QStringLiteral("P%1").arg(i), QStringLiteral("Q"));
        book->setRecord(r);
        ids << r.uniqueId();
    }
    ASSERT_TRUE(book->save());
    auto bridge = VCardAddressBookBridge::installFor(book);
    QList<int> batches;
    const QList<platform::store::ManagedObjectID> created =
        ImportMultipleContactsViewController::importContacts(context, *bridge, ids, &batches);
    // The first batch holds the indices 0 to 500, which is 501 people, the second 501 to 1000, and
    // the last the remaining 199.
    EXPECT_EQ(batches, (QList<int>{501, 500, 199}));
    ASSERT_EQ(created.size(), 1200);
    auto *first = dynamic_cast<Person *>(context->objectWithID(created.first()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->firstName(), QStringLiteral("P0"));
    // The last person belongs to the short final batch, so a stored identifier here shows that
    // this batch was saved too.
    EXPECT_FALSE(created.last().isTemporaryID());
    EXPECT_EQ(bridge->macUniqueIdentifier(*first), ids.first());
}

// Import in the window: the work runs off the main thread, which keeps serving events; the window holds
// still until the contacts are stored, then reports them under their stored identifiers.
TEST_F(ImportBatchesTest, TheWindowImportsInTheBackgroundAndReportsStoredContacts)
{
    QTemporaryDir folder;
    auto book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
    ASSERT_TRUE(book->load());
    QStringList ids;
    for (int i = 0; i < 40; ++i) {
        ab::ContactRecord r = record(QStringLiteral("W%1").arg(i), QStringLiteral("Q"));
        book->setRecord(r);
        ids << r.uniqueId();
    }
    ASSERT_TRUE(book->save());
    auto bridge = VCardAddressBookBridge::installFor(book);

    auto *window = new ImportMultipleContactsViewController(context, bridge);
    QList<platform::store::ManagedObjectID> reported;
    bool finished = false;
    window->setFinishedHandler([&](const QList<platform::store::ManagedObjectID> &created) {
        reported = created;
        finished = true;
    });
    // A QPointer turns null when its object is destroyed, so it can be asked about the window
    // after the window has deleted itself.
    QPointer<ImportMultipleContactsViewController> alive(window);
    window->show();
    QPushButton *selectAll = nullptr;
    QPushButton *import = nullptr;
    // The buttons are found by their accessible names, so those names must stay as they are for
    // this test to reach them.
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        if (button->accessibleName() == QLatin1String("Select All"))
            selectAll = button;
        if (button->accessibleName() == QLatin1String("Import"))
            import = button;
    }
    ASSERT_NE(selectAll, nullptr);
    ASSERT_NE(import, nullptr);
    selectAll->click();
    import->click();
    // The click returns at once: the window shows it is busy and takes no second import or cancel.
    EXPECT_FALSE(import->isEnabled());
    EXPECT_TRUE(window->progressIndicator()->isVisible());
    window->reject();
    EXPECT_TRUE(alive);
    // qWaitFor keeps the event loop running while it waits, for up to 20 seconds. A plain blocking
    // wait would hold up the main thread that has to deliver the result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 20000));
    EXPECT_EQ(reported.size(), 40);
    for (const platform::store::ManagedObjectID &id : reported) {
        EXPECT_FALSE(id.isTemporaryID());
        auto *person = dynamic_cast<Person *>(context->objectWithID(id));
        ASSERT_NE(person, nullptr);
        // The number in the name leads back to the identifier: "W17" gives 17 and so ids.at(17).
        // The check does not depend on the order in which the contacts are reported.
        EXPECT_EQ(bridge->macUniqueIdentifier(*person), ids.at(person->firstName().mid(1).toInt()));
    }
    EXPECT_FALSE(context->hasChanges());
    // The handler runs before the window is gone, so a few more events must be processed before
    // its deletion can be seen.
    QTest::qWait(20);
    EXPECT_FALSE(alive) << "the window closes itself";
}
