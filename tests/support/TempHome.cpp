#include "support/TempHome.h"

#include <QDir>

#include <cerrno>
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

namespace quendel::test {

namespace {
const char *const kVars[6] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR",
                              "XDG_RUNTIME_DIR"};

const QString Prefix = QStringLiteral("quendel-test-");

bool processIsGone(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

QString homeTemplate()
{
    removeHomesOfEndedProcesses(QDir::tempPath());
    return QDir::tempPath() + QLatin1Char('/') + Prefix + QString::number(::getpid()) + QLatin1Char('-') +
           QString::number(::getppid()) + QStringLiteral("-XXXXXX");
}
} // namespace

// A home is named after the process that made it and the one that started that process. A process that never
// returns from main (a child a harness kills on purpose, a crash) leaves its home behind, and the process that
// started it may still read it (what the child wrote before it was stopped): a home goes only once both are
// gone. A number given again to another process keeps the home a while longer, never the other way round.
void removeHomesOfEndedProcesses(const QString &folder)
{
    QDir temp(folder);
    const QStringList names = temp.entryList({Prefix + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QStringList parts = name.mid(Prefix.size()).split(QLatin1Char('-'));
        if (parts.size() != 3)
            continue; // not named after its processes
        bool numbered = false;
        bool parentNumbered = false;
        const qint64 pid = parts[0].toLongLong(&numbered);
        const qint64 parent = parts[1].toLongLong(&parentNumbered);
        if (!numbered || !parentNumbered || pid == qint64(::getpid()) || !processIsGone(pid) || !processIsGone(parent))
            continue;
        QDir(temp.filePath(name)).removeRecursively();
    }
}

TempHome::TempHome() : m_dir(homeTemplate())
{
    for (int i = 0; i < 6; ++i)
        m_saved[i] = qgetenv(kVars[i]);
    QDir root(m_dir.path());
    for (const char *sub : {"data", "cache", "config", "Documents", "runtime"})
        root.mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", m_dir.path().toUtf8());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    qputenv("XDG_CACHE_HOME", cacheHome().toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", documents().toUtf8());
    qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("runtime")).toUtf8());
}

TempHome::~TempHome()
{
    for (int i = 0; i < 6; ++i) {
        if (m_saved[i].isNull())
            qunsetenv(kVars[i]);
        else
            qputenv(kVars[i], m_saved[i]);
    }
}

QString TempHome::dataHome() const { return m_dir.path() + QStringLiteral("/data"); }
QString TempHome::cacheHome() const { return m_dir.path() + QStringLiteral("/cache"); }
QString TempHome::configHome() const { return m_dir.path() + QStringLiteral("/config"); }
QString TempHome::documents() const { return m_dir.path() + QStringLiteral("/Documents"); }

} // namespace quendel::test
