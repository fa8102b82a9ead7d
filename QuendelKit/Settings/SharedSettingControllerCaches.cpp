// Links between contacts and their system address-book records, and the content-hash cache.
#include "Settings/SharedSettingController.h"

#include "Settings/SettingsLog.h"

#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <future>
#include <system_error>

using platform::core::DispatchQueue;
using platform::core::PropertyList;
using platform::core::QDError;
using platform::core::UserDefaults;
using platform::store::ManagedObjectID;
namespace K = QDSettingsKeys;

namespace {

// The file's text values; nullopt (and the error) when the file is there but cannot be read.
std::optional<QVariantMap> readStringMap(const QString &path, QDError *error)
{
    QVariantMap result;
    // An empty path counts as a file with no links: the result is an empty map, and `error` stays
    // untouched.
    if (path.isEmpty())
        return result;
    QDError readError;
    const std::optional<QVariantMap> stored = PropertyList::readDictionaryFile(path, &readError);
    // A missing file is the normal state before the first save, so it also gives an empty map.
    // Other read errors give nullopt, which is how the caller tells "no links yet" from "links
    // there that could not be read".
    if (!stored) {
        if (readError.code() == PropertyList::FileNotFoundError)
            return result;
        *error = readError;
        return std::nullopt;
    }
    // Entries whose value is not text are dropped here. The maps built from the result therefore
    // start with text values only, and the next save writes the file without the dropped entries.
    for (auto it = stored->cbegin(); it != stored->cend(); ++it) {
        if (it.value().typeId() == QMetaType::QString)
            result.insert(it.key(), it.value());
    }
    return result;
}

QString uriText(const ManagedObjectID &objectID)
{
    // This text is the key of both identifier maps and of the saved files, so setting, reading and
    // removing a link must all form it here. Another spelling of the same object would count as a
    // different contact.
    return objectID.URIRepresentation().toString();
}

// Held across the whole read, append and write of the last-checked list in the user defaults.
std::mutex g_lastCheckedMutex;

} // namespace

void SharedSettingController::initializeCaches()
{
    // A link file we cannot read is kept (aside when damaged, in place when unreadable) and the user told;
    // the links start empty rather than the file being replaced without a word.
    auto load = [this](const QString &path) {
        QDError error;
        if (std::optional<QVariantMap> map = readStringMap(path, &error))
            return *map;
        // The read failure is keyed by path, so trouble with one file does not silence the report
        // about the other. The blocked kind ends in the bare file name because
        // writeContactsReferenceFilesNow() builds the same text, for example
        // "contacts-files-blocked:ContactsUniqueIdentifiers.plist", to decide whether it may
        // write.
        keepUnreadableFile(path, error, QStringLiteral("contacts-files-read:") + path,
                           QStringLiteral("Contact Links Could Not Be Read"),
                           QStringLiteral("contacts-files-blocked:") + QFileInfo(path).fileName(),
                           QStringLiteral("the links between contacts and address-book cards start again empty"));
        return QVariantMap();
    };
    const QVariantMap references = load(dataFilePathWithTransfer(K::ContactsReferenceFileName));
    const QVariantMap uniques = load(dataFilePath(K::ContactsUniqueFileName));
    // Queues that exist already are kept, so a repeated call still takes its turn with blocks
    // waiting on them.
    if (!m_imageCacheQueue)
        m_imageCacheQueue = DispatchQueue::concurrent(QStringLiteral("com.quendel.imageQueue"));
    if (!m_dictionaryQueue)
        m_dictionaryQueue = DispatchQueue::concurrent(QStringLiteral("com.quendel.dictionaryQueue"));
    m_imageCacheQueue->syncBarrier([] { imageCacheApp().clear(); });
    // Both maps and the lookup change in one barrier, so no reader meets new links with an old
    // lookup. The lookup starts empty because the files hold only URI text, not object IDs; its
    // entries appear as contacts are set or read.
    m_dictionaryQueue->syncBarrier([&] {
        m_contactReferenceIDs = references;
        m_personLookupWithID.clear();
        m_personLookupWithID.reserve(references.size());
        m_uniqueContactIdentifiersByMOID = uniques;
    });
}

