// A computer joining a large journal: while the first download brings every contact in, and when it closes
// with the contacts list, the window's thread keeps turning.
#include "QuendelKit/QDCloudKit/CloudSyncFixture.h"
#include "support/QuietSyncDelegate.h"

#include "Classes/CoreDataControllerShared.h"
#include "Mac/ContactPage/CommonListViewMac.h"
#include "Mac/ContactPage/ContactPageTabsMac.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/MacContactsViewController.h"

#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/core/DispatchQueue.h"

#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <optional>

using platform::core::QDError;

namespace {

using QuietDelegate = quendel::test::QuietSyncDelegate;

// The longest the main thread went without running a timer that asks to run every few milliseconds.
class StallWatch : public QObject
{
public:
    StallWatch()
    {
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longest = std::max(m_longest, m_since.restart());
        });
        m_since.start();
        m_timer.start();
    }
    qint64 longestMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

class FirstDownloadWindowTest : public quendel::test::CloudSyncFixture
{
protected:
    // Enough contacts that reading and sorting them all on the window's thread stood it still for 250-280 ms
    // on a loaded machine; read and sorted off it, and taken a few thousand to a turn, for 60-100 ms.
    static constexpr int Contacts = 50000;

    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        // The other computer's journal, uploaded as its first upload sends it.
        QList<NSManagedObjectQDBase *> people;
        for (int i = 0; i < Contacts; ++i) {
            auto *person = dynamic_cast<Person *>(other->insertNewObject(Person::EntityName));
            person->setFirstName(QStringLiteral("First%1").arg(i));
            person->setLastName(QStringLiteral("Last%1").arg(i, 5, 10, QLatin1Char('0')));
            person->remakeDisplayName();
            person->remakeSortingName();
            people << person;
        }
        save(other);
        for (qsizetype start = 0; start < people.size(); start += 400)
            uploadFromOtherDevice(people.mid(start, 400));

        queue = platform::core::DispatchQueue::serial(CoreDataControllerShared::FilterMainQueueLabel);
        window = std::make_unique<QWidget>();
        window->resize(1100, 700);
        auto *layout = new QVBoxLayout(window.get());
        section = new MacContactsViewController(context, window.get());
        section->setFilterQueue(queue);
        section->setTabFactory([this](int tab, Person *person) { return ContactPagePane::tabFactory(context)(tab, person); });
        section->loadViewIfNeeded();
        layout->addWidget(section, 1);
        window->show();
        QCoreApplication::processEvents();
        // The window's sections let go of the store before it is replaced and take it up again after, as the
        // application tells them.
        restoring = platform::core::ScopedObserver(QDCloudKitSyncManager::RestoreDBPreparationNotification, nullptr,
                                                   [this](const platform::core::Notification &n) { section->prepareForDBRestore(n); });
        restored = platform::core::ScopedObserver(QDCloudKitSyncManager::RestoreDBNotification, nullptr,
                                                  [this](const platform::core::Notification &n) { section->databaseRestoredNotification(n); });
    }

    void TearDown() override
    {
        if (manager)
            settleEngine(*manager);
        restoring = {};
        restored = {};
        window.reset();
        queue.reset();
        manager.reset();
        CloudSyncFixture::TearDown();
    }

    std::shared_ptr<platform::core::DispatchQueue> queue;
    std::unique_ptr<QWidget> window;
    MacContactsViewController *section = nullptr;
    platform::core::ScopedObserver restoring;
    platform::core::ScopedObserver restored;
    QuietDelegate delegate;
    std::shared_ptr<QDCloudKitSyncManager> manager;
};

} // namespace

TEST_F(FirstDownloadWindowTest, TheWindowKeepsTurningWhileALargeJournalArrivesAndIsListed)
{
    manager = QDCloudKitSyncManager::initWithMainContext(context, 0);
    manager->setDelegate(&delegate);
    bool closed = false;
    platform::core::ScopedObserver closing(MacContactsViewController::PersonCloudChangeNotification, nullptr,
                                           [&closed](const platform::core::Notification &) { closed = true; });
    auto answer = std::make_shared<std::optional<QDError>>();
    QElapsedTimer took;
    took.start();
    StallWatch watch;
    manager->downloadDataForCloudKitUserState(1, databaseInfo, [answer](const QDError &error) { *answer = error; });
    const auto listed = [&] {
        return section->contactsListSource()->arrangedObjects().size() == Contacts &&
               section->contactsListModel()->rowCount() > 0;
    };
    while (!(answer->has_value() && closed && listed()) && took.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const qint64 longest = watch.longestMs();
    ASSERT_TRUE(answer->has_value()) << "the download never completed";
    ASSERT_TRUE(answer->value().isNull()) << answer->value().toString().toStdString();
    ASSERT_TRUE(closed);
    EXPECT_EQ(section->contactsListSource()->arrangedObjects().size(), Contacts);
    std::printf("download of %d contacts: %lld ms, longest main-thread stall %lld ms\n", Contacts,
                static_cast<long long>(took.elapsed()), static_cast<long long>(longest));
    EXPECT_LT(longest, 170) << "the window stood still while the journal was listed";
}
