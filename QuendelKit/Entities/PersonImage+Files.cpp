// The picture file of a contact: writing and reading it, moving an older stored picture into it, deleting it
// with its record, and the two transformers of stored pictures.

#include "QuendelKit/CloudRecord/PersonPrivatePicture.h"
#include "QuendelKit/Entities/DeferredFileRemoval.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/DiskSync.h"
#include "platform/store/Predicate.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

using platform::store::ManagedObjectContext;

namespace {

// Gives an empty path for a name that fails the file name check, so callers test the path instead
// of repeating the check before they touch the disk.
QString localPicturePath(const QString &name)
{
    return FileAttachments::isSafeFileName(name)
               ? SharedSettingController::sharedSettings().pathForPersonReferenceWithName(name)
               : QString();
}

QString cloudPicturePath(const QString &name)
{
    return FileAttachments::isSafeFileName(name)
               ? SharedSettingController::sharedSettings().urlForCloudPersonImageReferenceWithName(name).toLocalFile()
               : QString();
}

// Encodes in memory. A null image and a failed write both end as empty data, so callers have one
// failure value to test. A negative quality leaves the writer's own default in place.
QByteArray encode(const QImage &image, const QByteArray &format, int quality = -1)
{
    if (image.isNull())
        return QByteArray();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    return writer.write(image) ? data : QByteArray();
}

// QSaveFile writes to a temporary file and puts it in place at commit(). A failed open or a short
// write skips the commit, and the previous file at the path stays as it was.
bool writeWhole(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

} // namespace

// Works in three steps: settle the file name, write the file in the local folder, then either move
// it into the cloud container or note it for Dropbox. The record's name is kept once set, so later
// pictures go to the same file.
bool PersonImage::saveImageReferenceForData(const QByteArray &data)
{
    if (fullImageFileName().isEmpty()) {
        const Person *contact = person();
        const QString guid = contact ? contact->guid() : QString();
        // A contact with guid "A1" gets "A1.jpg". Without a contact or a guid the name is left
        // unset, and the path check below decides.
        if (!guid.isEmpty())
            setFullImageFileName(QStringLiteral("%1.jpg").arg(guid));
    }
    const QString name = fullImageFileName();
    const QString target = localPicturePath(name);
    if (target.isEmpty()) {
        QDLogError(QStringLiteral("PersonImage: no safe picture file name: %1").arg(name));
        return false;
    }
    // An empty picture would leave the contact with a file that shows nothing and hide the one it had.
    if (data.isEmpty()) {
        QDLogError(QStringLiteral("PersonImage: empty picture data not written"));
        return false;
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    // Must be asked before the write, because afterwards the file exists in either case. For a
    // newly inserted record with no earlier file this is false, and the modification date is left
    // alone.
    const bool replacing = QFileInfo::exists(target);
    const bool written = writeWhole(target, data);
    // A later picture under the same name reaches the cloud as a change of the record's date alone. A record
    // already stored gets a new picture even when no file was here (its file had not come yet from another
    // computer); moving a stored picture into a file at a model migration is no new picture.
    if (written && (replacing || (!isInserted() && !isMigration())))
        setModifiedAt(platform::core::Clock::now().toUTC());

    if (iCloudEnabledInApp()) {
        const QString cloud = cloudPicturePath(name);
        if (cloud.isEmpty() || !written) {
            QDLogError(QStringLiteral("error in setUbiquitous: %1").arg(cloud));
        } else {
            QDir().mkpath(QFileInfo(cloud).absolutePath());
            // The earlier copy is taken out of the container first, so that the move finds the
            // name free.
            QFile::remove(cloud);
            if (platform::core::moveFileDurably(target, cloud))
                QDLogInfo(QStringLiteral("done setUbiquitour with fileCloudURL = %1").arg(cloud));
            else
                QDLogError(QStringLiteral("error in setUbiquitous: %1").arg(cloud));
        }
    } else if (isMigration() || SharedSettingController::sharedSettings().isDropboxEnabled()) {
        // A migrated picture is noted here even when Dropbox is off. The flag is then cleared, so
        // that the next save on this object counts as an ordinary one.
        saveNewFileURLPathToDropboxPlist(target);
        setIsMigration(false);
    }
    return written;
}

QByteArray PersonImage::dataFromImageReference() const
{
    const QString name = fullImageFileName();
    if (name.isNull())
        return QByteArray();
    // Looks in the place where saveImageReferenceForData leaves the file under the same setting:
    // the container with iCloud on, the local folder otherwise.
    const QString path = iCloudEnabledInApp() ? cloudPicturePath(name) : localPicturePath(name);
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        QDLogInfo(QStringLiteral("dataForContactWithImage - file doesn't exist??"));
        return QByteArray();
    }
    // The image loader probes the content, so PNG bytes under a ".jpg" name still load. A file
    // that cannot be decoded gives a null image and so empty data.
    return encode(QImage(path), QByteArrayLiteral("png"));
}

// The contact is checked first, since the file name comes from its guid. After that a picture
// leaves the record only once its file is written, so a failed run keeps it and can be repeated.
bool PersonImage::migratePersonImage()
{
    const QVariant stored = fullImage();
    const bool hasPicture = stored.isValid() && !stored.isNull();
    if (!person()) {
        if (hasPicture)
            setFullImage(QVariant());
        return true;
    }
    if (!hasPicture)
        return true;
    const QByteArray data = FullImageToDataTransformer().transformedValue(stored);
    if (data.isEmpty()) {
        // Kept as it is: a picture that cannot be read now is not thrown away.
        QDLogError(QStringLiteral("PersonImage: the stored picture cannot be read; not migrated"));
        return false;
    }
    // Has to be set before the save, which reads it to leave the modification date unchanged and
    // to choose the Dropbox branch.
    setIsMigration(true);
    const bool written = saveImageReferenceForData(data);
    if (written)
        setFullImage(QVariant());
    return written;
}

QStringList PersonImage::loadAllImageNamesWithContext(ManagedObjectContext *context)
{
    QStringList names;
    if (!context)
        return names;
    context->performAndWait([&] {
        platform::store::FetchRequest request = fetchRequest();
        request.setPredicate(platform::store::Predicate::isNotNil(QStringLiteral("fullImageFileName")));
        // Asks for this one attribute as plain rows, so the pictures themselves need not be loaded
        // to list their names.
        request.setPropertiesToFetch({QStringLiteral("fullImageFileName")});
        for (const QVariantMap &row : context->executeFetchRequestForDictionaries(request))
            names.append(row.value(QStringLiteral("fullImageFileName")).toString());
    });
    return names;
}

void PersonImage::downloadFileFromCloud()
{
    QString name;
    QString cloud;
    // The record is read on its context's queue and the results are carried out in the two locals.
    // The download starts after the block, so it does not hold the queue. Without a context the
    // path stays empty and nothing is started.
    if (ManagedObjectContext *context = managedObjectContext()) {
        context->performAndWait([&] {
            name = fullImageFileName();
            cloud = cloudPicturePath(name);
        });
    }
    if (!cloud.isEmpty())
        downloadFileWithURL(QUrl::fromLocalFile(cloud), name);
}

bool PersonImage::evictFileFromCloud()
{
    QDLogInfo(QStringLiteral("PersonImage Eviction error: %1")
                  .arg(QStringLiteral("the container keeps every file on this machine")));
    return false;
}

void PersonImage::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    QDLogInfo(QStringLiteral("Images: prepareForDeletion!"));
    // Read now, while the record still has its values. The removal blocks below capture this
    // string alone and not the object, because they run after the deletion has been saved.
    const QString name = fullImageFileName();
    if (name.isEmpty() || !FileAttachments::isSafeFileName(name))
        return;
    if (iCloudEnabledInApp()) {
        stopFileDownloadWatch();
        DeferredFileRemoval::removeAfterDeletionIsSaved(*this, EntityName, name, [name] {
            const QString path = cloudPicturePath(name);
            if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::remove(path))
                QDLogError(QStringLiteral("saveDeletedFile: setUbiquitous ERROR: %1").arg(path));
        });
        return;
    }
    DeferredFileRemoval::removeAfterDeletionIsSaved(*this, EntityName, name, [name] {
        const QString path = localPicturePath(name);
        // A file that is already gone is not an error, and nothing is noted for Dropbox then.
        // Otherwise the path is put on the list of files to delete there too.
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            QDLogInfo(QStringLiteral("PersonImage: prepareForDeletion: nothing to delete!"));
            return;
        }
        QFile::remove(path);
        saveFileToDeleteInDropboxPlist(path);
    });
}

