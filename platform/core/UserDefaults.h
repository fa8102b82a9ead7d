#pragma once

#include "platform/core/QDError.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QSettings;

namespace platform::core {

// Per-machine settings kept in an INI file, with a registration domain of fallback values.
//
// Values keep their types across a save and a reload: strings, integers (read back as qint64), doubles,
// bools, dates (UTC, milliseconds), data, lists, dictionaries, date components and the null marker.
// Every operation may be called from any thread.
class UserDefaults
{
public:
    enum ErrorCode : qint64 {
        InvalidKeyError = 4301,
        FileWriteError = 4302,
    };

    // The process-wide instance: "Quendel/Quendel.ini" in the XDG config home, made on first use.
    static std::shared_ptr<UserDefaults> standardUserDefaults();
    // Replaces the process-wide instance (tests, a second simulated device); null makes the next
    // standardUserDefaults() call create a fresh one from the current environment.
    static void setStandardUserDefaults(std::shared_ptr<UserDefaults> defaults);
    // Where the process-wide instance keeps its file.
    static QString standardFilePath();

    // A store backed by the INI file at `filePath` (created on the first write).
    explicit UserDefaults(const QString &filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    QString filePath() const { return m_filePath; }

    // Merges `defaults` into the registration domain (not persisted); a key the store does not hold is
    // answered from there.
    void registerDefaults(const QVariantMap &defaults);
    QVariantMap registeredDefaults() const;

    // The stored value, else the registered one, else an invalid QVariant.
    QVariant objectForKey(const QString &key) const;
    // A string, or a number as text; null QString otherwise.
    QString stringForKey(const QString &key) const;
    // Bools and numbers (non-zero), strings "YES"/"true"/non-zero numbers; false otherwise.
    bool boolForKey(const QString &key) const;
    // Numbers, bools and numeric strings; 0 otherwise.
    qint64 integerForKey(const QString &key) const;
    double doubleForKey(const QString &key) const;
    // The date, or a null QDateTime when the value is missing or not a date.
    QDateTime dateForKey(const QString &key) const;
    // The data, or a null QByteArray when the value is missing or not data.
    QByteArray dataForKey(const QString &key) const;
    // The list, or an empty one when the value is missing or not a list.
    QVariantList arrayForKey(const QString &key) const;
    // The dictionary, or an empty one when the value is missing or not a dictionary.
    QVariantMap dictionaryForKey(const QString &key) const;

    // Stores `value` under `key` and writes the file; an invalid QVariant removes the key. Fails and changes
    // nothing for an empty key or a value the store cannot encode. When the file cannot be written it fails
    // with FileWriteError, and the value is still answered from memory for the rest of the run.
    // On the window's (main) thread the value is answered at once and the file is written by a writer thread
    // of this object a moment later, so the window never waits for the disk; a failed write there is logged
    // and reported by the next synchronize(). On any other thread the call returns once the file is written.
    bool setObject(const QVariant &value, const QString &key, QDError *error = nullptr);
    void setBool(bool value, const QString &key);
    void setInteger(qint64 value, const QString &key);
    void setDouble(double value, const QString &key);
    void removeObjectForKey(const QString &key);
    // As setObject for each key (an invalid QVariant removes it), with one write of the file for them all. Fails
    // and changes nothing when a key is empty or a value cannot be encoded.
    bool setObjects(const QVariantMap &values, QDError *error = nullptr);
    // As setObjects, but on any thread the values are answered at once and the file is written by a writer
    // thread a moment later, as on the window's thread: for values a run may lose to a crash because they are
    // found again elsewhere, changed often from threads that should not wait for the disk each time.
    bool setObjectsLater(const QVariantMap &values, QDError *error = nullptr);

    // Writes every change not yet written and waits for it (on any thread); this also picks up changes made to
    // the file by others.
    bool synchronize(QDError *error = nullptr);

    // Registered values overlaid with the stored ones.
    QVariantMap dictionaryRepresentation() const;

    // Called just before each write of the file, on the thread that writes it (tests make the disk slow).
    void setBeforeWriteHookForTesting(std::function<void()> hook);

private:
    using Changes = QMap<QString, std::optional<QVariant>>;

    QVariant storedValueLocked(const QString &key) const;
    // The values encoded for the file, or nothing (with the error) when one cannot be stored.
    static std::optional<Changes> encodeChanges(const QVariantMap &values, QDError *error);
    bool change(const Changes &changes, QDError *error, bool later = false);
    // Writes what changed since the last write, then takes the file's content (others' changes included) under
    // what changed meanwhile. Answers the settings' status after the write.
    int writeFile();
    void requestBackgroundWrite();

    const QString m_filePath;
    // Guards what readers see: the stored values (escaped key -> stored text), the changes no write has taken
    // yet, the registration domain and the hook. Never held while the disk is written.
    mutable QMutex m_mutex;
    QMap<QString, QVariant> m_values;
    Changes m_unwritten;
    QVariantMap m_registered;
    std::function<void()> m_beforeWrite;
    // One writer at a time owns the settings object, which reads and writes the file.
    QMutex m_fileMutex;
    std::unique_ptr<QSettings> m_settings;
    // Writes for changes made on the window's thread run on Qt's global thread pool, which the application
    // object waits for when it ends; this object waits for its own before it goes.
    std::mutex m_writerMutex;
    std::condition_variable m_writerDone;
    bool m_writeRequested = false;
    int m_writesRunning = 0;
};

} // namespace platform::core
