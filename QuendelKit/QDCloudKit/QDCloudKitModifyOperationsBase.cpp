#include "QuendelKit/QDCloudKit/QDCloudKitModifyOperationsBase.h"

#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/CloudRecord/NSManagedObjectQDBase+CloudRecord.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/SqliteStore.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreNotifications.h"

#include <QSet>

#include <condition_variable>
#include <mutex>

using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::UserDefaults;
using platform::store::FetchRequest;
using platform::store::ManagedObjectID;
using platform::store::Predicate;

namespace {

QList<QDCloudProcessItem *> rowsOf(const QList<platform::store::ManagedObject *> &objects)
{
    QList<QDCloudProcessItem *> rows;
    for (platform::store::ManagedObject *object : objects)
        if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
            rows.append(row);
    return rows;
}

bool isPending(const QDCloudProcessItem *row)
{
    const qint64 status = row->operationStatus();
    return status == QDCloudProcessItem::Uploading || status == QDCloudProcessItem::Initial;
}

} // namespace

QDCloudKitModifyOperationsBase::QDCloudKitModifyOperationsBase(
    platform::store::ContextPtr mainContext, platform::store::ContextPtr privateContext,
    std::shared_ptr<QDCloudKitDatabaseInformation> databaseInfo)
    : m_mainContext(std::move(mainContext)), m_privateContext(std::move(privateContext)),
      m_databaseInfo(std::move(databaseInfo)),
      m_operationsBase(std::make_shared<QDCloudKitOperationsBase>(m_mainContext, m_privateContext, m_databaseInfo))
{}

QDateTime QDCloudKitModifyOperationsBase::modifyOperationCreatedDate() const
{
    std::lock_guard lock(m_dateMutex);
    return m_createdDate;
}

void QDCloudKitModifyOperationsBase::setRowsTaken(const QList<ManagedObjectID> &rows)
{
    std::lock_guard lock(m_dateMutex);
    m_rowsTaken = QSet<ManagedObjectID>(rows.cbegin(), rows.cend());
    m_rows = Rows::Taken;
}

void QDCloudKitModifyOperationsBase::settleRowsOfKeptRequest()
{
    std::lock_guard lock(m_dateMutex);
    m_rowsTaken.clear();
    m_rows = Rows::OfKeptRequest;
}

bool QDCloudKitModifyOperationsBase::settlesKeptRequest() const
{
    std::lock_guard lock(m_dateMutex);
    return m_rows == Rows::OfKeptRequest;
}

void QDCloudKitModifyOperationsBase::setModifyOperationCreatedDate(const QDateTime &date)
{
    std::lock_guard lock(m_dateMutex);
    m_createdDate = date;
}

void QDCloudKitModifyOperationsBase::takeRowsOf(const QDCloudKitModifyOperationsBase &other)
{
    if (&other == this)
        return;
    std::scoped_lock lock(m_dateMutex, other.m_dateMutex);
    m_createdDate = other.m_createdDate;
    m_rowsTaken = other.m_rowsTaken;
    m_rows = other.m_rows;
}

QList<QDCloudProcessItem *> QDCloudKitModifyOperationsBase::getQDOperationsForCloudID(const QString &recordName)
{
    return getQDOperationsForCloudIDs({recordName}).value(recordName);
}

