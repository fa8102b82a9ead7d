#pragma once

#include "QuendelKit/QDCloudKit/Operations/CloudDatabaseOperation.h"

#include <functional>

// Fetches what changed in one record zone since a change token (a null token: everything). The service
// answers a page at a time; with fetchAllChanges (the default) the operation asks again from each page's
// token until the service says no more is coming, otherwise it stops after one page and reports more-coming.
// Every changed record and every deletion is handed to its block as the pages arrive, the token reached after
// each page to the token block, and the zone's last token with the more-coming flag to the zone completion.
class CloudFetchRecordZoneChangesOperation : public CloudDatabaseOperation
{
public:
    CloudFetchRecordZoneChangesOperation(platform::cloud::RecordZoneID zoneID,
                                         platform::cloud::ChangeToken previousServerChangeToken);

    const platform::cloud::RecordZoneID &recordZoneID() const { return m_zoneID; }
    const platform::cloud::ChangeToken &previousServerChangeToken() const { return m_previous; }

    // Empty: every field.
    QStringList desiredKeys() const { return m_desiredKeys; }
    void setDesiredKeys(const QStringList &keys) { m_desiredKeys = keys; }
    bool fetchAllChanges() const { return m_fetchAllChanges; }
    void setFetchAllChanges(bool all) { m_fetchAllChanges = all; }
    // Changes per page; 0 leaves it to the service.
    int resultsLimit() const { return m_resultsLimit; }
    void setResultsLimit(int limit) { m_resultsLimit = limit; }

    std::function<void(const platform::cloud::Record &record)> recordChangedBlock;
    std::function<void(const platform::cloud::RecordID &recordID, const QString &recordType)>
        recordWithIDWasDeletedBlock;
    // After each page that was read: the token to continue from.
    std::function<void(const platform::cloud::RecordZoneID &zoneID, const platform::cloud::ChangeToken &token)>
        recordZoneChangeTokensUpdatedBlock;
    // Once for the zone. On an error the token is the last one reached (the previous token when no page was
    // read), so nothing already delivered is read as covered unless its page completed.
    std::function<void(const platform::cloud::RecordZoneID &zoneID, const platform::cloud::ChangeToken &token,
                       bool moreComing, const platform::core::QDError &error)>
        recordZoneFetchCompletionBlock;
    // Last, with the operation's error.
    std::function<void(const platform::core::QDError &error)> fetchRecordZoneChangesCompletionBlock;

protected:
    void runRequest(platform::cloud::CloudService &service) override;
    void failWithoutRequest(const platform::core::QDError &error) override;

private:
    platform::cloud::RecordZoneID m_zoneID;
    platform::cloud::ChangeToken m_previous;
    QStringList m_desiredKeys;
    bool m_fetchAllChanges = true;
    int m_resultsLimit = 0;
};
