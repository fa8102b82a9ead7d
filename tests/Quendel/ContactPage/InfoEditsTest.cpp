// The Info page's edits of one kind of detail each: labels, country, picture, privacy and birthday, and
// its copy and context menu.

#include "ContactPageFixture.h"

#include "Mac/ContactPage/ContactInfoTableCellViewMac.h"
#include "Mac/ContactPage/CountrySelectionViewControllerMac.h"
#include "Mac/Shell/CustomNSOutlineView.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/ui/FilePanel.h"
#include "platform/ui/Popover.h"

#include <QBuffer>
#include <QCalendarWidget>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QListWidget>
#include <QMenu>
#include <QTemporaryDir>
#include <QLocale>
#include <QTest>
#include <QToolButton>

using namespace quendel::test;
using namespace contact_info;
namespace ab = platform::contacts;

namespace {

// Appends each country handed over, so the size of the list tells how often that happened and its
// order which came first.
class RecordingCountryDelegate : public CountrySelectionDelegate
{
public:
    void changedCountryWithNewCountry(const QString &country) override { chosen << country; }
    QStringList chosen;
};

// Plays the part of the page's host. Calls are kept with their numbers, while list updates carry
// no argument and are just counted.
class RecordingHost : public ContactPageDelegate
{
public:
    KeyDelegateKinds keyDelegateKinds() const override { return KeyDelegateKind::MacContactsViewController; }
    void makeCallUsingNumber(const QString &number) override { calls << number; }
    void contactUpdateListView() override { ++listUpdates; }
    QStringList calls;
    int listUpdates = 0;
};

class InfoEditsTest : public ContactPageTest
{
protected:
    // The bridges and the file panel's presenter are shared between tests. The base class clears
    // the alert answers but not the panel's, so a queued file choice left over from one test is
    // dropped here.
    void TearDown() override
    {
        PersonAddressBookBridge::install(nullptr);
        SharedSettingController::setContactsBridge(nullptr);
        platform::ui::FilePanelPresenter::shared().clearAnswers();
        ContactPageTest::TearDown();
    }

    // The contacts directory is not created beforehand, so loading has to succeed without it. The
    // bridge is installed only once the book is loaded.
    void installAddressBook()
    {
        book = std::make_shared<ab::AddressBook>(folder.path() + QStringLiteral("/contacts"));
        ASSERT_TRUE(book->load());
        bridge = VCardAddressBookBridge::installFor(book);
    }

    // Gives null when the row's cell is of another type, so callers check the result before using
    // it. A choice may change the cell behind a row, which is why the country test asks again
    // afterwards.
    ContactInfoTableCellViewMac *editingCell(ContactInfoViewControllerMac &page, const ContactInfoRowPtr &row)
    {
        return dynamic_cast<ContactInfoTableCellViewMac *>(page.cellForRow(row));
    }

    // Turns a row of the page's model into the outline's row number, which is what the context
    // menu call takes.
    int rowNumberOf(ContactInfoViewControllerMac &page, const ContactInfoRowPtr &row)
    {
        return page.outlineView()->rowForIndex(page.indexForRow(row));
    }

    // A plain 8 by 8 picture as PNG bytes. PNG loses nothing, so a test can compare the colour
    // exactly after decoding. The buffer has to be open before the image is saved into it.
    QByteArray pngOf(QColor colour)
    {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return data;
    }

