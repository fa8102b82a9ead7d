/*
 * Reads and writes the stored fields of a contact's postal address by attribute name, and derives
 * texts, country codes and map data from them. An import from an address-book entry replaces the
 * fields that differ and then discards the position. Relabelling and deletion are passed on to the
 * shared PersonAddressBookBridge, while handleCloudKitInserted reads the bridge's entries to find
 * the identifier of this address. The text built by addressString serves both that matching and
 * checkIfDuplicateRecord, so a change to its format affects both. Country names and codes come
 * from one table, cached for the current locale.
 */
#include "QuendelKit/Entities/PersonAddress.h"

#include "QuendelKit/Entities/ContactDetailSupport.h"
#include "QuendelKit/Entities/EntityValues.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/contacts/ContactRecord.h"

#include <QCollator>
#include <QLocale>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>

#include <unicode/uloc.h>

#include <algorithm>
#include <cmath>
#include <iterator>

using namespace entity_values;
using platform::store::Predicate;

namespace {

// Joins before replacing, so a break inside a part is flattened as well: "1 Main St\nApt 2" and
// "Springfield" give "1 Main St Apt 2, Springfield". Empty parts still get their separator here;
// callers that don't want that filter with nonEmpty first.
QString joinedAddressParts(const QStringList &parts)
{
    // Each character of the newline set becomes one blank, so a CR LF pair gives two.
    static const QRegularExpression newline(QStringLiteral("[\\n\\r\\x{2028}\\x{2029}\\x{0085}\\x{000B}\\x{000C}]"));
    QString joined = parts.join(QStringLiteral(", "));
    joined.replace(newline, QStringLiteral(" "));
    return joined;
}

QStringList nonEmpty(const QStringList &values)
{
    QStringList kept;
    for (const QString &value : values) {
        if (!value.isEmpty())
            kept.append(value);
    }
    return kept;
}

// The name of the country `code` in the words of the locale `displayLocale` (ICU's locale data); empty when
// the data has no name of its own for it.
QString icuCountryName(const char *code, const QByteArray &displayLocale)
{
    // ICU wants a locale ID, not a bare region: "FR" becomes "und_FR", with the language left
    // undetermined.
    const QByteArray region = QByteArray("und_") + code;
    UChar buffer[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uloc_getDisplayCountry(region.constData(), displayLocale.constData(), buffer, int32_t(std::size(buffer)), &status);
    // The default warning means the display language had no entry and ICU fell back to other data.
    // Treating that as no name lets the caller choose its own fallback. When the buffer is too
    // small, ICU reports a failure together with the length it needed, so a cut name is never
    // used.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0 || length > int32_t(std::size(buffer)))
        return QString();
    // The length is passed explicitly because a name that exactly fills the buffer has no
    // terminating zero.
    const QString name = QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer), length);
    // Without a name of its own the data answers with the code.
    return name == QLatin1String(code) ? QString() : name;
}

// Every ISO country, by code in code order, with its name in the current locale's words (English where the
// locale has none, and for the C locale).
QMap<QString, QString> countryNamesByCode()
{
    static QMutex lock;
    static QString cachedFor;
    static QMap<QString, QString> cached;
    const QLocale locale;
    const QString localeName = locale.language() == QLocale::C ? QStringLiteral("en") : locale.name();
    // Held while the table is built, so threads that arrive together wait and then share one
    // result. The returned map is copied before the lock is released, and Qt's implicit sharing
    // keeps that copy cheap.
    const QMutexLocker locked(&lock);
    // The table belongs to one locale name, so changing the default locale rebuilds it on the next
    // call. An empty table does not count as cached and is tried again.
    if (cachedFor == localeName && !cached.isEmpty())
        return cached;
    const QByteArray display = localeName.toLatin1();
    QMap<QString, QString> byCode;
    for (const char *const *code = uloc_getISOCountries(); code && *code; ++code) {
        QString name = icuCountryName(*code, display);
        // Names are tried in order: the current locale, then English, then Qt's own English
        // territory name. A code that none of them knows is left out of the table.
        if (name.isEmpty())
            name = icuCountryName(*code, QByteArrayLiteral("en"));
        if (name.isEmpty()) {
            const QLocale::Territory territory = QLocale::codeToTerritory(QString::fromLatin1(*code));
            if (territory != QLocale::AnyTerritory)
                name = QLocale::territoryToString(territory);
        }
        if (!name.isEmpty())
            byCode.insert(QString::fromLatin1(*code), name);
    }
    cachedFor = localeName;
    cached = byCode;
    return cached;
}

} // namespace