QHash<QString, QList<QDCloudProcessItem *>>
QDCloudKitModifyOperationsBase::getQDOperationsForCloudIDs(const QStringList &recordNames)
{
    QHash<QString, QList<QDCloudProcessItem *>> rows;
    if (recordNames.isEmpty())
        return rows;
    QDateTime bound;
    QSet<ManagedObjectID> taken;
    Rows which = Rows::CreatedBefore;
    {
        // Its own lock, never held while waiting for a context: this may run on the private context's queue.
        std::lock_guard lock(m_dateMutex);
        bound = m_createdDate;
        taken = m_rowsTaken;
        which = m_rows;
    }
    const auto ours = [&](const QDCloudProcessItem *row) {
        switch (which) {
        case Rows::Taken:
            return taken.contains(row->objectID());
        case Rows::OfKeptRequest:
            // The time kept is when the request was handed to the service, after its rows were saved; a row
            // of the same moment is one of them.
            return row->operationStatus() == QDCloudProcessItem::Uploading &&
                   (!bound.isValid() || !(bound < row->dateCreated()));
        case Rows::CreatedBefore:
            break;
        }
        // Rows queued after the operation began are not part of it.
        return !bound.isValid() || row->dateCreated() < bound;
    };
    // One fetch for many names: an upload's answer names hundreds of records at once. The rows are found by
    // their names alone and their status is looked at here: asked for both, the store walks the status's
    // index instead, which holds every row still waiting (the whole queue while a large upload runs), and
    // each answer would read them all.
    constexpr qsizetype Chunk = 500;
    m_privateContext->performAndWait([&] {
        for (qsizetype start = 0; start < recordNames.size(); start += Chunk) {
            QVariantList names;
            for (const QString &name : recordNames.mid(start, Chunk))
                names << name;
            FetchRequest request = QDCloudProcessItem::fetchRequest();
            request.setPredicate(Predicate::in(QStringLiteral("objectCloudID"), names));
            request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("dateCreated"))});
            for (QDCloudProcessItem *row : rowsOf(m_privateContext->executeFetchRequest(request)))
                if (isPending(row) && ours(row))
                    rows[row->objectCloudID()].append(row);
        }
    });
    return rows;
}

QList<QDCloudProcessItem *> QDCloudKitModifyOperationsBase::getQDInitialOperationsForCloudID(const QString &recordName)
{
    QList<QDCloudProcessItem *> rows;
    m_privateContext->performAndWait([&] {
        FetchRequest request = QDCloudProcessItem::fetchRequest();
        request.setPredicate(
            Predicate::andOf({Predicate::equal(QStringLiteral("operationStatus"), QDCloudProcessItem::Initial),
                              Predicate::equal(QStringLiteral("objectCloudID"), recordName)}));
        request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("dateCreated"))});
        rows = rowsOf(m_privateContext->executeFetchRequest(request));
    });
    return rows;
}

QList<QDCloudProcessItem *> QDCloudKitModifyOperationsBase::markRecordsAsUploaded(const QList<Record> &records,
                                                                                  bool fillFromRecord)
{
    QDLogInfo(QStringLiteral("CloudKitModifyOperationsBase: markRecordsAsUploaded count = %1").arg(records.size()));
    QList<QDCloudProcessItem *> marked;
    QStringList names;
    for (const Record &record : records)
        names << record.recordID().recordName();
    m_privateContext->performAndWait([&] {
        const QHash<QString, QList<QDCloudProcessItem *>> found = getQDOperationsForCloudIDs(names);
        // A change still pending besides the rows settled here was made after this request was built: the
        // record must not overwrite its value, which goes up with it.
        QHash<QString, QStringList> newer;
        bool newerRead = false;
        QSet<platform::store::ManagedObjectID> settling;
        for (const QList<QDCloudProcessItem *> &rows : found)
            for (const QDCloudProcessItem *row : rows)
                settling.insert(row->objectID());
        for (const Record &record : records) {
            const QList<QDCloudProcessItem *> rows = found.value(record.recordID().recordName());
            if (rows.isEmpty())
                continue;
            for (QDCloudProcessItem *row : rows)
                row->markItemComplete();
            marked += rows;
            auto *object = dynamic_cast<NSManagedObjectQDBase *>(rows.first()->managedObjectForOperation());
            if (!object)
                continue;
            if (fillFromRecord) {
                // The cloud's copy won (or is the merge of both): this device takes its references too, or it
                // would keep a relationship the cloud no longer has, and its own upload coming back in the
                // next fetch is skipped.
                if (!newerRead) {
                    newer = QDCloudItemsProcessor::pendingChangedKeys(m_privateContext.get(), settling);
                    newerRead = true;
                }
                NSManagedObjectQDBaseCloudRecord::FillOptions options;
                options.complete = true;
                options.keepLocal = newer.value(record.recordID().recordName());
                NSManagedObjectQDBaseCloudRecord::fillManagedObjectWithCKRecord(object, record, options);
                ManagedObjectCloudKit::updateObjectWithReferencesFromRecord(
                    object, record, ManagedObjectCloudKit::UnresolvedReference::Keep, nullptr, options.keepLocal);
                m_tookCloudValues = true;
            }
            else
                ManagedObjectCloudKit::updateObjectWithCKRecordEncodedFields(object, record);
        }
    });
    return marked;
}