    // Destroyed after the book and the bridge, which are declared below it and use files in this
    // directory.
    QTemporaryDir folder;
    std::shared_ptr<ab::AddressBook> book;
    std::shared_ptr<VCardAddressBookBridge> bridge;
};

TEST(CountryPicker, SearchNarrowsTheListIgnoringCaseAndAccents)
{
    const QStringList names = {QStringLiteral("Canada"), QStringLiteral("C\u00f4te d'Ivoire"),
                               QStringLiteral("Germany"), QStringLiteral("Niger"), QStringLiteral("Nigeria")};
    // A match may lie anywhere in a name: "GER" finds Germany, Niger and Nigeria. Blanks around
    // the text are dropped, so " nigeria " finds Nigeria and three blanks count as no search,
    // while the blank inside "CÔTE D" still has to match. Text found nowhere gives an empty list.
    const struct
    {
        const char *text;
        QStringList expected;
    } cases[] = {
        {"", names},
        {"   ", names},
        {"GER", {QStringLiteral("Germany"), QStringLiteral("Niger"), QStringLiteral("Nigeria")}},
        {"cote", {QStringLiteral("C\u00f4te d'Ivoire")}},
        {"C\u00d4TE D", {QStringLiteral("C\u00f4te d'Ivoire")}},
        {" nigeria ", {QStringLiteral("Nigeria")}},
        {"atlantis", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CountrySelectionViewControllerMac::countriesMatching(names, QString::fromUtf8(c.text)), c.expected)
            << c.text;
}

TEST(CountryPicker, OpensOnTheCurrentCountryAndHandsTheChoiceOver)
{
    // Country names are the locale's words: these are the English ones.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QStringList all = PersonAddress::sortedListOfCountryNames();
    // The picker below opens on Germany, so its selection check would mean nothing if this name
    // were missing.
    ASSERT_TRUE(all.contains(QStringLiteral("Germany")));

    // No country, or one that is not listed: nothing selected, the list at its top.
    for (const QString &current : {QString(), QStringLiteral("Atlantis")}) {
        CountrySelectionViewControllerMac picker(current);
        EXPECT_EQ(picker.allCountriesList(), all);
        EXPECT_TRUE(picker.selectedCountry().isEmpty()) << current.toStdString();
        RecordingCountryDelegate delegate;
        picker.setDelegate(&delegate);
        // A key sent straight to the list, with no row selected, tries the path on which an empty
        // name could be handed over.
        QTest::keyClick(picker.sourceTableView(), Qt::Key_Return);
        EXPECT_TRUE(delegate.chosen.isEmpty()) << "Return without a row hands nothing over";
    }

    CountrySelectionViewControllerMac picker(QStringLiteral("Germany"));
    RecordingCountryDelegate delegate;
    picker.setDelegate(&delegate);
    picker.resize(260, 320);
    picker.show();
    EXPECT_EQ(picker.selectedCountry(), QStringLiteral("Germany"));

    // Typing narrows the list; the first match is offered, Return in the field takes it.
    QTest::keyClicks(picker.searchField(), QStringLiteral("united k"));
    // "united k" leaves a single country, so Return in the search field can have only one result.
    EXPECT_EQ(picker.shownCountries(), QStringList{QStringLiteral("United Kingdom")});
    QTest::keyClick(picker.searchField(), Qt::Key_Return);
    EXPECT_EQ(delegate.chosen, QStringList{QStringLiteral("United Kingdom")});

    // Other keys hand nothing over; a click and a double click on a row hand its name over alike.
    picker.searchField()->clear();
    // The filter was cleared just before, so the list is full again and a letter key has rows to
    // act on; the count must stay at the one earlier choice.
    QTest::keyClick(picker.sourceTableView(), Qt::Key_A);
    EXPECT_EQ(delegate.chosen.size(), 1);
    QListWidget *list = picker.sourceTableView();
    // value(0) gives null when nothing is found, so a missing Canada ends the test at the check
    // below and not in a crash.
    QListWidgetItem *canada = list->findItems(QStringLiteral("Canada"), Qt::MatchExactly).value(0);
    ASSERT_NE(canada, nullptr);
    // The clicks are aimed at a point in the viewport, so the row has to be scrolled into view
    // before its rectangle is taken.
    list->scrollToItem(canada);
    const QPoint centre = list->visualItemRect(canada).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    // Entry 0 is the earlier United Kingdom and entry 1 comes from the single click. The double
    // click is made of several mouse events and may hand the name over more than once, so only a
    // minimum of three is asked for.
    ASSERT_GE(delegate.chosen.size(), 3);
    EXPECT_EQ(delegate.chosen.at(1), QStringLiteral("Canada"));
    EXPECT_EQ(delegate.chosen.last(), QStringLiteral("Canada"));
}

TEST_F(InfoEditsTest, LabelMenusListTheirLabelsAndAChoiceIsStoredAtOnce)
{
    // Notes and groups have no labels, so an empty list is the right answer for them.
    const struct
    {
        QString section;
        QStringList labels;
    } menus[] = {
        {PhonesKey,
         {"work", "home", "iPhone", "mobile", "main", "home fax", "work fax", "pager"}},
        {EmailsKey, {"work", "home", "other"}},
        {AddressesKey, {"home", "work", "other"}},
        {URLsKey, {"home page", "work", "home", "other"}},
        {NotesKey, {}},
        {GroupsKey, {}},
    };
    for (const auto &m : menus)
        EXPECT_EQ(ContactInfoViewControllerMac::labelTitlesForSection(m.section), m.labels) << m.section.toStdString();

    // The number is added before storedPerson saves, so it is already in the store when the page
    // opens.
    Person *person = storedPerson(QStringLiteral("Ann"), [this](Person *p) {
        p->addPhoneNumberWithNumber(QStringLiteral("555-0100"), QStringLiteral("mobile"), context.get());
    });
    ContactInfoViewControllerMac page(person, false, false, context);
    page.resize(700, 600);
    page.show();
    page.editButtonSelected();

    // The stored number's pop-up offers the eight labels with its own chosen; a choice is saved at once.
    ContactInfoTableCellViewMac *stored = editingCell(page, page.model().rows(PhonesKey).first());
    // The first row of the section holds the stored number; the last one is the empty row for a
    // new number.
    ASSERT_NE(stored, nullptr);
    QComboBox *popup = stored->popupTitleButton();
    QStringList offered;
    for (int i = 0; i < popup->count(); ++i)
        offered << popup->itemText(i);
    EXPECT_EQ(offered, ContactInfoViewControllerMac::labelTitlesForSection(PhonesKey));
    EXPECT_EQ(popup->currentText(), QStringLiteral("mobile"));
    // Setting the index from code does not send activated, which Qt keeps for a choice made by the
    // user, so the signal is sent by hand on the next line.
    popup->setCurrentIndex(offered.indexOf(QStringLiteral("pager")));
    emit popup->activated(popup->currentIndex());
    // No pending changes means the choice was saved. The fresh context then reads the contact by
    // its identifier and confirms the label in the store.
    EXPECT_FALSE(context->hasChanges());
    platform::store::ContextPtr fresh = newContext();
    auto *reread = dynamic_cast<Person *>(fresh->objectWithID(person->objectID()));
    ASSERT_EQ(reread->phones().size(), 1);
    EXPECT_EQ(reread->phones().first()->label(), QStringLiteral("pager"));

    // The empty row stores nothing on a label choice; its number takes the label when it is stored.
    ContactInfoTableCellViewMac *empty = editingCell(page, page.model().rows(PhonesKey).last());
    ASSERT_NE(empty, nullptr);
    empty->popupTitleButton()->setCurrentText(QStringLiteral("main"));
    emit empty->popupTitleButton()->activated(empty->popupTitleButton()->currentIndex());
    // The label choice alone must not have made a second number.
    EXPECT_EQ(person->phones().size(), 1);
    empty->valueField()->setFocus();
    QTest::keyClicks(empty->valueField(), QStringLiteral("555-0199"));
    QTest::keyClick(empty->valueField(), Qt::Key_Return);
    // Lets the event loop run, so work the page put off until after the Return key is done before
    // the count.
    QTest::qWait(20);
    ASSERT_EQ(person->phones().size(), 2);
    QStringList labels;
    for (Phones *phone : person->phones())
        labels << phone->label();
    // Sorted because the order of the contact's numbers is not what is tested here: "pager" was
    // chosen for the first and "main" for the second.
    labels.sort();
    EXPECT_EQ(labels, (QStringList{"main", "pager"}));
}

TEST_F(InfoEditsTest, TheCountryButtonOpensThePickerAndTheChoiceIsTheAddressCountry)
{
    // Country names are the locale's words: these are the English ones.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Person *person = storedPerson(QStringLiteral("Ann"), [this](Person *p) {
        // The address goes into the same context as the contact and is tied to it before
        // storedPerson saves both.
        auto *address = insert<PersonAddress>();
        address->setStreet(QStringLiteral("1 Main St"));
        address->setCountry(QStringLiteral("United States"));
        address->setAddressLabel(QStringLiteral("home"));
        address->setPerson(p);
    });
    ContactInfoViewControllerMac page(person, false, false, context);
    page.resize(800, 700);
    page.show();
    page.editButtonSelected();
    // The row is kept for the whole test, and the cell is looked up from it again once the country
    // has changed.
    const ContactInfoRowPtr row = page.model().rows(AddressesKey).first();
    ContactInfoTableCellViewMac *cell = editingCell(page, row);
    ASSERT_NE(cell, nullptr);

