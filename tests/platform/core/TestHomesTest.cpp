// The homes test processes leave behind: a home goes once the process that made it and the one that started
// that process have both ended, never while either may still read it.
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The number of a process that has ended and been reaped.
qint64 endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return qint64(child);
}

TEST(TestHomes, AHomeGoesOnlyOnceItsProcessAndTheOneThatStartedItHaveEnded)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const qint64 gone = endedProcess();
    const qint64 goneParent = endedProcess();
    const qint64 running = qint64(::getppid());
    const struct
    {
        QString name;
        bool removed;
    } cases[] = {
        {QStringLiteral("quendel-test-%1-%2-aB3dE9").arg(gone).arg(goneParent), true},
        // A harness killed its child and still reads what the child wrote.
        {QStringLiteral("quendel-test-%1-%2-aB3dE8").arg(gone).arg(running), false},
        // A running process whose parent ended (the home in use).
        {QStringLiteral("quendel-test-%1-%2-aB3dE7").arg(running).arg(goneParent), false},
        // Named before homes carried their processes: nobody can tell whose it is.
        {QStringLiteral("quendel-test-aB3dE6"), false},
        {QStringLiteral("quendel-test-x%1-%2-aB3dE5").arg(gone).arg(goneParent), false},
        {QStringLiteral("other-%1-%2-aB3dE4").arg(gone).arg(goneParent), false},
    };
    for (const auto &home : cases) {
        ASSERT_TRUE(QDir(folder.path()).mkpath(home.name + QStringLiteral("/data/inner")));
        QFile file(folder.filePath(home.name + QStringLiteral("/data/inner/kept.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("written by the process");
    }

    quendel::test::removeHomesOfEndedProcesses(folder.path());

    for (const auto &home : cases)
        EXPECT_EQ(QFileInfo::exists(folder.filePath(home.name)), !home.removed) << home.name.toStdString();
}

TEST(TestHomes, ThisProcesssHomeNamesItAndItsParent)
{
    const QString name = QFileInfo(quendel::test::processHome().path()).fileName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("quendel-test-%1-%2-").arg(::getpid()).arg(::getppid())))
        << name.toStdString();
}

} // namespace
