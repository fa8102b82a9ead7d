/*
 * Ties a grid of files, of one contact or of all, to the actions on them: opening, previewing,
 * renaming, deleting, mailing, importing and dropping. Data passes from FilesListDataSource
 * through QDListItemModel to FilesGridModel, which the view shows in sections; the source gets its
 * delegate in initializeObserver, so that call has to follow construction. Actions take their file
 * from the selection or from the menu. Sheets, panels, imports and downloads finish later, so
 * their callbacks hold a QPointer to the controller and do nothing once it is gone.
 */
#include "Mac/Journal/FilesCollectionController.h"

#include "AppDelegate.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Journal/FilePreviewWindow.h"
#include "Mac/Journal/FilesGridModel.h"
#include "Mac/Journal/QDListItemModel.h"
#include "Mac/Shell/CustomNSCollectionView.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/FilePanel.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

bool defaultsSay(const QString &key)
{
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    // A key that was never stored counts as no.
    return defaults->objectForKey(key).isValid() && defaults->boolForKey(key);
}

// A link kept in place of a file opens only as a web or mail address; a bare host gets "http://".
QUrl safeExternalUrl(const QString &text)
{
    QUrl url(text.trimmed());
    if (url.scheme().isEmpty())
        url = QUrl(QStringLiteral("http://") + text.trimmed());
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
                           scheme != QLatin1String("mailto")))
        return QUrl();
    return url;
}

// How an item looks: a section title across the grid, or a file's picture over its name and date; a file's
// name is edited in place without its extension.
class FileItemDelegate : public QStyledItemDelegate
{
public:
    // The rename itself is left to the given function, which answers whether the name was taken;
    // the delegate uses that answer to decide whether the field closes.
    FileItemDelegate(FilesGridModel *grid, std::function<bool(FileAttachments *, const QString &)> rename,
                     QObject *parent)
        : QStyledItemDelegate(parent), m_grid(grid), m_rename(std::move(rename))
    {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Files go through the base class, which calls initStyleOption below for text and icon.
        // Section titles are drawn by hand, with no selection look.
        if (!m_grid->isHeader(index)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        painter->save();
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(option.palette.color(QPalette::Text));
        const QRect text = option.rect.adjusted(8, 0, -8, 0);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        painter->setPen(option.palette.color(QPalette::Mid));
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QVariant hint = index.data(Qt::SizeHintRole);
        // A size given by the model wins over the one the base class works out from text and icon.
        return hint.isValid() ? hint.toSize() : QStyledItemDelegate::sizeHint(option, index);
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        auto *editor = new QLineEdit(parent);
        editor->setAccessibleName(QStringLiteral("File name"));
        editor->setProperty("fileItem", QVariant::fromValue(static_cast<void *>(m_grid->fileAt(index))));
        return editor;
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        // A fresh item replaces the one of the previous edit, so no old name is carried over. The
        // member is mutable because Qt declares the editor functions const, and there is one for
        // the whole delegate, which fits one open field at a time.
        m_item = FileCollectionItem(m_grid->fileAt(index));
        static_cast<QLineEdit *>(editor)->setText(m_item.startEditingFilename());
    }

    void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &) const override
    {
        // Return has done the rename already; leaving the field any other way keeps the old name.
        Q_UNUSED(editor);
    }

    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        QRect rect = option.rect;
        // Puts the field over the name and leaves about one text line free beneath it. With a
        // bottom of 199 and a font height of 16, the top is 199 - 32 - 8 = 159 and the height 24,
        // so the field ends at 182.
        rect.setTop(rect.bottom() - 2 * option.fontMetrics.height() - 8);
        rect.setHeight(option.fontMetrics.height() + 8);
        editor->setGeometry(rect);
    }

