/*
 * Checks what single entities add to the generic copy or hold back from it: pictures, positions,
 * files and archived values. A typical test builds a complete record with recordToInsert, calls
 * markUploaded, asks recordToUpdate for chosen changed keys, and then fills an object in the
 * second store. The PersonPrivatePicture tests need no store and drive the compression directly.
 * The file tests write into the folders given by the shared settings, so each uses file names of
 * its own, and a new test should do the same.
 */
#include "CloudRecordFixture.h"

#include "QuendelKit/CloudRecord/PersonPrivatePicture.h"

#include "platform/core/DateComponents.h"
#include "platform/core/DiskSync.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Timer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>

#include <functional>

using namespace quendel::test;
using platform::cloud::Asset;
using platform::cloud::FieldValue;
using CloudLocation = platform::cloud::Location;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::core::DateComponents;
using platform::core::KeyedArchive;
using CR = NSManagedObjectQDBaseCloudRecord;
using MO = ManagedObjectCloudKit;

namespace {

QByteArray encode(const QImage &image, const char *format)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

// Random pixels hardly shrink under lossless coding, so the size of the PNG can be steered through
// the dimensions: roughly three bytes for each pixel.
QImage noiseImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The fixed seed gives the same picture on every run, so a size-dependent result does not
    // change from one run to the next.
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = random.generate() | 0xff000000u;
    }
    return image;
}

// Looks at the first four bytes of the PNG signature. The hex escape ends before the P because P
// is not a hex digit.
bool isPng(const QByteArray &data)
{
    return data.startsWith("\x89PNG");
}
// Looks for the two-byte marker that opens a JPEG stream.
bool isJpeg(const QByteArray &data)
{
    return data.startsWith("\xff\xd8");
}

// The ASSERT leaves just this helper: a failed open marks the test as failed, but the caller
// carries on. The file is closed on return, so the content can be read back at once.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// A missing file and an empty one both give an empty array. Tests therefore compare with non-empty
// content, or use QFile::exists when they mean that the file is gone.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

DateComponents dayRepeat(qint64 days)
{
    DateComponents c;
    c.setDay(days);
    return c;
}

// Makes a record as it would arrive for this object, with a change tag but no fields. Callers set
// the fields they care about; what they leave out tests how the fill treats an absent field. An
// object without an identifier gets one made from its entity name, for example Person.R.
Record received(const NSManagedObjectQDBase *object)
{
    Record record(
        object->entityName(),
        RecordID(object->cloudKitID().isEmpty() ? object->entityName() + QStringLiteral(".R") : object->cloudKitID(),
                 CloudRecordTest::privateZone()));
    record.setRecordChangeTag(QStringLiteral("s1"));
    return record;
}

} // namespace

