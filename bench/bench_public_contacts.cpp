// "Add Public Contacts" of a 4,000-card file: the new contacts stored and each given its address-book card,
// with the shared address book watching its folder as in the program.
//
// Figures (printed last):
//   public-contacts-4000-ms          from the contacts being handed over until the last card is linked
//   public-contacts-first-1000-ms    the first thousand cards, and
//   public-contacts-last-1000-ms     the last thousand: equal when a card costs the same however full the
//                                    folder is
//   public-contacts-window-stall-ms  the longest the main thread's event loop went without turning meanwhile

#include "BenchHome.h"
#include "QuendelKit/AddressBook/PublicContactsImport.h"
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/contacts/AddressBook.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int kCards = 4000;

double g_totalMs = 0;
double g_firstThousandMs = 0;
double g_lastThousandMs = 0;
double g_stallMs = 0;

void BM_AddPublicContacts(benchmark::State &state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        auto coordinator = std::make_shared<platform::store::StoreCoordinator>(QuendelModel::create());
        platform::core::QDError error;
        coordinator->addPersistentStore(platform::store::StoreType::SQLite, dir.filePath(QStringLiteral("Bench.sqlite")),
                                        {}, &error);
        auto context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        context->setPersistentStoreCoordinator(coordinator);
        auto book = std::make_shared<platform::contacts::AddressBook>(dir.filePath(QStringLiteral("contacts")));
        book->load();
        book->startWatching();
        auto bridge = VCardAddressBookBridge::installFor(book);

        QList<Person *> people;
        for (int i = 0; i < kCards; ++i) {
            auto *person = context->insertNewObject<Person>(Person::EntityName);
            person->setFirstName(QStringLiteral("Given%1").arg(i));
            person->setLastName(QStringLiteral("Family%1").arg(i));
            auto *phone = context->insertNewObject<Phones>(Phones::EntityName);
            phone->setPhoneNumber(QStringLiteral("555-%1").arg(10000 + i));
            phone->setLabel(QStringLiteral("mobile"));
            phone->setPerson(person);
            people << person;
        }

        PublicContactsImport import(context, bridge);
        QElapsedTimer clock;
        qint64 firstThousandNs = 0;
        qint64 lastThousandStartNs = -1;
        qint64 endNs = 0;
        bool done = false;
        QObject::connect(&import, &PublicContactsImport::progressChanged, [&](int count, int) {
            if (firstThousandNs == 0 && count >= 1000)
                firstThousandNs = clock.nsecsElapsed();
            if (lastThousandStartNs < 0 && count >= kCards - 1000)
                lastThousandStartNs = clock.nsecsElapsed();
        });
        QEventLoop loop;
        QObject::connect(&import, &PublicContactsImport::finished, [&](bool, const platform::core::QDError &) {
            endNs = clock.nsecsElapsed();
            done = true;
            loop.quit();
        });
        // A tick every few milliseconds: the widest gap between two is how long the window would not answer.
        QElapsedTimer sinceTick;
        qint64 widestGapNs = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            widestGapNs = std::max(widestGapNs, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });

        clock.start();
        import.addPeople(people, &error);
        sinceTick.start();
        ticker.start();
        if (!done)
            loop.exec();
        ticker.stop();

        g_totalMs = double(endNs) / 1e6;
        g_firstThousandMs = double(firstThousandNs) / 1e6;
        g_lastThousandMs = double(endNs - lastThousandStartNs) / 1e6;
        g_stallMs = double(widestGapNs) / 1e6;
        state.SetIterationTime(double(endNs) / 1e9);
        PersonAddressBookBridge::install(nullptr);
    }
}

} // namespace

BENCHMARK(BM_AddPublicContacts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // A private home, so the settings and the journal never touch the user's files.
    QTemporaryDir home;
    useBenchHome(home.path());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("public-contacts-4000-ms: %.0f\n", g_totalMs);
    std::printf("public-contacts-first-1000-ms: %.0f\n", g_firstThousandMs);
    std::printf("public-contacts-last-1000-ms: %.0f\n", g_lastThousandMs);
    std::printf("public-contacts-window-stall-ms: %.0f\n", g_stallMs);
    return 0;
}
