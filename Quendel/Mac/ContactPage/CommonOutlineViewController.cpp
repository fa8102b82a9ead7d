/*
 * Shows a contact's records as rows under section titles in an outline view and runs the context
 * menu commands on them. The rows come either from the built-in item model, filled through
 * appendSection and appendRow, or from a list data source attached with showListDataSource; both
 * use the same roles for the title mark and the record, so the commands work on either. A command
 * finds its record through targetRow, which prefers the row under the context menu to the
 * selection. Attach the source before awakeFromNib, which starts its observer a turn of the main
 * queue later.
 */
#include "Mac/ContactPage/CommonOutlineViewController.h"

#include "Mac/Journal/JournalRowDelegate.h"

#include "Classes/EmailHandoff.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Classes/ToDo_Category.h"
#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/ToDo.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Journal/QDListItemModel.h"
#include "Classes/QDListDataSource.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "QuendelKit/Entities/Person.h"
#include "platform/core/Dispatch.h"

#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QStandardItemModel>
#include <QVBoxLayout>

// shared_from_this needs a context that is already owned by a shared pointer. The result keeps the
// context alive for the caller, independent of the person.
std::shared_ptr<platform::store::ManagedObjectContext> CommonOutlineViewController::contextOf(Person *person)
{
    if (!person || !person->managedObjectContext())
        return nullptr;
    return person->managedObjectContext()->shared_from_this();
}

CommonOutlineViewController::CommonOutlineViewController(const QString &nibName, Person *person, QWidget *parent)
    : CommonListViewMac(nibName, person, parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_outlineView = new CustomNSOutlineView(this);
    m_outlineView->setObjectName(QStringLiteral("outlineView"));
    m_outlineView->setHeaderHidden(true);
    m_outlineView->setRootIsDecorated(false);
    // This stops the user from folding sections; expandAll in updatedSourceObjects still opens
    // them from code.
    m_outlineView->setItemsExpandable(false);
    m_outlineView->setUniformRowHeights(false);
    m_outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_model = new QStandardItemModel(this);
    m_outlineView->setModel(m_model);
    m_outlineView->setDelegate(this);
    layout->addWidget(m_outlineView);
    setScrollView(m_outlineView);
}

CommonOutlineViewController::~CommonOutlineViewController() = default;

void CommonOutlineViewController::awakeFromNib()
{
    // awakeFromNib may run more than once, and the unique connection keeps a double click from
    // being handled twice.
    connect(m_outlineView, &QAbstractItemView::doubleClicked, this, &CommonOutlineViewController::doubleClickAction,
            Qt::UniqueConnection);
    CommonListViewMac::awakeFromNib();
    // When the source, the person or the context is still absent, the flag stays unset, so a later
    // call can finish the set-up.
    if (!m_listSource || m_loadedArrayController || !detailPerson() || !detailPerson()->managedObjectContext())
        return;
    m_loadedArrayController = true;
    // The pane may be destroyed, or the source detached, before the block runs; both are checked
    // again inside.
    QPointer<CommonOutlineViewController> self(this);
    platform::core::dispatchAsyncMain([self] {
        if (!self || !self->m_listSource)
            return;
        // The delegate is set before the observer starts, so the model is in place for the first
        // changes reported.
        self->m_listSource->setDelegate(self->m_listSourceModel);
        self->m_listSource->initializeObserver();
    });
}

// A title is enabled but not selectable, so it is drawn normally while the selection passes it by.
// The model owns the returned item, which serves as the section argument of appendRow.
QStandardItem *CommonOutlineViewController::appendSection(const QString &title)
{
    auto *item = new QStandardItem(title);
    item->setData(true, CustomNSOutlineView::ItemIsTitleRole);
    item->setFlags(Qt::ItemIsEnabled);
    item->setSizeHint(QSize(0, HeaderRowHeight));
    m_model->appendRow(item);
    return item;
}