void SharedSettingController::setContactReferenceID(const QString &referenceID, const ManagedObjectID &objectID)
{
    // An empty identifier is ignored and does not clear an existing link;
    // cleanupContactReferenceIDWithObjectID() does that.
    if (referenceID.isEmpty() || objectID.isNull())
        return;
    const QString key = uriText(objectID);
    // The block may run after this call has returned, so it holds copies of its values.
    m_dictionaryQueue->asyncBarrier([this, key, referenceID, objectID] {
        m_contactReferenceIDs.insert(key, referenceID);
        // Relinking leaves the earlier identifier in the lookup. If a contact goes from "r1" to
        // "r2", both lead to it here, but its entry in the map says only "r2", so
        // objectIDForContactReferenceID("r1") gives a null ID.
        m_personLookupWithID.insert(referenceID, {objectID, key});
    });
}

QString SharedSettingController::contactReferenceIDForObjectID(const ManagedObjectID &objectID)
{
    if (objectID.isNull())
        return QString();
    const QString key = uriText(objectID);
    const QString referenceID =
        m_dictionaryQueue->syncResult([&] { return m_contactReferenceIDs.value(key).toString(); });
    // Reading also teaches the lookup, which is how links loaded from the file become findable by
    // identifier. That is a write, so it needs a barrier of its own after the shared read. Should
    // the link change between the two, the entry is merely outdated and the check in
    // objectIDForContactReferenceID() rejects it.
    if (!referenceID.isEmpty())
        m_dictionaryQueue->asyncBarrier(
            [this, referenceID, objectID, key] { m_personLookupWithID.insert(referenceID, {objectID, key}); });
    return referenceID.isEmpty() ? QString() : referenceID;
}

QStringList SharedSettingController::contactReferenceObjectURIs() const
{
    return m_dictionaryQueue->syncResult([&] { return m_contactReferenceIDs.keys(); });
}

void SharedSettingController::setContactUniqueIdentifer(const QString &identifier, const ManagedObjectID &objectID)
{
    if (identifier.isEmpty() || objectID.isNull())
        return;
    const QString key = uriText(objectID);
    m_dictionaryQueue->asyncBarrier([this, key, identifier, objectID] {
        m_uniqueContactIdentifiersByMOID.insert(key, identifier);
        // Unique identifiers and reference IDs share this one lookup; if the same text is used for
        // both, the later insertion replaces the earlier one.
        m_personLookupWithID.insert(identifier, {objectID, key});
    });
}

QString SharedSettingController::contactUniqueIdentiferForObjectID(const ManagedObjectID &objectID)
{
    if (objectID.isNull())
        return QString();
    const QString key = uriText(objectID);
    const QString identifier =
        m_dictionaryQueue->syncResult([&] { return m_uniqueContactIdentifiersByMOID.value(key).toString(); });
    if (!identifier.isEmpty())
        m_dictionaryQueue->asyncBarrier(
            [this, identifier, objectID, key] { m_personLookupWithID.insert(identifier, {objectID, key}); });
    return identifier.isEmpty() ? QString() : identifier;
}

void SharedSettingController::cleanupContactReferenceIDWithObjectID(const ManagedObjectID &objectID)
{
    if (objectID.isNull())
        return;
    const QString key = uriText(objectID);
    m_dictionaryQueue->asyncBarrier([this, key] { removeContactLinks(key); });
}

void SharedSettingController::cleanupContactReferenceIDWithObjectIDIfStill(const ManagedObjectID &objectID,
                                                                          const QString &referenceID)
{
    if (objectID.isNull())
        return;
    const QString key = uriText(objectID);
    m_dictionaryQueue->asyncBarrier([this, key, referenceID] {
        // The comparison is made inside the barrier, so no other link can slip in between the
        // check and the removal. A contact without a reference ID reads as empty text, which
        // matches an empty `referenceID`; its unique identifier is then still removed.
        if (m_contactReferenceIDs.value(key).toString() == referenceID)
            removeContactLinks(key);
    });
}

void SharedSettingController::removeContactLinks(const QString &key)
{
    // take() hands back the identifiers while removing them, since they are needed below to find
    // the lookup entries. Entries from earlier links may stay behind, but they no longer match
    // once the contact's key is gone from both maps.
    const QString referenceID = m_contactReferenceIDs.take(key).toString();
    const QString identifier = m_uniqueContactIdentifiersByMOID.take(key).toString();
    if (!referenceID.isEmpty())
        m_personLookupWithID.remove(referenceID);
    if (!identifier.isEmpty())
        m_personLookupWithID.remove(identifier);
}