    cell->countryFieldButton()->click();
    CountrySelectionViewControllerMac *picker = page.countrySelectionController();
    ASSERT_NE(picker, nullptr);
    // The current country is what the picker was opened with, and the selected one is the row it
    // found for it; the two agree because the name is listed.
    EXPECT_EQ(picker->currentCountry(), QStringLiteral("United States"));
    EXPECT_EQ(picker->selectedCountry(), QStringLiteral("United States"));
    // The button closes the popover on show instead of opening a second one.
    cell->countryFieldButton()->click();
    EXPECT_FALSE(page.mypopover()->isShown());

    cell->countryFieldButton()->click();
    // The popover was closed in between, so the picker is asked for again and the earlier pointer
    // is not used.
    picker = page.countrySelectionController();
    ASSERT_NE(picker, nullptr);
    QTest::keyClicks(picker->searchField(), QStringLiteral("United Kingdom"));
    QTest::keyClick(picker->searchField(), Qt::Key_Return);
    QTest::qWait(20);
    EXPECT_FALSE(page.mypopover()->isShown());
    cell = editingCell(page, row);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->addressCountryField()->text(), QStringLiteral("United Kingdom"));
    // The choice has to reach the captions as well: the United Kingdom's word for the state field
    // is County.
    EXPECT_EQ(cell->addressStateField()->placeholderText(), QStringLiteral("County"));
    auto *address = dynamic_cast<PersonAddress *>(row->record);
    EXPECT_EQ(address->country(), QStringLiteral("United Kingdom"));
    // The country code has to follow the name. It is compared in upper case, so the case it is
    // stored in does not matter.
    EXPECT_EQ(address->countryCode().toUpper(), QStringLiteral("GB"));

    // The empty row only shows the chosen country; no address is made from it alone.
    const ContactInfoRowPtr emptyRow = page.model().rows(AddressesKey).last();
    ASSERT_TRUE(emptyRow->placeholder);
    // The choice itself names no row, so the click comes first to tell the page which row it
    // belongs to. The country is then handed over directly, without typing in the picker.
    editingCell(page, emptyRow)->countryFieldButton()->click();
    page.changedCountryWithNewCountry(QStringLiteral("Canada"));
    EXPECT_EQ(editingCell(page, emptyRow)->addressCountryField()->text(), QStringLiteral("Canada"));
    // Still one address, the stored one: the empty row shows Canada without a record behind it.
    EXPECT_EQ(person->addresses().size(), 1);
}