protected:
    // Sees the field's keys before the base class does. The base class would treat Return as a
    // commit and close the field whatever the rename answered, so both Return and Escape are
    // consumed here.
    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *editor = qobject_cast<QLineEdit *>(object);
        if (editor && event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                // A name that is refused (empty, or a rename that failed and was reported) keeps the edit.
                if (m_rename(m_item.getFileObject(), editor->text())) {
                    // renameFile works on an item of its own, so this one still counts as being
                    // edited until it is told here. Its answer is not needed because the field
                    // closes at once.
                    m_item.controlTextDidEndEditing();
                    emit const_cast<FileItemDelegate *>(this)->closeEditor(editor, QAbstractItemDelegate::NoHint);
                }
                return true;
            }
            if (key->key() == Qt::Key_Escape) {
                // The record was never touched during the edit, so putting the old name back in
                // the field is enough.
                editor->setText(m_item.cancelOperation());
                emit closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
                return true;
            }
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        // The base class has to run first: it fills in the text and icon that the lines below
        // extend.
        QStyledItemDelegate::initStyleOption(option, index);
        if (m_grid->isHeader(index))
            return;
        // The line separator breaks the line inside the item's single text, so the date stands
        // under the name.
        const QString date = index.data(FilesGridModel::DateTextRole).toString();
        if (!date.isEmpty())
            option->text += QChar(QChar::LineSeparator) + date;
        option->decorationSize = QSize(64, 64);
        option->displayAlignment = Qt::AlignHCenter | Qt::AlignTop;
        // Cutting in the middle keeps both the start of a long name and its extension readable.
        option->textElideMode = Qt::ElideMiddle;
    }

private:
    FilesGridModel *m_grid;
    std::function<bool(FileAttachments *, const QString &)> m_rename;
    mutable FileCollectionItem m_item;
};

} // namespace

FilesCollectionController::FilesCollectionController(std::shared_ptr<platform::store::ManagedObjectContext> context,
                                                     Person *person, bool isAllFilesPage, QWidget *host)
    : QObject(host), m_context(std::move(context)), m_person(person), m_isAllFilesPage(isAllFilesPage), m_host(host)
{
    // Each of the three is built on the one before it. The source has no delegate yet, so the list
    // model hears nothing from it while the controller is still being put together.
    m_source = std::make_unique<FilesListDataSource>(m_context, person);
    m_listModel = new QDListItemModel(m_source.get(), this);
    m_listModel->setForwardDelegate(this);
    m_grid = new FilesGridModel(m_listModel, isAllFilesPage, this);
    m_grid->setDropHandler([this](const QMimeData *data, int section) { return dropData(data, section); });

    m_collection = new CustomNSCollectionView(host);
    m_collection->setObjectName(QStringLiteral("filesCollection"));
    m_collection->setAccessibleName(QStringLiteral("Files"));
    m_collection->setViewMode(QListView::IconMode);
    m_collection->setMovement(QListView::Static);
    m_collection->setFlow(QListView::LeftToRight);
    m_collection->setWrapping(true);
    m_collection->setResizeMode(QListView::Adjust);
    // Section titles and files differ in size, so the view must measure each item.
    m_collection->setUniformItemSizes(false);
    m_collection->setSpacing(6);
    m_collection->setWordWrap(true);
    m_collection->setIconSize(QSize(64, 64));
    m_collection->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view never opens the field by itself; startEditingFilename does so through edit, which
    // works regardless of the triggers.
    m_collection->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_collection->setDragDropMode(QAbstractItemView::DragDrop);
    m_collection->setDefaultDropAction(Qt::CopyAction);
    // Static movement makes QListView switch off dragging and drops on the viewport, so these
    // calls have to stay after setMovement.
    m_collection->setDragEnabled(true);
    m_collection->setAcceptDrops(true);
    m_collection->viewport()->setAcceptDrops(true);
    m_collection->setDropIndicatorShown(true);
    m_collection->setContextMenuPolicy(Qt::DefaultContextMenu);
    m_collection->setModel(m_grid);
    // The view does not own its delegate; the parent given here is what deletes it.
    m_collection->setItemDelegate(new FileItemDelegate(
        m_grid, [this](FileAttachments *file, const QString &text) { return renameFile(file, text); }, m_collection));
    // Context menu, drag and resize events arrive at the viewport and not at the view, which is
    // why eventFilter tests for the viewport.
    m_collection->viewport()->installEventFilter(this);
    m_collection->installEventFilter(this);

    // A reset drops the selection and makes the old indexes worthless. The selected records are
    // therefore kept by pointer until the reset is over.
    connect(m_grid, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        m_selectionBeforeReload.clear();
        if (QItemSelectionModel *selection = m_collection->selectionModel())
            for (const QModelIndex &index : selection->selectedIndexes())
                if (FileAttachments *file = m_grid->fileAt(index))
                    m_selectionBeforeReload << file;
    });
    connect(m_grid, &QAbstractItemModel::modelReset, this, [this] {
        for (FileAttachments *file : std::as_const(m_selectionBeforeReload)) {
            // A file that is no longer in the grid gives an invalid index and is left unselected.
            const QModelIndex index = m_grid->indexForFile(file);
            if (index.isValid())
                selectIndex(index);
        }
        m_selectionBeforeReload.clear();
    });
    connect(m_collection, &QAbstractItemView::doubleClicked, this, &FilesCollectionController::doubleClicked);

    // A file that finished arriving from the cloud container shows its picture; a failed one changes nothing.
    QPointer<FilesCollectionController> self(this);
    m_downloadObserver = platform::core::ScopedObserver(
        NSManagedObjectQDBase::CloudFileDownloadedNotification, nullptr, [self](const platform::core::Notification &n) {
            // The map is copied because the work runs later on the main thread, when the
            // notification may be gone.
            const QVariantMap info = n.userInfo;
            platform::core::dispatchAsyncMain([self, info] {
                if (!self || info.contains(NSManagedObjectQDBase::FileDownloadErrorKey))
                    return;
                const auto *record = info.value(NSManagedObjectQDBase::DownloadedFileKey).value<NSManagedObjectQDBase *>();
                self->m_grid->refreshFile(record);
            });
        });
}