QStandardItem *CommonOutlineViewController::appendRow(QStandardItem *section, const QString &text,
                                                      platform::store::ManagedObject *record)
{
    auto *item = new QStandardItem(text);
    // Stored as a plain pointer: the item neither owns the record nor keeps it alive.
    item->setData(QVariant::fromValue(record), DataObjectRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setSizeHint(QSize(0, DataRowHeight));
    section->appendRow(item);
    return item;
}

bool CommonOutlineViewController::isGroupItem(const QModelIndex &index)
{
    // An index without the role gives an empty variant, which reads as false, so unmarked rows
    // count as data rows.
    return index.data(CustomNSOutlineView::ItemIsTitleRole).toBool();
}

int CommonOutlineViewController::heightOfRowByItem(const QModelIndex &index) const
{
    return isGroupItem(index) ? HeaderRowHeight : DataRowHeight;
}

// Gives the row a command acts on, or -1 for none. With the menu opened on row 3 while row 5 is
// selected, the answer is 3.
int CommonOutlineViewController::targetRow() const
{
    if (m_clickedRow >= 0)
        return m_clickedRow;
    const QModelIndex current =
        m_outlineView->selectionModel() ? m_outlineView->selectionModel()->currentIndex() : QModelIndex();
    // Qt keeps a current index even after its row was deselected, so being current is not enough
    // to be a target.
    if (!m_outlineView->selectionModel() || !m_outlineView->selectionModel()->isSelected(current))
        return -1;
    return m_outlineView->rowForIndex(current);
}

void CommonOutlineViewController::deleteSelectedRow()
{
    const int row = targetRow();
    if (row < 0)
        return;
    const QModelIndex index = m_outlineView->indexForRow(row);
    if (!index.isValid())
        return;
    auto *record = index.data(DataObjectRole).value<platform::store::ManagedObject *>();
    if (record && record->managedObjectContext()) {
        // Taken before the deletion, so that save and rollback need not go through the deleted
        // record.
        platform::store::ManagedObjectContext *context = record->managedObjectContext();
        context->deleteObject(record);
        platform::core::QDError error;
        if (!context->save(&error)) {
            // Nothing stays half-deleted, waiting for the next save: the record comes back and is listed again.
            context->rollback();
            refetchList();
            QDAlertDisplayMac::sharedAlert()->showAlertWithError(error);
        }
    }
    checkIfDeletedLastRow();
}

void CommonOutlineViewController::emailMenuItemSelected()
{
    const int row = targetRow();
    if (row < 0)
        return;
    const QModelIndex index = m_outlineView->indexForRow(row);
    auto *record = index.isValid() ? index.data(DataObjectRole).value<platform::store::ManagedObject *>() : nullptr;
    QString body;
    QString subject;
    // The record's class decides who writes the body and which subject is used; other records, and
    // rows without one, send nothing. A missing person leaves the name out, as in "Quendel Log -
    // ".
    if (auto *log = dynamic_cast<Log *>(record)) {
        log->addLogToEmailBody(body);
        subject = QStringLiteral("Quendel Log - %1").arg(log->person() ? log->person()->displayName() : QString());
    } else if (auto *todo = dynamic_cast<ToDo *>(record)) {
        ToDo_Category::addTodoToEmailBody(*todo, body);
        subject = QStringLiteral("Quendel ToDo - %1").arg(todo->person() ? todo->person()->displayName() : QString());
    } else {
        return;
    }
    EmailHandoff::sendEmail(subject, body, {}, {}, true, false);
}

bool CommonOutlineViewController::validateMenuItem(QAction *item) const
{
    // Actions that don't belong to this pane's menu are not judged here and stay enabled.
    if (!item || !contextMenu() || !contextMenu()->actions().contains(item))
        return true;
    if (item == m_reassignAction && !canReassignRecords())
        return false;
    if (item == m_cloneAction && !canCloneRecords())
        return false;
    const int row = targetRow();
    if (row < 0)
        return false;
    const QModelIndex index = m_outlineView->indexForRow(row);
    // Section titles are rows too, but carry no record to act on.
    return index.isValid() && !isGroupItem(index);
}

void CommonOutlineViewController::validateContextMenu()
{
    if (!contextMenu())
        return;
    for (QAction *action : contextMenu()->actions())
        action->setEnabled(validateMenuItem(action));
}

void CommonOutlineViewController::setupContextMenu()
{
    // A menu that is already set is kept, which also keeps the connections below from being made
    // twice.
    if (contextMenu())
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("contextMenu"));
    menu->setAccessibleName(QStringLiteral("Record menu"));
    // The actions are kept in members because validateMenuItem recognises Clone and Reassign by
    // pointer.
    m_cloneAction = menu->addAction(QStringLiteral("Clone"), this, [this] { cloneMenuItemSelected(); });
    m_deleteAction = menu->addAction(QStringLiteral("Delete"), this, [this] { deleteSelectedRow(); });
    menu->addSeparator();
    m_emailAction = menu->addAction(QStringLiteral("Email"), this, [this] { emailMenuItemSelected(); });
    m_reassignAction = menu->addAction(QStringLiteral("Reassign"), this, [this] { reassignMenuItemSelected(); });
    setContextMenu(menu);
    m_outlineView->setMenu(menu);
    // The row under the mouse is the one the commands act on, until the chosen command has run.
    m_outlineView->viewport()->installEventFilter(this);
    // By the time the menu is about to show, eventFilter has recorded the clicked row, so the
    // actions are judged for that row.
    connect(menu, &QMenu::aboutToShow, this, &CommonOutlineViewController::validateContextMenu);
    // The menu hides before the chosen action is triggered. Resetting the row right here would
    // send the command to the selection; the queued call lets it run first. A right click on row 4
    // followed by Delete removes row 4, and then m_clickedRow returns to -1.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        QMetaObject::invokeMethod(this, [this] { m_clickedRow = -1; }, Qt::QueuedConnection);
    });
}

