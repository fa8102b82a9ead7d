/*
 * Fetches record zones with a single service call and passes the zones and the error on together,
 * so zones that were found still reach the callback beside a partial failure.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZonesOperation.h"

CloudFetchRecordZonesOperation::CloudFetchRecordZonesOperation(QList<platform::cloud::RecordZoneID> zoneIDs)
    : m_zoneIDs(std::move(zoneIDs))
{}

std::shared_ptr<CloudFetchRecordZonesOperation> CloudFetchRecordZonesOperation::fetchAllRecordZonesOperation()
{
    // The constructor's default, an empty list, is what asks for all zones of the database.
    return std::make_shared<CloudFetchRecordZonesOperation>();
}

void CloudFetchRecordZonesOperation::runRequest(platform::cloud::CloudService &service)
{
    const platform::cloud::ZonesResult result = service.fetchZones(database(), m_zoneIDs);
    if (fetchRecordZonesCompletionBlock)
        fetchRecordZonesCompletionBlock(result.zones, result.error);
}

void CloudFetchRecordZonesOperation::failWithoutRequest(const platform::core::QDError &error)
{
    if (fetchRecordZonesCompletionBlock)
        fetchRecordZonesCompletionBlock({}, error);
}
