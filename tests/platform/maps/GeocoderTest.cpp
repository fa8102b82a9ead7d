/*
 * Tests the lookup of places at three depths: the Gazetteer table by itself, the OfflineGeocoder
 * that answers from it, and the WebGeocoder that asks an HTTP service, played here by a server
 * inside the test process. Asynchronous answers go through a recorder into an Answer, while
 * waitFor keeps the event loop turning so that callbacks and the fake server can work. Some state
 * belongs to the whole process: the shared table, the C locale with LANGUAGE, and the user default
 * holding the service address. The order of tests therefore matters for the one that watches the
 * first reading of the table.
 */
#include "platform/maps/Gazetteer.h"
#include "platform/maps/Geocoder.h"
#include "platform/maps/WebGeocoder.h"

#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "support/SlowDisk.h"
#include "support/WindowStillness.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace platform::maps;

namespace {

// Holds what the latest completion delivered. calls counts completions, so a request answered
// twice shows as 2 even though the second answer has overwritten the first.
struct Answer
{
    QList<Placemark> placemarks;
    platform::core::QDError error;
    bool onMainThread = false;
    int calls = 0;
};

// The completion keeps a reference, so the Answer must outlive the request. The tests keep it on
// the stack and wait for the answer before they leave.
Geocoder::Completion recorder(Answer &answer)
{
    return [&answer](const QList<Placemark> &placemarks, const platform::core::QDError &error) {
        answer.placemarks = placemarks;
        answer.error = error;
        answer.onMainThread = platform::core::isMainThread();
        ++answer.calls;
    };
}

// Generous: the first question of a run waits for the table of places to be read, seconds on a busy machine.
bool waitFor(const Answer &answer, int calls = 1, int ms = 30000)
{
    // qWaitFor processes events while it waits. A plain sleep would block this thread, and with it
    // answers due on the main thread and the fake server. On a timeout the result is false.
    return QTest::qWaitFor([&] { return answer.calls >= calls; }, ms);
}

} // namespace

TEST(Gazetteer, TheSystemTableHoldsTheWorldsCities)
{
    const auto table = Gazetteer::shared();
    ASSERT_TRUE(table);
    // A lower bound only, as the number of places depends on the table installed on the system.
    EXPECT_GT(table->count(), 20000);
}

TEST(Gazetteer, MatchesCityRegionAndCountryWithAccentsFolded)
{
    const auto table = Gazetteer::shared();
    // An empty field sets no condition. expectedState and the coordinates tell which of several
    // places of the same name was picked, since the name alone would not show it.
    struct Case
    {
        const char *city, *state, *country, *code;
        const char *expectedState;
        double lat, lon;
    };
    // Springfield shows the order of the rules: Illinois leads to latitude 39.80 and Massachusetts
    // to 42.10, while only the code US leads to Missouri at 37.22. A region thus decides before
    // the number of inhabitants does.
    const Case cases[] = {
        {"Zürich", "", "", "CH", "Canton of Zurich", 47.37, 8.55},
        {"zurich", "Zurich", "Switzerland", "", "Canton of Zurich", 47.37, 8.55},
        {"Springfield", "Illinois", "", "US", "Illinois", 39.80, -89.64},
        {"Springfield", "Massachusetts", "USA", "", "Massachusetts", 42.10, -72.59},
        // No region: the most populous of the country's cities of that name.
        {"Springfield", "", "", "US", "Missouri", 37.22, -93.30},
        {"Munich", "Bavaria", "Germany", "DE", "Bavaria", 48.14, 11.58},
        {"SAO PAULO", "", "Brazil", "", "São Paulo", -23.55, -46.64},
    };
    for (const Case &c : cases) {
        const auto city = table->match(QString::fromUtf8(c.city), QString::fromUtf8(c.state),
                                       QString::fromUtf8(c.country), QString::fromUtf8(c.code));
        ASSERT_TRUE(city.has_value()) << c.city;
        EXPECT_EQ(city->state, QString::fromUtf8(c.expectedState)) << c.city;
        EXPECT_NEAR(city->coordinate.latitude, c.lat, 0.02) << c.city;
        EXPECT_NEAR(city->coordinate.longitude, c.lon, 0.02) << c.city;
    }
    // An unknown name gives nothing, and neither does a region without a city: Bavaria alone must
    // not be answered with one of its towns.
    EXPECT_FALSE(table->match(QStringLiteral("Xyzzyville"), {}, {}, {}).has_value());
    EXPECT_FALSE(table->match({}, QStringLiteral("Bavaria"), {}, QStringLiteral("DE")).has_value());
    // A country code that none of the cities of that name has rules them all out.
    EXPECT_FALSE(table->match(QStringLiteral("Munich"), {}, {}, QStringLiteral("JP")).has_value());
}

