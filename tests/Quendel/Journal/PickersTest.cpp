/*
 * Checks the pickers for list items, pin colours, titles and locations by calling their action
 * methods directly, without showing a window. What a user would see is read from the table model's
 * roles or the pickers' accessors, and choices are collected by recording delegates. The plain
 * item lists need no store; the other pickers take their entries from records saved in the
 * fixture's context.
 */
#include "JournalFixture.h"

#include "Mac/Shell/CustomNSTableView.h"
#include "Mac/Journal/LocationsPickerViewControllerMac.h"
#include "Mac/Journal/SelectItemPickerViewController.h"
#include "Mac/Journal/TitlesPickerViewControllerMac.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

using namespace journal_test;

namespace {

// Stores the chosen row first and the picker's tag second, so (2, 1) means row 2 of the picker
// with tag 1.
struct ItemChoices : SelectItemDelegate
{
    QList<std::pair<quint64, qint64>> reported;
    void selectedItemFromList(quint64 index, qint64 tag) override { reported.append({index, tag}); }
};

// A null location is recorded like any other choice, since it stands for taking the current
// location away. Requests for a new location are counted apart.
struct LocationChoices : LocationPickerDelegate
{
    QList<Location *> chosen;
    int addRequests = 0;
    void selectedLocationItem(Location *location) override { chosen.append(location); }
    void selectedAddNewLocation() override { ++addRequests; }
};

} // namespace

// The picker starts with row 1 as the current choice. Clicking that row changes nothing and stays
// silent, while Enter on it confirms it and has to report.
TEST(SelectItemPicker, TheCurrentChoiceReportsOnlyFromTheKeyboard)
{
    SelectItemPickerViewController picker({QStringLiteral("None"), QStringLiteral("Daily"), QStringLiteral("Weekly")},
                                          1, 1);
    ItemChoices choices;
    picker.setDelegate(&choices);
    EXPECT_FALSE(picker.isCheckedRow(0));
    EXPECT_TRUE(picker.isCheckedRow(1));

    picker.singleAction(1);
    // Row -1 stands for a click that hit no row.
    picker.singleAction(-1);
    EXPECT_TRUE(choices.reported.isEmpty());
    picker.singleAction(2);
    ASSERT_EQ(choices.reported.size(), 1);
    EXPECT_EQ(choices.reported.first(), (std::pair<quint64, qint64>(2, 1)));

    picker.tableView()->selectRow(1);
    picker.enterKeyWasPressed();
    ASSERT_EQ(choices.reported.size(), 2);
    EXPECT_EQ(choices.reported.last(), (std::pair<quint64, qint64>(1, 1)));
}

namespace {

// How many pixels of the picture are drawn (not transparent).
int inkOf(const QPixmap &pixmap)
{
    // Any alpha above zero counts, so the soft edges of a drawn mark are included and only a fully
    // blank picture gives 0.
    const QImage image = pixmap.toImage();
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
    return ink;
}

} // namespace

TEST(SelectItemPicker, TheRepeatAndAlertListsMarkTheCurrentChoiceWithACheckMarkAndNoBoxes)
{
    // The same list is checked under both tags, with row 2 as the current choice each time.
    for (qint64 tag : {1, 2}) {
        SelectItemPickerViewController picker({QStringLiteral("None"), QStringLiteral("Every Day"),
                                               QStringLiteral("Every Week")},
                                              2, tag);
        QAbstractItemModel *model = picker.tableView()->model();
        QList<int> ink;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            // A check indicator is what the style drew as a box before every entry.
            EXPECT_FALSE(index.data(Qt::CheckStateRole).isValid()) << tag << " row " << row;
            const QPixmap mark = index.data(Qt::DecorationRole).value<QPixmap>();
            ASSERT_FALSE(mark.isNull()) << "every row keeps the room of the mark, so the texts line up";
            ink << inkOf(mark);
        }
        EXPECT_EQ(ink.at(0), 0);
        EXPECT_EQ(ink.at(1), 0);
        // Asks for more than 10 drawn pixels, so a stray dot does not pass for a check mark.
        EXPECT_GT(ink.at(2), 10) << "the current choice carries the check mark";
        EXPECT_EQ(model->index(2, 0).data(Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Current choice"));
        EXPECT_TRUE(picker.isCheckedRow(2));
        EXPECT_EQ(picker.objectName(), QStringLiteral("SelectItemPickerViewController"));
    }
}

TEST_F(JournalStoreTest, ThePinColourPickerShowsEachColoursNameWithAPinInThatColour)
{
    // Creates the colour field when there is none, so the list fetched below has entries to work
    // with.
    FormFields *field = FormFields::createPinColorFieldIfNoneExistsWithContext(context.get(), true);
    ASSERT_NE(field, nullptr);
    save();
    QList<FormFieldsList *> colours = FormFields::fetchFormFieldListForPinColorWithMOC(context.get());
    ASSERT_GE(colours.size(), 2);
    // One entry gets a readable colour and the next a text that is none, to see both the normal
    // pin and the fallback.
    colours.first()->setFieldListAlternateValue(QStringLiteral("#FF0000"));
    colours.at(1)->setFieldListAlternateValue(QStringLiteral("not a colour"));

    // This constructor takes the records and the current row but no tag; the picker sets its own
    // tag and object name.
    SelectItemPickerViewController picker(colours, 0);
    ItemChoices choices;
    picker.setDelegate(&choices);
    EXPECT_EQ(picker.objectName(), QStringLiteral("PinColorSelectionViewController"));
    EXPECT_EQ(picker.identificationTag(), SelectItemPickerViewController::PinColorTag);
    QAbstractItemModel *model = picker.tableView()->model();
    ASSERT_EQ(model->rowCount(), colours.size());
    // Finds the pin's colour as the most frequent one in the right half of the picture. Only fully
    // opaque pixels count, which leaves out blended edges, and white is skipped.
    const auto pinColourOf = [&](int row) {
        const QImage image = model->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
        // The pin's head is in the right part of the picture, after the check mark.
        QMap<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = image.width() / 2; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() == 255 && image.pixelColor(x, y) != QColor(Qt::white))
                    ++counts[image.pixel(x, y)];
        // Zero can mean "none yet" because every counted pixel is opaque and so has a value other
        // than 0.
        QRgb most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (!most || it.value() > counts.value(most))
                most = it.key();
        return QColor(most);
    };
    for (int row = 0; row < colours.size(); ++row)
        EXPECT_EQ(model->index(row, 0).data().toString(), colours.at(row)->title()) << row;
    EXPECT_EQ(pinColourOf(0), QColor(Qt::red));
    EXPECT_EQ(pinColourOf(1), QColor(0x2e, 0xa0, 0x43)) << "a colour text that names no colour gives the standard pin";
    EXPECT_TRUE(picker.isCheckedRow(0));

    picker.singleAction(1);
    ASSERT_EQ(choices.reported.size(), 1);
    // Row 1 is reported together with the picker's own tag.
    EXPECT_EQ(choices.reported.first(), (std::pair<quint64, qint64>(1, 3)));
}

