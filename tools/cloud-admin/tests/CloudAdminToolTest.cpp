/*
 * Runs the administrator's command-line program as a child process against a PostgreSQL test
 * server and checks its exit status, its output and what it left in the database. The fixture
 * makes a fresh database per test and offers two ways to start the program: one over pipes, with
 * input given up front, and one on a pseudo-terminal, where answers are typed as questions appear.
 * The tests are sequences: accounts, quotas and schema made by one invocation are what the next
 * ones rely on. Effects are cross-checked from outside the program, by logging in through
 * CloudServiceFactory or querying over an administrator's connection.
 */
#include "platform/cloud/PostgresTestCluster.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresConnection.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::cloud;
using platform::core::QDError;

namespace quendel::test {
namespace {

// The installed administrator's command, run as a person would run it, against the tests' private server.
class CloudAdminTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come first: m_cluster is null until this has run, and the lines below dereference
        // it.
        QUENDEL_TAKE_POSTGRES_CLUSTER(m_cluster);
        // The counter lives as long as the test process, so successive tests get admin_tool_1,
        // admin_tool_2 and so on. A separate database does not separate login roles, which in
        // PostgreSQL belong to the whole server; account names therefore have to differ between
        // tests too, as the prefixes tool_, term_ and env_ do.
        static int round = 0;
        m_database = QStringLiteral("admin_tool_%1").arg(++round);
        QDError error;
        auto server = PostgresConnection::open(m_cluster->adminURL(QStringLiteral("postgres")), &error);
        ASSERT_TRUE(server) << error.toString().toStdString();
        // The name is put into the statement unquoted. That works because it holds just lower-case
        // letters, digits and underscores; PostgreSQL would fold capitals to lower case, and the
        // URL built below would then name a different database.
        ASSERT_TRUE(server->execScript(QStringLiteral("CREATE DATABASE ") + m_database, &error))
            << error.toString().toStdString();
        m_url = m_cluster->adminURL(m_database);
    }

    struct Run
    {
        // Stays -1 when the command could not be started on a terminal or did not exit by itself,
        // for example when a signal ended it. Real exit statuses are never negative, so the two
        // cannot be confused.
        int exitCode = -1;
        QString out;
        QString err;
    };
    // Runs the command over pipes and returns once it has ended. Checks in here are EXPECT, not
    // ASSERT, because GoogleTest's ASSERT macros need a function that returns void.
    Run run(const QStringList &arguments, const QByteArray &input = {},
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUENDEL_CLOUD_ADMIN_BINARY), arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
        process.write(input);
        // Closing the channel gives the command an end of input after the given bytes. Without it,
        // a command that reads a password from standard input would wait for more until the
        // timeout; with empty input it meets the end at once, which the case without a password
        // relies on.
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000)) << arguments.join(QLatin1Char(' ')).toStdString();
        Run result;
        // QProcess gives a meaningful exit code just for a normal exit, so a crash is mapped to
        // -1.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.err = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    // The command run on a terminal of its own, as a person at a keyboard runs it: each time the terminal shows
    // the question of a step, its answer is typed with Return. What the terminal showed (the typed characters
    // included, where the command let them echo), and the exit status.
    struct Step
    {
        QByteArray question;
        QByteArray answer;
    };
    // Standard output and standard error both go to the terminal here, so error messages are found
    // in the result's out and its err stays empty.
    Run runOnTerminal(const QStringList &arguments, const QList<Step> &steps)
    {
        Run result;
        // Owns the bytes that argv points into. It is filled completely before any pointer is
        // taken and must stay unchanged until execv has run.
        QList<QByteArray> storage{QByteArray(QUENDEL_CLOUD_ADMIN_BINARY)};
        for (const QString &argument : arguments)
            storage.append(argument.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &part : storage)
            argv.push_back(part.data());
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        int terminal = -1;
        // The child gets the new terminal as its standard streams and controlling terminal, while
        // the parent holds the other end in terminal. The arguments were built before the fork, so
        // the child has nothing left to do but execv.
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            execv(argv[0], argv.data());
            // Reached just when execv fails. Without it the child would carry on as a second copy
            // of the test program; _exit also skips the exit handlers and buffered output
            // inherited from the parent.
            _exit(127);
        }
        EXPECT_GT(child, 0);
        if (child <= 0)
            return result;
        QByteArray shown;
        int step = 0;
        // Offset in shown from which the next question is sought, so text that was already
        // answered cannot match again.
        qsizetype answeredUpTo = 0;
        QDeadlineTimer deadline(30000);
        for (;;) {
            pollfd readable{terminal, POLLIN, 0};
            // The wait shrinks with the overall 30 seconds instead of restarting at every read.
            // The lower bound of 0 matters because poll takes a negative timeout as no limit.
            if (poll(&readable, 1, int(std::max<qint64>(deadline.remainingTime(), 0))) <= 0)
                break;
            char buffer[512];
            // On Linux this read fails with EIO, rather than returning 0, once the other side of
            // the terminal is closed, so a negative result is the ordinary end of the
            // conversation.
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n <= 0)
                break; // the command ended and closed its terminal
            shown.append(buffer, n);
            // The search runs over the collected output, not the latest read, because a question
            // can arrive in pieces, such as "Enter it " and then "again: ".
            if (step < steps.size() && shown.indexOf(steps[step].question, answeredUpTo) >= 0) {
                answeredUpTo = shown.size();
                // The Return key sends a carriage return, which a terminal in its default mode
                // hands to the program as a newline.
                const QByteArray typed = steps[step].answer + '\r';
                EXPECT_EQ(write(terminal, typed.constData(), typed.size()), typed.size());
                ++step;
            }
        }
        // Fails when the command ended, or time ran out, before every expected question had been
        // shown.
        EXPECT_EQ(step, steps.size()) << "unanswered: " << shown.toStdString();
        int status = 0;
        // With time left this waits for the child to end. After the deadline WNOHANG makes waitpid
        // return 0 for a child that is still running, which is then killed and reaped by a second,
        // blocking call; its status is a signal, so the exit code becomes -1.
        if (waitpid(child, &status, deadline.hasExpired() ? WNOHANG : 0) != child) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        // Closed after the child has been reaped, since closing this end hangs up the terminal and
        // could end a running command with SIGHUP.
        close(terminal);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = QString::fromLocal8Bit(shown);
        return result;
    }

    // An account's address with its password, for a client; the account is made by the command, never here.
    QString accountURL(const QString &account, const QString &password) const
    {
        // Starts from the administrator's URL so that server and database stay the same and just
        // the login differs.
        QUrl url(m_url);
        url.setUserName(account);
        url.setPassword(password);
        return url.toString();
    }

    // Borrowed: the fixture does not delete it.
    PostgresTestCluster *m_cluster = nullptr;
    QString m_database;
    QString m_url;
};

