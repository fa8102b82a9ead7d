/*
 * Reads a zone's changes page by page on the calling thread, carrying the token from one page into
 * the next request. Within a page the changed records go out first, then the deletions, then the
 * new token. However the loop ends, the zone completion runs before the operation's own
 * completion.
 */
#include "QuendelKit/QDCloudKit/Operations/CloudFetchRecordZoneChangesOperation.h"

using platform::cloud::ChangeToken;
using platform::core::QDError;

CloudFetchRecordZoneChangesOperation::CloudFetchRecordZoneChangesOperation(platform::cloud::RecordZoneID zoneID,
                                                                           ChangeToken previousServerChangeToken)
    : m_zoneID(std::move(zoneID)), m_previous(std::move(previousServerChangeToken))
{}

void CloudFetchRecordZoneChangesOperation::runRequest(platform::cloud::CloudService &service)
{
    ChangeToken token = m_previous;
    bool moreComing = false;
    QDError error;
    for (;;) {
        // Cancellation is noticed only between pages: a page already fetched is delivered whole,
        // and cancelling during the last page still ends without an error.
        if (isCancelled()) {
            error = cancelledError();
            break;
        }
        const platform::cloud::ZoneChangesResult page =
            service.fetchZoneChanges(database(), m_zoneID, token, m_desiredKeys, m_resultsLimit);
        if (!page.error.isNull()) {
            error = page.error;
            break;
        }
        for (const platform::cloud::Record &record : page.changedRecords) {
            if (recordChangedBlock)
                recordChangedBlock(record);
        }
        for (const platform::cloud::DeletedRecord &deleted : page.deletedRecords) {
            if (recordWithIDWasDeletedBlock)
                recordWithIDWasDeletedBlock(deleted.recordID, deleted.recordType);
        }
        // Moved on only after the page's records and deletions were handed over. If page one
        // reaches T1 and page two fails, the completion gets T1, not a token for undelivered
        // changes.
        token = page.changeToken;
        moreComing = page.moreComing;
        if (recordZoneChangeTokensUpdatedBlock)
            recordZoneChangeTokensUpdatedBlock(m_zoneID, token);
        if (!moreComing || !m_fetchAllChanges)
            break;
    }
    // The flag may still be true from an earlier page when a later one fails, so an error forces
    // it to false.
    if (recordZoneFetchCompletionBlock)
        recordZoneFetchCompletionBlock(m_zoneID, token, error.isNull() && moreComing, error);
    if (fetchRecordZoneChangesCompletionBlock)
        fetchRecordZoneChangesCompletionBlock(error);
}

void CloudFetchRecordZoneChangesOperation::failWithoutRequest(const QDError &error)
{
    if (recordZoneFetchCompletionBlock)
        recordZoneFetchCompletionBlock(m_zoneID, m_previous, false, error);
    if (fetchRecordZoneChangesCompletionBlock)
        fetchRecordZoneChangesCompletionBlock(error);
}
