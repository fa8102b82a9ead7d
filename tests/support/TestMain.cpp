#include "support/TempHome.h"

#include "platform/core/Dispatch.h"

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <execinfo.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quendel::test {
namespace {
TempHome *g_home = nullptr;
}
const TempHome &processHome() { return *g_home; }
} // namespace quendel::test

namespace {
// A test that dies on a signal says where: the stack goes to standard error (the test's log) before the
// signal ends the process as it would have. Addresses resolve with addr2line against the test program.
void printStackAndDie(int signal)
{
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    static const char header[] = "\n*** test process died on a signal; stack:\n";
    (void)!::write(STDERR_FILENO, header, sizeof header - 1);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    ::raise(signal);
}

// With QUENDEL_TEST_STILL_STACKS=<ms>, the main thread writes its stack whenever its event loop stood still that
// long: a hunt for disk, network or store work on the window's thread (once per stillness; off by default).
std::atomic<qint64> g_lastTurn{0};

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void writeStillStack(int)
{
    void *frames[64];
    const int count = ::backtrace(frames, 64);
    static const char header[] = "\n*** main thread stood still; its stack:\n";
    (void)!::write(STDERR_FILENO, header, sizeof header - 1);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

void watchStillness(int thresholdMs)
{
    static QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [] { g_lastTurn = steadyMs(); });
    g_lastTurn = steadyMs();
    ticker.start(10);
    void *warm[1];
    ::backtrace(warm, 1); // loads what backtrace needs now, not inside the signal handler
    std::signal(SIGURG, writeStillStack);
    const pthread_t mainThread = pthread_self();
    std::thread([thresholdMs, mainThread] {
        qint64 sampled = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(10, thresholdMs / 4)));
            const qint64 last = g_lastTurn.load();
            if (steadyMs() - last > thresholdMs && sampled != last) {
                sampled = last;
                pthread_kill(mainThread, SIGURG);
            }
        }
    }).detach();
}

void installStackPrinter()
{
    struct sigaction action = {};
    action.sa_handler = printStackAndDie;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}
} // namespace

// Every test process gets its own home and a running QApplication (offscreen), so widgets,
// timers and queued dispatch to the main thread all work inside tests.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Fixtures are found the same way whether CTest or a developer starts the program.
    if (qEnvironmentVariableIsEmpty("QUENDEL_TEST_DATA"))
        qputenv("QUENDEL_TEST_DATA", QUENDEL_TEST_DATA_DIR);
    installStackPrinter();
    quendel::test::TempHome home;
    quendel::test::g_home = &home;
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuendelTests"));
    QCoreApplication::setApplicationName(QStringLiteral("QuendelTests"));
    if (const int stillMs = qEnvironmentVariableIntValue("QUENDEL_TEST_STILL_STACKS"); stillMs > 0)
        watchStillness(stillMs);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Work a test left on the shared workers ends before the process's statics go under it.
    platform::core::waitForBackgroundWork(10000);
    quendel::test::g_home = nullptr;
    return rc;
}