QList<QDCloudProcessItem *> QDCloudKitModifyOperationsBase::markRecordsIDsAsDeleted(const QList<RecordID> &recordIDs)
{
    QStringList names;
    for (const RecordID &id : recordIDs)
        names << id.recordName();
    return markCloudIDsDeletionCompleted(names);
}

QList<QDCloudProcessItem *>
QDCloudKitModifyOperationsBase::markCloudIDsDeletionCompleted(const QStringList &recordNames)
{
    QList<QDCloudProcessItem *> marked;
    if (recordNames.isEmpty())
        return marked;
    m_privateContext->performAndWait([&] {
        QVariantList names;
        for (const QString &name : recordNames)
            names << name;
        FetchRequest request = QDCloudProcessItem::fetchRequest();
        request.setPredicate(
            Predicate::andOf({Predicate::notEqual(QStringLiteral("operationStatus"), QDCloudProcessItem::Finished),
                              Predicate::in(QStringLiteral("objectCloudID"), names),
                              Predicate::equal(QStringLiteral("operationType"), QDCloudProcessItem::Delete)}));
        marked = rowsOf(m_privateContext->executeFetchRequest(request));
        for (QDCloudProcessItem *row : marked)
            row->markItemComplete();
    });
    return marked;
}

void QDCloudKitModifyOperationsBase::markOldestWithStatus(const QString &recordName, qint64 status)
{
    m_privateContext->performAndWait([&] {
        const QList<QDCloudProcessItem *> rows = getQDOperationsForCloudID(recordName);
        if (!rows.isEmpty())
            rows.first()->setOperationStatus(status);
    });
}

void QDCloudKitModifyOperationsBase::markRecordIDAsPermanentError(const RecordID &recordID)
{
    markOldestWithStatus(recordID.recordName(), QDCloudProcessItem::PersistentError);
}

void QDCloudKitModifyOperationsBase::markRecordsToReupload(const QList<Record> &records)
{
    for (const Record &record : records) {
        QDLogInfo(QStringLiteral("markRecordsToReupload: name = %1").arg(record.recordID().recordName()));
        markOldestWithStatus(record.recordID().recordName(), QDCloudProcessItem::Initial);
    }
}

void QDCloudKitModifyOperationsBase::markRecordIDsToReupload(const QList<RecordID> &recordIDs)
{
    for (const RecordID &id : recordIDs) {
        QDLogInfo(
            QStringLiteral("CloudKitModifyOperationsBase: markRecordIDsToReupload: name = %1").arg(id.recordName()));
        markOldestWithStatus(id.recordName(), QDCloudProcessItem::Initial);
    }
}

void QDCloudKitModifyOperationsBase::saveLongLivedOperationID(const QString &operationID)
{
    m_operationsBase->saveLongLivedOperationID(operationID);
}

void QDCloudKitModifyOperationsBase::removeLongLivedOperationID(const QString &operationID)
{
    if (operationID.isEmpty())
        return;
    m_operationsBase->removeLongLivedOperationID(operationID);
}

