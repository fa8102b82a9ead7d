/*
 * Lets the user check address book cards and turns the checked ones into journal contacts.
 * ImportContactsDisplaySource holds the cards and check marks and the dialog draws them: a search
 * or Select All changes the source and rebuilds the tree, a toggle changes the source and one row.
 * Items are known by their index in m_items, which stays valid because that list is filled in the
 * constructor and not reordered later. Import copies the checked identifiers and runs
 * importContacts() on a serial queue; the result returns to the main thread, which calls the
 * handler and closes the window.
 */
#include "Mac/Contacts/ImportMultipleContactsViewController.h"

#include "Mac/Contacts/ContactDataCellView.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/NormalizedStringTransformer.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"

#include "platform/core/Dispatch.h"
#include "platform/store/Collations.h"

#include <QCollator>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QHeaderView>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ab = platform::contacts;

namespace {
// Holds a person row's index into the source's items. Letter headers carry no value under this
// role, which is how toggleRow() tells them from people.
const int IndexRole = Qt::UserRole + 1;
}

ImportContactsDisplaySource::ImportContactsDisplaySource(const QList<ab::ContactRecord> &records,
                                                         const QSet<QString> &alreadyLinked, qint64 displayOrder,
                                                         qint64 sortOrder)
{
    // The order of the steps matters: the name must be settled, with its fallback to the formatted
    // name, before the section letter is worked out from it.
    for (const ab::ContactRecord &record : records) {
        CheckListDataMac item;
        item.fullname = getCustomCompositeName(record, displayOrder);
        item.company = record.stringValue(ab::property::Organization);
        // A card may name its contact by its formatted name alone (FN without N, as version 4.0 allows).
        if (item.fullname.isEmpty() && item.company.isEmpty())
            item.fullname = record.fullName(1).trimmed();
        // A record with neither a name nor a company has nothing to show.
        if (item.fullname.isEmpty() && item.company.isEmpty())
            continue;
        item.macUniqueID = record.uniqueId();
        item.imageData = record.imageData();
        item.initialCharacter = calculateInitialCharacter(record, item.fullname, sortOrder);
        // A contact the journal already has is shown checked but is not put in m_selected, so it
        // is not imported a second time. toggle() refuses it and selectAll() passes over it
        // because it is checked.
        if (alreadyLinked.contains(item.macUniqueID)) {
            item.already_selected = true;
            item.checked = true;
        }
        m_items << item;
    }
    // Without a search every item is shown. m_current holds indexes in ascending order, and
    // resetDatasource() builds the sections from it, so it has to be filled first.
    for (int i = 0; i < m_items.size(); ++i)
        m_current << i;
    resetDatasource();
}

// With order 1, a card with title "Dr.", first name "Ann" and last name "Lee" gives "Dr. Lee Ann".
// Empty parts are left out before joining, so a missing middle name leaves no double space. Any
// other order gives an empty name, and the constructor then relies on the company or the formatted
// name.
QString ImportContactsDisplaySource::getCustomCompositeName(const ab::ContactRecord &record, qint64 displayOrder)
{
    QStringList order;
    if (displayOrder == 0)
        order = {ab::property::Title, ab::property::FirstName, ab::property::MiddleName, ab::property::LastName,
                 ab::property::Suffix};
    else if (displayOrder == 1)
        order = {ab::property::Title, ab::property::LastName, ab::property::FirstName, ab::property::MiddleName,
                 ab::property::Suffix};
    else
        return QString();
    QStringList parts;
    for (const QString &p : order)
        if (!record.stringValue(p).isEmpty())
            parts << record.stringValue(p);
    return parts.join(QLatin1Char(' '));
}