TEST(Gazetteer, FreeTextAndNearestCity)
{
    const auto table = Gazetteer::shared();
    // House number, street and postcode match no place here and must not hinder the match. The
    // country named at the end settles on the British London.
    const auto london = table->matchText(QStringLiteral("10 Downing Street, London, SW1A 2AA, United Kingdom"));
    ASSERT_TRUE(london.has_value());
    EXPECT_EQ(london->countryCode, QStringLiteral("GB"));
    const auto springfield = table->matchText(QStringLiteral("Springfield, Oregon"));
    ASSERT_TRUE(springfield.has_value());
    EXPECT_EQ(springfield->state, QStringLiteral("Oregon"));
    // Only digits and separators, so no part is left that could be a name.
    EXPECT_FALSE(table->matchText(QStringLiteral("12345, ,")).has_value());

    // A point slightly off Munich's centre finds the city. The ocean point below finds none
    // although some city is always the nearest, so the search must stop at a distance.
    const auto near = table->nearest({48.15, 11.56});
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(near->name, QStringLiteral("Munich"));
    EXPECT_FALSE(table->nearest({-60.0, -140.0}).has_value()); // the open Southern Ocean
    // Folding lowers the case, writes ß as ss, drops the full stop, trims the ends and joins
    // double blanks into one, but keeps digits.
    EXPECT_EQ(Gazetteer::fold(QStringLiteral("  Straße  des 17. Juni ")), QStringLiteral("strasse des 17 juni"));
}

// Runs with the program's language and formats set to a locale's (the C library's too, which picks the
// language the gazetteer's library names places in), and back as they were afterwards.
class ProgramLocale
{
public:
    explicit ProgramLocale(const char *name) : m_qt(QLocale())
    {
        // With a null pointer setlocale only reports the current setting. The text it returns may
        // be overwritten by the next call, so it is copied into a string before the locale is
        // changed.
        const char *current = std::setlocale(LC_ALL, nullptr);
        m_c = current ? current : "C";
        m_language = qgetenv("LANGUAGE");
        // qgetenv gives an empty array both for an unset variable and for an empty one. This flag
        // keeps the two apart for the destructor.
        m_hadLanguage = qEnvironmentVariableIsSet("LANGUAGE");
        // gettext ranks LANGUAGE above the locale's own language, so a value left in the
        // environment would decide the names whatever locale is set below.
        qunsetenv("LANGUAGE");
        m_applied = std::setlocale(LC_ALL, (std::string(name) + ".UTF-8").c_str()) != nullptr;
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
    }
    // Undoes the constructor's changes. LANGUAGE needs no step when it was unset before, because
    // the constructor has left it unset.
    ~ProgramLocale()
    {
        std::setlocale(LC_ALL, m_c.c_str());
        if (m_hadLanguage)
            qputenv("LANGUAGE", m_language);
        QLocale::setDefault(m_qt);
    }
    bool applied() const { return m_applied; }

private:
    QLocale m_qt;
    std::string m_c;
    QByteArray m_language;
    bool m_hadLanguage = false;
    bool m_applied = false;
};

