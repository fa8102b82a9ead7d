/*
 * Shows a contact's fields as a one-column table, each row holding a field's name and a control
 * for its value, and saves an edit as soon as it is made. A fetch fills m_rows and reloadTable
 * builds one cell per entry, so table row and list index must stay the same. Controls look up
 * their own row when they signal; the edit then goes through valueRecordForField to saveContext.
 * The page's own saves raise m_selfSaving so that the save and derivative observers ignore them.
 * Outside changes lead to a fresh fetch, and m_refetchQueued folds those that arrive together into
 * one.
 */
#include "Mac/ContactPage/ContactFieldsViewControllerMac.h"

#include "Mac/ContactPage/RowFocusChain.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Entities/CurrencyData.h"
#include "QuendelKit/Entities/FormFieldType.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/UserFields.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreNotifications.h"
#include "platform/ui/AccessibleApplication.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/PlainText.h"

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

using platform::store::ManagedObjectContext;
using platform::store::ManagedObjectID;

namespace {
// Marks the one widget in a cell that edits the value. valueControlForRow finds the control by
// this property, so a new kind of control must carry it too.
const char *const FieldIDProperty = "quendelFieldID";

// Looks at the kind of record only, not at whose it is: a saved value of another contact in the
// same context also counts and costs a refetch.
bool isFieldEntity(const ManagedObjectID &id)
{
    const QString name = id.entity() ? id.entity()->name() : QString();
    return name == UserFields::EntityName || name == FormFields::EntityName || name == FormFieldsList::EntityName
        || name == CurrencyData::EntityName;
}

// A field without a type gives an empty name, which leaves the tooltip's type blank.
QString typeNameOf(const FormFields *field)
{
    return field && field->fieldtype() ? field->fieldtype()->fieldTypeName() : QString();
}
} // namespace

// Everything is built in code, and awakeFromNib comes last because it connects the date picker and
// fills the table, which must both exist by then.
ContactFieldsViewControllerMac::ContactFieldsViewControllerMac(Person *person, QWidget *parent)
    : CommonListViewMac(NibName, person, parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_sourceTableView = new QTableWidget(0, 1, this);
    m_sourceTableView->setAccessibleName(QStringLiteral("Fields"));
    platform::ui::AccessibleApplication::exposeRowWidgets(m_sourceTableView);
    m_sourceTableView->horizontalHeader()->setVisible(false);
    m_sourceTableView->horizontalHeader()->setStretchLastSection(true);
    m_sourceTableView->verticalHeader()->setVisible(false);
    m_sourceTableView->verticalHeader()->setDefaultSectionSize(RowHeight);
    m_sourceTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_sourceTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sourceTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the list for the values' own editors rather than cycling through the rows.
    m_sourceTableView->setTabKeyNavigation(false);
    m_sourceTableView->setShowGrid(false);
    // With this policy the table shows no menu itself but emits customContextMenuRequested, which
    // is handled below.
    m_sourceTableView->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_sourceTableView);
    setScrollView(m_sourceTableView);

    auto *filler = new PlainTextLabel(QStringLiteral("No Fields"));
    filler->setAlignment(Qt::AlignCenter);
    setFillerText(filler);

    auto *menu = new QMenu(this);
    QAction *remove = menu->addAction(QStringLiteral("Delete"));
    setContextMenu(menu);
    connect(remove, &QAction::triggered, this, [this] { deleteSelectedRow(); });
    connect(m_sourceTableView, &QWidget::customContextMenuRequested, this, [this, menu](const QPoint &at) {
        // The position is in viewport coordinates, as rowAt expects. A click below the last row
        // gives -1 and opens no menu.
        const int row = m_sourceTableView->rowAt(at.y());
        if (row < 0)
            return;
        // The Delete command works on the selection, so the row under the mouse has to be selected
        // before the menu opens.
        m_sourceTableView->selectRow(row);
        menu->popup(m_sourceTableView->viewport()->mapToGlobal(at));
    });
    connect(m_sourceTableView, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex &index) { doubleClickAction(index.row()); });

    m_dateMenu = new QMenu(this);
    m_datePicker = new QCalendarWidget(m_dateMenu);
    m_datePicker->setAccessibleName(QStringLiteral("Date picker"));
    // A menu can hold a widget only through a QWidgetAction. One calendar in one menu serves every
    // date row, so the row being edited is known only from the table's current row.
    auto *pickerAction = new QWidgetAction(m_dateMenu);
    pickerAction->setDefaultWidget(m_datePicker);
    m_dateMenu->addAction(pickerAction);
    awakeFromNib();
}

