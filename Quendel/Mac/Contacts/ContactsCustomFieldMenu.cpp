/*
 * Runs the context menu of a contact list and writes custom field values to the selected contacts.
 * The submenu of fields is built anew at each opening. A value of a list field is stored as soon
 * as it is picked, while another kind of field opens a sheet whose Done button checks and stores
 * the input. Both ways look up or create one record per contact and field and finish with a single
 * save. The sheet's field, input and picked date are kept in members from its opening until Done,
 * so they describe one sheet at a time.
 */
#include "Mac/Contacts/ContactsCustomFieldMenu.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/UserFields.h"

#include "platform/ui/Sheet.h"
#include "platform/ui/PlainText.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMetaMethod>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

using platform::store::ManagedObjectContext;

ContactsCustomFieldMenu::ContactsCustomFieldMenu(QAbstractItemView *list, ContextProvider context,
                                                 SelectionProvider selection, QWidget *window, QObject *parent)
    : QObject(parent), m_list(list), m_context(std::move(context)), m_selection(std::move(selection)), m_window(window)
{
    m_menu = new QMenu(window);
    m_menu->setAccessibleName(QStringLiteral("Contact options"));
    m_duplicate = m_menu->addAction(DuplicateTitle);
    m_delete = m_menu->addAction(DeleteTitle);
    m_fieldsItem = m_menu->addAction(FieldsItemTitle);
    m_fieldsItem->setMenu(new QMenu(FieldsItemTitle, m_menu));
    connect(m_menu, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(m_menu); });
    connect(m_duplicate, &QAction::triggered, this, &ContactsCustomFieldMenu::duplicateRequested);
    connect(m_delete, &QAction::triggered, this, &ContactsCustomFieldMenu::deleteRequested);
    if (m_list) {
        // The row under a right-click, noted before the list opens the menu.
        m_list->viewport()->installEventFilter(this);
    }
}

ContactsCustomFieldMenu::~ContactsCustomFieldMenu() = default;

bool ContactsCustomFieldMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (m_list && watched == m_list->viewport() && event->type() == QEvent::ContextMenu) {
        const QModelIndex index = m_list->indexAt(static_cast<QContextMenuEvent *>(event)->pos());
        // A click beside the rows gives an invalid index and is noted as row -1. The event is only
        // observed here and goes on to the list, which still opens the menu.
        m_clickedRow = index.isValid() ? index.row() : -1;
        m_clickedIndex = index;
    }
    return QObject::eventFilter(watched, event);
}

bool ContactsCustomFieldMenu::clickedOnContactOrNothing() const
{
    // No row counts as acceptable, so the menu also works on the selection alone; a row that
    // carries no person disables the items.
    if (!m_clickedIndex.isValid())
        return true;
    return m_clickedIndex.data(ContactsListItemModel::PersonRole).value<void *>() != nullptr;
}

bool ContactsCustomFieldMenu::validateMenuItem(QAction *item) const
{
    if (item == m_duplicate) {
        // Duplicating is offered where the section takes it up.
        if (!isSignalConnected(QMetaMethod::fromSignal(&ContactsCustomFieldMenu::duplicateRequested)))
            return false;
        // One selected contact, or none, passes this test; two or more turn duplicating off. The
        // other items have no limit, since a field value can be set for many contacts at once.
        if (m_selection && m_selection().size() > 1)
            return false;
    }
    return clickedOnContactOrNothing();
}