// Follows two accounts through install, use, quota, listing and removal, then upgrades the schema.
// The order matters: the listing near the end is compared with what the earlier steps stored.
TEST_F(CloudAdminTool, PreparesAServerAndKeepsItsAccounts)
{
    const Run installed = run({QStringLiteral("install"), m_url});
    ASSERT_EQ(installed.exitCode, 0) << installed.err.toStdString();
    EXPECT_TRUE(installed.out.contains(QLatin1String("Installed"))) << installed.out.toStdString();
    // Installing over a current schema must succeed without change, so a repeated install is no
    // error.
    const Run again = run({QStringLiteral("install"), m_url});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(QLatin1String("up to date"))) << again.out.toStdString();

    // The input for tool_alice is "tool_alice-secret" and a newline, so looking for "-secret" in
    // the output covers both accounts' passwords.
    for (const QString &name : {QStringLiteral("tool_alice"), QStringLiteral("tool_bob")}) {
        const Run added = run({QStringLiteral("-d"), m_url, QStringLiteral("add-account"), name},
                              name.toUtf8() + "-secret\n");
        ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
        // The password never appears in what the command says.
        EXPECT_FALSE((added.out + added.err).contains(QLatin1String("-secret")));
    }
    // Adding an existing name is an error, not a password change. This call also covers the long
    // form of the -d option.
    const Run twice = run({QStringLiteral("--dbname=") + m_url, QStringLiteral("add-account"), QStringLiteral("tool_bob")},
                          "other\n");
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_TRUE(twice.err.startsWith(QLatin1String("quendel-cloud-admin: error: "))) << twice.err.toStdString();
    const Run noPassword = run({QStringLiteral("-d"), m_url, QStringLiteral("add-account"), QStringLiteral("tool_carol")});
    EXPECT_EQ(noPassword.exitCode, 1);
    EXPECT_TRUE(noPassword.err.startsWith(QLatin1String("quendel-cloud-admin: error: "))) << noPassword.err.toStdString();

    // Each account logs in with the password it was given on standard input, and uses the service.
    SqlCloudService::Options options;
    QTemporaryDir dir;
    options.assetCacheFolder = dir.filePath(QStringLiteral("cache"));
    QDError error;
    auto alice = CloudServiceFactory::openBacking(accountURL(QStringLiteral("tool_alice"), QStringLiteral("tool_alice-secret")),
                                                  options, &error);
    ASSERT_TRUE(alice) << error.toString().toStdString();
    const RecordZoneID zone(QStringLiteral("Data"));
    // The zone is saved before the record that names it in its RecordID.
    ASSERT_TRUE(alice->saveZones(DatabaseScope::Private, {zone}).error.isNull());
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.One"), zone));
    record.setValue(QStringLiteral("note"), QStringLiteral("hello"));
    ModifyRecordsRequest request;
    request.recordsToSave = {record};
    ASSERT_TRUE(alice->modifyRecords(request).error.isNull());
    // Kept to compare with the usage listing below. Requiring more than 0 makes sure that
    // comparison is not met by an empty account.
    const qint64 aliceBytes = alice->usedBytes(&error);
    ASSERT_GT(aliceBytes, 0);
    EXPECT_FALSE(CloudServiceFactory::openBacking(accountURL(QStringLiteral("tool_bob"), QStringLiteral("wrong")),
                                                  options, &error));

    const Run quota = run({QStringLiteral("-d"), m_url, QStringLiteral("set-quota"), QStringLiteral("tool_bob"),
                           QStringLiteral("1000")});
    EXPECT_EQ(quota.exitCode, 0) << quota.err.toStdString();
    // Each row must end with status 1 and the error prefix. The rows aimed at tool_bob must also
    // leave him as he was: the listing afterwards still expects the account, with its quota of
    // 1000.
    const struct
    {
        QStringList arguments;
        const char *what;
    } refused[] = {
        {{QStringLiteral("set-quota"), QStringLiteral("nobody"), QStringLiteral("5")}, "an unknown account"},
        {{QStringLiteral("set-quota"), QStringLiteral("tool_bob"), QStringLiteral("lots")}, "a quota that is no number"},
        {{QStringLiteral("set-quota"), QStringLiteral("tool_bob")}, "a missing quota"},
        {{QStringLiteral("remove-account"), QStringLiteral("nobody"), QStringLiteral("--yes")}, "removing an unknown account"},
        {{QStringLiteral("remove-account"), QStringLiteral("postgres"), QStringLiteral("--yes")}, "removing a role that is no account"},
        {{QStringLiteral("remove-account"), QStringLiteral("tool_bob")}, "removing without a terminal to ask on"},
        {{QStringLiteral("frobnicate")}, "an unknown command"},
        {{QStringLiteral("usage"), QStringLiteral("extra")}, "too many arguments"},
        {{QStringLiteral("--no-such-option"), QStringLiteral("usage")}, "an unknown option"},
    };
    for (const auto &attempt : refused) {
        // The connection option goes in front of each row, so a row holds just the part that is
        // wrong.
        const Run result = run(QStringList{QStringLiteral("-d"), m_url} + attempt.arguments);
        EXPECT_EQ(result.exitCode, 1) << attempt.what;
        EXPECT_TRUE(result.err.startsWith(QLatin1String("quendel-cloud-admin: error: "))) << attempt.what << ": "
                                                                                         << result.err.toStdString();
    }

    const Run listed = run({QStringLiteral("-d"), m_url, QStringLiteral("usage")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QStringList lines = listed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Finds an account's row and splits it into columns. The space after the name keeps a longer
    // name with the same beginning from matching, and simplified() reduces the column padding to
    // single spaces. An unlisted account gives an empty list, which fails the comparison and
    // prints the listing.
    const auto lineOf = [&](const QString &account) {
        for (const QString &line : lines) {
            if (line.startsWith(account + QLatin1Char(' ')))
                return line.simplified().split(QLatin1Char(' '));
        }
        return QStringList();
    };
    // The fourth column must equal the figure the service itself gave through usedBytes; the last
    // is the quota, "none" for an account that was given none.
    EXPECT_EQ(lineOf(QStringLiteral("tool_alice")),
              (QStringList{QStringLiteral("tool_alice"), QStringLiteral("1"), QStringLiteral("0"),
                           QString::number(aliceBytes), QStringLiteral("none")}))
        << listed.out.toStdString();
    EXPECT_EQ(lineOf(QStringLiteral("tool_bob")),
              (QStringList{QStringLiteral("tool_bob"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
                           QStringLiteral("1000")}))
        << listed.out.toStdString();

    // With --yes nothing is asked, so removal works over pipes. The checks below look at three
    // effects: the account leaves the listing, its password no longer logs in, and its records are
    // gone.
    const Run removed = run({QStringLiteral("-d"), m_url, QStringLiteral("remove-account"), QStringLiteral("tool_alice"),
                             QStringLiteral("--yes")});
    ASSERT_EQ(removed.exitCode, 0) << removed.err.toStdString();
    EXPECT_FALSE(run({QStringLiteral("-d"), m_url, QStringLiteral("usage")}).out.contains(QLatin1String("tool_alice")));
    EXPECT_FALSE(CloudServiceFactory::openBacking(
        accountURL(QStringLiteral("tool_alice"), QStringLiteral("tool_alice-secret")), options, &error));
    // The records are counted over the administrator's connection, because the removed account can
    // no longer log in to look.
    auto admin = PostgresConnection::open(m_url, &error);
    ASSERT_TRUE(admin);
    QList<SqlRow> rows;
    ASSERT_TRUE(admin->exec(QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE account = 'tool_alice'"), {}, &rows,
                            &error));
    EXPECT_EQ(sqlInt(rows.value(0).value(0)), 0);

    // An older schema is upgraded in place, and the command says so.
    ASSERT_TRUE(admin->execScript(QStringLiteral("UPDATE cloud_meta SET meta_value = '2' WHERE meta_key = 'schema'"),
                                  &error));
    // Just the recorded version was set back to 2; the tables are still the current ones. The
    // upgrade therefore has to succeed over a schema that already has the newer parts.
    const Run upgraded = run({QStringLiteral("install"), m_url});
    ASSERT_EQ(upgraded.exitCode, 0) << upgraded.err.toStdString();
    EXPECT_TRUE(upgraded.out.startsWith(QStringLiteral("Upgraded the CloudSync schema from version 2 to %1.")
                                            .arg(CloudSchema::PostgresVersion)))
        << upgraded.out.toStdString();
    EXPECT_TRUE(upgraded.out.contains(QStringLiteral("Added shares: "))) << upgraded.out.toStdString();
}

// At a terminal the command asks: the password twice with the typed characters hidden, and whether to remove
// an account, which is kept unless the answer is yes.
TEST_F(CloudAdminTool, AsksAtTheTerminal)
{
    // Preparation alone, so pipes will do; the conversations below need the terminal.
    ASSERT_EQ(run({QStringLiteral("install"), m_url}).exitCode, 0);
    const QStringList add{QStringLiteral("-d"), m_url, QStringLiteral("add-account"), QStringLiteral("term_carol")};
    // Two different typings must leave no account behind, which the next call confirms by adding
    // the same name successfully.
    const Run mismatched = runOnTerminal(add, {{"Enter password for new account: ", "first-typing"},
                                               {"Enter it again: ", "second-typing"}});
    EXPECT_EQ(mismatched.exitCode, 1);
    EXPECT_TRUE(mismatched.out.contains(QLatin1String("quendel-cloud-admin: error: passwords didn't match")))
        << mismatched.out.toStdString();
    const Run added = runOnTerminal(add, {{"Enter password for new account: ", "carol-typed-pw"},
                                          {"Enter it again: ", "carol-typed-pw"}});
    EXPECT_EQ(added.exitCode, 0) << added.out.toStdString();
    // Output from runOnTerminal includes whatever the terminal echoed, so the password's absence
    // shows that echo was off while it was typed.
    EXPECT_FALSE(added.out.contains(QLatin1String("carol-typed-pw"))) << added.out.toStdString();
    EXPECT_TRUE(added.out.contains(QLatin1String("Added the account \"term_carol\"."))) << added.out.toStdString();
    SqlCloudService::Options options;
    QTemporaryDir dir;
    options.assetCacheFolder = dir.filePath(QStringLiteral("cache"));
    QDError error;
    // Logging in shows that the stored password is exactly what was typed, without the Return.
    EXPECT_TRUE(CloudServiceFactory::openBacking(accountURL(QStringLiteral("term_carol"), QStringLiteral("carol-typed-pw")),
                                                 options, &error))
        << error.toString().toStdString();

    const QStringList remove{QStringLiteral("-d"), m_url, QStringLiteral("remove-account"), QStringLiteral("term_carol")};
    // Declining is a normal outcome with status 0, not an error. The answer is a distinctive text
    // so that its echo can be recognised in the output.
    const Run kept = runOnTerminal(remove, {{"Are you sure? (y/n) ", "no-thanks"}});
    EXPECT_EQ(kept.exitCode, 0) << kept.out.toStdString();
    // An answer shows as it is typed, as on any terminal: the password above was hidden by the command.
    EXPECT_TRUE(kept.out.contains(QLatin1String("no-thanks"))) << kept.out.toStdString();
    EXPECT_TRUE(run({QStringLiteral("-d"), m_url, QStringLiteral("usage")}).out.contains(QLatin1String("term_carol")));
    const Run removed = runOnTerminal(remove, {{"Are you sure? (y/n) ", "y"}});
    EXPECT_EQ(removed.exitCode, 0) << removed.out.toStdString();
    EXPECT_TRUE(removed.out.contains(QLatin1String("Removed the account \"term_carol\"."))) << removed.out.toStdString();
    EXPECT_FALSE(run({QStringLiteral("-d"), m_url, QStringLiteral("usage")}).out.contains(QLatin1String("term_carol")));
}

// Where the server is given, and what the command says when it cannot be reached, as PostgreSQL's own client
// programs do: the environment's PG variables, "<program>: error: …" on standard error and exit status 1.
TEST_F(CloudAdminTool, FindsTheServerAsPostgresClientsDo)
{
    // A host beginning with a slash is, to PostgreSQL's client library, the folder of a Unix
    // socket. A missing folder thus gives a connection failure that depends on no network or name
    // lookup.
    const Run wrong = run({QStringLiteral("install"), QStringLiteral("postgresql://nobody@/quendel?host=/nonexistent-"
                                                                     "folder&connect_timeout=3")});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.startsWith(QLatin1String("quendel-cloud-admin: error: The cloud database cannot be reached: ")))
        << wrong.err.toStdString();
    EXPECT_TRUE(wrong.err.contains(QLatin1String("/nonexistent-folder"))) << wrong.err.toStdString();
    EXPECT_TRUE(wrong.out.isEmpty());

    // The command accepts one URL here, so "two" is the first surplus argument. The message is
    // about the count and not about connecting to "one", so arguments are checked before a
    // connection is tried.
    const Run bad = run({QStringLiteral("install"), QStringLiteral("one"), QStringLiteral("two")});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, QStringLiteral("quendel-cloud-admin: error: too many command-line arguments (first is \"two\")\n"
                                      "quendel-cloud-admin: hint: Try \"quendel-cloud-admin --help\" for more "
                                      "information.\n"));
    const Run help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    for (const char *word : {"install [URL]", "add-account NAME", "remove-account NAME", "set-quota NAME", "usage",
                             "PGHOST", "--yes"})
        EXPECT_TRUE(help.out.contains(QLatin1String(word))) << word;

    // The same server from the environment alone.
    const QUrl url(m_url);
    // Starts from the inherited environment so that the child keeps settings such as its search
    // paths; the PG variables are then set on top.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The host sits in the URL's query and may be percent-encoded there, while an environment
    // variable is taken literally: "%2Ftmp" has to become "/tmp".
    environment.insert(QStringLiteral("PGHOST"), QUrlQuery(url).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded));
    environment.insert(QStringLiteral("PGDATABASE"), m_database);
    environment.insert(QStringLiteral("PGUSER"), url.userName());
    environment.insert(QStringLiteral("PGPASSWORD"), url.password());
    // Run before install on purpose of order: the complaint about the missing schema shows that
    // the environment alone led to a reachable server and this test's still empty database.
    const Run early = run({QStringLiteral("usage")}, {}, environment);
    EXPECT_EQ(early.exitCode, 1);
    EXPECT_EQ(early.err, QStringLiteral("quendel-cloud-admin: error: The database holds no CloudSync schema; install it "
                                        "first.\n"));
    const Run installed = run({QStringLiteral("install")}, {}, environment);
    ASSERT_EQ(installed.exitCode, 0) << installed.err.toStdString();
    const Run added = run({QStringLiteral("add-account"), QStringLiteral("env_dave")}, "dave-pw\n", environment);
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    // Finding env_dave here shows that install, add-account and usage all reached the same
    // database without a URL.
    const Run listed = run({QStringLiteral("usage")}, {}, environment);
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_TRUE(listed.out.contains(QLatin1String("env_dave"))) << listed.out.toStdString();
}

} // namespace
} // namespace quendel::test
