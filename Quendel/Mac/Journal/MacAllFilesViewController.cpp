/*
 * Runs a grid of file attachments and sends new files, or a file's new owner, through one shared
 * contact picker. A FilesCollectionController owns the grid work and calls back through the
 * handlers set in loadView, while search text and group changes are kept as predicates that
 * applyFilters pushes to its data source. The add button, a paste, a sidebar drop and a
 * reassignment all open the same picker. What its answer means depends only on m_savedDrop and
 * m_reassignFileObject, which finishedSelectPopoverController reads and popoverDidClose clears.
 */
#include "Mac/Journal/MacAllFilesViewController.h"

#include "AppDelegate.h"
#include "Mac/Journal/FilesCollectionController.h"
#include "Mac/Journal/FilesGridModel.h"
#include "Mac/Journal/JournalRowActions.h"
#include "Mac/Shell/CustomNSCollectionView.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"

#include "Classes/QDAlertDisplayMac.h"

#include "platform/core/Dispatch.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/Popover.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QVBoxLayout>

using platform::core::Notification;

MacAllFilesViewController::MacAllFilesViewController(ContextPtr context, QWidget *parent)
    : MainWindowManagerViewController(NibName, context, parent)
{
    setObjectName(NibName);
    setWindowTitle(QStringLiteral("Quendel - Files"));
    // The base class was handed a copy of the context before this body runs, so the parameter can
    // be moved from here.
    m_controller = new FilesCollectionController(std::move(context), nullptr, true, this);
    m_openContactPage = [](Person *person, int tab) {
        // The delegate is looked up at each call, not at construction, so the opener does nothing
        // while there is none.
        if (AppDelegate *delegate = AppDelegate::instance())
            delegate->switchToContactsPageWithPerson(person, tab);
    };
}

MacAllFilesViewController::~MacAllFilesViewController() = default;

FilesListDataSource *MacAllFilesViewController::filesListDataSource() const
{
    return m_controller->filesListDataSource();
}

CustomNSCollectionView *MacAllFilesViewController::filesCollection() const
{
    return m_controller->filesCollection();
}

void MacAllFilesViewController::loadView()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    CustomNSCollectionView *collection = m_controller->filesCollection();
    collection->setObjectName(QStringLiteral("filesCollection"));
    collection->setAccessibleName(QStringLiteral("All Files"));
    collection->setDelegate(this);
    layout->addWidget(collection);
    m_filler = new PlainTextLabel(FillerText, this);
    m_filler->setObjectName(QStringLiteral("fillerText"));
    m_filler->setAlignment(Qt::AlignCenter);
    m_filler->hide();
    layout->addWidget(m_filler);
    setFillerTextView(m_filler);

    // A drop lands on the contact of the section it falls in; with no section there is no contact to take.
    QPointer<MacAllFilesViewController> self(this);
    // This handler and the ones below hold a QPointer, which turns null when the view controller
    // is destroyed, so a late call does nothing. The person is written only when true is returned;
    // for section -1 the caller's pointer stays as it was.
    m_controller->setDropTarget([self](int section, Person **person) {
        if (!self || section < 0)
            return false;
        *person = self->m_controller->gridModel()->personOfSection(section);
        return true;
    });
    m_controller->setGoToContactHandler([self](Person *person) {
        if (self)
            self->goToContactPage(person);
    });
    m_controller->setChangeHandler([self] {
        if (self)
            self->refreshFiller();
    });
    m_controller->setReassignHandler([self](FileAttachments *file) {
        if (self)
            self->showReassignPopover(file);
    });
    m_controller->setAddHandler([self] {
        // A null anchor makes showPicker fall back to the grid. Without an application delegate
        // the picker is anchored to this view instead.
        if (self)
            self->newFilesButtonPressed(AppDelegate::instance() ? nullptr : self.data());
    });
}

