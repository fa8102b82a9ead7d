/*
 * Turns a contact's custom field value into display text, fills it from the field's default and
 * saves user input, in each case choosing the storage by the field's type. Amounts live in a
 * linked CurrencyData, dates in dateValue, list choices in listvalue plus their title as text, and
 * the rest in fieldValue. The type is reached through formfield() and its fieldtype(), so the
 * field must be linked before a default is set up or input is saved. Deleting a pin color value
 * also posts a notification.
 */
#include "QuendelKit/Entities/CurrencyData.h"
#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/UserFields.h"

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"

UserFields *UserFields::userFieldForFormField(const FormFields *field, const Person *person)
{
    if (!field)
        return nullptr;
    // Returns the first match in the order the field lists its values. Contacts are compared by
    // pointer, so a null person finds a value that belongs to no contact.
    for (UserFields *value : field->userfields()) {
        if (value->person() == person)
            return value;
    }
    return nullptr;
}

DateFormatter &UserFields::dateFormatter()
{
    // Built on first use and then kept for the life of this object, so repeated formatting does
    // not create a new formatter each time.
    if (!m_dateFormatter)
        m_dateFormatter.emplace(DateFormatter::Style::Medium);
    return *m_dateFormatter;
}

NumberFormatter &UserFields::numberFormatter()
{
    if (!m_numberFormatter)
        m_numberFormatter.emplace(NumberFormatter::Style::Decimal, false);
    return *m_numberFormatter;
}

QString UserFields::getFormattedStringValue()
{
    const FormFields *field = formfield();
    // Without a field or a type the name stays null, no typed branch is meant to match, and the
    // raw text is returned at the end.
    const FormFieldType *type = field ? field->fieldtype() : nullptr;
    const QString typeName = type ? type->fieldTypeName() : QString();
    if (typeName == FormFieldType::CurrencyTypeName) {
        CurrencyData *amount = currencyvalue();
        // A value without an amount shows nothing rather than a made-up zero.
        if (!amount || amount->currencyValue().isNull())
            return QString();
        return amount->currencyFormatter().stringFromNumber(amount->currencyValue());
    }
    if (typeName == FormFieldType::DateTypeName)
        return dateFormatter().stringFromDate(dateValue());
    if (typeName == FormFieldType::NumberTypeName) {
        // Values are kept as plain decimals, which the locale's reading would take apart where "." groups
        // thousands; a value kept as typed (with the locale's separators) is read in the locale.
        const QString plain = NumberFormatter::canonicalDecimal(fieldValue().trimmed());
        // Text that canonicalDecimal accepts is returned in the form it gives; the locale's
        // reading is tried only when that result is null.
        return plain.isNull() ? numberFormatter().numberFromString(fieldValue()) : plain;
    }
    if (typeName == FormFieldType::ListTypeName) {
        const FormFieldsList *item = listvalue();
        return item ? item->title() : QString();
    }
    return fieldValue();
}

