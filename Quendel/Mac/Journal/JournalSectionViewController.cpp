/*
 * Runs one journal section: a titles sidebar beside a list of records grouped under headers. Rows
 * travel from the data source through QDListItemModel to the outline, where JournalRowDelegate
 * paints them. Filters are stored one by one as predicates, and applyFilters hands their
 * combination to the source. Commands find their row through targetIndex and turn it into a record
 * with recordAt, which rejects headers. What differs between sections comes from m_setup and from
 * helpers such as factsOf and makeEditor. loadView has to build the model before the block posted
 * by awakeFromNib runs, as that block connects the source to it.
 */
#include "Mac/Journal/JournalSectionViewController.h"

#include "Mac/Journal/MacAddEditLogsViewController.h"

#include "AppDelegate.h"
#include "Classes/EmailHandoff.h"
#include "Mac/Contacts/AddContactWindowController.h"
#include "Mac/Journal/JournalRowActions.h"
#include "Mac/Journal/QDListItemModel.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/Person.h"

#include "platform/core/Dispatch.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreNotifications.h"
#include "platform/ui/Popover.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QVBoxLayout>

using platform::store::ManagedObject;
using platform::store::Predicate;

JournalSectionViewController::JournalSectionViewController(Setup setup, std::unique_ptr<QDListDataSource> source,
                                                           ContextPtr context, QWidget *parent)
    : MainWindowManagerViewController(setup.nibName, std::move(context), parent),
      m_setup(std::move(setup)),
      m_source(std::move(source))
{
    // The parameter has been moved from by now, so the body reads m_setup. The base class could
    // still use `setup` because bases are initialised before members.
    setObjectName(m_setup.nibName);
    setWindowTitle(m_setup.windowTitle);
}

JournalSectionViewController::~JournalSectionViewController()
{
    // Listeners go first, so that no group notice arrives during destruction. The source is then
    // detached from the model while both exist: the source goes with the members, the model later
    // with the child objects.
    m_listeners.clear();
    if (m_source)
        m_source->setDelegate(nullptr);
}