void MacAllFilesViewController::awakeFromNib()
{
    // A second call must not register again, or each group change would be handled twice and the
    // page load logged twice.
    if (m_observing)
        return;
    m_observing = true;
    QDLogInfo(QStringLiteral("MacAllFiles page - awakeFromNib"));
    m_observers.emplace_back(GroupChangeNotification, nullptr,
                             [this](const Notification &notification) { groupChangedNotification(notification); });
    QPointer<MacAllFilesViewController> self(this);
    // The group observer is in place at once, but the first load waits for a later turn of the
    // main queue. The view can be gone by then, hence the check of self.
    platform::core::dispatchAsyncMain([self] {
        if (!self)
            return;
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("MainWindowLoad"),
                                                               {{QStringLiteral("Page"), QStringLiteral("AllFiles")}});
        self->m_controller->initializeObserver();
        self->refreshFiller();
    });
}

void MacAllFilesViewController::refreshFiller()
{
    if (!m_filler)
        return;
    // An empty grid counts as having no files only while nothing is filtered. With 0 files and a
    // search in force the label stays hidden, because files may exist outside the filter.
    const bool empty = m_controller->fileCount() == 0 && !combinedFilterPredicate().has_value();
    m_filler->setVisible(empty);
    setShowingFillerText(empty);
}

void MacAllFilesViewController::applyFilters()
{
    if (FilesListDataSource *source = filesListDataSource())
        source->setPredicateAndUpdateList(combinedFilterPredicate());
}

void MacAllFilesViewController::searchResultsWithString(const QString &text)
{
    // Clearing the field removes the search predicate altogether instead of searching for an empty
    // text. The group filter is kept separately and still applies.
    if (text.isEmpty())
        setSearchPredicate(std::nullopt);
    else
        setSearchPredicate(filesListDataSource()->baseSearchPredicateWithSearch(text));
    applyFilters();
}

void MacAllFilesViewController::groupChangedNotification(const Notification &notification)
{
    setContactsFilterPredicate(JournalRowActions::contactsFilterForGroupChange(*this, notification, true));
    applyFilters();
}

void MacAllFilesViewController::prepareForDBRestore(const Notification &)
{
    // Dropping the context also makes finishedSelectPopoverController ignore a contact picked
    // before databaseRestoredNotification supplies the new one.
    setSearchPredicate(std::nullopt);
    setManagedObjectContext(nullptr);
}

void MacAllFilesViewController::databaseRestoredNotification(const Notification &notification)
{
    // The notification carries its object as an untyped pointer, so the sender must post a
    // ManagedObjectContext here; the cast cannot check it.
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    if (!context)
        return;
    // Both this view and the files controller keep a context, so both have to be switched, and the
    // filler is judged only after that.
    setManagedObjectContext(context->shared_from_this());
    m_controller->replaceContext(context->shared_from_this());
    refreshFiller();
}

void MacAllFilesViewController::performDelete(QObject *)
{
    m_controller->deleteSelectedRow();
}

void MacAllFilesViewController::keyDown(QKeyEvent *event)
{
    // Ignoring an unhandled key lets Qt pass the event on to the parent widget.
    if (!m_controller->keyDown(event))
        event->ignore();
}

void MacAllFilesViewController::handleRightKeyFromSidebar()
{
    // The keyboard moves into the files as it moves into the other sections' lists, also while empty.
    filesCollection()->setFocus(Qt::OtherFocusReason);
    const QList<QModelIndex> files = m_controller->gridModel()->allFiles();
    if (files.isEmpty())
        return;
    m_controller->selectIndex(files.first());
}

void MacAllFilesViewController::goToContactPage(Person *person)
{
    if (person && m_openContactPage)
        m_openContactPage(person, ContactPageFilesTab);
}

void MacAllFilesViewController::updateCollectionView()
{
    // Only schedules a repaint of the visible area; the model and the selection are not touched.
    filesCollection()->viewport()->update();
}

// ---- The contact picker ----

void MacAllFilesViewController::showPicker(QWidget *anchor)
{
    JournalRowActions::showContactPicker(this, this, QRect(), anchor ? anchor : filesCollection(),
                                         platform::ui::Popover::Edge::Bottom);
}

void MacAllFilesViewController::newFilesButtonPressed(QWidget *anchor)
{
    // With both pending values cleared, the picker's answer falls through to the open panel.
    m_savedDrop.reset();
    m_reassignFileObject = nullptr;
    showPicker(anchor);
}

void MacAllFilesViewController::showReassignPopover(FileAttachments *file)
{
    if (!file)
        return;
    m_savedDrop.reset();
    showPicker(filesCollection());
    // Set after the picker is opened, because popoverDidClose clears this field: if opening the
    // picker closes an earlier one, a value set before would be lost.
    m_reassignFileObject = file;
}