TEST(OfflineGeocoder, PlacesAreFoundByAnyOfTheirNamesWhateverTheProgramsLanguage)
{
    struct Case
    {
        const char *city, *state, *country, *code;
        double lat, lon;
    };
    // The same places under English, local and German names, with the country in several languages
    // too. The spellings vary as well: Muenchen for München, ZH or Kanton Zürich for the region,
    // and the code in small letters.
    const Case cases[] = {
        {"Prague", "", "Czech Republic", "", 50.09, 14.42},
        {"Praha", "", "Czechia", "", 50.09, 14.42},
        {"Praha", "", "Czech Republic", "CZ", 50.09, 14.42},
        {"Prag", "", "Tschechien", "", 50.09, 14.42},
        {"München", "", "Germany", "", 48.14, 11.58},
        {"München", "Bayern", "Deutschland", "de", 48.14, 11.58},
        {"Muenchen", "", "Germany", "", 48.14, 11.58},
        {"Munich", "Bavaria", "", "DE", 48.14, 11.58},
        {"Zürich", "ZH", "Switzerland", "CH", 47.37, 8.55},
        {"Zurich", "", "Schweiz", "", 47.37, 8.55},
        {"Zuerich", "Kanton Zürich", "", "", 47.37, 8.55},
        {"Bern", "", "Switzerland", "", 46.95, 7.45},
        {"Bern", "", "Schweiz", "CH", 46.95, 7.45},
        {"Genève", "", "Suisse", "", 46.20, 6.15},
        {"Geneva", "", "Switzerland", "CH", 46.20, 6.15},
        {"Genf", "", "", "CH", 46.20, 6.15},
    };
    for (const char *locale : {"de_DE", "en_US"}) {
        // Must stand before the geocoder is built, so that the table is read under this locale. It
        // ends with each turn of the loop, which puts the former locale back before the next one
        // is set.
        ProgramLocale scope(locale);
        SCOPED_TRACE(locale);
        // Read anew under this locale, as a program started in it would.
        OfflineGeocoder geocoder(Gazetteer::readSystemTable());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.city);
            // Unused parts are passed as empty strings, not left out, so an empty value must count
            // like a missing key.
            const QList<Placemark> found =
                geocoder.lookupAddress({{AddressKey::City, QString::fromUtf8(c.city)},
                                        {AddressKey::State, QString::fromUtf8(c.state)},
                                        {AddressKey::Country, QString::fromUtf8(c.country)},
                                        {AddressKey::CountryCode, QString::fromUtf8(c.code)}});
            ASSERT_EQ(found.size(), 1);
            EXPECT_NEAR(found.first().coordinate.latitude, c.lat, 0.03);
            EXPECT_NEAR(found.first().coordinate.longitude, c.lon, 0.03);
        }
        // The answer names the place the same way in every language, and a free line finds it too.
        const QList<Placemark> zurich = geocoder.lookupText(QStringLiteral("Bahnhofstrasse 1, 8001 Zürich, Schweiz"));
        ASSERT_EQ(zurich.size(), 1);
        EXPECT_EQ(zurich.first().locality, QStringLiteral("Zurich"));
        EXPECT_EQ(zurich.first().country, QStringLiteral("Switzerland"));
        EXPECT_EQ(zurich.first().countryCode, QStringLiteral("CH"));
        // Česko is the country's Czech name. Both parts are given in Czech, yet the answer must
        // carry the English Prague under de_DE as well as under en_US.
        const QList<Placemark> prague = geocoder.lookupText(QStringLiteral("Praha, Česko"));
        ASSERT_EQ(prague.size(), 1);
        EXPECT_EQ(prague.first().locality, QStringLiteral("Prague"));
        // A country code that none of the places of that name has still rules them out.
        EXPECT_TRUE(geocoder.lookupAddress({{AddressKey::City, QStringLiteral("Praha")},
                                            {AddressKey::CountryCode, QStringLiteral("JP")}})
                        .isEmpty());
    }
}

TEST(OfflineGeocoder, AnswersOnceOnTheMainThreadWithNoResultAsCode8)
{
    OfflineGeocoder geocoder;
    Answer found;
    Answer missing;
    Answer reverse;
    // The questions are put from a worker so that onMainThread proves something: the answer has to
    // be carried over to the main thread and not just called where the question was asked.
    platform::core::detail::runOnWorker([&] {
        geocoder.geocodeAddressDictionary({{AddressKey::Street, QStringLiteral("1 Bahnhofstrasse")},
                                           {AddressKey::City, QStringLiteral("Zürich")},
                                           {AddressKey::CountryCode, QStringLiteral("ch")}},
                                          recorder(found));
        geocoder.geocodeAddressDictionary({{AddressKey::City, QStringLiteral("Nowhere Town")}}, recorder(missing));
        geocoder.reverseGeocodeLocation({40.71, -74.0}, recorder(reverse));
    });
    ASSERT_TRUE(waitFor(found) && waitFor(missing) && waitFor(reverse));
    // Lets the event loop run a little longer, so that a second completion would have time to
    // arrive before calls is compared with 1.
    QTest::qWait(20);
    EXPECT_EQ(found.calls, 1);
    EXPECT_TRUE(found.onMainThread);
    ASSERT_EQ(found.placemarks.size(), 1);
    EXPECT_EQ(found.placemarks.first().locality, QStringLiteral("Zurich"));
    // The table knows cities, not streets, so the street comes back as it was given, number
    // included. The web service's answer splits the two.
    EXPECT_EQ(found.placemarks.first().thoroughfare, QStringLiteral("1 Bahnhofstrasse"));
    EXPECT_TRUE(found.error.isNull());
    EXPECT_TRUE(missing.placemarks.isEmpty());
    // Finding nothing is reported as an error with its own domain and code, not as an empty list
    // without an error.
    EXPECT_EQ(missing.error.domain(), GeocoderError::Domain);
    EXPECT_EQ(missing.error.code(), GeocoderError::NoResult);
    ASSERT_EQ(reverse.placemarks.size(), 1);
    EXPECT_EQ(reverse.placemarks.first().countryCode, QStringLiteral("US"));
    // The answer keeps the point that was asked about and does not move it to the centre of the
    // city found.
    EXPECT_DOUBLE_EQ(reverse.placemarks.first().coordinate.latitude, 40.71);
}