void JournalSectionViewController::loadView()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_sidebar = new TitlesSidebarController(m_setup.titleEntity, managedObjectContext(), this);
    m_sidebar->setDelegate(this);
    m_sidebar->setMinimumWidth(220);
    m_sidebar->setMaximumWidth(300);
    layout->addWidget(m_sidebar);

    auto *mainOuterView = new QWidget(this);
    mainOuterView->setObjectName(QStringLiteral("mainOuterView"));
    auto *main = new QVBoxLayout(mainOuterView);
    main->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mainOuterView, 1);

    m_outline = new CustomNSOutlineViewWithDelegates(mainOuterView);
    m_outline->setObjectName(m_setup.outlineName);
    m_outline->setAccessibleName(m_setup.listName);
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    // The user cannot open or close sections, so code must expand them whenever they appear; see
    // updatedSourceObjects and the insert and move handlers.
    m_outline->setItemsExpandable(false);
    // Headers, short rows and long rows differ in height, so the view must ask for each row's
    // height.
    m_outline->setUniformRowHeights(false);
    m_outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // This is the outline's own callback delegate, separate from the Qt item delegate set further
    // down, which paints the rows.
    m_outline->setDelegate(this);
    m_model = new QDListItemModel(m_source.get(), this);
    m_model->setRoleAliases(CustomNSOutlineView::ItemIsTitleRole, -1);
    // The plain text of a row. With everything present it reads "date · name · title" and has the
    // note on a second line; a missing name or title is left out together with its separator.
    m_model->setRowText([this](const CommonListData &row) {
        ManagedObject *record = row.dataObject();
        if (!isRecord(record))
            return QString();
        const RecordFacts facts = factsOf(record);
        QStringList parts{JournalRowDelegate::rowDateText(facts.date)};
        if (facts.person && !facts.person->displayName().isEmpty())
            parts << facts.person->displayName();
        if (!facts.title.isEmpty())
            parts << facts.title;
        QString text = parts.join(QStringLiteral(" \u00b7 "));
        if (!facts.note.isEmpty())
            text += QLatin1Char('\n') + facts.note;
        return text;
    });
    m_model->setRowHeight([this](const QModelIndex &index) { return heightOfRowByItem(index); });
    configureListModel(m_model);
    m_model->setForwardDelegate(this);
    // Attached only after the text, height and configuration callbacks are in place, because the
    // view may ask for rows as soon as it has a model.
    m_outline->setModel(m_model);
    // Rows are drawn across the whole width, so the tree leaves no indentation.
    m_outline->setIndentation(0);
    m_rowDelegate = new JournalRowDelegate(m_setup.rowKind, m_outline);
    // The handler makes the contact's name clickable; the delegate ignores clicks on the name
    // without one.
    m_rowDelegate->setNameButtonHandler([this](const QModelIndex &index) { showContactPage(index); });
    m_outline->setItemDelegate(m_rowDelegate);
    main->addWidget(m_outline);
    m_filler = new PlainTextLabel(m_setup.fillerText, mainOuterView);
    m_filler->setObjectName(QStringLiteral("fillerText"));
    m_filler->setAlignment(Qt::AlignCenter);
    m_filler->hide();
    main->addWidget(m_filler);
    setFillerTextView(m_filler);

    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("cellContextMenu"));
    menu->setAccessibleName(m_setup.menuName);
    // The menu is built once. Its commands look up the target row when they are chosen, not here.
    QAction *contact = menu->addAction(QStringLiteral("Show Contact"), this, [this] { showContactPage(targetIndex()); });
    QAction *reassign = menu->addAction(QStringLiteral("Reassign"), this, [this] { reassignMenuItemSelected(); });
    QAction *clone = menu->addAction(QStringLiteral("Clone"), this, [this] { cloneObject(nullptr); });
    // Email is added in exactly one of two places, before or after Delete, so the pointer is set
    // by the time the handler below captures it.
    QAction *email = nullptr;
    if (!m_setup.emailLastInMenu)
        email = menu->addAction(QStringLiteral("Email"), this, [this] { emailMenuItemSelected(); });
    QAction *remove = menu->addAction(QStringLiteral("Delete"), this, [this] { performDelete(nullptr); });
    if (m_setup.emailLastInMenu)
        email = menu->addAction(QStringLiteral("Email"), this, [this] { emailMenuItemSelected(); });
    m_outline->setMenu(menu);
    m_outline->viewport()->installEventFilter(this);
    // The commands need a record, so all five are disabled when the target is a header or there is
    // no row.
    connect(menu, &QMenu::aboutToShow, this, [this, contact, reassign, clone, email, remove] {
        const bool onRecord = recordAt(targetIndex()) != nullptr;
        for (QAction *action : {contact, reassign, clone, email, remove})
            action->setEnabled(onRecord);
    });
    // The menu hides before the chosen command is triggered. Clearing the index at once would make
    // the command lose the row that was clicked, so the reset waits for the event loop.
    connect(menu, &QMenu::aboutToHide, this,
            [this] { QMetaObject::invokeMethod(this, [this] { m_clickedIndex = QModelIndex(); }, Qt::QueuedConnection); });
    connect(m_outline, &QAbstractItemView::doubleClicked, this, &JournalSectionViewController::doubleClickAction);
    // A row whose record changed in place (a new date in the same section) shows its new texts.
    if (managedObjectContext())
        m_didSaveObserver = platform::core::ScopedObserver(
            platform::store::ManagedObjectContextDidSaveNotification, managedObjectContext().get(),
            [this](const platform::core::Notification &) { m_outline->viewport()->update(); });
}