void UserFields::setupDefaultValue()
{
    FormFields *field = formfield();
    const FormFieldType *type = field ? field->fieldtype() : nullptr;
    // With no type to go by, the value is treated as text: the field's default if it has one,
    // otherwise an empty string.
    if (!type) {
        setFieldValue(field && !field->formFieldDefaultValue().isNull() ? field->formFieldDefaultValue()
                                                                          : QStringLiteral(""));
        return;
    }
    if (type->fieldTypeName() == FormFieldType::CurrencyTypeName) {
        // An amount that is already there is kept, so a second call neither resets it nor inserts
        // another CurrencyData. The other types are overwritten by their default.
        if (currencyvalue())
            return;
        platform::store::ManagedObjectContext *context = managedObjectContext();
        auto *amount = context ? context->insertNewObject<CurrencyData>(CurrencyData::EntityName) : nullptr;
        if (!amount)
            return;
        setCurrencyvalue(amount);
        // The default is copied value by value into this contact's own CurrencyData, so editing
        // the amount later does not change the field's default.
        if (const CurrencyData *fallback = field->currencydefault()) {
            amount->setLocaleIdentifier(fallback->localeIdentifier());
            // An empty locale identifier leaves the amount's own formatter in place instead of
            // building one for an unnamed locale.
            if (!fallback->localeIdentifier().isEmpty())
                amount->setCurrencyFormatter(
                    NumberFormatter(NumberFormatter::Style::Currency, true, QLocale(fallback->localeIdentifier())));
            amount->setCurrencyCode(fallback->currencyCode());
            amount->setCurrencyValue(fallback->currencyValue());
        } else {
            // Without a default the amount starts at zero in the current locale. The currency code
            // is read from the amount's formatter, so the locale is set before it. The explicit
            // "0" matters, because getFormattedStringValue() shows nothing for an amount with a
            // null value.
            amount->setLocaleIdentifier(QLocale().name());
            amount->setCurrencyCode(amount->currencyFormatter().currencyCode());
            amount->setCurrencyValue(QStringLiteral("0"));
        }
    } else if (type->isFieldTypeNumber()) {
        const QString fallback = field->formFieldDefaultValue();
        // Only a null default becomes "0"; an empty but non-null one is stored as it is.
        setFieldValue(fallback.isNull() ? QStringLiteral("0") : fallback);
    } else if (type->isFieldTypeList()) {
        // The choice and its title are set together so that link and text agree. Without a default
        // choice both stay untouched.
        if (FormFieldsList *item = field->listdefault()) {
            setListvalue(item);
            setFieldValue(item->title());
        }
    } else if (type->isFieldTypeDate()) {
        const QString fallback = field->formFieldDefaultValue();
        // The default is text holding seconds since 1970 in UTC, scaled here to milliseconds:
        // "86400" becomes 86400000 and so 2 January 1970, 00:00 UTC. Text that is not a number
        // converts to 0, the start of 1970. Without a default the current time is used.
        setDateValue(fallback.isNull()
                         ? platform::core::Clock::now()
                         : QDateTime::fromMSecsSinceEpoch(qint64(fallback.toDouble() * 1000.0), Qt::UTC));
    } else {
        const QString fallback = field->formFieldDefaultValue();
        setFieldValue(fallback.isNull() ? QStringLiteral("") : fallback);
    }
}

void UserFields::saveFieldWithText(const QString &text)
{
    const FormFields *field = formfield();
    const FormFieldType *type = field ? field->fieldtype() : nullptr;
    if (!type)
        return;
    // Date and list fields match no branch, so text typed for them is ignored; they have their own
    // save functions below.
    if (type->isFieldTypeText()) {
        setFieldValue(text);
    } else if (type->isFieldTypeCurrency()) {
        // Typed text does not create an amount: without a linked CurrencyData, which
        // setupDefaultValue() normally adds, the input is dropped.
        if (CurrencyData *amount = currencyvalue()) {
            const QString read = amount->currencyFormatter().numberFromString(text);
            amount->setCurrencyValue(read.isNull() ? QStringLiteral("0") : read);
        }
    } else if (type->isFieldTypeNumber()) {
        // Unlike an amount, an unreadable number does not fall back to zero; the text is cleared
        // instead.
        setFieldValue(numberFormatter().numberFromString(text));
    }
}

void UserFields::saveFieldWithListTitle(const QString &title)
{
    FormFieldsList *match = nullptr;
    if (const FormFields *field = formfield()) {
        for (FormFieldsList *item : field->fieldslist()) {
            // The comparison is exact, including case, and the first of several equal titles wins.
            if (item->title() == title) {
                match = item;
                break;
            }
        }
    }
    // Both are written even without a match, so an unknown title clears the previous choice and
    // its text. The field's type is not checked here.
    setListvalue(match);
    setFieldValue(match ? match->title() : QString());
}

void UserFields::saveFieldWithDate(const QDateTime &date)
{
    const FormFields *field = formfield();
    // Other field types are left alone, because setDateValue() also replaces the text and would
    // overwrite their value.
    if (field && field->fieldtype() && field->fieldtype()->fieldTypeName() == FormFieldType::DateTypeName)
        setDateValue(date);
}

void UserFields::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    // The field's name decides whether to post, so the link to the field must still be readable at
    // this point. A value without a field posts nothing.
    const FormFields *field = formfield();
    if (field && field->formFieldName() == FormFields::PinColorFieldName)
        platform::core::NotificationCenter::defaultCenter().post(UpdatedPinColorUserFieldNotification, this,
                                                                {{NotificationKey, DeletedObjectsKey}});
}
