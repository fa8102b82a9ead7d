/*
 * Finds cities by the words of an address or by position. readSystemTable copies the geonames
 * library's cities, adds the names found in the installed message catalogs and hands the list to
 * the constructor, which folds the names and indexes the cities by them. Lookups by name fold
 * their input the same way, fetch candidates from m_byName and score them on region and country,
 * with population breaking ties; nearest scans the positions instead. An index in m_byName counts
 * for both m_cities and m_folded, so the two lists must keep the same order.
 */
#include "platform/maps/Gazetteer.h"

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <geonames/geonames.h>
#pragma pop_macro("signals")

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

#include <libintl.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace platform::maps {

double distanceMetres(const Coordinate &from, const Coordinate &to)
{
    constexpr double earthRadius = 6371008.8;
    constexpr double rad = M_PI / 180.0;
    const double dLat = (to.latitude - from.latitude) * rad;
    const double dLon = (to.longitude - from.longitude) * rad;
    // Haversine formula: a is the square of half the chord between the points on a unit sphere,
    // which stays accurate at short distances.
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(from.latitude * rad) * std::cos(to.latitude * rad) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can lift a slightly above 1 for opposite points; the clamp keeps the square root
    // from giving NaN.
    return 2 * earthRadius * std::atan2(std::sqrt(a), std::sqrt(std::max(0.0, 1 - a)));
}

QString Gazetteer::fold(const QString &text)
{
    // Most names are plain ASCII, with nothing to decompose.
    const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    const QString decomposed = ascii ? text : text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    // A separator is just remembered here and written before the next letter or digit, so runs
    // collapse and neither end gets a blank: " St.  Gallen " becomes "st gallen".
    bool blank = false;
    for (const QChar c : decomposed) {
        // After decomposition an accent is a mark of its own, so dropping marks turns "Zürich"
        // into "zurich".
        if (c.category() == QChar::Mark_NonSpacing || c.category() == QChar::Mark_Enclosing)
            continue;
        if (c.isLetterOrNumber()) {
            if (blank && !out.isEmpty())
                out += QLatin1Char(' ');
            blank = false;
            out += c.toLower();
        } else if (c == QLatin1Char('\'')) {
            // An apostrophe joins its neighbours instead of parting them: "L'Aquila" becomes
            // "laquila".
            continue;
        } else {
            blank = true;
        }
    }
    // A few letters have no decomposition.
    out.replace(QChar(0x00DF), QLatin1String("ss"));
    // Lower case has been applied already, so these small forms cover the capitals too.
    out.replace(QChar(0x00F8), QLatin1Char('o'));
    out.replace(QChar(0x00E6), QLatin1String("ae"));
    out.replace(QChar(0x0142), QLatin1Char('l'));
    return out;
}

namespace {

// A region typed as "Zurich" names the gazetteer's "Canton of Zurich"; "Bavaria" names "Bavaria".
bool regionNameMatches(const QString &folded, const QString &typed)
{
    if (typed.isEmpty() || folded.isEmpty())
        return false;
    if (folded == typed)
        return true;
    // The added blank limits the match to whole words at either end: "york" fits "new york", but
    // "ork" does not.
    return folded.endsWith(QLatin1Char(' ') + typed) || folded.startsWith(typed + QLatin1Char(' '));
}

// Folds each distinct name once: the same names come back in many languages and for many cities.
class FoldCache
{
public:
    void reserve(qsizetype size) { m_folded.reserve(size); }
    QString fold(const QString &name)
    {
        auto found = m_folded.constFind(name);
        if (found == m_folded.constEnd())
            found = m_folded.insert(name, Gazetteer::fold(name));
        return *found;
    }

private:
    QHash<QString, QString> m_folded;
};

bool hasUmlaut(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x00C4 || u == 0x00D6 || u == 0x00DC || u == 0x00E4 || u == 0x00F6 || u == 0x00FC;
    });
}

