/*
 * Runs a real PostgreSQL server for tests. start() copies a template data folder into the
 * cluster's own folder, starts a server on the copy and installs the tables; the URL methods then
 * tell a test how to connect. Tests share one cluster through shared(), stopped when the test run
 * ends, or own one from startOnTheNetwork(), which also listens on the loopback address. Other
 * methods restart the server, end a session or find the process behind one, and
 * StoppedServerProcess can freeze such a process for a while.
 */
#include "PostgresTestCluster.h"

#include "platform/cloud/CloudSchema.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresConnection.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quendel::test {

namespace {

// Goes into the connection URLs unencoded, so it must hold no character with a meaning there, such
// as @ or /. A template already made keeps the password it was made with, since the template's
// name does not depend on it.
const QString AdminPassword = QStringLiteral("admin-secret");
std::unique_ptr<PostgresTestCluster> g_cluster;
// Kept from the one attempt to start, so that later calls of shared() can give the same reason
// without trying again.
QString g_failure;
bool g_tried = false;

QString findBinDir()
{
    // The link is resolved first because pg_ctl is looked for in the same folder, and a link to
    // initdb may stand in a folder without it.
    if (const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb")); !initdb.isEmpty())
        return QFileInfo(QFileInfo(initdb).canonicalFilePath()).absolutePath();
    // Debian keeps the server programs out of PATH, one folder per major version.
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList entries = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Compares as numbers to put the newest first: by name, "9" would come ahead of "16". A name
    // that is no whole number, such as "9.6", counts as 0 and goes last.
    std::sort(entries.begin(), entries.end(), [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : entries) {
        const QString bin = versions.filePath(version + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/pg_ctl")))
            return bin;
    }
    return QString();
}

class ClusterEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { PostgresTestCluster::stopShared(); }
};

// Registered while globals are set up, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
[[maybe_unused]] ::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

} // namespace

// Starts the cluster on the first call only; a failure is remembered as well, so a machine without
// PostgreSQL pays for one attempt. The pointer stays owned by g_cluster and is valid until
// stopShared().
PostgresTestCluster *PostgresTestCluster::shared(QString *whyNot)
{
    if (!g_tried) {
        g_tried = true;
        std::unique_ptr<PostgresTestCluster> cluster(new PostgresTestCluster);
        if (cluster->start(&g_failure))
            g_cluster = std::move(cluster);
    }
    if (!g_cluster && whyNot)
        *whyNot = g_failure;
    return g_cluster.get();
}

void PostgresTestCluster::stopShared()
{
    g_cluster.reset();
}

// Runs a server program and waits up to 60 seconds for it; true means that it ended by itself with
// exit code 0. A bare name is looked up in m_binDir, while a path starting with a slash is used as
// it is. The output holds standard error too, so it can go straight into a failure message.
bool PostgresTestCluster::run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    const QString path = program.startsWith(QLatin1Char('/')) ? program : m_binDir + QLatin1Char('/') + program;
    if (m_asPostgresUser)
        process.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                                             QStringLiteral("--"), path} + arguments);
    else
        process.start(path, arguments);
    const bool finished = process.waitForFinished(60000);
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// whyNot must not be null here, as each failure writes to it directly. The user is settled before
// the first call of run(), which depends on m_asPostgresUser.
bool PostgresTestCluster::start(QString *whyNot)
{
    m_binDir = findBinDir();
    if (m_binDir.isEmpty()) {
        *whyNot = QStringLiteral("PostgreSQL server programs (initdb, pg_ctl) are not installed; run "
                                 "scripts/install-deps to install the postgresql package.");
        return false;
    }
    if (!m_dir.isValid()) {
        *whyNot = QStringLiteral("no temporary folder for the test server");
        return false;
    }
    // PostgreSQL refuses to run as root, so under root the programs run as the postgres user, who
    // must then own the folders they write to.
    if (geteuid() == 0) {
        const passwd *user = getpwnam("postgres");
        if (!user) {
            *whyNot = QStringLiteral("running as root and there is no \"postgres\" user to run the test server as");
            return false;
        }
        m_asPostgresUser = true;
        if (chown(QFile::encodeName(m_dir.path()).constData(), user->pw_uid, user->pw_gid) != 0) {
            *whyNot = QStringLiteral("cannot hand the test server's folder to the postgres user");
            return false;
        }
    }
    // Making a cluster takes many seconds; each test program copies one made once (under a lock, shared by
    // the test programs running side by side) and starts the copy.
    if (!prepareTemplate(whyNot))
        return false;
    QString output;
    // With -a the copy keeps owner and permissions, which the server checks on its data folder
    // before it starts. The result is the folder "data" inside m_dir, where startServer() expects
    // it.
    if (!run(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), m_template + QStringLiteral("/data"), m_dir.path()},
             &output)) {
        *whyNot = QStringLiteral("cannot copy the template cluster: ") + output;
        return false;
    }
    if (!startServer(m_dir.path(), &output, m_onTheNetwork)) {
        *whyNot = QStringLiteral("the test server did not start: ") + output;
        return false;
    }
    // Set before the tables are installed, so that the destructor stops the server even if that
    // step fails.
    m_running = true;
    // Picks up any change of the tables or policies since the template was made.
    platform::core::QDError error;
    if (!platform::cloud::PostgresCloudAdmin::install(adminURL(), &error)) {
        *whyNot = QStringLiteral("cannot install the cloud tables: ") + error.toString();
        return false;
    }
    return true;
}