FilesCollectionController::~FilesCollectionController()
{
    // The list model and the grid are child objects and live on until the QObject base is
    // destroyed, after the members. Cutting both links first keeps late calls from reaching a
    // controller that is half gone.
    if (m_source)
        m_source->setDelegate(nullptr);
    m_listModel->setForwardDelegate(nullptr);
}

void FilesCollectionController::initializeObserver()
{
    // A second call does nothing, so the start can be asked for more than once.
    if (m_started || !m_source)
        return;
    m_started = true;
    // The delegate is set before the observer starts, so that the first results already reach the
    // list model.
    m_source->setDelegate(m_listModel);
    m_source->initializeObserver();
}

// Builds a complete new chain on the new context before the old one is taken down, so that the
// view is never left showing a deleted model. The contact stays the same pointer.
void FilesCollectionController::replaceContext(std::shared_ptr<platform::store::ManagedObjectContext> context)
{
    m_context = std::move(context);
    if (m_source)
        m_source->setDelegate(nullptr);
    // The previewed record belongs to the old context and must not be looked up any more.
    m_previewed = nullptr;
    auto source = std::make_unique<FilesListDataSource>(m_context, m_person);
    auto *listModel = new QDListItemModel(source.get(), this);
    listModel->setForwardDelegate(this);
    auto *grid = new FilesGridModel(listModel, m_isAllFilesPage, this);
    grid->setDropHandler([this](const QMimeData *data, int section) { return dropData(data, section); });
    m_collection->setModel(grid);
    // Taken down from the top: the grid reads the list model, and the list model reads the source,
    // which goes last when m_source is replaced.
    delete m_grid;
    delete m_listModel;
    m_grid = grid;
    m_listModel = listModel;
    m_source = std::move(source);
    // Without this, initializeObserver would return at once and the new source would never start.
    m_started = false;
    initializeObserver();
}

void FilesCollectionController::reload()
{
    // Makes a title as wide as the row: a viewport of 500 with a spacing of 6 gives 500 - 12 - 4 =
    // 484. The width is set before the reload so that the new layout uses it.
    m_grid->setHeaderWidth(m_collection->viewport()->width() - 2 * m_collection->spacing() - 4);
    m_grid->reload();
    // Told last, so that a listener that asks for fileCount gets the new number.
    if (m_changed)
        m_changed();
}

