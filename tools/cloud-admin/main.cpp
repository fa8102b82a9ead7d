// quendel-cloud-admin: prepares a PostgreSQL database for CloudSync and keeps its accounts. Every rule lives
// in platform/cloud (PostgresCloudAdmin, CloudSchema); this program only reads the command line, asks what
// it must ask and says what happened, in the manner of PostgreSQL's own client programs.

#include "platform/cloud/CloudServiceFactory.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <termios.h>
#include <unistd.h>

using platform::cloud::CloudSchema;
using platform::cloud::PostgresCloudAdmin;
using platform::core::QDError;

namespace {

// Goes in front of each error and hint and into the help and version texts. It is a fixed name,
// not argv[0], so the output reads the same whatever path the program was started by.
const char *const Program = "quendel-cloud-admin";

// The name fills six %s places, one in the first line and one in each of the five usage lines, so
// a usage line added to the text needs one more Program among the arguments. A percent sign meant
// as text would have to be written twice.
void printHelp()
{
    std::printf(
        "%s prepares a PostgreSQL database for Quendel's CloudSync and manages its accounts.\n"
        "\n"
        "Usage:\n"
        "  %s [OPTION]... install [URL]\n"
        "  %s [OPTION]... add-account NAME\n"
        "  %s [OPTION]... remove-account NAME\n"
        "  %s [OPTION]... set-quota NAME BYTES|none\n"
        "  %s [OPTION]... usage\n"
        "\n"
        "Commands:\n"
        "  install          create the tables, the accounts' group role and the row security,\n"
        "                   or upgrade an older schema in place, keeping its data; safe to repeat\n"
        "  add-account      create an account (a login role); the password is asked for on the\n"
        "                   terminal, or read as one line from standard input when it is not one\n"
        "  remove-account   remove an account with everything it stored, its shares and its\n"
        "                   places in other accounts' shares, and its login role\n"
        "  set-quota        limit the bytes an account may store (\"none\": no limit)\n"
        "  usage            list the accounts with their records, files, used bytes and quota\n"
        "\n"
        "Options:\n"
        "  -d, --dbname=URL          the database to work on, as an administrator's connection\n"
        "                            URL (postgresql://user@host/dbname) or connection string\n"
        "  -y, --yes                 remove-account: remove without asking\n"
        "  -V, --version             output version information, then exit\n"
        "  -?, --help                show this help, then exit\n"
        "\n"
        "Without a URL the connection is made from the usual PostgreSQL environment variables\n"
        "(PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD, PGSERVICE) and ~/.pgpass. The\n"
        "administrator needs to be able to create roles and to own the tables.\n"
        "\n"
        "Exit status: 0 on success, 1 on any error.\n",
        Program, Program, Program, Program, Program, Program);
}

// Returns the exit status along with printing, so a command can end with "return fail(...)". The
// message goes to standard error and leaves standard output to results.
int fail(const QString &message)
{
    std::fprintf(stderr, "%s: error: %s\n", Program, message.toLocal8Bit().constData());
    return 1;
}

// For a command line that cannot be understood: the error first, then a pointer to the help.
// Errors from the database work go through failWith() instead, where the help would be of no use.
int usageError(const QString &message)
{
    fail(message);
    std::fprintf(stderr, "%s: hint: Try \"%s --help\" for more information.\n", Program, Program);
    return 1;
}

int failWith(const QDError &error)
{
    // The readable description is preferred; the fallback keeps the line from ending after "error:
    // " when an error carries none.
    QString text = error.localizedDescription();
    if (text.isEmpty())
        text = error.toString();
    return fail(text);
}

// One line of standard input, without its line end; empty at the end of input.
std::optional<QString> readLine()
{
    // No value means the input had ended, while a blank line gives a value that is an empty
    // string. A last line without a line end still counts as a line.
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    // getline takes off the newline but leaves the carriage return of a CRLF file: "secret\r\n"
    // arrives here as "secret\r", and the extra character would become part of a password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromLocal8Bit(QByteArray::fromStdString(line));
}

// Asks on the terminal with the typed characters hidden. The echo goes off before the question shows, so
// nothing typed as soon as it is seen is echoed or lost.
std::optional<QString> promptHidden(const char *prompt)
{
    // tcgetattr fails when standard input is not a terminal. Then there is no echo to switch off,
    // and nothing is put back later.
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // Works on a copy, so that `saved` still holds the settings to restore.
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // The question goes to standard error, so it is still seen when standard output is redirected,
    // and it is flushed because it has no line end.
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    const std::optional<QString> line = readLine();
    if (terminal) {
        // Reached after end of input as well, since readLine() reports that by its result. The
        // line end is printed here because the Enter that was typed was not echoed, and the next
        // message would otherwise follow on the prompt's line.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    return line;
}

// Without a terminal one line is taken as it is, with no prompt and no repetition, so a script can
// pipe the password in. On a terminal it is typed twice, as a slip cannot be seen. When no value
// comes back, `problem` holds the reason; it must not be null.
std::optional<QString> readPassword(QString *problem)
{
    if (!isatty(STDIN_FILENO)) {
        const std::optional<QString> line = readLine();
        if (!line || line->isEmpty()) {
            *problem = QStringLiteral("no password on standard input");
            return std::nullopt;
        }
        return line;
    }
    const std::optional<QString> first = promptHidden("Enter password for new account: ");
    if (!first || first->isEmpty()) {
        *problem = QStringLiteral("an account needs a password");
        return std::nullopt;
    }
    const std::optional<QString> second = promptHidden("Enter it again: ");
    // End of input at the second prompt counts as a mismatch. It has to be tested first, because
    // `*second` may be read only when there is a value.
    if (!second || *second != *first) {
        *problem = QStringLiteral("passwords didn't match");
        return std::nullopt;
    }
    return first;
}

// Only exactly 1 takes the singular: "0 files", "1 file", "2 files".
QString plural(qint64 n, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// The report's previous version decides what is said: 0 for a first installation, the same as the
// current one when nothing had to be upgraded, anything else for an upgrade, whose effects are
// then listed line by line.
int install(const QString &url)
{
    CloudSchema::InstallReport report;
    QDError error;
    if (!PostgresCloudAdmin::install(url, &report, &error))
        return failWith(error);
    if (report.previousVersion == 0) {
        std::printf("Installed the CloudSync schema, version %d.\n", report.version);
        return 0;
    }
    if (report.previousVersion == report.version) {
        std::printf("The CloudSync schema is up to date (version %d); its grants and policies were applied "
                    "again.\n",
                    report.version);
        return 0;
    }
    std::printf("Upgraded the CloudSync schema from version %d to %d.\n", report.previousVersion, report.version);
    const auto say = [](const QString &line) { std::printf("  %s\n", line.toLocal8Bit().constData()); };
    // One count above zero is enough for the line, and the other is then shown as it is: 3 records
    // and no files give "Moved 3 records and 0 files".
    if (report.publicRecordsMoved > 0 || report.publicFilesMoved > 0)
        say(QStringLiteral("Moved %1 and %2 of the public database to the accounts that made them.")
                .arg(plural(report.publicRecordsMoved, "record", "records"),
                     plural(report.publicFilesMoved, "file", "files")));
    if (report.zonesRemoved > 0 || report.pushesRemoved > 0)
        say(QStringLiteral("Removed %1 and %2 made under numbers the server never handed out.")
                .arg(plural(report.zonesRemoved, "zone", "zones"), plural(report.pushesRemoved, "push", "pushes")));
    if (report.recordsSetAside > 0 || report.filesSetAside > 0)
        say(QStringLiteral("Set aside %1 and %2 that no account may reach (tables cloud_records_set_aside and "
                           "cloud_assets_set_aside).")
                .arg(plural(report.recordsSetAside, "record", "records"),
                     plural(report.filesSetAside, "file", "files")));
    if (report.accountsRecounted > 0)
        say(QStringLiteral("Counted the used bytes of %1 again.")
                .arg(plural(report.accountsRecounted, "account", "accounts")));
    if (report.sharesAdded)
        say(QStringLiteral("Added shares: an account may now share a zone of its private database with accounts it "
                           "names, which read it (or also write it) once they accept."));
    // Said after every upgrade, whatever the counts above were.
    say(QStringLiteral("Every account now writes only its own rows and the zones shared with it to write, through "
                       "checked columns and functions."));
    return 0;
}

int addAccount(const QString &url, const QString &name)
{
    // The password is settled before the database is contacted, so an empty or mistyped one ends
    // the command with nothing changed there.
    QString problem;
    const std::optional<QString> password = readPassword(&problem);
    if (!password)
        return fail(problem);
    QDError error;
    if (!PostgresCloudAdmin::createAccount(url, name, *password, &error, PostgresCloudAdmin::Existing::Refuse))
        return failWith(error);
    std::printf("Added the account \"%s\".\n", name.toLocal8Bit().constData());
    return 0;
}

int removeAccount(const QString &url, const QString &name, bool yes)
{
    if (!yes) {
        // Without a terminal there is nobody to ask. Piped input is not taken as an answer, so a
        // script has to state its intent with --yes.
        if (!isatty(STDIN_FILENO))
            return fail(QStringLiteral("not removing \"%1\" without confirmation: standard input is not a terminal "
                                       "(use --yes)")
                            .arg(name));
        std::fprintf(stderr, "The account \"%s\" and everything it stored will be permanently removed.\n"
                             "Are you sure? (y/n) ",
                     name.toLocal8Bit().constData());
        std::fflush(stderr);
        const std::optional<QString> answer = readLine();
        // Any answer beginning with y or Y agrees, spaces before it aside. Everything else, end of
        // input included, leaves the account alone and exits with 0, as declining is not an error.
        if (!answer || !answer->trimmed().toLower().startsWith(QLatin1Char('y')))
            return 0;
    }
    QDError error;
    if (!PostgresCloudAdmin::removeAccount(url, name, &error))
        return failWith(error);
    std::printf("Removed the account \"%s\".\n", name.toLocal8Bit().constData());
    return 0;
}

int setQuota(const QString &url, const QString &name, const QString &bytesText)
{
    // No value stands for no limit, which differs from 0, a quota that is accepted as a number.
    std::optional<qint64> bytes;
    if (bytesText != QLatin1String("none")) {
        bool ok = false;
        // The whole text must be a number that fits 64 bits: "10GB" or "None" clears `ok`. A
        // negative number does parse and is refused by the second test; it gets this far only
        // after "--", since main() takes a leading dash for an option.
        const qint64 value = bytesText.toLongLong(&ok);
        if (!ok || value < 0)
            return usageError(QStringLiteral("invalid quota \"%1\": a number of bytes or \"none\"").arg(bytesText));
        bytes = value;
    }
    QDError error;
    if (!PostgresCloudAdmin::setQuota(url, name, bytes, &error))
        return failWith(error);
    if (bytes)
        std::printf("The account \"%s\" may store %lld bytes.\n", name.toLocal8Bit().constData(),
                    static_cast<long long>(*bytes));
    else
        std::printf("The account \"%s\" may store without limit.\n", name.toLocal8Bit().constData());
    return 0;
}

int usage(const QString &url)
{
    QDError error;
    const std::optional<QList<PostgresCloudAdmin::AccountUsage>> accounts = PostgresCloudAdmin::usage(url, &error);
    // No value means the query failed. An empty list is a good result and prints the heading and
    // "(0 accounts)".
    if (!accounts)
        return failWith(error);
    // The heading is a row like the others, so the column widths below allow for it too. Each
    // account's row must have the same five cells in the same order.
    QList<QStringList> table{{QStringLiteral("account"), QStringLiteral("records"), QStringLiteral("files"),
                              QStringLiteral("used bytes"), QStringLiteral("quota bytes")}};
    for (const auto &account : *accounts)
        table.append({account.account, QString::number(account.records), QString::number(account.files),
                      QString::number(account.usedBytes),
                      account.quotaBytes ? QString::number(*account.quotaBytes) : QStringLiteral("none")});
    QList<int> widths(table.first().size(), 0);
    for (const QStringList &row : table) {
        for (int i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], int(row[i].size()));
    }
    for (const QStringList &row : table) {
        QStringList cells;
        // Names align left and numbers right: under "used bytes", ten characters wide, a value of
        // 512 gets at least seven spaces before it.
        for (int i = 0; i < row.size(); ++i)
            cells.append(i == 0 ? row[i].leftJustified(widths[i]) : row[i].rightJustified(widths[i]));
        std::printf("%s\n", cells.join(QStringLiteral("  ")).toLocal8Bit().constData());
    }
    std::printf("(%s)\n", plural(accounts->size(), "account", "accounts").toLocal8Bit().constData());
    return 0;
}

} // namespace

// Sorts the words into options and arguments first, so options may stand before or after the
// command. Then it checks the command and its argument count against a table, and only after that
// runs it.
int main(int argc, char **argv)
{
    QString url;
    bool urlGiven = false;
    bool yes = false;
    QStringList arguments;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // A lone "-" is an argument, and after "--" so is everything else, which lets an account
        // name begin with a dash.
        if (optionsEnd || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            arguments.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsEnd = true;
        } else if (arg == QLatin1String("-?") || arg == QLatin1String("--help")) {
            // Acts at once, so nothing after it on the command line is looked at.
            printHelp();
            return 0;
        } else if (arg == QLatin1String("-V") || arg == QLatin1String("--version")) {
            std::printf("%s (Quendel) %s\n", Program, QUENDEL_VERSION);
            return 0;
        } else if (arg == QLatin1String("-y") || arg == QLatin1String("--yes")) {
            yes = true;
        } else if (arg == QLatin1String("-d") || arg == QLatin1String("--dbname")) {
            if (i + 1 >= argc)
                return usageError(QStringLiteral("option requires an argument -- '%1'").arg(arg));
            // Takes the next word whatever it looks like and steps over it. If the option is
            // repeated, the last URL counts.
            url = QString::fromLocal8Bit(argv[++i]);
            urlGiven = true;
        } else if (arg.startsWith(QLatin1String("--dbname="))) {
            // 9 is the length of "--dbname=".
            url = arg.mid(9);
            urlGiven = true;
        } else {
            return usageError(QStringLiteral("unrecognized option '%1'").arg(arg));
        }
    }
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command given"));
    const QString command = arguments.takeFirst();
    struct Shape
    {
        // `least` and `most` count the arguments after the command's name; `missing` names them
        // for the error and is empty where none is required.
        const char *name;
        int least;
        int most;
        const char *missing;
    };
    // A new command needs a row here and a branch at the end of main(), where whatever is not
    // matched runs usage().
    static const Shape shapes[] = {
        {"install", 0, 1, ""},
        {"add-account", 1, 1, "account name"},
        {"remove-account", 1, 1, "account name"},
        {"set-quota", 2, 2, "account name and quota"},
        {"usage", 0, 0, ""},
    };
    const Shape *shape = nullptr;
    for (const Shape &s : shapes) {
        if (command == QLatin1String(s.name))
            shape = &s;
    }
    if (!shape)
        return usageError(QStringLiteral("unknown command \"%1\"").arg(command));
    // The branches below take their arguments by position without looking again, so they rely on
    // this check.
    if (arguments.size() < shape->least)
        return usageError(QStringLiteral("missing required argument %1").arg(QLatin1String(shape->missing)));
    // install takes its URL as an argument or as the option, not both.
    const int most = command == QLatin1String("install") && urlGiven ? 0 : shape->most;
    // `arguments[most]` is the first word too many: "-d A install B" allows no arguments, so the
    // error names B.
    if (arguments.size() > most)
        return usageError(QStringLiteral("too many command-line arguments (first is \"%1\")").arg(arguments[most]));
    if (command == QLatin1String("install"))
        return install(arguments.isEmpty() ? url : arguments.first());
    if (command == QLatin1String("add-account"))
        return addAccount(url, arguments.first());
    if (command == QLatin1String("remove-account"))
        return removeAccount(url, arguments.first(), yes);
    if (command == QLatin1String("set-quota"))
        return setQuota(url, arguments[0], arguments[1]);
    return usage(url);
}
