#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>

// Asks the container for the identifiers of every long-lived operation it keeps.
class CloudFetchLongLivedOperationIDsOperation : public CloudDatabaseOperation
{
public:
    CloudFetchLongLivedOperationIDsOperation() = default;

    std::function<void(const QStringList &operationIDs, const platform::core::QDError &error)>
        fetchLongLivedOperationIDsCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;
};

// Asks the container for one long-lived operation. The answer carries what the service keeps (kind, state,
// creation date) and, for a kind this engine runs, an operation that re-attaches to it on the same container:
// a CloudModifyRecordsOperation or a CloudQueryOperation made with resuming(). One the container no longer
// knows answers unknown item (11) and no operation.
class CloudFetchLongLivedOperationOperation : public CloudDatabaseOperation
{
public:
    explicit CloudFetchLongLivedOperationOperation(QString operationID) : m_operationID(std::move(operationID)) {}

    const QString &operationID() const { return m_operationID; }

    std::function<void(const platform::cloud::LongLivedOperation &kept,
                       const std::shared_ptr<CloudDatabaseOperation> &operation, const platform::core::QDError &error)>
        fetchLongLivedOperationCompletionBlock;

    // The operation that re-attaches to what the service keeps; null for a kind this engine does not run.
    static std::shared_ptr<CloudDatabaseOperation> resumingOperation(const platform::cloud::LongLivedOperation &kept,
                                                                     const ContainerPtr &container);

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    QString m_operationID;
};