bool PostgresTestCluster::startServer(const QString &folder, QString *output, bool onTheNetwork)
{
    // The folder also holds the server's socket, so servers in different folders can all use port
    // 5432 when they have no network address: the number then only names the socket file. The URLs
    // are built from m_port, which must agree with the port given here. Turning off fsync and its
    // companions gives up safety in a crash of the machine for speed.
    const QString options = QStringLiteral("-k %1 -c listen_addresses='%2' -p %3 -c fsync=off -c "
                                           "full_page_writes=off -c synchronous_commit=off -c shared_buffers=16MB")
                                .arg(folder, onTheNetwork ? QStringLiteral("127.0.0.1") : QString(),
                                     QString::number(onTheNetwork ? m_port : 5432));
    // With -w, pg_ctl returns once the server accepts connections, so the caller can connect at
    // once.
    return run(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), folder + QStringLiteral("/data"), QStringLiteral("-l"),
                folder + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-o"), options,
                QStringLiteral("start")},
               output);
}

// Leaves m_template naming a finished template, building it if needed. The name also differs by
// user and by the folder of the server programs, so that clusters of different installations are
// kept apart.
bool PostgresTestCluster::prepareTemplate(QString *whyNot)
{
    // One template per server schema: test programs built from another schema share the folder and must
    // not find tables of a version they refuse.
    m_template = QDir::tempPath() + QStringLiteral("/quendel-pg-template-%1-%2-s%3")
                                        .arg(geteuid())
                                        .arg(qHash(m_binDir) % 100000)
                                        .arg(platform::cloud::CloudSchema::PostgresVersion);
    // Released when the method returns, on whichever path, so a failed build lets the next waiting
    // program try.
    QLockFile lock(m_template + QStringLiteral(".lock"));
    lock.setStaleLockTime(10 * 60 * 1000);
    if (!lock.tryLock(10 * 60 * 1000)) {
        *whyNot = QStringLiteral("cannot lock the template cluster");
        return false;
    }
    // The file "ready" is made last. A folder without it was left by a build that did not finish,
    // and is removed and built anew.
    if (QFile::exists(m_template + QStringLiteral("/ready")))
        return true;
    QDir(m_template).removeRecursively();
    if (!QDir().mkpath(m_template) || !handOver(m_template)) {
        *whyNot = QStringLiteral("cannot make the template folder for the postgres user");
        return false;
    }
    QFile::setPermissions(m_template, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString passwordFile = m_template + QStringLiteral("/pw");
    {
        // The inner block closes the file, and so writes it out, before initdb reads it.
        QFile file(passwordFile);
        if (!file.open(QIODevice::WriteOnly)) {
            *whyNot = QStringLiteral("cannot write the password file");
            return false;
        }
        file.write(AdminPassword.toUtf8() + '\n');
    }
    handOver(passwordFile);
    QString output;
    // Both local and network connections ask for a password, so tests over the socket log in as
    // real clients do. The C locale keeps sorting the same on each machine, and -N skips waiting
    // for the disk.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), m_template + QStringLiteral("/data"), QStringLiteral("-U"),
              QStringLiteral("postgres"), QStringLiteral("--pwfile=") + passwordFile,
              QStringLiteral("--auth-local=scram-sha-256"), QStringLiteral("--auth-host=scram-sha-256"),
              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("-N")},
             &output)) {
        *whyNot = QStringLiteral("initdb failed: ") + output;
        return false;
    }
    if (!startServer(m_template, &output)) {
        *whyNot = QStringLiteral("the template server did not start: ") + output;
        return false;
    }
    // Encoded because the slashes of a folder cannot stand plainly in the host part: "/tmp"
    // becomes "%2Ftmp". The texts are then filled in by a single arg() call, since a second one
    // would take the "%2" in it for a placeholder.
    const QString socket = QString::fromLatin1(QUrl::toPercentEncoding(m_template));
    platform::core::QDError error;
    bool ok = false;
    {
        // Connects to the built-in postgres database, as quendel does not exist yet. The
        // connection closes at the end of the block, before the tables are installed through
        // another one.
        auto connection = platform::cloud::PostgresConnection::open(
            QStringLiteral("postgresql://postgres:%1@/postgres?host=%2").arg(AdminPassword, socket), &error);
        ok = connection && connection->execScript(QStringLiteral("CREATE DATABASE quendel"), &error);
    }
    ok = ok && platform::cloud::PostgresCloudAdmin::install(
                   QStringLiteral("postgresql://postgres:%1@/quendel?host=%2").arg(AdminPassword, socket), &error);
    // Runs after a failure too, so that no template server is left behind. A fast stop writes the
    // data out, which leaves files that can be copied.
    run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_template + QStringLiteral("/data"), QStringLiteral("-m"),
                                   QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
        &output);
    if (!ok) {
        *whyNot = QStringLiteral("cannot make the template database: ") + error.toString();
        return false;
    }
    QFile ready(m_template + QStringLiteral("/ready"));
    return ready.open(QIODevice::WriteOnly);
}