bool JournalSectionViewController::eventFilter(QObject *watched, QEvent *event)
{
    // The row under the mouse is the one the menu's commands act on, and it becomes the selected row.
    if (m_outline && watched == m_outline->viewport() && event->type() == QEvent::ContextMenu) {
        // A right click on a header or on empty space is remembered too, but it leaves the
        // selection as it was.
        m_clickedIndex = m_outline->indexAt(static_cast<QContextMenuEvent *>(event)->pos());
        if (recordAt(m_clickedIndex))
            m_outline->selectionModel()->setCurrentIndex(m_clickedIndex, QItemSelectionModel::ClearAndSelect
                                                                             | QItemSelectionModel::Rows);
    }
    return MainWindowManagerViewController::eventFilter(watched, event);
}

void JournalSectionViewController::awakeFromNib()
{
    // A second call would register a second group listener and start the source again.
    if (m_observing)
        return;
    m_observing = true;
    QPointer<JournalSectionViewController> self(this);
    // The application delegate passes the restore notices on to every section; a group chosen at any time
    // comes here.
    m_listeners.emplace_back(GroupChangeNotification, nullptr, [self](const platform::core::Notification &n) {
        // The notice is handled in a later turn of the main queue, by which time the section may
        // be gone; hence the guarded pointer.
        platform::core::dispatchAsyncMain([self, n] {
            if (self)
                self->groupChangedNotification(n);
        });
    });
    platform::core::dispatchAsyncMain([self] {
        if (!self || !self->m_source)
            return;
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("MainWindowLoad"),
                                                               {{QStringLiteral("Page"), self->m_setup.loadPageName}});
        // The model must be the delegate before the source starts observing, or the first results
        // would have no receiver. m_model is read when this block runs, not when it is posted.
        self->m_source->setDelegate(self->m_model);
        self->m_source->initializeObserver();
    });
}

ManagedObject *JournalSectionViewController::recordAt(const QModelIndex &index) const
{
    CommonListData *item = m_model ? m_model->itemForIndex(index) : nullptr;
    // The common gate for all commands: null for an invalid index, a section header or an object
    // that isRecord refuses. It also gives null before loadView has made the model.
    return item && !item->isGroup() && isRecord(item->dataObject()) ? item->dataObject() : nullptr;
}

QModelIndex JournalSectionViewController::targetIndex() const
{
    // m_clickedIndex is set by eventFilter on a right click and cleared after the menu hides; the
    // choice between it and the selection is made in the model class.
    return QDListItemModel::clickedOrSelectedRow(m_outline, m_clickedIndex);
}

int JournalSectionViewController::heightOfRowByItem(const QModelIndex &index) const
{
    CommonListData *item = m_model->itemForIndex(index);
    if (!item || item->isGroup())
        return HeaderRowHeight;
    ManagedObject *record = recordAt(index);
    const QString note = record ? factsOf(record).note : QString();
    // The note is measured against the viewport less the room the row uses for other things: a
    // viewport of 600 with an inset of 100 leaves 500. The result thus depends on the width at the
    // time of asking.
    return QDListItemModel::noteNeedsLongRow(note, font(), m_outline->viewport()->width() - m_setup.noteWidthInset)
               ? LongRowHeight
               : ShortRowHeight;
}

// ---- Filters ----

void JournalSectionViewController::applyFilters()
{
    m_source->setPredicateAndUpdateList(combinedFilterPredicate());
}

void JournalSectionViewController::searchResultsWithString(const QString &text)
{
    // An empty search text removes the search filter; the other filters stay in force.
    if (text.isEmpty())
        setSearchPredicate(std::nullopt);
    else
        setSearchPredicate(m_source->baseSearchPredicateWithSearch(text));
    applyFilters();
}

void JournalSectionViewController::selectedDateRangeWithStartDate(const QDateTime &start, const QDateTime &end)
{
    // Three cases: two valid dates set the range, one valid date only drops the date filter, and
    // no valid date drops the title filter as well.
    if (start.isValid() && end.isValid()) {
        // Both bounds are left out.
        setDateFilterPredicate(
            Predicate::andOf({Predicate::greater(m_setup.dateKey, start), Predicate::less(m_setup.dateKey, end)}));
    } else {
        setDateFilterPredicate(std::nullopt);
        if (!start.isValid() && !end.isValid())
            setTitleFilterPredicate(std::nullopt);
    }
    applyFilters();
}