TEST_F(CloudRecordTest, EntitiesKeepTheirAttributesOutOfTheGenericCopy)
{
    struct Case
    {
        const char *entity;
        QStringList removed;
    };
    // An empty list is a real expectation too: such an entity must hold nothing back beyond what
    // the generic copy leaves out for all of them.
    const Case cases[] = {
        {"Person", {"privateImage", "localIdentifier"}},
        {"PersonAddress", {"latitude", "localIdentifier", "longitude"}},
        {"Location", {"longitude", "latitude"}},
        {"Images", {"fullImage"}},
        {"FileAttachments", {}},
        {"ToDo", {"todoRepeatInterval"}},
        {"ToDoAlert", {"alertIdentifier", "alertInterval"}},
        {"EmailTemplate", {"templateProperties"}},
        {"Log", {"logProperties", "attributedLogNote"}},
        {"Emails", {"localIdentifier"}},
        {"Phones", {"localIdentifier"}},
        {"PersonWebsite", {"localIdentifier"}},
        {"ToDoCalendarLink", {"calendarUUID"}},
        {"PersonInfo", {}},
        {"UserFields", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entity);
        auto *object = dynamic_cast<NSManagedObjectQDBase *>(context->insertNewObject(QString::fromLatin1(c.entity)));
        ASSERT_NE(object, nullptr);
        QStringList removed = object->removeAttributesFromSyncFields();
        // Compared before sorting, so the free function has to give the object's own list in the
        // same order.
        EXPECT_EQ(CR::removeAttributesFromSyncFields(object), removed);
        QStringList expected = c.removed;
        // The order in which an entity lists its names does not matter, so both sides are sorted
        // before they are compared with the table.
        removed.sort();
        expected.sort();
        EXPECT_EQ(removed, expected);

        // Values of the kept-out attributes never appear under their own names, on insert or on update.
        for (const QString &name : c.removed) {
            // Just the string attributes get a value, since one text fits them all. Attributes of
            // other types are checked with whatever the insertion left in them.
            if (object->entity()->attribute(name)->type == platform::store::AttributeType::String)
                object->setValue(name, QStringLiteral("kept here"));
        }
        save(context);
        // Carried by the entity in a form of its own, under the same name.
        const QSet<QString> carried = {QStringLiteral("todoRepeatInterval"), QStringLiteral("alertInterval"),
                                       QStringLiteral("templateProperties"), QStringLiteral("privateImage")};
        const Record complete = CR::recordToInsert(object, privateZone());
        markUploaded(object);
        // All the held-back names are passed as changed, so an update that copied them by name
        // would show them here.
        const Record update = CR::recordToUpdate(object, c.removed);
        for (const QString &name : c.removed) {
            if (carried.contains(name))
                continue;
            EXPECT_FALSE(complete.hasField(name)) << name.toStdString();
            // The update is checked through changedKeys rather than hasField, because a field that
            // is being cleared appears in the changed keys without having a value.
            EXPECT_FALSE(update.changedKeys().contains(name)) << name.toStdString();
        }
    }
}

// ---- The contact's private picture ----

TEST_F(CloudRecordTest, PrivatePictureTravelsCompressedOnInsertAndWhenItChanged)
{
    auto *person = insert<Person>();
    const QImage picture = noiseImage(40, 30);
    // Stored as JPEG on purpose, so that the PNG that is sent cannot simply be the stored bytes
    // passed on.
    person->setValue(QStringLiteral("privateImage"), encode(picture, "JPEG"));
    save(context);

    const Record complete = CR::recordToInsert(person, privateZone());
    const QByteArray sent = complete.value(QStringLiteral("privateImage")).toBytes();
    // A small picture travels in its lossless form, not as the stored bytes.
    EXPECT_TRUE(isPng(sent));
    // JPEG loses detail, so the sent picture is compared with the decoded JPEG and not with the
    // original noise. Both sides are converted to one format because QImage equality also depends
    // on the format.
    EXPECT_EQ(QImage::fromData(sent).convertToFormat(QImage::Format_RGB32),
              QImage::fromData(encode(picture, "JPEG")).convertToFormat(QImage::Format_RGB32));

    markUploaded(person);
    // The picture is still set on the object here, but it was not named as changed, so the update
    // leaves it out.
    const Record nameOnly = CR::recordToUpdate(person, {QStringLiteral("firstName")});
    EXPECT_FALSE(nameOnly.changedKeys().contains(QStringLiteral("privateImage")));

    const Record pictureChanged = CR::recordToUpdate(person, {QStringLiteral("privateImage")});
    EXPECT_EQ(pictureChanged.changedKeys(),
              (QStringList{QStringLiteral("modifiedAt"), QStringLiteral("privateImage")}));
    EXPECT_TRUE(isPng(pictureChanged.value(QStringLiteral("privateImage")).toBytes()));

    person->setValue(QStringLiteral("privateImage"), QVariant());
    // A removed picture is sent as a cleared field: the key counts as changed, yet the record
    // holds no value for it. That is how an update tells removal from "not touched".
    const Record pictureRemoved = CR::recordToUpdate(person, {QStringLiteral("privateImage")});
    EXPECT_TRUE(pictureRemoved.changedKeys().contains(QStringLiteral("privateImage")));
    EXPECT_FALSE(pictureRemoved.hasField(QStringLiteral("privateImage")));

    auto *noPicture = insert<Person>();
    save(context);
    EXPECT_FALSE(CR::recordToInsert(noPicture, privateZone()).hasField(QStringLiteral("privateImage")));
}