// The folded forms of a name and its alternates, each once, the name's own first.
QStringList foldedNames(FoldCache &cache, const QString &name, const QStringList &alternates)
{
    QStringList folded;
    if (const QString own = cache.fold(name); !own.isEmpty())
        folded << own;
    for (const QString &alternate : alternates) {
        const QString f = cache.fold(alternate);
        if (!f.isEmpty() && !folded.contains(f))
            folded << f;
    }
    // Where umlauts cannot be typed they are written "ae", "oe", "ue" ("Muenchen", "Zuerich").
    for (qsizetype i = -1; i < alternates.size(); ++i) {
        // Index -1 stands for the name itself, so it goes through the same steps as the
        // alternates.
        const QString &spelled = i < 0 ? name : alternates.at(i);
        if (!hasUmlaut(spelled))
            continue;
        QString written = spelled;
        // This must come before folding, which strips the two dots: "München" gives "munchen"
        // above and "muenchen" here.
        for (const auto &[from, to] : {std::pair{u'\u00E4', "ae"}, {u'\u00F6', "oe"}, {u'\u00FC', "ue"},
                                       {u'\u00C4', "Ae"}, {u'\u00D6', "Oe"}, {u'\u00DC', "Ue"}})
            written.replace(QChar(from), QLatin1String(to));
        if (const QString f = cache.fold(written); !f.isEmpty() && !folded.contains(f))
            folded << f;
    }
    return folded;
}

// Calls `each` with every original and translation of a compiled message catalog (the GNU ".mo" form);
// of a file that is not one, or is cut short, only the intact entries before the damage are read.
void readCatalog(const QString &path, const std::function<void(QByteArrayView id, QByteArrayView text)> &each)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray data = file.readAll();
    constexpr quint32 Magic = 0x950412de;
    // The header is seven 32-bit words, and the fixed offsets read below lie within it.
    if (data.size() < 28)
        return;
    // The magic number tells the byte order of the whole file: whichever way of reading yields it
    // is used for the later words.
    const bool little = qFromLittleEndian<quint32>(data.constData()) == Magic;
    if (!little && qFromBigEndian<quint32>(data.constData()) != Magic)
        return;
    // Positions are 64-bit, so adding to a large 32-bit value from the file cannot wrap round and
    // pass the check.
    const auto word = [&](quint64 at) -> std::optional<quint32> {
        if (at + 4 > quint64(data.size()))
            return std::nullopt;
        return little ? qFromLittleEndian<quint32>(data.constData() + at)
                      : qFromBigEndian<quint32>(data.constData() + at);
    };
    // A table holds eight bytes per entry, a length and then an offset: entry 3 of a table at 28
    // is read at 52 and 56.
    const auto string = [&](quint64 table, quint32 index) -> std::optional<QByteArrayView> {
        const auto length = word(table + quint64(index) * 8);
        const auto offset = word(table + quint64(index) * 8 + 4);
        if (!length || !offset || quint64(*offset) + *length > quint64(data.size()))
            return std::nullopt;
        return QByteArrayView(data.constData() + *offset, qsizetype(*length));
    };
    const auto count = word(8);
    const auto originals = word(12);
    const auto translations = word(16);
    if (!count || !originals || !translations)
        return;
    for (quint32 i = 0; i < *count; ++i) {
        const auto id = string(*originals, i);
        const auto text = string(*translations, i);
        if (!id || !text)
            return;
        // Both views point into data, which goes away when this function returns, so a callback
        // has to copy what it keeps.
        each(*id, *text);
    }
}

// The catalogs of the gazetteer's names in other languages, one per language.
QStringList catalogPaths()
{
    // A null directory asks gettext for the current binding without changing it.
    const char *base = bindtextdomain("geonames", nullptr);
    const QDir root(base ? QString::fromLocal8Bit(base) : QStringLiteral("/usr/share/locale"));
    QStringList paths;
    for (const QString &language : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = root.filePath(language + QStringLiteral("/LC_MESSAGES/geonames.mo"));
        if (QFileInfo(path).isFile())
            paths << path;
    }
    return paths;
}

void addOnce(QStringList &names, const QString &name)
{
    if (!name.isEmpty() && !names.contains(name))
        names << name;
}

} // namespace

