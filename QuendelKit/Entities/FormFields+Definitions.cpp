// Custom field definitions: the seeded types, the built-in "Pin Color" list field, the fetches of the field
// editor, contact page and reports, and the field's validation and default text.

#include "QuendelKit/Entities/CurrencyData.h"
#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/UserFields.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/store/Predicate.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreCoordinator.h"

#include <algorithm>

using platform::core::QDError;
using platform::store::FetchRequest;
using platform::store::ManagedObjectContext;
using platform::store::Predicate;
using platform::store::SortDescriptor;
using platform::store::StringOption;

namespace {

// These are the attribute keys for predicates and sort orders. "fieldTypeName" has to stay the
// same string that FormFieldType's own accessors use, or the lookups by name would search another
// attribute than the one written.
const QString FieldTypeNameKey = QStringLiteral("fieldTypeName");
const QString FormFieldNameKey = QStringLiteral("formFieldName");
const QString DisplayOrderKey = QStringLiteral("formFieldDisplayOrder");
const QString CreatedAtKey = QStringLiteral("createdAt");

// Narrows a fetch result to one entity class and keeps its order. An object of another class is
// left out instead of cast blindly, so the result can be shorter than the input.
template <typename T> QList<T *> typed(const QList<platform::store::ManagedObject *> &objects)
{
    QList<T *> result;
    for (platform::store::ManagedObject *object : objects) {
        if (T *item = dynamic_cast<T *>(object))
            result.append(item);
    }
    return result;
}

// Runs the request on the context's queue and waits; empty on failure.
template <typename T> QList<T *> fetchOnQueue(ManagedObjectContext *context, const FetchRequest &request, QDError *error = nullptr)
{
    QList<T *> result;
    if (!context)
        return result;
    // The lambda may write to locals by reference because performAndWait returns only after it has
    // run. Callers already inside performAndWait of the same context come through here too, so
    // nested calls have to keep working.
    context->performAndWait([&] { result = typed<T>(context->executeFetchRequest(request, error)); });
    return result;
}

// Shared by the field fetches so that they agree on the order, lowest display order first. Without
// a predicate every field matches.
FetchRequest byDisplayOrder(const std::optional<Predicate> &predicate = std::nullopt)
{
    FetchRequest request = FormFields::fetchRequest();
    if (predicate)
        request.setPredicate(*predicate);
    request.setSortDescriptors({SortDescriptor(DisplayOrderKey, true)});
    return request;
}

// Letter case is ignored, so a field named "pin color" also counts as the built-in one and no
// second field is created beside it.
Predicate pinColorNamePredicate()
{
    return Predicate::equal(FormFieldNameKey, FormFields::PinColorFieldName, StringOption::CaseInsensitive);
}

// Marks the work of a one-time pass done: sets one key of the metadata of the store the context saves into.
// Called only after the context's save succeeded. A child context's save has not reached the file yet, so
// nothing is marked then and the pass runs again on the next load (it finds its work done and marks it).
// False when there is no store or the write failed.
bool markStoreAfterSave(ManagedObjectContext *context, const QString &key, const QVariant &value, QDError *error)
{
    const std::shared_ptr<platform::store::StoreCoordinator> coordinator = context->persistentStoreCoordinator();
    if (context->parentContext() || !coordinator || coordinator->persistentStores().isEmpty())
        return false;
    const auto store = coordinator->persistentStores().first();
    // The existing map is read first and one key changed in it, so the map written back still
    // carries the store's other metadata.
    QVariantMap metadata = coordinator->metadataForPersistentStore(store);
    metadata.insert(key, value);
    return coordinator->setMetadata(metadata, store, error);
}

// A null string is archived as an invalid QVariant, an empty one as a string, so "no value" and
// "empty value" stay distinct.
QByteArray archivedValue(const QString &value)
{
    return platform::core::KeyedArchive::archive(value.isNull() ? QVariant() : QVariant(value));
}

} // namespace

// ---- Types ----

