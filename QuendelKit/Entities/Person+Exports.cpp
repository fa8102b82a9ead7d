// One contact as text for the reports and e-mails: an HTML block, a CSV row and a plain-text card.

#include "QuendelKit/Entities/CurrencyData.h"
#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/ExportText.h"
#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Entities/UserFields.h"
#include "QuendelKit/Infra/QDLog.h"

#include <QLocale>
#include <QRegularExpression>

namespace {

// A custom value as the user reads it, in the CSV rows with the short date form.
QString formattedValue(const UserFields *value, bool shortDate)
{
    // The value's own formatter is changed below, which a const pointer does not allow. The
    // caller's value looks unchanged afterwards only because the style is put back.
    auto *mutableValue = const_cast<UserFields *>(value);
    if (!shortDate)
        return mutableValue->getFormattedStringValue();
    mutableValue->dateFormatter().setDateStyle(DateFormatter::Style::Short);
    const QString text = mutableValue->getFormattedStringValue();
    // Medium goes back as a fixed style, not as one read beforehand, so this relies on Medium
    // being the style between calls. A return placed before this line would leave later long-form
    // texts with short dates.
    mutableValue->dateFormatter().setDateStyle(DateFormatter::Style::Medium);
    return text;
}

// A CSV cell of an amount this program formatted itself: a leading minus sign stays, so a spreadsheet still
// reads the cell as a number; it is quoted when its grouping holds a comma.
QString amountCell(const QString &amount)
{
    // "-12.5" passes through bare, while "-1,234.50" comes out in double quotes so that its comma
    // does not split the cell. Inner quotes are doubled.
    if (!amount.contains(QLatin1Char(',')) && !amount.contains(QLatin1Char('"')))
        return amount;
    return QLatin1Char('"') + QString(amount).replace(QLatin1String("\""), QLatin1String("\"\"")) + QLatin1Char('"');
}

// Raw text as the contact holds it. Escaping is left to each output, since HTML, CSV and the plain
// card each need something different.
struct Part
{
    QString label;
    QString value;
};

// Keeps the order in which the person lists its e-mails, and that order decides which two reach
// the mailing columns.
QList<Part> emailParts(const Person &person)
{
    QList<Part> parts;
    for (const Emails *email : person.emails())
        parts.append({email->label(), email->emailAddress()});
    return parts;
}

// The CSV row asks for normalized numbers; the HTML block and the card show the number as stored.
QList<Part> phoneParts(const Person &person, bool normalized)
{
    QList<Part> parts;
    for (const Phones *phone : person.phones())
        parts.append({phone->label(), normalized ? Person::normalizedStringFromNumberForReporting(phone->phoneNumber())
                                                 : phone->phoneNumber()});
    return parts;
}

QList<Part> addressParts(const Person &person)
{
    QList<Part> parts;
    for (const PersonAddress *address : person.addresses())
        parts.append({address->addressLabel(), address->addressString()});
    return parts;
}

// Two columns for mailing: none gives ",", one gives "value,", two or more the first two.
QString mailingColumns(const QList<Part> &parts, bool escape)
{
    // Each value is escaped on its own and the separating comma is added afterwards. Escaping the
    // joined text instead would fold the two columns into one. Labels are not used here.
    const auto text = [escape](const QString &value) {
        return escape ? NSManagedObjectQDBase::escapeString(value) : value;
    };
    if (parts.isEmpty())
        return QStringLiteral(",");
    if (parts.size() == 1)
        return text(parts[0].value) + QLatin1Char(',');
    return text(parts[0].value) + QLatin1Char(',') + text(parts[1].value);
}

// One column: "label:value", the later ones after "/ ".
QString labelledColumn(const QList<Part> &parts)
{
    // Nothing is escaped here, so the caller has to escape the finished column as one cell. Two
    // phones give "Home:123/ Work:456".
    QString column;
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            column += QStringLiteral("/ ");
        column += parts[i].label + QLatin1Char(':') + parts[i].value;
    }
    return column;
}

} // namespace

QString Person::normalizedStringFromNumberForReporting(const QString &number)
{
    // Without the Unicode properties option, \s does not match the line separator, paragraph
    // separator or next-line characters, so they are listed by code. The pattern is static and so
    // is built once, not for each number.
    static const QRegularExpression blanks(QStringLiteral("[\\s\\x{2028}\\x{2029}\\x{0085}]"));
    // Removal works in place, hence the copy. Only blanks go: "(555) 01 00" becomes "(555)0100",
    // with the brackets kept.
    QString compact = number;
    compact.remove(blanks);
    return compact;
}

