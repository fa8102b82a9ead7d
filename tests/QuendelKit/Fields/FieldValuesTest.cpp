/*
 * Tests the values that contacts hold for custom fields, from typed text to storage and back to
 * display and export. Typed text is read by the rules of a locale into a plain form with "." as
 * decimal sign; display then depends on the field's type and on the locale. The formatter and
 * validation tests need no store, while the others build a field, give a contact a value for it
 * and let the default be set up. Many of them change the process-wide default locale, which
 * LocaleScope puts back when a test or block ends.
 */
#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "platform/core/NotificationCenter.h"

#include <gtest/gtest.h>

using quendel::test::EntityStoreTest;

namespace {

// Sets the default locale for the lifetime of the object. Scopes may be nested: they end in
// reverse order, so each one restores the locale that was in force when it began, even if an
// ASSERT leaves the test early.
class LocaleScope
{
public:
    // A default-constructed QLocale copies the current default. The member is initialized before
    // the body runs, so the old locale is kept before the new one replaces it.
    explicit LocaleScope(const QLocale &locale) : m_old(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(m_old); }

private:
    QLocale m_old;
};

// The two locales use the signs the opposite way round: German groups with "." and writes decimals
// after ",", American does the reverse. The same text can therefore be a number in one and
// unreadable in the other.
const QLocale German(QLocale::German, QLocale::Germany);
const QLocale American(QLocale::English, QLocale::UnitedStates);

// Offers each test seeded field types and one contact that owns the values made by valueOf().
class FieldValuesTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        // Must come first, because the lines below work in the context that the base fixture sets
        // up.
        EntityStoreTest::SetUp();
        FormFieldType::loadAllFormFieldTypesInContext(context.get());
        person = insert<Person>();
    }
    // The name matters where the pin color or an export is tested; elsewhere several fields may
    // share the default name. The types were seeded in SetUp(), so the lookup finds them.
    FormFields *field(const QString &typeName, const QString &name = QStringLiteral("Field"))
    {
        FormFields *made = insert<FormFields>();
        made->setFormFieldName(name);
        made->setFieldtype(FormFieldType::formFieldTypeForType(typeName, context.get()));
        return made;
    }
    // Gives the contact a value for the field, filled with the field's default. The field has to
    // be linked before setupDefaultValue(), since its type and default decide the result; a
    // default set on the field after this call would come too late.
    UserFields *valueOf(FormFields *definition)
    {
        UserFields *value = insert<UserFields>();
        value->setFormfield(definition);
        value->setPerson(person);
        value->setupDefaultValue();
        return value;
    }
    // Inserted anew for each test, as the framework builds a fixture object per test.
    Person *person = nullptr;
};

} // namespace

// Reads typed text into the plain form and writes that back for display. Reading keeps the digits
// that count, so "12.345" stays as it is, while display rounds to two decimals and gives "12.35".
// Zeros at the end are dropped: "1.999" shows as "2", not "2.00".
TEST(FieldFormatters, NumbersReadAndWrittenInTwoLocales)
{
    const struct
    {
        QLocale locale;
        QString typed;
        QString plain; // null: unreadable
        QString shown;
    } cases[] = {
        {American, QStringLiteral("1,234.5"), QStringLiteral("1234.5"), QStringLiteral("1,234.5")},
        {American, QStringLiteral("12"), QStringLiteral("12"), QStringLiteral("12")},
        {American, QStringLiteral(" -0.50 "), QStringLiteral("-0.5"), QStringLiteral("-0.5")},
        {American, QStringLiteral("12.345"), QStringLiteral("12.345"), QStringLiteral("12.35")},
        {American, QStringLiteral("1.999"), QStringLiteral("1.999"), QStringLiteral("2")},
        {American, QStringLiteral("abc"), QString(), QString()},
        {American, QStringLiteral("12abc"), QString(), QString()},
        {American, QStringLiteral("$12"), QString(), QString()},
        {German, QStringLiteral("1.234,5"), QStringLiteral("1234.5"), QStringLiteral("1.234,5")},
        {German, QStringLiteral("0,25"), QStringLiteral("0.25"), QStringLiteral("0,25")},
        {German, QStringLiteral("3,"), QStringLiteral("3"), QStringLiteral("3")},
        {German, QStringLiteral("x"), QString(), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.locale.name() + QLatin1Char(' ') + c.typed).toStdString());
        // The locale is passed in, so the result does not depend on the default locale and no
        // LocaleScope is needed.
        const NumberFormatter formatter(NumberFormatter::Style::Decimal, false, c.locale);
        const QString plain = formatter.numberFromString(c.typed);
        EXPECT_EQ(plain, c.plain);
        // A null and an empty QString compare equal, so the null that marks unreadable text needs
        // a check of its own.
        EXPECT_EQ(plain.isNull(), c.plain.isNull());
        if (!plain.isNull()) {
            EXPECT_EQ(formatter.stringFromNumber(plain), c.shown);
        }
    }
}