void ContactsCustomFieldMenu::menuNeedsUpdate(QMenu *menu)
{
    if (menu != m_menu)
        return;
    ManagedObjectContext *context = m_context ? m_context() : nullptr;
    auto *submenu = new QMenu(FieldsItemTitle, m_menu);
    submenu->setAccessibleName(FieldsItemTitle);
    // Without a context the list stays empty, and the submenu shows the same disabled line as when
    // no fields exist.
    const QList<FormFields *> fields = context ? FormFields::loadAllFormFieldsInContext(context) : QList<FormFields *>();
    if (fields.isEmpty()) {
        QAction *none = submenu->addAction(NoFieldsTitle);
        none->setEnabled(false);
    } else {
        for (FormFields *field : fields) {
            if (!field->formFieldName().isEmpty())
                submenu->addAction(getMenuItemForField(field, submenu));
        }
    }
    // An action does not own its menu, and the old submenu is a child of the main menu. Without
    // deleting it here, one more would pile up with each opening. The new one is in place before
    // the old one goes.
    QMenu *old = m_fieldsItem->menu();
    m_fieldsItem->setMenu(submenu);
    if (old)
        old->deleteLater();
    for (QAction *item : m_menu->actions())
        item->setEnabled(validateMenuItem(item));
}

QAction *ContactsCustomFieldMenu::getMenuItemForField(FormFields *field, QMenu *submenu)
{
    auto *item = new QAction(platform::ui::PlainText::menuText(field->formFieldName()), submenu);
    // The pointer loses its type in the void pointer, so the reader must cast to the same one:
    // FormFields for a field's own item, FormFieldsList for a choice below it. The two handlers
    // are therefore not interchangeable.
    item->setData(QVariant::fromValue(static_cast<void *>(field)));
    if (field->fieldtype() && field->fieldtype()->isFieldTypeList()) {
        auto *items = new QMenu(platform::ui::PlainText::menuText(field->formFieldName()), submenu);
        QList<FormFieldsList *> values = field->fieldslist();
        // The sort is stable, so values with the same display order stay in the sequence in which
        // the field returned them.
        std::stable_sort(values.begin(), values.end(), [](FormFieldsList *a, FormFieldsList *b) {
            return a->fieldsListDisplayOrder() < b->fieldsListDisplayOrder();
        });
        for (FormFieldsList *value : values) {
            QAction *choice = items->addAction(platform::ui::PlainText::menuText(value->title()));
            choice->setData(QVariant::fromValue(static_cast<void *>(value)));
            connect(choice, &QAction::triggered, this, [this, choice] { formfieldListItemMenuSelected(choice); });
        }
        item->setMenu(items);
        return item;
    }
    // Reached by fields of a type other than list, and by those without a type, which are then
    // handled as plain text.
    connect(item, &QAction::triggered, this, [this, item] { formfieldMenuSelected(item); });
    return item;
}

// The callers change all the contacts first and save once, so a failure undoes the whole batch and
// brings up one alert, not one per contact.
bool ContactsCustomFieldMenu::saveContext(ManagedObjectContext *context)
{
    platform::core::QDError error;
    if (context->save(&error))
        return true;
    // The values do not stay half-set in the context; the user learns that they were not stored.
    context->rollback();
    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
        QStringLiteral("Error"), QStringLiteral("There was an error creating User Field - %1").arg(error.code()));
    return false;
}

void ContactsCustomFieldMenu::formfieldListItemMenuSelected(QAction *item)
{
    auto *choice = static_cast<FormFieldsList *>(item->data().value<void *>());
    ManagedObjectContext *context = m_context ? m_context() : nullptr;
    // The field comes from the choice itself, so the item needs to carry only one pointer.
    FormFields *field = choice ? choice->targetfield() : nullptr;
    if (!context || !field)
        return;
    const QList<Person *> people = m_selection ? m_selection() : QList<Person *>();
    if (people.isEmpty())
        return;
    for (Person *person : people) {
        // An existing record is reused and its old value overwritten without a question. Inserting
        // one each time would leave a contact with several values for the same field.
        UserFields *value = UserFields::userFieldForFormField(field, person);
        if (!value) {
            value = context->insertNewObject<UserFields>(UserFields::EntityName);
            if (!value)
                continue;
            // The new record must be tied to both the person and the field, the pair by which the
            // lookup above is made.
            value->setPerson(person);
            value->setFormfield(field);
        }
        // The choice is kept as a link and its title as text; the two are set together so that
        // they name the same value.
        value->setListvalue(choice);
        value->setFieldValue(choice->title());
    }
    saveContext(context);
}

