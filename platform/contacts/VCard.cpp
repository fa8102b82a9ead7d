/*
 * Turns the bytes of a contact file into cards made of properties, and back. Reading goes in
 * stages: bytes become physical lines, folds and soft breaks are joined into logical lines, and
 * the lines inside a card are parsed and gathered between BEGIN and END by a depth count. A
 * property's value stays in its escaped form, so a caller first splits it into components and then
 * unescapes those. Quoted-printable and character sets are resolved while reading, which lets the
 * writer put out plain UTF-8. Writing follows the stored order of the properties and folds long
 * lines; no state is kept between calls.
 */
#include "platform/contacts/VCard.h"

#include <QStringDecoder>

namespace platform::contacts {

using platform::core::QDError;

// The comparison is exact. The parser stores parameter names in upper case, so ask for "TYPE", not
// "type".
bool VCardProperty::hasParameter(const QString &paramName) const
{
    for (const VCardParameter &p : parameters)
        if (p.name == paramName)
            return true;
    return false;
}

QStringList VCardProperty::parameterValues(const QString &paramName) const
{
    QStringList values;
    for (const VCardParameter &p : parameters)
        if (p.name == paramName)
            values += p.values;
    return values;
}

// One stored value may itself hold a list: a quoted TYPE="home,work" is not split by the parser
// and arrives here as a single value. Splitting again at commas gives "home" and "work". Lower
// case lets callers compare without regard to how the file spelled them.
QStringList VCardProperty::types() const
{
    QStringList result;
    for (const VCardParameter &p : parameters) {
        if (p.name != QLatin1String("TYPE"))
            continue;
        for (const QString &v : p.values)
            for (const QString &part : v.split(QLatin1Char(','), Qt::SkipEmptyParts))
                result << part.trimmed().toLower();
    }
    return result;
}

// Replaces all parameters of this name with one, which moves to the end of the list. An empty list
// of values just removes the parameter.
void VCardProperty::setParameter(const QString &paramName, const QStringList &values)
{
    removeParameter(paramName);
    if (!values.isEmpty())
        parameters.append({paramName, values});
}

void VCardProperty::removeParameter(const QString &paramName)
{
    parameters.removeIf([&](const VCardParameter &p) { return p.name == paramName; });
}

// Finds the first match only; use all() for a property that may repeat. The pointer leads into the
// card's own list, so it holds only until properties are added or removed.
const VCardProperty *VCard::property(const QString &propertyName) const
{
    for (const VCardProperty &p : properties)
        if (p.name == propertyName)
            return &p;
    return nullptr;
}

VCardProperty *VCard::property(const QString &propertyName)
{
    for (VCardProperty &p : properties)
        if (p.name == propertyName)
            return &p;
    return nullptr;
}

// Answers copies in card order; changing them does not change the card.
QList<VCardProperty> VCard::all(const QString &propertyName) const
{
    QList<VCardProperty> result;
    for (const VCardProperty &p : properties)
        if (p.name == propertyName)
            result << p;
    return result;
}

void VCard::removeAll(const QString &propertyName)
{
    properties.removeIf([&](const VCardProperty &p) { return p.name == propertyName; });
}

namespace {

// A line of 0 means the error concerns the whole file, and no line number is attached then.
QDError codecError(qint64 code, const QString &text, int line)
{
    QDError error = QDError::withDescription(VCardErrorDomain, code, text);
    if (line > 0)
        error.setUserInfoValue(QStringLiteral("line"), line);
    return error;
}

struct LogicalLine
{
    // Still undecoded bytes: a fold may fall inside a multi-byte character, which is whole again
    // only after joining.
    QByteArray text;
    // The number, from 1, of the first physical line that went into the text, for error messages.
    int number = 0;
};

// The part of a line before its first colon outside quotes, or -1 when there is none.
qsizetype headerEnd(const QByteArray &line)
{
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (c == '"')
            quoted = !quoted;
        else if (c == ':' && !quoted)
            return i;
    }
    return -1;
}

bool isQuotedPrintable(const QByteArray &line)
{
    // Only the header is searched, so a note that merely mentions the encoding in its value does
    // not count.
    const qsizetype end = headerEnd(line);
    return end > 0 && line.left(end).toUpper().contains("QUOTED-PRINTABLE");
}

QList<LogicalLine> logicalLines(const QByteArray &data)
{
    QList<QByteArray> physical;
    qsizetype start = 0;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c == '\r' || c == '\n') {
            physical << data.mid(start, i - start);
            // CRLF is one line end. Counting it as two would add an empty line each time and throw
            // the reported line numbers off.
            if (c == '\r' && i + 1 < data.size() && data.at(i + 1) == '\n')
                ++i;
            start = i + 1;
        }
    }
    // A last line without a line end still counts.
    if (start < data.size())
        physical << data.mid(start);

    QList<LogicalLine> lines;
    for (int n = 0; n < physical.size(); ++n) {
        const QByteArray &line = physical.at(n);
        // A leading space or tab marks a folded line. Just that one character is dropped:
        // "NOTE:Hel" followed by " lo" gives "NOTE:Hello", and any further blanks belong to the
        // value.
        if (!lines.isEmpty() && !line.isEmpty() && (line.at(0) == ' ' || line.at(0) == '\t')) {
            lines.last().text += line.mid(1);
            continue;
        }
        // A quoted-printable soft break ends the physical line with "=" and carries on unindented.
        if (!lines.isEmpty() && lines.last().text.endsWith('=') && isQuotedPrintable(lines.last().text)) {
            // The header check matters because base64 data may end in "=" as well; without it the
            // property after a picture would be glued onto the picture.
            lines.last().text.chop(1);
            lines.last().text += line;
            continue;
        }
        // Blank lines are dropped only after the joining above, and they still count in the
        // numbering since n runs over the physical lines.
        if (line.trimmed().isEmpty())
            continue;
        lines.append({line, n + 1});
    }
    return lines;
}

