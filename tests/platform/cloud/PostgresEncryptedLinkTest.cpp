// An encrypted link to the account's server, as a server on another machine is reached: the statements' answers,
// read without blocking and bounded by the reply time, come whole and in time at every size, also from a server
// that writes records larger than PostgreSQL's own 8 KB, whose end the encryption may hold after the socket is read.
#include "PostgresTestCluster.h"

#include "platform/cloud/PostgresConnection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::core::QDError;
using quendel::test::PostgresTestCluster;

namespace {

// A server's side of encryption in front of the throwaway server's socket: it takes the client's request for
// encryption, says yes, and passes the bytes on both ways, writing the server's in whole 16 KB records, as a server
// sending a large answer does.
class EncryptingFront
{
public:
    explicit EncryptingFront(const QString &serverSocket) : m_serverSocket(serverSocket.toStdString())
    {
        m_context = SSL_CTX_new(TLS_server_method());
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
        X509_sign(certificate, key, EVP_sha256());
        SSL_CTX_use_certificate(m_context, certificate);
        SSL_CTX_use_PrivateKey(m_context, key);
        X509_free(certificate);
        EVP_PKEY_free(key);

        m_listener = quendel::test::listenOnLoopback(4, &m_port);
        if (m_listener < 0)
            return;
        m_thread = std::thread([this] { serve(); });
    }

    ~EncryptingFront()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        SSL_CTX_free(m_context);
    }

    int port() const { return m_port; }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0 || m_stop)
                return;
            pass(client);
            ::close(client);
        }
    }

    static bool readAll(int fd, char *buffer, size_t size)
    {
        while (size > 0) {
            const ssize_t got = ::read(fd, buffer, size);
            if (got <= 0)
                return false;
            buffer += got;
            size -= size_t(got);
        }
        return true;
    }

    void pass(int client)
    {
        // The client's request for encryption (8 bytes), answered yes.
        char request[8];
        if (!readAll(client, request, sizeof request) || ::write(client, "S", 1) != 1)
            return;
        SSL *ssl = SSL_new(m_context);
        SSL_set_fd(ssl, client);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_serverSocket.c_str());
        if (SSL_accept(ssl) == 1 && ::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                // Bytes the client's records left with us are passed on before any wait.
                if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0) {
                    if (m_stop)
                        break;
                    continue;
                }
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
                    const int got = SSL_read(ssl, buffer.data(), int(buffer.size()));
                    if (got <= 0 || ::write(server, buffer.data(), size_t(got)) != got)
                        break;
                }
                if (fds[1].revents & (POLLIN | POLLHUP)) {
                    const ssize_t got = ::read(server, buffer.data(), buffer.size());
                    if (got <= 0)
                        break;
                    // Whole records of 16 KB, the largest there is, as far as the bytes go.
                    for (ssize_t sent = 0; sent < got;) {
                        const int chunk = int(std::min<ssize_t>(16384, got - sent));
                        if (SSL_write(ssl, buffer.data() + sent, chunk) != chunk)
                            return;
                        sent += chunk;
                    }
                }
            }
        }
        ::close(server);
        SSL_free(ssl);
    }

    std::string m_serverSocket;
    SSL_CTX *m_context = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

} // namespace

// Answers of many sizes and shapes over an encrypted link: each comes whole, long before the reply time, never taken
// for a server that went silent.
TEST(PostgresEncryptedLink, AnswersOfEverySizeComeWholeAndInTime)
{
    PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    const quendel::test::ShortServerReplies shortReplies(3000);
    const QUrl account(cluster->accountURL(QStringLiteral("encrypted_reader")));
    EncryptingFront front(cluster->socketPath());
    ASSERT_NE(front.port(), 0);
    const QString conninfo = QStringLiteral("host=127.0.0.1 port=%1 dbname=quendel user=%2 password=%3 sslmode=require gssencmode=disable")
                                 .arg(front.port())
                                 .arg(account.userName(), account.password());
    QDError error;
    const auto connection = PostgresConnection::open(conninfo, &error);
    ASSERT_TRUE(connection) << error.toString().toStdString();

    // One long value, and many short rows whose last record ends the answer at every offset of the client's buffer.
    struct Answer
    {
        int rows;
        int width;
    };
    std::vector<Answer> answers;
    for (const int width : {100, 9000, 16000, 17000, 40000, 300000})
        answers.push_back({1, width});
    for (int rows = 20; rows <= 1200; rows += 37)
        answers.push_back({rows, 97});
    for (int width = 6000; width <= 15000; width += 700)
        answers.push_back({7, width});
    for (const Answer &answer : answers) {
        SCOPED_TRACE(QStringLiteral("%1 rows of %2 bytes").arg(answer.rows).arg(answer.width).toStdString());
        QElapsedTimer clock;
        clock.start();
        QList<SqlRow> rows;
        ASSERT_TRUE(connection->exec(QStringLiteral("SELECT repeat('x', ?::int) FROM generate_series(1, ?::int)"),
                                     {qint64(answer.width), qint64(answer.rows)}, &rows, &error))
            << error.toString().toStdString();
        EXPECT_LT(clock.elapsed(), 1500) << "the end of the answer waited in the encryption";
        ASSERT_EQ(rows.size(), answer.rows);
        EXPECT_EQ(sqlText(rows.last().value(0)).size(), answer.width);
    }
}