Gazetteer::Gazetteer(QList<City> cities) : m_cities(std::move(cities))
{
    m_folded.reserve(m_cities.size());
    // Many cities share a region and a country: each set of their names is folded once.
    QHash<QString, QStringList> countries;
    QHash<QString, QStringList> states;
    FoldCache cache;
    cache.reserve(m_cities.size() * 8);
    for (int i = 0; i < m_cities.size(); ++i) {
        const City &c = m_cities.at(i);
        // The line break keeps code and name apart, so that different pairs do not run together
        // into the same key.
        const QString countryKey = c.countryCode + QLatin1Char('\n') + c.country;
        auto country = countries.find(countryKey);
        if (country == countries.end())
            country = countries.insert(countryKey, foldedNames(cache, c.country, c.alternateCountries));
        // The key includes the country, so regions of the same name in two countries keep separate
        // lists of names.
        const QString stateKey = countryKey + QLatin1Char('\n') + c.state;
        auto state = states.find(stateKey);
        if (state == states.end())
            state = states.insert(stateKey, foldedNames(cache, c.state, c.alternateStates));
        m_folded.append({cache.fold(c.state), cache.fold(c.country), c.countryCode.toUpper(), *state, *country});
        // foldedNames lists a form once, so a city enters the index list of a name at most once,
        // however many languages spell it alike.
        for (const QString &name : foldedNames(cache, c.name, c.alternateNames))
            m_byName[name].append(i);
    }
}

namespace {
std::function<void()> g_sharedReadHook; // tests
}

void Gazetteer::setSharedReadHookForTesting(std::function<void()> hook)
{
    g_sharedReadHook = std::move(hook);
}

std::shared_ptr<const Gazetteer> Gazetteer::shared()
{
    static std::once_flag once;
    static std::shared_ptr<const Gazetteer> table;
    // Callers that arrive during the read wait here until it is done. The hook runs inside the
    // same call, so it must not call shared() itself.
    std::call_once(once, [] {
        if (g_sharedReadHook)
            g_sharedReadHook();
        table = readSystemTable();
    });
    return table;
}

std::shared_ptr<const Gazetteer> Gazetteer::readSystemTable()
{
    QList<City> cities;
    {
        // The names are read from the table itself: the library's getters give them in the language the
        // program runs in, and the program's answers must not change with it.
        QList<QByteArray> ids;
        // ids and regionKeys run parallel to cities. Both branches below append to all three;
        // otherwise the later loops would give names to the wrong city.
        QList<QByteArray> regionKeys;
        const int n = geonames_get_n_cities();
        cities.reserve(std::max(0, n));
        for (int i = 0; i < n; ++i) {
            GeonamesCity *c = geonames_get_city(i);
            if (!c)
                continue;
            // The direct read depends on this exact layout. A city stored otherwise goes through
            // the library's getters and gets empty keys, so it receives no alternate names for
            // itself or its region.
            if (g_variant_is_of_type(c, G_VARIANT_TYPE("(sssssssudd)"))) {
                const gchar *id = nullptr, *name = nullptr, *admin = nullptr, *state = nullptr, *code = nullptr,
                            *country = nullptr, *zone = nullptr;
                guint32 population = 0;
                gdouble latitude = 0, longitude = 0;
                // The "&s" forms lend pointers into c instead of allocating, so the strings must
                // be copied before c is freed below.
                g_variant_get(c, "(&s&s&s&s&s&s&sudd)", &id, &name, &admin, &state, &code, &country, &zone,
                              &population, &latitude, &longitude);
                cities.append({QString::fromUtf8(name), QString::fromUtf8(state), QString::fromUtf8(country),
                               QString::fromUtf8(code), {latitude, longitude}, population, {}, {}, {}});
                ids.append(QByteArray(id));
                regionKeys.append(QByteArray(code) + '.' + QByteArray(admin));
            } else {
                cities.append({QString::fromUtf8(geonames_city_get_name(c)),
                               QString::fromUtf8(geonames_city_get_state(c)),
                               QString::fromUtf8(geonames_city_get_country(c)),
                               QString::fromUtf8(geonames_city_get_country_code(c)),
                               {geonames_city_get_latitude(c), geonames_city_get_longitude(c)},
                               geonames_city_get_population(c), {}, {}, {}});
                ids.append(QByteArray());
                regionKeys.append(QByteArray());
            }
            geonames_city_free(c);
        }

        // The names other languages give the places: each language's catalog maps a city's number, a
        // country's code ("CZ") and a region's code ("CZ.52") to that language's name.
        QHash<QByteArray, int> cityById;
        for (int i = 0; i < ids.size(); ++i) {
            if (!ids.at(i).isEmpty())
                cityById.insert(ids.at(i), i);
        }
        QHash<QByteArray, QStringList> regionNames;
        QHash<QByteArray, QStringList> countryNames;
        for (const QString &path : catalogPaths()) {
            readCatalog(path, [&](QByteArrayView id, QByteArrayView text) {
                // An empty id marks the catalog's header entry, a zero byte parts plural forms and
                // \x04 ends a message context, so none of these is a plain place name.
                if (id.isEmpty() || text.isEmpty() || id.contains('\0') || id.contains('\x04'))
                    return;
                // Looked up without a copy: most entries name a city, and the catalogs hold a quarter of a
                // million of them.
                const QByteArray key = QByteArray::fromRawData(id.data(), id.size());
                if (key.front() >= '0' && key.front() <= '9') {
                    if (const auto found = cityById.constFind(key); found != cityById.constEnd())
                        addOnce(cities[*found].alternateNames, QString::fromUtf8(text));
                } else if (key.contains('.')) {
                    // Stored keys need a copy of their own: the bytes behind id are gone once
                    // readCatalog returns.
                    addOnce(regionNames[id.toByteArray()], QString::fromUtf8(text));
                } else {
                    addOnce(countryNames[id.toByteArray()], QString::fromUtf8(text));
                }
            });
        }
        for (int i = 0; i < cities.size(); ++i) {
            City &city = cities[i];
            city.alternateCountries = countryNames.value(city.countryCode.toUtf8());
            if (!regionKeys.at(i).isEmpty())
                city.alternateStates = regionNames.value(regionKeys.at(i));
        }
    }
    return std::make_shared<const Gazetteer>(std::move(cities));
}