QString decodeParameterValue(QByteArray v)
{
    // The enclosing quotes go before the carets are decoded, so a quote spelled ^' at either end
    // of the value is not mistaken for one of them.
    v = v.trimmed();
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
        v = v.mid(1, v.size() - 2);
    QString text = QString::fromUtf8(v);
    if (!text.contains(QLatin1Char('^')))
        return text;
    // Caret escapes of parameter values: ^n, ^' and ^^.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('^') && i + 1 < text.size()) {
            const QChar next = text.at(i + 1);
            if (next == QLatin1Char('n') || next == QLatin1Char('N')) {
                out += QLatin1Char('\n');
                ++i;
                continue;
            }
            if (next == QLatin1Char('\'')) {
                out += QLatin1Char('"');
                ++i;
                continue;
            }
            if (next == QLatin1Char('^')) {
                out += QLatin1Char('^');
                ++i;
                continue;
            }
        }
        // A caret before any other character, or at the very end, is kept as it stands.
        out += text.at(i);
    }
    return out;
}

QList<QByteArray> splitOutsideQuotes(const QByteArray &text, char separator)
{
    QList<QByteArray> parts;
    bool quoted = false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"')
            quoted = !quoted;
        else if (c == separator && !quoted) {
            parts << text.mid(start, i - start);
            start = i + 1;
        }
    }
    // The rest after the last separator is added even when empty, so the result has at least one
    // part and callers may take first().
    parts << text.mid(start);
    return parts;
}

// ASCII letters, digits, "-" and "_" only. Names that pass can be converted from Latin-1 or UTF-8
// with the same result.
bool validName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Works on bytes, since one character may be spelled as several: "=C3=A9" becomes the two bytes C3
// and A9, which only decodeText turns into one letter. An "=" without two hex digits after it is
// kept literally.
QByteArray decodeQuotedPrintable(const QByteArray &in)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '=' && i + 2 < in.size()) {
            const int hi = hexValue(in.at(i + 1));
            const int lo = hexValue(in.at(i + 2));
            if (hi >= 0 && lo >= 0) {
                // For "=3D" this is 3 * 16 + 13 = 61, the "=" sign itself. The loop then steps
                // past both digits, so the new "=" is not read as another escape.
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // A lone "=" at the very end is a soft break with nothing after it, not text.
        if (c == '=' && i == in.size() - 1)
            continue;
        out += c;
    }
    return out;
}

// Tries the named character set first. A name the decoder does not know falls through to UTF-8, as
// does an empty one.
QString decodeText(const QByteArray &bytes, const QString &charset)
{
    if (!charset.isEmpty() && charset.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) != 0) {
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    // Cards written by older tools without a charset are often Latin-1.
    if (utf8.hasError())
        return QString::fromLatin1(bytes);
    return text;
}

