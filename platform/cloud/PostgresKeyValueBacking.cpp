#include "platform/cloud/PostgresKeyValueBacking.h"

#include "platform/cloud/CloudSchema.h"
#include "platform/cloud/PostgresConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <thread>

Q_LOGGING_CATEGORY(lcServerKvStore, "quendel.kvstore.server")

namespace platform::cloud {

using platform::core::QDError;
using platform::kvstore::KeyValueStore;

namespace {

// A lost server is tried again after this long.
constexpr int kRetryMs = 2000;

QString encode(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{KeyValueStore::encodeValue(value)}).toJson(QJsonDocument::Compact));
}

std::optional<QVariant> decode(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return std::nullopt;
    const QVariant value = KeyValueStore::decodeValue(document.array().first());
    if (!value.isValid())
        return std::nullopt;
    return value;
}

} // namespace

// What the thread that opens the listening connection shares with the backing: the backing while it and its
// watcher are there. The thread posts what it opened to the watcher's thread only under the mutex, and the
// backing or its watcher going takes the mutex to say so, so no post reaches either once it is gone.
struct PostgresKeyValueBacking::ListenState
{
    std::mutex mutex;
    PostgresKeyValueBacking *owner = nullptr;
    QObject *context = nullptr;
};

PostgresKeyValueBacking::PostgresKeyValueBacking(const QString &conninfo, const QString &location,
                                                 const QString &pendingPath)
    : m_conninfo(conninfo), m_location(location), m_pendingPath(pendingPath),
      m_listenState(std::make_shared<ListenState>())
{
    m_listenState->owner = this;
}

PostgresKeyValueBacking::~PostgresKeyValueBacking()
{
    {
        std::lock_guard lock(m_listenState->mutex);
        m_listenState->owner = nullptr;
        m_listenState->context = nullptr;
    }
    delete m_notifier.data();
    delete m_quiet.data();
}

bool PostgresKeyValueBacking::connectLocked(QString *reason)
{
    if (m_conn && m_conn->isConnected())
        return true;
    QDError error;
    m_conn = PostgresConnection::open(m_conninfo, &error);
    std::optional<CloudSchema::AccountChannels> channels;
    if (m_conn)
        channels = CloudSchema::accountChannels(*m_conn, &error);
    if (!channels) {
        m_conn.reset();
        if (reason)
            *reason = error.toString();
        return false;
    }
    m_channel = channels->keyValues;
    return true;
}

bool PostgresKeyValueBacking::readLocked(QVariantMap *values, QString *reason)
{
    values->clear();
    QList<SqlRow> rows;
    QDError error;
    if (!m_conn->exec(QStringLiteral("SELECT kv_key, kv_value FROM cloud_kvstore WHERE account = current_user"), {},
                      &rows, &error)) {
        if (reason)
            *reason = error.toString();
        return false;
    }
    for (const SqlRow &row : rows) {
        const QString key = sqlText(row.value(0));
        const auto value = decode(sqlText(row.value(1)));
        // A value that cannot be read is left as it is on the server, never written over unasked.
        if (!value) {
            qCWarning(lcServerKvStore) << "unreadable value of key" << key << "in" << m_location << "left alone";
            continue;
        }
        values->insert(key, *value);
    }
    return true;
}

bool PostgresKeyValueBacking::readAll(QVariantMap *values, QString *reason)
{
    std::lock_guard lock(m_mutex);
    values->clear();
    if (!connectLocked(reason))
        return false;
    if (readLocked(values, reason))
        return true;
    // A link that broke since the last call (a server restarted, a link gone silent) is found out only by a statement;
    // a read changes nothing, so it is made once more, on a new link. Without it the change that asked for the read
    // would wait for the next one.
    return !m_conn->isConnected() && readLocked(values, reason);
}

bool PostgresKeyValueBacking::update(const std::function<QVariantMap(const QVariantMap &current)> &changes,
                                     QString *reason)
{
    std::lock_guard lock(m_mutex);
    if (!connectLocked(reason))
        return false;
    QDError error;
    const auto fail = [&] {
        m_conn->rollback();
        if (reason)
            *reason = error.toString();
        return false;
    };
    if (!m_conn->beginWrite(&error))
        return fail();
    QVariantMap current;
    if (!readLocked(&current, reason)) {
        m_conn->rollback();
        return false;
    }
    const QVariantMap wanted = changes(current);
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const bool ok =
            !it.value().isValid() || it.value().isNull()
                ? m_conn->exec(QStringLiteral("SELECT cloud_kv_remove(?)"), {it.key()}, &error)
                : m_conn->exec(QStringLiteral("INSERT INTO cloud_kvstore (account, kv_key, kv_value) VALUES "
                                              "(current_user, ?, ?) ON CONFLICT (account, kv_key) DO UPDATE SET "
                                              "kv_value = excluded.kv_value"),
                               {it.key(), encode(it.value())}, &error);
        if (!ok)
            return fail();
    }
    // The notice is sent when the transaction commits, so a reader woken by it sees the new values.
    if (!wanted.isEmpty() && !m_conn->notify(m_channel, &error))
        return fail();
    if (!m_conn->commit(&error))
        return fail();
    return true;
}