ContactFieldsViewControllerMac::~ContactFieldsViewControllerMac() = default;

// Does the one-time setup. Without a contact or context it leaves before the flag is raised, so a
// later call can still do the work; once the flag is up, further calls add no second set of
// connections.
void ContactFieldsViewControllerMac::awakeFromNib()
{
    CommonListViewMac::awakeFromNib();
    Person *person = detailPerson();
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    if (m_loadedArrayController || !context)
        return;
    m_loadedArrayController = true;
    // A mouse click gives clicked, while the Return key or a double click gives activated; both
    // must store the date.
    connect(m_datePicker, &QCalendarWidget::clicked, this, &ContactFieldsViewControllerMac::dateSelected);
    connect(m_datePicker, &QCalendarWidget::activated, this, &ContactFieldsViewControllerMac::dateSelected);
    fetchUsingArrayController();
    m_derivativeObserver = platform::core::ScopedObserver(
        UpdatedUserFieldDerivativeObjectNotification, nullptr,
        [this](const platform::core::Notification &note) { reloadAfterSyncWithDerivativeFieldDone(note); });
    m_cloudObserver = platform::core::ScopedObserver(
        CloudKitChangeForObjectIDNotification, nullptr,
        [this](const platform::core::Notification &note) { cloudKitNotificationForUpdatedObjects(note); });
    // Values set elsewhere (the Contacts section's field menu, another editor) reach the rows when the
    // contact's context saves them.
    m_saveObserver = platform::core::ScopedObserver(
        platform::store::ManagedObjectContextDidSaveNotification, context,
        [this](const platform::core::Notification &note) { mainContextDidSave(note); });
}

// ---- Rows ----

void ContactFieldsViewControllerMac::fetchUsingArrayController()
{
    // The old rows go first, so a contact without a context ends with an empty table and the
    // filler. The rows are form fields, not values: rowText looks up the contact's value for each.
    Person *person = detailPerson();
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    m_rows.clear();
    if (context) {
        context->performAndWait([&] {
            for (platform::store::ManagedObject *object :
                 context->executeFetchRequest(FormFields::fetchRequestForFieldsPageWithPerson(person)))
                if (auto *field = dynamic_cast<FormFields *>(object))
                    m_rows.append(field);
        });
    }
    reloadTable();
}

void ContactFieldsViewControllerMac::reloadTable()
{
    // Taking away a line edit that has the focus can make it emit editingFinished. While this flag
    // is up that handler returns, so no save starts against rows that are being replaced.
    m_rebuilding = true;
    // Read before clearContents, which drops the selection. The index is kept, not the field: with
    // row 2 of 5 selected and row 0 removed, row 2 is selected again and now shows the former row
    // 3. An index past the new end selects nothing.
    const int selected = m_sourceTableView->currentRow();
    m_sourceTableView->clearContents();
    m_sourceTableView->setRowCount(int(m_rows.size()));
    for (int row = 0; row < m_rows.size(); ++row) {
        // The cell's own widgets show the name and the value; the item only carries the row.
        auto *item = new QTableWidgetItem;
        item->setData(Qt::AccessibleTextRole, m_rows[row]->formFieldName());
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        m_sourceTableView->setItem(row, 0, item);
        m_sourceTableView->setCellWidget(row, 0, makeCell(row, m_rows[row]));
    }
    // The focus chain needs all cells in row order, so it is made in a second pass once every cell
    // is in place.
    QList<QWidget *> cells;
    for (int row = 0; row < m_rows.size(); ++row)
        if (QWidget *cell = m_sourceTableView->cellWidget(row, 0))
            cells << cell;
    RowFocusChain::chainAfter(m_sourceTableView, cells);
    if (selected >= 0 && selected < m_rows.size())
        m_sourceTableView->selectRow(selected);
    m_rebuilding = false;
    m_dontReloadTableView = false;
    // The filler is added only if it is not showing yet, so repeated reloads of an empty list do
    // not add it twice.
    if (m_rows.isEmpty()) {
        if (!showingFillerText() && fillerText())
            addTextFieldForFillerText(fillerText(), m_sourceTableView->viewport());
    } else if (showingFillerText()) {
        removeFillerText();
    }
}