// Appends to the body and leaves earlier content alone, so several contacts can be written one
// after another.
void Person::addPersonDataToEmailBody(QString &body) const
{
    // Values are escaped: a name or note holding markup must not become part of the mail's HTML.
    const auto html = [](const QString &value) { return ExportText::escapeHTML(value); };
    PersonInfo *info = personinfo();
    body += QStringLiteral("<br><b>Name: %1 </b><br>").arg(html(displayName()));
    // The test is for null, not for empty: a company stored as an empty string still gets its
    // line. Department and job title follow the same rule and also need the info record, which may
    // be absent.
    if (!companyName().isNull())
        body += QStringLiteral("<b>Company: </b> %1 <br>").arg(html(companyName()));
    if (info && !info->departmentName().isNull())
        body += QStringLiteral("<b>Department: </b> %1 <br>").arg(html(info->departmentName()));
    if (info && !info->jobDescription().isNull())
        body += QStringLiteral("<b>Job Title: </b> %1 <br>").arg(html(info->jobDescription()));
    // An empty list leaves out the heading too. The title goes in unescaped, so pass only fixed
    // text, as the calls below do.
    const auto section = [&](const QString &title, const QList<Part> &parts) {
        if (parts.isEmpty())
            return;
        body += QStringLiteral("<u>%1</u><br>").arg(title);
        // Label and value go into one arg call, which fills both places in a single pass. With two
        // chained calls, a label containing "%2" would be taken for a placeholder.
        for (const Part &part : parts)
            body += QStringLiteral("%1: %2 <br>").arg(html(part.label), html(part.value));
    };
    section(QStringLiteral("Emails"), emailParts(*this));
    section(QStringLiteral("Phones"), phoneParts(*this, false));
    section(QStringLiteral("Address"), addressParts(*this));
    QList<Part> fields;
    // A value without a form field is still listed, with an empty label.
    for (const UserFields *value : userfields())
        fields.append(
            {value->formfield() ? value->formfield()->formFieldName() : QString(), formattedValue(value, false)});
    section(QStringLiteral("User Fields"), fields);
}

// Appends one row: four name and work columns, then e-mails, phones and addresses, then the custom
// fields and the notes. The mailing type uses two columns for each of the three lists, the other
// type one. With three custom fields that makes 14 columns or 11.
void Person::addPersonToCSVBody(QString &body, const QList<FormFields *> &allFields, bool mailingType) const
{
    PersonInfo *info = personinfo();
    // Turns null into an empty string, so a missing text still fills its column.
    const auto orEmpty = [](const QString &value) { return value.isNull() ? QString(QLatin1String("")) : value; };
    const QString company = orEmpty(companyName());
    const QString department = orEmpty(info ? info->departmentName() : QString());
    const QString jobTitle = orEmpty(info ? info->jobDescription() : QString());
    const QString notes = orEmpty(notesField());

    const QList<Part> emails = emailParts(*this);
    const QList<Part> phones = phoneParts(*this, true);
    const QList<Part> addresses = addressParts(*this);
    // Labels are free text and a number may hold a dialling pause (","): unescaped, either would push the
    // later values into the wrong columns.
    const QString emailText = mailingType ? mailingColumns(emails, true) : escapeString(labelledColumn(emails));
    const QString phoneText = mailingType ? mailingColumns(phones, true) : escapeString(labelledColumn(phones));
    const QString addressText = mailingType ? mailingColumns(addresses, true) : escapeString(labelledColumn(addresses));

    QString userFieldsString;
    const QList<UserFields *> values = userfields();
    // The loop runs over allFields, not over the contact's values, so every contact has the same
    // columns in the same order. With three fields and only the second filled with "x", the result
    // is ",x,".
    for (int i = 0; i < allFields.size(); ++i) {
        const bool last = i == allFields.size() - 1;
        const UserFields *match = nullptr;
        for (const UserFields *value : values) {
            // Fields are matched by pointer, not by name, so allFields must hold the same objects
            // the values point to. If two values share a field, the first one wins.
            if (value->formfield() == allFields[i]) {
                match = value;
                break;
            }
        }
        if (match) {
            // An amount is this program's own rendering of a number, so a minus sign stays: the cell is
            // still read as a number. Every other value is text the user typed.
            const FormFieldType *type = allFields[i] ? allFields[i]->fieldtype() : nullptr;
            const bool amount = type && (type->isFieldTypeNumber() || type->isFieldTypeCurrency());
            const QString text = formattedValue(match, true);
            userFieldsString += amount ? amountCell(text) : escapeString(text);
        }
        // Commas go between fields only, as the row format supplies the outer ones. An empty
        // allFields therefore still leaves one empty column before the notes.
        if (!last)
            userFieldsString += QLatin1Char(',');
    }
    // The log gets the guid and the length, not the values themselves.
    QDLogVerbose(QStringLiteral("userFieldsString of %1: %2 characters").arg(guid()).arg(userFieldsString.size()));

    // All nine texts go into one arg call, so a "%1" typed in a name or note stays as it is. The
    // e-mail, phone, address and custom field texts are already escaped and must not be escaped
    // again.
    body += QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8,%9\n")
                .arg(escapeString(displayName()), escapeString(company), escapeString(department),
                     escapeString(jobTitle), emailText, phoneText, addressText, userFieldsString, escapeString(notes));
}