platform::store::FetchRequest PersonAddress::fetchRequest()
{
    return platform::store::FetchRequest(EntityName);
}

QString PersonAddress::addressLabel() const
{
    return string(*this, QStringLiteral("addressLabel"));
}
void PersonAddress::setAddressLabel(const QString &value)
{
    // Read before the new value is stored, because the bridge is given the old label as well and
    // it could not be recovered afterwards.
    const QString previous = addressLabel();
    setValue(QStringLiteral("addressLabel"), fromString(value));
    Person *owner = person();
    if (contact_detail::wasSaved(*this) && contact_detail::isLinkedPublic(owner))
        PersonAddressBookBridge::shared().updatePersonAddressLabelInAddressBook(*owner, *this, previous);
}
QString PersonAddress::street() const
{
    return string(*this, QStringLiteral("street"));
}
void PersonAddress::setStreet(const QString &value)
{
    setValue(QStringLiteral("street"), fromString(value));
}
QString PersonAddress::city() const
{
    return string(*this, QStringLiteral("city"));
}
void PersonAddress::setCity(const QString &value)
{
    setValue(QStringLiteral("city"), fromString(value));
}
QString PersonAddress::state() const
{
    return string(*this, QStringLiteral("state"));
}
void PersonAddress::setState(const QString &value)
{
    setValue(QStringLiteral("state"), fromString(value));
}
QString PersonAddress::zip() const
{
    return string(*this, QStringLiteral("zip"));
}
void PersonAddress::setZip(const QString &value)
{
    setValue(QStringLiteral("zip"), fromString(value));
}
QString PersonAddress::country() const
{
    return string(*this, QStringLiteral("country"));
}
// Also rederives the country code, so a caller that has its own code must set it after the
// country. A name that is not in the current locale's table replaces the code with a null string.
void PersonAddress::setCountry(const QString &value)
{
    setValue(QStringLiteral("country"), fromString(value));
    setCountryCode(countryCodeFromCountryName(value));
}
QString PersonAddress::countryCode() const
{
    return string(*this, QStringLiteral("countryCode"));
}
void PersonAddress::setCountryCode(const QString &value)
{
    setValue(QStringLiteral("countryCode"), fromString(value));
}
QString PersonAddress::addressString() const
{
    return joinedAddressParts(nonEmpty({street(), city(), state(), zip(), country()}));
}
QString PersonAddress::addressStringWithoutCountry() const
{
    return joinedAddressParts(nonEmpty({street(), city(), state(), zip()}));
}
// Writes the stored attribute only. addressString is built from the separate fields, so its result
// does not change through this call.
void PersonAddress::setAddressString(const QString &value)
{
    setValue(QStringLiteral("addressString"), fromString(value));
}
QString PersonAddress::normalizedAddressString() const
{
    return string(*this, QStringLiteral("normalizedAddressString"));
}
void PersonAddress::setNormalizedAddressString(const QString &value)
{
    setValue(QStringLiteral("normalizedAddressString"), fromString(value));
}
QString PersonAddress::contactAddress() const
{
    return string(*this, QStringLiteral("contactAddress"));
}
void PersonAddress::setContactAddress(const QString &value)
{
    setValue(QStringLiteral("contactAddress"), fromString(value));
}
QString PersonAddress::localIdentifier() const
{
    return string(*this, QStringLiteral("localIdentifier"));
}
void PersonAddress::setLocalIdentifier(const QString &value)
{
    setValue(QStringLiteral("localIdentifier"), fromString(value));
}
double PersonAddress::latitude() const
{
    return real(*this, QStringLiteral("latitude"));
}
void PersonAddress::setLatitude(double value)
{
    setValue(QStringLiteral("latitude"), QVariant(value));
}
double PersonAddress::longitude() const
{
    return real(*this, QStringLiteral("longitude"));
}
void PersonAddress::setLongitude(double value)
{
    setValue(QStringLiteral("longitude"), QVariant(value));
}
qint64 PersonAddress::geocodeStatus() const
{
    return integer(*this, QStringLiteral("geocodeStatus"));
}
void PersonAddress::setGeocodeStatus(qint64 value)
{
    setValue(QStringLiteral("geocodeStatus"), QVariant(value));
}