// The three records are applied to one object in turn. The first two must leave the 4 by 4 picture
// alone, so the third is the first one that may replace it.
TEST_F(CloudRecordTest, ReceivedPrivatePictureReplacesTheLocalOneOnlyWhenItIsAPicture)
{
    auto *person = insert<Person>(other);
    const QByteArray local = encode(noiseImage(4, 4), "PNG");
    person->setValue(QStringLiteral("privateImage"), local);

    Record without = received(person);
    CR::fillManagedObjectWithCKRecord(person, without);
    EXPECT_EQ(person->value(QStringLiteral("privateImage")).toByteArray(), local);

    Record damaged = received(person);
    damaged.setValue(QStringLiteral("privateImage"), QByteArray("not a picture"));
    CR::fillManagedObjectWithCKRecord(person, damaged);
    EXPECT_EQ(person->value(QStringLiteral("privateImage")).toByteArray(), local);

    const QByteArray incoming = encode(noiseImage(6, 5), "PNG");
    Record with = received(person);
    with.setValue(QStringLiteral("privateImage"), incoming);
    CR::fillManagedObjectWithCKRecord(person, with);
    // The received bytes are stored exactly as they came, with no second round of compression.
    EXPECT_EQ(person->value(QStringLiteral("privateImage")).toByteArray(), incoming);
}

TEST(PersonPrivatePictureTest, SmallPictureIsSentLosslessInOneStep)
{
    int steps = 0;
    const std::optional<QByteArray> data =
        PersonPrivatePicture::generateCompressedImage(encode(noiseImage(50, 50), "PNG"), {}, &steps);
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(isPng(*data));
    EXPECT_EQ(steps, 1);
}

TEST(PersonPrivatePictureTest, LargePictureFallsBackToJpegWithinTheLimit)
{
    int steps = 0;
    const QImage large = noiseImage(1100, 1000); // about 3.3 MB of losslessly coded noise
    // The picture is passed as a QImage inside the variant, where the other tests pass encoded
    // bytes; both forms are accepted.
    const std::optional<QByteArray> data =
        PersonPrivatePicture::generateCompressedImage(QVariant::fromValue(large), {}, &steps);
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(isJpeg(*data));
    EXPECT_LE(data->size(), PersonPrivatePicture::MaxRecordPictureSize);
    // More than one step shows that the lossless attempt was made first and turned down for its
    // size.
    EXPECT_GT(steps, 1);
}

TEST(PersonPrivatePictureTest, CompressionEndsWhenNothingIsSmallEnough)
{
    QList<float> factors;
    QList<bool> lossless;
    // Records the settings of each attempt and returns one byte more than the limit, so every
    // attempt is refused and the loop has to end by itself.
    const PersonPrivatePicture::Encoder tooLarge = [&](const QImage &, bool isLossless, float factor) {
        lossless.append(isLossless);
        factors.append(factor);
        return QByteArray(int(PersonPrivatePicture::MaxRecordPictureSize) + 1, 'x');
    };
    int steps = 0;
    const std::optional<QByteArray> data =
        PersonPrivatePicture::generateCompressedImage(encode(noiseImage(8, 8), "PNG"), tooLarge, &steps);
    EXPECT_FALSE(data.has_value());
    EXPECT_EQ(steps, PersonPrivatePicture::MaxCompressionSteps);
    // One lossless attempt and ten JPEG attempts make eleven. This is an ASSERT because the lines
    // below index into both lists.
    ASSERT_EQ(factors.size(), 11);
    // Lossless first, then JPEG from 0.9 down to about 0, never below.
    EXPECT_TRUE(lossless[0]);
    for (int i = 1; i < factors.size(); ++i) {
        EXPECT_FALSE(lossless[i]);
        // Attempt 1 uses 0.9, attempt 2 uses 0.8, and attempt 10 arrives at 0. The tolerance
        // allows for float rounding on the way down.
        EXPECT_NEAR(factors[i], 1.0 - 0.1 * i, 1e-5);
        // This bound has no tolerance: a last factor that rounding had pushed slightly below zero
        // would pass the check above but fail here.
        EXPECT_GE(factors[i], 0.0f);
    }
}