QList<FormFieldType *> FormFieldType::loadAllFormFieldTypesInContext(ManagedObjectContext *context)
{
    if (!context)
        return {};
    FetchRequest request = fetchRequest();
    request.setSortDescriptors({SortDescriptor(CreatedAtKey, true)});
    // With seven stored types, for example, only the five oldest are returned; dedupeFieldTypeList
    // makes its own fetch without this limit.
    request.setFetchLimit(LoadLimit);
    QList<FormFieldType *> types = fetchOnQueue<FormFieldType>(context, request);
    if (types.isEmpty()) {
        bool seeded = false;
        // Seeding touches the context directly and therefore has to run on its queue. The same
        // request is repeated only after a successful save; otherwise the caller gets the empty
        // list.
        context->performAndWait([&] { seeded = createFormFieldTypesIfNoneExistsInContext(context); });
        if (seeded)
            types = fetchOnQueue<FormFieldType>(context, request);
    }
    return types;
}

bool FormFieldType::createFormFieldTypesIfNoneExistsInContext(ManagedObjectContext *context)
{
    if (!context)
        return false;
    // Only a count of exactly 0 inserts types, so running this again adds no duplicates.
    if (context->countForFetchRequest(fetchRequest()) == 0) {
        // The clock is read once for all five, so the offsets alone decide the order: "Text" gets
        // now, "Number" now plus 1 ms, and "Date", the last, now plus 4 ms. Loading by createdAt
        // then returns them in seeding order.
        const QDateTime now = platform::core::Clock::now();
        int position = 0;
        for (const QString &name : seededTypeNames()) {
            auto *type = context->insertNewObject<FormFieldType>(EntityName);
            // A millisecond apart, so the order of creation is also the order of the dates.
            type->setCreatedAt(now.addMSecs(position++));
            type->setFieldTypeName(name);
        }
    } else {
        QDSystemLog(QStringLiteral("FormFieldType already populated - but still set the store metadata"));
    }
    QDError error;
    // Saves in both branches, because the metadata may be marked only after a successful save.
    if (!context->save(&error)) {
        QDSystemLog(QStringLiteral("createFormFieldTypes: Unresolved error %1, %2")
                        .arg(error.toString(), error.userInfo().value(QStringLiteral("NSLocalizedDescription")).toString()));
        return false;
    }
    // The result of marking is ignored: the types are saved by now, so a child context, for which
    // nothing is marked, still answers true.
    markStoreAfterSave(context, AddFormFieldTypeValuesKey, 1, &error);
    return true;
}

FormFieldType *FormFieldType::formFieldTypeForType(const QString &name, ManagedObjectContext *context)
{
    if (!context)
        return nullptr;
    FetchRequest request = fetchRequest();
    // Letter case is ignored, so "list" finds "List". If several types share the name, the sort by
    // date makes the oldest win, which is also the one dedupeFieldTypeList keeps.
    request.setPredicate(Predicate::equal(FieldTypeNameKey, name, StringOption::CaseInsensitive));
    request.setSortDescriptors({SortDescriptor(CreatedAtKey, true)});
    // QList's value(0) gives a null pointer for an empty list, where first() would be invalid.
    return typed<FormFieldType>(context->executeFetchRequest(request)).value(0);
}

FormFieldType *FormFieldType::getFormFieldTypeForListInContext(ManagedObjectContext *context)
{
    FormFieldType *type = nullptr;
    // formFieldTypeForType fetches on the calling thread, so it is wrapped here to run on the
    // context's queue.
    if (context)
        context->performAndWait([&] { type = formFieldTypeForType(ListTypeName, context); });
    return type;
}

qint64 FormFieldType::countForAllFormFieldsTypeWithMOC(ManagedObjectContext *context)
{
    qint64 count = 0;
    if (context)
        context->performAndWait([&] { count = context->countForFetchRequest(fetchRequest()); });
    return count;
}