QWidget *FilesCollectionController::window() const
{
    return m_host ? m_host->window() : nullptr;
}

int FilesCollectionController::fileCount() const
{
    return int(m_grid->allFiles().size());
}

FileAttachments *FilesCollectionController::selectedFile() const
{
    // Callers take a null answer to mean that no file is selected.
    return m_grid->fileAt(selectedIndex());
}

QModelIndex FilesCollectionController::selectedIndex() const
{
    QItemSelectionModel *selection = m_collection->selectionModel();
    if (!selection)
        return {};
    const QModelIndexList selected = selection->selectedIndexes();
    return selected.isEmpty() ? QModelIndex() : selected.first();
}

void FilesCollectionController::selectIndex(const QModelIndex &index)
{
    QItemSelectionModel *selection = m_collection->selectionModel();
    if (!selection)
        return;
    // An index without a file clears the selection, so passing an empty index is the way to select
    // nothing.
    if (!index.isValid() || !m_grid->fileAt(index)) {
        selection->clearSelection();
        return;
    }
    // Moves the current index together with the selection.
    selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    m_collection->scrollTo(index);
}

void FilesCollectionController::selectFile(FileAttachments *file)
{
    selectIndex(m_grid->indexForFile(file));
}

// ---- Opening and previews ----

void FilesCollectionController::doubleClicked(const QModelIndex &index)
{
    FileAttachments *file = m_grid->fileAt(index);
    if (!file)
        return;
    selectIndex(index);
    openFile(file);
}

void FilesCollectionController::openFile(FileAttachments *file)
{
    if (!file)
        return;
    // A record that holds a link is handled here entirely and never reaches the preview window, so
    // m_previewed keeps its earlier value.
    if (!file->fileExternalURL().isEmpty()) {
        const QUrl link = safeExternalUrl(file->fileExternalURL());
        if (link.isValid())
            FilePreviewWindow::openUrl(link);
        else
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                QStringLiteral("Error"), QStringLiteral("This link cannot be opened."), window());
        return;
    }
    m_previewed = file;
    FilePreviewWindow *preview = FilePreviewWindow::shared();
    // The preview window is shared and can outlive this controller. Whoever opens a file last also
    // sets the handler, so the arrow keys step through that controller's files.
    QPointer<FilesCollectionController> self(this);
    preview->setStepHandler([self](int direction) {
        if (self)
            self->stepPreview(direction);
    });
    preview->showFile(file->fullFileURL().toLocalFile(), file->fileCheckName());
}

bool FilesCollectionController::isPreviewShown() const
{
    // Asks for the window without making one, since a window that was never made cannot be
    // visible.
    FilePreviewWindow *preview = FilePreviewWindow::shared(false);
    return preview && preview->isVisible() && m_previewed;
}

void FilesCollectionController::togglePreview()
{
    FilePreviewWindow *preview = FilePreviewWindow::shared(false);
    // A visible preview is closed whichever controller opened it.
    if (preview && preview->isVisible()) {
        preview->close();
        return;
    }
    openFile(selectedFile());
}

void FilesCollectionController::stepPreview(int direction)
{
    // The preview steps through the files of one contact and stops at the first and last.
    const QModelIndex current = m_grid->indexForFile(m_previewed);
    // The previewed file may have left the grid, or been cleared by a delete or a new context;
    // there is then no place to step from.
    if (!current.isValid())
        return;
    const QList<QModelIndex> files = m_grid->filesInSection(m_grid->sectionOf(current));
    const qsizetype at = files.indexOf(current);
    const qsizetype next = at + direction;
    // With three files, stepping right from place 2 gives 3, which is out of range, so nothing
    // moves. The test of the starting place is needed as well: a file not found is -1, and a step
    // right from there would land on 0.
    if (at < 0 || next < 0 || next >= files.size())
        return;
    selectIndex(files.at(next));
    FileAttachments *file = m_grid->fileAt(files.at(next));
    if (file && file->fileExternalURL().isEmpty()) {
        m_previewed = file;
        FilePreviewWindow::shared()->showFile(file->fullFileURL().toLocalFile(), file->fileCheckName());
    }
}

