// Calendar files come from any program that shares the calendar folders. Whatever reads as an event must
// write out and read back as the same event, as a new file always and into the file it came from unless that
// is refused; saving it unchanged must leave that file's bytes alone; and listing its occurrences must end.

#include "FuzzSupport.h"

#include "platform/calendar/EventStore.h"

using platform::calendar::Event;
using platform::calendar::EventStore;
namespace fuzz = quendel::fuzz;

namespace {

const QString Calendar = QStringLiteral("calendar");

QByteArray describe(const Event &e)
{
    return (e.externalIdentifier + QLatin1Char('|') + e.title + QLatin1Char('|') + e.notes + QLatin1Char('|') +
            e.location + QLatin1Char('|') + e.startDate.toString(Qt::ISODate) + QLatin1Char('|') +
            e.endDate.toString(Qt::ISODate) + QLatin1Char('|') + e.creationDate.toString(Qt::ISODate))
        .toUtf8();
}

bool sameSecond(const QDateTime &a, const QDateTime &b)
{
    return a.isValid() == b.isValid() && (!a.isValid() || a.toSecsSinceEpoch() == b.toSecsSinceEpoch());
}

// libical's reader drops the blanks that open a value, and a text value has no escape for them.
QString withoutLeadingBlanks(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    return text.mid(i);
}

// Breaks are written as line feeds.
QString lines(const QString &text)
{
    QString out = text;
    return out.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

bool sameText(const QString &a, const QString &b)
{
    return withoutLeadingBlanks(lines(a)) == withoutLeadingBlanks(lines(b));
}

// A UID with a line break or another control character cannot be written so that it reads back.
bool writableUid(const QString &uid)
{
    for (const QChar c : uid)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

// Our fields as a reader of the file sees them. A start we cannot keep (none) is not written, so only a
// written start is compared.
bool sameEvent(const Event &a, const Event &b)
{
    return a.externalIdentifier == b.externalIdentifier && sameText(a.title, b.title) && sameText(a.notes, b.notes) &&
           sameText(a.location, b.location) && (!a.startDate.isValid() || sameSecond(a.startDate, b.startDate)) &&
           (!a.endDate.isValid() || sameSecond(a.endDate, b.endDate));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const std::optional<Event> event = EventStore::eventFromData(input, Calendar, QStringLiteral("fallback"));
    if (!event)
        return 0;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);

    bool changed = true;
    const QByteArray same = EventStore::dataForEvent(*event, input, now, &changed);
    fuzz::check(!changed && same == input, "an unchanged event leaves its file's bytes alone", input, same);

    const QByteArray fresh = EventStore::dataForEvent(*event, QByteArray(), now);
    if (fresh.isEmpty() && !writableUid(event->externalIdentifier))
        return 0;
    const std::optional<Event> back = EventStore::eventFromData(fresh, Calendar);
    fuzz::check(back && sameEvent(*event, *back), "an event written as a new file reads back the same",
                describe(*event), back ? describe(*back) : fresh);

    Event edited = *event;
    edited.title += QStringLiteral(" (edited)");
    edited.notes = QStringLiteral("line one\nline two; with, marks\\");
    const QByteArray rewritten = EventStore::dataForEvent(edited, input, now, &changed);
    // A file that cannot take the change whole is refused (and left alone by the store).
    if (rewritten.isEmpty())
        return 0;
    const std::optional<Event> reread = EventStore::eventFromData(rewritten, Calendar, QStringLiteral("fallback"));
    fuzz::check(changed && reread && sameEvent(edited, *reread),
                "an edited event written into its file reads back as edited", describe(edited),
                reread ? describe(*reread) : rewritten);

    if (event->startDate.isValid())
        EventStore::occurrencesFromData(input, Calendar, event->startDate.addYears(-1), event->startDate.addYears(2));
    return 0;
}