// Does nothing unless the server runs as the postgres user. It changes just the given path, not
// what a folder contains.
bool PostgresTestCluster::handOver(const QString &path)
{
    if (!m_asPostgresUser)
        return true;
    const passwd *user = getpwnam("postgres");
    return user && chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) == 0;
}

bool PostgresTestCluster::stopServer()
{
    if (!m_running)
        return true;
    // A fast stop ends every session as a crash does, but writes out what was committed first: this server
    // does not wait for its log to reach the disk before it answers a commit, so an immediate stop would forget
    // commits it had confirmed, which no real server set to keep its data does.
    const bool stopped =
        run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"),
                                       QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
            nullptr);
    // After a failed stop the flag stays set, so the destructor tries once more.
    if (stopped)
        m_running = false;
    return stopped;
}

// A restart ends all sessions and ignores pid; otherwise only the session of that server process
// is ended, from a separate admin session. In that case true means that the request was sent, not
// that the process has already gone.
bool PostgresTestCluster::endLink(qint64 pid, LinkEnd how, QString *why)
{
    if (how == LinkEnd::Restart) {
        if (!stopServer()) {
            *why = QStringLiteral("the server did not stop");
            return false;
        }
        // Leaves a gap in which a client that reconnects finds no server.
        QThread::msleep(300);
        if (!startServerAgain()) {
            *why = QStringLiteral("the server did not start again");
            return false;
        }
        return true;
    }
    platform::core::QDError error;
    const auto admin = platform::cloud::PostgresConnection::open(adminURL(), &error);
    if (!admin || !admin->exec(QStringLiteral("SELECT pg_terminate_backend(?)"), {pid}, &error)) {
        *why = error.toString();
        return false;
    }
    return true;
}

// Uses the same folder and port as before, so URLs handed out earlier work again.
bool PostgresTestCluster::startServerAgain()
{
    if (m_running)
        return true;
    QString output;
    m_running = startServer(m_dir.path(), &output, m_onTheNetwork);
    return m_running;
}

// Stops the server while m_dir still exists, since members are destroyed after this body. An
// immediate stop skips writing the data out, as nobody reads this copy again.
PostgresTestCluster::~PostgresTestCluster()
{
    if (m_running)
        run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
                                       QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("-w"),
                                       QStringLiteral("stop")},
            nullptr);
}

QString PostgresTestCluster::adminURL(const QString &database) const
{
    return QStringLiteral("postgresql://postgres:%1@/%2?host=%3&port=%4")
        .arg(AdminPassword, QString::fromLatin1(QUrl::toPercentEncoding(database)),
             QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())), QString::number(m_port));
}

// Creates the account, then builds its URL. Encoding keeps special characters from splitting the
// URL in the wrong place: the password "a@b" becomes "a%40b".
QString PostgresTestCluster::accountURL(const QString &account, const QString &password, const QString &database)
{
    platform::core::QDError error;
    platform::cloud::PostgresCloudAdmin::createAccount(adminURL(database), account, password, &error);
    return QStringLiteral("postgresql://%1:%2@/%3?host=%4&port=%5")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(account)), QString::fromLatin1(QUrl::toPercentEncoding(password)),
             QString::fromLatin1(QUrl::toPercentEncoding(database)),
             QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())), QString::number(m_port));
}

// Usable only on a cluster from startOnTheNetwork(), as others do not listen on 127.0.0.1. The
// account itself is still created over the socket.
QString PostgresTestCluster::networkAccountURL(const QString &account, const QString &password)
{
    platform::core::QDError error;
    platform::cloud::PostgresCloudAdmin::createAccount(adminURL(), account, password, &error);
    return QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/quendel")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(account)), QString::fromLatin1(QUrl::toPercentEncoding(password)),
             QString::number(m_port));
}

// PostgreSQL names its socket file after the port, for example ".s.PGSQL.5432", in the folder
// given with -k.
QString PostgresTestCluster::socketPath() const
{
    return QDir(m_dir.path()).filePath(QStringLiteral(".s.PGSQL.%1").arg(m_port));
}

