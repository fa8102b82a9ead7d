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

// A home is named after the process that made it. A process that never returns from main (a child a harness
// kills on purpose, a crash) leaves its home behind; whoever starts next removes the homes of processes that
// are gone. A process still running, or one whose number was given again, keeps its home.
void removeHomesOfEndedProcesses()
{
    QDir temp(QDir::tempPath());
    const QStringList names = temp.entryList({Prefix + QStringLiteral("*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString rest = name.mid(Prefix.size());
        const qsizetype dash = rest.indexOf(QLatin1Char('-'));
        bool numbered = false;
        const qint64 pid = dash > 0 ? rest.left(dash).toLongLong(&numbered) : 0;
        if (!numbered || pid <= 0 || pid == qint64(::getpid()))
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        QDir(temp.filePath(name)).removeRecursively();
    }
}

QString homeTemplate()
{
    removeHomesOfEndedProcesses();
    return QDir::tempPath() + QLatin1Char('/') + Prefix + QString::number(::getpid()) + QStringLiteral("-XXXXXX");
}
} // namespace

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