Person *PersonAddress::person() const
{
    return toOne<Person>(*this, QStringLiteral("person"));
}
void PersonAddress::setPerson(Person *object)
{
    setRelatedObject(QStringLiteral("person"), object);
}

QVariantMap PersonAddress::addressInDictionaryFormat() const
{
    QVariantMap entry;
    const std::pair<QString, QString> fields[] = {
        {address_book::AddressStreetKey, street()},   {address_book::AddressCityKey, city()},
        {address_book::AddressCountryKey, country()}, {address_book::AddressCountryCodeKey, countryCode()},
        {address_book::AddressStateKey, state()},     {address_book::AddressZIPKey, zip()},
    };
    for (const auto &[key, value] : fields) {
        // Tests for null, not for empty: a field holding an empty string still gets its key, while
        // a null one is left out.
        if (!value.isNull())
            entry.insert(key, value);
    }
    return entry;
}

QString PersonAddress::makeAddressStringFromRecord(const QVariantMap &record)
{
    QStringList parts;
    // The keys are listed in the order addressString uses, because the map itself would yield them
    // alphabetically. A key that is present but empty still adds a separator: Street "" and City
    // "Oslo" give ", Oslo", where addressString gives "Oslo".
    for (const QString &key :
         {address_book::AddressStreetKey, address_book::AddressCityKey, address_book::AddressStateKey,
          address_book::AddressZIPKey, address_book::AddressCountryKey}) {
        if (record.contains(key))
            parts.append(record.value(key).toString());
    }
    return joinedAddressParts(parts);
}

QString PersonAddress::addressBookKeyForProperty(const QString &fieldKey)
{
    static const QMap<QString, QString> keys = {
        {QStringLiteral("street"), address_book::AddressStreetKey},
        {QStringLiteral("city"), address_book::AddressCityKey},
        {QStringLiteral("state"), address_book::AddressStateKey},
        {QStringLiteral("zip"), address_book::AddressZIPKey},
        {QStringLiteral("country"), address_book::AddressCountryKey},
        {QStringLiteral("countryCode"), address_book::AddressCountryCodeKey},
    };
    // A field key that is not in the table gives a null string.
    return keys.value(fieldKey);
}

// Searches the table backwards by exact, case-sensitive name; if two countries shared a name, the
// first code in order would win. The result depends on the current locale: "Germany" gives "DE" in
// English, but a null string in German, where the table holds "Deutschland".
QString PersonAddress::countryCodeFromCountryName(const QString &name)
{
    if (name.isEmpty())
        return QString();
    const QMap<QString, QString> names = countryNamesByCode();
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return QString();
}

// Codes are matched as ICU writes them, in capitals: "DE" is found, "de" gives a null string.
QString PersonAddress::countryNameForCode(const QString &code)
{
    return countryNamesByCode().value(code);
}