// For each received type, collects the stored types of exactly the same name, oldest first, and
// dooms all but the first. With stored Text (oldest), List and a later Text, receiving either Text
// removes the later one. The fetch, the deletions and the save run directly, so call this on the
// context's queue.
void FormFieldType::dedupeFieldTypeList(const QList<FormFieldType *> &types, ManagedObjectContext *context)
{
    if (!context)
        return;
    FetchRequest request = fetchRequest();
    request.setSortDescriptors({SortDescriptor(CreatedAtKey, true)});
    const QList<FormFieldType *> stored = typed<FormFieldType>(context->executeFetchRequest(request));
    QList<FormFieldType *> doomed;
    for (FormFieldType *received : types) {
        // Looks the object up again by its ID in this context, so the received list may come from
        // another context. Null entries and types already deleted are passed over.
        auto *current = received ? dynamic_cast<FormFieldType *>(context->objectWithID(received->objectID())) : nullptr;
        if (!current || current->isDeleted())
            continue;
        QList<FormFieldType *> sameName;
        for (FormFieldType *type : stored) {
            if (type->fieldTypeName() == current->fieldTypeName())
                sameName.append(type);
        }
        // Starts at 1 because index 0 is the oldest and stays. The contains test keeps a type from
        // being listed twice when the received list holds several of one name.
        for (qsizetype i = 1; i < sameName.size(); ++i) {
            if (!doomed.contains(sameName[i]))
                doomed.append(sameName[i]);
        }
    }
    // Deletion waits until all names have been compared, so the loops above never read a type that
    // this call has already deleted.
    for (FormFieldType *type : doomed)
        context->deleteObject(type);
    QDError error;
    if (!context->save(&error))
        QDSystemLog(QStringLiteral("Unresolved error %1, %2").arg(error.toString(), error.domain()));
}

// ---- Fields ----

const QStringList &FormFields::pinColorsArray()
{
    // The order matters: a colour's position becomes the display order of its choice, and the
    // first, Green, becomes the default when its choice is created. A new colour also needs an
    // entry in pinColorsDictionary.
    static const QStringList colors = {
        QStringLiteral("Green"),      QStringLiteral("Blue"),  QStringLiteral("Yellow"), QStringLiteral("Orange"),
        QStringLiteral("Pink"),       QStringLiteral("Gray"),  QStringLiteral("Cyan"),   QStringLiteral("Light Green"),
        QStringLiteral("Light Blue"), QStringLiteral("Aqua"),  QStringLiteral("Magenta"), QStringLiteral("Brown"),
        QStringLiteral("Maroon"),     QStringLiteral("Mustard"), QStringLiteral("Black"),
    };
    return colors;
}

const QHash<QString, QString> &FormFields::pinColorsDictionary()
{
    // Keys must be spelled exactly like the names in pinColorsArray. The lookup for a name without
    // an entry yields a null string, so its choice would be stored without a colour value.
    static const QHash<QString, QString> values = {
        {QStringLiteral("Green"), QStringLiteral("#008000")},      {QStringLiteral("Blue"), QStringLiteral("#0000ff")},
        {QStringLiteral("Yellow"), QStringLiteral("#FFEE00")},     {QStringLiteral("Orange"), QStringLiteral("#ff8000")},
        {QStringLiteral("Pink"), QStringLiteral("#FF99DD")},       {QStringLiteral("Gray"), QStringLiteral("#808080")},
        {QStringLiteral("Cyan"), QStringLiteral("#45EFBB")},       {QStringLiteral("Light Green"), QStringLiteral("#8FEB0C")},
        {QStringLiteral("Light Blue"), QStringLiteral("#2386E1")}, {QStringLiteral("Aqua"), QStringLiteral("#4E78A0")},
        {QStringLiteral("Magenta"), QStringLiteral("#CD00CD")},    {QStringLiteral("Brown"), QStringLiteral("#8B4513")},
        {QStringLiteral("Maroon"), QStringLiteral("#BB0000")},     {QStringLiteral("Mustard"), QStringLiteral("#FFBB00")},
        {QStringLiteral("Black"), QStringLiteral("#000000")},
    };
    return values;
}

QList<FormFields *> FormFields::loadAllFormFieldsInContext(ManagedObjectContext *context)
{
    return fetchOnQueue<FormFields>(context, byDisplayOrder());
}

QList<FormFields *> FormFields::loadAllUsedFieldsForReportingInContext(ManagedObjectContext *context)
{
    // Keeps only fields with at least one user value, whichever person it belongs to.
    return fetchOnQueue<FormFields>(
        context, byDisplayOrder(Predicate::count(QStringLiteral("userfields"), platform::store::Comparison::NotEqual, 0)));
}

