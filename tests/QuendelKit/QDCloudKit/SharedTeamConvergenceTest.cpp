// One owner and two members of a shared team on a PostgreSQL server, each with its own store and engine, draw
// edits from a fixed seed (contacts made, renamed, given a company, deleted; syncs at random moments), then
// sync until quiet: every journal ends the same, and a contact no one deleted is on every computer.

#include "TeamDevicesFixture.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include <QElapsedTimer>

#include <map>
#include <mutex>
#include <random>

using platform::cloud::Share;
using platform::cloud::ShareParticipant;
using platform::core::QDError;
using platform::core::UserDefaults;
using Manager = QDCloudKitSyncManager;
using Info = QDCloudKitDatabaseInformation;

namespace {

// The test parameter is the seed of the random draws. The devices vector holds the owner first and
// the members after it, and the rest of the class relies on that order.
class SharedTeamConvergenceTest : public quendel::test::TeamDevicesFixture, public ::testing::WithParamInterface<int>
{
protected:
    // The devices are taken down while their contexts still exist. After that the third context
    // goes before the coordinator it was opened on.
    void TearDown() override
    {
        std::vector<Device *> all;
        for (Device &device : devices)
            all.push_back(&device);
        tearDownDevices(all);
        devices.clear();
        third.reset();
        thirdCoordinator.reset();
        CloudSyncFixture::TearDown();
    }

    // The owner's team, joined by each member with the code the owner handed over.
    bool makeTeam()
    {
        // Creates the team and waits for the answer, then invites and joins the members one at a
        // time. On any error or missing answer it records a failure with the reason and returns
        // false, so the caller has to stop there.
        Device &owner = devices[0];
        activate(owner);
        // Guards the results below, which a completion may set on another thread while waitFor()
        // polls them. An empty optional means no answer yet; a filled one may still hold an error.
        std::mutex mutex;
        std::optional<std::pair<Share, QDError>> created;
        owner.manager->createNewSharedTeamWithCompletion([&](const Share &share, const QDError &error) {
            std::lock_guard lock(mutex);
            created = {share, error};
        });
        if (!waitFor([&] {
                std::lock_guard lock(mutex);
                return created.has_value();
            }) ||
            !created->second.isNull()) {
            ADD_FAILURE() << "no team: " << (created ? created->second.toString().toStdString() : "no answer");
            return false;
        }
        settle(owner);
        for (size_t i = 1; i < devices.size(); ++i) {
            Device &member = devices[i];
            // The previous pass ended with a member active, so the owner is made active again
            // before it invites the next one.
            activate(owner);
            const auto identity = owner.service->lookUpAccount(member.account);
            const auto invited = owner.service->addShareParticipant(created->first.recordID, identity.identity,
                                                                    ShareParticipant::Permission::ReadWrite);
            // The invitation code sits in the participant's entry of the returned share. The
            // member needs nothing else from the owner to find the share and accept it.
            const auto entry = invited.share.participant(identity.identity.userRecordID);
            if (!invited.error.isNull() || !entry) {
                ADD_FAILURE() << "no invitation: " << invited.error.toString().toStdString();
                return false;
            }
            activate(member);
            const auto metadata = member.service->fetchShareMetadata(entry->invitationCode);
            std::optional<QDError> joined;
            member.manager->acceptShareRequestWithMetadata(metadata.metadata, [&](const Share &, const QDError &error) {
                std::lock_guard lock(mutex);
                joined = error;
            });
            if (!waitFor([&] {
                    std::lock_guard lock(mutex);
                    return joined.has_value();
                }) ||
                !joined->isNull()) {
                ADD_FAILURE() << "no join: " << (joined ? joined->toString().toStdString() : "no answer");
                return false;
            }
            settle(member);
        }
        return true;
    }

    // cloudKitID -> "first|company" of every contact of the device's journal.
    std::map<std::string, std::string> journalOf(const Device &device)
    {
        // Lets work already posted to the main queue finish first, so that changes merged from a
        // sync are in the context before it is read.
        drainMainQueue();
        std::map<std::string, std::string> journal;
        for (Person *person : all<Person>(device.context)) {
            // Refreshing without merging drops the values held in memory, so the names below are
            // read from the store.
            device.context->refreshObject(person, false);
            // The map sorts by identifier, so two journals compare equal whatever order their
            // contacts were fetched in.
            journal[person->cloudKitID().toStdString()] =
                (person->firstName() + QLatin1Char('|') + person->companyName()).toStdString();
        }
        return journal;
    }