TEST_F(InfoEditsTest, CopyAndTheOptionsMenuActOnTheRightClickedRow)
{
    Person *person = storedPerson(QStringLiteral("Ann"), [this](Person *p) {
        p->addPhoneNumberWithNumber(QStringLiteral("555-0100"), QStringLiteral("work"), context.get());
        p->setNotesField(QStringLiteral("Line one"));
    });
    RecordingHost host;
    ContactInfoViewControllerMac page(person, false, false, context);
    page.setContactsDelegate(&host);
    page.resize(700, 600);
    page.show();
    // Both numbers are taken while the page only shows the contact. Row 0 is a section title, so
    // the phone row has to lie below it.
    const int phoneRow = rowNumberOf(page, page.model().rows(PhonesKey).first());
    const int notesRow = rowNumberOf(page, page.model().rows(NotesKey).first());
    ASSERT_GT(phoneRow, 0);

    // Nothing selected, a section title: Copy is disabled.
    EXPECT_FALSE(page.validateCopy(false));
    // A title has nothing to copy, yet a menu is still returned, with a single disabled item.
    QMenu *menu = page.menuForOutlineViewRightClickOnSelectedOnRow(0);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_FALSE(menu->actions().first()->isEnabled());
    menu = page.menuForOutlineViewRightClickOnSelectedOnRow(-1);
    // A click outside the rows is remembered as -1. Passing true to validateCopy asks about the
    // right-clicked row and false about the selection, so the next check must say no.
    EXPECT_EQ(page.rightClickRow(), -1);
    EXPECT_FALSE(page.validateCopy(true));

    // A phone row: Copy and Call; Copy takes the right-clicked row even with another row selected.
    page.outlineView()->selectionModel()->select(page.outlineView()->indexForRow(notesRow),
                                                 QItemSelectionModel::ClearAndSelect);
    menu = page.menuForOutlineViewRightClickOnSelectedOnRow(phoneRow);
    QStringList titles;
    for (QAction *action : menu->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Copy", "Call"}));
    menu->actions().at(0)->trigger();
    // The notes are selected, but the phone number is copied, so the menu goes by the
    // right-clicked row.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("555-0100"));
    menu->actions().at(1)->trigger();
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("555-0100")});

    // The main Copy takes the selection: the notes.
    ASSERT_TRUE(page.validateCopy(false));
    // With false the copy goes by the selection, although the last right click was on the phone
    // row.
    page.copy(false);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Line one"));

    // In editing mode there is no menu and no Copy; the first-row answer is no there either.
    page.editButtonSelected();
    // This row offered two actions before editing began, so the null comes from the editing mode
    // and not from the row.
    EXPECT_EQ(page.menuForOutlineViewRightClickOnSelectedOnRow(phoneRow), nullptr);
    EXPECT_FALSE(page.validateCopy(false));
    EXPECT_FALSE(page.canHandleDownButton());
    EXPECT_FALSE(page.hasTableviewFirstSelection());
}