bool CommonOutlineViewController::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sits on the viewport because the event's position is in viewport coordinates,
    // which rowAt expects. The event is passed on, so the menu still opens and the base class can
    // follow the filler's host.
    if (watched == m_outlineView->viewport() && event->type() == QEvent::ContextMenu)
        m_clickedRow = m_outlineView->rowAt(static_cast<QContextMenuEvent *>(event)->pos());
    return CommonListViewMac::eventFilter(watched, event);
}

bool CommonOutlineViewController::hasTableviewFirstSelection() const
{
    if (!m_outlineView->selectionModel())
        return false;
    const QModelIndex current = m_outlineView->selectionModel()->currentIndex();
    // Row 0 is the first section's title, so the first row that can be selected is row 1.
    return m_outlineView->selectionModel()->isSelected(current) && m_outlineView->rowForIndex(current) == 1;
}

int CommonOutlineViewController::arrangedObjectCount() const
{
    if (m_listSource)
        return int(m_listSource->arrangedObjects().size());
    // Without a data source the records are the children of the sections, and titles are not
    // counted: sections of 2 and 3 rows give 5.
    int count = 0;
    for (int section = 0; section < m_model->rowCount(); ++section)
        count += m_model->item(section)->rowCount();
    return count;
}

void CommonOutlineViewController::updatedSourceObjects()
{
    refreshFillerText();
    // Sections that arrive with an update start folded, and the user cannot open them.
    m_outlineView->expandAll();
}

void CommonOutlineViewController::refreshFillerText()
{
    // The showing flag makes this safe to repeat: the filler is added or removed when the list
    // changes between empty and filled, not on each update.
    if (arrangedObjectCount() > 0) {
        if (showingFillerText())
            removeFillerText();
    } else if (fillerText() && !showingFillerText()) {
        addTextFieldForFillerText(fillerText(), m_outlineView);
    }
}

void CommonOutlineViewController::followModelForFillerText(QAbstractItemModel *model)
{
    connect(model, &QAbstractItemModel::rowsInserted, this, &CommonOutlineViewController::refreshFillerText);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &CommonOutlineViewController::refreshFillerText);
}

// Switches the view from the built-in model to one fed by the source. From here on
// arrangedObjectCount asks the source and m_model is no longer shown.
QDListItemModel *CommonOutlineViewController::showListDataSource(QDListDataSource *source,
                                                                 QDListDataSourceDelegate *forward,
                                                                 std::function<QString(const CommonListData &)> rowText,
                                                                 const QString &fillerText)
{
    auto *model = new QDListItemModel(source, this);
    // Maps the model's title mark and record to the roles the built-in items use, so isGroupItem
    // and the menu commands need no second path.
    model->setRoleAliases(CustomNSOutlineView::ItemIsTitleRole, DataObjectRole);
    model->setRowText(std::move(rowText));
    // Capturing this is sound because the model is a child of the pane and is destroyed with it.
    model->setRowHeight([this](const QModelIndex &index) { return heightOfRowByItem(index); });
    model->setForwardDelegate(forward);
    // Qt gives the view a new selection model here, so connections to the earlier selection model
    // must be made again.
    m_outlineView->setModel(model);
    m_listSource = source;
    m_listSourceModel = model;
    auto *filler = new PlainTextLabel(fillerText, this);
    filler->setObjectName(QStringLiteral("fillerText"));
    filler->setAlignment(Qt::AlignCenter);
    // Stays hidden until refreshFillerText finds the list empty.
    filler->hide();
    setFillerText(filler);
    followModelForFillerText(model);
    return model;
}

void CommonOutlineViewController::refetchList()
{
    if (m_listSource)
        m_listSource->setPredicateAndUpdateList(m_listSource->filterPredicate());
}

void CommonOutlineViewController::detachListDataSource()
{
    // The delegate is cleared while the source is still known, so it no longer reports to the
    // model. Clearing m_listSource afterwards also stops a start still queued by awakeFromNib.
    if (m_listSource)
        m_listSource->setDelegate(nullptr);
    m_listSource = nullptr;
}

QString CommonOutlineViewController::datedRowText(const QDateTime &date, const QString &title, const QString &note)
{
    // The same date and time the row's cell shows.
    const QString when = JournalRowDelegate::rowDateText(date);
    // Title "Call" and note "Ask back" give the date, the dot and "Call" on one line and "Ask
    // back" on the next. An empty title drops the dot as well, and an empty note adds no line.
    QString text = title.isEmpty() ? when : when + QStringLiteral(" \u00b7 ") + title;
    if (!note.isEmpty())
        text += QLatin1Char('\n') + note;
    return text;
}