// The contact's own value wins over the field's default, so an always-visible field shows its
// default until a value is stored. A null string means that the row has no field; a field without
// text gives an empty string that is not null.
QString ContactFieldsViewControllerMac::rowText(int row) const
{
    FormFields *field = m_rows.value(row);
    if (!field)
        return QString();
    QString text;
    if (UserFields *value = UserFields::userFieldForFormField(field, detailPerson()))
        text = value->getFormattedStringValue();
    else
        text = field->getDefaultValueString();
    return text.isNull() ? QStringLiteral("") : text;
}

// Builds the row's widgets and picks the control by type: a combo box for a list, a button that
// opens the calendar for a date, and a line edit for the rest. The handlers capture the control,
// not the row number, and ask rowOfControl when they fire; a control no longer in the table gets
// -1 and is ignored.
QWidget *ContactFieldsViewControllerMac::makeCell(int row, FormFields *field)
{
    auto *cell = new QWidget;
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(6, 2, 6, 2);
    auto *name = new PlainTextLabel(field->formFieldName(), cell);
    name->setEnabled(false);
    name->setToolTip(QStringLiteral("Field Type: %1").arg(typeNameOf(field)));
    name->setMinimumWidth(140);
    layout->addWidget(name);
    const QString text = rowText(row);
    const FormFieldType *type = field->fieldtype();
    QWidget *control = nullptr;
    if (type && type->isFieldTypeList()) {
        auto *popup = new QComboBox(cell);
        QList<FormFieldsList *> items = field->fieldslist();
        // Display orders may repeat, and a stable sort keeps such items in the order they came:
        // orders 2, 1, 1 become the two 1s as they stood, then the 2.
        std::stable_sort(items.begin(), items.end(), [](FormFieldsList *a, FormFieldsList *b) {
            return a->fieldsListDisplayOrder() < b->fieldsListDisplayOrder();
        });
        for (FormFieldsList *item : items)
            popup->addItem(item->title());
        // A text that matches no item gives index -1, so the box shows no choice instead of the
        // first item.
        popup->setCurrentIndex(popup->findText(text));
        // The activated signal comes only from a choice by the user, so filling the box and
        // setting its index above saves nothing.
        connect(popup, &QComboBox::activated, this, [this, popup] {
            const int at = rowOfControl(popup);
            if (at >= 0)
                popupButtonChanged(at);
        });
        control = popup;
    } else if (type && type->isFieldTypeDate()) {
        auto *button = new QPushButton(text, cell);
        connect(button, &QPushButton::clicked, this, [this, button] {
            const int at = rowOfControl(button);
            if (at >= 0)
                dateFieldSelected(at);
        });
        control = button;
    } else {
        auto *edit = new QLineEdit(text, cell);
        // Fires on Return and also when the focus leaves, so an edit is stored without any button.
        connect(edit, &QLineEdit::editingFinished, this, [this, edit] {
            if (m_rebuilding)
                return;
            const int at = rowOfControl(edit);
            if (at >= 0)
                controlTextShouldEndEditing(at);
        });
        control = edit;
    }
    control->setAccessibleName(field->formFieldName());
    control->setProperty(FieldIDProperty, QVariant::fromValue(field->objectID()));
    layout->addWidget(control, 1);
    if (row == 0)
        cell->setToolTip(FirstRowToolTip);
    return cell;
}

