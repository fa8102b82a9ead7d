/*
 * Sends up to two zone requests in a fixed order, saves and then deletions, and reports both
 * through one callback. An empty list skips its request, so with both lists empty the service is
 * not called but the completion still runs.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudModifyRecordZonesOperation.h"

using platform::cloud::RecordZoneID;

CloudModifyRecordZonesOperation::CloudModifyRecordZonesOperation(QList<RecordZoneID> zonesToSave,
                                                                 QList<RecordZoneID> zoneIDsToDelete)
    : m_zonesToSave(std::move(zonesToSave)), m_zoneIDsToDelete(std::move(zoneIDsToDelete))
{}

void CloudModifyRecordZonesOperation::runRequest(platform::cloud::CloudService &service)
{
    platform::cloud::ZonesResult saved;
    if (!m_zonesToSave.isEmpty())
        saved = service.saveZones(database(), m_zonesToSave);
    platform::cloud::ZonesResult deleted;
    if (saved.error.isNull() && !m_zoneIDsToDelete.isEmpty())
        deleted = service.deleteZones(database(), m_zoneIDsToDelete);
    // At most one of the two errors can be set, as a failed save prevents the deletion. When the
    // save works and the deletion fails, the callback gets the saved zones together with the
    // deletion's error.
    if (modifyRecordZonesCompletionBlock)
        modifyRecordZonesCompletionBlock(saved.zones, deleted.deletedZoneIDs,
                                         saved.error.isNull() ? deleted.error : saved.error);
}

void CloudModifyRecordZonesOperation::failWithoutRequest(const platform::core::QDError &error)
{
    if (modifyRecordZonesCompletionBlock)
        modifyRecordZonesCompletionBlock({}, {}, error);
}