namespace {

struct KeptAnswer
{
    QString store; // the identifier of the store whose rows it answers
    QList<Record> saved;
    QList<platform::cloud::RecordID> deleted;
    bool fillFromRecord = false;
    QString operationID;
    // The rows the request carried, as its operation chose them.
    QSet<ManagedObjectID> taken;
    QDateTime created;
    int rows = 0;
    // The answer never came: the service is asked for the result it kept of `operationID`.
    bool askService = false;
};

// A store by its own identifier, not by the address of its coordinator: another coordinator (a store opened
// again, another device of the same program in the tests) may come to live at the same address.
QString storeKey(const platform::store::ContextPtr &context)
{
    const auto coordinator = context ? context->persistentStoreCoordinator() : nullptr;
    const platform::store::SqliteStore *store = coordinator ? coordinator->sqliteStore() : nullptr;
    return store ? store->uuid() : QString();
}

std::mutex g_keptAnswersMutex;

std::vector<KeptAnswer> &keptAnswers()
{
    static std::vector<KeptAnswer> answers;
    return answers;
}

// One settling at a time, and an upload that wants to read the queue waits for the one under way: until its
// answers are stored, their rows still read as waiting, and an upload that took them would send them again over
// whatever another device wrote since.
std::mutex g_settlingMutex;
std::condition_variable g_settlingDone;
bool g_settling = false;

class SettlingTurn
{
public:
    SettlingTurn()
    {
        std::unique_lock lock(g_settlingMutex);
        // On the window's thread the wait goes on serving what other threads hand to it (a settling merges into
        // the window's context).
        platform::core::detail::waitBlocking(lock, g_settlingDone, [] { return !g_settling; });
        g_settling = true;
    }
    ~SettlingTurn()
    {
        {
            std::lock_guard lock(g_settlingMutex);
            g_settling = false;
        }
        g_settlingDone.notify_all();
    }
    SettlingTurn(const SettlingTurn &) = delete;
    SettlingTurn &operator=(const SettlingTurn &) = delete;
};

std::mutex g_settlingHookMutex;
std::function<void()> &settlingHook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

void QDCloudKitModifyOperationsBase::keepAnswerToSettleLater(const QList<Record> &saved,
                                                             const QList<platform::cloud::RecordID> &deleted,
                                                             bool fillFromRecord, const QString &operationID)
{
    QDLogError(QStringLiteral("CloudKitModifyOperationsBase: the answer for %1 records could not be stored: kept to "
                              "settle before the next upload")
                   .arg(saved.size() + deleted.size()));
    keepAnswer(saved, deleted, fillFromRecord, operationID, false);
}

void QDCloudKitModifyOperationsBase::keepLostAnswerToAskFor(const QString &operationID, bool fillFromRecord)
{
    if (!operationID.isEmpty())
        keepAnswer({}, {}, fillFromRecord, operationID, true);
}

void QDCloudKitModifyOperationsBase::keepAnswer(const QList<Record> &saved,
                                                const QList<platform::cloud::RecordID> &deleted, bool fillFromRecord,
                                                const QString &operationID, bool askService)
{
    KeptAnswer answer;
    answer.store = storeKey(m_privateContext);
    answer.saved = saved;
    answer.deleted = deleted;
    answer.fillFromRecord = fillFromRecord;
    answer.operationID = operationID;
    answer.askService = askService;
    {
        std::lock_guard lock(m_dateMutex);
        answer.taken = m_rowsTaken;
        answer.created = m_createdDate;
        answer.rows = int(m_rows);
    }
    if (answer.store.isEmpty())
        return; // no store to settle it in; the request stays kept for the next launch
    std::lock_guard lock(g_keptAnswersMutex);
    keptAnswers().push_back(std::move(answer));
}

namespace {

// What the service kept of a request whose answer was lost. False when the service cannot be asked now (the
// answer stays to be asked for later); true otherwise, with `answer` holding what the request did, or with
// `settle` false when it did nothing this device can settle (never carried out, or no longer known).
bool askForLostAnswer(KeptAnswer &answer, const std::shared_ptr<QDCloudKitDatabaseInformation> &databaseInfo,
                      bool *settle)
{
    *settle = false;
    const auto container = databaseInfo ? databaseInfo->defaultQDCloudKitContainer() : nullptr;
    if (!container)
        return false;
    platform::core::QDError error;
    const platform::cloud::LongLivedOperation kept = container->longLivedOperation(answer.operationID, &error);
    if (!error.isNull()) {
        if (QDCloudKitErrors::answerMayBeKept(error))
            return false;
        QDLogInfo(QStringLiteral("CloudKitModifyOperationsBase: the request %1 whose answer was lost is not kept "
                                 "by the service (%2): its rows go again")
                      .arg(answer.operationID, error.toString()));
        return true;
    }
    if (kept.state != platform::cloud::LongLivedOperation::State::Finished ||
        kept.kind != platform::cloud::LongLivedOperation::Kind::ModifyRecords) {
        // Not carried out: its rows go again, and a later launch settles the request if it still runs.
        return true;
    }
    answer.saved = kept.modifyResult.savedRecords;
    answer.deleted = kept.modifyResult.deletedRecordIDs;
    *settle = true;
    QDLogInfo(QStringLiteral("CloudKitModifyOperationsBase: the request %1 whose answer was lost was carried out "
                             "for %2 records")
                  .arg(answer.operationID)
                  .arg(answer.saved.size() + answer.deleted.size()));
    return true;
}

} // namespace

bool QDCloudKitModifyOperationsBase::settleKeptAnswers(const platform::store::ContextPtr &mainContext,
                                                       const platform::store::ContextPtr &privateContext,
                                                       const std::shared_ptr<QDCloudKitDatabaseInformation> &databaseInfo)
{
    const QString store = storeKey(privateContext);
    if (store.isEmpty())
        return true;
    const SettlingTurn turn;
    std::vector<KeptAnswer> mine;
    {
        std::lock_guard lock(g_keptAnswersMutex);
        auto &all = keptAnswers();
        for (auto it = all.begin(); it != all.end();) {
            if (it->store == store) {
                mine.push_back(std::move(*it));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (mine.empty())
        return true;
    std::function<void()> hook;
    {
        std::lock_guard lock(g_settlingHookMutex);
        hook = settlingHook();
    }
    if (hook)
        hook();
    bool allStored = true;
    for (KeptAnswer &answer : mine) {
        if (answer.askService) {
            bool settle = false;
            if (!askForLostAnswer(answer, databaseInfo, &settle)) {
                std::lock_guard lock(g_keptAnswersMutex);
                keptAnswers().push_back(std::move(answer));
                continue;
            }
            if (!settle)
                continue;
            answer.askService = false;
        }
        QDCloudKitModifyOperationsBase settler(mainContext, privateContext, databaseInfo);
        {
            std::lock_guard lock(settler.m_dateMutex);
            settler.m_rowsTaken = answer.taken;
            settler.m_createdDate = answer.created;
            settler.m_rows = Rows(answer.rows);
        }
        bool stored = false;
        privateContext->performAndWait([&] {
            settler.markRecordsAsUploaded(answer.saved, answer.fillFromRecord);
            settler.markRecordsIDsAsDeleted(answer.deleted);
            stored = settler.saveChangesToPrivateQueue();
            if (!stored)
                privateContext->rollback();
        });
        if (stored) {
            QDLogInfo(QStringLiteral("CloudKitModifyOperationsBase: a kept answer for %1 records is settled")
                          .arg(answer.saved.size() + answer.deleted.size()));
            if (!answer.operationID.isEmpty())
                settler.removeLongLivedOperationID(answer.operationID);
            continue;
        }
        allStored = false;
        std::lock_guard lock(g_keptAnswersMutex);
        keptAnswers().push_back(std::move(answer));
    }
    return allStored;
}

void QDCloudKitModifyOperationsBase::setWhileSettlingHookForTesting(std::function<void()> hook)
{
    std::lock_guard lock(g_settlingHookMutex);
    settlingHook() = std::move(hook);
}

void QDCloudKitModifyOperationsBase::forgetKeptAnswersForTesting()
{
    std::lock_guard lock(g_keptAnswersMutex);
    keptAnswers().clear();
}

bool QDCloudKitModifyOperationsBase::saveChangesToPrivateQueue()
{
    platform::core::QDError error;
    // Values taken from the cloud's copy are another computer's: the windows learn of them as of a fetch's.
    m_operationsBase->setHasRemoteChanges(m_tookCloudValues.exchange(false));
    // Nothing to save is no failure.
    return m_operationsBase->saveChangesToPrivateQueueWithError(&error) || error.isNull();
}
