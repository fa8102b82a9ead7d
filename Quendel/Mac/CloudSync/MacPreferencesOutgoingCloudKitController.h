#pragma once

#include "platform/core/NotificationCenter.h"
#include "platform/store/ManagedObjectContext.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include <QTableWidget>
class QWidget;

namespace platform::ui {
class Sheet;
}

// The sheet that lists the outgoing change queue: one row per queued change, the waiting ones first and,
// within a state, the newest first. It follows the queue while it is up.
class MacPreferencesOutgoingCloudKitController
{
public:
    static inline const QString AccessibleName = QStringLiteral("Outgoing CloudSync Data");
    static inline const QString TableAccessibleName = QStringLiteral("Outgoing changes");

    // What one row shows.
    struct Row
    {
        QString objectCloudID;
        QString detail; // "date - type", or "date - type - [changed keys]" for an update
        QString status;
    };

    explicit MacPreferencesOutgoingCloudKitController(platform::store::ContextPtr managedObjectContext);
    ~MacPreferencesOutgoingCloudKitController();
    MacPreferencesOutgoingCloudKitController(const MacPreferencesOutgoingCloudKitController &) = delete;
    MacPreferencesOutgoingCloudKitController &operator=(const MacPreferencesOutgoingCloudKitController &) = delete;

    // Every queue row of the context, as the store holds it now, in the sheet's order. Call on the
    // context's queue.
    static QList<Row> fetchRows(platform::store::ManagedObjectContext *context);

    void beginSheet(QWidget *window);
    void reloadTable();
    void doneButtonSelected();

    platform::ui::Sheet *sheet() const { return m_sheet; }
    QTableWidget *tableView() const { return m_tableView; }
    const QList<Row> &rows() const { return m_rows; }

private:
    platform::store::ContextPtr m_context;
    QPointer<platform::ui::Sheet> m_sheet;
    QPointer<QTableWidget> m_tableView;
    QList<Row> m_rows;
    std::vector<platform::core::ScopedObserver> m_observers;
    bool m_reloadQueued = false;
    // Reloads queued by the store's notifications find the controller through this.
    std::shared_ptr<MacPreferencesOutgoingCloudKitController *> m_self;
};