void JournalSectionViewController::selectedTitle(ManagedObject *title)
{
    // A null title means every title, so the filter is removed instead of comparing with null.
    if (title)
        setTitleFilterPredicate(Predicate::equal(m_setup.titleKey, title));
    else
        setTitleFilterPredicate(std::nullopt);
    applyFilters();
}

void JournalSectionViewController::groupChangedNotification(const platform::core::Notification &notification)
{
    // The false argument means that a private group which cannot be found filters out everyone
    // here. An empty result removes the contacts filter.
    setContactsFilterPredicate(JournalRowActions::contactsFilterForGroupChange(*this, notification, false));
    applyFilters();
}

void JournalSectionViewController::prepareForDBRestore(const platform::core::Notification &)
{
    // The selection goes first, while its rows still have records behind them.
    if (m_outline && m_outline->selectionModel())
        m_outline->selectionModel()->clear();
    setDateFilterPredicate(std::nullopt);
    // The title predicate refers to a title object from the context given up below, so it cannot
    // be kept across the restore.
    setTitleFilterPredicate(std::nullopt);
    setSearchPredicate(std::nullopt);
    setManagedObjectContext(nullptr);
    if (m_sidebar)
        m_sidebar->prepareForDBRestore();
}

void JournalSectionViewController::databaseRestoredNotification(const platform::core::Notification &notification)
{
    // The notice's sender is taken to be the new context, so this slot may only be connected to
    // notices that carry a context or null. shared_from_this also requires that the context is
    // already held by a shared pointer.
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    if (!context)
        return;
    setManagedObjectContext(context->shared_from_this());
    if (m_sidebar)
        m_sidebar->databaseRestored(managedObjectContext());
}

// ---- List changes ----

void JournalSectionViewController::refreshFillerText()
{
    // The filler stands for a list that has no records at all. When a filter merely finds nothing,
    // the empty outline stays on show.
    const bool empty = m_source->arrangedObjects().isEmpty() && !combinedFilterPredicate().has_value();
    m_filler->setVisible(empty);
    m_outline->setVisible(!empty);
    setShowingFillerText(empty);
}

void JournalSectionViewController::updatedSourceObjects()
{
    refreshFillerText();
    m_outline->expandAll();
}

void JournalSectionViewController::insertedNewSectionToSource(CommonListData *header, qint64)
{
    // The first section to arrive ends the filler. It is updated before the expansion so that the
    // outline is visible again.
    if (showingFillerText())
        refreshFillerText();
    m_outline->expand(m_model->indexForItem(header));
}

void JournalSectionViewController::moveObjectFromSection(CommonListData *, CommonListData *toHeader, qint64, qint64,
                                                         qint64, qint64)
{
    // Opens the receiving section so that the moved row can be seen there.
    m_outline->expand(m_model->indexForItem(toHeader));
}

void JournalSectionViewController::deselectOutlineView()
{
    // clearSelection keeps the current index, unlike the clear() used before a restore, so
    // stepping to a neighbouring row still has a starting point.
    if (m_outline && m_outline->selectionModel())
        m_outline->selectionModel()->clearSelection();
}

// ---- Editor ----

void JournalSectionViewController::doubleClickAction(const QModelIndex &index)
{
    if (recordAt(index))
        displayPopoverWithItem(index, true);
}

