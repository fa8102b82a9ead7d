// Transaction logs come from a shared folder that any program or person with access can write. Any bytes must
// give a log or a reason, never a crash or an allocation of what a header claims; a log that reads must read
// the same in both forms, write again, and read back to the very same bytes; and the check of its values
// against a model must take any of them.

#include "FuzzSupport.h"

#include "platform/store/Model.h"
#include "platform/store/TransactionLog.h"
#include "platform/store/UbiquitousStore.h"

#include <QCborValue>

using platform::store::AttributeDescription;
using platform::store::AttributeType;
using platform::store::EntityDescription;
using platform::store::ManagedObjectModel;
using platform::store::TransactionLog;
using platform::store::UbiquitousStore;
namespace fuzz = quendel::fuzz;

namespace {

const ManagedObjectModel &model()
{
    static const auto built = [] {
        auto out = std::make_shared<ManagedObjectModel>(QStringLiteral("FuzzModel"), 1);
        EntityDescription person(QStringLiteral("Person"));
        person.addAttribute({.name = QStringLiteral("cloudKitID"), .type = AttributeType::String});
        person.addAttribute({.name = QStringLiteral("name"), .type = AttributeType::String});
        person.addAttribute({.name = QStringLiteral("age"), .type = AttributeType::Integer64});
        person.addAttribute({.name = QStringLiteral("score"), .type = AttributeType::Double});
        person.addAttribute({.name = QStringLiteral("born"), .type = AttributeType::Date});
        person.addAttribute({.name = QStringLiteral("photo"), .type = AttributeType::Binary});
        person.addAttribute({.name = QStringLiteral("favourite"), .type = AttributeType::Boolean});
        person.addRelationship({.name = QStringLiteral("groups"), .destinationEntityName = QStringLiteral("Group"),
                                .inverseName = QStringLiteral("members"), .toMany = true});
        out->addEntity(std::move(person));
        EntityDescription group(QStringLiteral("Group"));
        group.addAttribute({.name = QStringLiteral("cloudKitID"), .type = AttributeType::String});
        group.addRelationship({.name = QStringLiteral("members"), .destinationEntityName = QStringLiteral("Person"),
                               .inverseName = QStringLiteral("groups"), .toMany = true});
        out->addEntity(std::move(group));
        return out;
    }();
    return *built;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    QString problem;
    const std::optional<TransactionLog> log = TransactionLog::decode(input, &problem);
    const std::optional<TransactionLog> encoded = TransactionLog::decode(input, &problem, TransactionLog::ValuesForm::Encoded);
    fuzz::check(log.has_value() == encoded.has_value(), "both forms take the same logs");
    if (!log)
        return 0;
    fuzz::check(log->entries.size() == encoded->entries.size(), "both forms read the same entries");
    for (size_t i = 0; i < log->entries.size(); ++i)
        fuzz::check(encoded->entries[i].encodedValues.isEmpty()
                        ? log->entries[i].values.isEmpty()
                        : QCborValue::fromCbor(encoded->entries[i].encodedValues).toMap() == log->entries[i].values,
                    "both forms read the same values");
    UbiquitousStore::whyRefused(*encoded, model(), 1'765'000'000'000LL);

    const QByteArray written = log->encode();
    const std::optional<TransactionLog> back = TransactionLog::decode(written, &problem);
    fuzz::check(back.has_value(), "a log we wrote reads", written, problem.toUtf8());
    fuzz::check(back->encode() == written, "a log we wrote reads back to the same", written, back->encode());
    return 0;
}