TEST(PersonPrivatePictureTest, EmptyOrUnreadablePictureGivesNothing)
{
    // A null variant, an empty array and bytes that do not decode all give an empty optional, so a
    // caller needs one check for the three.
    EXPECT_FALSE(PersonPrivatePicture::generateCompressedImage(QVariant()).has_value());
    EXPECT_FALSE(PersonPrivatePicture::generateCompressedImage(QByteArray()).has_value());
    EXPECT_FALSE(PersonPrivatePicture::generateCompressedImage(QByteArray("garbage")).has_value());
}

// ---- Positions ----

TEST_F(CloudRecordTest, PositionTravelsAsOneLocationFieldWhenItChanged)
{
    for (const QString &entity : {QStringLiteral("PersonAddress"), QStringLiteral("Location")}) {
        SCOPED_TRACE(entity.toStdString());
        auto *place = dynamic_cast<NSManagedObjectQDBase *>(context->insertNewObject(entity));
        ASSERT_NE(place, nullptr);
        // Longitude is left unset, and the location field must then carry 0.0 for it: the record
        // holds (51.5, 0.0).
        place->setValue(QStringLiteral("latitude"), 51.5);
        save(context);
        const Record complete = CR::recordToInsert(place, privateZone());
        EXPECT_EQ(complete.value(QStringLiteral("locationObject")).toLocation(), CloudLocation(51.5, 0.0));

        markUploaded(place);
        // The two entities share no suitable text attribute here, so the test picks one that fits
        // the entity.
        const QString otherKey =
            entity == QLatin1String("Location") ? QStringLiteral("locationName") : QStringLiteral("street");
        place->setValue(otherKey, QStringLiteral("somewhere"));
        // Neither coordinate was named as changed, so the position stays out although the object
        // has one.
        EXPECT_FALSE(CR::recordToUpdate(place, {otherKey}).hasField(QStringLiteral("locationObject")));

        place->setValue(QStringLiteral("longitude"), -0.125);
        // Just the longitude changed, but the field holds both numbers, so the unchanged latitude
        // is sent along: (51.5, -0.125). Both values are exact in binary, so plain equality works.
        const Record moved = CR::recordToUpdate(place, {QStringLiteral("longitude")});
        EXPECT_EQ(moved.value(QStringLiteral("locationObject")).toLocation(), CloudLocation(51.5, -0.125));
        EXPECT_FALSE(moved.hasField(QStringLiteral("longitude")));

        auto *copy = dynamic_cast<NSManagedObjectQDBase *>(other->insertNewObject(entity));
        // An update is enough to place the copy, because the location field in it is complete.
        CR::fillManagedObjectWithCKRecord(copy, moved);
        EXPECT_DOUBLE_EQ(copy->value(QStringLiteral("latitude")).toDouble(), 51.5);
        EXPECT_DOUBLE_EQ(copy->value(QStringLiteral("longitude")).toDouble(), -0.125);
        // A record without the field puts the place at 0, 0.
        CR::fillManagedObjectWithCKRecord(copy, received(copy));
        EXPECT_DOUBLE_EQ(copy->value(QStringLiteral("latitude")).toDouble(), 0.0);
        EXPECT_DOUBLE_EQ(copy->value(QStringLiteral("longitude")).toDouble(), 0.0);
    }
}

// ---- Contact picture files ----

