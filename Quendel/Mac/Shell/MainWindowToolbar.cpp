/*
 * Builds a QToolBar whose Add button and search field act on the section the window has on show. A
 * section switch arrives as sectionPresented and runs applyPresentation, which inserts or removes
 * the Add item, relabels it, picks the button's face and fills in the search text. In the other
 * direction, clicks run the current section's handler, and typed text goes to the window's
 * switcher and section controller. The current section is asked of the window each time, while the
 * Add or Edit state lives in the button's own text, so enabling has to follow labelling.
 */
#include "Mac/Shell/MainWindowToolbar.h"

#include "Mac/Shell/ActivityToolbarView.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/MainWindowManagerViewController.h"
#include "Mac/Shell/MainWindowSidebar.h"
#include "Mac/Shell/ThemeIcons.h"

#include "QuendelKit/Infra/NormalizedStringTransformer.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QWidgetAction>

namespace {

// The widget has no parent here; the toolbar or widget action that receives it takes ownership.
QWidget *emptyView(int width, int height)
{
    auto *view = new QWidget;
    view->setFixedSize(width, height);
    return view;
}

} // namespace

MainWindowToolbar::MainWindowToolbar(MainWindow *window, QObject *parent) : QObject(parent), m_window(window)
{
    m_toolBar = new QToolBar;
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setContextMenuPolicy(Qt::PreventContextMenu); // no customisation

    m_activityView = new ActivityToolbarView;
    addWidgetItem(ActivityIndicatorViewIdentifier, m_activityView);
    auto *space = new QWidget;
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidgetItem(FlexibleSpaceIdentifier, space);
    m_groupButton = emptyView(100, 32);
    m_groupItem = addWidgetItem(ContactsGroupIdentifier, m_groupButton);

    m_addButton = new QToolButton;
    m_addButton->setObjectName(QStringLiteral("addContactsButton"));
    setAddButtonLabel(QStringLiteral("Add"));
    m_addButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_addButton->setIconSize(QSize(24, 24));
    connect(m_addButton, &QToolButton::clicked, this, [this] { addItemButtonPressed(m_addButton); });
    // This action belongs to the toolbar object, not to the QToolBar, so action and button survive
    // removeAddItem() and can be put back.
    m_addItem = new QWidgetAction(this);
    static_cast<QWidgetAction *>(m_addItem)->setDefaultWidget(m_addButton);
    // Entered before toolbarWillAddItem() runs, because that method ignores an item whose
    // identifier is not AddIdentifier.
    m_identifiers.insert(m_addItem, AddIdentifier);
    m_toolBar->addAction(m_addItem);
    toolbarWillAddItem(m_addItem);

    m_searchField = new QLineEdit;
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setAccessibleName(QStringLiteral("Search"));
    // Enabling the clear button creates it as a child of the field, so this has to come before the
    // search for child tool buttons.
    m_searchField->setClearButtonEnabled(true);
    // The field's own clear button comes without a name a screen reader could read.
    for (QToolButton *clear : m_searchField->findChildren<QToolButton *>()) {
        clear->setAccessibleName(QStringLiteral("Clear search"));
        clear->setToolTip(QStringLiteral("Clear search"));
    }
    m_searchField->setFixedWidth(200);
    m_searchField->installEventFilter(this);
    // textChanged also fires for setText(), so the flag keeps text filled in by
    // applyPresentation() from being handled as typing.
    connect(m_searchField, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (!m_applyingSearchText)
            controlTextDidChange(text);
    });
    // Kept as the marker that ensureAddItem() inserts in front of.
    m_searchItem = addWidgetItem(SearchBarIdentifier, m_searchField);
    changeAddButtonToAdd();

    if (m_window)
        connect(m_window, &MainWindow::sectionPresented, this, &MainWindowToolbar::applyPresentation);
}

MainWindowToolbar::~MainWindowToolbar()
{
    // A toolbar that has been placed in a window is deleted by its parent; one without a parent is
    // deleted here.
    if (!m_toolBar->parent())
        delete m_toolBar;
}