void PostgresKeyValueBacking::watch(QObject *context, std::function<void()> changed)
{
    m_context = context;
    m_changed = std::move(changed);
    {
        std::lock_guard lock(m_listenState->mutex);
        m_listenState->context = context;
    }
    if (context) {
        const std::weak_ptr<ListenState> weak = m_listenState;
        QObject::connect(context, &QObject::destroyed, [weak] {
            if (const auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->context = nullptr;
            }
        });
    }
    startListening();
}

void PostgresKeyValueBacking::stopWatching()
{
    {
        // A link still opening, a retry or a question to a quiet link finds no one to tell: the backing may end on
        // another thread from here on.
        std::lock_guard lock(m_listenState->mutex);
        m_listenState->owner = nullptr;
        m_listenState->context = nullptr;
    }
    m_context = nullptr;
    m_changed = nullptr;
    delete m_notifier.data();
    delete m_quiet.data();
}

void PostgresKeyValueBacking::startListening(std::unique_ptr<PostgresConnection> current)
{
    if (!m_context || m_opening)
        return;
    delete m_notifier.data();
    if (m_quiet)
        m_quiet->stop();
    m_listenConn.reset();
    m_opening = true;
    // Opening waits on the server: up to the connect timeout on every try while a server takes the connection
    // and never answers. That wait is this thread's own, never the watcher's, which is the window's.
    const std::weak_ptr<ListenState> weak = m_listenState;
    std::thread([weak, conninfo = m_conninfo, current = std::move(current)]() mutable {
        QDError error;
        std::unique_ptr<PostgresConnection> connection;
        bool keptQuiet = false;
        // Listening again on a channel listened on already changes nothing, and answers whether the link still
        // does; what came on it meanwhile is told below as any change is.
        std::optional<CloudSchema::AccountChannels> channels;
        if (current)
            channels = CloudSchema::accountChannels(*current, &error);
        if (channels && current->listen(channels->keyValues, &error)) {
            keptQuiet = !current->takeChangeSignal();
            connection = std::move(current);
        } else {
            current.reset();
            connection = PostgresConnection::open(conninfo, &error);
            channels.reset();
            if (connection)
                channels = CloudSchema::accountChannels(*connection, &error);
            if (!channels || !connection->listen(channels->keyValues, &error) || connection->socketDescriptor() < 0)
                connection.reset();
        }
        const QString why = error.toString();
        const auto state = weak.lock();
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        if (!state->owner || !state->context)
            return;
        auto opened = std::make_shared<std::unique_ptr<PostgresConnection>>(std::move(connection));
        QMetaObject::invokeMethod(
            state->context,
            [weak, opened, why, keptQuiet] {
                // On the watcher's thread, where the backing also ends: what is seen here stays so meanwhile.
                const auto state = weak.lock();
                PostgresKeyValueBacking *owner = nullptr;
                if (state) {
                    std::lock_guard lock(state->mutex);
                    owner = state->owner;
                }
                if (owner)
                    owner->listenOpened(std::move(*opened), why, keptQuiet);
            },
            Qt::QueuedConnection);
    }).detach();
}

void PostgresKeyValueBacking::listenLater()
{
    if (!m_context)
        return;
    const std::weak_ptr<ListenState> weak = m_listenState;
    QTimer::singleShot(kRetryMs, m_context.data(), [weak] {
        const auto state = weak.lock();
        PostgresKeyValueBacking *owner = nullptr;
        if (state) {
            std::lock_guard lock(state->mutex);
            owner = state->owner;
        }
        if (owner)
            owner->startListening();
    });
}

void PostgresKeyValueBacking::listenOpened(std::unique_ptr<PostgresConnection> connection, const QString &why,
                                           bool keptQuiet)
{
    m_opening = false;
    if (!m_context)
        return;
    if (!connection) {
        qCWarning(lcServerKvStore) << "not listening for key-value changes yet:" << why;
        listenLater();
        return;
    }
    m_listenConn = std::move(connection);
    m_notifier = new QSocketNotifier(m_listenConn->socketDescriptor(), QSocketNotifier::Read, m_context.data());
    QObject::connect(m_notifier.data(), &QSocketNotifier::activated, m_context.data(), [this] {
        if (m_quiet)
            m_quiet->start();
        // Reading is also how the end of the link is learnt: the server closing it (a restart, an administrator)
        // wakes the notifier, and the read then closes the socket on this side.
        const bool changed = m_listenConn && m_listenConn->isConnected() && m_listenConn->takeChangeSignal();
        if (!m_listenConn || !m_listenConn->isConnected()) {
            // The server went away: listen again once it is back, and read what changed meanwhile. The notifier
            // stops before the loop looks at its socket again, which is closed now and whose number may soon
            // be another's.
            if (m_notifier)
                m_notifier->setEnabled(false);
            m_listenConn.reset();
            listenLater();
        }
        if (changed && m_changed)
            m_changed();
    });
    // A link that broke without a word (a network left behind, a server stuck) would never wake the notifier again,
    // and no change of another computer would be told for good: one quiet for the reply time is asked, off this thread.
    if (!m_quiet) {
        m_quiet = new QTimer(m_context.data());
        QObject::connect(m_quiet.data(), &QTimer::timeout, m_context.data(), [this] { askQuietLink(); });
    }
    m_quiet->start(PostgresConnection::replyTimeout());
    // What was written before the watch began, or while the link was asked.
    if (m_changed && !keptQuiet)
        m_changed();
}

void PostgresKeyValueBacking::askQuietLink()
{
    if (m_opening || !m_listenConn)
        return;
    startListening(std::move(m_listenConn));
}

} // namespace platform::cloud
