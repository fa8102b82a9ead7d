/*
 * Runs vCard text through the whole path a contact takes: bytes are read into cards, a card
 * becomes a contact record, the record is edited, turned back into a card, written as bytes and
 * read once more. Most checks compare the two ends of that loop, while others look for exact bytes
 * in the output or for the error code of rejected input. The sample cards are files found through
 * an environment variable, which must be set before the tests run. Small helpers load a sample,
 * insist on one clean card, and flatten multi-value entries into plain string lists. The tests
 * share only a constant image and change no common state, so they can run in any order.
 */
#include "platform/contacts/ContactRecord.h"
#include "platform/contacts/VCard.h"

#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <functional>

using namespace platform::contacts;
using platform::core::QDError;

namespace {

// Returns an empty array when the file cannot be opened, without a message of its own. A wrong
// path therefore shows up later as a failed read: empty input is expected to give NoCardError, as
// the damaged-input table states.
QByteArray fixture(const QString &name)
{
    QFile file(qEnvironmentVariable("QUENDEL_TEST_DATA") + QStringLiteral("/contacts/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Reads data that must hold one card and no error, and turns the card into a record. The fallback
// is the identifier the record gets when the card brings none, as the quoted-printable test shows
// with "file-name".
ContactRecord readOne(const QByteArray &data, const QString &fallback = QStringLiteral("fallback"))
{
    QDError error;
    const QList<VCard> cards = VCardCodec::read(data, &error);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a record.
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_EQ(cards.size(), 1);
    // value(0) yields a default card when the list is empty, so a failed read is reported above
    // and does not turn into an out-of-range access.
    return ContactRecord::fromVCard(cards.value(0), fallback);
}

// Keeps the order of the entries, so a comparison with an expected list also checks the order and
// the number of entries.
QStringList labels(const MultiValue &mv)
{
    QStringList out;
    for (const MultiValueEntry &e : mv.entries)
        out << e.label;
    return out;
}

// Meant for entries that convert to text. An address entry holds a map, for which toString() gives
// an empty string, so the tests take addresses apart with toMap() instead.
QStringList values(const MultiValue &mv)
{
    QStringList out;
    for (const MultiValueEntry &e : mv.entries)
        out << e.value.toString();
    return out;
}

// Serves both as the photo expected from two fixtures and as the picture given to a new record, so
// reading and writing are compared byte for byte with the same data.
const QByteArray OnePixelPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

} // namespace

TEST(VCardCodec, ReadsGroupedLabelsFoldedPhotoAndYearlessBirthday)
{
    const ContactRecord r = readOne(fixture(QStringLiteral("grouped-labels-v3.vcf")));
    EXPECT_EQ(r.uniqueId(), QStringLiteral("ada-lovelace-0001"));
    EXPECT_EQ(r.stringValue(property::FirstName), QStringLiteral("Ada"));
    EXPECT_EQ(r.stringValue(property::LastName), QStringLiteral("Lovelace"));
    EXPECT_EQ(r.stringValue(property::MiddleName), QStringLiteral("King"));
    EXPECT_EQ(r.stringValue(property::Title), QStringLiteral("Lady"));
    // isNull() asks for more than isEmpty(): a suffix stored as empty but non-null text would fail
    // here, so a part the card leaves blank has to read as unset.
    EXPECT_TRUE(r.stringValue(property::Suffix).isNull());
    EXPECT_EQ(r.stringValue(property::Organization), QStringLiteral("Analytical Engines Ltd"));
    EXPECT_EQ(r.stringValue(property::Department), QStringLiteral("Research"));
    EXPECT_EQ(r.stringValue(property::JobTitle), QStringLiteral("Mathematician"));
    EXPECT_EQ(r.stringValue(property::Nickname), QStringLiteral("Countess"));
    // The expected text has a real line break and bare punctuation. A record holds unescaped text,
    // while the value of a VCardProperty stays in its escaped form.
    EXPECT_EQ(r.stringValue(property::Note), QStringLiteral("First line\nSecond, with comma; and semicolon"));
    EXPECT_EQ(values(r.multiValue(property::Phone)), (QStringList{"+44 20 7946 0018", "07700 900123"}));
    EXPECT_EQ(labels(r.multiValue(property::Phone)), (QStringList{"home fax", "mobile"}));
    EXPECT_EQ(labels(r.multiValue(property::Email)), (QStringList{"lab", "work"}));
    const QVariantMap address = r.multiValue(property::Address).entries.value(0).value.toMap();
    EXPECT_EQ(address.value(address_key::Street).toString(), QStringLiteral("12 St James, Square"));
    EXPECT_EQ(address.value(address_key::ZIP).toString(), QStringLiteral("SW1Y 4JH"));
    EXPECT_EQ(r.multiValue(property::Address).entries.value(0).label, QStringLiteral("home"));
    ASSERT_TRUE(r.birthday().has_value());
    // A birthday may lack a year and still be present. The year is then 0, as PartialDate{0, 4,
    // 12} shows in the company test.
    EXPECT_FALSE(r.birthday()->hasYear());
    EXPECT_EQ(r.birthday()->month, 12);
    EXPECT_EQ(r.birthday()->day, 10);
    EXPECT_EQ(r.imageData(), OnePixelPng);
    EXPECT_FALSE(r.thumbnailImageData().isEmpty());
    EXPECT_EQ(r.modificationDate(), QDateTime(QDate(2024, 3, 1), QTime(10, 20, 30), Qt::UTC));
    EXPECT_EQ(r.creationDate(), r.modificationDate());
    EXPECT_FALSE(r.isCompany());
}

TEST(VCardCodec, ReadsVersionFourCompanyWithUriValuesAndDataUriPhoto)
{
    const ContactRecord r = readOne(fixture(QStringLiteral("company-v4.vcf")));
    EXPECT_EQ(r.uniqueId(), QStringLiteral("7f0c7a2e-1111-4c5d-9e11-0123456789ab"));
    EXPECT_TRUE(r.isCompany());
    // Looks at the low three bits only and ignores the others: flags of 9 would pass as well,
    // since 9 & 7 is 1.
    EXPECT_EQ(r.flags() & 7, 1);
    EXPECT_EQ(r.fullName(), QStringLiteral("Northwind Trading"));
    EXPECT_EQ(values(r.multiValue(property::Phone)), QStringList{"+1-555-0100"});
    EXPECT_EQ(labels(r.multiValue(property::Phone)), QStringList{"work"});
    EXPECT_EQ(labels(r.multiValue(property::Email)), QStringList{"other"});
    const QVariantMap address = r.multiValue(property::Address).entries.value(0).value.toMap();
    EXPECT_EQ(address.value(address_key::CountryCode).toString(), QStringLiteral("us"));
    EXPECT_EQ(address.value(address_key::State).toString(), QStringLiteral("CA"));
    EXPECT_EQ(r.birthday(), (PartialDate{0, 4, 12}));
    EXPECT_EQ(r.imageData(), OnePixelPng);
}

TEST(VCardCodec, ReadsQuotedPrintableCharsetsAndBareParameters)
{
    const ContactRecord r = readOne(fixture(QStringLiteral("quoted-printable-v21.vcf")), QStringLiteral("file-name"));
    // The card gives no identifier of its own, so the fallback handed to readOne comes through
    // unchanged.
    EXPECT_EQ(r.uniqueId(), QStringLiteral("file-name"));
    EXPECT_EQ(r.stringValue(property::FirstName), QStringLiteral("Jürgen"));
    EXPECT_EQ(r.stringValue(property::LastName), QStringLiteral("Müller"));
    // Taking the CR out of the literal leaves "Grüße aus Berlin\nzweite Zeile", so a decoded CRLF
    // must reach the record as a single LF.
    EXPECT_EQ(r.stringValue(property::Note), QStringLiteral("Grüße aus Berlin\r\nzweite Zeile").remove('\r'));
    EXPECT_EQ(labels(r.multiValue(property::Phone)), (QStringList{"home", "work fax"}));
    EXPECT_EQ(values(r.multiValue(property::Email)), QStringList{"j.mueller@example.de"});
}

// Line breaks that decoding brings into a value (quoted-printable =0D and =0A, or a character set that spells
// them in other bytes) are line breaks of one kind, held as the escape the writer writes: the card written
// back reads as the same card. A lone CR, as old Mac tools wrote, breaks the line too.
TEST(VCardCodec, DecodedLineBreaksOfEveryKindReadAsTheCardWrittenBack)
{
    // line is one raw property line of a 2.1 card; value is what the card must hold for it, still
    // escaped, so "\\n" here means a backslash and an n.
    struct Case
    {
        const char *line;
        const char *value;
    };
    // In the second row the lone byte FC is not valid UTF-8 although the line declares UTF-8; the
    // expected ü is what that byte means in Latin-1. The breaks there are CRLF, LF and CR, giving
    // three escapes. In the address, CR CR LF counts as a lone CR plus a CRLF, so two. In the
    // UTF-7 row +AA0- is a CR, and +AAoADQ- is LF followed by CR, which is two breaks because only
    // CR before LF forms a pair. The decoded comma in the fourth row gains a backslash, while
    // semicolons that separate components stay bare.
    const QList<Case> cases = {
        {"N;ENCODING=QUOTED-PRINTABLE:Gr=C3=BC=C3=9Fe aus=0DBerlin;;", "Grüße aus\\nBerlin;;"},
        {"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=FCller;J=0D=0Aa=0Ab=0D", "Müller;J\\na\\nb\\n"},
        {"ADR;ENCODING=QUOTED-PRINTABLE:;;Hauptstr. 1=0D=0D=0AHof;Berlin", ";;Hauptstr. 1\\n\\nHof;Berlin"},
        {"NOTE;ENCODING=QUOTED-PRINTABLE:eins=0Dzwei=0D=0Adrei, vier", "eins\\nzwei\\ndrei\\, vier"},
        {"NOTE;CHARSET=UTF-7:eins+AA0-zwei+AAoADQ-drei", "eins\\nzwei\\n\\ndrei"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const QByteArray data = "BEGIN:VCARD\r\nVERSION:2.1\r\n" + QByteArray(c.line) + "\r\nEND:VCARD\r\n";
        QDError error;
        const QList<VCard> cards = VCardCodec::read(data, &error);
        // Guards the first() calls below, which need a non-empty list. A failure here ends the
        // whole test, so the remaining rows are not run.
        ASSERT_EQ(cards.size(), 1) << error.toString().toStdString();
        // The tested line is expected at index 0 although VERSION comes before it in the data: the
        // version is kept in the card's own field and not among the properties.
        EXPECT_EQ(cards.first().properties.value(0).value, QString::fromUtf8(c.value));
        const QByteArray written = VCardCodec::write(cards.first());
        const QList<VCard> again = VCardCodec::read(written, &error);
        ASSERT_EQ(again.size(), 1) << error.toString().toStdString();
        EXPECT_EQ(again.first(), cards.first()) << written.toStdString();
    }
}

TEST(VCardCodec, ReadsGroupsAndCustomLabels)
{
    const ContactRecord group = readOne(fixture(QStringLiteral("group-v4.vcf")));
    EXPECT_TRUE(group.isGroup());
    EXPECT_EQ(group.groupName(), QStringLiteral("Friends"));
    // Member identifiers are held bare, without the "urn:uuid:" that the writer puts before them.
    // They equal the uniqueId() values of the grouped-labels and company fixtures, which is how a
    // group refers to its contacts.
    EXPECT_EQ(group.memberIds(),
              (QStringList{"ada-lovelace-0001", "7f0c7a2e-1111-4c5d-9e11-0123456789ab"}));

    const ContactRecord plain = readOne(fixture(QStringLiteral("no-uid-v3.vcf")));
    EXPECT_EQ(labels(plain.multiValue(property::URLs)), QStringList{"home page"});
    EXPECT_EQ(labels(plain.multiValue(property::Phone)), QStringList{"other"});
}

// Every fixture read, written and read again gives the same record, and what we do not model survives.
TEST(VCardCodec, FixturesSurviveARoundTrip)
{
    for (const char *name : {"grouped-labels-v3.vcf", "company-v4.vcf", "quoted-printable-v21.vcf", "group-v4.vcf",
                             "no-uid-v3.vcf"}) {
        SCOPED_TRACE(name);
        const QByteArray data = fixture(QString::fromLatin1(name));
        // Without this stop a missing fixture would go on as a blank card, and most of the
        // comparisons below would hold between two blank records.
        ASSERT_FALSE(data.isEmpty());
        const VCard original = VCardCodec::read(data).value(0);
        const ContactRecord first = ContactRecord::fromVCard(original, QStringLiteral("fallback"));
        const QByteArray written = VCardCodec::write(first.toVCard());
        QDError error;
        const VCard reread = VCardCodec::read(written, &error).value(0);
        ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
        // The fallback differs from the first one on purpose of the check: a card without an
        // identifier takes "fallback" on the first read, and if toVCard() failed to write that
        // down, this record would come out as "other-fallback".
        const ContactRecord second = ContactRecord::fromVCard(reread, QStringLiteral("other-fallback"));
        EXPECT_EQ(second.uniqueId(), first.uniqueId());
        for (const QString &p : {property::FirstName, property::LastName, property::MiddleName, property::Title,
                                 property::Suffix, property::Organization, property::Department, property::JobTitle,
                                 property::Nickname, property::Note})
            EXPECT_EQ(second.stringValue(p), first.stringValue(p)) << p.toStdString();
        for (const QString &p : {property::Phone, property::Email, property::URLs, property::Address})
            EXPECT_EQ(second.multiValue(p), first.multiValue(p)) << p.toStdString();
        EXPECT_EQ(second.birthday(), first.birthday());
        EXPECT_EQ(second.imageData(), first.imageData());
        EXPECT_EQ(second.memberIds(), first.memberIds());
        EXPECT_EQ(second.kind(), first.kind());
        // Checks the extension lines of the original card one by one against the reread card.
        // X-ABLABEL is passed over, so nothing is claimed here about how label lines are written.
        for (const VCardProperty &p : original.properties) {
            if (!p.name.startsWith(QLatin1String("X-")) || p.name == QLatin1String("X-ABLABEL"))
                continue;
            // Position does not matter, only name, value and parameters do. Two equal lines in the
            // original can both match a single line in the reread card, so a lost duplicate would
            // go unnoticed.
            bool found = false;
            for (const VCardProperty &q : reread.properties)
                found = found || (q.name == p.name && q.value == p.value && q.parameters == p.parameters);
            EXPECT_TRUE(found) << p.name.toStdString();
        }
        // A 2.1 card comes back as 3.0 after passing through a record; cards of other versions
        // keep the one they had.
        EXPECT_EQ(reread.version, original.version == QLatin1String("2.1") ? QStringLiteral("3.0") : original.version);
    }
}

TEST(VCardCodec, WriterFoldsAtSeventyFiveOctetsWithoutSplittingCharacters)
{
    VCard card;
    // Each ü takes two octets in UTF-8, so the 40 of them make 80, and with "NOTE:" in front the
    // first fold has to fall among them. Counting characters instead of octets would let a line
    // grow past the limit. The tail adds a character and signs that need escaping.
    const QString longNote = QString(40, QChar(0x00FC)) + QString(100, QLatin1Char('x')) + QStringLiteral("é, ;\\");
    // A property's value is stored escaped, so the text goes through escape() first; the writer is
    // given the finished value and the last check undoes the escaping.
    card.properties.append({QString(), QStringLiteral("NOTE"), {}, VCardCodec::escape(longNote)});
    const QByteArray out = VCardCodec::write(card);
    for (const QByteArray &line : out.split('\n')) {
        // Splitting at LF leaves the CR on each line. It is cut off because the limit of 75 does
        // not count the line break.
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        EXPECT_LE(l.size(), 75);
        // Decoding a line that holds half a character would give the replacement character, so
        // each physical line must be valid UTF-8 by itself.
        EXPECT_FALSE(QString::fromUtf8(l).contains(QChar::ReplacementCharacter));
    }
    EXPECT_TRUE(out.endsWith("END:VCARD\r\n"));
    const VCard back = VCardCodec::read(out).value(0);
    EXPECT_EQ(VCardCodec::unescape(back.property(QStringLiteral("NOTE"))->value), longNote);
}

TEST(VCardCodec, EscapingAndComponentsTable)
{
    // Each row is used in both directions: text to escaped through escape(), and escaped back to
    // text through unescape().
    struct Case
    {
        const char *text;
        const char *escaped;
    };
    for (const Case &c : {Case{"a,b", "a\\,b"}, Case{"a;b", "a\\;b"}, Case{"a\\b", "a\\\\b"}, Case{"a\nb", "a\\nb"},
                          Case{"plain", "plain"}, Case{"", ""}}) {
        EXPECT_EQ(VCardCodec::escape(QString::fromUtf8(c.text)), QString::fromUtf8(c.escaped));
        EXPECT_EQ(VCardCodec::unescape(QString::fromUtf8(c.escaped)), QString::fromUtf8(c.text));
    }
    // A capital N is accepted when reading but stands outside the table, because escape() produces
    // the small n and the pair would not hold both ways.
    EXPECT_EQ(VCardCodec::unescape(QStringLiteral("a\\Nb")), QStringLiteral("a\nb"));
    // The four bare semicolons give five parts, with the empty third and last parts kept. The
    // escaped semicolon does not split, and it comes out unescaped: "John\\;Paul" becomes
    // "John;Paul".
    EXPECT_EQ(VCardCodec::splitComponents(QStringLiteral("Doe;John\\;Paul;;Dr.;")),
              (QStringList{"Doe", "John;Paul", "", "Dr.", ""}));
    const QStringList parts{"a;b", "c,d", "e\\f"};
    // joinComponents() has to escape each part before joining. Otherwise "a;b" would come back as
    // two parts and the list would have four entries instead of three.
    EXPECT_EQ(VCardCodec::splitComponents(VCardCodec::joinComponents(parts)), parts);
}

TEST(VCardCodec, ParameterQuotingAndCaretEscapes)
{
    // The quotes keep the colon and semicolon of X-P from ending the parameter. In X-Q, ^' stands
    // for a double quote, ^n for a line break and ^^ for a caret, so a^'b^nc^^ reads as a"b, a
    // line break, then c^.
    const QByteArray data = "BEGIN:VCARD\r\nVERSION:4.0\r\nX-A;X-P=\"x:y;z\";X-Q=a^'b^nc^^:v\r\nEND:VCARD\r\n";
    const VCard card = VCardCodec::read(data).value(0);
    const VCardProperty *p = card.property(QStringLiteral("X-A"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->parameterValues(QStringLiteral("X-P")), QStringList{"x:y;z"});
    EXPECT_EQ(p->parameterValues(QStringLiteral("X-Q")), QStringList{"a\"b\nc^"});
    // The card holds decoded parameter values, so the writer must quote and caret-escape them
    // again. If x:y;z were written bare, its colon would start the property value too early.
    const VCard again = VCardCodec::read(VCardCodec::write(card)).value(0);
    EXPECT_EQ(again.properties, card.properties);
}

// Edits reach the card, keep the lines of other programs and keep entry identifiers stable.
TEST(VCardCodec, EditsRewriteOnlyWhatChanged)
{
    ContactRecord r = readOne(fixture(QStringLiteral("grouped-labels-v3.vcf")));
    MultiValue phones = r.multiValue(property::Phone);
    // Taken before the edits, so that the check after rereading can show that a new label does not
    // give the entry a new identifier.
    const QString firstId = phones.entries.at(0).identifier;
    phones.replaceValue(1, QStringLiteral("07700 900999"));
    phones.replaceLabel(0, QStringLiteral("work"));
    // add() returns the identifier of the new entry, which must later be found again at index 2 of
    // the reread list.
    const QString addedId = phones.add(QStringLiteral("555 0101"), QStringLiteral("my label"));
    // The edits are made on a local MultiValue; this call hands them to the record. The e-mail
    // list below follows the same pattern.
    r.setMultiValue(property::Phone, phones);
    MultiValue emails = r.multiValue(property::Email);
    emails.remove(1);
    r.setMultiValue(property::Email, emails);
    r.setStringValue(property::LastName, QStringLiteral("Byron"));
    r.setBirthday(PartialDate{1815, 12, 10});
    // Empty image data means no picture: the PHOTO line must be gone from the written card, not
    // left behind with an empty value.
    r.setImageData({});

    const QByteArray written = VCardCodec::write(r.toVCard());
    const VCard card = VCardCodec::read(written).value(0);
    const ContactRecord back = ContactRecord::fromVCard(card);
    EXPECT_EQ(values(back.multiValue(property::Phone)), (QStringList{"+44 20 7946 0018", "07700 900999", "555 0101"}));
    EXPECT_EQ(labels(back.multiValue(property::Phone)), (QStringList{"work", "mobile", "my label"}));
    // Identifiers are compared after the card has passed through bytes, so they cannot depend on
    // the objects that were in memory before writing.
    EXPECT_EQ(back.multiValue(property::Phone).entries.at(0).identifier, firstId);
    EXPECT_EQ(back.multiValue(property::Phone).entries.at(2).identifier, addedId);
    EXPECT_EQ(values(back.multiValue(property::Email)), QStringList{"ada@engines.example"});
    EXPECT_EQ(back.stringValue(property::LastName), QStringLiteral("Byron"));
    // The test sets only the family name, yet FN must follow it: the formatted name is put
    // together again from title, first, middle and last name.
    EXPECT_EQ(VCardCodec::unescape(card.property(QStringLiteral("FN"))->value), QStringLiteral("Lady Ada King Byron"));
    EXPECT_EQ(back.birthday(), (PartialDate{1815, 12, 10}));
    // With a year the date is written as eight digits without dashes; without one it takes the
    // form --0229, as the next test shows.
    EXPECT_EQ(card.property(QStringLiteral("BDAY"))->value, QStringLiteral("18151210"));
    EXPECT_EQ(card.property(QStringLiteral("PHOTO")), nullptr);
    // The record offers no property for these lines, so they must pass through all the edits above
    // untouched.
    EXPECT_NE(card.property(QStringLiteral("X-SOCIALPROFILE")), nullptr);
    EXPECT_NE(card.property(QStringLiteral("PRODID")), nullptr);
    EXPECT_TRUE(written.contains("X-LABEL=my label"));
}

TEST(VCardCodec, NewRecordsWriteVersionFourWithKindMembersAndPhoto)
{
    // A record made from nothing already has an identifier. It has to be written out, since the
    // reread company and the group's member line are both compared with it.
    ContactRecord company;
    company.setCompany(true);
    company.setStringValue(property::Organization, QStringLiteral("Acme, Inc."));
    company.setImageData(OnePixelPng);
    // The 29th of February without a year must be accepted: year 0 marks an unknown year and is
    // not checked as a real one.
    company.setBirthday(PartialDate{0, 2, 29});
    const QByteArray out = VCardCodec::write(company.toVCard());
    EXPECT_TRUE(out.contains("KIND:org"));
    EXPECT_TRUE(out.contains("PHOTO:data:image/png;base64,"));
    EXPECT_TRUE(out.contains("BDAY:--0229"));
    const ContactRecord back = ContactRecord::fromVCard(VCardCodec::read(out).value(0));
    EXPECT_TRUE(back.isCompany());
    // For a company the full name comes from the organization, and the comma in it must survive
    // being escaped and unescaped.
    EXPECT_EQ(back.fullName(), QStringLiteral("Acme, Inc."));
    EXPECT_EQ(back.uniqueId(), company.uniqueId());

    ContactRecord group = ContactRecord::newGroup(QStringLiteral("Team"));
    group.addMember(company.uniqueId());
    const QByteArray groupOut = VCardCodec::write(group.toVCard());
    EXPECT_TRUE(groupOut.contains("KIND:group"));
    EXPECT_TRUE(groupOut.contains("MEMBER:urn:uuid:" + company.uniqueId().toUtf8()));
}

TEST(VCardCodec, DamagedInputGivesAClearError)
{
    struct Case
    {
        QByteArray data;
        qint64 code;
    };
    // Text without any BEGIN line is no card, even if its lines have no colon. Inside a card, a
    // line without a colon or with an empty name is malformed, and so is an END that closes
    // nothing. A card whose end never comes has a code of its own.
    const QList<Case> cases = {
        {"", VCardCodec::NoCardError},
        {"hello world\n", VCardCodec::NoCardError},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut", VCardCodec::UnterminatedCardError},
        {"BEGIN:VCARD\r\nno colon here\r\nEND:VCARD\r\n", VCardCodec::MalformedLineError},
        {"BEGIN:VCARD\r\n;TYPE=x:v\r\nEND:VCARD\r\n", VCardCodec::MalformedLineError},
        {"END:VCARD\r\n", VCardCodec::MalformedLineError},
    };
    for (const Case &c : cases) {
        QDError error;
        EXPECT_TRUE(VCardCodec::read(c.data, &error).isEmpty()) << c.data.constData();
        EXPECT_EQ(error.code(), c.code) << c.data.constData();
        EXPECT_FALSE(error.localizedDescription().isEmpty());
    }
    QDError error;
    // One byte over the limit. Filler without a BEGIN line would otherwise give NoCardError, as
    // "hello world" does, so the code shows that the size is checked before the content.
    EXPECT_TRUE(VCardCodec::read(QByteArray(VCardCodec::MaximumFileSize + 1, 'x'), &error).isEmpty());
    EXPECT_EQ(error.code(), VCardCodec::TooLargeError);
}

// Mutated fixtures: cut short, folding broken, lines duplicated, bytes flipped, huge and malformed values.
// Nothing crashes; each file reads or fails with an error, and a later good file still reads.
TEST(VCardCodec, FuzzedFixturesNeverCrash)
{
    QList<QByteArray> seeds;
    for (const char *name : {"grouped-labels-v3.vcf", "company-v4.vcf", "quoted-printable-v21.vcf", "group-v4.vcf",
                             "no-uid-v3.vcf"})
        seeds << fixture(QString::fromLatin1(name));
    // The fixed seed makes each run draw the same mutations, so a failing round can be repeated.
    // Adding a case or another draw shifts the rounds that follow.
    QRandomGenerator rng(20240501);
    int failures = 0;
    for (int round = 0; round < 1500; ++round) {
        // A copy: changing it detaches it from the list, so the seeds stay intact for later rounds
        // and for the final check.
        QByteArray data = seeds.at(rng.bounded(int(seeds.size())));
        switch (rng.bounded(8)) {
        // bounded() stays below the size, so at least one byte is cut off and the result may be
        // empty.
        case 0: data.truncate(rng.bounded(int(data.size()))); break;
        case 1: { // break folding: a continuation line loses its leading blank or gains one
            const qsizetype at = data.indexOf('\n', rng.bounded(int(data.size())));
            // Both choices insert right after a line break. The blank or tab turns the following
            // line into a continuation of the one before it.
            if (at >= 0)
                data.insert(at + 1, rng.bounded(2) ? " " : "\t=");
            break;
        }
        case 2:
            for (int i = 0; i < 8; ++i)
                data[rng.bounded(int(data.size()))] = char(rng.bounded(256));
            break;
        case 3: data.replace("\r\n", rng.bounded(2) ? "\r" : "\n\n"); break;
        // Placed before END:VCARD so that the huge line lands inside the card, where it is parsed
        // as a note of 300,000 characters.
        case 4: data.insert(data.indexOf("END:VCARD"), "NOTE:" + QByteArray(300 * 1000, 'A') + "\r\n"); break;
        // Three well-formed lines with bad values: a photo that does not decode, a birthday in
        // month 13 on day 99, and a revision that is no date.
        case 5: data.insert(data.indexOf('\n') + 1, "PHOTO;ENCODING=b:%%%%not base64%%%%\r\nBDAY:--1399\r\nREV:x\r\n"); break;
        // An equals sign at the end of a quoted-printable line joins the next line to it, so the
        // value runs on into the fixture's own following line. =Z= is not a valid pair of hex
        // digits.
        case 6: data.insert(data.indexOf('\n') + 1, QByteArray("X-Q;ENCODING=QUOTED-PRINTABLE:=") + "=\r\n=Z=\r\n"); break;
        default: data.replace(":", rng.bounded(2) ? ";" : "\""); break;
        }
        QDError error;
        const QList<VCard> cards = VCardCodec::read(data, &error);
        // An empty list is an allowed outcome only together with an error that has a description;
        // a silent failure breaks the contract callers depend on.
        if (cards.isEmpty()) {
            ++failures;
            EXPECT_FALSE(error.isNull());
            EXPECT_FALSE(error.localizedDescription().isEmpty());
            continue;
        }
        for (const VCard &card : cards) {
            const ContactRecord r = ContactRecord::fromVCard(card, QStringLiteral("x"));
            // What we read we can write and read again.
            EXPECT_FALSE(VCardCodec::read(VCardCodec::write(r.toVCard())).isEmpty());
        }
    }
    // Shows that the mutations do reach the failing path; with no failures at all the error checks
    // in the loop would never have run.
    EXPECT_GT(failures, 0);
    EXPECT_FALSE(VCardCodec::read(seeds.first()).isEmpty());
}

// What we write is what the card's own version allows, and what we do not change keeps its spelling.
TEST(VCardCodec, WritesWhatTheCardsVersionAllowsAndKeepsWhatItDoesNotChange)
{
    // edit changes the record between reading and writing. present and absent are byte strings
    // looked for in the raw output, so they must be short enough not to be broken by a fold.
    struct Case
    {
        const char *what;
        QByteArray card;
        std::function<void(ContactRecord &)> edit;
        QList<QByteArray> present;
        QList<QByteArray> absent;
    };
    // The entries "\nKIND:" and "\nMEMBER:" start with a line break because the longer
    // X-ADDRESSBOOKSERVER names end in the same words, and a plain search would find those. In the
    // list cases a bare comma separates items: "Paul,Peter" is two names, and writing it as
    // "Paul\\,Peter" would make them one.
    const QList<Case> cases = {
        {"a URL is a URI, not text",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:U\r\nEND:VCARD\r\n",
         [](ContactRecord &r) {
             MultiValue urls;
             urls.add(QStringLiteral("https://example.com/a,b;c?x=1\\2"), QStringLiteral("work"));
             r.setMultiValue(property::URLs, urls);
         },
         {"https://example.com/a,b;c?x=1\\2\r\n"},
         {"a\\,b", "b\\;c"}},
        {"a 3.0 group gains members the 3.0 way",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g\r\nN:Team;;;;\r\nFN:Team\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
         "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:a\r\nEND:VCARD\r\n",
         [](ContactRecord &r) { r.addMember(QStringLiteral("b")); },
         {"X-ADDRESSBOOKSERVER-KIND:group", "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:a",
          "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:b"},
         {"\nKIND:", "\nMEMBER:"}},
        {"a 3.0 group renamed keeps its kind line",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:g\r\nFN:Team\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n",
         [](ContactRecord &r) { r.setGroupName(QStringLiteral("Crew")); },
         {"X-ADDRESSBOOKSERVER-KIND:group", "FN:Crew"},
         {"\nKIND:"}},
        {"a 3.0 card made a company says so the 3.0 way",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nN:;;;;\r\nFN:Acme\r\nORG:Acme\r\nEND:VCARD\r\n",
         [](ContactRecord &r) { r.setCompany(true); },
         {"X-ABSHOWAS:COMPANY"},
         {"KIND:"}},
        {"a 4.0 group gains members the 4.0 way",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:g\r\nFN:Team\r\nKIND:group\r\nMEMBER:urn:uuid:a\r\nEND:VCARD\r\n",
         [](ContactRecord &r) { r.addMember(QStringLiteral("b")); },
         {"KIND:group", "MEMBER:urn:uuid:a", "MEMBER:urn:uuid:b"},
         {"X-ADDRESSBOOKSERVER"}},
        {"additional names stay a list when the family name changes",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:n\r\nN:Public;John;Paul,Peter;Dr.,Prof.;\r\nFN:John Public\r\nEND:VCARD\r\n",
         [](ContactRecord &r) { r.setStringValue(property::LastName, QStringLiteral("Private")); },
         {"N:Private;John;Paul,Peter;Dr.,Prof.;"},
         {";Paul\\,Peter;", ";Dr.\\,Prof.;"}},
        {"an address keeps its street list when the city changes",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:a\r\nFN:A\r\nADR;TYPE=home:;;1 Main St,Flat 2;Old Town;;;\r\nEND:VCARD\r\n",
         [](ContactRecord &r) {
             MultiValue addresses = r.multiValue(property::Address);
             QVariantMap address = addresses.entries.at(0).value.toMap();
             // The whole map is put back, but only the city differs. The comma in the new city is
             // text and gets a backslash, while the one in the untouched street separates list
             // items and must stay bare.
             address.insert(address_key::City, QStringLiteral("New, Town"));
             addresses.replaceValue(0, address);
             r.setMultiValue(property::Address, addresses);
         },
         {":;;1 Main St,Flat 2;New\\, Town;;;"},
         {}},
    };
    for (const Case &c : cases) {
        ContactRecord r = readOne(c.card);
        c.edit(r);
        const QByteArray out = VCardCodec::write(r.toVCard());
        for (const QByteArray &text : c.present)
            EXPECT_TRUE(out.contains(text)) << c.what << "\n" << out.constData();
        for (const QByteArray &text : c.absent)
            EXPECT_FALSE(out.contains(text)) << c.what << "\n" << out.constData();
        EXPECT_EQ(VCardCodec::read(out).size(), 1) << c.what;
    }
    // What the URL was is what is read back.
    ContactRecord r = readOne(cases.first().card);
    cases.first().edit(r);
    const ContactRecord back = ContactRecord::fromVCard(VCardCodec::read(VCardCodec::write(r.toVCard())).value(0));
    EXPECT_EQ(values(back.multiValue(property::URLs)), QStringList{"https://example.com/a,b;c?x=1\\2"});
}

// A damaged line inside a card: the strict reader refuses the file, the tolerant one leaves the line out,
// keeps the rest and says the card is not whole.
TEST(VCardCodec, TolerantReadingLeavesDamagedLinesOutAndSaysSo)
{
    // Each input has its damage in one line, with a NOTE after it. Finding that note proves that
    // reading went on past the damage.
    struct Case
    {
        const char *what;
        QByteArray data;
        QString note; // the note read past the damage
    };
    // In the first case the stray byte makes END:VCARD into something else, so the card stays open
    // until the second END line. In the third, VCARDS is not VCARD, so the line opens no nested
    // card.
    const QList<Case> cases = {
        {"a stray byte after END:VCARD",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x1\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nEND:VCARD\xe4\r\nNOTE:after\r\n"
         "END:VCARD\r\n",
         QStringLiteral("after")},
        {"a property name with a slash",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x1\r\nN:Doe;Jane;;;\r\nX-A/B:v\r\nNOTE:after\r\nEND:VCARD\r\n",
         QStringLiteral("after")},
        {"a stray BEGIN line", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x1\r\nN:Doe;Jane;;;\r\nBEGIN:VCARDS\r\nNOTE:after\r\nEND:VCARD\r\n",
         QStringLiteral("after")},
    };
    for (const Case &c : cases) {
        QDError strict;
        EXPECT_TRUE(VCardCodec::read(c.data, &strict).isEmpty()) << c.what;
        EXPECT_EQ(strict.code(), VCardCodec::MalformedLineError) << c.what;

        QDError error;
        const QList<VCard> cards = VCardCodec::readTolerant(c.data, &error);
        ASSERT_EQ(cards.size(), 1) << c.what;
        // A skipped line is not an error to the tolerant reader. The damage is told only by the
        // card, through isWhole() and skippedLines, and the record passes it on as isReadWhole(),
        // so callers must ask there.
        EXPECT_TRUE(error.isNull()) << c.what;
        EXPECT_FALSE(cards.first().isWhole()) << c.what;
        EXPECT_EQ(cards.first().skippedLines.size(), 1) << c.what;
        const ContactRecord r = ContactRecord::fromVCard(cards.first());
        EXPECT_FALSE(r.isReadWhole()) << c.what;
        EXPECT_EQ(r.uniqueId(), QStringLiteral("x1")) << c.what;
        EXPECT_EQ(r.stringValue(property::LastName), QStringLiteral("Doe")) << c.what;
        EXPECT_EQ(r.stringValue(property::Note), c.note) << c.what;
        // A damaged BEGIN or END line must not slip in as an ordinary property, or it would be
        // written out again in the middle of the card.
        for (const VCardProperty &p : cards.first().properties)
            EXPECT_TRUE(p.name != QLatin1String("END") && p.name != QLatin1String("BEGIN")) << c.what;
    }
    // A whole card reads whole either way, and a card cut short still fails: it may be half written.
    const QByteArray good = fixture(QStringLiteral("grouped-labels-v3.vcf"));
    EXPECT_EQ(VCardCodec::readTolerant(good), VCardCodec::read(good));
    EXPECT_TRUE(VCardCodec::readTolerant(good).value(0).isWhole());
    QDError cut;
    EXPECT_TRUE(VCardCodec::readTolerant("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut", &cut).isEmpty());
    EXPECT_EQ(cut.code(), VCardCodec::UnterminatedCardError);
}