// typed must be folded already, as the entry's names are; an empty string matches nothing.
bool Gazetteer::regionMatches(const Entry &entry, const QString &typed)
{
    for (const QString &name : entry.states) {
        if (regionNameMatches(name, typed))
            return true;
    }
    return false;
}

bool Gazetteer::countryMatches(const Entry &entry, const QString &typed) const
{
    if (typed.isEmpty())
        return false;
    for (const QString &name : entry.countries) {
        if (name == typed || regionNameMatches(name, typed))
            return true;
    }
    // Common short forms of the long names the gazetteer uses.
    static const QHash<QString, QStringList> aliases = {
        {QStringLiteral("united states of america"), {QStringLiteral("usa"), QStringLiteral("us"), QStringLiteral("united states"), QStringLiteral("america")}},
        {QStringLiteral("united kingdom"), {QStringLiteral("uk"), QStringLiteral("great britain"), QStringLiteral("england"), QStringLiteral("scotland"), QStringLiteral("wales")}},
    };
    // Aliases hang on the folded main name of the country, not on its alternates: "england" is
    // accepted for an entry whose own country name folds to "united kingdom".
    return aliases.value(entry.country).contains(typed);
}

// Returns an index into m_cities, or -1 when there are no candidates. Country weighs 4 and region
// 2, so the possible scores are 0, 2, 4 and 6. If the region fits one candidate and the country
// another, the second wins by 4 to 2, even with fewer people.
int Gazetteer::bestOf(const QList<int> &candidates, const QString &state, const QString &country, const QString &code,
                      int *score) const
{
    int best = -1;
    int bestScore = -1;
    for (int index : candidates) {
        const Entry &e = m_folded.at(index);
        int s = 0;
        // The country name is tried when the code is empty or differs, and the 4 points are not
        // given twice.
        if (!code.isEmpty() && e.code == code)
            s += 4;
        else if (!country.isEmpty() && countryMatches(e, country))
            s += 4;
        if (!state.isEmpty() && regionMatches(e, state))
            s += 2;
        // The first candidate beats the starting score of -1, so best is a real index by the time
        // the tie test reads its population.
        if (s > bestScore || (s == bestScore && m_cities.at(index).population > m_cities.at(best).population)) {
            best = index;
            bestScore = s;
        }
    }
    if (score)
        *score = bestScore;
    return best;
}

