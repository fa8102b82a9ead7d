/*
 * Drives the running application to check that a contact added through the sheet leaves an insert
 * row in the outgoing cloud queue when CloudSync is on, and leaves the queue empty when it is off.
 * Both tests first poll the store until the contact has a cloud identifier, then read the queue
 * through the same managed object context.
 */
#include "RoadsFixture.h"

#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/Predicate.h"

using namespace roads;

namespace {

class CloudQueueRoadsTest : public RoadTest
{
protected:
    // What the outgoing queue holds, as "<type> <cloud ID>", read from the store the program saved.
    QStringList queuedRows()
    {
        QStringList rows;
        const auto context = app->coreDataController()->managedObjectContext();
        for (platform::store::ManagedObject *object : context->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
            if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
                rows << row->itemTypeString() + QLatin1Char(' ') + row->objectCloudID();
        return rows;
    }

    // Empty both while no such person is stored and while the person has no identifier yet, so a
    // caller can poll it until it is filled.
    QString cloudIDOf(const QString &firstName)
    {
        const auto context = app->coreDataController()->managedObjectContext();
        platform::store::FetchRequest request = Person::fetchRequest();
        request.setPredicate(platform::store::Predicate::equal(QStringLiteral("firstName"), firstName));
        const auto found = context->executeFetchRequest(request);
        return found.isEmpty() ? QString() : dynamic_cast<Person *>(found.first())->cloudKitID();
    }
};

} // namespace

TEST_F(CloudQueueRoadsTest, AContactAddedWhileCloudSyncIsOnWaitsInTheQueueForTheCloud)
{
    useCloudServiceWithZone();
    // Set before start(), so that the program already finds it when it launches.
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, QStringLiteral("CloudKitUserState"));
    start();
    addContactThroughTheSheet(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cloudIDOf(QStringLiteral("Zoe")).isEmpty(); }, 5000));
    const QString zoe = cloudIDOf(QStringLiteral("Zoe"));
    // Polled too, since the row may come later than the identifier.
    EXPECT_TRUE(QTest::qWaitFor([&] { return queuedRows().contains(QStringLiteral("Insert ") + zoe); }, 5000))
        << queuedRows().join(QLatin1Char(',')).toStdString();
}

TEST_F(CloudQueueRoadsTest, WithCloudSyncOffNothingIsQueued)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    // Without this wait, an empty queue could just mean that the contact was not saved yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cloudIDOf(QStringLiteral("Zoe")).isEmpty(); }, 5000));
    EXPECT_EQ(queuedRows(), QStringList());
}