QStringList PersonAddress::sortedListOfCountryNames()
{
    // The values arrive in code order, not name order. The collator sorts them by language rules;
    // plain code point order would put "Åland Islands" after "Zimbabwe".
    QStringList names = countryNamesByCode().values();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(names.begin(), names.end(),
              [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    return names;
}

// The place in the list tells which field a caption belongs to, so every branch must keep the same
// order: "Suburb" for CA stands in the city's place. A code that is empty, in lower case or not
// listed gets the last set.
QStringList PersonAddress::addressFormatForCountryCode(const QString &code)
{
    if (code == QLatin1String("US"))
        return {QStringLiteral("Street"), QStringLiteral("City"), QStringLiteral("State"), QStringLiteral("Zip")};
    if (code == QLatin1String("CA"))
        return {QStringLiteral("Street"), QStringLiteral("Suburb"), QStringLiteral("State"),
                QStringLiteral("Postal Code")};
    if (code == QLatin1String("GB"))
        return {QStringLiteral("Street"), QStringLiteral("City"), QStringLiteral("County"), QStringLiteral("Postcode")};
    return {QStringLiteral("Street"), QStringLiteral("City"), QStringLiteral("Province"),
            QStringLiteral("Postal Code")};
}

void PersonAddress::updateAddressWithAddressDictionary(const QVariantMap &record)
{
    // A missing key and a null value both read as a null string, so a field the record lacks is
    // cleared rather than kept.
    const auto incoming = [&](const QString &key) {
        const QVariant value = record.value(key);
        return value.isValid() && !value.isNull() ? value.toString() : QString();
    };
    // A stored null counts as changed even when the incoming value is null too. Otherwise QString
    // comparison decides, which treats null and empty as equal, so a stored empty string is not
    // rewritten by a missing value.
    const auto changed = [](const QString &stored, const QString &value) { return stored.isNull() || stored != value; };
    if (changed(street(), incoming(address_book::AddressStreetKey)))
        setStreet(incoming(address_book::AddressStreetKey));
    if (changed(city(), incoming(address_book::AddressCityKey)))
        setCity(incoming(address_book::AddressCityKey));
    if (changed(state(), incoming(address_book::AddressStateKey)))
        setState(incoming(address_book::AddressStateKey));
    if (changed(zip(), incoming(address_book::AddressZIPKey)))
        setZip(incoming(address_book::AddressZIPKey));
    if (changed(country(), incoming(address_book::AddressCountryKey)))
        setCountry(incoming(address_book::AddressCountryKey));
    // Must come after the country, since setCountry overwrites the code. With the country
    // "Deutschland" and code "DE" in an English locale, setCountry first finds no code, and this
    // step then stores "DE".
    if (changed(countryCode(), incoming(address_book::AddressCountryCodeKey)))
        setCountryCode(incoming(address_book::AddressCountryCodeKey));
    discardPosition();
}

void PersonAddress::updateAddressWithLabeledValue(const platform::contacts::MultiValueEntry &labeledValue)
{
    // A value that is not a map converts to an empty one, and every field then reads as null.
    const QVariantMap postal = labeledValue.value.toMap();
    const auto incoming = [&](const QString &key) {
        const QVariant value = postal.value(key);
        return value.isValid() && !value.isNull() ? value.toString() : QString();
    };
    const auto changed = [](const QString &stored, const QString &value) { return stored.isNull() || stored != value; };
    namespace key = platform::contacts::address_key;
    if (changed(street(), incoming(key::Street)))
        setStreet(incoming(key::Street));
    if (changed(city(), incoming(key::City)))
        setCity(incoming(key::City));
    if (changed(state(), incoming(key::State)))
        setState(incoming(key::State));
    if (changed(zip(), incoming(key::ZIP)))
        setZip(incoming(key::ZIP));
    if (changed(country(), incoming(key::Country)))
        setCountry(incoming(key::Country));
    // Kept after setCountry, as in updateAddressWithAddressDictionary, so that the entry's own
    // code replaces the derived one.
    if (changed(countryCode(), incoming(key::CountryCode)))
        setCountryCode(incoming(key::CountryCode));
    discardPosition();
}

// The marker lies within the half degree around zero that isValidCoordinate rejects, so distance
// calculations treat a discarded position as missing.
void PersonAddress::discardPosition()
{
    setLongitude(DiscardedCoordinate);
    setLatitude(DiscardedCoordinate);
    setGeocodeStatus(0);
}

PersonAddress::Coordinate PersonAddress::coordinate() const
{
    return {latitude(), longitude()};
}

// Leaves the geocode status alone; a caller that changes it as well does so separately.
void PersonAddress::setCoordinate(const Coordinate &coordinate)
{
    setLatitude(coordinate.latitude);
    setLongitude(coordinate.longitude);
}

bool PersonAddress::isValidCoordinate() const
{
    // Both coordinates must be near zero to be rejected, so places on the equator or the prime
    // meridian remain valid: 0.2, 32.5 passes, while 0.2, 0.3 and the discarded marker do not.
    return !(std::fabs(latitude()) < 0.5 && std::fabs(longitude()) < 0.5);
}

// The unnamed flag has no effect, as the distance is stored in metres whichever unit is asked for.
// A real distance is never negative, which leaves -1 free to mean that there is none.
void PersonAddress::calculateDistanceForAddressWithLocation(const Coordinate &location, bool)
{
    if (!isValidCoordinate()) {
        setDistance(-1);
        return;
    }
    setDistance(geodesicDistance(location, coordinate()));
}

MapItem PersonAddress::mapItemForPersonAddress() const
{
    MapItem item;
    item.coordinate = coordinate();
    item.addressDictionary = addressInDictionaryFormat();
    // Without a contact the item keeps its default name and phone number, but still carries the
    // position and address.
    if (const Person *owner = person()) {
        item.name = owner->displayName();
        if (const QList<Phones *> phones = owner->phones(); !phones.isEmpty())
            item.phoneNumber = phones.first()->phoneNumber();
    }
    return item;
}

QString PersonAddress::title() const
{
    Person *owner = person();
    if (!owner)
        return QString();
    const QString name = owner->displayName();
    const QString company = owner->companyName();
    // The company is left out when it already serves as the display name, so "Bakery" does not
    // become "Bakery - Bakery".
    if (!company.isEmpty() && company != name)
        return QStringLiteral("%1 - %2").arg(name, company);
    return name;
}

QString PersonAddress::subtitle() const
{
    return addressString();
}

void PersonAddress::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    Person *owner = person();
    // The address-book entry is removed only when the deletion asks for it and the address still
    // has a contact; otherwise the record goes and the entry stays.
    if (!deleteFromAddressBook() || !owner)
        return;
    QDLogInfo(QStringLiteral("PersonAddress - prepareForDeletion - localID = %1, cloudKitID = %2")
                  .arg(localIdentifier(), cloudKitID()));
    PersonAddressBookBridge::shared().deletePersonAddressFromAddressBook(*owner, *this);
}

void PersonAddress::handleCloudKitInserted()
{
    Person *owner = person();
    if (!owner || owner->isContactPrivate() || owner->contactIdentifier().isEmpty())
        return;
    const auto entries =
        PersonAddressBookBridge::shared().multiValueEntries(*owner, PersonAddressBookBridge::DetailKind::Address);
    // No value means there is no linked record to search. An empty list is different: it passes
    // this test and simply matches nothing.
    if (!entries)
        return;
    for (const PersonAddressBookBridge::Entry &entry : *entries) {
        // Text and label must both be equal, and the first such entry wins. The bridge's value has
        // to be joined in the same way as addressString, or nothing matches and the local
        // identifier stays as it was.
        if (entry.value == addressString() && entry.label == addressLabel()) {
            setLocalIdentifier(entry.identifier);
            QDLogInfo(QStringLiteral("address and label matching; setting local id = %1").arg(entry.identifier));
            return;
        }
    }
}

bool PersonAddress::checkIfDuplicateRecord()
{
    Person *owner = person();
    if (!owner)
        return false;
    const QString text = addressString();
    for (PersonAddress *other : owner->addresses()) {
        // Compares object IDs as well as pointers, so that a second object for the same record is
        // not taken for a duplicate.
        if (other == this || other->objectID() == objectID())
            continue;
        // Only the joined text counts, not how it is split into fields: the street "12 Elm Rd,
        // Leeds" without a city equals the street "12 Elm Rd" with the city "Leeds".
        if (other->addressString() == text && contact_detail::sameText(other->addressLabel(), addressLabel())) {
            QDLogInfo(QStringLiteral("PersonAddress - checkIfDuplicateRecord returning YES"));
            return true;
        }
    }
    return false;
}

QList<platform::store::ManagedObject *> PersonAddress::duplicateRecords()
{
    using namespace contact_detail;
    // Compares field by field within the same contact, which is stricter than the joined text of
    // checkIfDuplicateRecord. The country code takes part here too, although addressString does
    // not contain it.
    const Predicate predicate = Predicate::andOf({
        Predicate::equal(QStringLiteral("person"), person()),
        equalOrNil(QStringLiteral("street"), street()),
        equalOrNil(QStringLiteral("city"), city()),
        equalOrNil(QStringLiteral("state"), state()),
        equalOrNil(QStringLiteral("zip"), zip()),
        equalOrNil(QStringLiteral("country"), country()),
        equalOrNil(QStringLiteral("countryCode"), countryCode()),
        equalOrNil(QStringLiteral("addressLabel"), addressLabel()),
    });
    return duplicatesMatching(*this, predicate);
}

platform::store::ManagedObject *PersonAddress::duplicateRecordToRemove()
{
    // Chooses among the predicate's matches, not among those found by comparing joined text.
    return contact_detail::newestOfDuplicates(duplicateRecords());
}