// Chooses the section an item is listed under. Sort order 0 goes by first name, 1 by last name and
// 2 by company; any other value puts everything under "#". For the two name orders an empty field
// falls back to the full name and then to the company, so a company-only card still gets a letter.
QString ImportContactsDisplaySource::calculateInitialCharacter(const ab::ContactRecord &record, const QString &fullname,
                                                               qint64 sortOrder)
{
    // Needs a text that is not empty, since it reads the character at 0; the callers below check
    // this first.
    const auto firstCharacter = [](const QString &text) {
        // The first character with any combining marks that follow it.
        qsizetype end = 1;
        // A character outside the basic plane takes two QChars, and taking one alone would cut the
        // pair in half.
        if (text.at(0).isHighSurrogate() && text.size() > 1)
            end = 2;
        // An "e" followed by a separate acute accent is taken as two QChars, composed to "é" and
        // raised to "É", so it shares a section with names that were stored composed.
        while (end < text.size() && text.at(end).isMark())
            ++end;
        return text.left(end).normalized(QString::NormalizationForm_C).toUpper();
    };
    // A company's first character is used as it is, without the upper-case test made for names
    // below: a company "7 Oaks" gets the section "7", where a first name "7 Oaks" would go under
    // "#".
    if (sortOrder == 2) {
        const QString company = record.stringValue(ab::property::Organization);
        return company.isEmpty() ? QStringLiteral("#") : firstCharacter(company);
    }
    if (sortOrder != 0 && sortOrder != 1)
        return QStringLiteral("#");
    QString text = record.stringValue(sortOrder == 0 ? ab::property::FirstName : ab::property::LastName);
    if (text.isEmpty())
        text = fullname;
    if (text.isEmpty())
        text = record.stringValue(ab::property::Organization);
    if (text.isEmpty())
        return QStringLiteral("#");
    const QString letter = firstCharacter(text);
    // Digits, punctuation and scripts without letter case do not become upper case, so they all
    // meet under "#". Both halves of a surrogate pair fail the test as well.
    for (const QChar c : letter)
        if (!c.isUpper())
            return QStringLiteral("#");
    return letter;
}