// Searches the cell's children at any depth for the marked control. The name label and the inner
// widgets of a combo box carry no mark and are passed over.
QWidget *ContactFieldsViewControllerMac::valueControlForRow(int row) const
{
    QWidget *cell = m_sourceTableView->cellWidget(row, 0);
    if (!cell)
        return nullptr;
    for (QWidget *child : cell->findChildren<QWidget *>())
        if (child->property(FieldIDProperty).isValid())
            return child;
    return nullptr;
}

int ContactFieldsViewControllerMac::rowOfControl(const QWidget *control) const
{
    for (int row = 0; row < m_sourceTableView->rowCount(); ++row)
        if (valueControlForRow(row) == control)
            return row;
    return -1;
}

// Compares IDs, not pointers, so the caller can hold an ID across a refetch and still find the
// row.
int ContactFieldsViewControllerMac::rowOfField(const ManagedObjectID &id) const
{
    for (int row = 0; row < m_rows.size(); ++row)
        if (m_rows[row]->objectID() == id)
            return row;
    return -1;
}

// ---- Adding ----

QList<ContactFieldsViewControllerMac::AddFieldMenuEntry> ContactFieldsViewControllerMac::addFieldMenuEntries(Person *person)
{
    // Lists the named form fields, then one closing entry without a field ID. That null ID is how
    // showAddFieldsOptions knows the New Field command.
    QList<AddFieldMenuEntry> entries;
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    if (!context)
        return entries;
    const QList<FormFields *> all = FormFields::loadAllFormFieldsInContext(context);
    const QList<FormFields *> notAdded = FormFields::loadAllFormFieldsNotAddedToPerson(person, context);
    context->performAndWait([&] {
        for (FormFields *field : all) {
            if (field->formFieldName().isEmpty())
                continue;
            AddFieldMenuEntry entry;
            entry.title = field->formFieldName();
            entry.fieldID = field->objectID();
            entry.tag = field->formFieldDisplayOrder();
            // A field that cannot be added stays in the menu but greyed out: either it is always
            // visible or it is not among those the contact lacks.
            entry.enabled = !field->isAlwaysVisible() && notAdded.contains(field);
            entries.append(entry);
        }
    });
    AddFieldMenuEntry newField;
    newField.title = QStringLiteral("New Field");
    if (all.size() == 1)
        newField.toolTip = NewFieldToolTip;
    entries.append(newField);
    return entries;
}

void ContactFieldsViewControllerMac::showAddFieldsOptions(QObject *sender)
{
    auto *menu = new QMenu(QStringLiteral("Add Field"), this);
    menu->setAccessibleName(QStringLiteral("Add Field"));
    menu->setToolTipsVisible(true);
    const QList<AddFieldMenuEntry> entries = addFieldMenuEntries(detailPerson());
    for (const AddFieldMenuEntry &entry : entries) {
        if (entry.fieldID.isNull()) {
            menu->addSeparator();
            QAction *action = menu->addAction(entry.title);
            action->setToolTip(entry.toolTip);
            connect(action, &QAction::triggered, this, [this] { newFieldSelected(); });
            continue;
        }
        // Qt reads an ampersand in an action's text as a shortcut mark, so a field name passes
        // through menuText first.
        QAction *action = menu->addAction(platform::ui::PlainText::menuText(entry.title));
        action->setData(entry.tag);
        action->setEnabled(entry.enabled);
        const ManagedObjectID id = entry.fieldID;
        // The action carries the field itself: display orders may repeat after a sync.
        connect(action, &QAction::triggered, this, [this, id] {
            // The field is looked up again by its ID when the command is chosen, so no record
            // pointer is held while the menu is open.
            Person *person = detailPerson();
            ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
            FormFields *field = nullptr;
            if (context)
                context->performAndWait([&] { field = dynamic_cast<FormFields *>(context->objectWithID(id)); });
            if (field)
                createUserFieldWithFormField(field, true);
        });
    }
    // Deletion waits for the event loop because Qt can emit the action's triggered signal after
    // the menu has begun to hide.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // A sender that is not a widget, or none, puts the menu at the pane's top left corner instead
    // of under the button.
    auto *anchor = qobject_cast<QWidget *>(sender);
    const QPoint at = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : mapToGlobal(QPoint(0, 0));
    menu->popup(at);
}