// Decoded text may hold line breaks (quoted-printable spells them, and so can a foreign character set), which
// no content line can carry. Every kind, the lone CR of old Mac tools too, becomes one LF here, which the value
// then holds as the "\n" escape the writer writes for it.
QString oneKindOfLineBreak(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

// Fills `out` step by step, so after a false answer it may be partly filled and must be thrown
// away.
bool parseLine(const LogicalLine &line, VCardProperty *out)
{
    const qsizetype colon = headerEnd(line.text);
    // Rejects both a line without a colon and one that starts with it.
    if (colon <= 0)
        return false;
    const QList<QByteArray> head = splitOutsideQuotes(line.text.left(colon), ';');
    QByteArray fullName = head.first().trimmed();
    // "item1.TEL" gives the group "item1" and the name "TEL". The last dot is taken, so "a.b.TEL"
    // gives the group "a.b", which validName then refuses because of its dot; an empty group is
    // refused too.
    const qsizetype dot = fullName.lastIndexOf('.');
    if (dot >= 0) {
        out->group = QString::fromUtf8(fullName.left(dot));
        fullName = fullName.mid(dot + 1);
        if (!validName(out->group.toUtf8()))
            return false;
    }
    if (!validName(fullName))
        return false;
    out->name = QString::fromLatin1(fullName).toUpper();

    for (qsizetype i = 1; i < head.size(); ++i) {
        const QByteArray param = head.at(i).trimmed();
        if (param.isEmpty())
            continue;
        const qsizetype eq = param.indexOf('=');
        VCardParameter parameter;
        if (eq < 0) {
            // A bare 2.1 parameter: an encoding or a type.
            const QString bare = QString::fromUtf8(param).toUpper();
            if (bare == QLatin1String("QUOTED-PRINTABLE") || bare == QLatin1String("BASE64") ||
                bare == QLatin1String("8BIT") || bare == QLatin1String("7BIT"))
                parameter.name = QStringLiteral("ENCODING");
            else
                parameter.name = QStringLiteral("TYPE");
            // "TEL;HOME;CELL:" thus reads as TYPE with the values HOME and CELL once the merge
            // below has joined the two.
            parameter.values << bare;
        } else {
            const QByteArray name = param.left(eq).trimmed();
            if (!validName(name))
                return false;
            parameter.name = QString::fromLatin1(name).toUpper();
            // Commas inside quotes do not separate values, so a quoted value with a comma stays in
            // one piece.
            for (const QByteArray &v : splitOutsideQuotes(param.mid(eq + 1), ','))
                parameter.values << decodeParameterValue(v);
        }
        // Repeated TYPE parameters merge, so TYPE=a;TYPE=b reads like TYPE=a,b.
        bool merged = false;
        // The match is by name alone, so other repeated parameters are joined in the same way.
        for (VCardParameter &existing : out->parameters) {
            if (existing.name == parameter.name) {
                existing.values += parameter.values;
                merged = true;
                break;
            }
        }
        if (!merged)
            out->parameters << parameter;
    }

    QByteArray value = line.text.mid(colon + 1);
    QStringList encodings = out->parameterValues(QStringLiteral("ENCODING"));
    // Case must be ignored here: bare parameters were turned to upper case above, but the value in
    // ENCODING=quoted-printable keeps the file's spelling.
    const bool qp = std::any_of(encodings.cbegin(), encodings.cend(), [](const QString &e) {
        return e.compare(QLatin1String("QUOTED-PRINTABLE"), Qt::CaseInsensitive) == 0;
    });
    const QStringList charsets = out->parameterValues(QStringLiteral("CHARSET"));
    if (qp) {
        value = decodeQuotedPrintable(value);
        // The value is plain from here on. Were the parameter kept, a card written back would
        // claim an encoding its value no longer has, and reading it again would decode twice.
        out->removeParameter(QStringLiteral("ENCODING"));
        QString text = oneKindOfLineBreak(decodeText(value, charsets.value(0)));
        // Decoded quoted-printable is plain text; keep it as an escaped value like every other line.
        if (out->name == QLatin1String("N") || out->name == QLatin1String("ADR") || out->name == QLatin1String("ORG"))
            text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        else
            text = VCardCodec::escape(text);
        out->value = text;
    } else {
        // Values here are taken as already escaped, so only real line breaks are changed. Base64
        // data comes this way too, still encoded and with its ENCODING parameter kept.
        out->value = oneKindOfLineBreak(decodeText(value, charsets.value(0))).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    }
    // The text is now Unicode and is written as UTF-8, so the old character set would be a false
    // label.
    out->removeParameter(QStringLiteral("CHARSET"));
    return true;
}

} // namespace