// A currency formatter also accepts the symbol or the code, before or after the amount, with or
// without a space. Parentheses mean a negative amount: "($5.25)" reads as "-5.25". Text without a
// number is still refused.
TEST(FieldFormatters, CurrencyReadingIsLenient)
{
    const struct
    {
        QLocale locale;
        QString typed;
        QString plain;
    } cases[] = {
        {American, QStringLiteral("$1,234.50"), QStringLiteral("1234.5")},
        {American, QStringLiteral("1234.5"), QStringLiteral("1234.5")},
        {American, QStringLiteral("USD 12"), QStringLiteral("12")},
        {American, QStringLiteral("($5.25)"), QStringLiteral("-5.25")},
        {American, QStringLiteral("-$3"), QStringLiteral("-3")},
        {American, QStringLiteral("lots"), QString()},
        {German, QStringLiteral("1.234,50 €"), QStringLiteral("1234.5")},
        {German, QStringLiteral("12,5€"), QStringLiteral("12.5")},
        {German, QStringLiteral("EUR 7"), QStringLiteral("7")},
        {German, QStringLiteral("€ 0,99"), QStringLiteral("0.99")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.locale.name() + QLatin1Char(' ') + c.typed).toStdString());
        const NumberFormatter formatter(NumberFormatter::Style::Currency, true, c.locale);
        EXPECT_EQ(formatter.numberFromString(c.typed), c.plain);
    }
    const NumberFormatter euro(NumberFormatter::Style::Currency, true, German);
    // The sign is separated by a no-break space, U+00A0; an ordinary space in the expected text
    // would not match. Decimals are not filled up, so 12.5 gives one digit after the comma and 12
    // none.
    EXPECT_EQ(euro.stringFromNumber(QStringLiteral("12.5")), QStringLiteral("12,5\u00a0€"));
    EXPECT_EQ(euro.stringFromNumber(QStringLiteral("12")), QStringLiteral("12\u00a0€"));
    const NumberFormatter dollar(NumberFormatter::Style::Currency, true, American);
    EXPECT_EQ(dollar.stringFromNumber(QStringLiteral("1234.5")), QStringLiteral("$1,234.5"));
    EXPECT_EQ(dollar.currencyCode(), QStringLiteral("USD"));
}

// Each check applies to its own validation type only and passes anything under another type, so
// setValidationType() has to come before a check for it to mean something.
TEST(FieldValidationRules, ChecksAndDefaultTexts)
{
    LocaleScope scope(American);
    FieldValidation validation;
    validation.setValidationType(FieldValidation::Number);
    // Nothing typed is valid even in a number field.
    EXPECT_TRUE(validation.isNumberValueValidWithString(QString()));
    EXPECT_TRUE(validation.isNumberValueValidWithString(QStringLiteral("1,000")));
    EXPECT_FALSE(validation.isNumberValueValidWithString(QStringLiteral("ten")));
    // The type is still Number here, so the currency check does not look at the text.
    EXPECT_TRUE(validation.isCurrencyValueValidWithString(QStringLiteral("ten")));
    validation.setValidationType(FieldValidation::Text);
    EXPECT_TRUE(validation.isNumberValueValidWithString(QStringLiteral("ten")));
    validation.setValidationType(FieldValidation::Currency);
    EXPECT_FALSE(validation.isCurrencyValueValidWithString(QStringLiteral("ten")));

    // The number text comes back in plain form without grouping, the currency text below with its
    // symbol.
    EXPECT_EQ(validation.defaultTextWithNumberString(QStringLiteral("1,500")), QStringLiteral("1500"));
    EXPECT_TRUE(validation.defaultTextWithNumberString(QStringLiteral("x")).isNull());
    EXPECT_EQ(validation.defaultTextWithCurrency(QStringLiteral("10")), QStringLiteral("$10"));
    EXPECT_FALSE(validation.isCurrencySymbolAtStart());
    EXPECT_EQ(validation.defaultTextWithDateString(QString()), QStringLiteral(""));
    // Date defaults are texts of seconds since 1970 in UTC. "0" is therefore a real date, while a
    // missing text gives an empty string.
    EXPECT_EQ(validation.defaultTextWithDateString(QStringLiteral("0")),
              DateFormatter::mediumDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)));
    EXPECT_EQ(validation.defaultTextWithValue(QVariant(5)), QVariant(5));
    EXPECT_TRUE(validation.currencySet().contains(QLatin1Char('$')));
    EXPECT_TRUE(validation.currencySet().contains(QLatin1Char('7')));
    EXPECT_FALSE(validation.currencySet().contains(QLatin1Char('x')));

    // Replaces the American default for the rest of the test. It is destroyed before the outer
    // scope, so the locales come back in the right order.
    LocaleScope german(German);
    FieldValidation euro;
    euro.setValidationType(FieldValidation::Currency);
    euro.currencyFormatter();
    EXPECT_TRUE(euro.isCurrencySymbolAtStart());
}

