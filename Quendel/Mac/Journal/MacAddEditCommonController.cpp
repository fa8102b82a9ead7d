/*
 * Builds the form shared by the record editors and runs its pickers, its keys and the way an edit
 * ends. Changes are made in a private child context. Saving it pushes them into the main context,
 * which is then saved in turn; the IDs pushed up are remembered in between, so that cancelling
 * after a failed save can undo them there. The editor sits either in a sheet, which it closes
 * itself, or in a popover, where the delegate is told that it has finished and the arrow keys step
 * to other records. setPrivateContext must run before a save, since it also starts the
 * remembering.
 */
#include "Mac/Journal/MacAddEditCommonController.h"

#include "Mac/Shell/PlainTextLabel.h"
#include "SharedAppGlobals.h"
#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/Person.h"

#include "platform/store/StoreNotifications.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Sheet.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

using platform::ui::Popover;

namespace {

// Despite its name this colours a field that has a value; the other one colours the prompt shown
// while the field is empty.
const char *const DisabledTextColor = "color: palette(text);";
const char *const PlaceholderTextColor = "color: palette(mid);";

// Further modifiers don't matter: the test also passes with Alt held down. On macOS Qt reports the
// Command key as ControlModifier.
bool isControlShiftD(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers();
    return mods.testFlag(Qt::ControlModifier) && mods.testFlag(Qt::ShiftModifier) && event->key() == Qt::Key_D;
}

} // namespace

// ---- AddEditLogsView ----

AddEditLogsView::AddEditLogsView(QWidget *parent) : NSViewWithResponder(parent)
{
    // A plain QWidget takes no focus; with this policy the view can hold it, by click or Tab, and
    // get the keys itself.
    setFocusPolicy(Qt::StrongFocus);
}

bool AddEditLogsView::handleKeyDown(QKeyEvent *event)
{
    if (isControlShiftD(event) && m_viewDelegate)
        m_viewDelegate->switchDatePickerMode();
    // Once another key has been typed, arrows and Space are no longer commands. After "a", for
    // example, a Space returns false here and goes on to the base class instead of closing the
    // editor.
    if (m_keyWasPressed)
        return false;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
        if (m_viewDelegate)
            m_viewDelegate->leftKeyWasPressed();
        // The arrow counts as handled even without a delegate, so it doesn't travel on to the
        // parent widgets.
        return true;
    case Qt::Key_Down:
    case Qt::Key_Right:
        if (m_viewDelegate)
            m_viewDelegate->rightKeyWasPressed();
        return true;
    case Qt::Key_Space:
        if (m_viewDelegate)
            m_viewDelegate->spaceBarPressed();
        return true;
    default:
        break;
    }
    // Modifier keys alone are not typing.
    if (event->key() != Qt::Key_Shift && event->key() != Qt::Key_Control && event->key() != Qt::Key_Alt &&
        event->key() != Qt::Key_Meta)
        m_keyWasPressed = true;
    return false;
}

bool AddEditLogsView::handleKeyUp(QKeyEvent *event)
{
    if (isControlShiftD(event) && !event->isAutoRepeat()) {
        if (m_viewDelegate)
            m_viewDelegate->switchDatePickerMode();
        return true;
    }
    return false;
}

void AddEditLogsView::keyPressEvent(QKeyEvent *event)
{
    if (handleKeyDown(event)) {
        event->accept();
        return;
    }
    NSViewWithResponder::keyPressEvent(event);
}

void AddEditLogsView::keyReleaseEvent(QKeyEvent *event)
{
    if (handleKeyUp(event)) {
        event->accept();
        return;
    }
    NSViewWithResponder::keyReleaseEvent(event);
}

// ---- MacAddEditCommonController ----