QList<FormFields *> FormFields::loadAllFormFieldsNotAddedToPerson(Person *person, ManagedObjectContext *context)
{
    // Counts the field's values that belong to this person and keeps the field when there are
    // none. A field filled in for persons A and B is thus left out for A but offered for C.
    return fetchOnQueue<FormFields>(
        context, byDisplayOrder(Predicate::subqueryCount(QStringLiteral("userfields"),
                                                         Predicate::equal(QStringLiteral("person"), person),
                                                         platform::store::Comparison::Equal, 0)));
}

qint64 FormFields::countForAllFormFieldsWithMOC(ManagedObjectContext *context)
{
    qint64 count = 0;
    if (context)
        context->performAndWait([&] { count = context->countForFetchRequest(fetchRequest()); });
    return count;
}

// Only builds the request; the caller executes it on the context's queue.
FetchRequest FormFields::fetchRequestForFieldsPageWithPerson(Person *person)
{
    using C = platform::store::Comparison;
    const Predicate hasValue = Predicate::andOf({
        Predicate::count(QStringLiteral("userfields"), C::NotEqual, 0),
        Predicate::any(QStringLiteral("userfields"), Predicate::equal(QStringLiteral("person"), person)),
        Predicate::subqueryCount(QStringLiteral("userfields"),
                                 Predicate::notEqual(QStringLiteral("cloudKitRemotelyDeleted"), true), C::NotEqual, 0),
    });
    // An always-visible field is included even when the person has no value for it; other fields
    // have to meet hasValue.
    return byDisplayOrder(Predicate::orOf({Predicate::equal(QStringLiteral("isAlwaysVisible"), true), hasValue}));
}

FormFieldType *FormFields::formFieldTypeForType(const QString &name, ManagedObjectContext *context)
{
    return FormFieldType::formFieldTypeForType(name, context);
}

FormFields *FormFields::getPinColorFieldWithMOC(ManagedObjectContext *context)
{
    FetchRequest request = fetchRequest();
    request.setPredicate(pinColorNamePredicate());
    // With duplicates, the oldest field is taken, the same one that dedupePinColorFieldWithContext
    // keeps. The result is null when there is none.
    request.setSortDescriptors({SortDescriptor(CreatedAtKey, true)});
    return fetchOnQueue<FormFields>(context, request).value(0);
}

QList<FormFieldsList *> FormFields::fetchFormFieldListForPinColorWithMOC(ManagedObjectContext *context)
{
    FormFields *field = getPinColorFieldWithMOC(context);
    if (!field)
        return {};
    FetchRequest request = FormFieldsList::fetchRequest();
    request.setPredicate(Predicate::equal(QStringLiteral("targetfield"), field));
    request.setSortDescriptors({SortDescriptor(QStringLiteral("fieldsListDisplayOrder"), true)});
    QDError error;
    const QList<FormFieldsList *> items = fetchOnQueue<FormFieldsList>(context, request, &error);
    // An empty list alone could also mean a field without choices, so the error object is what
    // tells a failed fetch apart and gets it logged.
    if (error) {
        QDSystemLog(QStringLiteral("error in fetching FieldsList = %1").arg(error.toString()));
        return {};
    }
    return items;
}