void JournalSectionViewController::displayPopoverWithItem(const QModelIndex &index, bool replaceExistingPopover)
{
    ManagedObject *record = recordAt(index);
    if (!record)
        return;
    // The editor gets its person and delegate before awakeFromNib, which may rely on both. It is
    // created while the old popover is still open.
    MacAddEditCommonController *editor = makeEditor(record, false);
    editor->setDetailPerson(factsOf(record).person);
    editor->setDelegate(this);
    editor->awakeFromNib();
    if (replaceExistingPopover && contentPopover() && contentPopover()->isShown())
        contentPopover()->closePopover();
    // showBesideRow calls this back once the row is selected and scrolled into view. It also makes
    // the row current, which is where the left and right buttons start from.
    JournalRowActions::showBesideRow(m_outline, index, [&] {
        platform::ui::Popover *popover = createPopoverWithViewController(editor);
        setContentPopover(popover);
        return popover;
    });
}

void JournalSectionViewController::finishedViewController(MacAddEditCommonController *,
                                                          const std::optional<QVariantMap> &changes)
{
    // The popover closes however the editing ended; absent changes only skip the review question.
    if (contentPopover() && contentPopover()->isShown())
        contentPopover()->closePopover();
    // A log saved often enough asks once for a review.
    if (changes && changes->contains(MacAddEditLogsViewController::ReviewNagKey)) {
        if (AppDelegate *delegate = AppDelegate::instance())
            delegate->showReviewNagMac();
    }
}

QModelIndex JournalSectionViewController::adjacentDataRow(int direction) const
{
    const QItemSelectionModel *selection = m_outline->selectionModel();
    // A direction of +1 gives the following record row and -1 the preceding one, counted from the
    // current index.
    return m_model->adjacentDataRow(selection ? selection->currentIndex() : QModelIndex(), direction);
}

void JournalSectionViewController::rightButtonCalledInPopoverController(MacAddEditCommonController *)
{
    const QModelIndex next = adjacentDataRow(+1);
    // At the end of the list the index is invalid, and the popover on show simply stays.
    if (next.isValid())
        displayPopoverWithItem(next, true);
}

void JournalSectionViewController::leftButtonCalledInPopoverController(MacAddEditCommonController *)
{
    const QModelIndex previous = adjacentDataRow(-1);
    if (previous.isValid())
        displayPopoverWithItem(previous, true);
}

void JournalSectionViewController::popoverDidClose(platform::ui::Popover *)
{
    // Closing the picker without a choice drops the pending reassignment, so a later pick does not
    // change that record.
    m_reassignObject = nullptr;
}

void JournalSectionViewController::spaceBarPressedWithEvent(QKeyEvent *event)
{
    // The keypad flag is masked out and does not count as a modifier. With any other modifier the
    // event is ignored, so it can travel on to the parent.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier) {
        event->ignore();
        return;
    }
    // The space bar works as a toggle: it closes an open popover, and otherwise opens the editor
    // for the target row.
    if (contentPopover() && contentPopover()->isShown()) {
        contentPopover()->closePopover();
        return;
    }
    doubleClickAction(targetIndex());
}

void JournalSectionViewController::openSheet(QWidget *editor)
{
    JournalRowActions::openEditorSheet(this, editor, m_addWindowController);
}

void JournalSectionViewController::openEditor(ManagedObject *record, bool isClone, Person *person)
{
    // A null record asks for a new entry for the given person; a record with isClone set serves as
    // the pattern for a copy.
    MacAddEditCommonController *editor = makeEditor(record, isClone);
    editor->setDetailPerson(person);
    editor->setDelegate(this);
    editor->awakeFromNib();
    openSheet(editor);
}

void JournalSectionViewController::cloneObject(QObject *)
{
    if (ManagedObject *record = recordAt(targetIndex()))
        openEditor(record, true, factsOf(record).person);
}

// ---- Adding and reassigning through the contact picker ----

void JournalSectionViewController::showContactPicker(const QRect &rect, QWidget *anchor, platform::ui::Popover::Edge edge)
{
    // The section is passed twice: once as the owner of the popover and once as the delegate that
    // receives the picked contacts.
    JournalRowActions::showContactPicker(this, this, rect, anchor, edge);
}