// Rebuilds the sections from m_current and must run after every change to it. m_items and the
// check marks are not touched, so a search does not lose what was checked before.
void ImportContactsDisplaySource::resetDatasource()
{
    m_sections.clear();
    for (int index : std::as_const(m_current))
        m_sections[m_items.at(index).initialCharacter] << index;
    QStringList letters = m_sections.keys();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(letters.begin(), letters.end(), [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    // "#" is taken out of the collated order and put back at the end, and only when some item uses
    // it; the list therefore has no empty "#" section.
    if (letters.removeAll(QStringLiteral("#")))
        letters << QStringLiteral("#");
    m_alphabets = letters;
    // Names are compared by character code, not by the collator used for the letters, so "Adam"
    // comes before "adam". Items known by company alone have an empty name and come first. Equal
    // names keep the order of the cards, because m_current is ascending and the sort is stable.
    for (auto it = m_sections.begin(); it != m_sections.end(); ++it)
        std::stable_sort(it->begin(), it->end(),
                         [this](int a, int b) { return m_items.at(a).fullname < m_items.at(b).fullname; });
}

// Filters all items again rather than the previous result, so deleting a letter from the search
// brings people back. An empty search, or one that folds to nothing, shows everyone. A match may
// lie anywhere in the name or the company.
void ImportContactsDisplaySource::searchResultsWithString(const QString &text)
{
    m_current.clear();
    // Letter case and accents do not count: "zoe" finds "Zoë", "JURGEN" finds "Jürgen".
    const auto folded = [](const QString &value) {
        return platform::store::foldString(NormalizedStringTransformer::normalizeString(value),
                                           platform::store::StringOption::CaseInsensitive |
                                               platform::store::StringOption::DiacriticInsensitive);
    };
    const QString wanted = folded(text);
    for (int i = 0; i < m_items.size(); ++i) {
        const CheckListDataMac &item = m_items.at(i);
        if (wanted.isEmpty() || folded(item.fullname).contains(wanted) || folded(item.company).contains(wanted))
            m_current << i;
    }
    resetDatasource();
}

// Not const, because it decodes on first use and keeps the result in the item. An index out of
// range, a card without a picture and data that cannot be decoded all give the default picture.
QImage ImportContactsDisplaySource::pictureForItem(int index)
{
    if (index < 0 || index >= m_items.size())
        return ContactDataCellView::defaultPicture();
    CheckListDataMac &item = m_items[index];
    if (item.cachedImage.isNull() && !item.imageData.isEmpty()) {
        QImage image;
        // 72 pixels is twice the 36 point icon size of the list, which leaves detail for
        // high-density screens. The proportions are kept: a 300 x 200 picture becomes 72 x 48.
        if (image.loadFromData(item.imageData))
            item.cachedImage = image.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Decoded once: the card's data is not needed again, whether it made a picture or not.
        item.imageData.clear();
    }
    return item.cachedImage.isNull() ? ContactDataCellView::defaultPicture() : item.cachedImage;
}

// m_selected keeps the order of checking. Checking A, B and C, then unchecking and checking A
// again, gives B, C, A, and the contacts are imported in that order.
void ImportContactsDisplaySource::toggle(int index)
{
    if (index < 0 || index >= m_items.size() || m_items.at(index).already_selected)
        return;
    CheckListDataMac &item = m_items[index];
    item.checked = !item.checked;
    if (item.checked)
        m_selected << index;
    else
        m_selected.removeAll(index);
}

// Goes through the sections, not m_items, so with a search active it checks just the people found.
// The new marks join m_selected in display order, after those set by hand.
void ImportContactsDisplaySource::selectAll()
{
    for (const QString &letter : std::as_const(m_alphabets)) {
        for (int index : m_sections.value(letter)) {
            if (!m_items.at(index).checked) {
                m_items[index].checked = true;
                m_selected << index;
            }
        }
    }
}

// Includes checked people whom the current search hides, because m_selected does not depend on
// m_current.
QStringList ImportContactsDisplaySource::selectedIdentifiers() const
{
    QStringList ids;
    for (int index : m_selected)
        if (!m_items.at(index).already_selected)
            ids << m_items.at(index).macUniqueID;
    return ids;
}

// ---------------------------------------------------------------------------------------------------------

ImportMultipleContactsViewController::ImportMultipleContactsViewController(platform::store::ContextPtr context,
                                                                           std::shared_ptr<VCardAddressBookBridge> bridge,
                                                                           QWidget *parent,
                                                                           const std::optional<QList<platform::contacts::ContactRecord>> &offered)
    : QDialog(parent), m_context(std::move(context)), m_bridge(std::move(bridge))
{
    setWindowTitle(QStringLiteral("Import Contacts"));
    setAccessibleName(QStringLiteral("Import Contacts"));
    // The window deletes itself once closed, which is why the import's callback holds it through a
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    QSet<QString> linked;
    // Collects the record identifiers of contacts already linked to a card. The source marks those
    // cards as already imported; a contact without an identifier cannot be matched and is left
    // out.
    for (Person *person : Person::getAllNonPrivatePersonsWithContext(m_context.get())) {
        const QString id = m_bridge->macUniqueIdentifier(*person);
        if (!id.isEmpty())
            linked.insert(id);
    }
    m_source = std::make_unique<ImportContactsDisplaySource>(
        offered ? *offered : m_bridge->addressBook()->people(), linked, dataPlistValues().integerValue(Person::DisplayOrderSettingKey),
        dataPlistValues().integerValue(Person::SortOrderSettingKey));

    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setAccessibleName(QStringLiteral("Search contacts to import"));
    m_search->setClearButtonEnabled(true);
    m_outline = new QTreeWidget(this);
    m_outline->setAccessibleName(QStringLiteral("Contacts to import"));
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    m_outline->setColumnCount(2);
    m_outline->setIconSize(QSize(36, 36));
    m_outline->header()->setStretchLastSection(false);
    m_outline->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_outline->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_selectAll = new QPushButton(QStringLiteral("Select All"), this);
    m_selectAll->setAccessibleName(QStringLiteral("Select All"));
    m_import = new QPushButton(QStringLiteral("Import"), this);
    m_import->setAccessibleName(QStringLiteral("Import"));
    // Return belongs to the search field and the list, never to Import.
    m_import->setAutoDefault(false);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_cancel->setAutoDefault(false);
    m_selectAll->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_selectAll);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_import);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_search);
    layout->addWidget(m_outline, 1);
    m_progress = new QProgressBar(this);
    m_progress->setAccessibleName(QStringLiteral("Importing contacts"));
    m_progress->setRange(0, 0); // busy: the import reports no steps
    m_progress->setTextVisible(false);
    m_progress->hide();
    layout->addWidget(m_progress);
    layout->addLayout(buttons);
    resize(420, 520);

    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_source->searchResultsWithString(text);
        reloadOutline();
    });
    // A click on a person, or Return, Enter or Space on the selected one, flips its check mark.
    connect(m_outline, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *row, int) { toggleRow(row); });
    m_outline->installEventFilter(this);
    m_search->installEventFilter(this);
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        m_source->selectAll();
        reloadOutline();
    });
    connect(m_import, &QPushButton::clicked, this, &ImportMultipleContactsViewController::importButtonPressed);
    connect(m_cancel, &QPushButton::clicked, this, &ImportMultipleContactsViewController::cancelButtonPressed);
    reloadOutline();
}