// Finds or inserts the field, adds a choice for each colour that lacks one, then saves, all in one
// block on the context's queue. It can be run repeatedly: colours already present are kept, and
// their values are rewritten only when empty or when forceUpdate is set.
FormFields *FormFields::createPinColorFieldIfNoneExistsWithContext(ManagedObjectContext *context, bool forceUpdate)
{
    if (!context)
        return nullptr;
    FormFields *field = nullptr;
    QDError error;
    bool failed = false;
    context->performAndWait([&] {
        FetchRequest request = fetchRequest();
        request.setPredicate(pinColorNamePredicate());
        const QList<FormFields *> found = typed<FormFields>(context->executeFetchRequest(request, &error));
        if (error) {
            failed = true;
            // Leaves only the lambda; the failed flag then leads to the log branch below, and the
            // caller gets null.
            return;
        }
        if (!found.isEmpty()) {
            field = found.first();
        } else {
            QDSystemLog(QStringLiteral("** customPostProcessingForPinColor: adding Pin Color field **"));
            field = context->insertNewObject<FormFields>(EntityName);
            field->setFormFieldName(PinColorFieldName);
            FormFieldType *list = FormFieldType::getFormFieldTypeForListInContext(context);
            // A store whose types were never seeded gets them now: a list field without its type would be
            // shown and checked as text.
            if (!list && !FormFieldType::loadAllFormFieldTypesInContext(context).isEmpty())
                list = FormFieldType::getFormFieldTypeForListInContext(context);
            field->setFieldtype(list);
        }
        // Read once before the loop. The colour names are all different, so choices added during
        // the loop need not be seen by later rounds.
        const QList<FormFieldsList *> choices = fetchFormFieldListForPinColorWithMOC(context);
        const QStringList &colors = pinColorsArray();
        for (int i = 0; i < colors.size(); ++i) {
            const QString &color = colors[i];
            FormFieldsList *match = nullptr;
            for (FormFieldsList *item : choices) {
                // The title must match exactly: a choice titled "green" does not count as "Green",
                // which is then added as a choice of its own.
                if (item->title() == color) {
                    match = item;
                    break;
                }
            }
            if (!match) {
                // The position in the full colour list is used even when only some colours are
                // missing, so an absent Orange comes back with display order 3, after Yellow.
                FormFieldsList *item = FormFieldsList::createPinColorListItemWithString(color, i, context);
                field->addFieldslistObject(item);
                // Only a newly created Green is made the default, so a default chosen on a field
                // that already has Green is left alone.
                if (i == 0)
                    field->setListdefault(item);
            } else if (match->fieldListAlternateValue().isEmpty() || forceUpdate) {
                // The readable value and its archived form are written together from the same
                // string, so the two cannot disagree.
                const QString value = pinColorsDictionary().value(color);
                match->setTitle(color);
                match->setFieldListAlternateValue(value);
                match->setFieldListData(archivedValue(value));
            }
        }
        // The store is marked only after the save, and still on the context's queue. A mark that
        // fails does not set the failed flag, since the colours themselves are saved.
        if (!context->save(&error))
            failed = true;
        else
            markStoreAfterSave(context, PinColorFormFieldKey, PinColorFormFieldVersion, nullptr);
    });
    // Runs after the block, once the fetch and the save have both succeeded, so the settings do
    // not announce colours that were not saved.
    if (!failed)
        SharedSettingController::sharedSettings().updatePlistAndKVSWithKey(PinColorChangesPlistKey, 1);
    else
        QDSystemLog(QStringLiteral("customPostProcessingForPinColor - error in updating metadata = %1").arg(error.toString()));
    return field;
}

// Keeps the oldest of the fields named like the built-in one, letter case aside, and deletes the
// others. Of two created at 10:00 and 09:00, the one from 09:00 stays. Only the loading goes
// through the queue by itself, so call this on the context's queue.
void FormFields::dedupePinColorFieldWithContext(ManagedObjectContext *context)
{
    if (!context)
        return;
    QList<FormFields *> pinFields;
    for (FormFields *field : loadAllFormFieldsInContext(context)) {
        if (field->formFieldName().compare(PinColorFieldName, Qt::CaseInsensitive) == 0)
            pinFields.append(field);
    }
    if (pinFields.size() >= 2) {
        // Fields arrive in display order, and the stable sort keeps that order between equal
        // dates, so the lower display order then wins.
        std::stable_sort(pinFields.begin(), pinFields.end(),
                         [](const FormFields *a, const FormFields *b) { return a->createdAt() < b->createdAt(); });
        for (qsizetype i = 1; i < pinFields.size(); ++i)
            context->deleteObject(pinFields[i]);
    }
    QDError error;
    if (!context->save(&error))
        QDSystemLog(QStringLiteral("Unresolved error %1, %2").arg(error.toString(), error.domain()));
}

FormFieldsList *FormFields::getPinColorListValueForString(const QString &colorName) const
{
    // Compares the title exactly, letter case included; a colour that is not among this field's
    // choices gives null.
    for (FormFieldsList *item : fieldslist()) {
        if (item->title() == colorName)
            return item;
    }
    return nullptr;
}