void JournalSectionViewController::newRecordButtonPressed(QWidget *sender)
{
    // Forgets an unfinished reassignment; finishedSelectPopoverController creates a new record
    // only when this is null.
    m_reassignObject = nullptr;
    showContactPicker(QRect(), sender ? sender : this, platform::ui::Popover::Edge::Bottom);
}

void JournalSectionViewController::reassignMenuItemSelected()
{
    const QModelIndex index = targetIndex();
    ManagedObject *record = recordAt(index);
    if (!record)
        return;
    showContactPicker(m_outline->visualRect(index), m_outline->viewport(), platform::ui::Popover::Edge::Right);
    // Set after the picker is shown, not before: showing it first closes the open popover, and
    // that can reach popoverDidClose, which clears this field.
    m_reassignObject = record;
}

void JournalSectionViewController::finishedSelectPopoverController(SelectContactsViewControllerMac *,
                                                                   const QList<platform::store::ManagedObjectID> &ids,
                                                                   bool)
{
    // Without a choice, a context or a matching person, nothing changes and the picker stays open.
    // Only the first id is used, even if several were picked.
    if (ids.isEmpty() || !managedObjectContext())
        return;
    auto *person = dynamic_cast<Person *>(managedObjectContext()->existingObjectWithID(ids.first()));
    if (!person)
        return;
    if (ManagedObject *record = m_reassignObject) {
        // Cleared before the person is changed and saved; the local variable keeps the record for
        // the rest of this branch.
        m_reassignObject = nullptr;
        setPersonOf(record, person);
        if (person->managedObjectContext())
            person->managedObjectContext()->save();
        if (contentPopover() && contentPopover()->isShown())
            contentPopover()->closePopover();
        return;
    }
    // The picker is closed before the editor's sheet opens, so the two are not on show together.
    if (contentPopover() && contentPopover()->isShown())
        contentPopover()->closePopover();
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(m_setup.addEventName,
                                                           {{QStringLiteral("Page"), m_setup.addEventPage}});
    openEditor(nullptr, false, person);
}

void JournalSectionViewController::emailMenuItemSelected()
{
    ManagedObject *record = recordAt(targetIndex());
    if (!record)
        return;
    QString body;
    addRecordToEmailBody(record, body);
    Person *person = factsOf(record).person;
    // A record without a person leaves the name in the subject empty.
    EmailHandoff::sendEmail(m_setup.emailSubjectFormat.arg(person ? person->displayName() : QString()), body, {}, {},
                            true, false);
}

void JournalSectionViewController::showContactPage(const QModelIndex &index)
{
    ManagedObject *record = recordAt(index);
    Person *person = record ? factsOf(record).person : nullptr;
    // Reached from the menu as well as from the name button, so a header or a record without a
    // contact must end here.
    if (!person)
        return;
    if (AppDelegate *delegate = AppDelegate::instance())
        delegate->switchToContactsPageWithPerson(person, m_setup.contactPageTab);
}

// ---- Delete ----

void JournalSectionViewController::deleteRecord(const QModelIndex &index)
{
    // The record is looked up again at the moment of deletion. If its row disappeared while the
    // question was open, the index is invalid and nothing is deleted.
    ManagedObject *record = recordAt(index);
    if (!record || !record->managedObjectContext())
        return;
    // deleteObject only marks the record in its context; the save that follows makes the deletion
    // lasting.
    record->managedObjectContext()->deleteObject(record);
    saveContext();
}

void JournalSectionViewController::performDelete(QObject *)
{
    // The answer may come much later, so a persistent index follows the row as the list changes.
    const QPersistentModelIndex index(targetIndex());
    if (!recordAt(index))
        return;
    QPointer<JournalSectionViewController> self(this);
    JournalRowActions::confirmDelete(this, m_setup.recordNoun, m_setup.deleteDefaultsKey, [self, index] {
        if (self)
            self->deleteRecord(index);
    });
}