QAction *MainWindowToolbar::addWidgetItem(const QString &identifier, QWidget *widget)
{
    QAction *action = m_toolBar->addWidget(widget);
    m_identifiers.insert(action, identifier);
    return action;
}

// Swaps the item in place: a null button changes nothing, and the new action takes ownership of
// the button it is given.
void MainWindowToolbar::setGroupSelectionButton(QWidget *button)
{
    if (!button)
        return;
    auto *replacement = new QWidgetAction(this);
    replacement->setDefaultWidget(button);
    // Inserted in front of the old item before that one is removed, since the old item is what
    // marks the position.
    m_toolBar->insertAction(m_groupItem, replacement);
    m_toolBar->removeAction(m_groupItem);
    m_identifiers.remove(m_groupItem);
    m_groupItem = replacement;
    m_identifiers.insert(replacement, ContactsGroupIdentifier);
    m_groupButton = button;
}

QStringList MainWindowToolbar::toolbarDefaultItemIdentifiers()
{
    return {ActivityIndicatorViewIdentifier, FlexibleSpaceIdentifier, ContactsGroupIdentifier, AddIdentifier,
            SearchBarIdentifier};
}

// The item is registered and owned here but not put into the toolbar. ContactsAddIdentifier gives
// an item without a widget; AddIdentifier and FlexibleSpaceIdentifier count as unknown and give
// null.
QAction *MainWindowToolbar::itemForItemIdentifier(const QString &identifier)
{
    QWidget *view = nullptr;
    if (identifier == ActivityIndicatorViewIdentifier)
        view = emptyView(200, 32);
    else if (identifier == ContactsEditIdentifier)
        view = emptyView(20, 20);
    else if (identifier == ContactsGroupIdentifier)
        view = emptyView(100, 32);
    else if (identifier == CustomSpaceIdentifier)
        view = emptyView(qMax(0, (m_sidebarWidth ? m_sidebarWidth() : 0) - 10), 32);
    else if (identifier == SearchBarIdentifier)
        view = emptyView(150, 32);
    else if (identifier != ContactsAddIdentifier)
        return nullptr;
    auto *item = new QWidgetAction(this);
    item->setObjectName(identifier);
    if (view)
        item->setDefaultWidget(view);
    m_identifiers.insert(item, identifier);
    return item;
}

// Sets the item's text for the current section and copies it to the button unless the button shows
// Edit. In that case the text waits on the item until changeAddButtonToAdd() picks it up.
void MainWindowToolbar::toolbarWillAddItem(QAction *item)
{
    if (m_identifiers.value(item) != AddIdentifier)
        return;
    switch (currentIndex()) {
    case SectionSwitcher::Contacts:
        item->setText(QStringLiteral("Contacts"));
        break;
    case SectionSwitcher::Logs:
        item->setText(QStringLiteral("Log"));
        break;
    case SectionSwitcher::ToDos:
        item->setText(QStringLiteral("ToDo"));
        break;
    case SectionSwitcher::Files:
        // Left alone, the label would still name the section shown before.
        item->setText(QStringLiteral("File"));
        break;
    default:
        break;
    }
    // The item's label is shown under the button's picture.
    if (!showsEditFace())
        setAddButtonLabel(item->text().isEmpty() ? QStringLiteral("Add") : item->text());
    // Runs even when the label was left alone, because the handler that counts depends on the
    // section as well as on the face.
    refreshAddButtonState();
}

void MainWindowToolbar::setAddButtonLabel(const QString &label)
{
    m_addButton->setText(label);
    m_addButton->setAccessibleName(label);
    QString adds;
    switch (currentIndex()) {
    case SectionSwitcher::Contacts:
        adds = QStringLiteral("Adds or imports contacts");
        break;
    case SectionSwitcher::Logs:
        adds = QStringLiteral("Adds a log");
        break;
    case SectionSwitcher::ToDos:
        adds = QStringLiteral("Adds a to-do");
        break;
    case SectionSwitcher::Files:
        adds = QStringLiteral("Adds a file");
        break;
    default:
        adds = QStringLiteral("Adds a new entry");
        break;
    }
    m_addButton->setAccessibleDescription(adds);
}