namespace {

// An empty answer means an error was reported; success gives at least one card. Tolerance covers
// damaged lines and stray END lines only: a file that is too large, cut short or without a card
// fails in both modes.
QList<VCard> readCards(const QByteArray &data, QDError *error, bool tolerant)
{
    // Checked before any splitting, so an oversized file costs no further memory.
    if (data.size() > VCardCodec::MaximumFileSize) {
        setError(error, codecError(VCardCodec::TooLargeError,
                                   QStringLiteral("The file is larger than a contact card can be."), 0));
        return {};
    }
    QList<VCard> cards;
    VCard current;
    int depth = 0;
    int beginLine = 0;
    // Answers whether reading may go on: true after noting the line on the current card, false
    // after reporting the error.
    const auto malformed = [&](const LogicalLine &line, const QString &text) {
        if (tolerant) {
            current.skippedLines << QStringLiteral("Line %1: %2").arg(line.number).arg(text);
            return true;
        }
        setError(error, codecError(VCardCodec::MalformedLineError, text, line.number));
        return false;
    };
    for (const LogicalLine &line : logicalLines(data)) {
        const QByteArray upper = line.text.trimmed().toUpper();
        if (upper == "BEGIN:VCARD") {
            // Only the outermost BEGIN starts a new card and sets the line to report. A nested one
            // just raises the depth, so that its END does not close the outer card.
            if (depth == 0) {
                current = VCard();
                // Stands in for a card without a VERSION line; one that has it overwrites this.
                current.version = QStringLiteral("3.0");
                beginLine = line.number;
            }
            ++depth;
            continue;
        }
        if (upper == "END:VCARD") {
            if (depth == 0) {
                const QString text = QStringLiteral("Line %1 ends a card that was never begun.").arg(line.number);
                if (!tolerant) {
                    setError(error, codecError(VCardCodec::MalformedLineError, text, line.number));
                    return {};
                }
                // No card is open here, so the note goes to the card finished last. Before the
                // first card there is nowhere to keep it and the line is passed over.
                if (!cards.isEmpty())
                    cards.last().skippedLines << QStringLiteral("Line %1: %2").arg(line.number).arg(text);
                continue;
            }
            if (--depth == 0)
                cards << current;
            continue;
        }
        if (depth == 0)
            continue; // text between cards is not ours to judge
        if (depth > 1)
            continue; // a card nested in a property of 2.1 is not imported
        VCardProperty property;
        // BEGIN and END only ever frame a card; such a line that does not is damage (a stray byte after
        // END:VCARD, say), never a property to keep and write back.
        if (!parseLine(line, &property) || property.name == QLatin1String("BEGIN") ||
            property.name == QLatin1String("END")) {
            if (!malformed(line, QStringLiteral("Line %1 is not a valid contact card line.").arg(line.number)))
                return {};
            continue;
        }
        // Kept apart from the properties because the writer puts out its own VERSION line; stored
        // among them it would be written twice.
        if (property.name == QLatin1String("VERSION")) {
            current.version = property.value.trimmed();
            continue;
        }
        current.properties << property;
    }
    // Also catches a missing END between two cards: the second BEGIN raises the depth to 2, its
    // END lowers it to 1, and the file ends there. The error names the first card's line, and
    // cards finished earlier are not returned either.
    if (depth > 0) {
        setError(error, codecError(VCardCodec::UnterminatedCardError,
                                   QStringLiteral("The card begun on line %1 has no end; the file may be cut short.")
                                       .arg(beginLine),
                                   beginLine));
        return {};
    }
    if (cards.isEmpty()) {
        setError(error, codecError(VCardCodec::NoCardError, QStringLiteral("The file holds no contact card."), 0));
        return {};
    }
    return cards;
}

} // namespace

QList<VCard> VCardCodec::read(const QByteArray &data, QDError *error)
{
    return readCards(data, error, false);
}

QList<VCard> VCardCodec::readTolerant(const QByteArray &data, QDError *error)
{
    return readCards(data, error, true);
}