QByteArray FullImageToDataTransformer::transformedValue(const QVariant &value) const
{
    // Unreadable values come out as empty data, which migratePersonImage takes as the sign to keep
    // the stored picture.
    const QByteArray data = encode(PersonPrivatePicture::imageFromValue(value), QByteArrayLiteral("png"));
    QDLogInfo(QStringLiteral("Images: transformedValue: FULL image size: %1").arg(data.size()));
    return data;
}

QVariant FullImageToDataTransformer::reverseTransformedValue(const QByteArray &data) const
{
    // Empty or undecodable data gives an invalid QVariant instead of one holding a null image, so
    // "no picture" has a single form.
    const QImage image = data.isEmpty() ? QImage() : QImage::fromData(data);
    return image.isNull() ? QVariant() : QVariant(image);
}

QByteArray ImageToDataTransformer::transformedValue(const QVariant &value) const
{
    // Quality 10 on the writer's scale of 0 to 100 trades detail for size. JPEG also has no
    // transparency, so the result is no substitute for the full picture.
    return encode(PersonPrivatePicture::imageFromValue(value), QByteArrayLiteral("jpeg"), 10);
}

QVariant ImageToDataTransformer::reverseTransformedValue(const QByteArray &data) const
{
    const QImage image = data.isEmpty() ? QImage() : QImage::fromData(data);
    return image.isNull() ? QVariant() : QVariant(image);
}