// For Contacts this goes by the button's face, whereas addItemButtonPressed() asks the switcher
// whether a group is selected. The two have to change together, or the button is enabled for one
// command and runs the other.
bool MainWindowToolbar::hasAddHandler() const
{
    switch (currentIndex()) {
    case SectionSwitcher::Contacts:
        return showsEditFace() ? bool(m_handlers.editContactsGroup) : bool(m_handlers.addContacts);
    case SectionSwitcher::Logs:
        return bool(m_handlers.newLogs);
    case SectionSwitcher::ToDos:
        return bool(m_handlers.newTodos);
    case SectionSwitcher::Files:
        return bool(m_handlers.newFiles);
    case SectionSwitcher::Map:
        return bool(m_handlers.printMap);
    default:
        return false;
    }
}

void MainWindowToolbar::refreshAddButtonState()
{
    // In a section whose add command has nothing to open the button is disabled.
    m_addButton->setEnabled(hasAddHandler());
}

QStringList MainWindowToolbar::itemIdentifiers() const
{
    QStringList identifiers;
    for (QAction *action : m_toolBar->actions())
        identifiers << m_identifiers.value(action);
    return identifiers;
}

// An item already in place is not relabelled here, which is why applyPresentation() calls
// toolbarWillAddItem() itself.
void MainWindowToolbar::ensureAddItem()
{
    if (m_toolBar->actions().contains(m_addItem))
        return;
    m_toolBar->insertAction(m_searchItem, m_addItem);
    toolbarWillAddItem(m_addItem);
}

void MainWindowToolbar::removeAddItem()
{
    // The identifier stays registered, so the item is still recognised when it is inserted again.
    m_toolBar->removeAction(m_addItem);
}

// Gives -1 once the window is gone or when there was none; the switches here send that to their
// default branch, and the search code rejects it by range.
int MainWindowToolbar::currentIndex() const
{
    return m_window ? m_window->currentIndex() : -1;
}

void MainWindowToolbar::logEvent(const QString &name, const QVariantMap &parameters)
{
    if (m_analytics)
        m_analytics(name, parameters);
}

void MainWindowToolbar::changeAddButtonToEdit()
{
    if (currentIndex() != SectionSwitcher::Contacts)
        return;
    m_addButton->setIcon(ThemeIcons::icon(QStringLiteral("document-edit")));
    // Changes the button but not the item's text, so the Add label is still there to return to.
    // This text is also what showsEditFace() reads, so it must be set before the state is
    // refreshed.
    m_addButton->setText(QStringLiteral("Edit"));
    m_addButton->setAccessibleName(QStringLiteral("Edit"));
    m_addButton->setAccessibleDescription(QStringLiteral("Edits the selected group"));
    m_addButton->setToolTip(EditToolTip);
    refreshAddButtonState();
}

void MainWindowToolbar::changeAddButtonToAdd()
{
    // Going from Contacts with the Edit face to Logs, the item already says "Log" while the button
    // still says "Edit"; this line brings the two together.
    const QString label = m_addItem && !m_addItem->text().isEmpty() ? m_addItem->text() : QStringLiteral("Add");
    setAddButtonLabel(label);
    m_addButton->setIcon(ThemeIcons::icon(QStringLiteral("list-add")));
    m_addButton->setToolTip(AddToolTip);
    refreshAddButtonState();
}

// The button's text is the sole record of the face, so translating or rewording "Edit" in one
// place breaks this test.
bool MainWindowToolbar::showsEditFace() const
{
    return m_addButton->text() == QLatin1String("Edit");
}

