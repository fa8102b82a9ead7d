#pragma once

#include "platform/cloud/CloudService.h"
#include "platform/cloud/SqlConnection.h"

#include <QMutex>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace platform::cloud {

// The cloud database service over SQL: every rule runs inside this client's own transaction, so the
// database is the only server. The same code serves the embedded SQLite file and PostgreSQL.
class SqlCloudService final : public CloudService
{
    Q_OBJECT
public:
    struct Options
    {
        // Where fetched assets are copied (default: the cache folder's "QuendelCloudAssets").
        QString assetCacheFolder;
        // How long a long-lived operation counts as executing after its client last took it.
        int leaseSeconds = 60;
        // How often the embedded backing looks for pushes.
        int pushPollMilliseconds = 100;
    };

    // `account` names the account in the shared file (default: the login name).
    static std::shared_ptr<SqlCloudService> openSqlite(const QString &path, const QString &account,
                                                       const Options &options, platform::core::QDError *error);
    // The role the URL logs in as is the account. The server must have been prepared (PostgresCloudAdmin).
    static std::shared_ptr<SqlCloudService> openPostgres(const QString &conninfo, const Options &options,
                                                         platform::core::QDError *error);
    ~SqlCloudService() override;

    SqlConnection::Dialect dialect() const { return m_dialect; }
    QString accountName() const { return m_account; }
    // Tells this client's pushes from others'.
    QString clientID() const { return m_clientID; }

    AccountStatus accountStatus(platform::core::QDError *error) override;
    RecordID currentUserRecordID(platform::core::QDError *error) override;
    bool isReachable() const override;

    ZonesResult saveZones(DatabaseScope database, const QList<RecordZoneID> &zones) override;
    ZonesResult deleteZones(DatabaseScope database, const QList<RecordZoneID> &zones) override;
    ZonesResult fetchZones(DatabaseScope database, const QList<RecordZoneID> &zones) override;

    ModifyRecordsResult modifyRecords(const ModifyRecordsRequest &request) override;
    FetchRecordsResult fetchRecords(DatabaseScope database, const QList<RecordID> &recordIDs,
                                    const QStringList &desiredKeys = {}) override;
    ZoneChangesResult fetchZoneChanges(DatabaseScope database, const RecordZoneID &zone, const ChangeToken &previous,
                                       const QStringList &desiredKeys = {}, int resultsLimit = 0) override;
    QueryResult query(const QueryRequest &request) override;

    SubscriptionsResult fetchAllSubscriptions(DatabaseScope database) override;
    SubscriptionsResult modifySubscriptions(DatabaseScope database, const QList<Subscription> &save,
                                            const QStringList &deleteIDs) override;

    QStringList longLivedOperationIDs(platform::core::QDError *error) override;
    LongLivedOperation longLivedOperation(const QString &operationID, platform::core::QDError *error) override;
    ModifyRecordsResult resumeModifyRecords(const QString &operationID) override;
    QueryResult resumeQuery(const QString &operationID) override;
    bool removeLongLivedOperation(const QString &operationID, platform::core::QDError *error) override;

    ShareResult saveShare(const Share &share, const Record &rootRecord,
                          SavePolicy rootSavePolicy = SavePolicy::IfServerRecordUnchanged) override;
    SharesResult queryShares(DatabaseScope database) override;
    ShareMetadataResult fetchShareMetadata(const QString &invitationCode) override;
    ShareResult acceptShare(const ShareMetadata &metadata) override;
    ShareResult addShareParticipant(const RecordID &shareRecordID, const UserIdentity &participant,
                                    ShareParticipant::Permission permission) override;
    ShareResult removeShareParticipant(const RecordID &shareRecordID, const RecordID &userRecordID) override;
    UserIdentityResult lookUpAccount(const QString &accountName) override;

    void setRequestLimit(int items) override { m_requestLimit = items; }
    int requestLimit() const override { return m_requestLimit; }
    void setPageSize(int items) override { m_pageSize = items; }
    int pageSize() const override { return m_pageSize; }
    void setPushesEnabled(bool enabled) override;

    // What the account's owner does from elsewhere: removes a zone with everything in it, so clients that
    // still use it learn that the user deleted it (28) until they save the zone again.
    bool deleteZoneByUser(DatabaseScope database, const RecordZoneID &zone, platform::core::QDError *error);
    // Forgets the deletions of a zone kept so far; change tokens from before answer 21.
    bool compactZoneChanges(DatabaseScope database, const RecordZoneID &zone, platform::core::QDError *error);
    // The account's storage limit in bytes (none: no limit). On PostgreSQL only the server's administrator
    // may change it (PostgresCloudAdmin); an account's own try is refused.
    bool setQuota(std::optional<qint64> bytes, platform::core::QDError *error);
    qint64 usedBytes(platform::core::QDError *error);