TEST_F(CloudRecordTest, PictureFileIsCarriedOnInsertOnNameChangeAndOnADateOnlyChange)
{
    ASSERT_FALSE(picturesFolder().isEmpty());
    const QString path = QDir(picturesFolder()).filePath(QStringLiteral("GUID-1.jpg"));
    writeFile(path, "picture bytes");
    auto *person = insert<Person>();
    auto *image = insert<PersonImage>();
    image->setValue(QStringLiteral("fullImageFileName"), QStringLiteral("GUID-1.jpg"));
    // The link is a precondition for sending the file; the last check of this test takes it away
    // again and the file is no longer carried.
    image->setRelatedObject(QStringLiteral("person"), person);
    save(context);

    const Record complete = CR::recordToInsert(image, privateZone());
    EXPECT_EQ(complete.value(QStringLiteral("fileAsset")).toAsset().localFilePath(), path);
    EXPECT_FALSE(complete.hasField(QStringLiteral("fullImage")));
    markUploaded(image);

    struct Case
    {
        const char *name;
        QStringList changedKeys;
        bool carriesFile;
    };
    // The file goes along when its name changed, or when modifiedAt is the single changed key. A
    // date next to some other key, such as `person`, does not count as a change of the file.
    const Case cases[] = {
        {"only the date", {QStringLiteral("modifiedAt")}, true},
        {"the name", {QStringLiteral("fullImageFileName"), QStringLiteral("modifiedAt")}, true},
        {"the date and another key", {QStringLiteral("modifiedAt"), QStringLiteral("person")}, false},
        {"another key", {QStringLiteral("person")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CR::recordToUpdate(image, c.changedKeys).hasField(QStringLiteral("fileAsset")), c.carriesFile);
    }

    // Without a contact, or without the file, there is nothing to carry.
    QFile::remove(path);
    EXPECT_FALSE(CR::recordToInsert(image, privateZone()).hasField(QStringLiteral("fileAsset")));
    // The file is put back before the link is cut, so the missing contact is the one thing that
    // can keep it out of the next record.
    writeFile(path, "picture bytes");
    image->setRelatedObject(QStringLiteral("person"), nullptr);
    EXPECT_FALSE(CR::recordToInsert(image, privateZone()).hasField(QStringLiteral("fileAsset")));
}

TEST_F(CloudRecordTest, ReceivedPictureFileReplacesTheLocalOneAndUnsafeNamesAreRefused)
{
    QTemporaryDir downloads;
    const QString assetPath = downloads.filePath(QStringLiteral("asset-1"));
    writeFile(assetPath, "new picture");
    const QString target = QDir(picturesFolder()).filePath(QStringLiteral("GUID-2.jpg"));
    writeFile(target, "old picture");

    auto *image = insert<PersonImage>(other);
    Record record = received(image);
    record.setValue(QStringLiteral("fullImageFileName"), QStringLiteral("GUID-2.jpg"));
    record.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(assetPath)));
    CR::fillManagedObjectWithCKRecord(image, record);
    EXPECT_EQ(readFile(target), QByteArray("new picture"));
    // The download is copied and not moved; the record further down uses the same asset file
    // again.
    EXPECT_EQ(readFile(assetPath), QByteArray("new picture"));

    // Without the asset the local file goes, so the missing-files list fetches it later.
    record.removeValue(QStringLiteral("fileAsset"));
    // The record still names the file but has no asset field, and this absence is what removes the
    // local copy. An asset whose file cannot be read is a different case and keeps it.
    CR::fillManagedObjectWithCKRecord(image, record);
    EXPECT_FALSE(QFile::exists(target));

    // A name that leads out of the pictures folder touches nothing.
    const QString outside = QDir(picturesFolder()).filePath(QStringLiteral("../outside.jpg"));
    // The file lies one level above the pictures folder. Its content must survive both halves of
    // the fill, the removal of an old file and the placing of the new one.
    writeFile(outside, "keep me");
    auto *evil = insert<PersonImage>(other);
    Record hostile = received(evil);
    hostile.setValue(QStringLiteral("fullImageFileName"), QStringLiteral("../outside.jpg"));
    hostile.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(assetPath)));
    CR::fillManagedObjectWithCKRecord(evil, hostile);
    EXPECT_EQ(readFile(outside), QByteArray("keep me"));
}

// ---- Attachment files ----

TEST_F(CloudRecordTest, AttachmentFileTravelsOnlyWithTheCompleteRecord)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // The path comes from the settings, the same call the receiving test uses to find where a file
    // was placed.
    const QString path = settings.pathForAttachmentWithName(QStringLiteral("report-1.pdf"));
    ASSERT_FALSE(path.isEmpty());
    writeFile(path, "pdf");
    auto *file = insert<FileAttachments>();
    file->setValue(QStringLiteral("fileName"), QStringLiteral("report-1.pdf"));
    save(context);

    EXPECT_EQ(CR::recordToInsert(file, privateZone()).value(QStringLiteral("fileAsset")).toAsset().localFilePath(),
              path);
    markUploaded(file);
    EXPECT_FALSE(CR::recordToUpdate(file, {QStringLiteral("fileName")}).hasField(QStringLiteral("fileAsset")));
    EXPECT_FALSE(CR::recordToUpdate(file, {QStringLiteral("modifiedAt")}).hasField(QStringLiteral("fileAsset")));
}