bool SharedSettingController::contactReferenceIDExists(const QString &identifier) const
{
    if (identifier.isEmpty())
        return false;
    return m_dictionaryQueue->syncResult([&] {
        // The values of both maps are searched rather than the lookup, because links loaded from
        // the files may not have reached the lookup yet. The cost grows with the number of links.
        for (const QVariantMap *map : {&m_contactReferenceIDs, &m_uniqueContactIdentifiersByMOID}) {
            for (auto it = map->cbegin(); it != map->cend(); ++it) {
                if (it.value().toString() == identifier)
                    return true;
            }
        }
        return false;
    });
}

ManagedObjectID SharedSettingController::objectIDForContactReferenceID(const QString &identifier) const
{
    return m_dictionaryQueue->syncResult([&] {
        const auto found = m_personLookupWithID.constFind(identifier);
        if (found == m_personLookupWithID.cend())
            return ManagedObjectID();
        // The lookup is filled as links are made and read, and a contact linked anew keeps its old entry
        // here: only the contact's own links say which identifiers are still its.
        if (m_contactReferenceIDs.value(found->key).toString() == identifier
            || m_uniqueContactIdentifiersByMOID.value(found->key).toString() == identifier)
            return found->objectID;
        return ManagedObjectID();
    });
}

bool SharedSettingController::writeToContactsReferenceFile()
{
    // Behind any write still queued, so this state is the one left on the disk.
    if (m_referenceFileQueue->isCurrent())
        return writeContactsReferenceFilesNow();
    return m_referenceFileQueue->syncResult([this] { return writeContactsReferenceFilesNow(); });
}

void SharedSettingController::writeToContactsReferenceFileInBackground()
{
    // With three calls queued before the first block runs, the blocks hold 1, 2 and 3 while the
    // counter reads 3: the first two do nothing and the third writes the newest links.
    const quint64 mine = ++m_referenceFileWrites;
    m_referenceFileQueue->async([this, mine] {
        if (mine == m_referenceFileWrites.load())
            writeContactsReferenceFilesNow();
    });
}

void SharedSettingController::setBeforeContactsFilesWriteHookForTesting(std::function<void()> hook)
{
    std::lock_guard lock(m_contactsFilesHookMutex);
    m_beforeContactsFilesWrite = std::move(hook);
}

bool SharedSettingController::writeContactsReferenceFilesNow()
{
    std::function<void()> hook;
    {
        // The hook is copied under the lock and run outside it, so a hook that takes long or sets
        // another one does not block on this mutex.
        std::lock_guard lock(m_contactsFilesHookMutex);
        hook = m_beforeContactsFilesWrite;
    }
    if (hook)
        hook();
    QVariantMap references, uniques;
    // Both maps are copied in one turn on the queue, so the two files describe the same moment,
    // and the slow disk work below does not hold up readers.
    m_dictionaryQueue->sync([&] {
        references = m_contactReferenceIDs;
        uniques = m_uniqueContactIdentifiersByMOID;
    });
    const QUrl folder = applicationSupportDirectoryURL();
    if (folder.isEmpty())
        return false;
    const QDir dir(folder.toLocalFile());
    // Each file waits for the disk to take it, and neither needs the other: they are written side by side. A
    // restore waits for both before it lets the current journal go.
    struct File
    {
        QString name;
        const QVariantMap *map;
        // Set when the file could not be read at start-up and still lies in its place; writing
        // would destroy what it holds.
        bool blocked = false;
        bool written = false;
        QDError error;
    };
    File files[] = {{K::ContactsReferenceFileName, &references}, {K::ContactsUniqueFileName, &uniques}};
    for (File &file : files)
        file.blocked = isBlocked(QStringLiteral("contacts-files-blocked:") + file.name);
    const auto write = [&dir](File &file) {
        if (!file.blocked)
            file.written = PropertyList::writeFile(*file.map, dir.filePath(file.name), &file.error);
    };
    std::future<void> second;
    try {
        // The async policy demands a real thread; the default policy could put the work off until
        // get(), and the writes would no longer overlap. Each call touches only its own File.
        second = std::async(std::launch::async, write, std::ref(files[1]));
    } catch (const std::system_error &) {
        write(files[1]); // no thread to be had: one after the other
    }
    write(files[0]);
    // There is no future to wait for after the fallback above. Otherwise the wait is essential,
    // because the thread uses the maps, `dir` and `files` on this stack.
    if (second.valid())
        second.get();
    bool ok = true;
    for (const File &file : files) {
        // A blocked file makes the result false without a new report, as the user was told when it
        // was read.
        if (file.blocked) {
            ok = false;
            continue;
        }
        if (!file.written) {
            // Both files report under one kind, so if both fail, the user hears of the first only.
            // The mark is cleared only after a pass in which both were written.
            reportFailure(QStringLiteral("contacts-files"), QStringLiteral("Contact Links Could Not Be Saved"),
                          dir.filePath(file.name), file.error);
            ok = false;
        }
    }
    if (ok)
        clearFailure(QStringLiteral("contacts-files"));
    return ok;
}

