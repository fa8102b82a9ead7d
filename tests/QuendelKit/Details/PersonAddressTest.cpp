/*
 * Checks the postal addresses of contacts: the texts built from their fields, the mapping between
 * country names and codes, updates from address book data, positions, titles and duplicates. Tests
 * set fields on a new address and compare what the record derives from them. Country names follow
 * the default locale, which belongs to the whole process, so the tests that look names up set it
 * first. The recording bridge matters only in the test of label changes and deletion.
 */
#include "QuendelKit/Details/DetailsFixture.h"

#include "platform/contacts/ContactRecord.h"

#include <QLocale>

using namespace quendel::test;

namespace {

class PersonAddressTest : public DetailsTest
{
protected:
    // Without an argument each address gets a new contact of its own. Tests that need several
    // addresses of one contact, or a linked contact, pass the person in. Nothing is saved here.
    PersonAddress *address(Person *person = nullptr)
    {
        auto *a = insert<PersonAddress>();
        a->setPerson(person ? person : newPerson());
        return a;
    }
};

TEST_F(PersonAddressTest, AddressTextJoinsTheFilledFieldsAndFlattensLines)
{
    struct Case
    {
        const char *street, *city, *state, *zip, *country;
        const char *text, *withoutCountry;
    };
    // Empty and null fields are both left out together with their separator, so the first row has
    // no gap where the city would be. Each line break character becomes one space, which is why
    // A\r\nB ends up with two.
    const Case cases[] = {
        {"1 Main St\nFloor 2", "", "CA", nullptr, "United States", "1 Main St Floor 2, CA, United States",
         "1 Main St Floor 2, CA"},
        {"A\r\nB", nullptr, nullptr, nullptr, nullptr, "A  B", "A  B"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, "", ""},
        {"S", "C", "St", "Z", "Co", "S, C, St, Z, Co", "S, C, St, Z"},
    };
    for (const Case &c : cases) {
        PersonAddress *a = address();
        // Keeps the two kinds of missing text apart: nullptr becomes a null string, and "" an
        // empty one that is not null.
        const auto text = [](const char *s) { return s ? QString::fromUtf8(s) : QString(); };
        a->setStreet(text(c.street));
        a->setCity(text(c.city));
        a->setState(text(c.state));
        a->setZip(text(c.zip));
        a->setValue(QStringLiteral("country"), text(c.country));
        EXPECT_EQ(a->addressString(), QString::fromUtf8(c.text)) << c.text;
        EXPECT_EQ(a->addressStringWithoutCountry(), QString::fromUtf8(c.withoutCountry)) << c.text;
        EXPECT_EQ(a->subtitle(), a->addressString());
    }
}

// The two ways of building the text treat an empty city differently. The entry gives "1 Main St, ,
// CA", while the record skips the city and gives "1 Main St, CA". The texts therefore cannot be
// compared to find out whether record and entry agree.
TEST_F(PersonAddressTest, AnAddressBookEntryWithAnEmptyCityKeepsItsSeparator)
{
    const QVariantMap entry = {{address_book::AddressStreetKey, QStringLiteral("1 Main St")},
                               {address_book::AddressCityKey, QString(QLatin1String(""))},
                               {address_book::AddressStateKey, QStringLiteral("CA")}};
    EXPECT_EQ(PersonAddress::makeAddressStringFromRecord(entry), QStringLiteral("1 Main St, , CA"));
    PersonAddress *a = address();
    a->setStreet(QStringLiteral("1 Main St"));
    // This is an empty string but not a null one, and the dictionary below depends on that
    // difference.
    a->setCity(QString(QLatin1String("")));
    a->setState(QStringLiteral("CA"));
    EXPECT_NE(a->addressString(), PersonAddress::makeAddressStringFromRecord(entry));
    const QVariantMap dictionary = a->addressInDictionaryFormat();
    // A lookup returns an empty text for a missing key as well, so this check alone proves little.
    // The two contains checks show that the empty city is kept while the zip, which was never set,
    // is left out.
    EXPECT_EQ(dictionary.value(address_book::AddressCityKey).toString(), QString());
    EXPECT_TRUE(dictionary.contains(address_book::AddressCityKey));
    EXPECT_FALSE(dictionary.contains(address_book::AddressZIPKey));
}

TEST_F(PersonAddressTest, CaptionsOfTheEditFormByCountryCode)
{
    struct Case
    {
        const char *code;
        QStringList captions;
    };
    // The default for unknown and null codes, in the order street, city, state, zip. Codes are
    // compared with their case, so "ca" lands here and gets Province, while "CA" gets Suburb and
    // State.
    const QStringList other = {"Street", "City", "Province", "Postal Code"};
    const Case cases[] = {
        {"US", {"Street", "City", "State", "Zip"}},
        {"CA", {"Street", "Suburb", "State", "Postal Code"}},
        {"GB", {"Street", "City", "County", "Postcode"}},
        {"ca", other},
        {"FR", other},
        {nullptr, other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PersonAddress::addressFormatForCountryCode(c.code ? QString::fromLatin1(c.code) : QString()),
                  c.captions)
            << (c.code ? c.code : "nil");
}

TEST_F(PersonAddressTest, CountryNamesAndCodes)
{
    // The lookups expect names in the language of the default locale, so it is fixed here rather
    // than taken from the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(PersonAddress::countryCodeFromCountryName(QStringLiteral("Canada")), QStringLiteral("CA"));
    EXPECT_EQ(PersonAddress::countryCodeFromCountryName(QStringLiteral("United Kingdom")), QStringLiteral("GB"));
    EXPECT_TRUE(PersonAddress::countryCodeFromCountryName(QStringLiteral("Kanada")).isNull());
    const QStringList names = PersonAddress::sortedListOfCountryNames();
    EXPECT_TRUE(names.contains(QStringLiteral("Canada")));
    // Canada is known to be in the list by now, so its index is not -1. A missing France would
    // give -1 and fail the check.
    EXPECT_LT(names.indexOf(QStringLiteral("Canada")), names.indexOf(QStringLiteral("France")));

    PersonAddress *a = address();
    a->setCountry(QStringLiteral("Canada"));
    EXPECT_EQ(a->countryCode(), QStringLiteral("CA"));
    // An unknown name has to clear the code CA left by the line before. Otherwise the address
    // would show one country and carry the code of another.
    a->setCountry(QStringLiteral("Atlantis"));
    EXPECT_TRUE(a->countryCode().isNull());
}

// Each locale makes the round trip from DE to the local name and back, both through the static
// lookups and through the setter of a record.
TEST_F(PersonAddressTest, CountryNamesAreInTheWordsOfTheCurrentLocale)
{
    struct Case
    {
        QLocale locale;
        const char *germany;
        const char *switzerland;
    };
    const Case cases[] = {
        {QLocale(QLocale::German, QLocale::Germany), "Deutschland", "Schweiz"},
        {QLocale(QLocale::French, QLocale::France), "Allemagne", "Suisse"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "Germany", "Switzerland"},
    };
    for (const Case &c : cases) {
        // The locale changes while the process runs, so names remembered from an earlier pass
        // would fail here: after the German pass, DE must give Allemagne and no longer
        // Deutschland.
        QLocale::setDefault(c.locale);
        const QString germany = QString::fromUtf8(c.germany);
        EXPECT_EQ(PersonAddress::countryNameForCode(QStringLiteral("DE")), germany) << c.locale.name().toStdString();
        EXPECT_EQ(PersonAddress::countryCodeFromCountryName(germany), QStringLiteral("DE")) << c.locale.name().toStdString();
        EXPECT_EQ(PersonAddress::countryCodeFromCountryName(QString::fromUtf8(c.switzerland)), QStringLiteral("CH"));
        EXPECT_TRUE(PersonAddress::sortedListOfCountryNames().contains(germany));
        PersonAddress *a = address();
        a->setCountry(germany);
        EXPECT_EQ(a->countryCode(), QStringLiteral("DE"));
    }
    // A name in another language than the locale's matches nothing.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_TRUE(PersonAddress::countryCodeFromCountryName(QStringLiteral("Germany")).isNull());
    // The German list is sorted the German way: Ägypten comes before Albanien.
    const QStringList german = PersonAddress::sortedListOfCountryNames();
    EXPECT_LT(german.indexOf(QString::fromUtf8("Ägypten")), german.indexOf(QStringLiteral("Albanien")));
    // The default locale outlives this test, so English is put back for those that run later.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// The entry brings another identifier and another label, yet the record keeps entry-1 and home.
// Only the address fields are taken over, including the removal of those the entry lacks.
TEST_F(PersonAddressTest, ALabelledAddressOfASystemContactUpdatesTheFieldsButNotTheLabel)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    PersonAddress *a = address();
    a->setAddressLabel(QStringLiteral("home"));
    a->setLocalIdentifier(QStringLiteral("entry-1"));
    a->setStreet(QStringLiteral("Old"));
    a->setCity(QStringLiteral("Keep"));
    a->setZip(QStringLiteral("8000"));
    // Position and status belong to the old street. They start with real values so that the reset
    // checked at the end is visible.
    a->setCoordinate({40, -70});
    a->setGeocodeStatus(1);
    namespace key = platform::contacts::address_key;
    a->updateAddressWithLabeledValue({QStringLiteral("entry-2"), QStringLiteral("work"),
                                      QVariantMap{{key::Street, QStringLiteral("New")},
                                                  {key::City, QStringLiteral("Keep")},
                                                  {key::Country, QStringLiteral("Canada")},
                                                  {key::CountryCode, QStringLiteral("ca")}}});
    EXPECT_EQ(a->street(), QStringLiteral("New"));
    EXPECT_EQ(a->city(), QStringLiteral("Keep"));
    EXPECT_TRUE(a->zip().isNull()); // missing in the entry: cleared
    EXPECT_EQ(a->country(), QStringLiteral("Canada"));
    // The code also stays in lower case as delivered, whereas the one derived from Canada would be
    // CA.
    EXPECT_EQ(a->countryCode(), QStringLiteral("ca")); // the entry's own code wins over the derived one
    EXPECT_EQ(a->addressLabel(), QStringLiteral("home"));
    EXPECT_EQ(a->localIdentifier(), QStringLiteral("entry-1"));
    EXPECT_DOUBLE_EQ(a->latitude(), PersonAddress::DiscardedCoordinate);
    EXPECT_DOUBLE_EQ(a->longitude(), PersonAddress::DiscardedCoordinate);
    EXPECT_EQ(a->geocodeStatus(), 0);
}

TEST_F(PersonAddressTest, PositionsDistancesAndPinTitles)
{
    struct Case
    {
        double latitude, longitude;
        bool valid;
    };
    // Positions close to 0, 0 count as not set: 0.4, 0.3 is refused. A zero in one part does not
    // rule a position out, as -0.5, 0 is accepted.
    const Case cases[] = {
        {0.4, 0.3, false}, {-0.5, 0, true}, {0.000001, 0.000001, false}, {0, 0, false}, {48.8, 2.3, true}};
    for (const Case &c : cases) {
        PersonAddress *a = address();
        a->setCoordinate({c.latitude, c.longitude});
        EXPECT_EQ(a->isValidCoordinate(), c.valid) << c.latitude << "," << c.longitude;
    }
    PersonAddress *nowhere = address();
    // Fails the validity check like the first row above, so the distance becomes -1 instead of a
    // figure measured from a point near 0, 0.
    nowhere->setCoordinate({0.2, 0.2});
    nowhere->calculateDistanceForAddressWithLocation({48.8, 2.3}, true);
    EXPECT_EQ(nowhere->distance(), -1);
    PersonAddress *paris = address();
    paris->setCoordinate({48.8566, 2.3522});
    paris->calculateDistanceForAddressWithLocation({51.5074, -0.1278}, false); // London
    // The distance is in metres, about 343.5 km between the two cities. The margin of 2 km leaves
    // room for different models of the earth's shape.
    EXPECT_NEAR(paris->distance(), 343500, 2000);

}

// The title is the display name, followed by " - " and the company. An empty company drops the
// separator too, so "Ann Lee" stays as it is.
TEST_F(PersonAddressTest, ThePinTitleAddsTheCompanyWhenItIsNotTheName)
{
    const struct {
        const char *displayName;
        const char *company;
        const char *title;
    } rows[] = {
        {"Ann Lee", "Acme Co", "Ann Lee - Acme Co"}, // as long as the name, yet another text
        {"Ann Lee", "Acme", "Ann Lee - Acme"},
        {"Ann Lee", "", "Ann Lee"},
        {"Acme Co", "Acme Co", "Acme Co"}, // a company listed under its own name shows it once
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.company);
        Person *person = newPerson();
        person->setDisplayName(QString::fromUtf8(row.displayName));
        person->setCompanyName(QString::fromUtf8(row.company));
        EXPECT_EQ(address(person)->title(), QString::fromUtf8(row.title));
    }
}

TEST_F(PersonAddressTest, AnUpdateFromTheAddressBookDiscardsThePosition)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    PersonAddress *a = address();
    a->setStreet(QStringLiteral("Old"));
    a->setCity(QStringLiteral("Keep"));
    a->setCoordinate({40, -70});
    a->setGeocodeStatus(1);
    // The city is the same on both sides, while street and country differ. That is enough to
    // discard the position and set the geocode status from 1 back to 0, as with the labelled entry
    // above.
    a->updateAddressWithAddressDictionary({{address_book::AddressStreetKey, QStringLiteral("New")},
                                           {address_book::AddressCityKey, QStringLiteral("Keep")},
                                           {address_book::AddressCountryKey, QStringLiteral("Canada")}});
    EXPECT_EQ(a->street(), QStringLiteral("New"));
    EXPECT_EQ(a->city(), QStringLiteral("Keep"));
    EXPECT_EQ(a->country(), QStringLiteral("Canada"));
    EXPECT_TRUE(a->countryCode().isNull()); // the entry gives no code: the derived one is cleared
    EXPECT_DOUBLE_EQ(a->latitude(), PersonAddress::DiscardedCoordinate);
    EXPECT_DOUBLE_EQ(a->longitude(), PersonAddress::DiscardedCoordinate);
    EXPECT_EQ(a->geocodeStatus(), 0);
}

