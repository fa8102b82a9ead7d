#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::dropbox {

namespace detail {
struct ClientState;
}

// The account's files live in a folder on this computer that a file-sync client (Dropbox, Nextcloud,
// Syncthing) keeps in step with the service; that folder stands for the account's root "/". Remote paths
// are absolute ("/Quendel/FileAttachments/a.pdf") and compared as given (no case folding).
//
// A file's revision is the SHA-256 of its content in hex (cached by size, modification time and inode),
// its server-modified time its modification time in whole seconds. There is no index file of ours: an
// index would itself be a synced file and could arrive after what it describes.

struct FileMetadata
{
    QString name;          // the last path component
    QString pathDisplay;   // the remote path, "/" + components
    QString rev;           // content hash; empty for a folder, and in a listing made without revisions
    QDateTime serverModified; // whole seconds, UTC
    qint64 size = 0;
    bool isFolder = false;
};

struct ListFolderResult
{
    QList<FileMetadata> entries;
    bool hasMore = false;
    QString cursor; // opaque; hand it to listFolderContinue
};

// Why a call has no result. A route error is the service's answer about the path (not found, a file still
// being written, an unsafe name); a request error is about reaching the service at all (the folder is not
// there: unmounted, removed, unreadable) or an I/O failure. A request error may carry a text for the user.
struct Error
{
    enum class Kind { None, Route, Request };
    enum class Route {
        None,
        NotFound,          // "not_found"
        NotFile,           // a folder where a file was asked for
        StillBeingWritten, // size or time changed while it was read: another program is writing it
        MalformedPath,     // "..", a hidden component, our temporary names, conflicted copies, "\\"
        Conflict,          // a move onto an existing name
        InsufficientSpace,
        Other,
    };

    Kind kind = Kind::None;
    Route route = Route::None;
    QString userMessage; // may be empty
    QString detail;      // for the log only

    bool isError() const { return kind != Kind::None; }
    bool isNotFound() const { return kind == Kind::Route && route == Route::NotFound; }

    static Error routeError(Route route, QString detail = {});
    static Error requestError(QString userMessage, QString detail = {});
};

// Faults a test injects per route and path, so that every error branch of the callers is reached through
// the real client. A rule matches a route and a remote path (exact, or a prefix ending in "/"; empty
// matches every path); `nth` counts the matching calls from 1 (0: every matching call).
struct FaultRule
{
    enum class Call { Any, GetMetadata, Download, Upload, ListFolder, ListFolderContinue, Delete, Move };
    Call call = Call::Any;
    QString path;
    int nth = 0;
    Error error;        // the answer instead of the real one
    bool afterEffect = false; // the call is carried out, then the error is answered (a lost answer)
};

class FaultInjector
{
public:
    void add(FaultRule rule);
    void clear();
    // The error to answer for this call, if a rule matches it (counts the call); thread-safe.
    std::optional<FaultRule> take(FaultRule::Call call, const QString &path);

private:
    struct Entry
    {
        FaultRule rule;
        int seen = 0;
    };
    mutable std::mutex m_mutex;
    QList<Entry> m_rules;
};

// One signed-in client over the linked folder. Every call answers exactly once, later, on the thread that
// made the call (the main thread in the application), never from inside the call itself; file work runs on
// a worker. Answers due after the client is destroyed are dropped.
class DropboxClient : public QObject
{
    Q_OBJECT
public:
    template <typename T>
    using Answer = std::function<void(std::optional<T> result, const Error &error)>;

    explicit DropboxClient(QString rootFolder, QObject *parent = nullptr);
    ~DropboxClient() override;

    const QString &rootFolder() const { return m_root; }
    // Whether the linked folder is there and readable: the stand-in for "the service can be reached".
    bool isReachable() const;
    // The local path a remote path stands for, or empty when the remote path is unsafe.
    QString localPathFor(const QString &remotePath) const;

    void getMetadata(const QString &path, Answer<FileMetadata> answer);
    // Copies the remote file to `destination` (overwriting when asked); the destination is written under a
    // temporary name and renamed, so a failed download leaves whatever was there before.
    void download(const QString &path, bool overwrite, const QString &destination, Answer<FileMetadata> answer);
    // Overwrite mode, no autorename: the file is written under a temporary name that file-sync clients
    // ignore, synced to disk and renamed into place; missing folders are created.
    void upload(const QString &path, const QString &localFile, const QDateTime &clientModified,
                Answer<FileMetadata> answer);
    // Called on the worker with the revision of the copy about to be put in place, before it is; answering
    // false leaves the folder as it was and fails the upload with `refusal`. A caller that must record what
    // it publishes before it is published records it there, from the revision the copy was hashed to.
    struct BeforePublish
    {
        std::function<bool(const QString &rev)> check;
        QString refusal;
    };
    void upload(const QString &path, const QString &localFile, const QDateTime &clientModified,
                Answer<FileMetadata> answer, BeforePublish beforePublish);
    // Whether a listing's files carry their revisions. A revision costs reading the whole file; a caller
    // that only compares names and times lists without them (the pages that follow keep the choice).
    enum class Revisions { Hashed, Omitted };
    // Files and folders of a folder, without hidden files, temporary files and conflicted copies, sorted by
    // name, in pages.
    void listFolder(const QString &path, Answer<ListFolderResult> answer, Revisions revisions = Revisions::Hashed);
    void listFolderContinue(const QString &cursor, Answer<ListFolderResult> answer);
    // Answers the metadata of what was deleted.
    void deleteV2(const QString &path, Answer<FileMetadata> answer);
    // Never onto an existing name (Route::Conflict); answers the metadata at the new place.
    void moveV2(const QString &from, const QString &to, Answer<FileMetadata> answer);