void ContactsCustomFieldMenu::formfieldMenuSelected(QAction *item)
{
    auto *field = static_cast<FormFields *>(item->data().value<void *>());
    if (!field)
        return;
    m_createChosenField = field;
    // Cleared so that a date picked in an earlier sheet cannot end up in this field.
    m_pickedDate = QDate();
    const FormFieldType *type = field->fieldtype();
    const bool isDate = type && type->isFieldTypeDate();

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *message = new PlainTextLabel(QStringLiteral("Enter value for field %1").arg(field->formFieldName()), content);
    layout->addWidget(message);
    auto *row = new QHBoxLayout;
    auto *input = new QLineEdit(content);
    input->setAccessibleName(QStringLiteral("Field value"));
    input->setFixedSize(300, 24);
    const QString fallback = field->getDefaultValueString();
    // The default of a date field is a number of seconds, not readable text, so it goes to the
    // calendar and the input starts empty.
    input->setText(fallback.isEmpty() || isDate ? QString() : fallback);
    row->addWidget(input);
    m_inputFieldTextField = input;
    if (isDate) {
        // The text only displays the date; the stored value comes from the picked day, so typing
        // must not let the two drift apart.
        input->setReadOnly(true);
        input->setPlaceholderText(QStringLiteral("Choose a date"));
        const QString seconds = field->formFieldDefaultValue();
        m_pickedDate = QDate();
        auto *choose = new QPushButton(QStringLiteral("Choose Date…"), content);
        choose->setAccessibleName(QStringLiteral("Choose date"));
        connect(choose, &QPushButton::clicked, this, [this] { datePickerForFormFieldFromAlertSelected(); });
        row->addWidget(choose);
        auto *calendar = new QCalendarWidget;
        calendar->setAccessibleName(QStringLiteral("Date picker"));
        // The default counts seconds since 1970 in UTC, and the calendar needs the local day.
        // "82800" is 1 January 1970, 23:00 UTC, which in a zone one hour ahead selects 2 January.
        // Text that is no number converts to 0 and so selects a day at the start of 1970. With no
        // default the calendar opens on today.
        calendar->setSelectedDate(seconds.isEmpty()
                                      ? QDate::currentDate()
                                      : QDateTime::fromMSecsSinceEpoch(qint64(seconds.toDouble() * 1000.0), Qt::UTC)
                                            .toLocalTime()
                                            .date());
        m_datePicker = calendar;
        connect(calendar, &QCalendarWidget::clicked, this, &ContactsCustomFieldMenu::datePickerChangedValue);
        connect(calendar, &QCalendarWidget::activated, this, &ContactsCustomFieldMenu::datePickerChangedValue);
        auto *popover = new QMenu(content);
        auto *holder = new QWidgetAction(popover);
        // The calendar was made without a parent; the action takes it over here, and through the
        // popover it belongs to the sheet's content.
        holder->setDefaultWidget(calendar);
        popover->addAction(holder);
        m_fieldsDatePopover = popover;
    }
    layout->addLayout(row);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), content);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    auto *done = new QPushButton(QStringLiteral("Done"), content);
    done->setAccessibleName(QStringLiteral("Done"));
    done->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    auto *sheet = new platform::ui::Sheet(m_window ? m_window->window() : nullptr);
    sheet->setWindowTitle(QStringLiteral("Set Field"));
    sheet->setContentWidget(content);
    m_valueSheet = sheet;
    connect(cancel, &QPushButton::clicked, sheet, [sheet] { sheet->endSheet(platform::ui::ModalResponseCancel); });
    // The sheet ends only when valueSheetDone returns true; false leaves it open with the input as
    // typed.
    connect(done, &QPushButton::clicked, sheet, [this, sheet] {
        if (valueSheetDone())
            sheet->endSheet(platform::ui::ModalResponseOK);
    });
    if (m_window)
        sheet->beginSheet(m_window);
    else
        sheet->beginModal();
    input->setFocus();
}

