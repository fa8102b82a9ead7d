// A contact's picture as the user sees it: in its row of the contacts list, above its page and on its Info
// page, for a contact whose picture lives in its address-book card.

#include "RoadsFixture.h"

#include "platform/ui/FilePanel.h"

#include <QDialog>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

using namespace roads;

namespace {

// A card another program wrote, with a blue picture (or none).
QByteArray card(const QString &uid, const QString &first, const QString &last, bool withPicture)
{
    QByteArray text = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid.toUtf8() + "\r\nN:" + last.toUtf8() + ";" +
                      first.toUtf8() + ";;;\r\nFN:" + first.toUtf8() + " " + last.toUtf8() + "\r\n";
    if (withPicture)
        text += "PHOTO:data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAD0lEQVR42mNgYPgPRmAKABf2A/"
                "3HkIu0AAAAAElFTkSuQmCC\r\n";
    return text + "REV:20991231T000000Z\r\nEND:VCARD\r\n";
}

class ContactPicturesRoadsTest : public AddressBookRoadTest
{
protected:
    void TearDown() override
    {
        platform::ui::FilePanelPresenter::shared().clearAnswers();
        AddressBookRoadTest::TearDown();
    }

    static QColor middleOf(const QImage &image)
    {
        return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
    }

    // The colour in the middle of a picture label; invalid when it shows none.
    static QColor labelColour(QLabel *label)
    {
        return label && !label->pixmap().isNull() ? middleOf(label->pixmap().toImage()) : QColor();
    }

    // The colour in the middle of the picture drawn at the start of `name`'s row in the contacts list.
    QColor rowColour(const QString &name)
    {
        QAbstractItemView *list = contactsList();
        const QModelIndex index = rowWithText(list, name);
        if (!index.isValid())
            return {};
        const QRect row = list->visualRect(index);
        const QImage drawn = list->viewport()->grab().toImage();
        // The picture is 36 points wide and starts 8 points into the row.
        const qreal ratio = drawn.devicePixelRatio();
        return drawn.pixelColor(QPoint(8 + 18, row.center().y()) * ratio);
    }

    QColor headerColour() { return labelColour(widgetNamed<QLabel>(QStringLiteral("Contact picture"), window())); }
    QColor infoColour() { return labelColour(widgetNamed<QLabel>(QStringLiteral("Info page picture"), window())); }

    // Info, Edit, "Change picture" with a picture of one colour, Done: as the user changes a picture.
    void changePictureTo(const QString &name, Qt::GlobalColor colour)
    {
        clickRow(contactsList(), name);
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        const QString file = pictureFile(colour);
        ASSERT_FALSE(file.isEmpty());
        platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(file));
        click(widgetNamed<QPushButton>(QStringLiteral("Picture\u2026")));
        settle();
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        settle();
    }

    static QString pictureFile(Qt::GlobalColor colour)
    {
        const QString file = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("picture-%1.png").arg(int(colour)));
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(colour);
        return image.save(file) ? file : QString();
    }

    // The toolbar's Add, "Create Contact", a picture chosen in the sheet and the first name typed, then Add.
    void addContactWithPicture(const QString &first, Qt::GlobalColor colour)
    {
        click(toolbarAddButton(window()));
        choosePoppedUpItem(QStringLiteral("Create Contact"));
        platform::ui::Sheet *sheet = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, LongWaitMs));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        platform::ui::FilePanelPresenter::shared().setNextAnswer(
            platform::ui::FilePanelAnswer::choose(pictureFile(colour)));
        click(widgetNamed<QPushButton>(QStringLiteral("Picture\u2026"), sheet));
        settle();
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("First name"), sheet), first);
        QPushButton *add = nullptr;
        for (QWidget *widget : widgetsNamed(QStringLiteral("Add"), sheet))
            if (auto *button = qobject_cast<QPushButton *>(widget))
                add = button;
        ASSERT_NE(add, nullptr);
        click(add);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, LongWaitMs));
    }

    // The row, the header above the page and the Info page all show `colour` for the selected `name`.
    void expectShownEverywhere(const QString &name, const QColor &colour)
    {
        SCOPED_TRACE(name.toStdString());
        clickRow(contactsList(), name);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowColour(name) == colour; }, LongWaitMs))
            << "row " << rowColour(name).name().toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return headerColour() == colour; }, LongWaitMs))
            << "header " << headerColour().name().toStdString();
        // The Info page shows the picture above its fields while they are edited.
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        EXPECT_TRUE(QTest::qWaitFor([&] { return infoColour() == colour; }, LongWaitMs))
            << "Info page " << infoColour().name().toStdString();
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        settle();
    }
};