// ---- Renaming ----

void FilesCollectionController::startEditingFilename(const QModelIndex &index)
{
    if (!m_grid->fileAt(index))
        return;
    selectIndex(index);
    m_collection->edit(index);
}

bool FilesCollectionController::renameFile(FileAttachments *file, const QString &text)
{
    if (!file)
        return false;
    // Uses an item of its own, so the rename does not depend on the state of the open field.
    FileCollectionItem item(file);
    item.startEditingFilename();
    platform::core::QDError error;
    if (item.textShouldEndEditing(text, &error)) {
        // Brings the keyboard back to the grid from the field that is about to close.
        m_collection->setFocus();
        return true;
    }
    // An empty name is refused without an error, so no alert appears and the field simply stays
    // open.
    if (error)
        QDAlertDisplayMac::sharedAlert()->showAlertWithError(error);
    return false;
}

// ---- Deleting ----

void FilesCollectionController::deleteSelectedRow()
{
    if (!selectedFile())
        return;
    // Once the user has chosen not to be asked, the delete happens at once.
    if (defaultsSay(DeleteFileDefaultsKey)) {
        deleteSelectedFile();
        return;
    }
    platform::ui::AlertSpec alert;
    alert.messageText = QStringLiteral("Delete File");
    alert.informativeText = QStringLiteral("Do you want to delete this File from your records?");
    alert.buttonTitles = {QStringLiteral("Delete"), QStringLiteral("No")};
    alert.showsSuppressionButton = true;
    QPointer<FilesCollectionController> self(this);
    // Kept to be compared with the selection when the answer comes; the callback does not read
    // from it.
    FileAttachments *file = selectedFile();
    platform::ui::AlertPresenter::shared().beginSheet(alert, window(), [self, file](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        // The sheet is answered later, and deleteSelectedFile works on whatever is selected then.
        // If the selection has moved to another file meanwhile, nothing is deleted.
        if (result.returnCode() == platform::ui::AlertFirstButtonReturn && self->selectedFile() == file)
            self->deleteSelectedFile();
        if (result.suppressed)
            platform::core::UserDefaults::standardUserDefaults()->setBool(true, DeleteFileDefaultsKey);
    });
}

void FilesCollectionController::deleteSelectedFile()
{
    const QModelIndex index = selectedIndex();
    FileAttachments *file = m_grid->fileAt(index);
    // A record without a context has nothing to be deleted from.
    if (!file || !file->managedObjectContext())
        return;
    // Section, place and title are read before the delete, because the grid can be rebuilt by the
    // save and the index would then mean nothing.
    const int section = m_grid->sectionOf(index);
    const qsizetype place = m_grid->filesInSection(section).indexOf(index);
    const QString sectionTitle = m_grid->sectionTitle(section);
    // Dropped before the record goes, so that stepPreview does not look up a deleted file.
    if (m_previewed == file)
        m_previewed = nullptr;
    platform::store::ManagedObjectContext *context = file->managedObjectContext();
    context->deleteObject(file);
    platform::core::QDError error;
    if (!context->save(&error)) {
        // The file stays: the record comes back and its stored file was never touched.
        context->rollback();
        // Lays the grid out again from the restored records before the alert is shown.
        reload();
        QDAlertDisplayMac::sharedAlert()->showAlertWithError(error);
        return;
    }
    // The file that took its place in the contact's files, or the one before it, or nothing.
    int newSection = -1;
    // The section is looked up by its title because its number may have shifted. If the contact's
    // last file is gone the section can be missing, and newSection stays -1.
    for (int s = 0; s < m_grid->sectionCount(); ++s)
        if (m_grid->sectionTitle(s) == sectionTitle)
            newSection = s;
    const QList<QModelIndex> remaining = newSection >= 0 ? m_grid->filesInSection(newSection) : QList<QModelIndex>();
    if (remaining.isEmpty()) {
        selectIndex({});
        return;
    }
    // With three files, deleting place 0 selects the new place 0, which is the file that followed.
    // Deleting place 2 leaves two files, and min(2, 1) selects the new last one.
    selectIndex(remaining.at(std::min<qsizetype>(place, remaining.size() - 1)));
}