TEST_F(JournalStoreTest, TheTitlesPickerListsTitlesInOrderAndMeasuresItsList)
{
    // Built before there are any titles; 30 is the height of the popover with an empty list.
    TitlesPickerViewControllerMac empty(LogTitle::EntityName, context, nullptr);
    EXPECT_EQ(empty.heightForPopover(), 30);

    // Inserted in reverse, so "title 0" comes first only if the picker sorts by the stored order.
    for (int order : {1, 0})
        LogTitle::createNewLogTitleWithText(QStringLiteral("title %1").arg(order), order, context.get());
    save();
    TitlesPickerViewControllerMac picker(LogTitle::EntityName, context, nullptr);
    ASSERT_EQ(picker.arrangedObjects().size(), 2);
    EXPECT_EQ(static_cast<LogTitle *>(picker.arrangedObjects().at(0))->title(), QStringLiteral("title 0"));
    EXPECT_GT(picker.heightForPopover(), 30);

    // Leaving the new-title field empty makes nothing.
    picker.controlTextShouldEndEditing();
    EXPECT_EQ(picker.arrangedObjects().size(), 2);
}

TEST_F(JournalStoreTest, TheLocationsPickerShowsNamesAddressesAndItsButtons)
{
    {
        LocationsPickerViewControllerMac picker(context, nullptr);
        // isHidden() tells whether the label itself was hidden, so it works although the picker is
        // never shown. With no locations the label appears, and with no current location there is
        // nothing to remove.
        EXPECT_FALSE(picker.emptyLabel()->isHidden());
        EXPECT_TRUE(picker.removeButton()->isHidden());
    }
    auto *named = context->insertNewObject<Location>(Location::EntityName);
    named->setLocationName(QStringLiteral("Harbour"));
    named->setLocationAddress(QStringLiteral("1 Quay Street"));
    named->setDisplayOrder(0);
    // Has neither name nor address: the name falls back to a placeholder, while the address stays
    // empty.
    auto *unnamed = context->insertNewObject<Location>(Location::EntityName);
    unnamed->setDisplayOrder(1);
    save();

    LocationsPickerViewControllerMac picker(context, named);
    LocationChoices choices;
    picker.setLocationDelegate(&choices);
    EXPECT_TRUE(picker.emptyLabel()->isHidden());
    EXPECT_FALSE(picker.removeButton()->isHidden());
    EXPECT_EQ(picker.nameTextForRow(0), QStringLiteral("Harbour"));
    EXPECT_EQ(picker.addressTextForRow(0), QStringLiteral("1 Quay Street"));
    EXPECT_EQ(picker.nameTextForRow(1), QStringLiteral("<no name>"));
    EXPECT_TRUE(picker.addressTextForRow(1).isEmpty());

    // Row 1 is the unnamed location. The remove button then reports a null one, and the button for
    // a new location only raises addRequests, so chosen ends with two entries.
    picker.singleAction(1);
    picker.removeButtonPressed();
    picker.newLocationButtonClicked();
    ASSERT_EQ(choices.chosen.size(), 2);
    EXPECT_EQ(choices.chosen.at(0), unnamed);
    EXPECT_EQ(choices.chosen.at(1), nullptr);
    EXPECT_EQ(choices.addRequests, 1);
}