// A picture chosen for a contact in the address book shows at once in its list row, above its page and on
// its Info page; a second one replaces it there, and after a restart the card's picture is what they show.
TEST_F(ContactPicturesRoadsTest, ACardsPictureShowsInTheListTheHeaderAndTheInfoPageAndAfterARestart)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    addContactThroughTheSheet(QStringLiteral("Jose"), QStringLiteral("Ruiz"));
    ASSERT_TRUE(listShows(QStringLiteral("Zoe Quill")));
    ASSERT_TRUE(listShows(QStringLiteral("Jose Ruiz")));

    changePictureTo(QStringLiteral("Zoe Quill"), Qt::green);
    expectShownEverywhere(QStringLiteral("Zoe Quill"), QColor(Qt::green));
    changePictureTo(QStringLiteral("Zoe Quill"), Qt::blue);
    expectShownEverywhere(QStringLiteral("Zoe Quill"), QColor(Qt::blue));
    changePictureTo(QStringLiteral("Jose Ruiz"), Qt::red);
    expectShownEverywhere(QStringLiteral("Jose Ruiz"), QColor(Qt::red));
    // Each contact keeps its own.
    EXPECT_EQ(rowColour(QStringLiteral("Zoe Quill")), QColor(Qt::blue));
    // A picture chosen in the Add sheet shows as soon as the contact is added.
    addContactWithPicture(QStringLiteral("Pia"), Qt::yellow);
    ASSERT_TRUE(listShows(QStringLiteral("Pia")));
    expectShownEverywhere(QStringLiteral("Pia"), QColor(Qt::yellow));

    quitThroughTheMenu();
    start();
    ASSERT_TRUE(listShows(QStringLiteral("Zoe Quill")));
    expectShownEverywhere(QStringLiteral("Zoe Quill"), QColor(Qt::blue));
    expectShownEverywhere(QStringLiteral("Jose Ruiz"), QColor(Qt::red));
    expectShownEverywhere(QStringLiteral("Pia"), QColor(Qt::yellow));
}

// Import Contacts: a search without the accent finds the person with it, each row shows the card's
// picture (or the default one), and the imported contact shows the card's picture in the list and above
// its page, with the list counting "1 contact".
TEST_F(ContactPicturesRoadsTest, ImportContactsFindsAccentedNamesAndBringsTheirPictures)
{
    writeAsAnotherProgram(collection() + QStringLiteral("/zoe.vcf"),
                          card(QStringLiteral("zoe-q"), QStringLiteral("Zoë"), QStringLiteral("Quill"), true));
    writeAsAnotherProgram(collection() + QStringLiteral("/bob.vcf"),
                          card(QStringLiteral("bob-b"), QStringLiteral("Bob"), QStringLiteral("Brown"), false));
    start();
    click(toolbarAddButton());
    choosePoppedUpItem(QStringLiteral("Import Contacts"));
    QDialog *dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (dialog = qobject_cast<QDialog *>(widgetsNamed(QStringLiteral("Import Contacts")).value(0))); },
        LongWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto *offered = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts to import"), dialog);
    ASSERT_NE(offered, nullptr);
    const auto rowPicture = [&](const QString &name) {
        const QModelIndex row = rowWithText(offered, name);
        return row.isValid() ? middleOf(row.data(Qt::DecorationRole).value<QIcon>().pixmap(36, 36).toImage()) : QColor();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowPicture(QStringLiteral("Zoë Quill")) == QColor(Qt::blue); }, LongWaitMs))
        << rowPicture(QStringLiteral("Zoë Quill")).name().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowPicture(QStringLiteral("Bob Brown")).isValid(); }, LongWaitMs))
        << "the default picture";
    EXPECT_NE(rowPicture(QStringLiteral("Bob Brown")), QColor(Qt::blue));

    auto *search = widgetNamed<QLineEdit>(QStringLiteral("Search contacts to import"), dialog);
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search, QStringLiteral("zoe"));
    settle();
    EXPECT_EQ(rowTexts(offered), (QStringList{QStringLiteral("Z"), QStringLiteral("Zoë Quill")}));

    clickRow(offered, QStringLiteral("Zoë Quill"));
    click(widgetNamed<QPushButton>(QStringLiteral("Import"), dialog));
    ASSERT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Import Contacts")).isEmpty(); }, LongWaitMs));
    ASSERT_TRUE(listShows(QStringLiteral("Zoë Quill"))) << rowTexts(contactsList()).join('|').toStdString();
    EXPECT_TRUE(rowTexts(contactsList()).contains(QStringLiteral("1 contact")))
        << rowTexts(contactsList()).join('|').toStdString();
    clickRow(contactsList(), QStringLiteral("Zoë Quill"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowColour(QStringLiteral("Zoë Quill")) == QColor(Qt::blue); }, LongWaitMs))
        << "row " << rowColour(QStringLiteral("Zoë Quill")).name().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return headerColour() == QColor(Qt::blue); }, LongWaitMs))
        << "header " << headerColour().name().toStdString();
}

} // namespace