// Goes through the types without a default on the field, then with one. The German locale shows
// which results depend on it: the currency data takes its locale and code from there, while plain
// numbers do not change.
TEST_F(FieldValuesTest, NewValuesTakeTheirFieldsDefaults)
{
    LocaleScope scope(German);
    UserFields *number = valueOf(field(QStringLiteral("Number")));
    EXPECT_EQ(number->fieldValue(), QStringLiteral("0"));
    UserFields *text = valueOf(field(QStringLiteral("Text")));
    EXPECT_EQ(text->fieldValue(), QStringLiteral(""));
    // The text default is an empty string, whereas a list without a chosen default leaves null.
    // Comparing with "" alone would not tell the two apart.
    EXPECT_FALSE(text->fieldValue().isNull());
    UserFields *list = valueOf(field(QStringLiteral("List")));
    EXPECT_TRUE(list->fieldValue().isNull());
    EXPECT_EQ(list->listvalue(), nullptr);
    UserFields *date = valueOf(field(QStringLiteral("Date")));
    // Equal only while the clock stands still between setting up the value and this line.
    EXPECT_EQ(date->dateValue(), platform::core::Clock::now());
    EXPECT_EQ(date->fieldValue(), DateFormatter::mediumDate(platform::core::Clock::now()));

    UserFields *amount = valueOf(field(QStringLiteral("Currency")));
    ASSERT_NE(amount->currencyvalue(), nullptr);
    EXPECT_EQ(amount->currencyvalue()->localeIdentifier(), QStringLiteral("de_DE"));
    EXPECT_EQ(amount->currencyvalue()->currencyCode(), QStringLiteral("EUR"));
    EXPECT_EQ(amount->currencyvalue()->currencyValue(), QStringLiteral("0"));
    EXPECT_EQ(amount->fieldValue(), QStringLiteral("0"));

    FormFields *withDefaults = field(QStringLiteral("Number"));
    // Defaults are stored in plain form. "1.5" is taken over as it stands, although a German
    // reader would not accept it as typed text.
    withDefaults->setFormFieldDefaultValue(QStringLiteral("1.5"));
    EXPECT_EQ(valueOf(withDefaults)->fieldValue(), QStringLiteral("1.5"));
    FormFields *dated = field(QStringLiteral("Date"));
    // 86400 seconds are one day, so the expected date is 2 January 1970, 00:00 UTC.
    dated->setFormFieldDefaultValue(QStringLiteral("86400"));
    EXPECT_EQ(valueOf(dated)->dateValue(), QDateTime::fromSecsSinceEpoch(86400, Qt::UTC));
    FormFields *sized = field(QStringLiteral("List"));
    FormFieldsList *medium = insert<FormFieldsList>();
    medium->setTitle(QStringLiteral("Medium"));
    sized->addFieldslistObject(medium);
    // The default must be one of the field's choices, so the choice is added to the list first.
    // The value then links to that same object instead of a copy.
    sized->setListdefault(medium);
    UserFields *chosen = valueOf(sized);
    EXPECT_EQ(chosen->listvalue(), medium);
    EXPECT_EQ(chosen->getFormattedStringValue(), QStringLiteral("Medium"));
}

