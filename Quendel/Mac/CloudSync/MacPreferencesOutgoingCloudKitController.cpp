/*
 * Turns the stored queue of outgoing changes into display strings and shows them in a three-column
 * table on a sheet. fetchRows reads and formats the records on the context's queue, and
 * reloadTable waits for it and then copies the result into the table. beginSheet also registers
 * for store saves, whose notifications reach reloadTable by way of the main queue. The sheet, the
 * table, the row list and the reload flag are used on the main thread, and queued blocks reach the
 * controller through a weak pointer that expires with it.
 */
#include "Mac/CloudSync/MacPreferencesOutgoingCloudKitController.h"

#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"

#include "platform/core/Dispatch.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreNotifications.h"
#include "platform/ui/Sheet.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

// m_self holds the controller's address, not the controller. Its sole strong reference is this
// member, so once the controller is destroyed lock() gives null in blocks that are still queued.
MacPreferencesOutgoingCloudKitController::MacPreferencesOutgoingCloudKitController(platform::store::ContextPtr context)
    : m_context(std::move(context)), m_self(std::make_shared<MacPreferencesOutgoingCloudKitController *>(this))
{}

MacPreferencesOutgoingCloudKitController::~MacPreferencesOutgoingCloudKitController()
{
    // The observers go first, so that ending the sheet cannot bring in another reload request.
    m_observers.clear();
    if (m_sheet && m_sheet->isActive())
        m_sheet->endSheet(platform::ui::ModalResponseOK);
}

QList<MacPreferencesOutgoingCloudKitController::Row>
MacPreferencesOutgoingCloudKitController::fetchRows(platform::store::ManagedObjectContext *context)
{
    QList<Row> rows;
    if (!context)
        return rows;
    platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
    request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("operationStatus"), true),
                                platform::store::SortDescriptor(QStringLiteral("dateCreated"), false)});
    const QLocale locale;
    // The medium time: the locale's short time with the seconds, so rows queued within one minute differ.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    if (!timeFormat.contains(QLatin1Char('s'))) {
        // The seconds go right behind the minutes: in "h:mm AP" the "mm" is at 2, the insertion at
        // 4, and the result is "h:mm:ss AP". A format without "mm" offers no such place, so the
        // locale's long format is used instead.
        const qsizetype minutes = timeFormat.indexOf(QLatin1String("mm"));
        if (minutes >= 0)
            timeFormat.insert(minutes + 2, QStringLiteral(":ss"));
        else
            timeFormat = locale.timeFormat(QLocale::LongFormat);
    }
    for (platform::store::ManagedObject *object : context->executeFetchRequest(request)) {
        auto *item = dynamic_cast<QDCloudProcessItem *>(object);
        if (!item)
            continue;
        // The queue is written by the engine's own context: read the row as the store holds it now.
        context->refreshObject(item, false);
        // A record without a valid date gets an empty date text, and its detail then begins with "
        // - ".
        const QDateTime created = item->dateCreated();
        const QString date = created.isValid() ? DateFormatter::mediumDate(created, locale) + QStringLiteral(", ") +
                                                     locale.toString(created.toLocalTime().time(), timeFormat)
                                               : QString();
        Row row;
        row.objectCloudID = item->objectCloudID();
        // The texts go into a single arg call, which fills the places in one pass, so a "%1"
        // inside a changed key is not taken for a placeholder. Keys "name" and "note" end the
        // detail with "[name,note]".
        if (item->operationType() == QDCloudProcessItem::Update)
            row.detail = QStringLiteral("%1 - %2 - [%3]")
                             .arg(date, item->itemTypeString(), item->changedKeys().join(QLatin1Char(',')));
        else
            row.detail = QStringLiteral("%1 - %2").arg(date, item->itemTypeString());
        row.status = item->itemStatusString();
        rows.append(row);
    }
    return rows;
}

void MacPreferencesOutgoingCloudKitController::beginSheet(QWidget *window)
{
    if (m_sheet)
        return;
    auto *sheet = new platform::ui::Sheet(window);
    sheet->setAccessibleName(AccessibleName);
    sheet->setWindowTitle(QStringLiteral("Outgoing Data"));
    sheet->setDeleteOnEnd(true);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *table = new QTableWidget(0, 3);
    table->setAccessibleName(TableAccessibleName);
    table->setHorizontalHeaderLabels({QStringLiteral("Record"), QStringLiteral("Change"), QStringLiteral("State")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->hide();
    table->setWordWrap(false);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    table->setMinimumSize(860, 320);
    layout->addWidget(table);
    auto *buttons = new QHBoxLayout;
    auto *done = new QPushButton(QStringLiteral("Done"));
    done->setAccessibleName(QStringLiteral("Done"));
    done->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(done);
    layout->addLayout(buttons);
    sheet->setContentWidget(content);
    // reloadTable returns early without m_tableView, so the pointers are set before the first load
    // below.
    m_sheet = sheet;
    m_tableView = table;
    QObject::connect(done, &QPushButton::clicked, sheet, [this] { doneButtonSelected(); });

    // Any save may change the queue (the engine saves it from its own context); one reload per burst.
    const std::weak_ptr<MacPreferencesOutgoingCloudKitController *> weak = m_self;
    // The first hop brings the work to the main thread, whichever thread saved, so m_reloadQueued
    // needs no lock. The second puts the reload behind the hops already waiting: with three saves
    // in a row the first block sets the flag, the other two see it and return, and one reload
    // follows.
    auto changed = [weak](const platform::core::Notification &) {
        platform::core::dispatchAsyncMain([weak] {
            const auto self = weak.lock();
            if (!self || (*self)->m_reloadQueued)
                return;
            (*self)->m_reloadQueued = true;
            platform::core::dispatchAsyncMain([weak] {
                if (const auto again = weak.lock()) {
                    (*again)->m_reloadQueued = false;
                    (*again)->reloadTable();
                }
            });
        });
    };
    // Registered before the first load, so a save that falls between the two still leads to a
    // reload. No sender is named, because the queue is saved from another context than the one
    // read here.
    m_observers.emplace_back(platform::store::ManagedObjectContextDidSaveNotification, nullptr, changed);
    reloadTable();
    sheet->beginSheet(window);
}

void MacPreferencesOutgoingCloudKitController::reloadTable()
{
    if (!m_tableView)
        return;
    m_rows.clear();
    // performAndWait returns after the block has run, so m_rows is complete when the table is
    // sized below. Without a context the list stays empty and so does the table.
    if (m_context)
        m_context->performAndWait([this] { m_rows = fetchRows(m_context.get()); });
    // Shrinking the table deletes the items of the dropped rows, and setItem deletes the item it
    // replaces, so repeated reloads don't pile up items.
    m_tableView->setRowCount(int(m_rows.size()));
    for (int i = 0; i < m_rows.size(); ++i) {
        const Row &row = m_rows.at(i);
        // Items, not labels: the texts are the records' own and are never read as markup.
        m_tableView->setItem(i, 0, new QTableWidgetItem(row.objectCloudID));
        m_tableView->setItem(i, 1, new QTableWidgetItem(row.detail));
        m_tableView->setItem(i, 2, new QTableWidgetItem(row.status));
    }
}

void MacPreferencesOutgoingCloudKitController::doneButtonSelected()
{
    // Stops further reload requests. One that is already queued still runs, and ends at the
    // m_tableView check once the table is gone.
    m_observers.clear();
    if (m_sheet)
        m_sheet->endSheet(platform::ui::ModalResponseOK);
    m_sheet = nullptr;
}
