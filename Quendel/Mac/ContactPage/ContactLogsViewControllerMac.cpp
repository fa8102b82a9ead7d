/*
 * Supplies the log-specific parts of a contact's journal tab, while list, sheets and popovers are
 * driven through the base class. The constructor hands over a data source and a row-text function;
 * after that the base works with plain store objects, and the overrides here turn them back into
 * logs. Row heights come from measuring each note in one hidden cell that is kept for reuse.
 */
#include "Mac/ContactPage/ContactLogsViewControllerMac.h"

#include "Mac/Journal/CommonListCellView.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Journal/MacAddEditLogsViewController.h"

#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/Person.h"

#include "platform/ui/Popover.h"

#include <QKeyEvent>
#include <QLabel>

ContactLogsViewControllerMac::ContactLogsViewControllerMac(Person *person, QWidget *parent)
    : ContactJournalTabController(NibName, person, parent)
{
    setObjectName(NibName);
    // The records go in before the context menu and awakeFromNib, so both start with the list in
    // place. The lambda returns an empty text for a row whose data object is not a Log, and a log
    // without a title still gets its date and note.
    showRecords(
        std::make_unique<LogsListDataSource>(contextOf(person), person), JournalRowDelegate::Kind::Logs,
        [](const CommonListData &row) {
            auto *log = dynamic_cast<Log *>(row.dataObject());
            if (!log)
                return QString();
            return datedRowText(log->logDate(), log->title() ? log->title()->title() : QString(), log->logNote());
        },
        QStringLiteral("No Logs"), QStringLiteral("Logs"));
    setupContextMenu();
    awakeFromNib();
}

ContactLogsViewControllerMac::~ContactLogsViewControllerMac() = default;

bool ContactLogsViewControllerMac::isRecord(const platform::store::ManagedObject *object) const
{
    return dynamic_cast<const Log *>(object) != nullptr;
}

Person *ContactLogsViewControllerMac::personOf(platform::store::ManagedObject *record) const
{
    // The cast is unchecked, so the record must be one that isRecord accepts.
    return static_cast<Log *>(record)->person();
}

void ContactLogsViewControllerMac::setPersonOf(platform::store::ManagedObject *record, Person *person)
{
    static_cast<Log *>(record)->setPerson(person);
}

MacAddEditCommonController *ContactLogsViewControllerMac::makeEditor(platform::store::ManagedObject *record,
                                                                     bool isClone)
{
    return new MacAddEditLogsViewController(static_cast<Log *>(record), isClone);
}

Log *ContactLogsViewControllerMac::logAt(const QModelIndex &index) const
{
    return static_cast<Log *>(recordAt(index));
}

int ContactLogsViewControllerMac::heightOfRowByItem(const QModelIndex &index) const
{
    CommonListData *item = listModel()->itemForIndex(index);
    if (!item || item->isGroup())
        return HeaderRowHeight;
    // Made on the first measurement and reused, since a row height may be asked for often; it is
    // mutable because this method is const.
    if (!m_prototypeCell)
        m_prototypeCell = std::make_unique<CommonListCellView>();
    // Before layout the viewport can have no width, and the controller's own width then stands in.
    const int viewportWidth = outlineView()->viewport()->width();
    return calculateIdealHeightForCell(m_prototypeCell.get(), index, viewportWidth > 0 ? viewportWidth : width());
}

int ContactLogsViewControllerMac::calculateIdealHeightForCell(CommonListCellView *cell, const QModelIndex &index,
                                                              int cellWidth) const
{
    Log *log = logAt(index);
    const QString note = log ? log->logNote() : QString();
    if (note.isEmpty())
        return EmptyNoteRowHeight;
    QLabel *field = cell->noteTextField();
    field->setText(note);
    // With a cell width of 300 the note wraps at 275. A result of 17 gives the 70 high row, 18 or
    // more the 80 high one. The max keeps the width at 1 or more in very narrow cells.
    const int height = field->heightForWidth(std::max(1, cellWidth - NoteWidthInset));
    if (height < 18) {
        cell->notesHeightConstraint()->setConstant(17);
        return OneLineNoteRowHeight;
    }
    cell->notesHeightConstraint()->setConstant(34);
    return LongNoteRowHeight;
}

// ---- Editor ----

void ContactLogsViewControllerMac::doubleClickAction(const QModelIndex &index)
{
    if (logAt(index))
        displayPopoverWithItem(index, false);
}

void ContactLogsViewControllerMac::spaceBarPressedWithEvent(QKeyEvent *event)
{
    // Keys from the number pad carry KeypadModifier, which must not count as a held modifier.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier) {
        event->ignore();
        return;
    }
    if (mypopover() && mypopover()->isShown()) {
        mypopover()->closePopover();
        return;
    }
    const QModelIndex current =
        outlineView()->selectionModel() ? outlineView()->selectionModel()->currentIndex() : QModelIndex();
    // The current index can outlive the selection, so a row that is current but not selected opens
    // nothing.
    if (current.isValid() && outlineView()->selectionModel()->isSelected(current))
        doubleClickAction(current);
}

void ContactLogsViewControllerMac::showAddLogContactSheet(QObject *)
{
    openEditorSheet(nullptr, false, detailPerson());
}

// ---- Delete ----

void ContactLogsViewControllerMac::deleteSelectedLog()
{
    confirmDeleteSelectedRow(QStringLiteral("Log"), DeleteLogDefaultsKey);
}