    std::vector<Device> devices;
    // The fixture supplies the first two stores; the third computer's coordinator and context are
    // kept here.
    std::shared_ptr<platform::store::StoreCoordinator> thirdCoordinator;
    platform::store::ContextPtr third;
};

TEST_P(SharedTeamConvergenceTest, AnOwnerAndTwoMembersEndWithOneJournal)
{
    QString why;
    auto *cluster = quendel::test::PostgresTestCluster::shared(&why);
    if (!cluster) {
        // Without a server the test is skipped, unless the run demands one; then it fails, so that
        // a missing server cannot pass unnoticed.
        if (quendel::test::PostgresTestCluster::required())
            FAIL() << "PostgreSQL required but not available: " << why.toStdString();
        GTEST_SKIP() << "PostgreSQL not available";
    }
    const int seed = GetParam();
    third = openDevice(QStringLiteral("C.sqlite"), thirdCoordinator);
    // Goes into the account names, such as conv_owner_3 for seed 3, because the runs share one
    // server and must not meet each other's accounts.
    const QString suffix = QString::number(seed);
    devices.push_back(makeDevice(cluster, QStringLiteral("conv_owner_") + suffix, context));
    devices.push_back(makeDevice(cluster, QStringLiteral("conv_member_a_") + suffix, other));
    devices.push_back(makeDevice(cluster, QStringLiteral("conv_member_b_") + suffix, third));
    for (const Device &device : devices)
        ASSERT_TRUE(device.service);

    // Made before the team exists, so the members must also receive what the owner already had
    // when they joined.
    auto *first = insert<Person>(devices[0].context);
    first->setFirstName(QStringLiteral("Ada"));
    saveOn(devices[0]);
    QStringList made{first->cloudKitID()};
    ASSERT_TRUE(makeTeam());

    // The generator's sequence is fixed by the C++ standard, and plain remainders are used in
    // place of library distributions, so a seed gives the same draws on any platform.
    std::mt19937 random(static_cast<unsigned>(seed));
    QStringList deleted;
    for (int step = 0; step < 40; ++step) {
        Device &device = devices[random() % devices.size()];
        activate(device);
        QList<Person *> people = all<Person>(device.context);
        // Of ten values, 0 to 2 make a contact, 3 to 6 edit one, 7 deletes one and 8 or 9 sync. An
        // empty journal always gets a new contact, which also keeps the remainders below from
        // dividing by zero.
        const unsigned what = random() % 10;
        if (what < 3 || people.isEmpty()) {
            auto *person = insert<Person>(device.context);
            person->setFirstName(QStringLiteral("P%1-%2").arg(step).arg(device.account));
            saveOn(device);
            made << person->cloudKitID();
        } else if (what < 7) {
            // One field changes per step, so two computers can alter different fields of the same
            // contact between syncs.
            Person *person = people[random() % people.size()];
            if (random() % 2)
                person->setFirstName(QStringLiteral("F%1").arg(step));
            else
                person->setCompanyName(QStringLiteral("C%1").arg(step));
            saveOn(device);
        } else if (what < 8) {
            Person *person = people[random() % people.size()];
            // Noted before the deletion, while the contact can still be asked for its identifier.
            deleted << person->cloudKitID();
            device.context->deleteObject(person);
            saveOn(device);
        } else {
            manualSync(device);
        }
    }
    // Quiet: every computer syncs until nothing more arrives.
    for (int round = 0; round < 3; ++round)
        for (Device &device : devices)
            manualSync(device);

    for (const Device &device : devices) {
        EXPECT_FALSE(device.manager->isReplaced()) << device.account.toStdString();
        // The owner must end in state 3 and each member in state 2: the edits and syncs may not
        // change anyone's role.
        EXPECT_EQ(device.manager->cloudKitUserState(), &device == &devices[0] ? 3u : 2u) << device.account.toStdString();
    }
    const std::map<std::string, std::string> owners = journalOf(devices[0]);
    for (size_t i = 1; i < devices.size(); ++i)
        EXPECT_EQ(journalOf(devices[i]), owners) << devices[i].account.toStdString() << " differs from the owner";
    for (const QString &id : std::as_const(made)) {
        // A deleted contact is only required to be the same everywhere, by the comparison above.
        // One that nobody deleted must still be there, which rules out journals that agree because
        // they all lost it.
        if (!deleted.contains(id)) {
            EXPECT_EQ(owners.count(id.toStdString()), 1u) << id.toStdString() << " was deleted by no one and is gone";
        }
    }
}

// Each seed runs as a test of its own, so a failure names the number that repeats its draws.
INSTANTIATE_TEST_SUITE_P(Seeds, SharedTeamConvergenceTest, ::testing::Values(1, 2, 3, 4, 5));

} // namespace
