// Keyed archives are kept as blobs in the store and travel with cloud records written by other devices.
// Damaged ones must give an error; one that reads must archive again, and that archive must read back to
// the very same bytes.

#include "FuzzSupport.h"

#include "platform/core/KeyedArchive.h"

using platform::core::KeyedArchive;
namespace fuzz = quendel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    KeyedArchive::isArchive(input);
    const std::optional<QVariant> value = KeyedArchive::unarchive(input);
    if (!value)
        return 0;
    platform::core::QDError error;
    const QByteArray archived = KeyedArchive::archive(*value, &error);
    fuzz::check(!archived.isEmpty(), "a value that unarchives can be archived", error.toString().toUtf8());
    const std::optional<QVariant> back = KeyedArchive::unarchive(archived, &error);
    fuzz::check(back.has_value(), "an archive we wrote reads", archived, error.toString().toUtf8());
    const QByteArray again = KeyedArchive::archive(*back);
    fuzz::check(again == archived, "an archive we wrote reads back to the same", archived, again);
    return 0;
}
