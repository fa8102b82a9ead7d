// A link to a server on another machine, over TCP: what the server does about a client that leaves the network.
#include "tests/platform/cloud/PostgresTestCluster.h"

#include "platform/cloud/PostgresConnection.h"
#include "platform/core/QDError.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

using platform::cloud::PostgresConnection;
using platform::core::QDError;

namespace {

// The timer the system keeps on its side of the TCP link from `localPort` to `remotePort` on the loopback address, as
// /proc/net/tcp lists it: its kind (2 for the keepalive's look at a silent peer) and when it runs out, in seconds.
struct LinkTimer
{
    int kind = 0;
    double seconds = 0;
};

std::optional<LinkTimer> timerOfLink(int localPort, int remotePort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString local = QStringLiteral("0100007F:%1").arg(localPort, 4, 16, QLatin1Char('0')).toUpper();
    const QString remote = QStringLiteral("0100007F:%1").arg(remotePort, 4, 16, QLatin1Char('0')).toUpper();
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QStringList fields = QString::fromLatin1(table.readLine()).simplified().split(QLatin1Char(' '));
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when ...
        if (fields.size() < 6 || fields.at(1) != local || fields.at(2) != remote)
            continue;
        const QStringList timer = fields.at(5).split(QLatin1Char(':'));
        if (timer.size() != 2)
            return std::nullopt;
        // The time is in the system's clock ticks, a hundred to the second.
        return LinkTimer{timer.at(0).toInt(nullptr, 16), timer.at(1).toLongLong(nullptr, 16) / 100.0};
    }
    return std::nullopt;
}

} // namespace

// A computer that leaves the network in the middle of an upload (a lid closed, a network left behind) never says
// another word, and the server keeps its transaction, and the zone it locked, until its system gives the link up.
// By the system's own keepalive that is over two hours of silence, and every other upload of the account waits for
// the lock meanwhile. The server's side of a client's link looks for the client within a minute of silence.
TEST(PostgresNetworkLink, TheServerLooksForAClientGoneFromTheNetworkWithinAMinuteOfItsSilence)
{
    QString whyNot;
    const std::unique_ptr<quendel::test::PostgresTestCluster> cluster =
        quendel::test::PostgresTestCluster::startOnTheNetwork(&whyNot);
    if (!cluster) {
        if (quendel::test::PostgresTestCluster::required())
            FAIL() << whyNot.toStdString();
        GTEST_SKIP() << whyNot.toStdString();
    }
    QDError error;
    const auto link =
        PostgresConnection::open(cluster->networkAccountURL(QStringLiteral("net_alice"), QStringLiteral("net-pw")), &error);
    ASSERT_TRUE(link) << error.toString().toStdString();
    // In an upload's transaction when the computer leaves.
    ASSERT_TRUE(link->beginWrite(&error)) << error.toString().toStdString();
    ASSERT_TRUE(link->exec(QStringLiteral("SELECT 1"), {}, &error)) << error.toString().toStdString();

    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(link->socketDescriptor(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int clientPort = ntohs(address.sin_port);
    // The server's side of the link, once the last answer is acknowledged and the link is silent.
    std::optional<LinkTimer> timer;
    QElapsedTimer waited;
    waited.start();
    do {
        timer = timerOfLink(cluster->networkPort(), clientPort);
        if (timer && timer->kind == 2)
            break;
        QThread::msleep(20);
    } while (waited.elapsed() < 3000);
    ASSERT_TRUE(timer.has_value()) << "the server's side of the link is not listed";
    EXPECT_EQ(timer->kind, 2) << "the server does not look for a silent client at all";
    EXPECT_LE(timer->seconds, 60.0) << "the server first looks for a client gone from the network after "
                                    << timer->seconds << " s of silence";
    link->rollback();
}