TEST_F(CloudRecordTest, ReceivedAttachmentFileIsPlacedUnderItsStoredName)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    QTemporaryDir downloads;
    const QString assetPath = downloads.filePath(QStringLiteral("asset-2"));
    writeFile(assetPath, "the contract");

    auto *file = insert<FileAttachments>(other);
    Record record = received(file);
    record.setValue(QStringLiteral("fileName"), QStringLiteral("contract-9.txt"));
    record.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(assetPath)));
    CR::fillManagedObjectWithCKRecord(file, record);
    const QString target = settings.pathForAttachmentWithName(QStringLiteral("contract-9.txt"));
    // The asset file is called asset-2, but the result is looked up by the fileName field, which
    // decides where the bytes go.
    EXPECT_EQ(readFile(target), QByteArray("the contract"));

    record.removeValue(QStringLiteral("fileAsset"));
    CR::fillManagedObjectWithCKRecord(file, record);
    EXPECT_FALSE(QFile::exists(target));

    // QDir::filePath joins the parts without resolving "..", so this path really leads to the
    // folder above the attachments.
    const QString outside =
        QDir(settings.localFileAttachmentsDirectoryURL().toLocalFile()).filePath(QStringLiteral("../data.plist.x"));
    writeFile(outside, "program data");
    auto *evil = insert<FileAttachments>(other);
    Record hostile = received(evil);
    hostile.setValue(QStringLiteral("fileName"), QStringLiteral("../data.plist.x"));
    hostile.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(assetPath)));
    CR::fillManagedObjectWithCKRecord(evil, hostile);
    EXPECT_EQ(readFile(outside), QByteArray("program data"));
}

// A received file takes its name only once its bytes are on the disk, and the name is put there before the
// step ends: a power cut right after never leaves an empty file where the record says its file is.
TEST_F(CloudRecordTest, AReceivedFileIsOnTheDiskBeforeItTakesItsName)
{
    QTemporaryDir downloads;
    const QString assetPath = downloads.filePath(QStringLiteral("asset-3"));
    writeFile(assetPath, "received bytes");
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    const QString picture = QDir(picturesFolder()).filePath(QStringLiteral("GUID-5.jpg"));
    writeFile(picture, "old picture");
    const QString attachment = settings.pathForAttachmentWithName(QStringLiteral("minutes-5.txt"));
    // One row overwrites an existing picture and the other creates an attachment, so both entities
    // and both starting states go through the same check.
    const struct {
        const char *name;
        QString target;
        std::function<void(const QString &asset)> receive;
    } rows[] = {
        {"a picture replacing the one here", picture,
         [&](const QString &asset) {
             auto *image = insert<PersonImage>(other);
             Record record = received(image);
             record.setValue(QStringLiteral("fullImageFileName"), QStringLiteral("GUID-5.jpg"));
             record.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(asset)));
             CR::fillManagedObjectWithCKRecord(image, record);
         }},
        {"a new attachment", attachment,
         [&](const QString &asset) {
             auto *file = insert<FileAttachments>(other);
             Record record = received(file);
             record.setValue(QStringLiteral("fileName"), QStringLiteral("minutes-5.txt"));
             record.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(asset)));
             CR::fillManagedObjectWithCKRecord(file, record);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // What reached the disk, and whether the target already held the received bytes then.
        QStringList synced;
        // Notes each synced path, plus whether the target already held the received bytes at that
        // moment. For the picture "before" means the old content was there, for the attachment
        // that there was no such content yet.
        platform::core::setDiskSyncWatcher([&](const QString &path) {
            synced << path + (readFile(row.target) == QByteArray("received bytes") ? QStringLiteral(" after")
                                                                                    : QStringLiteral(" before"));
        });
        row.receive(assetPath);
        // The watcher refers to `synced`, which ends with this round of the loop, so it has to be
        // taken out before then.
        platform::core::setDiskSyncWatcher(nullptr);
        EXPECT_EQ(readFile(row.target), QByteArray("received bytes"));
        // The expected trace has two steps. The bytes are synced under the target's name plus
        // ".incoming" while the target is still unchanged; then the folder is synced, with the
        // target already holding the new bytes. A sync left out, added or made in another order
        // changes the joined text.
        EXPECT_EQ(synced.join(QLatin1Char('|')).toStdString(),
                  (row.target + QStringLiteral(".incoming before|") + QFileInfo(row.target).absolutePath() +
                   QStringLiteral(" after"))
                      .toStdString());
    }
}

