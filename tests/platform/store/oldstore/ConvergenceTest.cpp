/*
 * Drives three stores through a random mix of edits and log imports, then checks that they ended
 * with equal contents and that a fourth store, built from the logs, agrees with them. One seeded
 * generator makes the choices: which device acts, whether it imports or edits, and what it
 * changes. The order of draws is therefore part of what a seed means, and adding, removing or
 * moving a draw changes each run that follows from it. Edits reach another device only through a
 * save on one side and an import on the other.
 */
#include "SharedStoreFixture.h"

#include "platform/store/FetchRequest.h"
#include "platform/store/SortDescriptor.h"

#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>

using namespace sharedtest;

namespace {

// QUENDEL_CONVERGENCE_SEED replays one run; QUENDEL_CONVERGENCE_ROUNDS makes it longer.
quint32 seedFromEnvironment()
{
    // Text that does not start with a number gives seed 0, not a random one.
    if (const char *text = std::getenv("QUENDEL_CONVERGENCE_SEED"))
        return quint32(std::strtoul(text, nullptr, 10));
    return QRandomGenerator::system()->generate();
}

int roundsFromEnvironment(int fallback)
{
    // Zero, a negative number or text without a number becomes one round.
    if (const char *text = std::getenv("QUENDEL_CONVERGENCE_ROUNDS"))
        return std::max(1, std::atoi(text));
    return fallback;
}

class RandomEditor
{
public:
    RandomEditor(quint32 seed)
        : m_random(seed)
    {
    }

    // Gives 0 to n - 1. For n of zero or less it gives 0 and draws nothing.
    int below(int n) { return n <= 0 ? 0 : int(m_random.bounded(quint32(n))); }
    bool chance(int percent) { return below(100) < percent; }

    // Shared records of an entity, in a fixed order so that one seed makes the same choices.
    QList<ManagedObject *> records(Device &device, const QString &entity)
    {
        FetchRequest request(entity);
        request.setSortDescriptors({SortDescriptor(QStringLiteral("cloudKitID"), true)});
        return device.main->executeFetchRequest(request);
    }

    // Null when the device holds no record of the entity; no index is drawn then, so the later
    // choices depend on what the stores hold.
    ManagedObject *pick(Device &device, const QString &entity)
    {
        const auto list = records(device, entity);
        return list.isEmpty() ? nullptr : list[below(int(list.size()))];
    }

    // One counter serves all devices and entities, as in devA-p1 and then devB-f2, so an identity
    // is not used again in a run, even after its record is deleted.
    QString newIdentity(const QString &prefix) { return prefix + QString::number(++m_counter); }

    void setRandomValue(ManagedObject *person)
    {
        switch (below(7)) {
        case 0:
            person->setValue(QStringLiteral("name"), QStringLiteral("name %1").arg(below(5)));
            break;
        case 1:
            person->setValue(QStringLiteral("note"), chance(20) ? QVariant() : QVariant(QStringLiteral("note %1").arg(below(50))));
            break;
        case 2:
            person->setValue(QStringLiteral("age"), qint64(below(100)));
            break;
        case 3:
            // Eighths are exact in binary, 999 giving 124.875, so rounding cannot make two devices
            // differ.
            person->setValue(QStringLiteral("score"), below(1000) / 8.0);
            break;
        case 4:
            // The product needs 64 bits. The uneven factor leaves odd milliseconds: a draw of 10
            // gives 864001, so a date cut to whole seconds would show up.
            person->setValue(QStringLiteral("born"),
                             QDateTime::fromMSecsSinceEpoch(qint64(below(1'000'000)) * 86'400'123LL / 1000, Qt::UTC));
            break;
        case 5:
            person->setValue(QStringLiteral("favourite"), chance(50));
            break;
        default:
            // A length of 0 can be drawn, so an empty photo occurs as well as an absent one.
            person->setValue(QStringLiteral("photo"),
                             chance(20) ? QVariant() : QVariant(QByteArray(below(40), char(below(256)))));
            break;
        }
    }