// Inserts a value for the contact, saves it and refetches, since the page's own save triggers no
// reload. The second argument has no effect.
void ContactFieldsViewControllerMac::createUserFieldWithFormField(FormFields *field, bool)
{
    Person *person = detailPerson();
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    if (!context || !field)
        return;
    m_dontReloadTableView = true;
    // Kept for the delayed step below, which finds the new row by this ID, as the refetch may put
    // it anywhere in the list.
    const ManagedObjectID fieldID = field->objectID();
    const bool isList = field->fieldtype() && field->fieldtype()->isFieldTypeList();
    context->performAndWait([&] {
        auto *value = context->insertNewObject<UserFields>(UserFields::EntityName);
        if (!value)
            return;
        value->setPerson(person);
        value->setFormfield(field);
        value->setupDefaultValue();
    });
    saveContext();
    fetchUsingArrayController();
    QPointer<ContactFieldsViewControllerMac> self(this);
    // The new row goes into editing once it is on show; a list row is only shown.
    QTimer::singleShot(isList ? ListReloadDelayMs : BeginEditingDelayMs, this, [self, fieldID, isList] {
        if (!self || isList)
            return;
        const int row = self->rowOfField(fieldID);
        if (row < 0)
            return;
        self->m_sourceTableView->selectRow(row);
        // Only text rows go into editing. A date row has a button here, so the cast gives null and
        // the row is just selected.
        if (auto *edit = qobject_cast<QLineEdit *>(self->valueControlForRow(row))) {
            edit->setFocus();
            edit->selectAll();
        }
    });
}

// The sheet reports back through the delegate calls: doneButtonPressed adds the new field to the
// contact, and cancelButtonPressed changes nothing.
void ContactFieldsViewControllerMac::newFieldSelected()
{
    Person *person = detailPerson();
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    if (!context)
        return;
    auto *editor = new MacCreateNewFieldWindowController(context->shared_from_this(), nullptr);
    editor->setDelegate(this);
    m_createFieldWindow = editor;
    editor->beginSheetOnWindow(window());
}

void ContactFieldsViewControllerMac::doneButtonPressed()
{
    Person *person = detailPerson();
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    if (!context)
        return;
    // The field to add is taken to be the last one loadAllFormFieldsInContext returns, so this
    // step depends on that order.
    const QList<FormFields *> all = FormFields::loadAllFormFieldsInContext(context);
    if (!all.isEmpty())
        createUserFieldWithFormField(all.last(), false);
}

void ContactFieldsViewControllerMac::cancelButtonPressed() {}

// ---- Editing ----

UserFields *ContactFieldsViewControllerMac::valueRecordForField(FormFields *field, bool withDefault)
{
    // Finds the contact's value record, or makes one if the field is always visible, because such
    // a row can be on show before any value exists. For other fields a missing record gives null
    // and the callers leave without saving. The contact must not be null, and a new record stays
    // unsaved until the caller runs saveContext.
    Person *person = detailPerson();
    UserFields *value = UserFields::userFieldForFormField(field, person);
    if (value || !field->isAlwaysVisible())
        return value;
    ManagedObjectContext *context = person->managedObjectContext();
    value = context->insertNewObject<UserFields>(UserFields::EntityName);
    if (!value)
        return nullptr;
    value->setPerson(person);
    value->setFormfield(field);
    if (withDefault)
        value->setupDefaultValue();
    return value;
}