// The argument is ignored; handlers that open something get the button as their anchor. The event
// is logged before the handler is looked up, and Map logs none.
void MainWindowToolbar::addItemButtonPressed(QObject *)
{
    const auto action = [](const char *value) { return QVariantMap{{QStringLiteral("Action"), QString::fromLatin1(value)}}; };
    const QString event = QStringLiteral("AddToolbarButton");
    switch (currentIndex()) {
    case SectionSwitcher::Contacts:
        if (m_window && m_window->switcher().groupSelected()) {
            logEvent(event, action("EditGroup"));
            if (m_handlers.editContactsGroup)
                m_handlers.editContactsGroup();
        } else {
            logEvent(event, action("AddContact"));
            if (m_handlers.addContacts)
                m_handlers.addContacts(m_addButton);
        }
        break;
    case SectionSwitcher::Logs:
        logEvent(event, action("AddLog"));
        if (m_handlers.newLogs)
            m_handlers.newLogs(m_addButton);
        break;
    case SectionSwitcher::ToDos:
        logEvent(event, action("AddToDo"));
        if (m_handlers.newTodos)
            m_handlers.newTodos(m_addButton);
        break;
    case SectionSwitcher::Files:
        logEvent(event, action("AddFile"));
        if (m_handlers.newFiles)
            m_handlers.newFiles(m_addButton);
        break;
    case SectionSwitcher::Map:
        if (m_handlers.printMap)
            m_handlers.printMap();
        break;
    default:
        break;
    }
}

void MainWindowToolbar::controlTextDidChange(const QString &text)
{
    const int index = currentIndex();
    if (!m_window || index < 0 || index >= SectionSwitcher::SectionCount)
        return;
    // The Contacts list normalises the text itself and remembers what was typed; the other sections get,
    // and remember, the normalised form.
    const QString forSection = index == SectionSwitcher::Contacts ? text : NormalizedStringTransformer::normalizeString(text);
    // Remembered before the search and regardless of whether the section has a controller yet.
    m_window->switcher().setRememberedSearch(index, forSection);
    if (MainWindowManagerViewController *section = m_window->sectionController(index))
        section->searchResultsWithString(forSection);
}

// Returns true for "moveDown:" even when no handler or list provider is set, so the Down key is
// still consumed.
bool MainWindowToolbar::doCommandBySelector(const QString &command)
{
    if (command != QLatin1String("moveDown:"))
        return false;
    const int index = currentIndex();
    if (index == SectionSwitcher::Files) {
        if (m_filesRightKey)
            m_filesRightKey();
    } else if (index >= 0 && index < SectionSwitcher::SectionCount && m_listFor) {
        MainWindowSidebar::selectOutlineViewOnRight(m_listFor(index));
    }
    return true;
}

void MainWindowToolbar::findButtonPressed()
{
    // With the shortcut reason, QLineEdit selects its existing text, so typing replaces the
    // previous search.
    m_searchField->setFocus(Qt::ShortcutFocusReason);
}

void MainWindowToolbar::applyPresentation(const SectionSwitcher::Presentation &presentation)
{
    if (!presentation.showsSection)
        return;
    if (presentation.addItemShown)
        ensureAddItem();
    else
        removeAddItem();
    // Comes before the face is chosen, because changeAddButtonToAdd() takes its label from the
    // item's text.
    toolbarWillAddItem(m_addItem);
    if (presentation.addFace == SectionSwitcher::AddFace::Edit)
        changeAddButtonToEdit();
    else if (presentation.addFace == SectionSwitcher::AddFace::Add)
        changeAddButtonToAdd();
    // Comes after the face, which sets a tooltip of its own; a null one here leaves that in place.
    if (!presentation.addToolTip.isNull())
        m_addButton->setToolTip(presentation.addToolTip);
    // setText() emits textChanged at once, so without the flag a section switch would store the
    // text again and start another search.
    m_applyingSearchText = true;
    m_searchField->setText(presentation.searchText);
    m_searchField->setPlaceholderText(presentation.searchPlaceholder);
    m_applyingSearchText = false;
}

bool MainWindowToolbar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_searchField && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Down && doCommandBySelector(QStringLiteral("moveDown:")))
            return true;
    }
    return QObject::eventFilter(watched, event);
}
