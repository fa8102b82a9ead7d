/*
 * Gives the backup tests an emptied home, a store they can fill, and helpers to look at the files
 * and archives that come out. BackupTest prepares the home before a test body runs. A StoreOwner
 * made in that body then opens the store there, adds contacts, and writes their attachments and
 * pictures to the folders the shared settings name. The folder helpers ask for the path on each
 * call and keep none of their own, so no path is carried from one test's home into the next.
 */
#pragma once

#include "Quendel/FreshHome.h"

#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/BackupInfo.h"
#include "Classes/CoreDataControllerShared.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/SortDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

namespace backup_test {

struct ToolRun
{
    // A run that crashed gives -1 here, while a normal exit gives the program's own code.
    int code = -1;
    QString out;
};

inline ToolRun run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(120000);
    // Standard output comes first and standard error after it, whatever order the program wrote
    // them in.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}

// The -Z1 option makes unzip print bare member names, one a line, so splitting at the newline is
// enough. The newline after the last name would leave an empty entry, which SkipEmptyParts drops.
inline QStringList membersOf(const QString &archive)
{
    return run(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive}).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Creates missing parent folders and replaces a file that is already there. ASSERT_TRUE works only
// in a function returning void, and a failure leaves just this helper: the test is marked failed,
// but its body runs on.
inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that can't be opened reads as empty bytes, just like an empty file, so check for
// existence separately where the difference matters.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString attachmentsFolder()
{
    return SharedSettingController::sharedSettings().localFileAttachmentsDirectoryURL().toLocalFile();
}

inline QString picturesFolder()
{
    return SharedSettingController::sharedSettings().localPersonImagesDirectoryURL().toLocalFile();
}

inline QString documents()
{
    return platform::core::StandardPaths::documentsFolder();
}

// The program's store in the data folder, opened by the desktop controller as at launch.
class StoreOwner
{
public:
    StoreOwner()
    {
        controller = std::make_shared<CoreDataControllerMac>([] {});
        context = controller->managedObjectContext();
    }

    // A contact with one attachment (its file written) and, when asked, a picture.
    void addContact(const QString &first, const QString &last, const QString &attachment = {},
                    const QString &picture = {}, bool writeFiles = true)
    {
        context->performAndWait([&] {
            platform::store::ManagedObject *person = context->insertNewObject(QStringLiteral("Person"));
            person->setValue(QStringLiteral("firstName"), first);
            person->setValue(QStringLiteral("lastName"), last);
            person->setValue(QStringLiteral("displayName"), first + QLatin1Char(' ') + last);
            if (!attachment.isEmpty()) {
                // The link is set from the attachment's side, so the person must be inserted
                // first.
                platform::store::ManagedObject *file = context->insertNewObject(QStringLiteral("FileAttachments"));
                file->setValue(QStringLiteral("fileName"), attachment);
                file->setRelatedObject(QStringLiteral("person"), person);
            }
            if (!picture.isEmpty()) {
                platform::store::ManagedObject *image = context->insertNewObject(QStringLiteral("Images"));
                image->setValue(QStringLiteral("fullImageFileName"), picture);
                image->setRelatedObject(QStringLiteral("person"), person);
            }
            platform::core::QDError error;
            EXPECT_TRUE(context->save(&error)) << error.toString().toStdString();
        });
        // With writeFiles off, the rows are still saved but name files that don't exist. Otherwise
        // the content repeats the name, as in "attachment a.pdf", so a test can tell which file it
        // got back.
        if (writeFiles && !attachment.isEmpty())
            writeFile(QDir(attachmentsFolder()).filePath(attachment), "attachment " + attachment.toUtf8());
        if (writeFiles && !picture.isEmpty())
            writeFile(QDir(picturesFolder()).filePath(picture), "picture " + picture.toUtf8());
    }

    // Sorted by displayName, so the result doesn't depend on the order in which contacts were
    // added. The names are returned right after the block, which relies on performAndWait having
    // finished it.
    QStringList contactNames()
    {
        QStringList names;
        context->performAndWait([&] {
            platform::store::FetchRequest request(QStringLiteral("Person"));
            request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("displayName"))});
            for (platform::store::ManagedObject *person : context->executeFetchRequest(request))
                names << person->value(QStringLiteral("displayName")).toString();
        });
        return names;
    }

    // Declared before the context so that the context, destroyed in reverse order, is released
    // first.
    std::shared_ptr<CoreDataControllerMac> controller;
    platform::store::ContextPtr context;
};

// Sets the language of the process (Qt's and, where it is installed, the C library's) for one scope.
class ScopedLanguage
{
public:
    explicit ScopedLanguage(const QString &name) : m_before(QLocale())
    {
        // A null locale only asks for the current one. The returned text may be overwritten by the
        // next setlocale call, hence the copy in a std::string.
        const char *current = std::setlocale(LC_ALL, nullptr);
        m_cBefore = current ? current : "C";
        // For "de_DE" this asks for "de_DE.UTF-8". If that isn't installed, the call fails and
        // leaves the C locale as it was, while Qt's default still changes.
        std::setlocale(LC_ALL, (name + QStringLiteral(".UTF-8")).toUtf8().constData());
        QLocale::setDefault(QLocale(name));
    }
    ~ScopedLanguage()
    {
        QLocale::setDefault(m_before);
        std::setlocale(LC_ALL, m_cBefore.c_str());
    }

private:
    QLocale m_before;
    std::string m_cBefore;
};

// A fixture that overrides SetUp must call this one first, or it works in the home of an earlier
// test.
class BackupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qunsetenv("isUITest");
        quendel::test::startWithEmptyHome();
    }
};

} // namespace backup_test