MacAddEditCommonController::MacAddEditCommonController(QWidget *parent) : QWidget(parent)
{
    // The root view sends its key commands back to this controller through the delegate set here,
    // so the view needs no knowledge of sheets or popovers.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_rootView = new AddEditLogsView(this);
    m_rootView->setObjectName(QStringLiteral("AddEditLogsView"));
    m_rootView->setViewDelegate(this);
    m_rootView->setViewController(this);
    outer->addWidget(m_rootView);

    auto *rootLayout = new QVBoxLayout(m_rootView);
    m_nameField = new PlainTextLabel(m_rootView);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    rootLayout->addWidget(m_nameField);

    m_formView = new QWidget(m_rootView);
    m_formView->setObjectName(QStringLiteral("formView"));
    m_formView->setAutoFillBackground(true);
    auto *form = new QGridLayout(m_formView);
    // Makes one line of the grid and stores the two widgets in the members passed by reference.
    // The button's object name comes from the field's: "dateTextField" gives
    // "dateTextFieldButton".
    auto addRow = [&](int row, const QString &name, QLabel *&field, QPushButton *&button, const QString &buttonText) {
        field = new PlainTextLabel(m_formView);
        field->setObjectName(name);
        button = new QPushButton(buttonText, m_formView);
        button->setObjectName(name + QStringLiteral("Button"));
        button->setAccessibleName(buttonText);
        form->addWidget(field, row, 0);
        form->addWidget(button, row, 1);
    };
    addRow(0, QStringLiteral("dateTextField"), m_dateTextField, m_datePickerButton, QStringLiteral("Date"));
    addRow(1, QStringLiteral("timeTextField"), m_timeTextField, m_timePickerButton, QStringLiteral("Time"));
    addRow(2, QStringLiteral("titleTextField"), m_titleTextField, m_titlePickerButton, QStringLiteral("Title"));
    addRow(3, QStringLiteral("locationTextField"), m_locationTextField, m_locationPickerButton,
           QStringLiteral("Location"));
    m_notesTextView = new QPlainTextEdit(m_formView);
    m_notesTextView->setObjectName(QStringLiteral("notesTextView"));
    m_notesTextView->setAccessibleName(QStringLiteral("Notes"));
    // Tab and Backtab move the focus; a tab character never goes into the notes.
    m_notesTextView->setTabChangesFocus(true);
    form->addWidget(m_notesTextView, 4, 0, 1, 2);
    rootLayout->addWidget(m_formView, 1);

    auto *buttons = new QHBoxLayout;
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), m_rootView);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setAccessibleName(QStringLiteral("Cancel"));
    m_saveButton = new QPushButton(QStringLiteral("Save"), m_rootView);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_saveButton->setAccessibleName(QStringLiteral("Save"));
    m_saveButton->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_saveButton);
    rootLayout->addLayout(buttons);

    m_datePicker = new QCalendarWidget;
    m_datePicker->setObjectName(QStringLiteral("datePicker"));
    m_datePicker->setAccessibleName(QStringLiteral("Date"));
    m_datePickerTextual = new QDateEdit;
    m_datePickerTextual->setObjectName(QStringLiteral("datePickerTextual"));
    m_datePickerTextual->setAccessibleName(QStringLiteral("Date"));
    m_timePicker = new QTimeEdit;
    m_timePicker->setObjectName(QStringLiteral("timePicker"));
    m_timePicker->setAccessibleName(QStringLiteral("Time"));
    m_datePopover = new Popover(this);
    m_datePopover->setContentWidget(m_datePicker);
    m_dateTextPopover = new Popover(this);
    m_dateTextPopover->setContentWidget(m_datePickerTextual);
    m_timePopover = new Popover(this);
    m_timePopover->setContentWidget(m_timePicker);
    // Transient popovers go away when the user clicks elsewhere. The title and location popovers
    // are made later, when their buttons are pressed.
    for (Popover *popover : {m_datePopover.data(), m_dateTextPopover.data(), m_timePopover.data()})
        popover->setBehavior(Popover::Behavior::Transient);

    connect(m_datePickerButton, &QPushButton::clicked, this, [this] { dateButtonClicked(m_datePickerButton); });
    connect(m_timePickerButton, &QPushButton::clicked, this, [this] { timeButtonClicked(m_timePickerButton); });
    connect(m_titlePickerButton, &QPushButton::clicked, this, [this] { titleButtonClicked(m_titlePickerButton); });
    connect(m_locationPickerButton, &QPushButton::clicked, this,
            [this] { locationButtonClicked(m_locationPickerButton); });
    connect(m_saveButton, &QPushButton::clicked, this, [this] { saveButtonPressed(m_saveButton); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { cancelButtonPressed(m_cancelButton); });
    connect(m_datePicker, &QCalendarWidget::clicked, this, [this] { datePickerChanged(m_datePicker); });
    // dateChanged is also emitted when code sets the date, so only a change made while the field
    // has the focus counts as the user's. The calendar needs no such test, because its clicked
    // signal comes from the mouse alone. The time field below follows the same rule.
    connect(m_datePickerTextual, &QDateEdit::dateChanged, this, [this] {
        if (m_datePickerTextual->hasFocus())
            datePickerChanged(m_datePickerTextual);
    });
    connect(m_timePicker, &QTimeEdit::timeChanged, this, [this] {
        if (m_timePicker->hasFocus())
            timePickerChanged(m_timePicker);
    });
}