namespace {

QByteArray encodeParameterValue(const QString &value)
{
    QString v = value;
    // Carets must be doubled first, since the later steps add carets of their own; doubled last,
    // the ^' made from a quote would turn into ^^' and read back as a caret and an apostrophe.
    v.replace(QLatin1Char('^'), QLatin1String("^^"))
        .replace(QLatin1Char('"'), QLatin1String("^'"))
        .replace(QLatin1String("\r\n"), QLatin1String("^n"))
        .replace(QLatin1Char('\n'), QLatin1String("^n"));
    QByteArray bytes = v.toUtf8();
    // These characters would otherwise end the value, the parameter or the header. A quote inside
    // the value is already ^' by now, so it cannot close the quoting early.
    if (bytes.contains(':') || bytes.contains(';') || bytes.contains(','))
        bytes = '"' + bytes + '"';
    return bytes;
}

void appendFolded(QByteArray &out, const QByteArray &line)
{
    // Counted in bytes, without the line end. Continuation lines start with a space that counts as
    // well, so they have room for 74: a line of 160 ASCII bytes becomes pieces of 75, 74 and 11.
    constexpr qsizetype limit = 75;
    qsizetype pos = 0;
    bool first = true;
    while (pos < line.size()) {
        const qsizetype room = first ? limit : limit - 1;
        qsizetype end = std::min(line.size(), pos + room);
        // Never cut inside a UTF-8 sequence: back up over continuation bytes.
        if (end < line.size())
            while (end > pos + 1 && (uchar(line.at(end)) & 0xC0) == 0x80)
                --end;
        if (!first)
            out += ' ';
        out += line.mid(pos, end - pos);
        out += "\r\n";
        pos = end;
        first = false;
    }
}

} // namespace

// Takes each value as already escaped and does not escape it again; text must pass through
// escape() or joinComponents() before it is stored in a property.
QByteArray VCardCodec::write(const VCard &card)
{
    QByteArray out;
    out += "BEGIN:VCARD\r\n";
    out += "VERSION:" + (card.version.isEmpty() ? QByteArray("4.0") : card.version.toUtf8()) + "\r\n";
    for (const VCardProperty &p : card.properties) {
        QByteArray line;
        if (!p.group.isEmpty())
            line += p.group.toUtf8() + '.';
        line += p.name.toUtf8();
        for (const VCardParameter &param : p.parameters) {
            line += ';' + param.name.toUtf8();
            // A parameter without values is written as its bare name, with no "=".
            if (param.values.isEmpty())
                continue;
            line += '=';
            for (qsizetype i = 0; i < param.values.size(); ++i) {
                if (i)
                    line += ',';
                line += encodeParameterValue(param.values.at(i));
            }
        }
        line += ':';
        QString value = p.value;
        // A raw newline would end the line; written values never carry one.
        value.replace(QLatin1String("\r\n"), QLatin1String("\\n")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
        value.remove(QLatin1Char('\r'));
        line += value.toUtf8();
        appendFolded(out, line);
    }
    out += "END:VCARD\r\n";
    return out;
}

// Goes through once from left to right, taking each backslash together with the character after
// it. So "\\n" gives a backslash and an "n", which separate replacements could take for a line
// break. Before other characters the backslash is dropped, and a single one at the end is kept.
QString VCardCodec::unescape(const QString &raw)
{
    if (!raw.contains(QLatin1Char('\\')))
        return raw;
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            const QChar next = raw.at(++i);
            if (next == QLatin1Char('n') || next == QLatin1Char('N'))
                out += QLatin1Char('\n');
            else
                out += next;
            continue;
        }
        out += c;
    }
    return out;
}

QString VCardCodec::escape(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            continue;
        else if (c == QLatin1Char(',') || c == QLatin1Char(';')) {
            out += QLatin1Char('\\');
            out += c;
        } else
            out += c;
    }
    return out;
}

// Splits only at separators without a backslash and leaves the escapes in place: "a\;b;c" gives
// "a\;b" and "c". Empty components are kept, so positions stay meaningful, and an empty value
// gives one empty component.
QStringList VCardCodec::splitRawComponents(const QString &raw, QChar separator)
{
    QStringList parts;
    QString current;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        // The escaped character is copied along with its backslash, so it is not tested as a
        // separator.
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            current += c;
            current += raw.at(++i);
            continue;
        }
        if (c == separator) {
            parts << current;
            current.clear();
            continue;
        }
        current += c;
    }
    parts << current;
    return parts;
}

// Unescaping has to come after the split; done first, "a\;b" would turn into "a;b" and fall apart
// into two components.
QStringList VCardCodec::splitComponents(const QString &raw, QChar separator)
{
    QStringList parts = splitRawComponents(raw, separator);
    for (QString &part : parts)
        part = unescape(part);
    return parts;
}

// The counterpart of splitComponents. Commas and semicolons are the separators escape() protects;
// with any other, a component holding that character would be split on reading.
QString VCardCodec::joinComponents(const QStringList &components, QChar separator)
{
    QStringList escaped;
    for (const QString &c : components)
        escaped << escape(c);
    return escaped.join(separator);
}

} // namespace platform::contacts
