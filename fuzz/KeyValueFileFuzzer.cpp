// The shared key-value file is written by every computer of the user, so its reader must take any bytes. What
// reads as values must be written as this program writes the file and read back as the very same values.

#include "FuzzSupport.h"

#include "platform/kvstore/KeyValueStore.h"

#include <QJsonDocument>
#include <QJsonObject>

using platform::kvstore::KeyValueStore;
namespace fuzz = quendel::fuzz;

namespace {

// The values of a file as the store reads them; false for a file it sets aside as damaged.
bool valuesOf(const QByteArray &bytes, QVariantMap *values)
{
    values->clear();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject root = document.object();
    const QJsonValue stored = root.value(QStringLiteral("values"));
    if (!root.value(QStringLiteral("format")).isDouble() || !stored.isObject())
        return false;
    const QJsonObject object = stored.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
        values->insert(it.key(), KeyValueStore::decodeValue(it.value()));
    return true;
}

QByteArray fileOf(const QVariantMap &values)
{
    QJsonObject stored;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        stored.insert(it.key(), KeyValueStore::encodeValue(it.value()));
    QJsonObject root;
    root.insert(QStringLiteral("format"), 1);
    root.insert(QStringLiteral("values"), stored);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QVariantMap values;
    if (!valuesOf(fuzz::bytes(data, size), &values))
        return 0;
    const QByteArray written = fileOf(values);
    QVariantMap again;
    fuzz::check(valuesOf(written, &again), "a written file reads", written);
    fuzz::check(again == values, "a written file reads as the values it holds", written, fileOf(again));
    return 0;
}