// An amount carries its locale with it. Under an American default, a value made from a German
// default is still shown and read the German way.
TEST_F(FieldValuesTest, CurrencyDefaultKeepsItsOwnLocale)
{
    FormFields *price = field(QStringLiteral("Currency"));
    CurrencyData *fallback = insert<CurrencyData>();
    fallback->setLocaleIdentifier(QStringLiteral("de_DE"));
    fallback->setCurrencyCode(QStringLiteral("EUR"));
    fallback->setCurrencyValue(QStringLiteral("12.5"));
    price->setCurrencydefault(fallback);
    LocaleScope scope(American);
    UserFields *value = valueOf(price);
    EXPECT_EQ(value->fieldValue(), QStringLiteral("12.5"));
    EXPECT_EQ(value->getFormattedStringValue(), QStringLiteral("12,5\u00a0€"));
    // The field's own default text follows the current locale instead, hence "$12.5" beside "12,5
    // €" for the same stored 12.5.
    EXPECT_EQ(price->getDefaultValueString(), QStringLiteral("$12.5"));
    // Read by the locale stored with the amount: "." groups and "," starts the decimals, giving
    // 1234.56. By American rules this text would not be a number.
    value->saveFieldWithText(QStringLiteral("1.234,56 €"));
    EXPECT_EQ(value->currencyvalue()->currencyValue(), QStringLiteral("1234.56"));
    EXPECT_EQ(value->getFormattedStringValue(), QStringLiteral("1.234,56\u00a0€"));
    value->saveFieldWithText(QStringLiteral("letters"));
    // Unreadable text sets an amount to "0", and the field value follows it. A number field ends
    // up with null instead.
    EXPECT_EQ(value->currencyvalue()->currencyValue(), QStringLiteral("0"));
    EXPECT_EQ(value->fieldValue(), QStringLiteral("0"));
}

// Shows what each type does with typed text: numbers are read into plain form, text is kept letter
// for letter, and a date ignores text altogether.
TEST_F(FieldValuesTest, TypedTextByType)
{
    LocaleScope scope(American);
    UserFields *number = valueOf(field(QStringLiteral("Number")));
    number->saveFieldWithText(QStringLiteral("1,250.75"));
    EXPECT_EQ(number->fieldValue(), QStringLiteral("1250.75"));
    EXPECT_EQ(number->getFormattedStringValue(), QStringLiteral("1250.75"));
    number->saveFieldWithText(QStringLiteral("many"));
    // Unreadable text clears the number; the 1250.75 from before is not kept.
    EXPECT_TRUE(number->fieldValue().isNull());

    UserFields *text = valueOf(field(QStringLiteral("Text")));
    text->saveFieldWithText(QStringLiteral("<b>x</b>"));
    EXPECT_EQ(text->getFormattedStringValue(), QStringLiteral("<b>x</b>"));

    UserFields *date = valueOf(field(QStringLiteral("Date")));
    const QDateTime before = date->dateValue();
    date->saveFieldWithText(QStringLiteral("tomorrow"));
    EXPECT_EQ(date->dateValue(), before);
    // Noon in local time keeps the calendar day clear of midnight, so the expected text holds in
    // whatever time zone the test runs.
    const QDateTime picked(QDate(2024, 1, 5), QTime(12, 0), Qt::LocalTime);
    date->saveFieldWithDate(picked);
    EXPECT_EQ(date->getFormattedStringValue(), QStringLiteral("Jan 5, 2024"));
    // A date offered to a text value is ignored, so its date stays invalid.
    text->saveFieldWithDate(picked);
    EXPECT_FALSE(text->dateValue().isValid());
    EXPECT_EQ(UserFields::userFieldForFormField(number->formfield(), person), number);
    // The lookup needs both the field and the contact to match; a contact without a value gives
    // null.
    EXPECT_EQ(UserFields::userFieldForFormField(number->formfield(), insert<Person>()), nullptr);
}

// Deletes three values, with the one that must post a notice last, so that the count of 0 before
// it covers the other two.
TEST_F(FieldValuesTest, DeletingAPinColorValuePostsOneNotice)
{
    int notices = 0;
    QVariantMap userInfo;
    // The lambda writes to notices and userInfo by reference. Both are declared before the
    // observer and so are destroyed after it.
    platform::core::ScopedObserver observer(UserFields::UpdatedPinColorUserFieldNotification, nullptr,
                                            [&](const platform::core::Notification &notification) {
                                                ++notices;
                                                userInfo = notification.userInfo;
                                            });
    UserFields *pin = valueOf(field(QStringLiteral("List"), QStringLiteral("Pin Color")));
    // The notice depends on the exact spelling "Pin Color", although the lookup of the field
    // ignores case.
    UserFields *lower = valueOf(field(QStringLiteral("List"), QStringLiteral("pin color")));
    UserFields *other = valueOf(field(QStringLiteral("Text")));
    context->deleteObject(other);
    context->deleteObject(lower);
    EXPECT_EQ(notices, 0);
    context->deleteObject(pin);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(userInfo.value(QStringLiteral("Key")).toString(), QStringLiteral("deletedObjects"));
}

