/*
 * Builds the sidebar's tree, one group row with the section rows under it, and turns selections,
 * drops and keys there into actions on the window. A row about to be selected first passes through
 * the selection model to shouldSelectItem, which asks the window to switch section. The window's
 * delayed request to mark a row enters by selectFirstRowInSidebarWithIndex and runs through the
 * same selection model. Drops are caught at the outline's viewport and reach the Files handler
 * only while Files is on show. The key methods move the keyboard between the sidebar, the
 * section's list and the toolbar.
 */
#include "Mac/Shell/MainWindowSidebar.h"
#include "Mac/Shell/ThemeIcons.h"

#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/SectionSwitcher.h"
#include "Mac/Shell/SidebarTableCellView.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMimeData>
#include <QStandardItemModel>
#include <QUrl>

namespace {

// Lets the sidebar decide, before anything is selected, whether a row may be.
class SidebarSelectionModel : public QItemSelectionModel
{
public:
    SidebarSelectionModel(QAbstractItemModel *model, MainWindowSidebar *sidebar)
        : QItemSelectionModel(model), m_sidebar(sidebar)
    {
    }

    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override
    {
        // Only a row not yet selected is put to the sidebar, so marking the current row again does
        // not start another switch. Deselecting needs no permission. The base class passes a
        // single index on to the overload below, so shouldSelectItem must bear being asked twice
        // for one selection.
        if (index.isValid() && command.testFlag(QItemSelectionModel::Select) && !isSelected(index) &&
            !m_sidebar->shouldSelectItem(index))
            return;
        QItemSelectionModel::select(index, command);
    }
    void select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command) override
    {
        if (command.testFlag(QItemSelectionModel::Select)) {
            // One refused row drops the whole request, including the clearing part of
            // ClearAndSelect, so the row marked before stays marked.
            for (const QModelIndex &index : selection.indexes()) {
                if (!isSelected(index) && !m_sidebar->shouldSelectItem(index))
                    return;
            }
        }
        QItemSelectionModel::select(selection, command);
    }

private:
    MainWindowSidebar *m_sidebar;
};

} // namespace

// The order matters: a row's position here is the section index that shouldSelectItem hands to the
// window. The title "Files" is also what validateDrop looks for.
const QList<MainWindowSidebar::Row> &MainWindowSidebar::sectionRows()
{
    static const QList<Row> rows = {
        {QStringLiteral("Contacts"), QStringLiteral("Contacts-sidebar"), QStringLiteral("Contacts List")},
        {QStringLiteral("Logs"), QStringLiteral("Logs-sidebar"), QStringLiteral("All Logs")},
        {QStringLiteral("ToDos"), QStringLiteral("Todos-sidebar"), QStringLiteral("All ToDos")},
        {QStringLiteral("Files"), QStringLiteral("Files-sidebar"), QStringLiteral("All Files")},
        {QStringLiteral("Map"), QStringLiteral("Maps-sidebar"), QStringLiteral("Maps View")},
    };
    return rows;
}

MainWindowSidebar::MainWindowSidebar(MainWindow *window, QObject *parent) : QObject(parent), m_window(window)
{
    m_outline = new CustomNSOutlineView;
    m_outline->setObjectName(QStringLiteral("sidebarView"));
    m_outline->setAccessibleName(QStringLiteral("Sections"));
    m_outline->setDelegate(this);
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    m_outline->setIndentation(0);
    m_outline->setItemsExpandable(false);
    m_outline->setSelectionMode(QAbstractItemView::SingleSelection);
    m_outline->setItemDelegate(new SidebarTableRowView(m_outline));
    m_outline->setAcceptDrops(true);
    m_outline->viewport()->setAcceptDrops(true);
    m_outline->setDragDropMode(QAbstractItemView::DropOnly);
    // Drag and drop events arrive at the viewport, not at the outline itself, so the filter has to
    // sit there.
    m_outline->viewport()->installEventFilter(this);
    // An opaque grey of white level 65/255.
    m_outline->setAutoFillBackground(true);
    QPalette palette = m_outline->palette();
    palette.setColor(QPalette::Base, QColor(65, 65, 65));
    m_outline->setPalette(palette);
    m_model = new QStandardItemModel(this);
    m_outline->setModel(m_model);
    // Must follow setModel, which gives the view a fresh selection model of its own and would
    // replace this one. The connection below must in turn be made to the model installed here.
    m_outline->setSelectionModel(new SidebarSelectionModel(m_model, this));
    connect(m_outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindowSidebar::recolourCells);
}

MainWindowSidebar::~MainWindowSidebar()
{
    // Once the outline has been placed in a window, its parent deletes it; before that it still
    // belongs to this object.
    if (!m_outline->parent())
        delete m_outline;
}

