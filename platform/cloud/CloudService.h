#pragma once

#include "platform/cloud/CloudTypes.h"

#include <QObject>

namespace platform::cloud {

// The cloud database as the sync engine sees it: one container of one account, with its private, shared
// and public databases. Every call is synchronous and may be made from any thread (the engine runs them
// on its own operation queues); results carry the service's numbered errors (CloudError.h).
//
// Pushes, reachability and account changes arrive as signals on the thread the service object lives in.
class CloudService : public QObject
{
    Q_OBJECT
public:
    explicit CloudService(QObject *parent = nullptr) : QObject(parent) {}
    ~CloudService() override = default;

    virtual QString containerIdentifier() const { return DefaultContainerIdentifier; }

    // Account.
    virtual AccountStatus accountStatus(platform::core::QDError *error) = 0;
    // The account's user record name ("_" + 32 hex digits), the same on every machine of the account.
    virtual RecordID currentUserRecordID(platform::core::QDError *error) = 0;
    // Whether the service can be reached now; reachabilityChanged tells of a change.
    virtual bool isReachable() const = 0;

    // Zones.
    virtual ZonesResult saveZones(DatabaseScope database, const QList<RecordZoneID> &zones) = 0;
    virtual ZonesResult deleteZones(DatabaseScope database, const QList<RecordZoneID> &zones) = 0;
    // The given zones, or every zone when `zones` is empty. Missing: per-item zone not found (26); deleted by
    // the user: per-item 28.
    virtual ZonesResult fetchZones(DatabaseScope database, const QList<RecordZoneID> &zones) = 0;

    // Records.
    virtual ModifyRecordsResult modifyRecords(const ModifyRecordsRequest &request) = 0;
    virtual FetchRecordsResult fetchRecords(DatabaseScope database, const QList<RecordID> &recordIDs,
                                            const QStringList &desiredKeys = {}) = 0;
    // The changes of one zone after `previous` (null: from the start), at most `resultsLimit` (0: the page
    // size) records and deletions; more-coming says another call is needed.
    virtual ZoneChangesResult fetchZoneChanges(DatabaseScope database, const RecordZoneID &zone,
                                               const ChangeToken &previous, const QStringList &desiredKeys = {},
                                               int resultsLimit = 0) = 0;
    virtual QueryResult query(const QueryRequest &request) = 0;

    // Subscriptions.
    virtual SubscriptionsResult fetchAllSubscriptions(DatabaseScope database) = 0;
    virtual SubscriptionsResult modifySubscriptions(DatabaseScope database, const QList<Subscription> &save,
                                                    const QStringList &deleteIDs) = 0;

    // Long-lived operations: a modify or query made with a long-lived configuration is kept under its
    // operation identifier, with its result, until removeLongLivedOperation.
    virtual QStringList longLivedOperationIDs(platform::core::QDError *error) = 0;
    // Null operation identifier and unknown item (11) when there is none.
    virtual LongLivedOperation longLivedOperation(const QString &operationID, platform::core::QDError *error) = 0;
    // Runs a kept operation that no client runs any more, or answers the kept result of a finished one. One
    // that another client still runs answers zone busy (23) with a retry-after value.
    virtual ModifyRecordsResult resumeModifyRecords(const QString &operationID) = 0;
    virtual QueryResult resumeQuery(const QString &operationID) = 0;
    virtual bool removeLongLivedOperation(const QString &operationID, platform::core::QDError *error) = 0;

    // Shares. Only a service that tells accounts apart on its own side (PostgreSQL) offers them; any other
    // answers every call with CloudErrors::sharingNotSupported() and changes nothing.
    //
    // Saves, in the owner's private database, the root record (as a save of modifyRecords with the given
    // policy would) and its share in the root record's zone, in one transaction. A new share (no change tag)
    // gets a new record name when it has none and lists the owner first; every participant named without
    // the Accepted or Removed status is invited and answered with its invitation code. Saving an existing
    // share changes its title, type and thumbnail, invites participants it did not list, and keeps the
    // status of those it did (add/removeShareParticipant change them). Refused: a root record outside a
    // custom zone (invalid arguments), a second share of one root record (constraint violation), a stale
    // change tag (server record changed), a participant naming no account (unknown item).
    virtual ShareResult saveShare(const Share &share, const Record &rootRecord,
                                  SavePolicy rootSavePolicy = SavePolicy::IfServerRecordUnchanged) = 0;
    // Every share of the database: in the private one the shares this account owns, in the shared one those
    // it accepted (and was not removed from since).
    virtual SharesResult queryShares(DatabaseScope database) = 0;
    // The share an invitation code of this account belongs to. A code that is wrong, already used, handed to
    // another account, or whose participant was removed answers unknown item (11).
    virtual ShareMetadataResult fetchShareMetadata(const QString &invitationCode) = 0;
    // Accepts with the metadata's invitation code; the code is used up. From then on the zone is in this
    // account's shared database. Answers the share as the shared database names it.
    virtual ShareResult acceptShare(const ShareMetadata &metadata) = 0;
    // The owner names one more account (invited, with a new invitation code in the answer), or changes the
    // permission of one already named. Only the owner may (permission failure otherwise).
    virtual ShareResult addShareParticipant(const RecordID &shareRecordID, const UserIdentity &participant,
                                            ShareParticipant::Permission permission) = 0;
    // The owner takes an account off the share: it reads and writes nothing of the zone from its next call on.
    virtual ShareResult removeShareParticipant(const RecordID &shareRecordID, const RecordID &userRecordID) = 0;
    // The account of this name, to invite it; reveals nothing but its name and user record name. No such
    // account: unknown item (11).
    virtual UserIdentityResult lookUpAccount(const QString &accountName) = 0;

    // Settings of this client (defaults: a request limit of 400 items, pages of 400 changes).
    virtual void setRequestLimit(int items) = 0;
    virtual int requestLimit() const = 0;
    virtual void setPageSize(int items) = 0;
    virtual int pageSize() const = 0;

    // Starts or stops watching for pushes; a push made by this very client is never delivered to it.
    virtual void setPushesEnabled(bool enabled) = 0;

signals:
    void notificationReceived(const platform::cloud::CloudNotification &notification);
    void reachabilityChanged(bool reachable);
    void accountChanged();
};

} // namespace platform::cloud
