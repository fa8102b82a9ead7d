// Cards written by other programs, as a user brings them in: a vCard file imported through the File menu,
// cards of the address-book folder offered by Import Contacts, and a damaged card that an edit must never
// rewrite.

#include "RoadsFixture.h"

#include "platform/ui/FilePanel.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>

using namespace roads;

namespace {

// A 4.0 card named by its formatted name alone, with a blue picture.
const QByteArray formattedNameOnlyCard = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:road-fn-only\r\nFN:Tove Tern\r\n"
                                         "PHOTO:data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAA"
                                         "AD0lEQVR42mNgYPgPRmAKABf2A/3HkIu0AAAAAElFTkSuQmCC\r\n"
                                         "REV:20991231T000000Z\r\nEND:VCARD\r\n";

class CardFilesRoadsTest : public AddressBookRoadTest
{
protected:
    // The colour in the middle of the picture above the selected contact's page; invalid when none is shown.
    QColor pagePictureColour()
    {
        auto *picture = widgetNamed<QLabel>(QStringLiteral("Contact picture"), window());
        if (!picture || picture->pixmap().isNull())
            return {};
        const QImage image = picture->pixmap().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }

    // The contact's page, Info tab, as the user opens it from the list.
    void openInfoOf(const QString &name)
    {
        clickRow(contactsList(), name);
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    }

    // Add > Import Contacts: the window, once on show.
    QDialog *openImportContacts()
    {
        click(toolbarAddButton());
        choosePoppedUpItem(QStringLiteral("Import Contacts"));
        QDialog *dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return (dialog = qobject_cast<QDialog *>(widgetsNamed(QStringLiteral("Import Contacts")).value(0))); },
            5000));
        if (dialog) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
        }
        return dialog;
    }

    // Picks the row `name` of the Import Contacts window and imports it.
    void importFromTheWindow(QDialog *dialog, const QString &name)
    {
        auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts to import"), dialog);
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(rowWithText(list, name).isValid()) << rowTexts(list).join('|').toStdString();
        clickRow(list, name);
        click(widgetNamed<QPushButton>(QStringLiteral("Import"), dialog));
        ASSERT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Import Contacts")).isEmpty(); }, 5000));
        ASSERT_TRUE(listShows(name)) << rowTexts(contactsList()).join('|').toStdString();
    }
};

// File > Import vCard File… with a 3.0 card holding a picture and a 4.0 card named by FN alone: both
// contacts come in under their names and their page shows each one's own picture, kept here only or
// written into the contact's new address-book card.
TEST_F(CardFilesRoadsTest, AVCardFilesPicturesAndFormattedNamesComeIn)
{
    struct Case
    {
        const char *name;
        int answer; // the import question's button
    };
    const QList<Case> cases = {
        {"private contacts", 0},
        {"public contacts", 2},
    };
    const QString file = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("pictures.vcf"));
    const QByteArray cards = contactsFixture(QStringLiteral("import-photos.vcf"));
    ASSERT_FALSE(cards.isEmpty());
    writeAsAnotherProgram(file, cards);
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(file));
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(c.answer));
        chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Import vCard File…"));
        ASSERT_TRUE(listShows(QStringLiteral("Rosa Red"))) << rowTexts(contactsList()).join('|').toStdString();
        ASSERT_TRUE(listShows(QStringLiteral("Gwen Green"))) << rowTexts(contactsList()).join('|').toStdString();
        openInfoOf(QStringLiteral("Rosa Red"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return pagePictureColour() == QColor(Qt::red); }, 3000))
            << pagePictureColour().name().toStdString();
        openInfoOf(QStringLiteral("Gwen Green"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return pagePictureColour() == QColor(Qt::green); }, 3000))
            << pagePictureColour().name().toStdString();

        // The next case starts from an empty list.
        for (const QString &name : {QStringLiteral("Rosa Red"), QStringLiteral("Gwen Green")}) {
            // Delete acts on the list that holds the keyboard; a contact page still loading may take it
            // from the list right after the click, as a person would see, who then clicks the row again.
            for (int attempt = 0; attempt < 3; ++attempt) {
                clickRow(contactsList(), name);
                if (QTest::qWaitFor([&] {
                        QAction *item = menuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
                        return item && item->isEnabled();
                    }, 2000))
                    break;
            }
            platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
            chooseMenuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), name).isValid(); }, 5000));
        }
    }
}