// The system's table of places is read once per run, which takes a moment (seconds on a slow disk): the first
// question of the run, asked on the window's thread as the address field is left, never holds the window while
// the table is read; its answer comes once it is.
TEST(OfflineGeocoder, TheFirstQuestionOfTheRunNeverHoldsTheWindowWhileThePlacesAreRead)
{
    quendel::test::SlowDisk slowDisk;
    // Set before the geocoder is made and asked, because the reading that the first question
    // starts is the one to be slowed down.
    Gazetteer::setSharedReadHookForTesting(slowDisk.hook());
    const auto geocoder = Geocoder::make();
    // Made before the question is put, so that time spent inside geocodeAddressString counts too.
    quendel::test::WindowStillness stillness;
    Answer found;
    geocoder->geocodeAddressString(QStringLiteral("Zürich"), recorder(found));
    // Longer than the limit of 1000 ms below: a window held for this whole stretch would be still
    // for about 1500 ms and fail the test.
    QTest::qWait(1500);
    slowDisk.released = true;
    const qint64 longestStill = stillness.stop();
    ASSERT_TRUE(waitFor(found));
    Gazetteer::setSharedReadHookForTesting({});
    // No writes mean that the hook was never at work, so the time measured says nothing about
    // reading the table. The test is then skipped, not passed.
    if (slowDisk.writes.load() == 0)
        GTEST_SKIP() << "the table of places was read before this test, in this process";
    EXPECT_LT(longestStill, 1000) << "the window stood still while the table of places was read";
    ASSERT_EQ(found.placemarks.size(), 1);
    EXPECT_EQ(found.placemarks.first().countryCode, QStringLiteral("CH"));
}

// ---- The web service, played by a small HTTP server of the test's own ----

namespace {

// Plays the web service on the test's own thread, so it answers only while the event loop runs, as
// in waitFor. Replies are taken from the front of the list, and once it is empty the answer is 200
// with an empty JSON list. requests and times grow together, one entry per request, including
// those hung up on. clock must be started before the first request, since its elapsed time is
// undefined until then.
class FakeService : public QObject
{
public:
    // With hangUp set, the status and body are not used: the connection is dropped without a byte
    // of answer.
    struct Reply
    {
        int status = 200;
        QByteArray body;
        bool hangUp = false;
    };

    FakeService()
    {
        // Without a port number the system picks a free one, which url() reads back. Parallel runs
        // therefore do not compete for a fixed port.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so they are taken until none
            // is left.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // The socket is the context of the connection, so the handler goes away together
                // with it.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api").arg(m_server.serverPort())); }
    QList<Reply> replies;
    QList<QUrl> requests;
    QList<qint64> times;
    QElapsedTimer clock;

private:
    void serve(QTcpSocket *socket)
    {
        const QByteArray head = socket->readAll();
        const QList<QByteArray> words = head.split(' ');
        // The request line reads like GET /api/search?city=... HTTP/1.1, so the second word is the
        // path with its query. value(1) gives an empty array when there is no second word, where
        // at(1) would fail.
        requests << QUrl(QString::fromLatin1(words.value(1)));
        times << clock.elapsed();
        const Reply reply = replies.isEmpty() ? Reply{200, "[]"} : replies.takeFirst();
        if (reply.hangUp) {
            socket->abort();
            return;
        }
        // The length counts bytes, not characters: Zürich takes seven in UTF-8. A wrong figure
        // would leave the client with a cut answer or waiting for more.
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                         reply.body;
        socket->write(out);
        // Closes only after the pending bytes have been written, whereas abort() above drops the
        // connection at once.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
};

// The coordinates are strings and the country code is in small letters, so reading the answer
// takes a conversion of both: the test below expects the number 47.3717 and the code CH.
const QByteArray ZurichAnswer = R"([{"lat":"47.3717","lon":"8.5423","display_name":"x",
  "address":{"house_number":"1","road":"Bahnhofstrasse","city":"Zürich","state":"Zürich",
             "postcode":"8001","country":"Schweiz","country_code":"ch"}}])";

} // namespace

