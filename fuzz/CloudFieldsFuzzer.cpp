// A record's field values are kept as bytes in the cloud database, which other clients write too, and its
// system fields as an archive on this machine. Both decoders must take any bytes; what decodes must encode
// again, and that must decode and encode to the very same bytes.

#include "FuzzSupport.h"

#include "platform/cloud/RecordCodec.h"

using platform::cloud::Record;
using platform::cloud::RecordCodec;
using platform::cloud::RecordID;
using platform::cloud::RecordZoneID;
namespace fuzz = quendel::fuzz;

namespace {

Record blank()
{
    return Record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.1"), RecordZoneID(QStringLiteral("Zone"))));
}

void fields(const QByteArray &input)
{
    Record record = blank();
    platform::core::QDError error;
    if (!RecordCodec::decodeFields(input, record, RecordCodec::urlAssetDecoder, {}, &error))
        return;
    const QByteArray encoded = RecordCodec::encodeFields(record, RecordCodec::urlAssetEncoder, &error);
    fuzz::check(error.isNull() && !encoded.isEmpty(), "decoded fields encode", error.toString().toUtf8());
    Record back = blank();
    fuzz::check(RecordCodec::decodeFields(encoded, back, RecordCodec::urlAssetDecoder, {}, &error),
                "encoded fields decode", encoded, error.toString().toUtf8());
    const QByteArray again = RecordCodec::encodeFields(back, RecordCodec::urlAssetEncoder, &error);
    fuzz::check(again == encoded, "encoded fields decode to the same fields", encoded, again);

    // Asking for some keys only gives a part of the same.
    if (!record.fields().isEmpty()) {
        Record some = blank();
        const QString key = record.fields().first().first;
        fuzz::check(RecordCodec::decodeFields(input, some, RecordCodec::urlAssetDecoder, {key}, &error),
                    "fields that decode whole decode in part", input, error.toString().toUtf8());
        fuzz::check(some.fields().size() == 1 && some.fields().first().first == key, "the asked key alone is decoded");
    }
}

void systemFields(const QByteArray &input)
{
    platform::core::QDError error;
    const Record record = Record::fromEncodedSystemFields(input, &error);
    if (record.isNull())
        return;
    const QByteArray encoded = record.encodeSystemFields();
    const Record back = Record::fromEncodedSystemFields(encoded, &error);
    fuzz::check(!back.isNull(), "encoded system fields decode", encoded, error.toString().toUtf8());
    fuzz::check(back.encodeSystemFields() == encoded, "encoded system fields decode to the same", encoded,
                back.encodeSystemFields());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    fields(input);
    systemFields(input);
    return 0;
}
