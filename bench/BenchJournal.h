#pragma once

#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>

// One attachment of the journal a bench fills: its file name and its bytes.
struct BenchAttachment
{
    QString name;
    QByteArray bytes;
};

// Fills the store of `controller` as a user's journal looks: `contacts` people with names and a note, the
// first `files` of them with one attachment each (written into the attachment folder and recorded in the
// store). False when the store or a file could not be written.
inline bool fillBenchJournal(const std::shared_ptr<CoreDataControllerMac> &controller, int contacts, int files,
                             const std::function<BenchAttachment(int index)> &attachment)
{
    auto context = controller->managedObjectContext();
    if (!context)
        return false;
    const QString folder = SharedSettingController::sharedSettings().localFileAttachmentsDirectoryURL().toLocalFile();
    bool ok = true;
    context->performAndWait([&] {
        platform::core::QDError error;
        for (int i = 0; i < contacts; ++i) {
            platform::store::ManagedObject *person = context->insertNewObject(QStringLiteral("Person"));
            person->setValue(QStringLiteral("firstName"), QStringLiteral("First%1").arg(i));
            person->setValue(QStringLiteral("lastName"), QStringLiteral("Last%1").arg(i % 977));
            person->setValue(QStringLiteral("displayName"), QStringLiteral("First%1 Last%2").arg(i).arg(i % 977));
            person->setValue(QStringLiteral("notesField"), QStringLiteral("Met at the fair in spring; call back about the offer %1.").arg(i));
            if (i < files) {
                const BenchAttachment made = attachment(i);
                platform::store::ManagedObject *file = context->insertNewObject(QStringLiteral("FileAttachments"));
                file->setValue(QStringLiteral("fileName"), made.name);
                file->setRelatedObject(QStringLiteral("person"), person);
                QFile out(QDir(folder).filePath(made.name));
                if (!out.open(QIODevice::WriteOnly) || out.write(made.bytes) != made.bytes.size())
                    ok = false;
            }
            if (i % 2000 == 1999 && !context->save(&error))
                ok = false;
        }
        ok = context->save(&error) && ok;
        context->reset();
    });
    return ok;
}
