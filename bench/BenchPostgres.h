/*
 * Gives a benchmark a real PostgreSQL server with the cloud schema and one account, and takes it
 * down again with the object that owns it. The caller goes through startScratchServer and, if that
 * succeeds, opens its connections with the address from url. start finds the programs and settles
 * which user runs them, and run relies on both for the commands that follow. Once the server is
 * up, the destructor stops it, even if a later step of start failed.
 */
#pragma once

// A throwaway PostgreSQL server for the benchmarks' server figures: made with initdb in a temporary folder,
// reached only through a Unix socket there (as the "postgres" user when run as root), stopped at the end.

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresConnection.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <memory>

#include <pwd.h>
#include <unistd.h>

class ScratchServer
{
public:
    // The body runs before m_dir is destroyed, so the server is stopped while its data folder
    // still exists. An immediate stop skips the orderly shutdown, which is fine for data about to
    // be deleted.
    ~ScratchServer()
    {
        if (m_running)
            run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
                                           QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")});
    }

    bool start()
    {
        QDir versions(QStringLiteral("/usr/lib/postgresql"));
        // The folders come in name order and a later match overwrites an earlier one, so with 15
        // and 16 installed the programs of 16 are used.
        for (const QString &version : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (QFile::exists(versions.filePath(version + QStringLiteral("/bin/initdb"))))
                m_bin = versions.filePath(version + QStringLiteral("/bin"));
        }
        if (m_bin.isEmpty() || !m_dir.isValid())
            return false;
        // initdb and the server refuse to run as root. The folder is handed to the postgres user
        // first, as that user must create the data, log and socket in it; from here on run goes
        // through runuser.
        if (geteuid() == 0) {
            const passwd *user = getpwnam("postgres");
            if (!user || chown(QFile::encodeName(m_dir.path()).constData(), user->pw_uid, user->pw_gid) != 0)
                return false;
            m_asPostgres = true;
        }
        // The superuser is named postgres whoever runs this, so url can rely on the name; trust
        // lets it log in without a password. -N only spares initdb its own flush to disk.
        if (!run(QStringLiteral("initdb"), {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
                                            QStringLiteral("-U"), QStringLiteral("postgres"),
                                            QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                                            QStringLiteral("--locale=C"), QStringLiteral("-N")}))
            return false;
        // Durable commits, as a real server keeps them; only the socket is private.
        if (!run(QStringLiteral("pg_ctl"),
                 {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-l"),
                  m_dir.filePath(QStringLiteral("log")), QStringLiteral("-w"), QStringLiteral("-o"),
                  QStringLiteral("-k %1 -c listen_addresses=''").arg(m_dir.path()), QStringLiteral("start")}))
            return false;
        // Set as soon as pg_ctl has seen the server come up (-w), so a failure in the steps below
        // still leads to a stop.
        m_running = true;
        platform::core::QDError error;
        // The quendel database does not exist yet, so the first connection goes to the postgres
        // database that initdb made.
        auto admin =
            platform::cloud::PostgresConnection::open(url(QStringLiteral("postgres"), QStringLiteral("postgres")), &error);
        if (!admin || !admin->execScript(QStringLiteral("CREATE DATABASE quendel"), &error))
            return false;
        if (!platform::cloud::PostgresCloudAdmin::install(url(QStringLiteral("postgres")), &error) ||
            !platform::cloud::PostgresCloudAdmin::createAccount(url(QStringLiteral("postgres")), QStringLiteral("bench"),
                                                                QStringLiteral("pw"), &error))
            return false;
        // The plain comparison table is the account's own, in the same database.
        auto service = platform::cloud::PostgresConnection::open(url(QStringLiteral("postgres")), &error);
        // Comes last because the bench role must exist before it can be granted anything.
        return service && service->execScript(QStringLiteral("GRANT CREATE ON SCHEMA public TO bench"), &error);
    }

    QString url(const QString &role, const QString &database = QStringLiteral("quendel")) const
    {
        // The host is the socket folder, percent-encoded so its slashes survive in the address:
        // /tmp/x becomes %2Ftmp%2Fx. The three values are filled in by one arg call; chained calls
        // could take the %2 of the encoded path for a place marker.
        return QStringLiteral("postgresql://%1@/%2?host=%3")
            .arg(role, database, QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())));
    }

private:
    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(m_dir.path());
        const QString path = m_bin + QLatin1Char('/') + program;
        if (m_asPostgres)
            process.start(QStringLiteral("runuser"),
                          QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), path} + arguments);
        else
            process.start(path, arguments);
        // A program that does not start, takes longer than 120 seconds, crashes or exits with a
        // code other than 0 counts as failed.
        return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    QString m_bin;
    bool m_asPostgres = false;
    bool m_running = false;
};

// Starts a scratch server into `server` for a benchmark; without one the benchmark is reported as skipped, and why.
inline bool startScratchServer(benchmark::State &state, std::unique_ptr<ScratchServer> &server)
{
    server = std::make_unique<ScratchServer>();
    if (server->start())
        return true;
    // The skip is reported from inside the timing loop, which ends there. On false the caller
    // should return without a loop of its own.
    for (auto _ : state)
        state.SkipWithError("no PostgreSQL server programs, or the scratch server did not start");
    return false;
}