TEST_F(InfoEditsTest, MakingAContactPrivateAsksFirstAndKeepsTheCardOnRefusalOrFailure)
{
    installAddressBook();
    Person *person = storedPerson(QStringLiteral("Ann"));
    // Linking comes first because a public contact without a card is refused the change, as the
    // next test shows.
    context->performAndWait([&] { ASSERT_TRUE(bridge->createABPersonRecord(*person, true, true)); });
    // Kept apart because the contact loses its identifier when it becomes private, and the old
    // card must still be looked up afterwards.
    const QString uid = person->macUniqueIdentifier();
    ASSERT_FALSE(uid.isEmpty());
    RecordingHost host;
    ContactInfoViewControllerMac page(person, false, false, context);
    page.setContactsDelegate(&host);
    page.show();
    ASSERT_TRUE(page.isPrivateButton()->isEnabled());

    // "Cancel": the card stays, the box goes back off.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    // The answer is queued before the click because the fixture forbids alerts that block. Button
    // 1 is Cancel and button 0 is Make Private.
    page.isPrivateButton()->click();
    QTest::qWait(20);
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("Make this contact private?")});
    EXPECT_FALSE(page.isPrivateButton()->isChecked());
    EXPECT_FALSE(person->isContactPrivate());
    EXPECT_TRUE(book->recordForUniqueId(uid).has_value());

    // "Make Private": the card goes, the contact is private and saved so.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    page.isPrivateButton()->click();
    QTest::qWait(20);
    EXPECT_TRUE(page.isPrivateButton()->isChecked());
    EXPECT_TRUE(person->isContactPrivate());
    // The identifier and the card must go together: a contact that kept its identifier would point
    // at a card that no longer exists.
    EXPECT_TRUE(person->macUniqueIdentifier().isEmpty());
    EXPECT_FALSE(book->recordForUniqueId(uid).has_value());
    EXPECT_FALSE(context->hasChanges());
    // Only a minimum, so the page is free to refresh the list more than once during the change.
    EXPECT_GE(host.listUpdates, 1);

    // And back: a new card, no question asked.
    platform::ui::AlertPresenter::shared().clearShownAlerts();
    // The list of shown alerts was emptied first, so the check below speaks of this click alone.
    page.isPrivateButton()->click();
    EXPECT_TRUE(alertTitles().isEmpty());
    EXPECT_FALSE(page.isPrivateButton()->isChecked());
    EXPECT_FALSE(person->isContactPrivate());
    // The old identifier was cleared, so a value here comes from the newly made card, which must
    // be found in the book under it.
    ASSERT_FALSE(person->macUniqueIdentifier().isEmpty());
    EXPECT_TRUE(book->recordForUniqueId(person->macUniqueIdentifier()).has_value());
}