    // The raw connection, for the benchmark's plain statements in the same database.
    SqlConnection &connectionForTesting() { return *m_conn; }
    // Called with the path of each file a save reads, before its bytes are read (tests hold a slow disk there).
    void setAssetReadHookForTesting(std::function<void(const QString &path)> hook) { m_assetReadHook = std::move(hook); }

private:
    struct ZoneRow
    {
        qint64 id = 0;
        RecordZoneID zoneID; // as the caller names it
        QString incarnation;
        qint64 nextSeq = 1;
        qint64 floorSeq = 0;
        bool userDeleted = false;
        // The account whose rows the zone holds (the owner of a zone shared with the caller), and what the caller
        // may do there: read (2) or read and write (3).
        QString account;
        int permission = 3;
    };
    struct PendingAsset;
    SqlCloudService() = default;
    bool initialise(std::unique_ptr<SqlConnection> connection, std::unique_ptr<SqlConnection> pushConnection,
                    const Options &options, platform::core::QDError *error);

    QString rowAccount(DatabaseScope database) const;
    RecordZoneID effectiveZone(const RecordID &id) const;
    std::optional<ZoneRow> findZone(DatabaseScope database, const RecordZoneID &zone, bool lock,
                                    platform::core::QDError *error);
    std::optional<ZoneRow> findSharedZone(const RecordZoneID &zone, bool lock, platform::core::QDError *error);
    std::optional<ZoneRow> ensureZone(DatabaseScope database, const RecordZoneID &zone, platform::core::QDError *error);
    bool removeZoneRecords(qint64 zoneID, DatabaseScope database, platform::core::QDError *error);
    bool addUsedBytes(qint64 delta, platform::core::QDError *error);
    bool queuePushes(DatabaseScope database, const RecordZoneID &zone, platform::core::QDError *error);
    // After a change in a zone that is still there: on the server, every account that watches it hears of it
    // (its owner and the accounts that accepted its share).
    bool queuePushes(DatabaseScope database, const ZoneRow &zone, platform::core::QDError *error);

    // Shares: only the server tells accounts apart.
    bool offersShares() const;
    // A share record read from its row carries its people as the server holds them now.
    bool fillShareParticipants(Record &record, qint64 zoneRowID, platform::core::QDError *error);
    std::optional<Share> readShare(const ZoneRow &zone, const QString &recordName, platform::core::QDError *error);
    ShareResult changeParticipant(const RecordID &shareRecordID,
                                  const std::function<bool(const ZoneRow &, platform::core::QDError *)> &change);

    template <typename Body> bool inWrite(Body body, platform::core::QDError *error);
    template <typename Body> bool inRead(Body body, platform::core::QDError *error);

    ModifyRecordsResult runModify(const ModifyRecordsRequest &request, const QString &operationID);
    // A modify that may write share records; `shareStep`, when given, runs in its transaction once every
    // record applied, with the zone of the request's first record.
    ModifyRecordsResult runModifyWith(const ModifyRecordsRequest &request, const QString &operationID,
                                      const std::function<bool(const ZoneRow &, platform::core::QDError *)> &shareStep);
    QueryResult runQuery(const QueryRequest &request, const QString &operationID);
    bool persistOperation(const QString &operationID, LongLivedOperation::Kind kind, const QByteArray &request,
                          platform::core::QDError *error);
    bool storeOperationResult(const QString &operationID, const QByteArray &result, platform::core::QDError *error);
    // Takes the lease of a kept operation; answers its row (kind, state, request, result, lease).
    std::optional<SqlRow> leaseOperation(const QString &operationID, platform::core::QDError *error);
    // Resumes a leased operation of `kind`: a finished one answers its kept result, any other runs its kept
    // request again under the same identifier.
    template <typename Result, typename Request>
    Result resumeOperation(const QString &operationID, LongLivedOperation::Kind kind, const QString &wrongKindText,
                           std::optional<Request> (*decodeRequest)(const QByteArray &, platform::core::QDError *),
                           std::optional<Result> (*decodeResult)(const QByteArray &, platform::core::QDError *),
                           Result (SqlCloudService::*run)(const Request &, const QString &));

    QCborValue encodeAsset(const Asset &asset, QList<PendingAsset> &pending, platform::core::QDError *error);
    Asset decodeAsset(const QCborValue &stored, DatabaseScope database, platform::core::QDError *error);
    Record recordFromRow(const SqlRow &row, const RecordZoneID &zone, DatabaseScope database,
                         const QStringList &desiredKeys, platform::core::QDError *error);

    class PushWatcher;
    struct PushRelay;
    // Ends the push watcher's thread (bounded: one waiting on a server that does not answer is left to end).
    void stopPushWatcher();
    void setReachable(bool reachable);

    std::unique_ptr<SqlConnection> m_conn;
    // The push connection, until the push watcher takes it.
    std::unique_ptr<SqlConnection> m_pushConn;
    SqlConnection::Dialect m_dialect = SqlConnection::Dialect::SQLite;
    mutable QMutex m_mutex;
    QString m_account;
    QString m_clientID;
    // The account's secret channel on the server, where its pushes are announced.
    QString m_pushChannel;
    Options m_options;
    std::atomic<int> m_requestLimit{400};
    std::atomic<int> m_pageSize{400};
    std::atomic<bool> m_reachable{true};
    // The last push there was when the service opened: what others announce after it is handed on.
    std::optional<qint64> m_firstPushID;
    std::mutex m_pushMutex;
    QThread *m_pushThread = nullptr;
    PushWatcher *m_pushWatcher = nullptr;
    std::shared_ptr<PushRelay> m_pushRelay;
    std::function<void(const QString &)> m_assetReadHook; // tests
};

} // namespace platform::cloud