MacAddEditCommonController::~MacAddEditCommonController() = default;

void MacAddEditCommonController::showEvent(QShowEvent *event)
{
    // Set-up waits for the first show and runs once. A direct call to awakeFromNib before that
    // sets m_loaded as well, so showing the editor doesn't repeat it.
    if (!m_loaded)
        awakeFromNib();
    QWidget::showEvent(event);
}

void MacAddEditCommonController::awakeFromNib()
{
    m_loaded = true;
    const QLocale locale;
    m_datePicker->setLocale(locale);
    m_datePickerTextual->setLocale(locale);
    m_timePicker->setLocale(locale);
    // The display format is set apart from the locale, so the picker shows the same short form as
    // the time text in the form.
    m_timePicker->setDisplayFormat(locale.timeFormat(QLocale::ShortFormat));
}

bool MacAddEditCommonController::isInSheet() const
{
    // window() is the topmost widget around the editor, so this turns true only after the editor
    // has been placed in a sheet that is attached to a parent. A popover gives false, and the keys
    // and the cancel path depend on that.
    const auto *sheet = qobject_cast<const platform::ui::Sheet *>(window());
    return sheet && sheet->sheetParent();
}

// ---- Field display ----

void MacAddEditCommonController::setupDateFieldWithDate(const QDateTime &date)
{
    if (!date.isValid()) {
        m_dateTextField->setText(QStringLiteral("No Date"));
        return;
    }
    const QLocale locale;
    // Both texts come from the local time, so the day can differ from the stored one: 23:30 UTC on
    // 1 May reads as 2 May, 01:30, in a zone two hours ahead.
    const QDateTime local = date.toLocalTime();
    m_dateTextField->setText(DateFormatter::mediumDate(local, locale));
    m_timeTextField->setText(locale.toString(local.time(), QLocale::ShortFormat));
}

void MacAddEditCommonController::setupNotesFieldWithNote(const QString &note)
{
    if (!note.isEmpty())
        m_notesTextView->setPlainText(note);
}

void MacAddEditCommonController::setupNameField()
{
    // A missing person and a person with an empty display name give the same text.
    const QString name = m_detailPerson ? m_detailPerson->displayName() : QString();
    m_nameField->setText(name.isEmpty() ? QStringLiteral("No Name") : name);
}

void MacAddEditCommonController::setupTitleFieldWithString(const QString &text)
{
    // An empty string means that no title is set; the prompt then takes its place in the muted
    // colour. The prompt is display text, so the label must not be read back as the record's
    // title.
    const bool set = !text.isEmpty();
    m_titleTextField->setText(set ? text : QStringLiteral("Set Title"));
    m_titleTextField->setStyleSheet(QString::fromLatin1(set ? DisabledTextColor : PlaceholderTextColor));
}