TEST(WebGeocoder, AsksTheServiceAndReadsItsAnswer)
{
    FakeService service;
    service.clock.start();
    service.replies << FakeService::Reply{200, ZurichAnswer};
    WebGeocoder geocoder(service.url());
    Answer answer;
    geocoder.geocodeAddressDictionary({{AddressKey::Street, QStringLiteral("Bahnhofstrasse 1")},
                                       {AddressKey::City, QStringLiteral("Zürich")},
                                       {AddressKey::CountryCode, QStringLiteral("CH")}},
                                      recorder(answer));
    ASSERT_TRUE(waitFor(answer));
    ASSERT_EQ(service.requests.size(), 1);
    // The geocoder appends search to the path of the configured address, so /api becomes
    // /api/search. Reverse questions go to /api/reverse.
    EXPECT_EQ(service.requests.first().path(), QStringLiteral("/api/search"));
    const QUrlQuery query(service.requests.first());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("city"), QUrl::FullyDecoded), QStringLiteral("Zürich"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("street"), QUrl::FullyDecoded), QStringLiteral("Bahnhofstrasse 1"));
    // The code goes out in small letters although CH was given, and the answer's ch comes back as
    // CH.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("countrycodes")), QStringLiteral("ch"));
    EXPECT_TRUE(answer.onMainThread);
    ASSERT_EQ(answer.placemarks.size(), 1);
    const Placemark &p = answer.placemarks.first();
    EXPECT_DOUBLE_EQ(p.coordinate.latitude, 47.3717);
    EXPECT_EQ(p.thoroughfare, QStringLiteral("Bahnhofstrasse"));
    EXPECT_EQ(p.subThoroughfare, QStringLiteral("1"));
    EXPECT_EQ(p.locality, QStringLiteral("Zürich"));
    EXPECT_EQ(p.countryCode, QStringLiteral("CH"));
}

TEST(WebGeocoder, ErrorsMapOntoTheCodesTheQueueBranchesOn)
{
    // The replies are matched to the questions by order alone, so the geocoder has to send them in
    // the order in which they were asked.
    FakeService service;
    service.clock.start();
    // Each answer in turn; the geocoder spaces them a second apart, so keep the table short.
    service.replies << FakeService::Reply{200, "[]"} << FakeService::Reply{503, "busy"}
                    << FakeService::Reply{200, "not json"} << FakeService::Reply{200, "", true}
                    // The network layer sends a request once more after the connection was dropped.
                    << FakeService::Reply{200, "", true};
    WebGeocoder geocoder(service.url(), 50);
    Answer empty, busy, garbage, hungUp;
    geocoder.geocodeAddressString(QStringLiteral("a"), recorder(empty));
    geocoder.geocodeAddressString(QStringLiteral("b"), recorder(busy));
    geocoder.geocodeAddressString(QStringLiteral("c"), recorder(garbage));
    geocoder.geocodeAddressString(QStringLiteral("d"), recorder(hungUp));
    ASSERT_TRUE(waitFor(empty) && waitFor(busy) && waitFor(garbage) && waitFor(hungUp));
    // An empty list from a working service is NoResult, a 503 or a dropped connection is Network,
    // and an answer that is not JSON is Unknown.
    EXPECT_EQ(empty.error.code(), GeocoderError::NoResult);
    EXPECT_EQ(busy.error.code(), GeocoderError::Network);
    EXPECT_EQ(garbage.error.code(), GeocoderError::Unknown);
    // Both attempts have to be hung up on. With only one such reply, the repeated request would
    // find the list empty, get the default [] and end as NoResult.
    EXPECT_EQ(hungUp.error.code(), GeocoderError::Network);

    // Nobody listening at all.
    WebGeocoder nowhere(QUrl(QStringLiteral("http://127.0.0.1:1/")));
    Answer refused;
    nowhere.reverseGeocodeLocation({1, 2}, recorder(refused));
    ASSERT_TRUE(waitFor(refused));
    EXPECT_EQ(refused.error.code(), GeocoderError::Network);
    EXPECT_EQ(refused.calls, 1);
}

