// Property lists are our settings and data files; a damaged or foreign one must read as an error, never a
// crash. One that reads must write, and what is written must read back to the same text.

#include "FuzzSupport.h"

#include "platform/core/PropertyList.h"

using platform::core::PropertyList;
namespace fuzz = quendel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<QVariant> value = PropertyList::fromData(fuzz::bytes(data, size));
    if (!value)
        return 0;
    platform::core::QDError error;
    const std::optional<QByteArray> written = PropertyList::toData(*value, &error);
    fuzz::check(written.has_value(), "a property list that reads can be written", error.toString().toUtf8());
    const std::optional<QVariant> back = PropertyList::fromData(*written, &error);
    fuzz::check(back.has_value(), "a written property list reads", *written, error.toString().toUtf8());
    const std::optional<QByteArray> again = PropertyList::toData(*back);
    fuzz::check(again && *again == *written, "a written property list reads back to the same", *written,
                again.value_or(QByteArray()));
    return 0;
}