// Inserts a field of the named type, not a type, and does not save it. An unknown type name leaves
// the field without a type, and it is then validated as text.
FormFields *FormFields::createFormFieldType(const QString &typeName, ManagedObjectContext *context)
{
    FormFields *field = nullptr;
    if (!context)
        return field;
    context->performAndWait([&] {
        // Counted before the insertion, so the new field goes to the end: with three fields at 0
        // to 2 it gets 3. The std::max below keeps a negative count from becoming the display
        // order.
        const qint64 count = context->countForFetchRequest(fetchRequest());
        field = context->insertNewObject<FormFields>(EntityName);
        field->setFieldtype(FormFieldType::formFieldTypeForType(typeName, context));
        field->setFormFieldName(QStringLiteral("TestName-%1").arg(typeName));
        field->setFormFieldDisplayOrder(std::max<qint64>(count, 0));
    });
    return field;
}

// Creates the validation on first use and keeps it in the field, so the returned reference must
// not outlive the field.
FieldValidation &FormFields::fieldValidation()
{
    if (!m_fieldValidation) {
        // The object has to exist before the update call, which returns at once while there is
        // none.
        m_fieldValidation = std::make_unique<FieldValidation>();
        updateFieldValidationTypeWithField(fieldtype());
    }
    return *m_fieldValidation;
}

void FormFields::updateFieldValidationTypeWithField(const FormFieldType *type)
{
    // Nothing needs updating before the validation exists, since fieldValidation reads the current
    // type when it creates it.
    if (!m_fieldValidation)
        return;
    const QString name = type ? type->fieldTypeName() : QString();
    // Text is the fallback for a null type and for any name that differs from the constants, even
    // just in letter case.
    qint32 validation = FieldValidation::Text;
    if (name == FormFieldType::CurrencyTypeName)
        validation = FieldValidation::Currency;
    else if (name == FormFieldType::NumberTypeName)
        validation = FieldValidation::Number;
    else if (name == FormFieldType::DateTypeName)
        validation = FieldValidation::Date;
    else if (name == FormFieldType::ListTypeName)
        validation = FieldValidation::List;
    m_fieldValidation->setValidationType(validation);
}

QString FormFields::getDefaultValueString()
{
    // Goes through the accessor, which may create the validation; that is why this method is not
    // const.
    FieldValidation &validation = fieldValidation();
    switch (validation.validationType()) {
    case FieldValidation::Currency: {
        // The default of a currency field comes from its related CurrencyData, not from
        // formFieldDefaultValue; without one, an empty string is formatted.
        const CurrencyData *amount = currencydefault();
        return validation.defaultTextWithCurrency(amount ? amount->currencyValue() : QString());
    }
    case FieldValidation::Number:
        return validation.defaultTextWithNumberString(formFieldDefaultValue());
    case FieldValidation::Date:
        return validation.defaultTextWithDateString(formFieldDefaultValue());
    case FieldValidation::List:
        // A list field's default is the title of the chosen item, and a null string when none is
        // chosen.
        return listdefault() ? listdefault()->title() : QString();
    default:
        return formFieldDefaultValue();
    }
}

// ---- List choices ----

FormFieldsList *FormFieldsList::createPinColorListItemWithString(const QString &colorName, qint64 index,
                                                                 ManagedObjectContext *context)
{
    if (!context)
        return nullptr;
    // The item is not yet tied to a field; the caller adds it with addFieldslistObject and saves.
    // For "Blue" at index 1 it holds the value "#0000ff", the same value archived, and display
    // order 1.
    auto *item = context->insertNewObject<FormFieldsList>(EntityName);
    const QString value = FormFields::pinColorsDictionary().value(colorName);
    item->setTitle(colorName);
    item->setFieldListAlternateValue(value);
    item->setFieldListData(archivedValue(value));
    item->setFieldsListDisplayOrder(index);
    return item;
}

void FormFieldsList::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    // Blanks the user values that refer to this choice, so none keeps the text of a choice that is
    // gone. The UserFields records themselves are not deleted here.
    for (UserFields *value : userfield())
        value->setFieldValue(QStringLiteral(""));
}