// A record naming a file whose download is missing keeps the local copy, for pictures and attachments alike.
TEST_F(CloudRecordTest, ARecordWhoseFileIsMissingKeepsTheLocalFile)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    QTemporaryDir downloads;
    const struct {
        const char *name;
        QString asset; // the asset's file, which is never written
    } assets[] = {
        {"a file that is not there", downloads.filePath(QStringLiteral("never-arrived"))},
        {"a folder, not a file", downloads.path()},
    };
    for (const auto &row : assets) {
        SCOPED_TRACE(row.name);
        const QString pictureTarget = QDir(picturesFolder()).filePath(QStringLiteral("GUID-7.jpg"));
        // Both local files are written anew in each round, so one row cannot pass or fail because
        // of what the other left behind.
        writeFile(pictureTarget, "good picture");
        auto *image = insert<PersonImage>(other);
        Record pictureRecord = received(image);
        pictureRecord.setValue(QStringLiteral("fullImageFileName"), QStringLiteral("GUID-7.jpg"));
        pictureRecord.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(row.asset)));
        CR::fillManagedObjectWithCKRecord(image, pictureRecord);
        EXPECT_EQ(readFile(pictureTarget), QByteArray("good picture"));

        const QString fileTarget = settings.pathForAttachmentWithName(QStringLiteral("notes-3.txt"));
        writeFile(fileTarget, "good notes");
        auto *file = insert<FileAttachments>(other);
        Record fileRecord = received(file);
        fileRecord.setValue(QStringLiteral("fileName"), QStringLiteral("notes-3.txt"));
        fileRecord.setValue(QStringLiteral("fileAsset"), Asset(QUrl::fromLocalFile(row.asset)));
        CR::fillManagedObjectWithCKRecord(file, fileRecord);
        EXPECT_EQ(readFile(fileTarget), QByteArray("good notes"));
    }
}

// ---- Archived values ----

TEST_F(CloudRecordTest, RepeatTravelsArchivedAndARepeatOfNoneRemovesTheField)
{
    auto *todo = insert<ToDo>();
    todo->setValue(QStringLiteral("todoRepeatInterval"), dayRepeat(7).toVariant());
    save(context);
    const Record complete = CR::recordToInsert(todo, privateZone());
    // The field is unarchived here directly, to show that it holds an archive of the components
    // and not just something the fill can read.
    const std::optional<QVariant> archived =
        KeyedArchive::unarchive(complete.value(QStringLiteral("todoRepeatInterval")).toBytes());
    ASSERT_TRUE(archived.has_value());
    EXPECT_EQ(archived->value<DateComponents>(), dayRepeat(7));

    markUploaded(todo);
    EXPECT_FALSE(CR::recordToUpdate(todo, {QStringLiteral("todoNote")})
                     .changedKeys()
                     .contains(QStringLiteral("todoRepeatInterval")));
    // Asked with hasField, because a changed key alone would also be true of a field being
    // cleared.
    EXPECT_TRUE(CR::recordToUpdate(todo, {QStringLiteral("todoRepeatInterval")})
                    .hasField(QStringLiteral("todoRepeatInterval")));

    // The null marker is a value that says "no repeat". It must act like a missing one: the update
    // clears the field, and a complete record leaves it out.
    todo->setValue(QStringLiteral("todoRepeatInterval"), platform::core::nullMarker());
    const Record none = CR::recordToUpdate(todo, {QStringLiteral("todoRepeatInterval")});
    EXPECT_TRUE(none.changedKeys().contains(QStringLiteral("todoRepeatInterval")));
    EXPECT_FALSE(none.hasField(QStringLiteral("todoRepeatInterval")));
    EXPECT_FALSE(CR::recordToInsert(todo, privateZone()).hasField(QStringLiteral("todoRepeatInterval")));

    // The receiver takes the field when present and keeps its own value otherwise, also when the field is
    // damaged.
    auto *copy = insert<ToDo>(other);
    // `complete` was built before the marker was set, so it still carries the seven-day repeat.
    CR::fillManagedObjectWithCKRecord(copy, complete);
    EXPECT_EQ(copy->value(QStringLiteral("todoRepeatInterval")).value<DateComponents>(), dayRepeat(7));
    // An absent field keeps the seven days here, whereas a place without its location field is put
    // back to 0, 0. A cleared repeat therefore does not reset the receiver's value.
    CR::fillManagedObjectWithCKRecord(copy, received(copy));
    EXPECT_EQ(copy->value(QStringLiteral("todoRepeatInterval")).value<DateComponents>(), dayRepeat(7));
    Record damaged = received(copy);
    damaged.setValue(QStringLiteral("todoRepeatInterval"), QByteArray("QDKA\x01\x00\xff"));
    CR::fillManagedObjectWithCKRecord(copy, damaged);
    EXPECT_EQ(copy->value(QStringLiteral("todoRepeatInterval")).value<DateComponents>(), dayRepeat(7));
}

