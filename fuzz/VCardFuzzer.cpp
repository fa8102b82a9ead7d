// Cards come from any program that shares the address-book folders, so their reader must take any bytes.
// A card that reads is written back and read again: the card must come back as it was (a card without a
// version is written as 4.0, as the writer promises).

#include "FuzzSupport.h"

#include "platform/contacts/VCard.h"

using platform::contacts::VCard;
using platform::contacts::VCardCodec;
namespace fuzz = quendel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    platform::core::QDError error;
    const QList<VCard> cards = VCardCodec::read(fuzz::bytes(data, size), &error);
    for (VCard card : cards) {
        if (card.version.isEmpty())
            card.version = QStringLiteral("4.0");
        const QByteArray written = VCardCodec::write(card);
        platform::core::QDError again;
        const QList<VCard> reread = VCardCodec::read(written, &again);
        fuzz::check(reread.size() == 1, "a written card reads as one card", written,
                    again.toString().toUtf8());
        fuzz::check(reread.first() == card, "a written card reads as the card it was",
                    written, VCardCodec::write(reread.first()));
    }
    return 0;
}