// Checks, stores and redisplays the text of a row. It returns false only when a number or amount
// was refused.
bool ContactFieldsViewControllerMac::controlTextShouldEndEditing(int row)
{
    auto *edit = qobject_cast<QLineEdit *>(valueControlForRow(row));
    FormFields *field = m_rows.value(row);
    if (!edit || !field)
        return true;
    const QString text = edit->text();
    const FormFieldType *type = field->fieldtype();
    // Empty text skips the format check, so a number or amount can be cleared.
    if (type && !text.isEmpty() && (type->isFieldTypeCurrency() || type->isFieldTypeNumber())) {
        const bool currency = type->isFieldTypeCurrency();
        NumberFormatter &formatter =
            currency ? field->fieldValidation().currencyFormatter() : field->fieldValidation().numberFormatter();
        if (formatter.numberFromString(text).isNull()) {
            QApplication::beep();
            if (currency)
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                    QStringLiteral("Currency Formatting Error"),
                    QStringLiteral("Wrong currency format. Please type a valid amount"));
            else
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Number Formatting Error"),
                                                                     QStringLiteral("Please type a valid number"));
            // The text stays for the user to mend.
            edit->setFocus();
            return false;
        }
    }
    // Unchanged text is skipped only if a record exists. If an always-visible field shows its
    // default "10" and has no record, leaving the editor unchanged still creates one and stores
    // "10".
    if (text == rowText(row) && UserFields::userFieldForFormField(field, detailPerson()))
        return true;
    UserFields *value = valueRecordForField(field, true);
    if (!value)
        return true;
    value->saveFieldWithText(text);
    saveContext();
    // The row must still hold the same field before its editor is touched. The text is read back
    // because the stored value may be formatted differently, or be the old one after a failed
    // save. Calling setText emits no editingFinished, so this starts no second save.
    if (!m_rebuilding && m_rows.value(row) == field) {
        const QString shown = rowText(row);
        if (edit->text() != shown)
            edit->setText(shown);
    }
    return true;
}

void ContactFieldsViewControllerMac::popupButtonChanged(int row)
{
    auto *popup = qobject_cast<QComboBox *>(valueControlForRow(row));
    FormFields *field = m_rows.value(row);
    if (!popup || !field)
        return;
    // No default is set up for a new record, since the chosen title is written straight after.
    UserFields *value = valueRecordForField(field, false);
    if (!value)
        return;
    value->saveFieldWithListTitle(popup->currentText());
    saveContext();
}

