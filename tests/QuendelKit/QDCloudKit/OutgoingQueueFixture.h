#pragma once

#include "QuendelKit/StoreTestBase.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsProcessor.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/store/SortDescriptor.h"

#include <QDateTime>

namespace quendel::test {

// One store with its main context and the queue's writer on it, under a manual clock.
class OutgoingQueueTest : public StoreTestBase
{
protected:
    void SetUp() override
    {
        clock = std::make_shared<platform::core::ManualClock>(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
        platform::core::Clock::setCurrent(clock);
        ASSERT_TRUE(dir.isValid());
        model = QuendelModel::create();
        coordinator = std::make_shared<platform::store::StoreCoordinator>(model);
        platform::core::QDError error;
        ASSERT_TRUE(
            coordinator->addPersistentStore(platform::store::StoreType::SQLite, dir.filePath("Q.sqlite"), {}, &error))
            << error.toString().toStdString();
        context = mainQueueContext(coordinator);
        processor = QDCloudItemsProcessor::initWithMainContext(context);
    }

    void TearDown() override
    {
        processor.reset();
        reader.reset();
        readers.clear();
        StoreTestBase::TearDown();
    }

    // The saved rows as another context of the store sees them, oldest first.
    QList<QDCloudProcessItem *> savedRows()
    {
        // A fresh context each time, so rows read earlier stay valid.
        reader = mainQueueContext(coordinator);
        readers.push_back(reader);
        platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
        request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("dateCreated"))});
        QList<QDCloudProcessItem *> rows;
        for (platform::store::ManagedObject *object : reader->executeFetchRequest(request))
            rows.append(dynamic_cast<QDCloudProcessItem *>(object));
        return rows;
    }

    // "<type> <cloud ID> <status>" per saved row, oldest first: compact to compare.
    QStringList savedRowTexts()
    {
        QStringList texts;
        for (QDCloudProcessItem *row : savedRows())
            texts << row->itemTypeString() + QLatin1Char(' ') + row->objectCloudID() + QLatin1Char(' ') +
                         row->itemStatusString();
        return texts;
    }

    void advance(int seconds = 1) { clock->advance(seconds * 1000); }

    std::shared_ptr<QDCloudItemsProcessor> processor;
    platform::store::ContextPtr reader;
    std::vector<platform::store::ContextPtr> readers;
};

} // namespace quendel::test