void MacAddEditCommonController::setupLocationFieldWithLocation(const QString &locationName)
{
    const bool set = !locationName.isEmpty();
    m_locationTextField->setText(set ? locationName : QStringLiteral("Set Location"));
    m_locationTextField->setStyleSheet(QString::fromLatin1(set ? DisabledTextColor : PlaceholderTextColor));
}

// ---- Popovers ----

void MacAddEditCommonController::showPopover(Popover *popover, QWidget *content, QWidget *anchor)
{
    if (!popover)
        return;
    // The content is replaced only when it differs, so reopening a popover leaves the widget
    // inside it alone.
    if (content && popover->contentWidget() != content)
        popover->setContentWidget(content);
    popover->showRelativeTo(QRect(), anchor ? anchor : this, Popover::Edge::Top);
}

Popover *MacAddEditCommonController::createPopoverWithViewController(QWidget *controller)
{
    // The editor is the popover's parent, so a popover still open when the editor is destroyed
    // goes with it.
    auto *popover = new Popover(this);
    popover->setBehavior(Popover::Behavior::Transient);
    popover->setAnimates(true);
    popover->setContentWidget(controller);
    return popover;
}

void MacAddEditCommonController::dateButtonClicked(QWidget *sender)
{
    // Whatever is open closes first, including the other date popover, so the calendar and the
    // text field are never shown side by side from here.
    closePopovers();
    if (m_isDatePickerTextMode)
        showPopover(m_dateTextPopover, m_datePickerTextual, sender);
    else
        showPopover(m_datePopover, m_datePicker, sender);
}

void MacAddEditCommonController::timeButtonClicked(QWidget *sender)
{
    closePopovers();
    showPopover(m_timePopover, m_timePicker, sender);
}

void MacAddEditCommonController::setTitleViewController(TitlesPickerViewControllerMac *picker)
{
    m_titleViewController = picker;
}

void MacAddEditCommonController::setLocationsPicker(LocationsPickerViewControllerMac *picker)
{
    m_locationsPicker = picker;
}

void MacAddEditCommonController::titleButtonClicked(QWidget *sender)
{
    closePopovers();
    if (!m_titleViewController)
        return;
    // The height is read before the picker moves into the popover, which may resize it.
    const int viewHeight = m_titleViewController->height();
    m_titleViewController->setDelegate(this);
    // deleteLater waits for the event loop, so the picker is already the content of the new
    // popover when the old one is destroyed.
    if (m_titlesPopover)
        m_titlesPopover->deleteLater();
    m_titlesPopover = createPopoverWithViewController(m_titleViewController);
    m_titlesPopover->showRelativeTo(QRect(), sender ? sender : this, Popover::Edge::Top);
    // The limit is 70% of the content height of the first main window found. It stays 0 when there
    // is none.
    int limit = 0;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *mainWindow = qobject_cast<QMainWindow *>(top)) {
            limit = int(0.7 * mainWindow->contentsRect().height());
            break;
        }
    // The larger of the two heights is cut to the limit. With a window of 1000 the limit is 700:
    // heights 300 and 450 give 450, while 300 and 900 give 700. With no main window the result is
    // 0, and the popover keeps its own height.
    const int height = std::min(std::max(viewHeight, m_titleViewController->heightForPopover()), limit);
    m_titlesPopover->setContentSize(QSize(m_titlesPopover->width(), height > 0 ? height : m_titlesPopover->height()));
}

void MacAddEditCommonController::locationButtonClicked(QWidget *sender)
{
    closePopovers();
    if (!m_locationsPicker)
        return;
    // The picker reports to this editor from here on. As with titles, a new popover is made on
    // each press and the old one is deleted later.
    m_locationsPicker->setLocationDelegate(this);
    if (m_locationPopover)
        m_locationPopover->deleteLater();
    m_locationPopover = createPopoverWithViewController(m_locationsPicker);
    m_locationPopover->showRelativeTo(QRect(), sender ? sender : this, Popover::Edge::Top);
}