std::optional<Gazetteer::City> Gazetteer::match(const QString &city, const QString &state, const QString &country,
                                                const QString &countryCode) const
{
    // The city name is a hard condition and must equal a whole folded form; parts of names are not
    // tried.
    const QList<int> candidates = m_byName.value(fold(city));
    if (candidates.isEmpty())
        return std::nullopt;
    const QString code = countryCode.trimmed().toUpper();
    const QString foldedCountry = fold(country);
    // A score below 4 means that neither code nor country name fitted any candidate. With the code
    // "CA", no region and a French Paris as the sole candidate, the score is 0 and nothing is
    // returned; with an empty code and the country "Canada", that Paris is still the answer.
    int score = 0;
    const int best = bestOf(candidates, fold(state), foldedCountry, code, &score);
    // A country that was given and matches no candidate rules the city out (a "Paris" asked for in Canada
    // is not the one in France), unless it was a name the gazetteer may spell otherwise and no code.
    if (!code.isEmpty() && score < 4) {
        bool anyCode = false;
        for (int index : candidates)
            anyCode = anyCode || m_folded.at(index).code == code;
        if (!anyCode)
            return std::nullopt;
    }
    return m_cities.at(best);
}

std::optional<Gazetteer::City> Gazetteer::matchText(const QString &text) const
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    QStringList parts;
    for (QString part : text.split(QRegularExpression(QStringLiteral("[,\\n;]")), Qt::SkipEmptyParts)) {
        // Removing digits drops house numbers and postcodes: "8001 Zurich" leaves "zurich", and a
        // part made of digits alone folds to nothing and is left out.
        part = fold(part.remove(digits));
        if (!part.isEmpty())
            parts << part;
    }
    if (parts.isEmpty())
        return std::nullopt;
    int best = -1;
    int bestScore = -1;
    // Addresses come in different orders, so the parts take the role of the city in turn, and the
    // best candidate over all of these attempts wins.
    for (int i = 0; i < parts.size(); ++i) {
        const QList<int> candidates = m_byName.value(parts.at(i));
        if (candidates.isEmpty())
            continue;
        // The other parts may name the region or the country; score each candidate on them.
        for (int index : candidates) {
            const Entry &e = m_folded.at(index);
            // Points add up over the other parts, so a long address may score above 6. In "Paris,
            // France" a Paris in France gets 4. A part that fits nothing costs nothing, so unlike
            // in match() a wrong country does not rule a city out.
            int s = 0;
            for (int j = 0; j < parts.size(); ++j) {
                if (j == i)
                    continue;
                // Codes are stored in capitals while the parts are folded to lower case, so "fr"
                // is raised to "FR" to compare. A part that fits as a country is not counted as a
                // region too.
                if (countryMatches(e, parts.at(j)) || e.code == parts.at(j).toUpper())
                    s += 4;
                else if (regionMatches(e, parts.at(j)))
                    s += 2;
            }
            if (s > bestScore || (s == bestScore && m_cities.at(index).population > m_cities.at(best).population)) {
                best = index;
                bestScore = s;
            }
        }
    }
    if (best < 0)
        return std::nullopt;
    return m_cities.at(best);
}

std::optional<Gazetteer::City> Gazetteer::nearest(const Coordinate &coordinate, double maxMetres) const
{
    int best = -1;
    // The limit shrinks to the best distance so far, which lets the latitude test below skip more
    // cities as the scan goes on.
    double bestDistance = maxMetres;
    for (int i = 0; i < m_cities.size(); ++i) {
        // A cheap bound first: one degree of latitude is about 111 km.
        if (std::fabs(m_cities.at(i).coordinate.latitude - coordinate.latitude) * 111000.0 > bestDistance)
            continue;
        // The 111000 above is a little under the 111195 metres per degree that earthRadius gives,
        // so the bound stays below the true distance and drops no nearer city. With a limit of
        // 100000 metres it cuts at about 0.9 degrees of latitude.
        const double d = distanceMetres(coordinate, m_cities.at(i).coordinate);
        // Equality counts, so a city exactly maxMetres away is found; of two equally near cities
        // the later one wins.
        if (d <= bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    if (best < 0)
        return std::nullopt;
    return m_cities.at(best);
}

} // namespace platform::maps