bool MacAllFilesViewController::canPaste() const
{
    // Looks only for URLs of some kind; whether they yield local paths is settled in paste().
    const QMimeData *data = QApplication::clipboard()->mimeData();
    return data && data->hasUrls();
}

void MacAllFilesViewController::paste()
{
    if (!filesCollection()->isCurrentlyVisible())
        return;
    // The paths are read before the picker opens, so a later change of the clipboard does not
    // alter what is imported.
    const QStringList paths = FileDropImport::localFilePaths(QApplication::clipboard()->mimeData());
    m_reassignFileObject = nullptr;
    showPicker(nullptr);
    // A paste with no file in it leaves the picker to the open panel.
    if (paths.isEmpty())
        return;
    // The clipboard owns its mime data and may replace it while the picker is open, so a new
    // object is built from the paths. As in showReassignPopover, it is stored after showPicker so
    // that a closing popover cannot clear it.
    m_savedDrop = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    m_savedDrop->setUrls(urls);
}

bool MacAllFilesViewController::acceptFileDrop(const QMimeData *data)
{
    if (!FileDropImport::canImport(data))
        return false;
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("AcceptNewFile"), {{QStringLiteral("Type"), QStringLiteral("Drag")}, {QStringLiteral("Page"), QStringLiteral("AllFiles")}});
    m_reassignFileObject = nullptr;
    showPicker(nullptr);
    // The dropped data belongs to the drag and need not outlive this call, so every format is
    // copied, not just the URLs, which keeps content that is not a plain file.
    m_savedDrop = std::make_unique<QMimeData>();
    for (const QString &format : data->formats())
        m_savedDrop->setData(format, data->data(format));
    return true;
}

void MacAllFilesViewController::popoverDidClose(platform::ui::Popover *)
{
    // Closing without a choice forgets the pending files or file, so a later pick cannot act on
    // them.
    m_savedDrop.reset();
    m_reassignFileObject = nullptr;
}

void MacAllFilesViewController::finishedSelectPopoverController(SelectContactsViewControllerMac *,
                                                                const QList<platform::store::ManagedObjectID> &ids,
                                                                bool)
{
    // Just the first id is used below, even if several were chosen.
    if (ids.isEmpty() || !managedObjectContext())
        return;
    // A contact that cannot be found leaves the files without one.
    auto *person = dynamic_cast<Person *>(managedObjectContext()->existingObjectWithID(ids.first()));
    // Both pending values are moved into locals before the popover is closed, since
    // popoverDidClose resets the fields. After a paste of two files, saved holds the two URLs and
    // m_savedDrop is already null when the popover closes.
    std::unique_ptr<QMimeData> saved = std::move(m_savedDrop);
    FileAttachments *reassign = m_reassignFileObject;
    m_reassignFileObject = nullptr;
    if (contentPopover() && contentPopover()->isShown())
        contentPopover()->closePopover();
    if (saved) {
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
            QStringLiteral("SaveNewFile"),
            {{QStringLiteral("Type"), QStringLiteral("PasteOrDrag")}, {QStringLiteral("Page"), QStringLiteral("AllFiles")}});
        // The mime data stays owned here and is freed on return, so the controller may use it only
        // during this call. A null person is passed on as it is.
        m_controller->importMimeData(saved.get(), person);
        return;
    }
    // Unlike an import, a move needs a contact that was found; otherwise the file keeps the one it
    // has.
    if (reassign) {
        if (!person)
            return;
        // A move that cannot be saved is undone and reported.
        platform::store::ManagedObjectContext *context = reassign->managedObjectContext();
        reassign->setPerson(person);
        platform::core::QDError error;
        if (context && !context->save(&error)) {
            context->rollback();
            QDAlertDisplayMac::sharedAlert()->showAlertWithError(error);
        }
        return;
    }
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("ShowAddFile"),
                                                           {{QStringLiteral("Page"), QStringLiteral("AllFiles")}});
    // Reached when neither a paste or drop nor a file to move was pending, which is how the add
    // button ends up here.
    m_controller->showOpenPanelForPerson(person);
}
