/*
 * Prepares the surroundings of a fields test and offers short ways to store people and fields and
 * to read results back. The storing helpers save through the main context, while fieldNames reads
 * through a new one, so a test can tell saved data from pending changes. Locale and presenter are
 * shared by the whole process, so SetUp brings both to a known state and TearDown puts the locale
 * back last.
 */
#pragma once

#include "Quendel/FreshHome.h"
#include "QuendelKit/Entities/EntityStoreFixture.h"

#include "platform/ui/AlertPresenter.h"

#include <QLocale>

namespace quendel::test {

// A store with its field types, a main context on it, and the alert presenter answering ahead instead
// of showing anything.
class FieldsTest : public EntityStoreTest
{
protected:
    void SetUp() override
    {
        // Amounts here are typed as an English-speaking user types them, whatever the machine's language; a test
        // of another language sets its own.
        m_previousLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        startWithEmptyHome();
        EntityStoreTest::SetUp();
        // The presenter outlives a single test, so answers and alerts left by an earlier one would
        // otherwise be counted here.
        platform::ui::AlertPresenter::shared().clearAnswers();
        platform::ui::AlertPresenter::shared().clearShownAlerts();
        platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
        // storedField looks types up by name, so they must exist. A failed assertion in SetUp
        // keeps the test body from running.
        ASSERT_EQ(FormFieldType::loadAllFormFieldTypesInContext(context.get()).size(), 5);
    }
    void TearDown() override
    {
        platform::ui::AlertPresenter::shared().clearAnswers();
        // Runs pending deleteLater calls while the store still exists, since a widget waiting for
        // deletion may still refer to its objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EntityStoreTest::TearDown();
        QLocale::setDefault(m_previousLocale);
    }

    QStringList alertTitles() const
    {
        QStringList titles;
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            titles.append(alert.spec.messageText);
        return titles;
    }
    QStringList alertMessages() const
    {
        QStringList messages;
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            messages.append(alert.spec.informativeText);
        return messages;
    }
    void clearAlerts() { platform::ui::AlertPresenter::shared().clearShownAlerts(); }

private:
    QLocale m_previousLocale;

protected:

    Person *storedPerson(const QString &first)
    {
        auto *person = insert<Person>();
        person->setFirstName(first);
        save(context);
        return person;
    }

    // A stored field of the named type; a list field gets `values` in that order.
    FormFields *storedField(const QString &name, const QString &typeName, const QStringList &values = {},
                            bool favourite = false, const QString &defaultValue = QString())
    {
        auto *field = insert<FormFields>();
        field->setFormFieldName(name);
        field->setFieldtype(FormFieldType::formFieldTypeForType(typeName, context.get()));
        const QList<FormFields *> all = FormFields::loadAllFormFieldsInContext(context.get());
        qint64 order = 0;
        // The field inserted above may be among those loaded, so it is skipped. The new order is
        // the highest plus one: 1 in an empty store, 8 after a field with 7.
        for (FormFields *other : all)
            if (other != field)
                order = std::max(order, other->formFieldDisplayOrder());
        field->setFormFieldDisplayOrder(order + 1);
        field->setIsAlwaysVisible(favourite);
        // Null means no default was given; an empty but non-null string is set as one.
        if (!defaultValue.isNull())
            field->setFormFieldDefaultValue(defaultValue);
        qint64 at = 1;
        for (const QString &title : values) {
            auto *value = insert<FormFieldsList>();
            value->setTitle(title);
            value->setFieldsListDisplayOrder(at++);
            field->addFieldslistObject(value);
        }
        save(context);
        return field;
    }

    QStringList fieldNames(platform::store::ContextPtr &fresh)
    {
        fresh = newContext();
        QStringList names;
        for (FormFields *field : FormFields::loadAllFormFieldsInContext(fresh.get()))
            names << field->formFieldName();
        return names;
    }

    static QStringList orderedTitles(const FormFields *field)
    {
        QList<FormFieldsList *> values = field->fieldslist();
        // Values with equal display orders keep the sequence in which the relation returned them.
        std::stable_sort(values.begin(), values.end(), [](FormFieldsList *a, FormFieldsList *b) {
            return a->fieldsListDisplayOrder() < b->fieldsListDisplayOrder();
        });
        QStringList titles;
        for (const FormFieldsList *value : values)
            titles << value->title();
        return titles;
    }
};

} // namespace quendel::test
