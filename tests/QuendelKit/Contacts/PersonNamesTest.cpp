/*
 * Checks how a contact's display name, sorting name and section come from its name parts, company
 * and e-mails, and what causes them to be made again. Two order settings steer the result; they
 * live in dataPlistValues, outside any contact, so the fixture sets both before each test and
 * removes them afterwards. One table covers the combinations of parts and orders, with contact()
 * building each Person. The tests after it take one trigger at a time: a setter, a remake call, a
 * changed setting or a save. Those about e-mails check that a nameless contact gets the same name
 * on every computer.
 */
#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SettingsServices.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <gtest/gtest.h>

using quendel::test::CapturingLogger;
using quendel::test::EntityStoreTest;

namespace {

// The name parts of one contact; a null text is a part never set.
struct NameParts
{
    // The tests fill this by position, so a member added or moved here shifts the values of every
    // initialiser. An empty pair of braces leaves a null text, which contact() tells from an empty
    // one when it decides whether to create a PersonInfo or an e-mail.
    QString prefix, first, middle, last, suffix, nickname, company, email;
};

struct NameCase
{
    const char *label;
    NameParts parts;
    // 0 puts the first name first and 1 the last name; a value such as 7 is unknown and takes no
    // name parts.
    qint64 displayOrder;
    // 0 and 1 work as for the display order. 2 keeps the sorting name as under 0 but takes the
    // section from the company.
    qint64 sortOrder;
    QString displayName;
    QString sortingName; // normalised
    QString section;
};

const QString acuteE = QStringLiteral("E\u0301"); // É decomposed
// Sorting names hold the plain lower-case letter followed by the combining accent, so expected
// values are built from this and not from a single é.
const QString lowerAcuteE = QStringLiteral("e\u0301");

NameParts allFive()
{
    return {QStringLiteral("Dr."),
            QStringLiteral("Ann"),
            QStringLiteral("Marie"),
            QStringLiteral("Lee"),
            QStringLiteral("Jr."),
            {},
            {},
            {}};
}

class PersonNamesTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        EntityStoreTest::SetUp();
        setOrders(0, 0);
    }
    void TearDown() override
    {
        // The keys are removed, not set back to 0, so that no stored order is left behind for
        // whatever runs next.
        dataPlistValues().remove(Person::DisplayOrderSettingKey);
        dataPlistValues().remove(Person::SortOrderSettingKey);
        EntityStoreTest::TearDown();
    }

    static void setOrders(qint64 displayOrder, qint64 sortOrder)
    {
        dataPlistValues().setValue(Person::DisplayOrderSettingKey, displayOrder);
        dataPlistValues().setValue(Person::SortOrderSettingKey, sortOrder);
    }

    // A contact filled the way the editors fill one: the parts that do not recompute first, then the first
    // and last name, whose setters derive the names.
    Person *contact(const NameParts &parts)
    {
        Person *person = insert<Person>();
        // A PersonInfo is made just when a part needs it, so the other contacts also exercise
        // names made without one.
        if (!parts.middle.isNull() || !parts.nickname.isNull()) {
            auto *info = insert<PersonInfo>();
            info->setMiddleName(parts.middle);
            info->setNickname(parts.nickname);
            person->setPersoninfo(info);
        }
        if (!parts.email.isNull()) {
            auto *email = insert<Emails>();
            email->setEmailAddress(parts.email);
            person->addEmailsObject(email);
        }
        person->setPrefixName(parts.prefix);
        person->setSuffixName(parts.suffix);
        person->setCompanyName(parts.company);
        // Both setters run even when the texts are null, so a contact with only a company or an
        // e-mail has its names derived here too.
        person->setFirstName(parts.first);
        person->setLastName(parts.last);
        return person;
    }
};

} // namespace