TEST_F(PersonAddressTest, LabelChangeAndDeletionReachALinkedContact)
{
    Person *ann = newPerson();
    bridge->linked.insert(ann);
    PersonAddress *a = address(ann);
    a->setAddressLabel(QStringLiteral("home"));
    EXPECT_TRUE(bridge->calls.isEmpty()); // never saved
    save(context);
    // Once the address is saved, a label edit reaches the bridge without any flag and reports the
    // old label. The deletion below does get its flag first.
    a->setAddressLabel(QStringLiteral("work"));
    EXPECT_EQ(bridge->calls, QStringList{QStringLiteral("updateAddressLabel:home")});
    a->setDeleteFromAddressBook(true);
    context->deleteObject(a);
    // The list still holds the label call, so only its last entry is compared. No save has run
    // since the deletion.
    EXPECT_EQ(bridge->calls.last(), QStringLiteral("deleteAddress"));
}

// The duplicate check ignores the country code, but the choice of a record to remove does not.
// With US against CA the two are duplicates and neither is offered for removal, so no address is
// lost over a differing code.
TEST_F(PersonAddressTest, AddressesDifferingOnlyInTheirCodeAreDuplicatesButNoneIsRemoved)
{
    Person *ann = newPerson();
    PersonAddress *a = address(ann);
    PersonAddress *b = address(ann);
    for (PersonAddress *x : {a, b}) {
        x->setStreet(QStringLiteral("1 Main St"));
        x->setAddressLabel(QStringLiteral("home"));
    }
    a->setCountryCode(QStringLiteral("US"));
    b->setCountryCode(QStringLiteral("CA"));
    EXPECT_TRUE(a->checkIfDuplicateRecord());
    EXPECT_EQ(a->duplicateRecordToRemove(), nullptr);
    b->setCountryCode(QStringLiteral("US"));
    // With equal codes one of the two is offered. The test gives them no distinct creation times,
    // so it does not ask which one.
    EXPECT_NE(a->duplicateRecordToRemove(), nullptr);
}

} // namespace
