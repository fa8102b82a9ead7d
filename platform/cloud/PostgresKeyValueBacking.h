#pragma once

#include "platform/kvstore/KeyValueStore.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <mutex>

class QSocketNotifier;
class QTimer;

namespace platform::cloud {

class PostgresConnection;

// The key-value store of an account on a PostgreSQL server: one row per key in the account's own rows (the
// server's row-level security keeps other accounts out), and a NOTIFY on the account's key-value channel
// after every write, which the other processes of the account read through their connection's socket.
// A server that cannot be reached fails the read or write; the store keeps its changes and writes them later.
class PostgresKeyValueBacking final : public platform::kvstore::KeyValueBacking
{
public:
    // `conninfo`: the account's "postgresql://" URL with its password; `location` names it without. `pendingPath`:
    // where this computer keeps the changes the server has not taken yet (none when empty).
    PostgresKeyValueBacking(const QString &conninfo, const QString &location, const QString &pendingPath = {});
    ~PostgresKeyValueBacking() override;

    bool readAll(QVariantMap *values, QString *reason) override;
    bool update(const std::function<QVariantMap(const QVariantMap &current)> &changes, QString *reason) override;
    void watch(QObject *context, std::function<void()> changed) override;
    void stopWatching() override;
    bool isAvailable() const override { return !m_conninfo.isEmpty(); }
    QString location() const override { return m_location; }
    QString pendingChangesPath() const override { return m_pendingPath; }

private:
    struct ListenState;

    bool connectLocked(QString *reason);
    bool readLocked(QVariantMap *values, QString *reason);
    // Opens the listening link on a thread of its own; with `current`, the link in use is first asked whether it still
    // answers, and kept when it does.
    void startListening(std::unique_ptr<PostgresConnection> current = {});
    void listenLater();
    void listenOpened(std::unique_ptr<PostgresConnection> connection, const QString &why, bool keptQuiet);
    void askQuietLink();

    const QString m_conninfo;
    const QString m_location;
    const QString m_pendingPath;
    std::mutex m_mutex; // guards m_conn
    std::unique_ptr<PostgresConnection> m_conn;
    QString m_channel; // the account's secret key-value channel, read with m_conn

    // The listening side lives on the watcher's thread only; its connection is opened on a thread of its
    // own, which hands it over through m_listenState.
    std::shared_ptr<ListenState> m_listenState;
    bool m_opening = false;
    QPointer<QObject> m_context;
    std::function<void()> m_changed;
    std::unique_ptr<PostgresConnection> m_listenConn;
    QPointer<QSocketNotifier> m_notifier;
    QPointer<QTimer> m_quiet; // asks a link quiet for the reply time whether it still answers
};

} // namespace platform::cloud