// Without name parts the display name falls back to the company, then to an e-mail, then to "No
// Name". The two orders act separately: display order 7 shows "No Name" for Ann Lee, while sort
// order 0 still gives "ann lee".
TEST_F(PersonNamesTest, NamesAndSectionsFollowTheOrdersWithTheirFallbacks)
{
    const NameParts companyOnly{{}, {}, {}, {}, {}, {}, QStringLiteral("Acme Ltd"), {}};
    const NameParts emailOnly{{}, {}, {}, {}, {}, {}, {}, QStringLiteral("zed@example.com")};
    const NameParts nothing;
    const NameParts accented{{}, QStringLiteral("Émile"), {}, QStringLiteral("Zola"), {}, {}, {}, {}};
    const NameParts withNickname{{}, QStringLiteral("Robert"), {}, QStringLiteral("Smith"),
                                 {}, QStringLiteral("Bob"),    {}, {}};
    const NameParts noMiddle{{}, QStringLiteral("Ann"), {}, QStringLiteral("Lee"), {}, {}, {}, {}};
    const NameParts personAtCompany{{}, QStringLiteral("Ann"),  {}, QStringLiteral("Lee"), {},
                                    {}, QStringLiteral("Acme"), {}};
    const NameParts digitCompany{{}, {}, {}, {}, {}, {}, QStringLiteral("3M"), {}};
    const NameParts punctuation{{}, QStringLiteral("'Tis"), {}, {}, {}, {}, {}, {}};

    // Prefix and suffix frame the display name in either order but stay out of the sorting name:
    // order 1 gives "Dr. Lee Marie Ann Jr." beside "lee marie ann". A nickname does the reverse,
    // ending the sorting name without being displayed. The section is the sorting name's first
    // letter if that is a plain one, otherwise "#", as for "3m" or an accented e. Under sort order
    // 2 it is the whole company name, or "#" without a company.
    const std::vector<NameCase> cases = {
        {"all five parts, first name first", allFive(), 0, 0, QStringLiteral("Dr. Ann Marie Lee Jr."),
         QStringLiteral("ann marie lee"), QStringLiteral("A")},
        {"all five parts, last name first", allFive(), 1, 1, QStringLiteral("Dr. Lee Marie Ann Jr."),
         QStringLiteral("lee marie ann"), QStringLiteral("L")},
        {"display and sort orders apart", allFive(), 1, 0, QStringLiteral("Dr. Lee Marie Ann Jr."),
         QStringLiteral("ann marie lee"), QStringLiteral("A")},
        {"a missing part leaves no double space", noMiddle, 0, 0, QStringLiteral("Ann Lee"), QStringLiteral("ann lee"),
         QStringLiteral("A")},
        {"company only", companyOnly, 0, 0, QStringLiteral("Acme Ltd"), QStringLiteral("acme ltd"),
         QStringLiteral("A")},
        {"company only, by last name", companyOnly, 1, 1, QStringLiteral("Acme Ltd"), QStringLiteral("acme ltd"),
         QStringLiteral("A")},
        {"company only, sectioned by company", companyOnly, 0, 2, QStringLiteral("Acme Ltd"),
         QStringLiteral("acme ltd"), QStringLiteral("Acme Ltd")},
        {"person at a company, sectioned by company", personAtCompany, 0, 2, QStringLiteral("Ann Lee"),
         QStringLiteral("ann lee"), QStringLiteral("Acme")},
        {"person without a company, sectioned by company", noMiddle, 0, 2, QStringLiteral("Ann Lee"),
         QStringLiteral("ann lee"), QStringLiteral("#")},
        {"e-mail only", emailOnly, 0, 0, QStringLiteral("zed@example.com"), QStringLiteral("zed@example.com"),
         QStringLiteral("Z")},
        {"nothing at all", nothing, 0, 0, QStringLiteral("No Name"), QStringLiteral("no name"), QStringLiteral("N")},
        {"nothing at all, sectioned by company", nothing, 0, 2, QStringLiteral("No Name"), QStringLiteral("no name"),
         QStringLiteral("#")},
        {"an unknown display order takes no parts", noMiddle, 7, 0, QStringLiteral("No Name"),
         QStringLiteral("ann lee"), QStringLiteral("A")},
        {"accented first letter", accented, 0, 0, QStringLiteral("Émile Zola"),
         lowerAcuteE + QStringLiteral("mile zola"), QStringLiteral("#")},
        {"accented name sorted by its plain last name", accented, 0, 1, QStringLiteral("Émile Zola"),
         QStringLiteral("zola ") + lowerAcuteE + QStringLiteral("mile"), QStringLiteral("Z")},
        {"nickname after the names, by last name", withNickname, 0, 1, QStringLiteral("Robert Smith"),
         QStringLiteral("smith robert bob"), QStringLiteral("S")},
        {"nickname after the names, by first name", withNickname, 0, 0, QStringLiteral("Robert Smith"),
         QStringLiteral("robert smith bob"), QStringLiteral("R")},
        {"begins with a digit", digitCompany, 0, 0, QStringLiteral("3M"), QStringLiteral("3m"), QStringLiteral("#")},
        {"begins with punctuation", punctuation, 0, 0, QStringLiteral("'Tis"), QStringLiteral("'tis"),
         QStringLiteral("#")},
    };

    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The orders go in before the contact is built, because its setters read them while
        // deriving the names.
        setOrders(c.displayOrder, c.sortOrder);
        Person *person = contact(c.parts);
        // Prefix, suffix, middle name and company do not recompute by themselves.
        person->remakeDisplayName();
        person->remakeSortingName();
        EXPECT_EQ(person->makeDisplayName(), c.displayName);
        EXPECT_EQ(person->displayName(), c.displayName);
        EXPECT_EQ(person->normalizedDisplayName(), c.sortingName);
        EXPECT_EQ(person->normalizedSectionLetter(), c.section);
    }
}