TEST_F(InfoEditsTest, AnUnlinkedPublicContactCannotBeMadePrivate)
{
    // Stored with no address book installed, so the contact is neither linked nor private, the one
    // state in which the box has to refuse.
    Person *person = storedPerson(QStringLiteral("Ann"));
    ContactInfoViewControllerMac page(person, false, false, context);
    page.show();
    page.isPrivateButton()->click();
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("Error")});
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().first().spec.informativeText,
              QStringLiteral("Contact is not linked, so cannot be converted"));
    EXPECT_FALSE(page.isPrivateButton()->isChecked());
    EXPECT_FALSE(person->isContactPrivate());
}

TEST_F(InfoEditsTest, APictureIsReadStoredAndShownAndAnUnreadableFileChangesNothing)
{
    // A private contact keeps its picture in privateImage, the field the checks below read.
    Person *person = storedPerson(QStringLiteral("Ann"), [](Person *p) { p->setIsContactPrivate(true); });
    ContactInfoViewControllerMac page(person, false, false, context);
    page.show();
    page.editButtonSelected();

    const QString bad = folder.filePath(QStringLiteral("notes.png"));
    QFile badFile(bad);
    ASSERT_TRUE(badFile.open(QIODevice::WriteOnly));
    // The name ends in .png but the content is text, so the file has to be judged by its bytes.
    badFile.write("not a picture");
    badFile.close();
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(bad));
    page.contactImageButton()->click();
    // The alert may come only after control returns to the event loop, so the test waits for it,
    // for up to a second.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !platform::ui::AlertPresenter::shared().shownAlerts().isEmpty(); }, 1000));
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("Could not read the picture")});
    EXPECT_FALSE(person->privateImage().isValid() && !person->privateImage().toByteArray().isEmpty());

    const QString good = folder.filePath(QStringLiteral("face.png"));
    QFile goodFile(good);
    ASSERT_TRUE(goodFile.open(QIODevice::WriteOnly));
    goodFile.write(pngOf(Qt::red));
    goodFile.close();
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::choose(good));
    page.contactImageButton()->click();
    // Waits for the stored bytes themselves, since the picture may be read after the click has
    // returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !person->privateImage().toByteArray().isEmpty(); }, 1000));
    QImage stored;
    ASSERT_TRUE(stored.loadFromData(person->privateImage().toByteArray()));
    // The bytes are decoded and a pixel near the middle of the 8 by 8 picture is compared, so the
    // page may encode the picture anew as long as its colour stays exact.
    EXPECT_EQ(stored.pixelColor(4, 4), QColor(Qt::red));
    EXPECT_FALSE(context->hasChanges());

    // Cancelled: nothing changes.
    platform::ui::FilePanelPresenter::shared().setNextAnswer(platform::ui::FilePanelAnswer::cancel());
    page.contactImageButton()->click();
    QTest::qWait(20);
    // The earlier picture must still be there and decode after the cancelled panel.
    EXPECT_TRUE(stored.loadFromData(person->privateImage().toByteArray()));
}

TEST_F(InfoEditsTest, TheAddPagesPrivateBoxMovesThePictureWithoutTouchingTheAddressBook)
{
    installAddressBook();
    ContactInfoViewControllerMac page(nullptr, true, false, context);
    page.show();
    // The page was opened without a contact and made its own. That one lives in the page's private
    // context, so each look at it goes through performAndWait on that context.
    Person *person = page.detailPerson();
    ASSERT_TRUE(page.changeContactImage(pngOf(Qt::blue)));
    page.privateContext()->performAndWait([&] { EXPECT_FALSE(person->personImage().isEmpty()); });

    // The picture sits in just one of two fields: personImage for a public contact, privateImage
    // for a private one. Ticking the box moves it across and empties the other field; the second
    // click moves it back.
    page.isPrivateButton()->click();
    page.privateContext()->performAndWait([&] {
        EXPECT_TRUE(person->isContactPrivate());
        EXPECT_TRUE(person->personImage().isEmpty());
        EXPECT_FALSE(person->privateImage().toByteArray().isEmpty());
    });
    page.isPrivateButton()->click();
    page.privateContext()->performAndWait([&] {
        EXPECT_FALSE(person->isContactPrivate());
        EXPECT_FALSE(person->personImage().isEmpty());
        EXPECT_TRUE(person->privateImage().toByteArray().isEmpty());
    });
    EXPECT_TRUE(alertTitles().isEmpty());
    // Nothing was saved on this page, so no card may exist, even though the contact ended up
    // public.
    EXPECT_EQ(book->people().size(), 0);
}