void MacAddEditCommonController::selectedAddNewLocation()
{
    if (!m_locationPopover || !m_locationsPicker)
        return;
    // The picker comes back when the user goes back from the new place.
    m_locationPopover->takeContentWidget();
    // While it is out of the popover the picker belongs to the editor, so it stays alive for
    // backButtonSelected to put back.
    m_locationsPicker->setParent(this);
    m_locationsPicker->hide();
    // The pane works in the editor's private context, so a location made there lives beside the
    // edited record and follows the same save or cancel.
    m_addLocationVC = new AddLocationViewControllerMac(AddLocationViewControllerMac::NibName, m_privateContext);
    m_addLocationVC->setDelegate(this);
    m_locationPopover->setContentWidget(m_addLocationVC);
    // Clicks outside must not close the popover while an address is typed.
    m_locationPopover->setBehavior(Popover::Behavior::ApplicationDefined);
    m_locationPopover->setContentSize(m_addLocationVC->sizeHint());
}

void MacAddEditCommonController::addedNewLocationItem(Location *location)
{
    // The popover may close on outside clicks again, since no address is being typed any more.
    if (m_locationPopover)
        m_locationPopover->setBehavior(Popover::Behavior::Transient);
    selectedLocationItem(location);
    // Handling the selection may have closed the popover already, so its state is checked
    // afterwards.
    if (m_locationPopover && m_locationPopover->isShown())
        m_locationPopover->closePopover();
}

void MacAddEditCommonController::backButtonSelected()
{
    if (!m_locationPopover || !m_locationsPicker)
        return;
    m_locationPopover->setBehavior(Popover::Behavior::Transient);
    // The address pane is used once: it is taken out before the picker returns, then deleted by
    // the event loop, because this call may come from the pane itself.
    if (QWidget *pane = m_locationPopover->takeContentWidget())
        pane->deleteLater();
    m_locationPopover->setContentWidget(m_locationsPicker);
    // The picker was hidden when the address pane replaced it, so it has to be shown again
    // explicitly.
    m_locationsPicker->show();
}

void MacAddEditCommonController::closePopovers()
{
    for (Popover *popover : {m_datePopover.data(), m_dateTextPopover.data(), m_timePopover.data(),
                             m_titlesPopover.data(), m_locationPopover.data()})
        if (popover && popover->isShown())
            popover->closePopover();
}

void MacAddEditCommonController::switchDatePickerMode()
{
    // The flag alone decides which popover the next press of the date button opens. If a date
    // popover is open now, pressing the button from code closes it and shows the other kind at the
    // same place.
    m_isDatePickerTextMode = !m_isDatePickerTextMode;
    if ((m_datePopover && m_datePopover->isShown()) || (m_dateTextPopover && m_dateTextPopover->isShown()))
        dateButtonClicked(m_datePickerButton);
}

// ---- Ending ----

void MacAddEditCommonController::saveButtonPressed(QWidget *)
{
    // This step writes nothing; it only clears the popovers away. Storing is the work of
    // saveRecordThroughMainContext, and finishSave ends the editor afterwards.
    closePopovers();
}

void MacAddEditCommonController::endSheetAndCloseWindow(int returnCode)
{
    // Outside a sheet the cast gives null and nothing happens, so callers needn't ask first. An
    // active sheet is ended with its return code before its window closes.
    if (auto *sheet = qobject_cast<platform::ui::Sheet *>(window())) {
        if (sheet->isActive())
            sheet->endSheet(returnCode);
        sheet->close();
    }
}

void MacAddEditCommonController::cancelButtonPressed(QWidget *)
{
    // Undoing comes first, while the private context and its parent are still at hand. The
    // delegate is called last, so no member is touched after it has been told; the empty optional
    // tells it that the edit was cancelled.
    discardPushedChanges();
    closePopovers();
    if (isInSheet())
        endSheetAndCloseWindow(platform::ui::ModalResponseCancel);
    if (m_delegate)
        m_delegate->finishedViewController(this, std::nullopt);
}