void ContactFieldsViewControllerMac::dateFieldSelected(int row)
{
    auto *button = qobject_cast<QPushButton *>(valueControlForRow(row));
    FormFields *field = m_rows.value(row);
    if (!button || !field || !field->fieldtype() || !field->fieldtype()->isFieldTypeDate())
        return;
    // The calendar reports only a date, and dateSelected takes the row from the table's current
    // row. Without this line the date could go to another field.
    m_sourceTableView->selectRow(row);
    // With no stored value the default is read as seconds since 1970 in UTC: "86400" becomes
    // 86,400,000 ms, which is 2 January 1970 at 00:00. A default that is not a number counts as 0,
    // 1 January 1970. A stored but invalid date opens the calendar on today.
    QDateTime shown;
    if (UserFields *value = UserFields::userFieldForFormField(field, detailPerson()))
        shown = value->dateValue();
    else
        shown = QDateTime::fromMSecsSinceEpoch(qint64(field->formFieldDefaultValue().toDouble() * 1000.0), Qt::UTC);
    m_datePicker->setSelectedDate(shown.isValid() ? shown.toLocalTime().date() : QDate::currentDate());
    m_dateMenu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

void ContactFieldsViewControllerMac::dateSelected(const QDate &date)
{
    const int row = m_sourceTableView->currentRow();
    FormFields *field = m_rows.value(row);
    if (row < 0 || !field || !date.isValid())
        return;
    m_dontReloadTableView = true;
    UserFields *value = valueRecordForField(field, false);
    if (!value)
        return;
    // The day changes; the time of day stays.
    const QDateTime before = value->dateValue().isValid() ? value->dateValue().toLocalTime() : QDateTime();
    // A value of 3 May 14:30 local time moved to 10 May becomes 10 May 14:30. Without an earlier
    // value the time is local midnight.
    const QTime time = before.isValid() ? before.time() : QTime(0, 0);
    // The day is picked in local time but stored in UTC, so the stored day may differ: midnight on
    // 10 May at UTC+2 is 22:00 on 9 May. Reading it back must go through toLocalTime.
    value->saveFieldWithDate(QDateTime(date, time, Qt::LocalTime).toUTC());
    saveContext();
    if (m_dateMenu)
        m_dateMenu->hide();
    // The page's own save does not rebuild the rows, so the button has to be given its new text
    // here.
    if (auto *button = qobject_cast<QPushButton *>(valueControlForRow(row)))
        button->setText(rowText(row));
}

void ContactFieldsViewControllerMac::doubleClickAction(int row)
{
    if (row < 0 || row >= m_rows.size()) {
        m_sourceTableView->clearSelection();
        return;
    }
    if (QWidget *control = valueControlForRow(row))
        control->setFocus();
}

// ---- Deleting ----

void ContactFieldsViewControllerMac::deleteSelectedRow()
{
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    // The question is skipped only when the setting exists and is true; a setting never stored
    // means ask.
    if (defaults->objectForKey(DeleteFieldDefaultsKey).isValid() && defaults->boolForKey(DeleteFieldDefaultsKey)) {
        deleteSelectedField();
        return;
    }
    platform::ui::AlertSpec alert;
    alert.messageText = QStringLiteral("Delete Field");
    alert.informativeText = QStringLiteral("Do you want to delete this contact's Field from your records?");
    alert.buttonTitles = {QStringLiteral("Delete"), QStringLiteral("No")};
    alert.showsSuppressionButton = true;
    // The answer comes later, when the pane may be gone, hence the guarded pointer. The row is
    // read from the selection at that time, not now.
    QPointer<ContactFieldsViewControllerMac> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(alert, window(), [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        if (result.returnCode() == platform::ui::AlertFirstButtonReturn)
            self->deleteSelectedField();
        if (result.suppressed)
            platform::core::UserDefaults::standardUserDefaults()->setBool(true, DeleteFieldDefaultsKey);
    });
}

void ContactFieldsViewControllerMac::deleteSelectedField()
{
    const QModelIndexList selected =
        m_sourceTableView->selectionModel() ? m_sourceTableView->selectionModel()->selectedRows() : QModelIndexList();
    const int row = selected.isEmpty() ? -1 : selected.first().row();
    FormFields *field = m_rows.value(row);
    if (!field)
        return;
    // An always-visible field keeps its row on every contact, so the request is refused with a
    // message before anything is touched.
    if (field->isAlwaysVisible()) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Cannot delete Field"),
                                                             QStringLiteral("Cannot delete fields marked as Favorite"));
        return;
    }
    Person *person = detailPerson();
    ManagedObjectContext *context = person->managedObjectContext();
    // Only this contact's value is deleted; the form field itself stays and can be added again. A
    // row without a value record has nothing to delete and is just refetched.
    if (UserFields *value = UserFields::userFieldForFormField(field, person)) {
        m_dontReloadTableView = true;
        context->deleteObject(value);
        saveContext();
    }
    fetchUsingArrayController();
    checkIfDeletedLastRow();
}

void ContactFieldsViewControllerMac::selectFirstField()
{
    if (!m_rows.isEmpty()) {
        m_sourceTableView->selectRow(0);
        m_sourceTableView->setFocus();
    }
}

// Both tests are needed, because a table can keep row 0 as its current row after the selection has
// been cleared.
bool ContactFieldsViewControllerMac::hasTableviewFirstSelection() const
{
    return m_sourceTableView->currentRow() == 0 && !m_sourceTableView->selectionModel()->selectedRows().isEmpty();
}

// ---- Saving and outside changes ----