void SharedSettingController::cleanUpCaches()
{
    m_imageCacheQueue->syncBarrier([] { imageCacheApp().clear(); });
    // Waiting here lets link changes queued earlier finish first, so they are cleared too. The
    // write that follows then puts the empty maps on the disk.
    m_dictionaryQueue->syncBarrier([this] {
        m_contactReferenceIDs.clear();
        m_uniqueContactIdentifiersByMOID.clear();
        m_personLookupWithID.clear();
    });
    writeToContactsReferenceFile();
}

void SharedSettingController::addContactIdentifiersToLastChecked(const QStringList &identifiers)
{
    std::lock_guard lock(g_lastCheckedMutex);
    auto defaults = UserDefaults::standardUserDefaults();
    QVariantList list = defaults->arrayForKey(QStringLiteral("ContactsIdentifierList"));
    // Identifiers are appended as they come, so repeated ones stay in the list.
    for (const QString &identifier : identifiers)
        list.append(identifier);
    defaults->setObject(list, QStringLiteral("ContactsIdentifierList"));
}

void SharedSettingController::loadAllContactHashes()
{
    // Built aside and swapped in whole: until the scan is complete, lookups keep the previous one.
    QHash<quint64, QString> cache;
    for (const auto &[hash, identifier] : contactsBridge()->contactStoreHashes()) {
        // A hash of 0 is never stored, so looking up 0 finds nothing. When two contacts share a
        // hash, the one listed later wins.
        if (hash != 0)
            cache.insert(hash, identifier);
    }
    setContactsHashValuesCache(cache);
}

void SharedSettingController::loadAllContactHashesForAddressBook()
{
    // Built aside and swapped in whole: until the scan is complete, lookups keep the previous one.
    QHash<quint64, QString> cache;
    for (const auto &[hash, uniqueID] : contactsBridge()->addressBookHashes()) {
        if (hash != 0)
            cache.insert(hash, uniqueID);
    }
    // This fills the same cache as loadAllContactHashes(), but with address-book unique IDs.
    // Whichever scan ran last decides which kind of identifier a lookup gets, so
    // abRecordFromAllHashesListWithPersonHash() belongs after this one.
    setContactsHashValuesCache(cache);
}

QVariant SharedSettingController::contactFromAllHashesListWithPersonHash(quint64 hash) const
{
    // An unknown hash yields an empty identifier and so an invalid result. The cache holds only
    // identifiers; the contact itself is fetched anew on each call.
    const QString identifier = contactsHashValuesCache().value(hash);
    if (identifier.isEmpty())
        return QVariant();
    return contactsBridge()->fetchContact(globalContactStore().get(), identifier);
}

QVariant SharedSettingController::abRecordFromAllHashesListWithPersonHash(quint64 hash) const
{
    const QString uniqueID = contactsHashValuesCache().value(hash);
    if (uniqueID.isEmpty())
        return QVariant();
    const QVariantList people = contactsBridge()->addressBookPeopleWithUniqueID(uniqueID);
    // Only a single match is accepted: with none or with two people under the ID, the answer is an
    // invalid value rather than a guess.
    return people.size() == 1 ? people.first() : QVariant();
}

QHash<quint64, QString> SharedSettingController::contactsHashValuesCache() const
{
    std::lock_guard lock(m_hashMutex);
    // The caller gets its own copy, so a scan swapped in later does not change it during use.
    return m_contactsHashValuesCache;
}

void SharedSettingController::setContactsHashValuesCache(const QHash<quint64, QString> &cache)
{
    std::lock_guard lock(m_hashMutex);
    m_contactsHashValuesCache = cache;
}