// The result tells whether a value already existed: the first call makes one and returns false,
// the second changes it and returns true. The contact must end up with one value, not two.
TEST_F(FieldValuesTest, PinColorOfAContactIsMadeThenChanged)
{
    FormFields *pin = FormFields::createPinColorFieldIfNoneExistsWithContext(context.get(), false);
    const QList<FormFieldsList *> colors = FormFields::fetchFormFieldListForPinColorWithMOC(context.get());
    EXPECT_FALSE(person->updateWithPinColorListItem(colors[1]));
    ASSERT_EQ(person->userfields().size(), 1);
    UserFields *value = person->userfields().first();
    EXPECT_EQ(value->formfield(), pin);
    EXPECT_EQ(value->fieldValue(), QStringLiteral("Blue"));
    // The call that makes the value also saves it.
    EXPECT_FALSE(context->hasChanges());
    EXPECT_TRUE(person->updateWithPinColorListItem(colors[3]));
    EXPECT_EQ(person->userfields().size(), 1);
    // Link and copied title have to change together; colors[3] is "Orange".
    EXPECT_EQ(value->listvalue(), colors[3]);
    EXPECT_EQ(value->fieldValue(), QStringLiteral("Orange"));
}

// The CSV row uses the short date and the text export the medium one. The contact has a value for
// the field "B" only, so the columns of "A" and "C" must still appear, as empty cells.
TEST_F(FieldValuesTest, ExportsUseTheFormattedValues)
{
    LocaleScope scope(American);
    FormFields *first = field(QStringLiteral("Text"), QStringLiteral("A"));
    FormFields *dated = field(QStringLiteral("Date"), QStringLiteral("B"));
    FormFields *third = field(QStringLiteral("Number"), QStringLiteral("C"));
    UserFields *date = valueOf(dated);
    // Replaces the default date, which was the current time, so that the expected texts can be
    // fixed.
    date->setDateValue(QDateTime(QDate(2024, 1, 5), QTime(12, 0), Qt::LocalTime));
    QString row;
    person->addPersonToCSVBody(row, {first, dated, third}, false);
    // Reads as an empty cell for "A", the date, an empty cell for "C" and the start of the next
    // column. A missing empty cell would move the later columns out of line with their headings.
    EXPECT_TRUE(row.contains(QStringLiteral(",,1/5/24,,"))) << row.toStdString();
    QString text;
    person->addPersonInfoToMutableString(text);
    EXPECT_TRUE(text.contains(QStringLiteral("B: Jan 5, 2024\n"))) << text.toStdString();
    // The medium form is back after the CSV row.
    EXPECT_EQ(date->getFormattedStringValue(), QStringLiteral("Jan 5, 2024"));
}

// Gives the same negative amount to a text and a number field. A spreadsheet takes a cell that
// starts with "=", "-" or "@" as a formula, so typed text with such a start gets an apostrophe in
// front; number and currency cells go without it and can still be calculated with.
TEST_F(FieldValuesTest, CsvCellsOfAmountsStayNumbersAndTypedTextCannotRunAsAFormula)
{
    LocaleScope scope(American);
    FormFields *text = field(QStringLiteral("Text"), QStringLiteral("Text"));
    FormFields *number = field(QStringLiteral("Number"), QStringLiteral("Number"));
    FormFields *currency = field(QStringLiteral("Currency"), QStringLiteral("Currency"));
    valueOf(text)->saveFieldWithText(QStringLiteral("-12.50"));
    valueOf(number)->saveFieldWithText(QStringLiteral("-12.50"));
    valueOf(currency)->saveFieldWithText(QStringLiteral("-$1,234.50"));
    person->setDisplayName(QStringLiteral("=HYPERLINK(\"http://x\")"));
    person->setNotesField(QStringLiteral("@cmd"));
    QString row;
    person->addPersonToCSVBody(row, {text, number, currency}, false);
    // The apostrophe stands before "=", "-" and "@" in the name, the text field and the notes. The
    // name is quoted with its inner quotes doubled, and the currency cell is quoted because of its
    // comma. "-$1,234.50" was stored as -1234.5 and comes out in parentheses.
    EXPECT_EQ(row, QStringLiteral("\"'=HYPERLINK(\"\"http://x\"\")\",,,,,,,'-12.50,-12.5,\"($1,234.5)\",'@cmd\n")) << row.toStdString();
}

