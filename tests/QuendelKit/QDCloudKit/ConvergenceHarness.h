/*
 * Two tables name what a run may draw, and one function turns a table plus an environment variable
 * into a hash of switches. The test fixture builds one hash for operations and one for faults in
 * its SetUp, derived fixtures then overwrite single entries, and every later decision looks a
 * family up by name. Switches shape the random stream as well: a test such as on("clear") &&
 * chance(25) draws no number while the family is off, so one seed replays the same steps only with
 * the same switches.
 */
#pragma once

// What the convergence runs are allowed to draw: families of user operations and of faults, each switched on or
// off by name, so that a family the engine does not yet survive can be left out of the default run and turned on
// by whoever mends it.

#include <QHash>
#include <QString>
#include <QStringList>

namespace quendel::test::convergence {

// One row of a table. The texts are string literals, so rows can be copied freely and the pointers
// stay valid for the whole program.
struct Family
{
    // The key that the environment lists and the harness's lookups must spell exactly alike. A
    // lookup of a name that has no entry reads as off, so a rename made only here silently stops
    // the family from being drawn.
    const char *name;
    bool byDefault;
    const char *what;
};

// User operations.
inline const QList<Family> &operationFamilies()
{
    // Built on the first call and shared by every source file that includes the header. Row order
    // does not steer the draws here, since the harness looks these families up by name.
    static const QList<Family> families{
        {"contacts", true, "insert, edit and delete contacts (names, company, notes)"},
        {"clear", true, "set a field of any record to none"},
        {"details", true, "phones, e-mails and addresses of a contact"},
        {"duplicates", true, "a contact given the same phone, e-mail or street twice"},
        {"logs", true, "logs of a contact: insert, edit the note, move to another contact, delete"},
        {"todos", true, "to-dos of a contact: insert, edit, delete"},
        {"titles", true, "log titles: insert, rename, delete, give a log a title"},
        {"fields", true, "custom-field definitions, their list items and contacts' values"},
        {"pincolor", true, "a contact's Pin Color value: set, change, clear"},
        {"groups", true, "private groups: insert, rename, delete, add and remove members"},
        {"background", true, "saves in a private child of the main context, pushed into the main context"},
        {"concurrent", true, "two devices change one record (different or the same fields) between quiet points"},
        {"deleterace", true, "one device deletes a record while another edits it"},
        {"insertdelete", true, "a record deleted right after it was created and uploaded"},
        {"createdat", true, "the creation date of every record is compared across devices"},
        {"files", true, "a contact's file attachments and picture, with random bytes: add, rename, replace, "
                        "delete; every device's files are compared byte for byte"},
        {"follow", false, "a device syncs, then writes a field another device wrote since the last quiet point: "
                          "its write came after the one it received and must be kept everywhere"},
    };
    return families;
}

// Faults between the steps.
inline const QList<Family> &faultFamilies()
{
    // Row order matters: a fault step collects the enabled rows in this order and picks one by
    // index, so adding, moving or enabling a row changes what an existing seed draws. With only
    // "lost" and "restart" on, index 0 is "lost" and 1 is "restart". That step passes over "skew"
    // and "join", which the run handles elsewhere.
    static const QList<Family> families{
        {"lost", true, "a reply lost after the service applied the request"},
        {"noreply", true, "an upload whose reply never comes; the device restarts and re-attaches it"},
        {"unreachable", true, "the service unreachable for one sync of one device, then back"},
        {"offline", true, "a device offline for many edits, then back"},
        {"restart", true, "a device restarts cleanly and runs its launch operations"},
        {"kill", true, "a device killed while an upload is on its way, then launched again"},
        {"fetchfail", true, "a fetch of changes fails"},
        {"itemfail", true, "one record of an upload fails, the others are saved"},
        {"pgbounce", true, "the PostgreSQL server stops and starts again (PostgreSQL only)"},
        {"silentlink", false, "every link of the account to the PostgreSQL server goes silent with no word (a network "
                              "left behind); the device edits and syncs, on new links once the old ones said nothing "
                              "for the reply time; the old links answer again afterwards (PostgreSQL only)"},
        {"killsave", true, "a device's process killed in the middle of a save of a new contact, then launched"},
        {"killsync", true, "a device's process killed at a random moment of a sync (while it sends, receives or "
                           "settles the answers), then launched"},
        {"pushburst", true, "a device offline while the others change things, then back: a burst of pushes "
                            "arrives while its catch-up sync runs"},
        {"twouploads", true, "a device edits a field, then edits it again or deletes the record while the first "
                              "edit's upload is out (its request late, its answer late, or its answer late and lost), "
                              "now and then with Refresh Data: two uploads of one record at once"},
        {"launchrefresh", true, "a device changes something without the service and quits; at its next start "
                                 "the user asks for Refresh Data while the launch's upload is out"},
        {"skew", true, "one device's clock a year ahead, another's a day behind"},
        {"join", false, "a device turns CloudSync off and joins again, its journal replaced by the cloud's; the join "
                        "may fail once and put the journal back; another device renames and deletes in the cloud "
                        "while the join lists the zone"},
        {"filefetch", true, "the files of a fetch of changes do not arrive; the fetch of the missing files then "
                            "fails, loses its answer, or answers late while the user changes a file"},
        {"diskfull", true, "the disk under a device's store fills up in the middle of a sync (after a random number "
                           "of the store's writes), maybe while the user saves, and is freed after the sync"},
        {"cloudfull", true, "the disk under the embedded cloud database fills up in the middle of a device's sync, "
                            "and is freed after it (embedded file only)"},
    };
    return families;
}

// The families switched on: the defaults, changed by QUENDEL_HARNESS_OPS / QUENDEL_HARNESS_FAULTS, each a comma
// list of names ("all" for every family, "-name" to switch one off, "none" to start from nothing).
inline QHash<QString, bool> switchesFrom(const QList<Family> &families, const char *environmentName)
{
    QHash<QString, bool> on;
    // Gives every row an entry first, so that "all" and "none" below reach the whole table.
    for (const Family &family : families)
        on.insert(QString::fromLatin1(family.name), family.byDefault);
    // An unset variable reads as an empty string, which splits into no items and leaves the
    // defaults standing.
    const QString spec = qEnvironmentVariable(environmentName);
    // Items apply from left to right and the later one wins: "none,lost,restart" leaves just those
    // two on, while "lost,none" leaves nothing on. The replay command relies on this by starting
    // its lists with "none".
    for (QString item : spec.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        item = item.trimmed();
        // This includes families that are off by default, so "all,-join" means everything except
        // "join".
        if (item == QLatin1String("all")) {
            for (auto it = on.begin(); it != on.end(); ++it)
                it.value() = true;
        } else if (item == QLatin1String("none")) {
            for (auto it = on.begin(); it != on.end(); ++it)
                it.value() = false;
        } else if (item.startsWith(QLatin1Char('-'))) {
            // Drops the dash: "-kill" stores false under "kill".
            on.insert(item.mid(1), false);
        } else {
            // The name is not checked against the table; one that no row bears only adds an entry
            // the table walks never ask for.
            on.insert(item, true);
        }
    }
    return on;
}

} // namespace quendel::test::convergence
