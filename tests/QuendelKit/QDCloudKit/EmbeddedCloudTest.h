#pragma once

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// An embedded cloud service of its own for every test, with the private zone the engine syncs into.
class EmbeddedCloudTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        platform::core::QDError error;
        container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                               {}, &error);
        ASSERT_TRUE(container) << error.toString().toStdString();
        ASSERT_TRUE(container->saveZones(platform::cloud::DatabaseScope::Private, {zone}).error.isNull());
    }

    QTemporaryDir dir;
    platform::cloud::RecordZoneID zone{QStringLiteral("QDCloudKitPrivateZoneName")};
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> container;
};