// ---- E-mail ----

QUrl FilesCollectionController::temporaryCopyWithRealName(FileAttachments *file)
{
    const QString stored = file ? file->fullFileURL().toLocalFile() : QString();
    // No file, no stored path and a file missing on disk all end in an empty URL, which emailFile
    // turns into an alert.
    if (stored.isEmpty() || !QFileInfo(stored).isFile())
        return QUrl();
    // Each copy gets a new folder of its own, so two files with the same name do not collide and
    // the copy can carry the name the user knows.
    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("quendel-file-XXXXXX")));
    if (!folder.isValid())
        return QUrl();
    const QString copy = folder.filePath(FileDropImport::sanitizedFileName(file->fileCheckName()));
    // Automatic removal is still on at this point, so a failed copy takes its folder away with it.
    if (!QFile::copy(stored, copy))
        return QUrl();
    // The copy outlives this call; the mail hand-off removes it later.
    folder.setAutoRemove(false);
    return QUrl::fromLocalFile(copy);
}

void FilesCollectionController::emailFile(FileAttachments *file)
{
    AppDelegate *delegate = AppDelegate::instance();
    if (!file || !delegate || file->fullFileURL().isEmpty())
        return;
    const QUrl copy = temporaryCopyWithRealName(file);
    if (!copy.isValid()) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("The file \"%1\" could not be read.").arg(file->fileCheckName()), window());
        return;
    }
    // A file without a contact is still sent, with nothing after the dash in the subject.
    const Person *person = file->person();
    delegate->sendEmailWithSubject(QStringLiteral("Quendel File - %1").arg(person ? person->displayName() : QString()),
                                   QString(), {copy}, {}, false, true);
}

// ---- Adding ----

void FilesCollectionController::importPaths(const QStringList &paths, Person *person,
                                            std::function<void(const FileDropImport::Result &)> then)
{
    QPointer<FilesCollectionController> self(this);
    // Failures are reported first, then the caller's function runs. It is called for failed
    // imports too, so it has to check the result itself.
    FileDropImport::importPaths(paths, person, m_context, [self, then = std::move(then)](const FileDropImport::Result &result) {
        if (!self)
            return;
        self->showImportResult(result);
        if (then)
            then(result);
    });
}

void FilesCollectionController::importMimeData(const QMimeData *data, Person *person)
{
    QPointer<FilesCollectionController> self(this);
    FileDropImport::importMimeData(data, person, m_context, [self](const FileDropImport::Result &result) {
        if (self)
            self->showImportResult(result);
    });
}

void FilesCollectionController::showImportResult(const FileDropImport::Result &result)
{
    FileDropImport::reportFailures(result, window());
}

void FilesCollectionController::showOpenPanelForPerson(Person *person)
{
    platform::ui::FilePanelSpec spec;
    spec.prompt = OpenPanelPrompt;
    spec.allowsMultipleSelection = true;
    QPointer<FilesCollectionController> self(this);
    platform::ui::FilePanelPresenter::shared().runOpenPanel(
        spec, window(), [self, person](const platform::ui::FilePanelAnswer &answer) {
            // A cancelled panel ends here, before anything is logged or imported.
            if (!self || !answer.accepted || answer.paths.isEmpty())
                return;
            SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
                QStringLiteral("SaveNewFile"),
                {{QStringLiteral("Type"), QStringLiteral("Import")},
                 {QStringLiteral("Page"), self->m_isAllFilesPage ? QStringLiteral("AllFiles") : QStringLiteral("ContactFiles")}});
            // The contact is found again once the files are in: it may have gone meanwhile.
            const platform::store::ManagedObjectID personID = person ? person->objectID() : platform::store::ManagedObjectID();
            self->importPaths(answer.paths, person, [self, personID](const FileDropImport::Result &result) {
                // After any failure, or when nothing was added, the selection is left alone.
                if (!result.ok() || result.added == 0 || !self->m_context)
                    return;
                auto *person = dynamic_cast<Person *>(self->m_context->existingObjectWithID(personID));
                if (!person)
                    return;
                // The newest file of the contact is the one just added.
                FileAttachments *newest = nullptr;
                // Goes through the whole grid and keeps the contact's latest file. On equal times
                // the later one in the grid wins: of files made at 10:00, 10:05 and 10:05 the
                // third is selected.
                for (const QModelIndex &index : self->m_grid->allFiles()) {
                    FileAttachments *file = self->m_grid->fileAt(index);
                    if (file && file->person() == person && (!newest || file->createdAt() >= newest->createdAt()))
                        newest = file;
                }
                self->selectFile(newest);
                self->m_collection->setFocus();
            });
        });
}

