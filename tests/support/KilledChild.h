#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace quendel::test {

// A program killed in the middle of its work, as a crash or kill -9 leaves it: this test program is started again
// with `environment` to run only the (disabled) test `test`, which prints `begins` when its work starts. Once it
// has, the process runs `afterMicroseconds` more and is killed. Returns everything it printed.
inline QByteArray runAndKill(const QProcessEnvironment &environment, const QString &test, const QByteArray &begins,
                             int afterMicroseconds)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + test});
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    while (!said.contains(begins) && child.state() != QProcess::NotRunning && waited.elapsed() < 30000) {
        child.waitForReadyRead(100);
        said += child.readAllStandardOutput();
    }
    // A busy wait: a sleep would end a scheduler's tick late, and the kill would miss the short works.
    QElapsedTimer aim;
    aim.start();
    while (aim.nsecsElapsed() < qint64(afterMicroseconds) * 1000) {
    }
    child.kill();
    child.waitForFinished(10000);
    said += child.readAllStandardOutput();
    return said;
}

} // namespace quendel::test