bool ContactFieldsViewControllerMac::saveContext()
{
    // Every edit on this page is stored through here. It returns false if there is no context or
    // the save failed.
    Person *person = detailPerson();
    ManagedObjectContext *context = person ? person->managedObjectContext() : nullptr;
    if (!context)
        return false;
    platform::core::QDError error;
    // The flag is up only during the save, when its notifications arrive. Without it each edit
    // would queue a rebuild and take the editor away from the user.
    m_selfSaving = true;
    const bool saved = context->save(&error);
    m_selfSaving = false;
    // The rollback drops all unsaved changes of the context, not just this field's.
    if (!saved) {
        // The rows show what the store holds, and the user learns why the change did not stay.
        context->rollback();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("The field could not be saved: %1").arg(error.localizedDescription()));
        // The refetch waits for the next turn of the event loop because callers still use the
        // row's control after this returns, and a rebuild now would remove it.
        QTimer::singleShot(0, this, [this] { fetchUsingArrayController(); });
    }
    return saved;
}

void ContactFieldsViewControllerMac::mainContextDidSave(const platform::core::Notification &notification)
{
    if (m_selfSaving || m_refetchQueued)
        return;
    const auto changes = platform::store::SaveChanges::fromNotification(notification);
    if (!changes)
        return;
    bool concerned = false;
    for (const auto *list : {&changes->inserted, &changes->updated, &changes->deleted})
        for (const platform::store::ObjectChange &change : *list)
            concerned = concerned || isFieldEntity(change.objectID);
    if (!concerned)
        return;
    // Several saves in one turn lead to a single fetch. The flag is lowered before the fetch, so a
    // change that arrives during it can queue another.
    m_refetchQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_refetchQueued = false;
        fetchUsingArrayController();
    });
}

void ContactFieldsViewControllerMac::reloadAfterSyncWithDerivativeFieldDone(const platform::core::Notification &notification)
{
    // A value this page saved itself is already shown; rebuilding the rows then would take the control the
    // user is working in away from under them.
    if (m_selfSaving)
        return;
    // The cast relies on the notice's object being a ManagedObject; the dynamic casts below then
    // sort out which kind it is.
    const auto *object = static_cast<const platform::store::ManagedObject *>(notification.object);
    Person *person = detailPerson();
    if (!object || !person)
        return;
    // Each kind of record reaches its contact by another path: a value directly, an amount through
    // its value, and a list item through all values that use it, where one of this contact is
    // enough. Contacts are compared by ID.
    bool counts = false;
    if (const auto *value = dynamic_cast<const UserFields *>(object))
        counts = value->person() && value->person()->objectID() == person->objectID();
    else if (const auto *amount = dynamic_cast<const CurrencyData *>(object))
        counts = amount->userfield() && amount->userfield()->person()
              && amount->userfield()->person()->objectID() == person->objectID();
    else if (const auto *item = dynamic_cast<const FormFieldsList *>(object)) {
        for (const UserFields *value : item->userfield())
            counts = counts || (value->person() && value->person()->objectID() == person->objectID());
    }
    if (!counts || m_refetchQueued)
        return;
    // The notice may come from inside another save; the rows are fetched once it is over.
    m_refetchQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_refetchQueued = false;
        fetchUsingArrayController();
    });
}

void ContactFieldsViewControllerMac::cloudKitNotificationForUpdatedObjects(const platform::core::Notification &notification)
{
    const QVariantList deleted = notification.userInfo.value(QStringLiteral("deleted")).toList();
    if (deleted.isEmpty())
        return;
    // Gathers the values of every field on show without filtering by contact, so deleting another
    // contact's value of the same field also refetches.
    QSet<ManagedObjectID> shown;
    for (FormFields *field : std::as_const(m_rows))
        for (const UserFields *value : field->userfields())
            shown.insert(value->objectID());
    for (const QVariant &id : deleted) {
        if (shown.contains(id.value<ManagedObjectID>())) {
            // One match is enough, since a single fetch brings all rows up to date.
            fetchUsingArrayController();
            return;
        }
    }
}
