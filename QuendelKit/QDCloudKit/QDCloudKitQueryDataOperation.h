#pragma once

#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "platform/cloud/Record.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <mutex>

// Reconciles the whole local store with the private zone without change tokens: every record of every
// synced entity is queried, what is missing locally is created, what changed is refreshed, and what the
// cloud no longer holds is removed locally. An entity whose local records cannot be read is left out (and
// said so in the log); the reconciliation then ends with the others instead of waiting for it.
class QDCloudKitQueryDataOperation : public QDCloudKitOperationsBase
{
public:
    QDCloudKitQueryDataOperation(platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
                                 std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo);

    // "TRUEPREDICATE" when empty.
    QString queryPredicate;
    // Kept for callers; the queries ask for every key.
    QStringList desiredKeys;

    // The entities queried, and those whose queries have ended (after an error too).
    int entitiesQueried() const;
    int entitiesFinished() const;
    // The errors of the queries' last pages.
    QList<platform::core::QDError> errors() const;

protected:
    void main() override;

private:
    void processResults();

    mutable std::mutex m_mutex;
    QHash<QString, QStringList> m_localResults;
    QHash<QString, QList<platform::cloud::Record>> m_cloudResults;
    QStringList m_createdNames;
    int m_queried = 0;
    int m_finished = 0;
    QList<platform::core::QDError> m_errors;
};