// The same É can be one code point, U+00C9, or an E followed by U+0301. Both must end as e plus
// U+0301, or one name typed in two ways would be sorted as two different names.
TEST_F(PersonNamesTest, AnUpperCaseAccentAndItsDecomposedFormGiveOneSortingName)
{
    Person *composed = contact({{}, QStringLiteral("\u00C9lodie"), {}, {}, {}, {}, {}, {}});
    Person *decomposed = contact({{}, acuteE + QStringLiteral("lodie"), {}, {}, {}, {}, {}, {}});
    EXPECT_EQ(composed->normalizedDisplayName(), decomposed->normalizedDisplayName());
    EXPECT_EQ(composed->normalizedDisplayName(), lowerAcuteE + QStringLiteral("lodie"));
}

TEST_F(PersonNamesTest, FirstAndLastNameSettersDeriveEveryNameButOtherPartsDoNot)
{
    Person *person = insert<Person>();
    person->setFirstName(QStringLiteral("Ann"));
    EXPECT_EQ(person->displayName(), QStringLiteral("Ann"));
    person->setLastName(QStringLiteral("Lee"));
    EXPECT_EQ(person->displayName(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(person->normalizedDisplayName(), QStringLiteral("ann lee"));
    EXPECT_EQ(person->normalizedSectionLetter(), QStringLiteral("A"));

    person->setPrefixName(QStringLiteral("Dr."));
    EXPECT_EQ(person->displayName(), QStringLiteral("Ann Lee")) << "the prefix waits for remakeDisplayName";
    person->remakeDisplayName();
    EXPECT_EQ(person->displayName(), QStringLiteral("Dr. Ann Lee"));

    // setDisplayName derives the sorting name and its section from the name parts.
    person->setDisplayName(QStringLiteral("Whatever"));
    // "Whatever" leaves no trace in the sorting name, which still comes from Ann and Lee. Setting
    // the sorting name directly, as next, moves the section with it: "zeta" gives Z.
    EXPECT_EQ(person->normalizedDisplayName(), QStringLiteral("ann lee"));
    person->setNormalizedDisplayName(QStringLiteral("zeta"));
    EXPECT_EQ(person->normalizedSectionLetter(), QStringLiteral("Z"));
}

TEST_F(PersonNamesTest, ChangedOrdersLeaveStoredNamesUntilTheyAreRemade)
{
    Person *person = contact({{}, QStringLiteral("Ann"), {}, QStringLiteral("Lee"), {}, {}, {}, {}});
    save(context);
    // A changed setting touches no contact by itself. Each of the two remake calls further down
    // then updates its own name and leaves the other as it was.
    setOrders(1, 1);
    EXPECT_EQ(person->displayName(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(person->normalizedDisplayName(), QStringLiteral("ann lee"));

    // Installed after the contact is built and saved, so the lines checked come from the remake.
    auto logger = CapturingLogger::install();
    person->remakeSortingName();
    EXPECT_EQ(person->displayName(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(person->normalizedDisplayName(), QStringLiteral("lee ann"));
    EXPECT_EQ(person->normalizedSectionLetter(), QStringLiteral("L"));
    // The activity log says which contact's sorting name changed, by identifier, never the names themselves.
    const QString joined = logger->lines().join(QLatin1Char('\n'));
    EXPECT_TRUE(joined.contains(QStringLiteral("remakeSortingName: sortingName of "))) << joined.toStdString();
    EXPECT_FALSE(joined.contains(QStringLiteral("lee ann"))) << joined.toStdString();
    person->remakeDisplayName();
    EXPECT_EQ(person->displayName(), QStringLiteral("Lee Ann"));
}

TEST_F(PersonNamesTest, RemakeDisplayNameWritesOnlyAChange)
{
    Person *person = contact({{}, QStringLiteral("Ann"), {}, QStringLiteral("Lee"), {}, {}, {}, {}});
    // The save clears the changes made by the insertion; without it hasChanges would be true
    // whatever remakeDisplayName did.
    save(context);
    person->remakeDisplayName();
    EXPECT_FALSE(person->hasChanges()) << "an unchanged display name is not written again";
}

TEST_F(PersonNamesTest, PrimaryEmailIsTheFirstAddressAsItIsNowAndASetOneIsKept)
{
    Person *person = insert<Person>();
    EXPECT_TRUE(person->primaryEmail().isEmpty());
    auto *first = insert<Emails>();
    first->setEmailAddress(QStringLiteral("ann@example.com"));
    person->addEmailsObject(first);
    EXPECT_EQ(person->primaryEmail(), QStringLiteral("ann@example.com"));

    // An address kept from before its edit went on naming the contact.
    first->setEmailAddress(QStringLiteral("changed@example.com"));
    EXPECT_EQ(person->primaryEmail(), QStringLiteral("changed@example.com"));
    // From here on the set address wins over the one read from the contact's first e-mail.
    person->setPrimaryEmail(QStringLiteral("set@example.com"));
    EXPECT_EQ(person->primaryEmail(), QStringLiteral("set@example.com"));
}

// A contact with neither names nor company is shown by its e-mail. Whatever changes its e-mails (added, the
// address edited, removed; here or by a record from another computer) must show at the next save, not only
// once a name of it changes.
TEST_F(PersonNamesTest, ANamelessContactsNameFollowsItsEmailsAtEachSave)
{
    Person *person = insert<Person>();
    // Saved while still without an e-mail, so the saves that follow have to update an existing
    // contact and not merely name a new one.
    save(context);

    auto *email = insert<Emails>();
    email->setEmailAddress(QStringLiteral("ann@example.com"));
    // Linked from the e-mail's side, with no name setter called on the contact, so the new name
    // can only come from the save.
    email->setPerson(person);
    save(context);
    EXPECT_EQ(person->displayName(), QStringLiteral("ann@example.com")) << "an e-mail added";
    EXPECT_EQ(person->normalizedDisplayName(), QStringLiteral("ann@example.com"));

    email->setEmailAddress(QStringLiteral("changed@example.com"));
    save(context);
    EXPECT_EQ(person->displayName(), QStringLiteral("changed@example.com")) << "the address edited";

    context->deleteObject(email);
    save(context);
    EXPECT_EQ(person->displayName(), QStringLiteral("No Name")) << "the e-mail removed";

    // A contact with a name keeps it, whatever its e-mails do.
    Person *named = contact({{}, QStringLiteral("Ann"), {}, QStringLiteral("Lee"), {}, {}, {}, {}});
    save(context);
    auto *other = insert<Emails>();
    other->setEmailAddress(QStringLiteral("lee@example.com"));
    other->setPerson(named);
    save(context);
    EXPECT_EQ(named->displayName(), QStringLiteral("Ann Lee"));
}

// Two computers hold a contact's e-mails in whatever order they received them; the one a nameless contact is
// shown by must be the same on both, so it is chosen by the records' own identities.
TEST_F(PersonNamesTest, ThePrimaryEmailIsTheSameWhicheverOrderTheEmailsCameIn)
{
    for (const bool olderFirst : {true, false}) {
        Person *person = insert<Person>();
        const QString older = QStringLiteral("older@example.com"), newer = QStringLiteral("newer@example.com");
        for (const QString &address : olderFirst ? QStringList{older, newer} : QStringList{newer, older}) {
            auto *email = insert<Emails>();
            email->setCloudKitID(address == older ? QStringLiteral("Emails.0001") : QStringLiteral("Emails.0002"));
            email->setEmailAddress(address);
            email->setPerson(person);
        }
        save(context);
        EXPECT_EQ(person->displayName(), older) << (olderFirst ? "older e-mail first" : "newer e-mail first");
    }
}

// Two e-mails typed in one save, the contact's own edit first: the name made at the save must be the one the
// record names given in that save choose, as every other computer chooses by them.
TEST_F(PersonNamesTest, TheNameMadeAtASaveIsTheEmailTheNewRecordNamesChoose)
{
    Person *person = insert<Person>();
    save(context);
    person->setNotesField(QStringLiteral("met at the fair"));
    for (const QString &address : {QStringLiteral("zed@example.com"), QStringLiteral("amy@example.com")}) {
        auto *email = insert<Emails>();
        email->setEmailAddress(address);
        email->setPerson(person);
    }
    save(context);
    // Two empty texts would be equal, so the name is first checked to be there at all.
    EXPECT_FALSE(person->displayName().isEmpty());
    // Which address wins depends on record names given during the save, so the test names neither
    // and compares with the choice made once those names exist.
    EXPECT_EQ(person->displayName(), person->primaryEmail());
}

TEST(PersonDefaults, DefaultOrdersFollowTheAddressBook)
{
    struct LastNameFirst : SettingsEnvironment
    {
        bool addressBookFirstNameFirst() const override { return false; }
    };
    // The environment is shared by everything that uses the settings, so the one in place is kept
    // and put back at the end.
    const std::shared_ptr<SettingsEnvironment> previous = SharedSettingController::environment();
    EXPECT_EQ(getDefaultContactsSortOrdering(), 0);
    EXPECT_EQ(getDefaultNameDisplayOrdering(), 0);
    SharedSettingController::setEnvironment(std::make_shared<LastNameFirst>());
    // An address book with the last name first changes the default display order to 1. The default
    // sort order stays 0, so the two must not be taken from one another.
    EXPECT_EQ(getDefaultNameDisplayOrdering(), 1);
    EXPECT_EQ(getDefaultContactsSortOrdering(), 0);
    SharedSettingController::setEnvironment(previous);
}