// Takes a drop on a section of the grid. The target is the controller's own contact unless
// m_dropTarget names another for that section; it can also refuse the drop by answering false.
bool FilesCollectionController::dropData(const QMimeData *data, int section)
{
    Person *person = m_person;
    if (m_dropTarget && !m_dropTarget(section, &person))
        return false;
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("SaveNewFile"),
        {{QStringLiteral("Type"), QStringLiteral("Drag")},
         {QStringLiteral("Page"), m_isAllFilesPage ? QStringLiteral("AllFiles") : QStringLiteral("ContactFiles")}});
    // The drop ends before the import starts, so an alert about it does not run inside the drag.
    QPointer<FilesCollectionController> self(this);
    // The dropped data belongs to the drag and does not last until the queued call runs, so every
    // format is copied into an object that this code owns.
    auto *copy = new QMimeData;
    for (const QString &format : data->formats())
        copy->setData(format, data->data(format));
    QMetaObject::invokeMethod(
        this,
        [self, copy, person] {
            std::unique_ptr<QMimeData> owned(copy);
            if (self)
                self->importMimeData(owned.get(), person);
        },
        Qt::QueuedConnection);
    // Means that the drop was taken, not that the import succeeded; failures are shown later by
    // showImportResult.
    return true;
}

// ---- Menu and keys ----

QMenu *FilesCollectionController::menuForIndex(const QModelIndex &index)
{
    FileAttachments *file = m_grid->fileAt(index);
    // A place without a file has no menu.
    if (!file)
        return nullptr;
    // The menu acts on the file it was opened on, which is also the selection from now on.
    selectIndex(index);
    // A menu is kept until the next one is built, because popup returns at once and the actions
    // fire later.
    delete m_menu;
    auto *menu = new QMenu(m_collection);
    m_menu = menu;
    menu->setObjectName(QStringLiteral("fileItemMenu"));
    menu->setAccessibleName(QStringLiteral("File menu"));
    // A persistent index follows its row when rows move while the menu is open. After a model
    // reset it is invalid, and startEditingFilename then does nothing.
    const QPersistentModelIndex row(index);
    // The commands are told apart by their titles, so a new one added to menuCommands also needs a
    // branch here or its entry does nothing.
    for (const QString &command : FileCollectionItem::menuCommands(m_isAllFilesPage)) {
        QAction *action = menu->addAction(command);
        action->setObjectName(command);
        if (command == FileCollectionItem::OpenCommand) {
            connect(action, &QAction::triggered, this, [this, file] {
                QDLogInfo(QStringLiteral("FileCollectionItem - open action"));
                openFile(file);
            });
        } else if (command == FileCollectionItem::RenameCommand) {
            connect(action, &QAction::triggered, this, [this, row] {
                QDLogInfo(QStringLiteral("FileCollectionItem - renameFile action"));
                startEditingFilename(row);
            });
        } else if (command == FileCollectionItem::EmailCommand) {
            // A link has no stored file to attach.
            action->setEnabled(AppDelegate::instance() != nullptr && file->fileExternalURL().isEmpty());
            connect(action, &QAction::triggered, this, [this, file] {
                QDLogInfo(QStringLiteral("FileCollectionItem - emailFile action"));
                emailFile(file);
            });
        } else if (command == FileCollectionItem::ReassignCommand) {
            // The entry stays visible but disabled when no handler is set. The handler is tested
            // again when the action fires, since it may have changed by then.
            action->setEnabled(bool(m_reassign));
            connect(action, &QAction::triggered, this, [this, file] {
                QDLogInfo(QStringLiteral("FileCollectionItem - reassignFile action"));
                if (m_reassign)
                    m_reassign(file);
            });
        } else if (command == FileCollectionItem::GoToContactCommand) {
            // Needs both a handler and a contact to go to.
            action->setEnabled(bool(m_goToContact) && file->person());
            connect(action, &QAction::triggered, this, [this, file] {
                QDLogInfo(QStringLiteral("FileCollectionItem - goToContactPage action"));
                if (m_goToContact)
                    m_goToContact(file->person());
            });
        } else if (command == FileCollectionItem::DeleteCommand) {
            connect(action, &QAction::triggered, this, [this, file] {
                QDLogInfo(QStringLiteral("FileCollectionItem - delete action"));
                // Deleting works on the selection, so it goes ahead only while the file of this
                // menu is still the selected one.
                if (selectedFile() == file)
                    deleteSelectedRow();
            });
        }
    }
    return menu;
}