void MainWindowSidebar::setTabTargets(QWidget *groupSelectionButton, QWidget *searchField)
{
    m_groupButton = groupSelectionButton;
    m_searchField = searchField;
}

void MainWindowSidebar::buildSidebarItems()
{
    m_keys = {MenuKey};
    QStringList titles;
    for (const Row &row : sectionRows())
        titles << row.title;
    m_items = {{MenuKey, titles}};
    // Starting from an empty model lets the method run again without doubling the rows.
    m_model->clear();
    auto *menu = new QStandardItem(MenuKey);
    // The group row only holds the sections: the keyboard and a screen reader pass it by.
    menu->setFlags(Qt::ItemIsDropEnabled);
    for (const Row &row : sectionRows()) {
        auto *item = new QStandardItem(row.title);
        item->setToolTip(row.toolTip);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled | Qt::ItemNeverHasChildren);
        menu->appendRow(item);
    }
    m_model->appendRow(menu);
    // The user cannot open or close the group row, since the constructor turned that off, so it
    // has to be expanded here or the sections would stay hidden.
    m_outline->expandAll();
    auto *header = new SidebarTableCellView;
    header->setIsHeader(true);
    header->sidebarText()->clear();
    // The row takes the height of its cell: an empty cell of the label's height would show as a blank strip.
    header->setFixedHeight(0);
    // A cell can be attached only once its row is in the model, because the index would be invalid
    // before. The outline then owns the cell.
    m_outline->setIndexWidget(m_model->index(0, 0), header);
    for (int i = 0; i < sectionRows().size(); ++i) {
        const Row &row = sectionRows()[i];
        auto *cell = new SidebarTableCellView;
        cell->sidebarText()->setText(row.title);
        cell->sidebarImage()->setObjectName(row.imageName);
        cell->sidebarImage()->setPixmap(ThemeIcons::iconForImage(row.imageName).pixmap(32, 32));
        cell->setAccessibleName(row.title);
        cell->setToolTip(row.toolTip);
        m_outline->setIndexWidget(m_model->index(i, 0, m_model->index(0, 0)), cell);
    }
    // New cells have had no selection change yet, so their background is set once by hand.
    recolourCells();
}

SidebarTableCellView *MainWindowSidebar::cellForRow(int row) const
{
    const QModelIndex index = m_outline->indexForRow(row);
    return qobject_cast<SidebarTableCellView *>(m_outline->indexWidget(index));
}

void MainWindowSidebar::recolourCells()
{
    // Straight from the model: the outline may not have laid its rows out yet.
    const QModelIndex menu = m_model->index(0, 0);
    QModelIndexList indexes{menu};
    for (int i = 0; i < m_model->rowCount(menu); ++i)
        indexes << m_model->index(i, 0, menu);
    for (const QModelIndex &index : std::as_const(indexes)) {
        // A row that has no cell yet is passed over, so a selection change during building does no
        // harm.
        if (auto *cell = qobject_cast<SidebarTableCellView *>(m_outline->indexWidget(index)))
            cell->setBackgroundStyle(m_outline->selectionModel()->isSelected(index));
    }
}

// More than a question: a yes also switches the window to the row's section. The section is
// therefore changed before the row is marked. Files, the fourth row under the group, calls
// selectItemAtIndex(3). While the passcode screen is up nothing may be selected, and without that
// hook the screen counts as not shown.
bool MainWindowSidebar::shouldSelectItem(const QModelIndex &index)
{
    if (m_passcodeShown && m_passcodeShown())
        return false;
    // The group row has no parent and stands for no section; its row number 0 would otherwise be
    // taken for Contacts.
    if (!index.parent().isValid())
        return false;
    if (m_window)
        m_window->selectItemAtIndex(index.row());
    return true;
}

void MainWindowSidebar::selectFirstRowInSidebarWithIndex(int row, bool takeKeyboard)
{
    const QModelIndex index = m_outline->indexForRow(row);
    // The keyboard stands on the section shown, not on the group row above the sections.
    if (index.isValid())
        m_outline->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    // Separate from the marking: a false value marks the row and leaves the keyboard where it is,
    // for instance in a field being typed in.
    if (takeKeyboard)
        m_outline->setFocus();
}

// ---- Drops ----

bool MainWindowSidebar::checkForDirectoryInDragPasteboard(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return false;
    // One folder is enough to turn the whole drop away: two files and a folder together give true.
    // Links that are not local files are not looked at.
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir())
            return true;
    }
    return false;
}

