#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quendel::test {

// A private, throwaway PostgreSQL server for the tests of this program: made with initdb in a temporary
// folder, listening only on a Unix socket in that folder, with password logins, and stopped when the
// program ends. It never touches a cluster of the system.
//
// The server refuses to run as root, so when the tests run as root the server's programs run as the
// system's "postgres" user through runuser, and the folders are handed to that user. A template cluster,
// made once in the temporary folder and copied by each test program, saves running initdb every time.
class PostgresTestCluster
{
public:
    // The one server of this test program, started on first use; null, with the reason, when the PostgreSQL
    // programs are not installed or the server cannot start.
    static PostgresTestCluster *shared(QString *whyNot);
    // True where the PostgreSQL runs must not be skipped (CI sets QUENDEL_REQUIRE_POSTGRES): a missing
    // server is then a failure.
    static bool required() { return !qEnvironmentVariableIsEmpty("QUENDEL_REQUIRE_POSTGRES"); }
    // Stops the shared server (at the end of the program).
    static void stopShared();
    // A server of the caller's own, reachable over TCP on the loopback address besides its Unix socket, as a server
    // on another machine is reached; stopped when it goes. Null, with the reason, when it cannot start.
    static std::unique_ptr<PostgresTestCluster> startOnTheNetwork(QString *whyNot);

    ~PostgresTestCluster();

    // The superuser's address, and an account's (made on first use, with its password), in the service's
    // database or in another one of the server.
    QString adminURL(const QString &database = QStringLiteral("quendel")) const;
    QString accountURL(const QString &account, const QString &password = QStringLiteral("secret-pw"),
                       const QString &database = QStringLiteral("quendel"));
    QString socketFolder() const { return m_dir.path(); }
    // The server's Unix socket in that folder.
    QString socketPath() const;
    // An account's address over TCP, on a server started on the network (made on first use, with its password).
    QString networkAccountURL(const QString &account, const QString &password);
    // The server's TCP port; 0 unless it was started on the network.
    int networkPort() const { return m_onTheNetwork ? m_port : 0; }

    // Stops the server (its clients lose their connections, as in a restart or a crash; what it confirmed
    // stays) and starts it again on the same folder; true when it did as asked.
    bool stopServer();
    bool startServerAgain();
    // The server ends the link of server process `pid` itself: by a restart (every link ends), or by an
    // administrator ending that one session. True when it did; `why` says otherwise.
    enum class LinkEnd { Restart, AdministratorEndsTheSession };
    bool endLink(qint64 pid, LinkEnd how, QString *why);

    // The server process serving the connection of `role` whose last statement began with `statementStart`
    // (the newest one of the role when `statementStart` is empty); 0 when there is not exactly one.
    qint64 serverProcessOf(const QString &role, const QString &statementStart = {});
    // Every server process of `role`'s connections, once none is inside a transaction (so that stopping them holds
    // no lock another connection waits for); empty when they do not come to rest within a few seconds.
    QList<qint64> restingServerProcessesOf(const QString &role);

private:
    PostgresTestCluster() = default;
    bool start(QString *whyNot);
    bool run(const QString &program, const QStringList &arguments, QString *output);
    bool prepareTemplate(QString *whyNot);
    // Starts the server of `folder`; on TCP as well when `onTheNetwork`, with this cluster's port.
    bool startServer(const QString &folder, QString *output, bool onTheNetwork = false);
    // Gives a path to the postgres user when the server runs as that user.
    bool handOver(const QString &path);

    QTemporaryDir m_dir;
    QString m_binDir;
    QString m_template;
    bool m_asPostgresUser = false;
    bool m_running = false;
    bool m_onTheNetwork = false;
    int m_port = 5432; // names the Unix socket too
};

// One server process stopped, as a server stuck on its disk or a host gone to sleep is: the client's
// statements and logins wait for an answer that does not come. It goes on by itself after `ms`, so a test that
// waits for it never hangs.
class StoppedServerProcess
{
public:
    StoppedServerProcess(qint64 pid, int ms);
    ~StoppedServerProcess();
    StoppedServerProcess(const StoppedServerProcess &) = delete;
    StoppedServerProcess &operator=(const StoppedServerProcess &) = delete;
    // Lets it go on before its time.
    void resumeNow();

private:
    struct Resume
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool now = false;
    };
    qint64 m_pid;
    std::shared_ptr<Resume> m_early = std::make_shared<Resume>();
    std::thread m_resume;
};

// A socket listening on the loopback address at a port of the system's choosing; -1 when it cannot listen.
int listenOnLoopback(int backlog, int *port);

// Statements made in a test wait this long for a server that says nothing, for as long as it lives.
class ShortServerReplies
{
public:
    explicit ShortServerReplies(int ms);
    ~ShortServerReplies();
    ShortServerReplies(const ShortServerReplies &) = delete;
    ShortServerReplies &operator=(const ShortServerReplies &) = delete;

private:
    int m_before;
};

} // namespace quendel::test

// In a test's body or its SetUp: makes `target` the shared throwaway server; without one the test fails when
// PostgreSQL is required (QUENDEL_REQUIRE_POSTGRES) and is skipped otherwise. Needs gtest included before.
#define QUENDEL_TAKE_POSTGRES_CLUSTER(target)                                                                    \
    do {                                                                                                         \
        QString quendelWhy_;                                                                                     \
        target = ::quendel::test::PostgresTestCluster::shared(&quendelWhy_);                                     \
        if (!(target) && ::quendel::test::PostgresTestCluster::required())                                       \
            FAIL() << "PostgreSQL backing required but not available: " << quendelWhy_.toStdString();            \
        if (!(target))                                                                                           \
            GTEST_SKIP() << "PostgreSQL backing not tested: " << quendelWhy_.toStdString();                      \
    } while (false)