// Grouping signs must split the digits into threes. "1,23" has a short group, "1234,567" too long
// a first one, "1,234,56.7" a short last one, and all are refused rather than read without the
// sign. Leaving the sign out altogether is fine, as in "1234,5". US Spanish follows the American
// signs, so the region counts, not the language alone.
TEST(FieldFormatters, AGroupSeparatorInTheWrongPlaceIsNoNumber)
{
    const QLocale spanishUS(QLocale::Spanish, QLocale::UnitedStates);
    const struct
    {
        QLocale locale;
        QString typed;
        QString plain; // null: unreadable, the text stays for the user to mend
    } cases[] = {
        // "." groups thousands in German: "12.5" is a mistyped amount, not 125.
        {German, QStringLiteral("12.5"), QString()},
        {German, QStringLiteral("12.50"), QString()},
        {German, QStringLiteral("1.2345"), QString()},
        {German, QStringLiteral("12."), QString()},
        {German, QStringLiteral("1.234,5"), QStringLiteral("1234.5")},
        {German, QStringLiteral("1.234.567"), QStringLiteral("1234567")},
        {German, QStringLiteral("12,5"), QStringLiteral("12.5")},
        {German, QStringLiteral("-1.234"), QStringLiteral("-1234")},
        {German, QStringLiteral("1234,5"), QStringLiteral("1234.5")},
        {American, QStringLiteral("12.5"), QStringLiteral("12.5")},
        {American, QStringLiteral("12,5"), QString()},
        {American, QStringLiteral("1,23"), QString()},
        {American, QStringLiteral("1234,567"), QString()},
        {American, QStringLiteral("1,234,56.7"), QString()},
        {American, QStringLiteral("1,234,567.89"), QStringLiteral("1234567.89")},
        {American, QStringLiteral("1,000"), QStringLiteral("1000")},
        {spanishUS, QStringLiteral("12.5"), QStringLiteral("12.5")},
        {spanishUS, QStringLiteral("1,234.50"), QStringLiteral("1234.5")},
        {spanishUS, QStringLiteral("12,5"), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.locale.name() + QLatin1Char(' ') + c.typed).toStdString());
        // Both styles have to agree: the leniency of the currency reading covers symbols and
        // codes, not misplaced grouping.
        for (const NumberFormatter &formatter : {NumberFormatter(NumberFormatter::Style::Decimal, false, c.locale),
                                                 NumberFormatter(NumberFormatter::Style::Currency, true, c.locale)}) {
            const QString plain = formatter.numberFromString(c.typed);
            EXPECT_EQ(plain, c.plain);
            EXPECT_EQ(plain.isNull(), c.plain.isNull());
        }
        // The field's check says so, so the editor keeps the text for the user to mend.
        LocaleScope scope(c.locale);
        // The validation is given no locale and goes by the default one, which is why the scope is
        // opened before it is made.
        FieldValidation validation;
        validation.setValidationType(FieldValidation::Number);
        // A text is valid exactly when the formatter could read it, so the expected result follows
        // from the plain column.
        EXPECT_EQ(validation.isNumberValueValidWithString(c.typed), !c.plain.isNull());
        validation.setValidationType(FieldValidation::Currency);
        EXPECT_EQ(validation.isCurrencyValueValidWithString(c.typed), !c.plain.isNull());
    }
}

// The display of a number value is its plain form, without grouping and with "." in each locale.
// This differs from dates and amounts, and from NumberFormatter, which would write 1250.75 as
// "1.250,75" in German.
TEST_F(FieldValuesTest, AStoredNumberShowsAsItsValueInEveryLocale)
{
    // Declared outside the block, because the value is needed after the American scope has ended.
    UserFields *number = nullptr;
    {
        LocaleScope scope(American);
        number = valueOf(field(QStringLiteral("Number")));
        number->saveFieldWithText(QStringLiteral("1,250.75"));
    }
    // Typed as "1,250.75" under American rules and stored without the grouping sign, so the stored
    // text no longer depends on the locale it was typed in.
    ASSERT_EQ(number->fieldValue(), QStringLiteral("1250.75"));
    for (const QLocale &locale : {German, American}) {
        LocaleScope scope(locale);
        EXPECT_EQ(number->getFormattedStringValue(), QStringLiteral("1250.75")) << locale.name().toStdString();
    }
}
