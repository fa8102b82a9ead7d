#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>

// Saves and deletes record zones: the saves first, then the deletions, each its own request. A failed save
// stops the request there, so zones are never deleted on top of a half-done save.
class CloudModifyRecordZonesOperation : public CloudDatabaseOperation
{
public:
    CloudModifyRecordZonesOperation(QList<platform::cloud::RecordZoneID> zonesToSave,
                                    QList<platform::cloud::RecordZoneID> zoneIDsToDelete);

    const QList<platform::cloud::RecordZoneID> &zonesToSave() const { return m_zonesToSave; }
    const QList<platform::cloud::RecordZoneID> &zoneIDsToDelete() const { return m_zoneIDsToDelete; }
    // Set by an operation this one depends on, before this one runs.
    void setZoneIDsToDelete(QList<platform::cloud::RecordZoneID> zoneIDs) { m_zoneIDsToDelete = std::move(zoneIDs); }

    // The zones as the server now holds them, the zones deleted, and the first error.
    std::function<void(const QList<platform::cloud::RecordZone> &savedZones,
                       const QList<platform::cloud::RecordZoneID> &deletedZoneIDs,
                       const platform::core::QDError &error)>
        modifyRecordZonesCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    QList<platform::cloud::RecordZoneID> m_zonesToSave;
    QList<platform::cloud::RecordZoneID> m_zoneIDsToDelete;
};
