#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>

// Fetches the given record zones, or every zone of the database when none is given. A missing zone is a
// per-item error (zone not found) of a partial failure; the zones found are still answered.
class CloudFetchRecordZonesOperation : public CloudDatabaseOperation
{
public:
    explicit CloudFetchRecordZonesOperation(QList<platform::cloud::RecordZoneID> zoneIDs = {});
    static std::shared_ptr<CloudFetchRecordZonesOperation> fetchAllRecordZonesOperation();

    const QList<platform::cloud::RecordZoneID> &recordZoneIDs() const { return m_zoneIDs; }

    std::function<void(const QList<platform::cloud::RecordZone> &zones, const platform::core::QDError &error)>
        fetchRecordZonesCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    QList<platform::cloud::RecordZoneID> m_zoneIDs;
};