void ContactsCustomFieldMenu::datePickerForFormFieldFromAlertSelected()
{
    if (!m_fieldsDatePopover || !m_inputFieldTextField)
        return;
    // The point (0, height) is the lower left corner of the input, so the calendar opens directly
    // below it.
    m_fieldsDatePopover->popup(m_inputFieldTextField->mapToGlobal(QPoint(0, m_inputFieldTextField->height())));
}

void ContactsCustomFieldMenu::datePickerChangedValue(const QDate &date)
{
    m_pickedDate = date;
    if (m_inputFieldTextField)
        m_inputFieldTextField->setText(
            DateFormatter::mediumDate(QDateTime(date, QTime(0, 0), Qt::LocalTime)));
    // A click inside a widget embedded in a menu does not close the menu, so it is hidden by hand
    // once a day is chosen.
    if (m_fieldsDatePopover && m_fieldsDatePopover->isVisible())
        m_fieldsDatePopover->hide();
}

// The result says whether the sheet may close, not whether a value was stored. All checks come
// before the first contact is touched, so refused input changes nothing.
bool ContactsCustomFieldMenu::valueSheetDone()
{
    FormFields *field = m_createChosenField;
    ManagedObjectContext *context = m_context ? m_context() : nullptr;
    if (!field || !context || !m_inputFieldTextField)
        return true;
    const QString text = m_inputFieldTextField->text();
    // Empty text stores nothing: the user is told and the sheet closes, whereas a malformed number
    // keeps it open. A date field is also empty here until a day has been clicked, even if the
    // calendar shows a default.
    if (text.isEmpty()) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Empty value"),
                                                             QStringLiteral("Please enter a valid value"));
        return true;
    }
    const FormFieldType *type = field->fieldtype();
    const bool isDate = type && type->isFieldTypeDate();
    if (type && (type->isFieldTypeCurrency() || type->isFieldTypeNumber())) {
        const bool currency = type->isFieldTypeCurrency();
        NumberFormatter &formatter =
            currency ? field->fieldValidation().currencyFormatter() : field->fieldValidation().numberFormatter();
        // This only tests whether the text can be read as a number; the text itself, not the
        // parsed number, is passed on for storing.
        if (formatter.numberFromString(text).isNull()) {
            QApplication::beep();
            if (currency)
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                    QStringLiteral("Currency Formatting Error"),
                    QStringLiteral("Wrong currency format. Please type a valid amount"));
            else
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Number Formatting Error"),
                                                                     QStringLiteral("Please type a valid number"));
            // The text stays in the field for the user to mend.
            return false;
        }
    }
    // The selection is asked for now, not when the sheet opened, so the contacts selected at the
    // time of Done get the value.
    const QList<Person *> people = m_selection ? m_selection() : QList<Person *>();
    for (Person *person : people) {
        UserFields *value = UserFields::userFieldForFormField(field, person);
        if (!value) {
            value = context->insertNewObject<UserFields>(UserFields::EntityName);
            if (!value)
                continue;
            value->setPerson(person);
            value->setFormfield(field);
            // Defaults are set up only for a new record and before the entered value, so that the
            // user's input has the last word.
            value->setupDefaultValue();
        }
        if (isDate) {
            const QDate day = m_pickedDate.isValid() ? m_pickedDate : (m_datePicker ? m_datePicker->selectedDate() : QDate());
            // The day is stored as local midnight turned into UTC: 5 March in a zone two hours
            // ahead becomes 4 March, 22:00 UTC. Code that shows it must convert back to local time
            // to get the same day.
            value->setDateValue(QDateTime(day, QTime(0, 0), Qt::LocalTime).toUTC());
        } else {
            value->saveFieldWithText(text);
        }
    }
    saveContext(context);
    // The sheet closes after a failed save too; saveContext has by then rolled the values back and
    // shown the alert.
    return true;
}