TEST_F(InfoEditsTest, TheBirthdayIsChosenInItsDateMenuInEditingModeOnly)
{
    Person *person = storedPerson(QStringLiteral("Ann"));
    ContactInfoViewControllerMac page(person, false, false, context);
    page.resize(700, 600);
    page.show();
    page.editButtonSelected();
    page.addPersonField(BirthdayTitle);
    ContactInfoRowPtr row;
    // The birthday shares its section with other details, so its row is found by key and not by
    // position. The check after the loop catches a row that was never added.
    for (const ContactInfoRowPtr &candidate : page.model().rows(OtherInfoKey))
        if (candidate->key == BirthdayTitle)
            row = candidate;
    ASSERT_TRUE(row);
    auto *button = qobject_cast<QPushButton *>(page.cellForRow(row)->findChild<QPushButton *>(QStringLiteral("dateButton")));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    ASSERT_NE(page.dateMenu(), nullptr);
    auto *calendar = page.dateMenu()->findChild<QCalendarWidget *>();
    ASSERT_NE(calendar, nullptr);
    // Sending the calendar's signal stands for the user picking that day.
    emit calendar->activated(QDate(1990, 3, 3));
    // Pressing the edit button a second time ends editing and stores the contact, so the fresh
    // context below can read the date.
    page.editButtonSelected();
    platform::store::ContextPtr fresh = newContext();
    auto *reread = dynamic_cast<Person *>(fresh->objectWithID(person->objectID()));
    ASSERT_NE(reread->personinfo(), nullptr);
    // Converted to local time before the day is taken, because the same moment in another time
    // zone can fall on the day before or after.
    EXPECT_EQ(reread->personinfo()->birthday().toLocalTime().date(), QDate(1990, 3, 3));

    // Outside editing mode the button does nothing.
    QList<ContactInfoRowPtr> other = page.model().rows(OtherInfoKey);
    ASSERT_FALSE(other.isEmpty());
    QMenu *before = page.dateMenu();
    page.birthdayButtonSelected(other.first(), nullptr);
    // The same menu, still hidden: the call neither built a new one nor opened the old one.
    EXPECT_EQ(page.dateMenu(), before);
    EXPECT_FALSE(before->isVisible());
}

} // namespace

TEST_F(InfoEditsTest, AnAddWhoseSaveFailsLeavesNoCardBehindHoweverOftenItIsTried)
{
    installAddressBook();
    // A main context without a store file: its saves fail after the new contact has been pushed into it.
    auto unsaved = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    // The coordinator knows the model but has no store added to it, so objects can be inserted
    // while saving has nowhere to write.
    unsaved->setPersistentStoreCoordinator(std::make_shared<platform::store::StoreCoordinator>(model));
    ContactInfoViewControllerMac page(nullptr, true, false, unsaved);
    page.show();
    page.firstNameTextfield()->setText(QStringLiteral("Nora"));
    // Setting text from code does not send editingFinished, which tells the page that the name was
    // entered.
    emit page.firstNameTextfield()->editingFinished();
    // A private contact would get no card, and the checks below would then prove nothing.
    ASSERT_FALSE(page.isPrivateButton()->isChecked());

    // Counts card files both directly in the temporary folder and in the default account's
    // directory. A directory that does not exist gives an empty list and counts as 0.
    const auto cardFiles = [&] {
        return QDir(folder.path()).entryList({QStringLiteral("*.vcf")}, QDir::Files).size() +
               QDir(folder.path() + QStringLiteral("/contacts/local/default"))
                   .entryList({QStringLiteral("*.vcf")}, QDir::Files)
                   .size();
    };
    // Shown alerts add up over the attempts, one for each failed save: 1, then 2, then 3. The
    // cards must stay at 0 each time, since a card left by one attempt would be joined by another
    // on the next.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
        QTest::mouseClick(page.editButton(), Qt::LeftButton);
        EXPECT_EQ(alertTitles().size(), attempt);
        EXPECT_EQ(book->people().size(), 0);
        EXPECT_EQ(cardFiles(), 0);
    }
    QTest::mouseClick(page.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(book->people().size(), 0);
    // The failed saves had pushed the new contact into this context, so cancelling has to take it
    // out again, or a later save would store a contact the user gave up.
    EXPECT_TRUE(unsaved->insertedObjects().isEmpty());
}