void ImportMultipleContactsViewController::reloadOutline()
{
    // Keeps the tree silent while its rows are thrown away and made again. The old row pointers
    // are invalid after clear(), so each row is tied to its person by the stored index instead.
    const QSignalBlocker blocker(m_outline);
    m_outline->clear();
    for (const QString &letter : m_source->alphabetsUsed()) {
        auto *header = new QTreeWidgetItem(m_outline, {letter});
        header->setFlags(Qt::ItemIsEnabled);
        QFont bold = header->font(0);
        bold.setBold(true);
        header->setFont(0, bold);
        for (int index : m_source->itemsForLetter(letter)) {
            const CheckListDataMac &item = m_source->item(index);
            // Plain text: names come from other programs' files.
            QString text = item.fullname.isEmpty() ? item.company : item.fullname;
            auto *row = new QTreeWidgetItem(header, {text, item.fullname.isEmpty() ? QString() : item.company});
            row->setData(0, IndexRole, index);
            row->setIcon(0, QIcon(QPixmap::fromImage(m_source->pictureForItem(index))));
            row->setData(0, Qt::AccessibleTextRole, text);
            if (item.already_selected) {
                row->setFlags(Qt::ItemIsEnabled);
                row->setText(1, QStringLiteral("Already imported"));
            } else {
                // Neither set of flags contains ItemIsUserCheckable, so Qt does not flip the box
                // by itself on a click. toggleRow() makes the change, which keeps the box and the
                // source in step; with the flag, one click could flip the mark twice.
                row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            }
            row->setCheckState(0, item.checked ? Qt::Checked : Qt::Unchecked);
        }
    }
    m_outline->expandAll();
}

// Accepts null and letter headers, which have no index, and does nothing for them. The box is set
// from the source after the toggle, so it shows the state the import will use.
void ImportMultipleContactsViewController::toggleRow(QTreeWidgetItem *row)
{
    const QVariant index = row ? row->data(0, IndexRole) : QVariant();
    if (!index.isValid() || m_done || m_source->item(index.toInt()).already_selected)
        return;
    m_source->toggle(index.toInt());
    row->setCheckState(0, m_source->item(index.toInt()).checked ? Qt::Checked : Qt::Unchecked);
}