std::unique_ptr<PostgresTestCluster> PostgresTestCluster::startOnTheNetwork(QString *whyNot)
{
    QString failure;
    // A free port, taken by another program now and then before the server takes it: another one is tried then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = 0;
        const int probe = listenOnLoopback(1, &port);
        if (probe < 0) {
            failure = QStringLiteral("no free port on the loopback address");
            continue;
        }
        ::close(probe);
        // The port and the network flag must be set before start(), which passes them to the
        // server. A failed cluster is destroyed before the next attempt, and the reason reported
        // is that of the last one.
        std::unique_ptr<PostgresTestCluster> cluster(new PostgresTestCluster);
        cluster->m_onTheNetwork = true;
        cluster->m_port = port;
        if (cluster->start(&failure))
            return cluster;
    }
    if (whyNot)
        *whyNot = failure;
    return nullptr;
}

// Waits until each session of the role is idle, then returns their process ids. It looks up to 100
// times, 50 ms apart, so about five seconds. The list is empty if the role has no session, if a
// query fails or if the sessions do not come to rest; "idle in transaction" does not count as
// rest.
QList<qint64> PostgresTestCluster::restingServerProcessesOf(const QString &role)
{
    platform::core::QDError error;
    const auto admin = platform::cloud::PostgresConnection::open(adminURL(), &error);
    if (!admin)
        return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        QList<platform::cloud::SqlRow> rows;
        if (!admin->exec(QStringLiteral("SELECT pid, state FROM pg_stat_activity WHERE usename = ?"), {role}, &rows,
                         &error))
            return {};
        QList<qint64> pids;
        bool resting = true;
        for (const platform::cloud::SqlRow &row : rows) {
            pids << platform::cloud::sqlInt(row.value(0));
            resting = resting && platform::cloud::sqlText(row.value(1)) == QLatin1String("idle");
        }
        if (resting)
            return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// Without statementStart it finds the role's newest session, otherwise the one whose current or
// last statement begins with that text. It returns 0 unless exactly one row matches, so two
// sessions running the same statement give 0 rather than a guess.
qint64 PostgresTestCluster::serverProcessOf(const QString &role, const QString &statementStart)
{
    platform::core::QDError error;
    const auto admin = platform::cloud::PostgresConnection::open(adminURL(), &error);
    if (!admin)
        return 0;
    QList<platform::cloud::SqlRow> rows;
    const bool read =
        statementStart.isEmpty()
            ? admin->exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE usename = ? AND backend_start = "
                                         "(SELECT MAX(backend_start) FROM pg_stat_activity WHERE usename = ?)"),
                          {role, role}, &rows, &error)
            : admin->exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE usename = ? AND starts_with(query, ?)"),
                          {role, statementStart}, &rows, &error);
    return read && rows.size() == 1 ? platform::cloud::sqlInt(rows.first().value(0)) : 0;
}

// Freezes the process with SIGSTOP, which it cannot catch or ignore, and leaves waking it to a
// thread, so the test can go on meanwhile. Its connections stay open but get no answers.
StoppedServerProcess::StoppedServerProcess(qint64 pid, int ms) : m_pid(pid)
{
    ::kill(pid_t(pid), SIGSTOP);
    m_resume = std::thread([pid, ms, early = m_early] {
        {
            std::unique_lock lock(early->mutex);
            // The condition covers both a wake without cause and a resumeNow() that came before
            // the wait began.
            early->wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return early->now; });
        }
        ::kill(pid_t(pid), SIGCONT);
    });
}

void StoppedServerProcess::resumeNow()
{
    {
        // Setting the flag under the lock keeps the wake from falling between the thread's check
        // of it and its sleep.
        std::lock_guard lock(m_early->mutex);
        m_early->now = true;
    }
    m_early->wake.notify_all();
}

StoppedServerProcess::~StoppedServerProcess()
{
    // Waits out what is left of the time, unless resumeNow() has cut it short.
    m_resume.join();
    ::kill(pid_t(m_pid), SIGCONT);
}

// Port 0 in the zeroed address lets the system choose a free port, which getsockname() then reads
// back. The caller must close the returned socket; on failure the result is -1 and port is left
// untouched.
int listenOnLoopback(int backlog, int *port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// Changes the reply timeout for the lifetime of this object. The setter returns the earlier value,
// which the destructor puts back, so nested objects undo their changes in reverse order.
ShortServerReplies::ShortServerReplies(int ms) : m_before(platform::cloud::PostgresConnection::setReplyTimeoutForTesting(ms))
{
}

ShortServerReplies::~ShortServerReplies()
{
    platform::cloud::PostgresConnection::setReplyTimeoutForTesting(m_before);
}

} // namespace quendel::test