TEST_F(CloudRecordTest, AlertOffsetAndTemplatePropertiesTravelArchived)
{
    DateComponents fifteenBefore;
    // A negative offset must come through the archive with its sign intact.
    fifteenBefore.setMinute(-15);
    auto *alert = insert<ToDoAlert>();
    alert->setValue(QStringLiteral("alertInterval"), fifteenBefore.toVariant());
    alert->setValue(QStringLiteral("alertIdentifier"), QStringLiteral("local only"));
    // Unlike alertIdentifier, this attribute is not held back, so it travels as an ordinary field
    // under its own name.
    alert->setValue(QStringLiteral("localNotification"), QStringLiteral("N-1"));
    // The nested empty map is there to be kept: the comparison of the copies fails if archiving
    // drops the key or turns its value into null.
    const QVariantMap properties{{QStringLiteral("Text"), QStringLiteral("Hello")},
                                 {QStringLiteral("SubjectMapping"), QVariantMap()}};
    auto *templ = insert<EmailTemplate>();
    templ->setValue(QStringLiteral("templateProperties"), properties);
    save(context);

    const Record alertRecord = CR::recordToInsert(alert, privateZone());
    EXPECT_FALSE(alertRecord.hasField(QStringLiteral("alertIdentifier")));
    EXPECT_EQ(alertRecord.value(QStringLiteral("localNotification")).toString(), QStringLiteral("N-1"));
    const Record templateRecord = CR::recordToInsert(templ, privateZone());

    auto *alertCopy = insert<ToDoAlert>(other);
    CR::fillManagedObjectWithCKRecord(alertCopy, alertRecord);
    EXPECT_EQ(alertCopy->value(QStringLiteral("alertInterval")).value<DateComponents>(), fifteenBefore);
    auto *templateCopy = insert<EmailTemplate>(other);
    CR::fillManagedObjectWithCKRecord(templateCopy, templateRecord);
    EXPECT_EQ(templateCopy->value(QStringLiteral("templateProperties")).toMap(), properties);

    // A template whose properties were emptied removes the field; the receiver keeps its own then.
    markUploaded(templ);
    // A null variant clears the field in the same way the null marker does for the repeat: the key
    // is changed and there is no value.
    templ->setValue(QStringLiteral("templateProperties"), QVariant());
    const Record emptied = CR::recordToUpdate(templ, {QStringLiteral("templateProperties")});
    EXPECT_TRUE(emptied.changedKeys().contains(QStringLiteral("templateProperties")));
    EXPECT_FALSE(emptied.hasField(QStringLiteral("templateProperties")));
    // The record filled in here has no templateProperties field, just as the emptied update has
    // none, and the copy keeps the map it took from the first record.
    CR::fillManagedObjectWithCKRecord(templateCopy, received(templateCopy));
    EXPECT_EQ(templateCopy->value(QStringLiteral("templateProperties")).toMap(), properties);
}