// Handles a key for the grid and answers whether it was used; on false the key is left to the
// caller.
bool FilesCollectionController::keyDown(QKeyEvent *event)
{
    // The keypad flag is dropped because the keypad's Enter carries it, as do the arrow keys on
    // macOS; the comparisons with no modifier would otherwise fail.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Space:
        if (modifiers != Qt::NoModifier)
            return false;
        togglePreview();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // While the preview is visible Return does not start a rename.
        if (modifiers != Qt::NoModifier || isPreviewShown())
            return false;
        startEditingFilename(selectedIndex());
        return true;
    case Qt::Key_N:
        if (modifiers != Qt::ControlModifier || !m_add)
            return false;
        m_add();
        return true;
    case Qt::Key_Left:
    case Qt::Key_Right: {
        if (modifiers != Qt::NoModifier)
            return false;
        // Arrows move within the selected file's contact and stop at its ends.
        QModelIndex current = selectedIndex();
        const QList<QModelIndex> all = m_grid->allFiles();
        // Even in an empty grid the arrow counts as used.
        if (all.isEmpty())
            return true;
        // With nothing selected, either arrow selects the first file.
        if (!current.isValid()) {
            selectIndex(all.first());
            return true;
        }
        const QList<QModelIndex> files = m_grid->filesInSection(m_grid->sectionOf(current));
        // From the first file Left gives -1, and from the last of three Right gives 3; both are
        // out of range and leave the selection alone.
        const qsizetype next = files.indexOf(current) + (event->key() == Qt::Key_Left ? -1 : 1);
        if (next >= 0 && next < files.size()) {
            selectIndex(files.at(next));
            // A visible preview follows the selection.
            if (isPreviewShown())
                openFile(m_grid->fileAt(files.at(next)));
        }
        return true;
    }
    default:
        return false;
    }
}

bool FilesCollectionController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_collection->viewport()) {
        switch (event->type()) {
        case QEvent::ContextMenu: {
            auto *menuEvent = static_cast<QContextMenuEvent *>(event);
            // The event's position is in viewport coordinates, which is what indexAt expects; the
            // popup needs the global one.
            if (QMenu *menu = menuForIndex(m_collection->indexAt(menuEvent->pos())))
                menu->popup(menuEvent->globalPos());
            // Consumed even when there is no menu to show.
            return true;
        }
        case QEvent::DragEnter:
        case QEvent::DragMove:
        // Qt's drag enter and drag move events both derive from QDropEvent, so one cast serves all
        // three.
        case QEvent::Drop: {
            // A file dragged out of this grid and back in is not added a second time.
            auto *drop = static_cast<QDropEvent *>(event);
            if (drop->source() == m_collection) {
                // Ignoring the event marks the drop as refused, and returning true keeps the view
                // from accepting it after all.
                drop->ignore();
                return true;
            }
            break;
        }
        case QEvent::Resize:
            // Uses the same sum as reload, so titles keep filling the row as the window changes.
            // The event then goes on to the view, which still has to lay out its items.
            m_grid->setHeaderWidth(m_collection->viewport()->width() - 2 * m_collection->spacing() - 4);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