TEST(WebGeocoder, SendsAtMostOneRequestASecond)
{
    FakeService service;
    service.clock.start();
    service.replies << FakeService::Reply{200, ZurichAnswer} << FakeService::Reply{200, ZurichAnswer}
                    << FakeService::Reply{200, ZurichAnswer};
    WebGeocoder geocoder(service.url());
    Answer a, b, c;
    geocoder.geocodeAddressString(QStringLiteral("Zürich"), recorder(a));
    // The same text as before must still lead to a request of its own, as three arrivals are
    // expected below.
    geocoder.geocodeAddressString(QStringLiteral("Zürich"), recorder(b));
    geocoder.reverseGeocodeLocation({47.37, 8.54}, recorder(c));
    ASSERT_TRUE(waitFor(a) && waitFor(b) && waitFor(c));
    ASSERT_EQ(service.times.size(), 3);
    // The times are taken when requests reach the server. The 50 ms below a full second allow for
    // uneven delays on the way, such as a first request that arrives late.
    EXPECT_GE(service.times.at(1) - service.times.at(0), 950);
    EXPECT_GE(service.times.at(2) - service.times.at(1), 950);
    // Reverse lookups wait in the same line as forward ones, so the third request keeps its
    // distance as well.
    EXPECT_EQ(service.requests.at(2).path(), QStringLiteral("/api/reverse"));
}

TEST(Geocoder, TheProgramsGeocoderFollowsTheServiceAddressFromRequestToRequest)
{
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    FakeService first, second;
    first.clock.start();
    second.clock.start();
    first.replies << FakeService::Reply{200, ZurichAnswer};
    second.replies << FakeService::Reply{200, ZurichAnswer};
    // Removes a value that may already be stored, so that the geocoder starts without a service
    // and usesNetwork() is false.
    defaults->removeObjectForKey(Geocoder::ServiceURLKey);
    // Made before any service is set, as the store's queue is at start.
    const std::shared_ptr<Geocoder> geocoder = Geocoder::make();
    EXPECT_FALSE(geocoder->usesNetwork());

    struct Step
    {
        QString address; // the user default at the request; empty: none
        FakeService *expected; // the service asked, null: answered offline
    };
    // The second address has blanks around it, which must be trimmed before use. The last step
    // takes the service away again, and the same geocoder object has to return to the offline
    // table.
    const Step steps[] = {
        {first.url().toString(), &first},
        {QStringLiteral("  ") + second.url().toString() + QStringLiteral(" "), &second},
        {QString(), nullptr},
    };
    for (const Step &step : steps) {
        if (step.address.isEmpty())
            defaults->removeObjectForKey(Geocoder::ServiceURLKey);
        else
            defaults->setObject(step.address, Geocoder::ServiceURLKey);
        // Counted before the question, so that the step can show that exactly one request was
        // added, or none: at the last step the sum stays at 2.
        const qsizetype before = first.requests.size() + second.requests.size();
        Answer answer;
        geocoder->geocodeAddressString(QStringLiteral("Zürich"), recorder(answer));
        ASSERT_TRUE(waitFor(answer)) << step.address.toStdString();
        ASSERT_EQ(answer.placemarks.size(), 1) << step.address.toStdString();
        if (step.expected) {
            // Each service is expected in one step only, so its own count must be 1. Together with
            // the sum this shows that the other one was not asked.
            EXPECT_EQ(step.expected->requests.size(), 1) << step.address.toStdString();
            EXPECT_EQ(first.requests.size() + second.requests.size(), before + 1);
            // The service's street-level answer, not the city's centre.
            EXPECT_EQ(answer.placemarks.first().thoroughfare, QStringLiteral("Bahnhofstrasse"));
        } else {
            EXPECT_EQ(first.requests.size() + second.requests.size(), before);
            EXPECT_TRUE(answer.placemarks.first().thoroughfare.isEmpty());
        }
    }
    // The value is shared by the process. Left in place, it would send later geocoders to a server
    // that ends with this test.
    defaults->removeObjectForKey(Geocoder::ServiceURLKey);
}

TEST(WebGeocoder, AServiceOnThisMachineNeedsNoNetwork)
{
    const struct
    {
        const char *url;
        bool network;
    } cases[] = {
        {"http://127.0.0.1:8080/api", false},
        {"http://localhost/api", false},
        {"http://[::1]:9000/", false},
        {"https://geocoder.example.org/search", true},
        {"http://10.0.0.5/api", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WebGeocoder(QUrl(QString::fromLatin1(c.url))).usesNetwork(), c.network) << c.url;
}