bool ImportMultipleContactsViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down && m_outline->topLevelItemCount() > 0) {
        // Down leaves the search for the list, on its first person unless one is already current.
        m_outline->setFocus(Qt::OtherFocusReason);
        if (!m_outline->currentItem())
            m_outline->setCurrentItem(m_outline->topLevelItem(0));
        return true;
    }
    // The key is consumed even when the current row cannot be toggled. Otherwise it would go on to
    // the tree's own key handling and from there to the dialog.
    if (watched == m_outline && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            toggleRow(m_outline->currentItem());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QList<platform::store::ManagedObjectID> ImportMultipleContactsViewController::importContacts(
    const platform::store::ContextPtr &mainContext, VCardAddressBookBridge &bridge, const QStringList &identifiers,
    QList<int> *batchSizes)
{
    using platform::store::ManagedObjectContext;
    using platform::store::ManagedObjectID;
    // The contacts are made in a context of their own, so the main thread only takes each batch's save.
    auto importContext = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    importContext->setName(QStringLiteral("ImportContactsBackgroundContext"));
    importContext->setParentContext(mainContext);

    QList<ManagedObjectID> ids;
    ids.reserve(identifiers.size());
    // The new contacts of the open batch: their identifiers in the import context, and their records.
    QList<QPair<ManagedObjectID, QString>> pending;
    // A batch's contacts reach the store with the main context's save; only then are they reported, under
    // the identifiers the store gave them, and linked to their records under those.
    bool mainSaved = false;
    // Runs inside the main context's performAndWait(), so the import queue stands still until the
    // main context has taken the batch. Persons are looked up there by the identifiers they had in
    // the child context, which must happen before the save gives them new ones.
    const auto storeInMainContext = [&](const QList<QPair<ManagedObjectID, QString>> &batch) {
        mainSaved = false;
        mainContext->performAndWait([&] {
            QList<QPair<Person *, QString>> people;
            for (const auto &[id, uid] : batch)
                if (auto *person = dynamic_cast<Person *>(mainContext->objectRegisteredForID(id)))
                    people.append({person, uid});
            platform::core::QDError error;
            if (mainContext->hasChanges() && !mainContext->save(&error)) {
                // Contacts that are not in the store are not reported.
                QDLogError(QStringLiteral("ImportMultipleContacts: save failed: %1").arg(error.toString()));
                // The child's save has already put these persons into the main context. Left
                // there, they would stay as unsaved inserts and go along with the next save,
                // although they were not reported.
                for (const auto &entry : std::as_const(people))
                    mainContext->deleteObject(entry.first);
                mainContext->processPendingChanges();
                return;
            }
            mainSaved = true;
            if (batchSizes)
                *batchSizes << int(people.size());
            for (const auto &[person, uid] : std::as_const(people)) {
                bridge.setMacUniqueIdentifier(*person, uid);
                ids << person->objectID();
            }
        });
    };
    // Must run on the import context's queue. If the child cannot save, the whole open batch is
    // rolled back and dropped, and the loop goes on with the next one, so a failure costs one
    // batch and not the import.
    const auto closeBatch = [&] {
        platform::core::QDError error;
        if (!importContext->save(&error)) {
            QDLogError(QStringLiteral("ImportMultipleContacts: batch not handed over: %1").arg(error.toString()));
            importContext->rollback();
            pending.clear();
            return;
        }
        // Lets go of the batch's objects so that memory does not grow with the number of contacts.
        // pending holds identifiers, not object pointers, and so outlives the reset.
        importContext->reset();
        const QList<QPair<ManagedObjectID, QString>> batch = pending;
        pending.clear();
        return storeInMainContext(batch);
    };
    for (int i = 0; i < identifiers.size(); ++i) {
        const std::optional<ab::ContactRecord> record = bridge.addressBook()->recordForUniqueId(identifiers.at(i));
        if (!record)
            continue;
        bool close = false;
        importContext->performAndWait([&] {
            auto *person = importContext->insertNewObject<Person>(Person::EntityName);
            if (!bridge.updatePersonWithABRecord(*person, record)) {
                // A card that gives no name is not imported.
                importContext->deleteObject(person);
                return;
            }
            pending.append({person->objectID(), record->uniqueId()});
            // Index 0 does not close a batch, so the first one is one longer: with 1200 usable
            // records the batches cover indexes 0 to 500, 501 to 1000 and 1001 to 1199, that is
            // 501, 500 and 199 contacts. If the record at index 500 is missing or gives no name,
            // the batch stays open until index 1000.
            close = i > 0 && i % ImportContactsDisplaySource::BatchSize == 0;
        });
        if (close)
            importContext->performAndWait(closeBatch);
    }
    bool lastBatchClosed = false;
    importContext->performAndWait([&] {
        // Stores what the loop left open. With exactly 501 usable records the batch closed at
        // index 500 took them all and nothing is done here. mainSaved is cleared first, because a
        // failed hand-over returns before storeInMainContext() and would leave the value of an
        // earlier batch.
        if (!pending.isEmpty() || importContext->hasChanges()) {
            mainSaved = false;
            closeBatch();
            lastBatchClosed = true;
        }
    });
    // Only a last batch that reached the store is reported as saved; a failed save has logged its error.
    if (lastBatchClosed && mainSaved)
        QDLogInfo(QStringLiteral("ImportMultipleContacts-addPressedWithChild: saved mainContext"));
    return ids;
}

// m_done is shared with cancelButtonPressed() and toggleRow(): once it is set, neither button acts
// again and no mark changes. With nobody checked the import still runs, and the handler gets an
// empty list.
void ImportMultipleContactsViewController::importButtonPressed()
{
    if (m_done)
        return;
    m_done = true;
    m_search->setEnabled(false);
    m_outline->setEnabled(false);
    m_selectAll->setEnabled(false);
    m_import->setEnabled(false);
    m_cancel->setEnabled(false);
    m_progress->show();
    // The checked people as they stand now; the import works on its own queue and the window stays
    // responsive, its list held still until the import ends.
    const QStringList identifiers = m_source->selectedIdentifiers();
    // The task works on its own copies of the context, bridge and handler, which keeps them alive
    // even if the window goes first. It passes the window along as a guarded pointer and looks at
    // it just on the main thread.
    const platform::store::ContextPtr context = m_context;
    const std::shared_ptr<VCardAddressBookBridge> bridge = m_bridge;
    QPointer<ImportMultipleContactsViewController> self(this);
    auto finished = m_finished;
    m_importQueue = platform::core::DispatchQueue::serial(QStringLiteral("com.morvane.quendel"));
    m_importQueue->async([context, bridge, identifiers, self, finished] {
        const QList<platform::store::ManagedObjectID> ids = importContacts(context, *bridge, identifiers);
        platform::core::dispatchAsyncMain([self, finished, ids] {
            // The handler runs before the window closes and does not depend on the window still
            // being there.
            if (finished)
                finished(ids);
            if (self) {
                self->m_progress->hide();
                self->accept();
            }
        });
    });
}

// Escape and the window's close button also end up here through QDialog, so this check covers more
// than Cancel.
void ImportMultipleContactsViewController::reject()
{
    // While contacts are being imported the window stays; it closes itself when they are in.
    if (m_importQueue && m_progress->isVisible())
        return;
    QDialog::reject();
}

void ImportMultipleContactsViewController::cancelButtonPressed()
{
    if (m_done)
        return;
    m_done = true;
    // An empty list tells the handler that nothing was imported. m_importQueue is still unset on
    // this path, so the reject() that follows is not held back.
    if (m_finished)
        m_finished({});
    reject();
}