// File > Import vCard File… with a card that names its person by one word only and carries a birthday, a
// job title and a picture: as a private contact it comes in under that word, and its Info page shows the
// birthday, the job title and the picture, also after a restart.
TEST_F(CardFilesRoadsTest, AVCardFilesOneWordNameBirthdayJobTitleAndPictureStay)
{
    const QString file = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("cher.vcf"));
    writeAsAnotherProgram(file, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:road-cher\r\nFN:Cher\r\nN:;;;;\r\n"
                                "BDAY:1946-05-20\r\nTITLE:Singer\r\n"
                                "PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAD0lEQVR42"
                                "mNgYPgPRmAKABf2A/3HkIu0AAAAAElFTkSuQmCC\r\nEND:VCARD\r\n");
    start();
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(file));
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Import vCard File…"));
    ASSERT_TRUE(listShows(QStringLiteral("Cher"))) << rowTexts(contactsList()).join('|').toStdString();
    const auto fieldShows = [&](const QString &text) {
        for (QLineEdit *field : window()->findChildren<QLineEdit *>())
            if (field->isVisible() && field->text() == text)
                return true;
        return false;
    };
    const QString birthday = QLocale().toString(QDate(1946, 5, 20), QStringLiteral("MMM d, yyyy"));
    const auto expectInfoPage = [&] {
        openInfoOf(QStringLiteral("Cher"));
        auto *birthdayButton = widgetNamed<QPushButton>(QStringLiteral("Birthday"));
        ASSERT_NE(birthdayButton, nullptr);
        EXPECT_EQ(birthdayButton->text(), birthday);
        EXPECT_TRUE(fieldShows(QStringLiteral("Singer")));
        EXPECT_TRUE(QTest::qWaitFor([&] { return pagePictureColour() == QColor(Qt::blue); }, 3000))
            << pagePictureColour().name().toStdString();
    };
    {
        SCOPED_TRACE("after the import");
        expectInfoPage();
    }
    quitThroughTheMenu();
    start();
    ASSERT_TRUE(listShows(QStringLiteral("Cher")));
    {
        SCOPED_TRACE("after a restart");
        expectInfoPage();
    }
}

// A 4.0 card in the address-book folder with FN and no N is offered by Import Contacts under that name
// and comes in under it.
TEST_F(CardFilesRoadsTest, ImportContactsOffersACardNamedByFormattedNameAlone)
{
    writeAsAnotherProgram(collection() + QStringLiteral("/tove.vcf"), formattedNameOnlyCard);
    start();
    QDialog *dialog = openImportContacts();
    ASSERT_NE(dialog, nullptr);
    importFromTheWindow(dialog, QStringLiteral("Tove Tern"));
    openInfoOf(QStringLiteral("Tove Tern"));
    bool named = false;
    for (QLabel *label : window()->findChildren<QLabel *>())
        named = named || (label->isVisible() && label->text() == QLatin1String("Tove Tern"));
    EXPECT_TRUE(named);
}

// A card with a stray byte after its first END:VCARD cannot be read whole. Imported and then edited on its
// page, it stays on disk byte for byte as its writer left it, and the user is told, by the card's file name,
// that the change did not reach the address book.
TEST_F(CardFilesRoadsTest, AnEditNeverRewritesACardThatCouldNotBeReadWhole)
{
    const QString path = collection() + QStringLiteral("/x1.vcf");
    const QByteArray damaged = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x1\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\n"
                               "END:VCARD\xE4\r\nNOTE:after\r\nEND:VCARD\r\n";
    writeAsAnotherProgram(path, damaged);
    start();
    QDialog *dialog = openImportContacts();
    ASSERT_NE(dialog, nullptr);
    importFromTheWindow(dialog, QStringLiteral("Jane Doe"));

    openInfoOf(QStringLiteral("Jane Doe"));
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Company"), window()), QStringLiteral("Acme Ltd"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));

    const auto toldAboutTheCard = [] {
        int count = 0;
        for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts())
            count += alert.spec.messageText == QLatin1String("Change Not Saved in the Address Book") &&
                     alert.spec.informativeText.contains(QString::fromUtf8("\u201cx1.vcf\u201d")) &&
                     alert.spec.informativeText.contains(QLatin1String("Jane Doe"));
        return count;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return toldAboutTheCard() > 0; }, 5000));
    // Long enough for the write-back and the rescan that follows it.
    QTest::qWait(3000);
    EXPECT_EQ(toldAboutTheCard(), 1);
    EXPECT_EQ(readFile(path), damaged);
    // The edit stays in the program: the page names the company.
    bool shown = false;
    for (QLabel *label : window()->findChildren<QLabel *>())
        shown = shown || (label->isVisible() && label->text() == QLatin1String("Acme Ltd"));
    for (QLineEdit *field : window()->findChildren<QLineEdit *>())
        shown = shown || (field->isVisible() && field->text() == QLatin1String("Acme Ltd"));
    EXPECT_TRUE(shown);
}

} // namespace