// ---- Saving ----

platform::store::ContextPtr MacAddEditCommonController::sharedContextOf(const platform::store::ManagedObject *object)
{
    if (!object || !object->managedObjectContext())
        return nullptr;
    // shared_from_this requires that a shared_ptr already owns the context; otherwise it throws.
    return object->managedObjectContext()->shared_from_this();
}

platform::store::ContextPtr MacAddEditCommonController::mainContext() const
{
    // The application's context wins, then the one remembered for the record, then that of the
    // person shown. The result is null when none of them exists.
    if (platform::store::ContextPtr context = appMainManagedObjectContext())
        return context;
    if (m_recordMainContext)
        return m_recordMainContext;
    return sharedContextOf(detailPerson());
}

void MacAddEditCommonController::setUpPrivateContext(const QString &name)
{
    const platform::store::ContextPtr parentContext = mainContext();
    auto context = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
    // The parent must be set before the first save, because saveRecordThroughMainContext fetches
    // it from the context and reports failure without one.
    context->setParentContext(parentContext);
    context->setName(name);
    setPrivateContext(context);
}

bool MacAddEditCommonController::saveRecordThroughMainContext(bool adding, bool dateChanged, QVariantMap &result,
                                                              platform::core::QDError &error)
{
    const platform::store::ContextPtr context = privateContext();
    const platform::store::ContextPtr parentContext = context->parentContext();
    // The first save only moves the changes into the parent context. It also triggers
    // rememberPushedChanges, so the IDs are noted before the parent is saved.
    if (!context->save(&error))
        return false;
    if (!parentContext)
        return false;
    bool saved = false;
    parentContext->performAndWait([&] {
        // If this save fails, the lists are kept: the changes now sit unsaved in the parent, and a
        // later cancel needs the IDs to take them out.
        if (!parentContext->save(&error))
            return;
        saved = true;
        {
            // The changes are stored now, so a later cancel must not undo them.
            std::lock_guard lock(m_pushedMutex);
            m_pushedInserted.clear();
            m_pushedChanged.clear();
        }
        // The edited record belongs to the private context, so its counterpart in the parent is
        // looked up by ID. A new record is reported only once that counterpart has a permanent ID.
        platform::store::ManagedObject *stored = parentContext->objectWithID(editedRecord()->objectID());
        if (adding) {
            if (stored && !stored->objectID().isTemporaryID())
                result.insert(AddKey, QVariant::fromValue(stored->objectID()));
        } else if (dateChanged && stored) {
            // An edit is reported only if the date changed; after any other edit the result stays
            // empty although the save succeeded.
            result.insert(EditKey, QVariant::fromValue(stored->objectID()));
        }
    });
    return saved;
}

void MacAddEditCommonController::showSaveFailure(const QString &reason)
{
    // The editor stays open with its input, so the user can try again or cancel. The sheet hangs
    // on the window that holds the editor.
    platform::ui::AlertSpec alert;
    alert.messageText = QStringLiteral("Unable to save");
    alert.informativeText = reason;
    platform::ui::AlertPresenter::shared().beginSheet(alert, window());
}

void MacAddEditCommonController::finishSave(const QVariantMap &result)
{
    // The result is a map even when it holds no key, which lets the delegate tell a save from a
    // cancel. The sheet closes before the delegate is called.
    m_result = result;
    endSheetAndCloseWindow(platform::ui::ModalResponseOK);
    if (m_delegate)
        m_delegate->finishedViewController(this, result);
}