    // One save's worth of random edits on one device.
    void edit(Device &device, const QString &prefix)
    {
        // Comes before any pick, so no record fetched for an earlier batch is used in this one.
        device.main->reset();
        const int edits = 1 + below(3);
        for (int i = 0; i < edits; ++i) {
            // The bounds below are running totals, so each branch's share is its bound less the
            // one before: 75 passes 72 and lands under 84, the membership change, with 12 in 100.
            // Moving one bound changes two shares.
            const int what = below(100);
            if (what < 18) {
                ManagedObject *person = insertPerson(device.main, newIdentity(prefix + QStringLiteral("-p")),
                                                     QStringLiteral("new"));
                setRandomValue(person);
            } else if (what < 48) {
                if (ManagedObject *person = pick(device, QStringLiteral("Person"))) {
                    setRandomValue(person);
                    if (chance(40))
                        setRandomValue(person);
                }
            } else if (what < 58) {
                if (ManagedObject *person = pick(device, QStringLiteral("Person"))) {
                    ManagedObject *phone = device.main->insertNewObject(QStringLiteral("Phone"));
                    phone->setValue(QStringLiteral("cloudKitID"), newIdentity(prefix + QStringLiteral("-f")));
                    phone->setValue(QStringLiteral("number"), QString::number(below(1000)));
                    phone->setRelatedObject(QStringLiteral("person"), person);
                }
            } else if (what < 66) {
                // The phone also loses its person when the device has none left to pick.
                if (ManagedObject *phone = pick(device, QStringLiteral("Phone")))
                    phone->setRelatedObject(QStringLiteral("person"),
                                            chance(20) ? nullptr : pick(device, QStringLiteral("Person")));
            } else if (what < 72) {
                ManagedObject *group = device.main->insertNewObject(QStringLiteral("Group"));
                group->setValue(QStringLiteral("cloudKitID"), newIdentity(prefix + QStringLiteral("-g")));
                group->setValue(QStringLiteral("title"), QStringLiteral("group"));
            } else if (what < 84) {
                ManagedObject *group = pick(device, QStringLiteral("Group"));
                ManagedObject *person = pick(device, QStringLiteral("Person"));
                if (group && person) {
                    // Does not look at the present members, so adding one already there and
                    // removing one who is not both happen.
                    if (chance(60))
                        group->addRelatedObject(QStringLiteral("members"), person);
                    else
                        group->removeRelatedObject(QStringLiteral("members"), person);
                }
            } else if (what < 94) {
                if (ManagedObject *person = pick(device, QStringLiteral("Person")))
                    device.main->deleteObject(person);
            } else if (what < 97) {
                if (ManagedObject *phone = pick(device, QStringLiteral("Phone")))
                    device.main->deleteObject(phone);
            } else {
                if (ManagedObject *group = pick(device, QStringLiteral("Group")))
                    device.main->deleteObject(group);
            }
        }
        QDError error;
        // ASSERT_TRUE needs a function that returns void, and it leaves only this one; the test's
        // loop has to look for the failure itself.
        ASSERT_TRUE(device.main->save(&error)) << qPrintable(error.localizedDescription());
    }

private:
    QRandomGenerator m_random;
    int m_counter = 0;
};

} // namespace

// Three devices edit at random (inserts, edits of random properties, the same property on several devices,
// deletions, relationship changes) and import each other's logs at random moments, so every device applies
// the logs in its own interleaving. After a last exchange all three hold the same records, field by field.
TEST_F(SharedStoreTest, DevicesExchangingLogsInRandomOrdersEndEqual)
{
    const quint32 seed = seedFromEnvironment();
    const int rounds = roundsFromEnvironment(300);
    std::printf("convergence seed: %u (replay with QUENDEL_CONVERGENCE_SEED=%u), rounds: %d\n", seed, seed, rounds);
    // Adds the seed to each failure below. A replay needs the same number of rounds too, which
    // only the printed line gives.
    SCOPED_TRACE(testing::Message() << "QUENDEL_CONVERGENCE_SEED=" << seed);

    std::vector<std::unique_ptr<Device>> devices;
    for (const char *id : {"devA", "devB", "devC"}) {
        devices.push_back(openDevice(QString::fromLatin1(id)));
        ASSERT_TRUE(devices.back());
    }
    RandomEditor editor(seed);
    for (int round = 0; round < rounds; ++round) {
        Device &device = *devices[size_t(editor.below(int(devices.size())))];
        // About 105 of 300 rounds import and the rest save, so logs pile up and are taken in
        // several at a time.
        if (editor.chance(35)) {
            device.main->reset();
            device.importLogs();
        } else {
            editor.edit(device, device.id);
        }
        // Stops after a failed save inside edit(), which would otherwise go on into the next
        // round.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // The last exchange: everyone sees everything (twice, so that nobody misses a log written meanwhile).
    for (int pass = 0; pass < 2; ++pass)
        for (auto &device : devices) {
            device->main->reset();
            device->importLogs();
        }
    // Maps a path such as Group/g1/members to its value as text. Comparing the other two with the
    // first device covers all three.
    const auto expected = devices[0]->contents();
    // Three empty stores would also be equal and prove nothing.
    EXPECT_FALSE(expected.empty());
    for (size_t i = 1; i < devices.size(); ++i) {
        const auto actual = devices[i]->contents();
        // Does not stop the test, so the loops below can still name the keys that differ.
        EXPECT_EQ(actual.size(), expected.size()) << devices[i]->id.toStdString();
        for (const auto &[key, value] : expected) {
            auto it = actual.find(key);
            if (it == actual.end())
                ADD_FAILURE() << devices[i]->id.toStdString() << " lacks " << key.toStdString();
            else
                EXPECT_EQ(it->second, value) << devices[i]->id.toStdString() << " " << key.toStdString();
        }
        // The loop above cannot see keys that only this device has, and the sizes still match when
        // one key is missing and another is extra.
        for (const auto &[key, value] : actual)
            if (!expected.count(key))
                ADD_FAILURE() << devices[i]->id.toStdString() << " has extra " << key.toStdString();
    }

    // A fresh device rebuilt from every log holds the same.
    auto rebuilt = openDevice(QStringLiteral("devR"), {}, true);
    ASSERT_TRUE(rebuilt);
    // Nothing is imported by hand here: opening the device must already have brought in the logs.
    EXPECT_EQ(rebuilt->contents(), expected);
}
