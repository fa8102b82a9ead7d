/*
 * Translates between a vCard's property lines and a contact or group record with plain fields.
 * Reading parses the card into fields and also keeps the card itself; writing parses that kept
 * card again, compares the result with the current fields and patches a copy, so lines that were
 * not edited mostly keep their spelling and lines the record does not understand survive. Phones,
 * emails, URLs and addresses are tied to their lines by entry identifiers, which must come out the
 * same on reading and on writing. The helpers therefore come in pairs, one reading and one
 * writing, and a change to one half usually needs the same change in the other. Equality is
 * decided on the written cards.
 */
#include "platform/contacts/ContactRecord.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QRegularExpression>
#include <QUuid>

namespace platform::contacts {

namespace {

const QString EntryIdParameter = QStringLiteral("X-ENTRY-ID");
const QString LabelParameter = QStringLiteral("X-LABEL");
const QString CreatedProperty = QStringLiteral("X-QUENDEL-CREATED");

QString newUid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Gives a null string for a name outside the four multi-value properties; the callers here loop
// over exactly those four.
QString vcardName(const QString &multiValueName)
{
    if (multiValueName == property::Phone)
        return QStringLiteral("TEL");
    if (multiValueName == property::Email)
        return QStringLiteral("EMAIL");
    if (multiValueName == property::URLs)
        return QStringLiteral("URL");
    if (multiValueName == property::Address)
        return QStringLiteral("ADR");
    return QString();
}

// Labels we spell with TYPE values; every other label travels in our X-LABEL parameter.
struct LabelTypes
{
    // Plain Latin-1, so it is compared through QLatin1String and converted with fromLatin1.
    const char *label;
    QStringList types;
};

// Email, URL and address lines share the short table, so a label such as "mobile" on an email has
// no TYPE spelling and goes to X-LABEL. The tables are static, which keeps the returned reference
// valid.
const QList<LabelTypes> &labelTable(const QString &name)
{
    static const QList<LabelTypes> phones = {
        {"mobile", {QStringLiteral("cell")}},
        {"home", {QStringLiteral("home")}},
        {"work", {QStringLiteral("work")}},
        {"main", {QStringLiteral("main")}},
        {"home fax", {QStringLiteral("home"), QStringLiteral("fax")}},
        {"work fax", {QStringLiteral("work"), QStringLiteral("fax")}},
        {"pager", {QStringLiteral("pager")}},
        {"other", {QStringLiteral("other")}},
    };
    static const QList<LabelTypes> others = {
        {"home", {QStringLiteral("home")}},
        {"work", {QStringLiteral("work")}},
        {"other", {QStringLiteral("other")}},
    };
    return name == QLatin1String("TEL") ? phones : others;
}

// TYPE values that say nothing about the label.
bool isNeutralType(const QString &type)
{
    static const QStringList neutral = {QStringLiteral("voice"), QStringLiteral("pref"), QStringLiteral("internet"),
                                        QStringLiteral("x400"), QStringLiteral("text"), QStringLiteral("msg"),
                                        QStringLiteral("postal"), QStringLiteral("parcel"), QStringLiteral("dom"),
                                        QStringLiteral("intl")};
    return neutral.contains(type);
}

// "_$!<HomeFAX>!$_" as some programs write their standard labels in an X-ABLABEL line of the same group.
QString labelFromGroupedText(const QString &text)
{
    if (text.startsWith(QLatin1String("_$!<")) && text.endsWith(QLatin1String(">!$_"))) {
        // Both markers are four characters long: "_$!<HomeFAX>!$_" has 15, so mid(4, 7) leaves
        // "HomeFAX". The markers cannot overlap, so the length does not go below zero.
        QString inner = text.mid(4, text.size() - 8);
        if (inner.compare(QLatin1String("HomePage"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("home page");
        // "HomeFAX" loses its last three characters and becomes "home fax", the spelling
        // labelTable uses.
        if (inner.endsWith(QLatin1String("FAX"), Qt::CaseInsensitive))
            return inner.left(inner.size() - 3).toLower() + QStringLiteral(" fax");
        return inner.toLower();
    }
    return text;
}

// Looks for the label in order of precision: our own parameter, then a label line in the same
// group, then an exact match of the TYPE values, then a looser guess from single TYPE values.
// writeLabel has to clear or update the earlier sources, because they hide the later ones.
QString readLabel(const VCard &card, const VCardProperty &p)
{
    const QStringList custom = p.parameterValues(LabelParameter);
    if (!custom.isEmpty())
        return custom.first();
    if (!p.group.isEmpty()) {
        for (const VCardProperty &other : card.properties)
            if (other.group.compare(p.group, Qt::CaseInsensitive) == 0 && other.name == QLatin1String("X-ABLABEL"))
                return labelFromGroupedText(VCardCodec::unescape(other.value));
    }
    // Neutral values are dropped and both sides sorted, so neither order nor extras matter:
    // "voice,work,fax" becomes fax, work and equals the sorted types of "work fax".
    QStringList types;
    for (const QString &t : p.types())
        if (!isNeutralType(t))
            types << t;
    types.sort();
    for (const LabelTypes &entry : labelTable(p.name)) {
        QStringList wanted = entry.types;
        wanted.sort();
        if (wanted == types)
            return QString::fromLatin1(entry.label);
    }
    // No exact match, for example "cell,home" on a phone. The most telling type wins, so that one
    // reads as "mobile". A fax that does not say "home" counts as "work fax".
    if (p.name == QLatin1String("TEL")) {
        if (types.contains(QLatin1String("cell")))
            return QStringLiteral("mobile");
        if (types.contains(QLatin1String("fax")))
            return types.contains(QLatin1String("home")) ? QStringLiteral("home fax") : QStringLiteral("work fax");
        if (types.contains(QLatin1String("pager")))
            return QStringLiteral("pager");
    }
    if (types.contains(QLatin1String("work")))
        return QStringLiteral("work");
    if (types.contains(QLatin1String("home")))
        return QStringLiteral("home");
    // Also the result for a line with no TYPE at all.
    return QStringLiteral("other");
}

// The card is passed as well as the line because the label may live on a neighbouring line of the
// same group; in that case the line's own parameters stay as they are.
void writeLabel(VCard &card, VCardProperty &p, const QString &label)
{
    if (!p.group.isEmpty()) {
        for (VCardProperty &other : card.properties) {
            if (other.group.compare(p.group, Qt::CaseInsensitive) == 0 && other.name == QLatin1String("X-ABLABEL")) {
                other.value = VCardCodec::escape(label);
                return;
            }
        }
    }
    // The old TYPE values described the old label and are dropped, except "pref" and, on phones,
    // "voice", which readLabel ignores anyway.
    QStringList kept;
    for (const QString &t : p.types())
        if (t == QLatin1String("pref") || (p.name == QLatin1String("TEL") && t == QLatin1String("voice")))
            kept << t;
    // readLabel looks at this parameter first, so a leftover value would hide the TYPE values
    // written below.
    p.removeParameter(LabelParameter);
    for (const LabelTypes &entry : labelTable(p.name)) {
        if (label == QLatin1String(entry.label)) {
            // For example "work fax" on a phone that had "home,voice" gives the types work, fax,
            // voice.
            p.setParameter(QStringLiteral("TYPE"), entry.types + kept);
            return;
        }
    }
    // A label outside the table, say "boat", goes whole into X-LABEL, and TYPE keeps just the
    // neutral values.
    p.setParameter(QStringLiteral("TYPE"), kept);
    p.setParameter(LabelParameter, {label});
}

// The structured value with the components that changed replaced; the others keep their own spelling.
QString mergeComponents(const QString &raw, const QStringList &wanted, qsizetype first)
{
    QStringList raws = VCardCodec::splitRawComponents(raw);
    while (raws.size() < first + wanted.size())
        raws << QString();
    // The comparison is on unescaped text, so a component that is merely escaped in an unusual way
    // is not rewritten.
    for (qsizetype i = 0; i < wanted.size(); ++i)
        if (VCardCodec::unescape(raws.at(first + i)) != wanted.at(i))
            raws[first + i] = VCardCodec::escape(wanted.at(i));
    return raws.join(QLatin1Char(';'));
}

// Empty components get no key in the map. toVCard compares this map with the entry's, so a map
// holding an explicit empty string counts as different from one without the key.
QVariantMap addressFromValue(const QString &raw, const VCardProperty &p)
{
    const QStringList c = VCardCodec::splitComponents(raw);
    QVariantMap map;
    auto put = [&](const QString &key, qsizetype i) {
        // value(i) gives an empty string past the end, so a value with too few components needs no
        // check.
        if (!c.value(i).isEmpty())
            map.insert(key, c.value(i));
    };
    // Components 0 and 1 are not exposed; setEntryValue starts at 2 as well, so they survive an
    // edit.
    put(address_key::Street, 2);
    put(address_key::City, 3);
    put(address_key::State, 4);
    put(address_key::ZIP, 5);
    put(address_key::Country, 6);
    const QStringList cc = p.parameterValues(QStringLiteral("CC"));
    if (!cc.isEmpty() && !cc.first().isEmpty())
        map.insert(address_key::CountryCode, cc.first().toLower());
    return map;
}


// Entry identifiers of the card's properties of one name, in file order: ours where written, otherwise
// derived from what the line holds so that the same file gives the same identifiers every time.
QStringList entryIdentifiers(const VCard &card, const QString &name, const QString &uid)
{
    QStringList ids;
    QHash<QString, int> seen;
    for (const VCardProperty &p : card.properties) {
        if (p.name != name)
            continue;
        const QStringList own = p.parameterValues(EntryIdParameter);
        // A written identifier counts for the first line that carries it. A second line with the
        // same one, as after copying a line, gets a derived identifier instead.
        if (!own.isEmpty() && !own.first().isEmpty() && !ids.contains(own.first())) {
            ids << own.first();
            continue;
        }
        const QString key = name + QLatin1Char('\n') + p.value;
        // Identical lines are told apart by a running number: the first is hashed with 0, the
        // second with 1.
        const int occurrence = seen[key]++;
        QCryptographicHash hash(QCryptographicHash::Sha1);
        // The uid is part of the hash, so reading and writing must pass the same one, or derived
        // identifiers would no longer match the record's entries.
        hash.addData(uid.toUtf8());
        hash.addData(QByteArrayView("\n"));
        hash.addData(key.toUtf8());
        hash.addData(QByteArray::number(occurrence));
        // "E" and the first 16 hex digits, the same shape MultiValue::add produces.
        QString id = QStringLiteral("E") + QString::fromLatin1(hash.result().toHex().left(16)).toUpper();
        // A derived identifier may equal one already taken from a line; appending keeps the list
        // free of duplicates in a repeatable way.
        while (ids.contains(id))
            id += QLatin1Char('X');
        ids << id;
    }
    return ids;
}

// Accepts several spellings and gives a UTC time, or an invalid QDateTime when none fits. A date
// alone becomes midnight.
QDateTime parseTimestamp(QString text)
{
    text = text.trimmed();
    if (text.isEmpty())
        return {};
    for (const char *format : {"yyyyMMdd'T'HHmmss'Z'", "yyyyMMdd'T'HHmmss", "yyyy-MM-dd'T'HH:mm:ss'Z'",
                               "yyyy-MM-dd'T'HH:mm:ss.zzz'Z'", "yyyy-MM-dd'T'HH:mm:ss", "yyyyMMdd", "yyyy-MM-dd"}) {
        QDateTime dt = QDateTime::fromString(text, QString::fromLatin1(format));
        if (dt.isValid()) {
            // Relabels the parsed clock reading as UTC without shifting it: "20240102T030405Z"
            // stays 03:04:05. Using toUTC() here would move it by the local offset.
            dt.setTimeSpec(Qt::UTC);
            return dt;
        }
    }
    // Text with an offset ends up here and is really converted: "2024-01-02T03:04:05+02:00"
    // becomes 01:04:05 UTC.
    QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    return dt.isValid() ? dt.toUTC() : QDateTime();
}

// Milliseconds are dropped, so a time that was written and read back can differ from the one in
// memory by less than a second.
QString formatTimestamp(const QDateTime &dt)
{
    return dt.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// Gives no date for a form it does not know. toVCard then sees no date on both sides and leaves
// the original BDAY line in place, as long as no birthday is set.
std::optional<PartialDate> parseBirthday(const VCardProperty &p)
{
    QString text = p.value.trimmed();
    // Cuts off a time part; just the date is kept.
    const qsizetype t = text.indexOf(QLatin1Char('T'));
    if (t > 0)
        text = text.left(t);
    PartialDate date;
    if (text.startsWith(QLatin1String("--"))) {
        // "--05-17" and "--0517" both leave "0517", month 5 and day 17. The year stays unset, and
        // a form with fewer parts, such as "---17", is refused.
        const QString rest = QString(text.mid(2)).remove(QLatin1Char('-'));
        if (rest.size() != 4)
            return std::nullopt;
        date.month = rest.left(2).toInt();
        date.day = rest.mid(2).toInt();
    } else {
        const QString digits = QString(text).remove(QLatin1Char('-'));
        if (digits.size() != 8)
            return std::nullopt;
        bool ok = false;
        date.year = digits.left(4).toInt(&ok);
        if (!ok)
            return std::nullopt;
        // Text that is not a number turns into 0 here, and isValid() below has the final say.
        date.month = digits.mid(4, 2).toInt();
        date.day = digits.mid(6, 2).toInt();
        // Some programs store "no year" as 1604 and say so in a parameter.
        if (p.hasParameter(QStringLiteral("X-APPLE-OMIT-YEAR")))
            date.year = 0;
    }
    if (!date.isValid())
        return std::nullopt;
    return date;
}

// The inverse of parseBirthday in the compact form: 17 May 1980 gives "19800517", and without a
// year "--0517".
QString formatBirthday(const PartialDate &d)
{
    if (!d.hasYear())
        return QStringLiteral("--%1%2").arg(d.month, 2, 10, QLatin1Char('0')).arg(d.day, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1%2%3")
        .arg(d.year, 4, 10, QLatin1Char('0'))
        .arg(d.month, 2, 10, QLatin1Char('0'))
        .arg(d.day, 2, 10, QLatin1Char('0'));
}

// Returns bytes for pictures held in the card itself, either as a base64 data URI or with a base64
// ENCODING parameter. Anything else, such as a reference to a picture elsewhere, gives empty data;
// toVCard then finds no difference and keeps that line.
QByteArray decodePhoto(const VCardProperty &p)
{
    const QString v = p.value.trimmed();
    if (v.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
        const qsizetype comma = v.indexOf(QLatin1Char(','));
        // The base64 mark has to stand before the comma, in the header, not somewhere in the data.
        if (comma < 0 || !v.left(comma).contains(QLatin1String(";base64"), Qt::CaseInsensitive))
            return {};
        return QByteArray::fromBase64(v.mid(comma + 1).toLatin1());
    }
    for (const QString &e : p.parameterValues(QStringLiteral("ENCODING")))
        if (e.compare(QLatin1String("b"), Qt::CaseInsensitive) == 0 ||
            e.compare(QLatin1String("BASE64"), Qt::CaseInsensitive) == 0)
            return QByteArray::fromBase64(v.toLatin1());
    return {};
}

// Judges by the leading bytes; whatever is neither PNG nor GIF is declared as JPEG without a
// check.
QString imageMimeSubtype(const QByteArray &data)
{
    if (data.startsWith("\x89PNG"))
        return QStringLiteral("png");
    if (data.startsWith("GIF8"))
        return QStringLiteral("gif");
    return QStringLiteral("jpeg");
}

// An empty value removes the lines of that name altogether. Otherwise an existing line keeps its
// group and parameters and has its value replaced, and a new line is appended if there was none.
void setText(VCard &card, const QString &name, const QString &value)
{
    if (value.isEmpty()) {
        card.removeAll(name);
        return;
    }
    if (VCardProperty *p = card.property(name)) {
        if (VCardCodec::unescape(p->value) != value)
            p->value = VCardCodec::escape(value);
        return;
    }
    card.properties.append({QString(), name, {}, VCardCodec::escape(value)});
}

// The reading half of setEntryValue. toVCard also calls it to decide whether a line still says
// what the entry says, so a change in this clean-up changes which lines get rewritten.
QVariant entryValue(const QString &name, const VCardProperty &p)
{
    if (name == property::Address)
        return addressFromValue(p.value, p);
    if (name == property::URLs) {
        // A URI is written unescaped; writers that text-escape it put a backslash before , ; or : only.
        QString uri = p.value.trimmed();
        // Turns "https\:" into "https:" and leaves a backslash before other characters alone.
        static const QRegularExpression escaped(QStringLiteral("\\\\([,;:])"));
        uri.replace(escaped, QStringLiteral("\\1"));
        return uri;
    }
    QString text = VCardCodec::unescape(p.value).trimmed();
    // Strips the four characters of "tel:", and below the seven of "mailto:", so the entry holds
    // the bare number or address.
    if (name == property::Phone && text.startsWith(QLatin1String("tel:"), Qt::CaseInsensitive))
        text = text.mid(4);
    if (name == property::Email && text.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive))
        text = text.mid(7);
    return text;
}

void setEntryValue(const QString &name, VCardProperty &p, const QVariant &value)
{
    if (name == property::URLs) {
        // A URI value, not text: escaping its commas and semicolons would break the link for other programs.
        QString uri = value.toString();
        // A raw line break would end the property line early. "\r\n" becomes a single space.
        uri.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        p.value = uri;
        return;
    }
    if (name != property::Address) {
        p.value = VCardCodec::escape(value.toString());
        // The value is now plain text without a scheme, so a VALUE parameter declaring a URI would
        // no longer be true.
        p.removeParameter(QStringLiteral("VALUE"));
        return;
    }
    const QVariantMap map = value.toMap();
    p.value = mergeComponents(p.value,
                              {map.value(address_key::Street).toString(), map.value(address_key::City).toString(),
                               map.value(address_key::State).toString(), map.value(address_key::ZIP).toString(),
                               map.value(address_key::Country).toString()},
                              2);
    const QString cc = map.value(address_key::CountryCode).toString();
    p.setParameter(QStringLiteral("CC"), cc.isEmpty() ? QStringList() : QStringList{cc});
    // A LABEL parameter spells the old address out; it would contradict the new one.
    p.removeParameter(QStringLiteral("LABEL"));
}

bool isV4(const VCard &card)
{
    return card.version.startsWith(QLatin1Char('4'));
}

} // namespace

// The identifier is random and is returned so that the caller can find the entry again after
// others have been added or removed.
QString MultiValue::add(const QVariant &value, const QString &label)
{
    const QString id = QStringLiteral("E") + QUuid::createUuid().toString(QUuid::Id128).left(16).toUpper();
    entries.append({id, label, value});
    return id;
}

bool MultiValue::remove(qsizetype index)
{
    if (index < 0 || index >= entries.size())
        return false;
    entries.removeAt(index);
    return true;
}

// The identifier stays, so toVCard changes the existing line instead of removing it and adding
// another. An index out of range changes nothing and returns false.
bool MultiValue::replaceValue(qsizetype index, const QVariant &value)
{
    if (index < 0 || index >= entries.size())
        return false;
    entries[index].value = value;
    return true;
}

bool MultiValue::replaceLabel(qsizetype index, const QString &label)
{
    if (index < 0 || index >= entries.size())
        return false;
    entries[index].label = label;
    return true;
}

// Returns the first match, or -1, which toVCard takes to mean that the entry was removed.
qsizetype MultiValue::indexForIdentifier(const QString &identifier) const
{
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries.at(i).identifier == identifier)
            return i;
    return -1;
}

ContactRecord::ContactRecord() : m_uid(newUid())
{
    // The kept card holds just a version. toVCard therefore compares against an almost empty
    // record, and whatever has been filled in counts as a change to write.
    m_card.version = QStringLiteral("4.0");
    m_created = QDateTime::currentDateTimeUtc();
    m_modified = m_created;
}

ContactRecord ContactRecord::newGroup(const QString &name)
{
    ContactRecord r;
    r.m_kind = Kind::Group;
    r.m_groupName = name;
    return r;
}

// Absent properties leave their fields empty. The UID comes from the card, then from fallbackUid,
// and failing both it is the random one made by the constructor.
ContactRecord ContactRecord::fromVCard(const VCard &card, const QString &fallbackUid)
{
    ContactRecord r;
    r.m_card = card;
    // The constructor set both times to now; without this reset a card lacking REV would look as
    // if it had just been modified.
    r.m_created = QDateTime();
    r.m_modified = QDateTime();
    if (const VCardProperty *uid = card.property(QStringLiteral("UID"))) {
        QString value = uid->value.trimmed();
        // Removes the nine characters of "urn:uuid:", so the uid compares equal to member
        // references, which are stripped the same way below.
        if (value.startsWith(QLatin1String("urn:uuid:"), Qt::CaseInsensitive))
            value = value.mid(9);
        if (!value.isEmpty())
            r.m_uid = value;
        else if (!fallbackUid.isEmpty())
            r.m_uid = fallbackUid;
    } else if (!fallbackUid.isEmpty()) {
        r.m_uid = fallbackUid;
    }

    // KIND goes before the older spelling. X-ABSHOWAS is consulted when neither of them says group
    // or org.
    QString kind;
    if (const VCardProperty *p = card.property(QStringLiteral("KIND")))
        kind = p->value.trimmed().toLower();
    else if (const VCardProperty *p = card.property(QStringLiteral("X-ADDRESSBOOKSERVER-KIND")))
        kind = p->value.trimmed().toLower();
    if (kind == QLatin1String("group"))
        r.m_kind = Kind::Group;
    else if (kind == QLatin1String("org"))
        r.m_kind = Kind::Organization;
    else if (const VCardProperty *p = card.property(QStringLiteral("X-ABSHOWAS")))
        r.m_kind = p->value.trimmed().compare(QLatin1String("COMPANY"), Qt::CaseInsensitive) == 0 ? Kind::Organization
                                                                                                 : Kind::Individual;

    if (const VCardProperty *p = card.property(QStringLiteral("N"))) {
        // The order is last, first, middle, prefix, suffix, the same as in the names list in
        // toVCard.
        const QStringList c = VCardCodec::splitComponents(p->value);
        r.m_last = c.value(0);
        r.m_first = c.value(1);
        r.m_middle = c.value(2);
        r.m_prefix = c.value(3);
        r.m_suffix = c.value(4);
    }
    // Read for people and companies too: fullName falls back on it, and toVCard uses it to notice
    // a changed name.
    if (const VCardProperty *p = card.property(QStringLiteral("FN")))
        r.m_groupName = VCardCodec::unescape(p->value);
    if (const VCardProperty *p = card.property(QStringLiteral("ORG"))) {
        const QStringList c = VCardCodec::splitComponents(p->value);
        r.m_organization = c.value(0);
        r.m_department = c.value(1);
    }
    if (const VCardProperty *p = card.property(QStringLiteral("NICKNAME")))
        r.m_nickname = VCardCodec::splitComponents(p->value, QLatin1Char(',')).value(0);
    if (const VCardProperty *p = card.property(QStringLiteral("TITLE")))
        r.m_jobTitle = VCardCodec::unescape(p->value);
    if (const VCardProperty *p = card.property(QStringLiteral("NOTE")))
        r.m_note = VCardCodec::unescape(p->value);
    if (const VCardProperty *p = card.property(QStringLiteral("BDAY")))
        r.m_birthday = parseBirthday(*p);
    if (const VCardProperty *p = card.property(QStringLiteral("REV")))
        r.m_modified = parseTimestamp(p->value);
    if (const VCardProperty *p = card.property(CreatedProperty))
        r.m_created = parseTimestamp(p->value);
    // toVCard reads its comparison record through this same function, so the borrowed date shows
    // up on both sides and is not written out as a creation date.
    if (!r.m_created.isValid())
        r.m_created = r.m_modified;
    if (const VCardProperty *p = card.property(QStringLiteral("PHOTO")))
        r.m_image = decodePhoto(*p);

    for (const QString &name : {property::Phone, property::Email, property::URLs, property::Address}) {
        const QString vname = vcardName(name);
        // Needs m_uid in its final state, so the UID has to be read before this loop.
        const QStringList ids = entryIdentifiers(card, vname, r.m_uid);
        MultiValue mv;
        qsizetype i = 0;
        for (const VCardProperty &p : card.properties) {
            if (p.name != vname)
                continue;
            MultiValueEntry entry;
            // Advances on matching lines alone, which keeps it in step with the list from
            // entryIdentifiers.
            entry.identifier = ids.value(i++);
            entry.label = readLabel(card, p);
            entry.value = entryValue(name, p);
            mv.entries << entry;
        }
        if (name == property::Phone)
            r.m_phones = mv;
        else if (name == property::Email)
            r.m_emails = mv;
        else if (name == property::URLs)
            r.m_urls = mv;
        else
            r.m_addresses = mv;
    }

    for (const VCardProperty &p : card.properties) {
        if (p.name != QLatin1String("MEMBER") && p.name != QLatin1String("X-ADDRESSBOOKSERVER-MEMBER"))
            continue;
        // Both spellings feed one list in file order; empty and repeated members are skipped.
        QString member = p.value.trimmed();
        if (member.startsWith(QLatin1String("urn:uuid:"), Qt::CaseInsensitive))
            member = member.mid(9);
        if (!member.isEmpty() && !r.m_members.contains(member))
            r.m_members << member;
    }
    return r;
}

// Starts from a copy of the kept card and touches a property mainly where the field differs from
// what that card reads as. The record is not changed, so a later call compares against the same
// kept card again.
VCard ContactRecord::toVCard() const
{
    VCard card = m_card;
    if (card.version.isEmpty())
        card.version = QStringLiteral("4.0");
    // We never write 2.1's encodings, so what we write is 3.0.
    if (card.version.startsWith(QLatin1Char('2')))
        card.version = QStringLiteral("3.0");
    // Passing m_uid as the fallback matters for a card without a UID: otherwise each call would
    // make up a new one, and the uid comparison below would fail.
    const ContactRecord original = fromVCard(m_card, m_uid);

    if (VCardProperty *uid = card.property(QStringLiteral("UID"))) {
        // Equal uids leave the line as it is, including a "urn:uuid:" prefix.
        if (original.m_uid != m_uid)
            uid->value = m_uid;
    } else {
        card.properties.prepend({QString(), QStringLiteral("UID"), {}, m_uid});
    }

    // Kind: KIND is 4.0's; a 3.0 card says group and company the way the programs writing 3.0 read them.
    if (m_kind != original.m_kind) {
        // All three spellings go first, so an old marker cannot contradict the new kind. An
        // individual gets no marker.
        card.removeAll(QStringLiteral("KIND"));
        card.removeAll(QStringLiteral("X-ADDRESSBOOKSERVER-KIND"));
        card.removeAll(QStringLiteral("X-ABSHOWAS"));
        if (isV4(card)) {
            if (m_kind != Kind::Individual)
                card.properties.append({QString(), QStringLiteral("KIND"), {},
                                        m_kind == Kind::Group ? QStringLiteral("group") : QStringLiteral("org")});
        } else if (m_kind == Kind::Group) {
            card.properties.append({QString(), QStringLiteral("X-ADDRESSBOOKSERVER-KIND"), {}, QStringLiteral("group")});
        } else if (m_kind == Kind::Organization) {
            card.properties.append({QString(), QStringLiteral("X-ABSHOWAS"), {}, QStringLiteral("COMPANY")});
        }
    }

    // Names.
    const QStringList names = {m_last, m_first, m_middle, m_prefix, m_suffix};
    const QStringList originalNames = {original.m_last, original.m_first, original.m_middle, original.m_prefix,
                                       original.m_suffix};
    bool namesChanged = names != originalNames;
    // A group gets no N line, but one it already has stays untouched.
    if (m_kind != Kind::Group) {
        if (VCardProperty *p = card.property(QStringLiteral("N"))) {
            if (namesChanged)
                p->value = mergeComponents(p->value, names, 0);
        } else {
            card.properties.append({QString(), QStringLiteral("N"), {}, VCardCodec::joinComponents(names)});
        }
    }
    // Tries the name, then the organization, then the first email address, so that FN has some
    // text where possible.
    QString formatted = m_kind == Kind::Group ? m_groupName : fullName(1);
    if (formatted.isEmpty())
        formatted = m_organization;
    if (formatted.isEmpty() && !m_emails.entries.isEmpty())
        formatted = m_emails.entries.first().value.toString();
    if (VCardProperty *fn = card.property(QStringLiteral("FN"))) {
        // A formatted name from the source may be worded in a way fullName would not reproduce, so
        // it stays until a name, the organization or the group name changes.
        const bool keep = !namesChanged && m_organization == original.m_organization &&
                          m_groupName == original.m_groupName && !fn->value.isEmpty();
        if (!keep && !formatted.isEmpty())
            fn->value = VCardCodec::escape(formatted);
    } else {
        card.properties.append({QString(), QStringLiteral("FN"), {}, VCardCodec::escape(formatted)});
    }

    // Organisation and department.
    if (m_organization != original.m_organization || m_department != original.m_department) {
        if (m_organization.isEmpty() && m_department.isEmpty()) {
            card.removeAll(QStringLiteral("ORG"));
        } else {
            QStringList c;
            // Starting from the existing components keeps units below the department, which the
            // record does not show.
            if (const VCardProperty *p = card.property(QStringLiteral("ORG")))
                c = VCardCodec::splitComponents(p->value);
            while (c.size() < 2)
                c << QString();
            c[0] = m_organization;
            c[1] = m_department;
            // "Choir" without a department is written as one component without a trailing
            // semicolon. The first component always stays, so a department alone keeps its second
            // place.
            while (c.size() > 1 && c.last().isEmpty())
                c.removeLast();
            if (VCardProperty *p = card.property(QStringLiteral("ORG")))
                p->value = VCardCodec::joinComponents(c);
            else
                card.properties.append({QString(), QStringLiteral("ORG"), {}, VCardCodec::joinComponents(c)});
        }
    }
    if (m_nickname != original.m_nickname)
        setText(card, QStringLiteral("NICKNAME"), m_nickname);
    if (m_jobTitle != original.m_jobTitle)
        setText(card, QStringLiteral("TITLE"), m_jobTitle);
    if (m_note != original.m_note)
        setText(card, QStringLiteral("NOTE"), m_note);

    if (m_birthday != original.m_birthday) {
        card.removeAll(QStringLiteral("BDAY"));
        // The old line is already gone, so a cleared or invalid birthday ends up with none.
        if (m_birthday && m_birthday->isValid())
            card.properties.append({QString(), QStringLiteral("BDAY"), {}, formatBirthday(*m_birthday)});
    }
    // Written whether or not it changed, which also brings another date spelling into the compact
    // UTC form.
    if (m_modified.isValid()) {
        if (VCardProperty *p = card.property(QStringLiteral("REV")))
            p->value = formatTimestamp(m_modified);
        else
            card.properties.append({QString(), QStringLiteral("REV"), {}, formatTimestamp(m_modified)});
    }
    if (m_created.isValid() && m_created != original.m_created) {
        card.removeAll(CreatedProperty);
        card.properties.append({QString(), CreatedProperty, {}, formatTimestamp(m_created)});
    }

    // Compares decoded bytes, so an unchanged picture keeps its line exactly as it was encoded.
    if (m_image != original.m_image) {
        card.removeAll(QStringLiteral("PHOTO"));
        if (!m_image.isEmpty()) {
            const QString subtype = imageMimeSubtype(m_image);
            // Version 4 takes a data URI; the others take bare base64 with ENCODING=b and a TYPE
            // such as PNG.
            if (isV4(card))
                card.properties.append({QString(), QStringLiteral("PHOTO"), {},
                                        QStringLiteral("data:image/%1;base64,").arg(subtype) +
                                            QString::fromLatin1(m_image.toBase64())});
            else
                card.properties.append({QString(), QStringLiteral("PHOTO"),
                                        {{QStringLiteral("ENCODING"), {QStringLiteral("b")}},
                                         {QStringLiteral("TYPE"), {subtype.toUpper()}}},
                                        QString::fromLatin1(m_image.toBase64())});
        }
    }

    // Multi-values: lines matched to entries by identifier are updated in place, lines whose entry is gone
    // removed, new entries appended after the last line of their kind.
    for (const QString &name : {property::Phone, property::Email, property::URLs, property::Address}) {
        const QString vname = vcardName(name);
        const MultiValue wanted = multiValue(name);
        // Taken before any line is edited: derived identifiers depend on the line's value, so
        // computing them again after an edit would give different ones. Both passes below use this
        // one list.
        const QStringList ids = entryIdentifiers(card, vname, m_uid);
        QStringList kept;
        qsizetype i = 0;
        // This pass edits in place and neither adds nor removes lines, so the reference p stays
        // valid even while writeLabel changes a neighbouring line.
        for (qsizetype k = 0; k < card.properties.size(); ++k) {
            if (card.properties.at(k).name != vname)
                continue;
            const QString id = ids.value(i++);
            const qsizetype at = wanted.indexForIdentifier(id);
            if (at < 0 || kept.contains(id))
                continue;
            kept << id;
            const MultiValueEntry &entry = wanted.entries.at(at);
            VCardProperty &p = card.properties[k];
            // Value and label are each compared first, so an untouched one keeps its original
            // spelling.
            if (entryValue(name, p) != entry.value)
                setEntryValue(name, p, entry.value);
            if (readLabel(card, p) != entry.label)
                writeLabel(card, p, entry.label);
            // Pins the identifier to the line. Without it a changed value would hash to another
            // identifier the next time the card is read.
            p.setParameter(EntryIdParameter, {entry.identifier});
        }
        QList<VCardProperty> out;
        qsizetype lastIndex = -1;
        QStringList written;
        // The second pass counts from the start again and drops lines whose identifier was not
        // kept. The remaining lines stay in file order, whatever the order of the entries.
        i = 0;
        for (const VCardProperty &p : std::as_const(card.properties)) {
            if (p.name != vname) {
                out << p;
                continue;
            }
            const QString id = ids.value(i++);
            if (!kept.contains(id) || written.contains(id))
                continue;
            written << id;
            out << p;
            lastIndex = out.size() - 1;
        }
        QList<VCardProperty> added;
        for (const MultiValueEntry &entry : wanted.entries) {
            // Skips entries that already have a line, and also a second entry with the same
            // identifier.
            if (written.contains(entry.identifier))
                continue;
            VCardProperty p{QString(), vname, {}, QString()};
            setEntryValue(name, p, entry.value);
            // The new line has no group, so writeLabel puts the label into its parameters and
            // leaves this empty card alone.
            VCard scratch;
            writeLabel(scratch, p, entry.label);
            p.setParameter(EntryIdParameter, {entry.identifier});
            added << p;
            written << entry.identifier;
        }
        if (lastIndex < 0)
            out += added;
        else
            for (qsizetype a = 0; a < added.size(); ++a)
                out.insert(lastIndex + 1 + a, added.at(a));
        card.properties = out;
    }

    if (m_kind == Kind::Group && m_members != original.m_members) {
        // Members keep the spelling of the card's version: MEMBER is 4.0's.
        const QString memberName = isV4(card) ? QStringLiteral("MEMBER") : QStringLiteral("X-ADDRESSBOOKSERVER-MEMBER");
        card.removeAll(QStringLiteral("X-ADDRESSBOOKSERVER-MEMBER"));
        card.removeAll(QStringLiteral("MEMBER"));
        for (const QString &member : m_members)
            card.properties.append({QString(), memberName, {}, QStringLiteral("urn:uuid:") + member});
    }
    return card;
}

// A group stays a group; the switch is between person and company.
void ContactRecord::setCompany(bool company)
{
    if (m_kind == Kind::Group)
        return;
    m_kind = company ? Kind::Organization : Kind::Individual;
}

QString ContactRecord::stringValue(const QString &name) const
{
    // Makes an empty field null, which valueForProperty turns into an invalid QVariant, meaning no
    // value.
    auto orNull = [](const QString &s) { return s.isEmpty() ? QString() : s; };
    if (name == property::FirstName)
        return orNull(m_first);
    if (name == property::LastName)
        return orNull(m_last);
    if (name == property::MiddleName)
        return orNull(m_middle);
    // Title is the name prefix here; the job title has its own property.
    if (name == property::Title)
        return orNull(m_prefix);
    if (name == property::Suffix)
        return orNull(m_suffix);
    if (name == property::Organization)
        return orNull(m_organization);
    if (name == property::Department)
        return orNull(m_department);
    if (name == property::JobTitle)
        return orNull(m_jobTitle);
    if (name == property::Nickname)
        return orNull(m_nickname);
    if (name == property::Note)
        return orNull(m_note);
    if (name == property::UID)
        return m_uid;
    return QString();
}

// Names outside this list are ignored without a word, and so is the UID, although stringValue can
// read it.
void ContactRecord::setStringValue(const QString &name, const QString &value)
{
    const QString v = value.isNull() ? QString() : value;
    if (name == property::FirstName)
        m_first = v;
    else if (name == property::LastName)
        m_last = v;
    else if (name == property::MiddleName)
        m_middle = v;
    else if (name == property::Title)
        m_prefix = v;
    else if (name == property::Suffix)
        m_suffix = v;
    else if (name == property::Organization)
        m_organization = v;
    else if (name == property::Department)
        m_department = v;
    else if (name == property::JobTitle)
        m_jobTitle = v;
    else if (name == property::Nickname)
        m_nickname = v;
    else if (name == property::Note)
        m_note = v;
}

QVariant ContactRecord::valueForProperty(const QString &name) const
{
    if (name == property::Birthday)
        return m_birthday ? QVariant::fromValue(*m_birthday) : QVariant();
    // The two dates are returned even when they are invalid, unlike an unset birthday or an empty
    // text, which give an invalid QVariant.
    if (name == property::CreationDate)
        return m_created;
    if (name == property::ModificationDate)
        return m_modified;
    if (name == property::Flags)
        return flags();
    if (name == property::Phone || name == property::Email || name == property::URLs || name == property::Address)
        return QVariant::fromValue(multiValue(name));
    const QString s = stringValue(name);
    return s.isNull() ? QVariant() : QVariant(s);
}

MultiValue ContactRecord::multiValue(const QString &name) const
{
    if (name == property::Phone)
        return m_phones;
    if (name == property::Email)
        return m_emails;
    if (name == property::URLs)
        return m_urls;
    if (name == property::Address)
        return m_addresses;
    return {};
}

// Replaces the whole list. Entries should keep their identifiers: toVCard treats an unknown one as
// a new line and removes the line whose identifier has gone.
void ContactRecord::setMultiValue(const QString &name, const MultiValue &value)
{
    if (name == property::Phone)
        m_phones = value;
    else if (name == property::Email)
        m_emails = value;
    else if (name == property::URLs)
        m_urls = value;
    else if (name == property::Address)
        m_addresses = value;
}

// Gives PNG data that fits a square of the given side with its proportions kept: 400 by 200 with
// side 100 becomes 100 by 50. Smaller pictures are enlarged. Missing or undecodable data gives an
// empty result.
QByteArray ContactRecord::thumbnailImageData(int side) const
{
    if (m_image.isEmpty())
        return {};
    QImage image;
    if (!image.loadFromData(m_image))
        return {};
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    return out;
}

// Returns false for an empty or already listed uid, so the return value says whether the list
// changed.
bool ContactRecord::addMember(const QString &uid)
{
    if (uid.isEmpty() || m_members.contains(uid))
        return false;
    m_members << uid;
    return true;
}

bool ContactRecord::removeMember(const QString &uid)
{
    return m_members.removeAll(uid) > 0;
}

// An order of 2 puts the last name before the first; any other value puts the first name in front.
// Blank parts are left out, so no double spaces appear.
QString ContactRecord::fullName(int nameOrder) const
{
    if (m_kind == Kind::Group)
        return m_groupName;
    QStringList parts;
    auto add = [&](const QString &s) {
        if (!s.trimmed().isEmpty())
            parts << s.trimmed();
    };
    if (nameOrder == 2) {
        add(m_prefix);
        add(m_last);
        add(m_first);
        add(m_middle);
        add(m_suffix);
    } else {
        add(m_prefix);
        add(m_first);
        add(m_middle);
        add(m_last);
        add(m_suffix);
    }
    // A company shows its organization even when it also has a person's name; for an individual
    // the organization serves only when no name part is filled.
    if (m_kind == Kind::Organization && !m_organization.isEmpty())
        return m_organization;
    if (!parts.isEmpty())
        return parts.join(QLatin1Char(' '));
    if (!m_organization.isEmpty())
        return m_organization;
    // A card with a formatted name only.
    return m_groupName;
}

// Unwraps the marked standard labels and returns any other text unchanged; no translation takes
// place.
QString ContactRecord::localizedLabel(const QString &label)
{
    return labelFromGroupedText(label);
}

// One line with the filled parts separated by commas; the country code is not included.
QString ContactRecord::addressText(const QVariantMap &address)
{
    QStringList parts;
    for (const QString &key : {address_key::Street, address_key::City, address_key::State, address_key::ZIP,
                               address_key::Country}) {
        const QString v = address.value(key).toString().trimmed();
        if (!v.isEmpty())
            parts << v;
    }
    return parts.join(QStringLiteral(", "));
}

// Compares everything that would be written, including the modification time and entry
// identifiers. Each call builds both cards and parses both kept ones, so it is costly in a loop
// over many records.
bool ContactRecord::operator==(const ContactRecord &other) const
{
    return toVCard() == other.toVCard();
}

} // namespace platform::contacts