    // Copies made ahead. A caller that knows which files its next uploads or downloads will carry while it
    // is still busy with something else (building or restoring the archive) lets the copying start now; the
    // upload or download of the same file and path later finds the copy made and only puts it in place, so
    // nothing shows under a real name before its own call, and a source changed since is copied again.
    // Copies no call takes stay hidden until discardPrepared() (or the client's end) removes them.
    void prepareUpload(const QString &path, const QString &localFile);
    // Lists `folder` (without revisions) and prepares the download of each file for which `destinationFor`,
    // run on a worker, answers a destination.
    void prepareDownloads(const QString &folder, std::function<QString(const FileMetadata &entry)> destinationFor);
    void discardPrepared();
    // Ends every upload and download started before it: none of them puts its file in place once this has
    // returned (a rename under way is waited for), each answers an error instead, and the copies made ahead
    // go. Calls made afterwards run as usual. An unlink ends its transfer with this, so that a file of the
    // ended transfer can never land over one a later save or fetch put there.
    void endTransfers();

    FaultInjector &faults() { return *m_faults; }
    // Entries per listing page (default 500).
    void setPageSize(int size) { m_pageSize = size; }

    // Names the listing and the archive reader never take: hidden names, our temporary names and the
    // conflicted copies file-sync clients make.
    static bool isIgnoredName(const QString &name);

    // The tag this computer's temporary names carry ("." + name + "." + tag + "-" + random + ".part");
    // process-wide, set before the first transfer. Empty: no tag.
    static void setTemporaryNameTag(const QString &tag);
    // Whether `name` is one of our temporary names; with a tag, one that carries it.
    static bool isTemporaryName(const QString &name, const QString &tag = {});
    // Removes the temporary file at `path` unless a call of this process is still writing or holding it;
    // true when it was removed. A clean-up of leftovers goes through this: no time stamp can tell a file made
    // a moment ago by a call still running from one a stopped process left.
    static bool removeTemporaryNotInUse(const QString &path);

    // Tests: called on the worker between a download's copy and its second look at the source, with the
    // source's local path, so a test can change the file exactly there.
    void setBetweenLooksHookForTesting(std::function<void(const QString &localPath)> hook);
    // Tests: called on the worker once an upload's copy is made and before it takes its name, with the remote
    // path, so a test can hold the upload there.
    void setBeforeUploadPublishedHookForTesting(std::function<void(const QString &remotePath)> hook);

private:
    QString m_root;
    int m_pageSize = 500;
    std::shared_ptr<FaultInjector> m_faults;
    // What the work on the worker needs; it outlives the client until that work is done.
    std::shared_ptr<detail::ClientState> m_state;
};

// Sign-in. Linking is choosing the synced folder: the chooser's answer comes back as a file URL through
// handleRedirectURL, and the "token" kept in the keychain is the folder's path. Unlinking forgets it.
class DropboxClientsManager
{
public:
    struct AuthResult
    {
        enum class State { Success, Cancel, Error };
        State state = State::Error;
        QString errorDescription;
        bool isSuccess() const { return state == State::Success; }
        bool isCancel() const { return state == State::Cancel; }
        bool isError() const { return state == State::Error; }
    };

    // Before any other call; the app key names the keychain entry that holds the folder.
    static void setupWithAppKeyDesktop(const QString &appKey);
    // Whether setup has run in this process (the shared OAuth manager of the sign-in).
    static bool isSetUp();
    // Opens the chooser; `openURL` is called with the chosen folder's file URL, or an empty URL on Cancel.
    // The default folder is ~/Dropbox when it exists. Tests set the answer with setChooserAnswerForTesting.
    static void authorizeFromControllerDesktop(QWidget *controller, const std::function<void(const QUrl &)> &openURL);
    // Null when the URL is no sign-in answer (not a file URL); else the result. A folder that does not exist
    // or cannot be written is an error.
    static std::optional<AuthResult> handleRedirectURL(const QUrl &url);
    // The signed-in client, or null (no folder stored). A stored folder that is missing still gives a
    // client: it is offline, not unlinked.
    static std::shared_ptr<DropboxClient> authorizedClient();
    static void unlinkAndResetClients();
    // Tokens of an older sign-in: nothing to move here; the completion answers "do not retry" at once
    // (later, on the caller's thread).
    static void checkAndPerformV1TokenMigration(const std::function<void(bool shouldRetry, bool invalidAppKeyOrSecret)> &completion,
                                                const QString &appKey, const QString &appSecret);

    // Tests: the folder the chooser answers with (empty: Cancel); unset shows the real chooser.
    static void setChooserAnswerForTesting(std::optional<QString> folder);
};

} // namespace platform::dropbox