void MacAddEditCommonController::setPrivateContext(platform::store::ContextPtr context)
{
    // The old observer goes first, so that a late save of the former context can't refill the
    // lists after they are cleared. Their IDs concern that context's parent and mean nothing for
    // the new one.
    m_pushObserver.reset();
    {
        std::lock_guard lock(m_pushedMutex);
        m_pushedInserted.clear();
        m_pushedChanged.clear();
    }
    m_privateContext = std::move(context);
    if (!m_privateContext)
        return;
    // The observer is tied to this one context, so saves of other contexts don't end up in the
    // lists. It captures this, so it must not outlive the controller.
    m_pushObserver = platform::core::ScopedObserver(
        platform::store::ManagedObjectContextDidSaveNotification, m_privateContext.get(),
        [this](const platform::core::Notification &notification) { rememberPushedChanges(notification); });
}

void MacAddEditCommonController::rememberPushedChanges(const platform::core::Notification &notification)
{
    const std::shared_ptr<const platform::store::SaveChanges> changes =
        platform::store::SaveChanges::fromNotification(notification);
    if (!changes)
        return;
    std::lock_guard lock(m_pushedMutex);
    const auto note = [](QList<platform::store::ManagedObjectID> &list, const platform::store::ObjectChange &change) {
        // An object can be known under a new and a previous ID, so both are noted. Null IDs and
        // ones already listed are skipped, which keeps the lists free of duplicates over several
        // saves.
        for (const platform::store::ManagedObjectID &id : {change.objectID, change.previousID})
            if (!id.isNull() && !list.contains(id))
                list << id;
    };
    // Insertions are noted first, because the loop below leaves out objects that are already in
    // that list. If one save inserts A and the next updates A and B, A stays under inserted and
    // only B goes under changed, so a cancel deletes A and refreshes B.
    for (const platform::store::ObjectChange &change : changes->inserted)
        note(m_pushedInserted, change);
    for (const auto *kind : {&changes->updated, &changes->deleted})
        for (const platform::store::ObjectChange &change : *kind)
            if (!m_pushedInserted.contains(change.objectID))
                note(m_pushedChanged, change);
}

void MacAddEditCommonController::discardPushedChanges()
{
    // Swapping empties the members, so a second cancel finds nothing to undo. It also frees the
    // mutex before the wait on the parent context, where holding it could block a save that wants
    // to note its IDs.
    QList<platform::store::ManagedObjectID> inserted, changed;
    {
        std::lock_guard lock(m_pushedMutex);
        inserted.swap(m_pushedInserted);
        changed.swap(m_pushedChanged);
    }
    const platform::store::ContextPtr parentContext = privateContext() ? privateContext()->parentContext() : nullptr;
    if (!parentContext || (inserted.isEmpty() && changed.isEmpty()))
        return;
    // This touches only objects the parent has registered and doesn't save the parent. Objects
    // that existed before are refreshed, and those the edit added are deleted.
    parentContext->performAndWait([&] {
        for (const platform::store::ManagedObjectID &id : std::as_const(changed))
            if (platform::store::ManagedObject *object = parentContext->objectRegisteredForID(id))
                parentContext->refreshObject(object, false);
        // The same object may be listed under two IDs; the isDeleted test passes over it the
        // second time.
        for (const platform::store::ManagedObjectID &id : std::as_const(inserted))
            if (platform::store::ManagedObject *object = parentContext->objectRegisteredForID(id);
                object && !object->isDeleted() && object->managedObjectContext())
                parentContext->deleteObject(object);
        parentContext->processPendingChanges();
    });
}

// ---- Keys ----

void MacAddEditCommonController::rightKeyWasPressed()
{
    // Stepping through the list works only in a popover. In a sheet the key is still swallowed by
    // the view but does nothing.
    if (!isInSheet() && m_delegate)
        m_delegate->rightButtonCalledInPopoverController(this);
}

void MacAddEditCommonController::leftKeyWasPressed()
{
    if (!isInSheet() && m_delegate)
        m_delegate->leftButtonCalledInPopoverController(this);
}

void MacAddEditCommonController::spaceBarPressed()
{
    // In a popover Space closes the editor as Cancel does, which includes undoing changes left
    // over from a failed save. In a sheet it has no effect, so an edit there isn't dropped by one
    // key press.
    if (!isInSheet())
        cancelButtonPressed(nullptr);
}