bool MainWindowSidebar::validateDrop(const QMimeData *data, const QModelIndex &proposedItem) const
{
    if (checkForDirectoryInDragPasteboard(data))
        return false;
    if (!m_window || m_window->currentIndex() != SectionSwitcher::Files)
        return false;
    // The drop must be right on the Files row. The group row, other sections and the blank area
    // below, where the index is invalid, are refused.
    return proposedItem.isValid() && proposedItem.data().toString() == QLatin1String("Files");
}

// Repeats validateDrop's tests except the one on the row, which it is not given; the caller has to
// check the target first.
bool MainWindowSidebar::acceptDrop(const QMimeData *data)
{
    if (!m_window || m_window->currentIndex() != SectionSwitcher::Files)
        return false;
    if (checkForDirectoryInDragPasteboard(data))
        return false;
    if (m_filesDrop)
        m_filesDrop(data);
    return true;
}

bool MainWindowSidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_outline->viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // A drag-enter event is a kind of drag-move event, so this cast holds for both cases. Its
        // position is in viewport coordinates, as indexAt expects.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        const QModelIndex proposed = m_outline->indexAt(drag->position().toPoint());
        if (validateDrop(drag->mimeData(), proposed)) {
            // Copy, whatever the source proposed, so that the source has no reason to remove its
            // files after a move.
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        // Handled here in either case: the outline's own drop code must not see the event and
        // change the model or the answer.
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QModelIndex proposed = m_outline->indexAt(drop->position().toPoint());
        // Checked afresh at the drop, since the pointer or the section on show may have changed
        // since the last move.
        if (validateDrop(drop->mimeData(), proposed) && acceptDrop(drop->mimeData())) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

// ---- Keys ----

void MainWindowSidebar::mainSidebarRightKeyWasPressed(QKeyEvent *)
{
    if (!m_window)
        return;
    const int index = m_window->currentIndex();
    switch (index) {
    case SectionSwitcher::Contacts: {
        // Null when the section was never made or is shown by another kind of controller; the key
        // then does nothing.
        auto *contacts = qobject_cast<MacContactsViewController *>(m_window->sectionController(index));
        if (!contacts || !contacts->contactsOutlineView())
            return;
        CustomNSOutlineView *list = contacts->contactsOutlineView();
        if (!list->selectionModel()->hasSelection()) {
            // Row 1: the first contact under the first letter.
            const QModelIndex first = list->indexForRow(1);
            // The role carries an untyped pointer, so the model must store exactly a Person
            // pointer under it. An empty list gives null and no page is opened.
            auto *person = static_cast<Person *>(first.data(ContactsListItemModel::PersonRole).value<void *>());
            if (person)
                contacts->selectContactPageWithPerson(person, MacContactsViewController::LogsTab);
        } else {
            // With a contact already selected this only moves the keyboard to the list and leaves
            // the selection alone.
            selectOutlineViewOnRight(list);
        }
        return;
    }
    case SectionSwitcher::Files:
        if (m_filesRightKey)
            m_filesRightKey();
        return;
    case SectionSwitcher::Logs:
    case SectionSwitcher::ToDos:
    case SectionSwitcher::Map:
        if (m_listFor)
            selectOutlineViewOnRight(m_listFor(index));
        return;
    default:
        return;
    }
}

void MainWindowSidebar::tabKeyPressedOnSidebarWithShift(bool shift)
{
    // Tab goes on to the group button and Shift+Tab back to the search field. If the target is not
    // set, the focus stays where it is.
    QWidget *target = shift ? m_searchField.data() : m_groupButton.data();
    if (target)
        target->setFocus(Qt::TabFocusReason);
}

void MainWindowSidebar::leftKeyTomakeSidebarFirstResponder()
{
    m_outline->setFocus(Qt::OtherFocusReason);
}

void MainWindowSidebar::selectOutlineViewOnRight(QTreeView *outline)
{
    if (!outline)
        return;
    outline->setFocus(Qt::OtherFocusReason);
    // An existing selection is kept, so coming back to a list does not lose the user's place.
    if (outline->selectionModel() && outline->selectionModel()->hasSelection())
        return;
    QModelIndex row = outline->model() ? outline->model()->index(0, 0, outline->rootIndex()) : QModelIndex();
    // The top row is taken for a heading, so the row shown below it is chosen: its first child
    // when it is expanded, otherwise the next top-level row. A list with a single visible row gets
    // the focus but no selection.
    row = row.isValid() ? outline->indexBelow(row) : row;
    if (!row.isValid())
        return;
    outline->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Makes the row current too, so the arrow keys go on from it; NoUpdate leaves the selection
    // just made untouched.
    outline->selectionModel()->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
    outline->scrollTo(row);
}