void Person::addPersonInfoToMutableString(QString &text) const
{
    PersonInfo *info = personinfo();
    // This assigns where the other two exports append, so anything the caller had in text is
    // replaced.
    text = QStringLiteral("- Quendel - Contact Info - \n");
    text += QStringLiteral("Name: %1\n").arg(displayName());
    if (!companyName().isNull())
        text += QStringLiteral("Company: %1\n").arg(companyName());
    if (info && !info->departmentName().isNull())
        text += QStringLiteral("Department: %1\n").arg(info->departmentName());
    if (info && !info->jobDescription().isNull())
        text += QStringLiteral("Job Title: %1\n").arg(info->jobDescription());
    // Values go in unescaped because the card is plain text. Each section starts with a blank
    // line, and an empty list adds nothing.
    const auto section = [&](const QString &title, const QList<Part> &parts) {
        if (parts.isEmpty())
            return;
        text += QStringLiteral("\n%1\n").arg(title);
        for (const Part &part : parts)
            text += QStringLiteral("%1: %2\n").arg(part.label, part.value);
    };
    section(QStringLiteral("Emails"), emailParts(*this));
    section(QStringLiteral("Phones"), phoneParts(*this, false));
    section(QStringLiteral("Addresses"), addressParts(*this));
    QList<Part> fields;
    for (const UserFields *value : userfields())
        fields.append(
            {value->formfield() ? value->formfield()->formFieldName() : QString(), formattedValue(value, false)});
    section(QStringLiteral("User Fields"), fields);
}

// Sets the contact's pin color, creating its value if there is none, and saves. Returns true only
// when an existing value was changed; false covers both a newly created value and a contact
// without a context.
bool Person::updateWithPinColorListItem(FormFieldsList *item)
{
    UserFields *pinValue = nullptr;
    for (UserFields *value : userfields()) {
        // The pin color is an ordinary custom value, recognised by its form field's name. The
        // first match is used.
        if (value->formfield() && value->formfield()->formFieldName() == FormFields::PinColorFieldName) {
            pinValue = value;
            break;
        }
    }
    platform::store::ManagedObjectContext *context = managedObjectContext();
    bool updated = false;
    if (pinValue) {
        QDLogInfo(QStringLiteral("Person-category: updateWithPinColorString: update exitsing pin color"));
        // The list item and its title as text are stored side by side and must change together,
        // because the exports above read the value as text. A null item clears both.
        pinValue->setListvalue(item);
        pinValue->setFieldValue(item ? item->title() : QString());
        updated = true;
    } else if (context) {
        QDLogInfo(QStringLiteral("Person-category: updateWithPinColorString: create new pin color field"));
        auto *value = context->insertNewObject<UserFields>(UserFields::EntityName);
        value->setPerson(this);
        // The form field is fetched through the same context the new value was inserted into, so
        // the two can be linked.
        value->setFormfield(FormFields::getPinColorFieldWithMOC(context));
        value->setListvalue(item);
        value->setFieldValue(item ? item->title() : QString());
    }
    if (context) {
        platform::core::QDError error;
        // A failed save is only logged; the return value does not show it.
        if (!context->save(&error))
            QDLogError(QStringLiteral("Unresolved error %1, %2").arg(error.toString(), error.domain()));
    }
    return updated;
}
