/*
 * Drives a live contacts section inside a real window and checks what shows after clicks, typing,
 * store changes and posted notifications. The fixture saves four contacts, builds the section on
 * the same store context, feeds a search field into it and records which tabs the section asks
 * for. Tests act through widgets, section calls or the notification centre, then read back rows,
 * selection, page and footer. Some of the section's work finishes later, so those checks poll
 * through waitFor; a check without a wait demands that the change is complete when the call
 * returns. A separate small test covers row backgrounds without the fixture.
 */
#include "ContactsFixture.h"

#include "Classes/CoreDataControllerShared.h"
#include "Mac/ContactPage/CommonListViewMac.h"
#include "Mac/ContactPage/ContactPageTabsMac.h"
#include "Mac/ContactPage/ContactTabButton.h"
#include "Mac/Journal/MacAddEditLogsViewController.h"
#include "Mac/Journal/MacAddEditTodosViewController.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/ContactsListRowView.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Contacts/MacContactsViewController.h"

#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Settings/DataPlistValues.h"

#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/FetchRequest.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Sheet.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <QVBoxLayout>

namespace {

using namespace contacts_test;
using Kind = ContactsListDisplaySource::Item::Kind;

// The widgets made here are children of the window and die with it, so the raw searchField and
// section pointers are valid only from SetUp until the window is reset. The people are reached
// through the store context and are not owned by the fixture.
class ContactsSectionWidgetTest : public ContactsStoreTest
{
protected:
    // The people are saved before the section is built, so the first load already finds them.
    // Tests rely on exactly these four: the footer count, the row order and the wait after a
    // restore all expect them.
    void SetUp() override
    {
        ContactsStoreTest::SetUp();
        ann = addPerson(QStringLiteral("Ann"), QStringLiteral("Adams"));
        bob = addPerson(QStringLiteral("Bob"), QStringLiteral("Brown"), QStringLiteral("Brown & Co"));
        // With no first or last name the company stands in as the row's title, so this contact is
        // listed as "Acme" and sorted under A.
        addPerson(QString(), QString(), QStringLiteral("Acme"));
        addPerson(QStringLiteral("Cleo"), QStringLiteral("Carter"));
        save(context);

        // The fixture keeps its own reference to this queue and gives the same one to the section,
        // so the queue still exists while the section is being torn down.
        queue = platform::core::DispatchQueue::serial(CoreDataControllerShared::FilterMainQueueLabel);
        window = std::make_unique<QWidget>();
        window->resize(1100, 700);
        auto *layout = new QVBoxLayout(window.get());
        searchField = new QLineEdit(window.get());
        layout->addWidget(searchField);
        section = new MacContactsViewController(context, window.get());
        section->setFilterQueue(queue);
        // The application's own panes, made as the running program makes them.
        section->setTabFactory([this](int tab, Person *person) {
            // The tab number is noted before the call goes on to the real factory, so madeTabs
            // shows when a tab was built anew and when an existing one was reused.
            madeTabs.append(tab);
            return ContactPagePane::tabFactory(context)(tab, person);
        });
        // The queue and the tab factory are set before this call, so both are in place by the time
        // the view is built and a first tab can be asked for.
        section->loadViewIfNeeded();
        layout->addWidget(section, 1);
        // The toolbar's search field hands the Contacts section the text as typed.
        QObject::connect(searchField, &QLineEdit::textChanged, section,
                         [this](const QString &text) { section->searchResultsWithString(text); });
        window->show();
        QCoreApplication::processEvents(); // the set-up's queued half
    }
    void TearDown() override
    {
        // The order matters: deleting the window deletes the section, which works with the queue
        // and the store context. Only then may the queue go, and the base class takes down the
        // store last.
        window.reset();
        queue.reset();
        ContactsStoreTest::TearDown();
    }

    CustomNSOutlineViewWithDelegates *list() const { return section->contactsOutlineView(); }

    // The names on the visible contact rows, top to bottom.
    QStringList visibleContacts() const
    {
        QStringList names;
        for (QModelIndex index = list()->model()->index(0, 0); index.isValid(); index = list()->indexBelow(index)) {
            if (Kind(index.data(ContactsListItemModel::ItemKindRole).toInt()) == Kind::Contact)
                names << index.data().toString();
        }
        return names;
    }

    // Polls the condition while running the event loop, for at most about five seconds, and
    // returns its final value instead of failing by itself. The condition is evaluated many times,
    // and once more after the loop, so it must have no side effects.
    bool waitFor(const std::function<bool()> &condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // The short sleep gives the worker threads time to run between two rounds of events
            // instead of keeping a core busy.
            QThread::msleep(2);
        }
        return condition();
    }

    // Clicks the middle of the contact's row through the viewport, as a mouse would, so selection
    // rules and modifiers take part. The row must already be in view, since nothing here scrolls
    // to it. A failed assertion leaves only this helper; the calling test carries on.
    void clickContact(Person *person, Qt::KeyboardModifiers modifiers = {})
    {
        const QModelIndex index = section->contactsListModel()->indexForPerson(person);
        ASSERT_TRUE(index.isValid());
        const QRect rect = list()->visualRect(index);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, modifiers, rect.center());
    }

    Person *ann = nullptr;
    Person *bob = nullptr;
    std::shared_ptr<platform::core::DispatchQueue> queue;
    std::unique_ptr<QWidget> window;
    QLineEdit *searchField = nullptr;
    MacContactsViewController *section = nullptr;
    // One entry for each call of the tab factory, in order. The same number appears twice when a
    // tab is built again for another contact.
    QList<int> madeTabs;
};

TEST_F(ContactsSectionWidgetTest, TypingInTheSearchFieldChangesTheRows)
{
    // The order follows the last name, with the company taking its place where there is none:
    // "Acme" comes before "Adams" because c sorts before d, then Brown and Carter.
    EXPECT_EQ(visibleContacts(),
              (QStringList{QStringLiteral("Acme"), QStringLiteral("Ann Adams"), QStringLiteral("Bob Brown"),
                           QStringLiteral("Cleo Carter")}));
    EXPECT_EQ(section->contactsListModel()->footerIndex().data().toString(), QStringLiteral("4 contacts"));

    // Each key sends the field's whole text to the section, so this starts a search for "b" and
    // then one for "br". The wait accepts only the final result, which is Bob through "Brown".
    QTest::keyClicks(searchField, QStringLiteral("br"));
    ASSERT_TRUE(waitFor([&] { return visibleContacts() == QStringList{QStringLiteral("Bob Brown")}; }))
        << visibleContacts().join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(section->contactsListModel()->footerIndex().data().toString(), QStringLiteral("1 contact"));

    // The first Backspace leaves "b" and the second leaves an empty text, which must bring back
    // all four rows.
    QTest::keyClick(searchField, Qt::Key_Backspace);
    QTest::keyClick(searchField, Qt::Key_Backspace);
    ASSERT_TRUE(waitFor([&] { return visibleContacts().size() == 4; }));

    QTest::keyClicks(searchField, QStringLiteral("zzz"));
    ASSERT_TRUE(waitFor([&] { return visibleContacts().isEmpty(); }));
    // With no rows to count, the footer text depends on this stored flag: set, it says that
    // nothing is saved; absent, it shows the welcome text. Removing the key tests the second case
    // and also keeps the value from reaching later tests.
    dataPlistValues().setValue(MacContactsViewController::FirstContactCreatedKey, true);
    EXPECT_EQ(section->getFooterTextMessage(), QStringLiteral("No saved contacts"));
    dataPlistValues().remove(MacContactsViewController::FirstContactCreatedKey);
    EXPECT_EQ(section->getFooterTextMessage(), MacContactsViewController::WelcomeText);
}

TEST_F(ContactsSectionWidgetTest, ClickingAContactShowsItsPageAndTwoEmptyIt)
{
    // Nothing is selected after loading, so the page starts without a contact, its tab buttons are
    // off and the tool tip says why.
    EXPECT_FALSE(section->tabButton(1)->isEnabled());
    EXPECT_EQ(section->tabStripToolTip(), MacContactsViewController::NoContactSelectedToolTip);

    clickContact(ann);
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), ann);
    EXPECT_TRUE(section->tabButton(1)->isEnabled());
    EXPECT_EQ(section->currentSegmentState(), 1);
    // Only the tab on show is built. The other tabs are not made until somebody opens them.
    EXPECT_EQ(madeTabs, QList<int>{1});
    EXPECT_EQ(section->displayNameLabel()->text(), QStringLiteral("Ann Adams"));
    EXPECT_EQ(section->tabStripImageName(), QStringLiteral("Logs-tab-all"));

    // Clicking the same contact again makes no new tab.
    clickContact(ann);
    EXPECT_EQ(madeTabs.size(), 1);

    // The ToDos tab, then another contact: it opens on ToDos, with only that tab made anew.
    section->tabButton(2)->click();
    EXPECT_EQ(section->currentSegmentState(), 2);
    clickContact(bob);
    EXPECT_EQ(madeTabs, (QList<int>{1, 2, 2}));
    EXPECT_EQ(section->tabController(1), nullptr);
    EXPECT_EQ(section->companyNameLabel()->text(), QStringLiteral("Brown & Co"));

    // The Info tab hides its add button; the others show theirs.
    section->tabButtonSelected(5);
    EXPECT_TRUE(section->addButton(5)->isHidden());
    section->tabButtonSelected(1);
    EXPECT_FALSE(section->addButton(1)->isHidden());

    // Two contacts: the page empties and its buttons are off.
    clickContact(ann, Qt::ControlModifier);
    // Bob was selected and Ann is added to him, so the source holds two objects. The single
    // selected contact is null whenever the page cannot stand for one person, so callers must
    // expect null even though rows are selected.
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), nullptr);
    EXPECT_EQ(section->contactsListSource()->selectedObjects().size(), 2);
    EXPECT_FALSE(section->tabButton(3)->isEnabled());
    EXPECT_FALSE(section->callButton()->isEnabled());
    EXPECT_EQ(section->tabController(1), nullptr);
}

TEST_F(ContactsSectionWidgetTest, SectionKeysAndTheFooterCannotBeSelected)
{
    // The first top-level row is a section title, here the one for A; the contacts are its
    // children.
    const QModelIndex key = section->contactsListModel()->index(0, 0);
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualRect(key).center());
    EXPECT_FALSE(list()->selectionModel()->hasSelection());
    const QModelIndex footer = section->contactsListModel()->footerIndex();
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualRect(footer).center());
    EXPECT_FALSE(list()->selectionModel()->hasSelection());
    // Guards the check before it: a footer without height would have no row to click, and the
    // selection would stay empty for the wrong reason.
    EXPECT_GT(list()->visualRect(footer).height(), 0);
}

TEST_F(ContactsSectionWidgetTest, TabButtonsMoveWithTheArrowsAndSpaceAdds)
{
    // The second argument is the number of the tab to open, so the page starts on Logs without a
    // click in the list.
    section->selectContactPageWithPerson(ann, 1);
    ContactTabButton *logs = section->tabButton(1);
    EXPECT_TRUE(section->addButton(1)->isEnabled());
    QTest::keyClick(logs, Qt::Key_Right);
    EXPECT_EQ(section->currentSegmentState(), 2);
    // Space on the ToDos tab opens the to-do editor for the contact.
    EXPECT_TRUE(section->addButton(2)->isEnabled());
    QTest::keyClick(section->tabButton(2), Qt::Key_Space);
    // The editor is not returned by the key press; it is found as the content of the sheet
    // attached to the window. Exactly one sheet may be attached, otherwise the first one need not
    // be the one just opened.
    ASSERT_EQ(platform::ui::Sheet::attachedSheets(window.get()).size(), 1);
    auto *todoEditor = qobject_cast<MacAddEditTodosViewController *>(
        platform::ui::Sheet::attachedSheets(window.get()).first()->contentWidget());
    ASSERT_NE(todoEditor, nullptr);
    EXPECT_EQ(todoEditor->detailPerson(), ann);
    QTest::mouseClick(todoEditor->cancelButton(), Qt::LeftButton);
    // The sheet may take a few rounds of events to go away. Without this wait the old sheet could
    // still be counted when the log editor is opened further down.
    EXPECT_TRUE(waitFor([&] { return platform::ui::Sheet::attachedSheets(window.get()).isEmpty(); }));
    QTest::keyClick(section->tabButton(2), Qt::Key_Left);
    EXPECT_EQ(section->currentSegmentState(), 1);
    // Space on the Logs tab opens the log editor for the contact.
    QTest::keyClick(logs, Qt::Key_Space);
    ASSERT_EQ(platform::ui::Sheet::attachedSheets(window.get()).size(), 1);
    auto *editor = qobject_cast<MacAddEditLogsViewController *>(
        platform::ui::Sheet::attachedSheets(window.get()).first()->contentWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->detailPerson(), ann);
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return platform::ui::Sheet::attachedSheets(window.get()).isEmpty(); }));
    // Left on the first tab goes back to the list.
    QTest::keyClick(logs, Qt::Key_Left);
    EXPECT_TRUE(list()->hasFocus());
}

TEST_F(ContactsSectionWidgetTest, TheRealPanesTakeAddDeleteAndTheKeysBetweenTabButtonAndList)
{
    // The log is linked to Ann and saved before her page opens, so the pane finds it in the store
    // when it first loads.
    auto *log = insert<Log>();
    log->setLogNote(QStringLiteral("Met at the fair"));
    log->setLogDate(platform::core::Clock::now());
    log->setPerson(ann);
    save(context);
    section->selectContactPageWithPerson(ann, 1);
    ContactPageTab *tab = section->tabController(1);
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->canAddRecords());
    auto *logsList = qobject_cast<CustomNSOutlineView *>(tab->listView());
    ASSERT_NE(logsList, nullptr);
    // The log list fills after the tab has been made, and the Down key below needs a row to
    // select.
    ASSERT_TRUE(waitFor([&] { return logsList->model()->rowCount() == 1; }));

    // Down from the tab button selects the first log and hands the list the keyboard; Up gives it back.
    section->tabButton(1)->setFocus();
    QTest::keyClick(section->tabButton(1), Qt::Key_Down);
    EXPECT_TRUE(logsList->hasFocus());
    ASSERT_EQ(logsList->selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(logsList->selectionModel()->selectedRows().first().data().toString().contains(QStringLiteral("fair")));
    QTest::keyClick(logsList, Qt::Key_Up);
    EXPECT_TRUE(section->tabButton(1)->hasFocus());
    EXPECT_FALSE(logsList->selectionModel()->hasSelection());

    // Delete with the list in hand asks first; "Delete" removes the log from the store.
    QTest::keyClick(section->tabButton(1), Qt::Key_Down);
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    // The answer is laid down before the deletion asks, because the question comes up inside
    // performDelete. Clearing the earlier alerts first makes the count of one below refer to this
    // question alone.
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    EXPECT_TRUE(section->validateMenuItem(nullptr));
    section->performDelete(nullptr);
    ASSERT_EQ(alerts.shownAlerts().size(), 1);
    EXPECT_EQ(alerts.shownAlerts().first().spec.messageText, QStringLiteral("Delete Log"));
    // The row leaves the list some time after the answer; the count that follows checks that the
    // log is gone from the store as well and not just from view.
    EXPECT_TRUE(waitFor([&] { return logsList->model()->rowCount() == 0; }));
    EXPECT_EQ(context->countForFetchRequest(platform::store::FetchRequest(Log::EntityName)), 0);

    // The ToDos, Files and Fields tabs add too.
    for (int adds : {2, 3, 4}) {
        // The tab must be opened before it is examined, since its controller is built only on
        // first use. The number is added to the failure text to tell the three rounds apart.
        section->tabButtonSelected(adds);
        ASSERT_NE(section->tabController(adds), nullptr);
        EXPECT_TRUE(section->tabController(adds)->canAddRecords()) << adds;
        EXPECT_TRUE(section->addButton(adds)->isEnabled()) << adds;
    }
}

TEST_F(ContactsSectionWidgetTest, DeletingTheShownContactMovesThePageOn)
{
    section->selectContactPageWithPerson(bob, 1);
    context->deleteObject(bob);
    // Sends out the pending deletion before the save, so the section has to move off the contact
    // while the change is still unsaved.
    context->processPendingChanges();
    save(context);
    // Compares addresses only and does not look inside the deleted object. Which contact is shown
    // next is left open here.
    EXPECT_NE(section->contactsListSource()->selectedContactInSource(), bob);
    EXPECT_FALSE(visibleContacts().contains(QStringLiteral("Bob Brown")));
}

TEST_F(ContactsSectionWidgetTest, CloudChangesAddRemoveAndRefreshTheListsContacts)
{
    auto &center = platform::core::NotificationCenter::defaultCenter();
    using List = platform::store::ManagedObject::ObjectList;
    const QString name = MacContactsViewController::PersonCloudChangeNotification;

    // From another context than the section's: not this list's business.
    Person *dan = addPerson(QStringLiteral("Dan"), QStringLiteral("Dunn"));
    save(context);
    auto other = newContext();
    center.post(name, other.get(), {{MacContactsViewController::AddedContactsKey, QVariant::fromValue(List{dan})}});
    EXPECT_NE(section->contactsListSource()->selectedContactInSource(), dan);

    // Added: listed, and the first shown on its Logs tab.
    center.post(name, context.get(), {{MacContactsViewController::AddedContactsKey, QVariant::fromValue(List{dan})}});
    // An arrival is listed only after the list has been read again in the background, so this
    // needs a wait. Once the row is there, the selection and the tab are expected to have
    // followed.
    ASSERT_TRUE(waitFor([&] { return visibleContacts().contains(QStringLiteral("Dan Dunn")); }));
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), dan);
    EXPECT_EQ(section->currentSegmentState(), int(MacContactsViewController::LogsTab));

    // Deleted while on show: the page empties and the row goes, also when the context had not yet let it go.
    center.post(name, context.get(), {{MacContactsViewController::DeletedContactsKey, QVariant::fromValue(List{dan})}});
    // No wait here: the page must be empty as soon as the post returns. Dan has not been deleted
    // from the context, so the section has to go by the list in the notification and not by the
    // object's state.
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), nullptr);
    EXPECT_FALSE(section->tabButton(MacContactsViewController::LogsTab)->isEnabled());
    EXPECT_FALSE(visibleContacts().contains(QStringLiteral("Dan Dunn")));
    // The list agrees with the empty page: no neighbour is highlighted in the gone contact's place.
    EXPECT_TRUE(waitFor([&] { return list()->selectionModel()->selectedRows().isEmpty(); }))
        << list()->selectionModel()->selectedRows().value(0).data().toString().toStdString();

    // Updated: the list is read again.
    ann->setDisplayName(QStringLiteral("Ann Adams-Cole"));
    save(context);
    center.post(name, context.get(), {{MacContactsViewController::UpdatedContactsKey, QVariant::fromValue(List{ann})}});
    // Checked directly after the post, so an update must reach the rows before the handler
    // returns, unlike an arrival.
    EXPECT_TRUE(visibleContacts().contains(QStringLiteral("Ann Adams-Cole")));
}

// A contact arriving from elsewhere leaves an edit where it is; a change to the shown contact reaches its header.
TEST_F(ContactsSectionWidgetTest, ACloudChangeLeavesAnEditOnShowAndTheHeaderFollowsTheStore)
{
    auto &center = platform::core::NotificationCenter::defaultCenter();
    using List = platform::store::ManagedObject::ObjectList;
    const QString name = MacContactsViewController::PersonCloudChangeNotification;
    // Reads the titles of the highlighted rows from the view itself. The source keeps its own idea
    // of the selected contact, and the tests compare both because the two can drift apart when the
    // list is rebuilt.
    const auto selectedRows = [&] {
        QStringList rows;
        for (const QModelIndex &index : list()->selectionModel()->selectedRows())
            rows << index.data().toString();
        return rows;
    };

    section->selectContactPageWithPerson(bob, MacContactsViewController::InfoTab);
    ContactPageTab *info = section->tabController(MacContactsViewController::InfoTab);
    ASSERT_NE(info, nullptr);
    // This call toggles: here it starts the edit, and the same call further down ends it.
    info->editButtonSelected(nullptr);
    ASSERT_TRUE(info->isEditing());

    Person *dan = addPerson(QStringLiteral("Dan"), QStringLiteral("Dunn"));
    save(context);
    center.post(name, context.get(), {{MacContactsViewController::AddedContactsKey, QVariant::fromValue(List{dan})}});
    // The list is read again off the window's thread and shows the arrival once it is in.
    ASSERT_TRUE(waitFor([&] { return visibleContacts().contains(QStringLiteral("Dan Dunn")); }));
    EXPECT_TRUE(info->isEditing()) << "the edit was closed by a contact from elsewhere";
    // In the test before this one an arriving contact took over the page. With an edit open it is
    // only listed: Bob stays selected, the Info tab stays open and his row keeps the highlight.
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), bob);
    EXPECT_EQ(section->currentSegmentState(), int(MacContactsViewController::InfoTab));
    EXPECT_EQ(selectedRows(), QStringList{QStringLiteral("Bob Brown")});

    // A change of the shown contact while editing: the edit stays as the user has it.
    bob->setCompanyName(QStringLiteral("Brown & Sons"));
    save(context);
    center.post(name, context.get(), {{MacContactsViewController::UpdatedContactsKey, QVariant::fromValue(List{bob})}});
    // Lets queued reactions run before the check. Without it an edit closed by a late event would
    // go unnoticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(info->isEditing());
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), bob);

    // Not editing: the header shows what the store holds.
    info->editButtonSelected(nullptr);
    ASSERT_FALSE(info->isEditing());
    // Moves from Info to Logs with editing over, so nothing holds back the header when the next
    // change arrives.
    section->selectContactPageWithPerson(bob, MacContactsViewController::LogsTab);
    bob->setCompanyName(QStringLiteral("Brown Holding"));
    save(context);
    center.post(name, context.get(), {{MacContactsViewController::UpdatedContactsKey, QVariant::fromValue(List{bob})}});
    QCoreApplication::processEvents();
    EXPECT_EQ(section->companyNameLabel()->text(), QStringLiteral("Brown Holding"));
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), bob);
    EXPECT_EQ(selectedRows(), QStringList{QStringLiteral("Bob Brown")});
}

TEST_F(ContactsSectionWidgetTest, AnAddressBookPassRefreshesTheShownContactAndNewPeopleAreOfferedOnce)
{
    using List = platform::store::ManagedObject::ObjectList;
    section->selectContactPageWithPerson(ann, 1);
    ann->setDisplayName(QStringLiteral("Ann Adams-Lowe"));
    save(context);
    // This post has no sender, unlike the cloud changes above, which are ignored unless they come
    // from the section's context.
    platform::core::NotificationCenter::defaultCenter().post(
        ContactsListDisplaySource::SyncWithAddressBookChangeNotification, nullptr,
        {{ContactsListDisplaySource::UpdatedRecordsKey, QVariant::fromValue(List{ann})}});
    EXPECT_TRUE(visibleContacts().contains(QStringLiteral("Ann Adams-Lowe")));
    const QModelIndexList selected = list()->selectionModel()->selectedRows();
    // Rebuilding the list must leave one row highlighted, and it must be the renamed contact: the
    // selection follows the person and not the old title.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().data().toString(), QStringLiteral("Ann Adams-Lowe"));
    EXPECT_EQ(section->displayNameLabel()->text(), QStringLiteral("Ann Adams-Lowe"));

    // New people: asked about only when the user wants it, each once; "Import" opens the import of those.
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    // The callback below writes into this list by reference, so it may run only while this test's
    // body is still active.
    QList<QStringList> imported;
    MacContactsViewController::AddActions actions;
    actions.importOfferedContacts = [&](const QList<platform::contacts::ContactRecord> &offered) {
        QStringList names;
        for (const auto &record : offered)
            names << record.fullName();
        imported << names;
    };
    section->setAddActions(actions);
    const auto card = [](const QString &first) {
        platform::contacts::ContactRecord record;
        record.setStringValue(platform::contacts::property::FirstName, first);
        return record;
    };
    const QList<platform::contacts::ContactRecord> found{card(QStringLiteral("Eli")), card(QStringLiteral("Fay"))};
    dataPlistValues().setValue(ContactsListDisplaySource::AutoImportContactsKey, false);
    // With the setting off no alert is shown, and the two people do not count as offered either:
    // the same list still brings up the question once the setting is on.
    section->newContactsAvailable(found);
    EXPECT_TRUE(alerts.shownAlerts().isEmpty());
    dataPlistValues().setValue(ContactsListDisplaySource::AutoImportContactsKey, true);
    // Button 0 is the first title in the list checked below, "Import".
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    section->newContactsAvailable(found);
    ASSERT_EQ(alerts.shownAlerts().size(), 1);
    EXPECT_EQ(alerts.shownAlerts().first().spec.informativeText,
              QStringLiteral("2 new Contacts detected. Would you like to import them into Quendel?"));
    EXPECT_EQ(alerts.shownAlerts().first().spec.buttonTitles, (QStringList{"Import", "No"}));
    // The import starts after the alert has been answered and not necessarily within the call.
    // Both people arrive in one batch, so the outer list has a single entry.
    ASSERT_TRUE(waitFor([&] { return !imported.isEmpty(); }));
    EXPECT_EQ(imported, (QList<QStringList>{{"Eli", "Fay"}}));
    // The same two people a third time: they have been offered already, so the number of alerts
    // stays at one.
    section->newContactsAvailable(found);
    EXPECT_EQ(alerts.shownAlerts().size(), 1);
    dataPlistValues().remove(ContactsListDisplaySource::AutoImportContactsKey);
}

// Even rows are white and odd rows carry the image, so rows 0, 1 and 2 give white, image, white. A
// header has its own image whatever its index.
TEST(ContactsListRowViewTest, BackgroundsAlternateUnderEachHeader)
{
    ContactsListRowView row;
    row.rowIndex = 0;
    EXPECT_EQ(row.background(), ContactsListRowView::Background::White);
    row.rowIndex = 1;
    EXPECT_EQ(row.background(), ContactsListRowView::Background::RowAImage);
    row.rowIndex = 2;
    EXPECT_EQ(row.background(), ContactsListRowView::Background::White);
    row.isHeader = true;
    EXPECT_EQ(row.background(), ContactsListRowView::Background::HeaderImage);
    // isHeader is still true and the index is odd, yet the result is white: the footer flag is
    // stronger than both.
    row.isTableFooter = true;
    row.rowIndex = 1;
    EXPECT_EQ(row.background(), ContactsListRowView::Background::White);
    // The colour keeps its alpha as an integer, so 0.8 and 0.9 come back slightly rounded and are
    // compared with a tolerance.
    EXPECT_NEAR(ContactsListRowView::selectionColor(false).alphaF(), 0.8, 0.001);
    EXPECT_NEAR(ContactsListRowView::selectionColor(true).alphaF(), 0.9, 0.001);
}

} // namespace

namespace {

TEST_F(ContactsSectionWidgetTest, TypingANameMovesTheSelectionButNotThePage)
{
    section->selectContactPageWithPerson(ann, 1);
    list()->setFocus();
    // Typing in the list itself picks a row by the start of its title and leaves the search field
    // alone. The highlight reaches Cleo while the source still names Ann, so highlighted row and
    // shown contact may differ until Return is pressed.
    QTest::keyClicks(list(), QStringLiteral("Cle"));
    const QModelIndexList selected = list()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().data().toString(), QStringLiteral("Cleo Carter"));
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource(), ann);
    // Return shows the contact the typing chose.
    section->enterPressedOnContacts();
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource()->displayName(), QStringLiteral("Cleo Carter"));
}

TEST_F(ContactsSectionWidgetTest, AfterARemovalTheRowThatTookItsPlaceIsSelected)
{
    addPerson(QStringLiteral("Amy"), QStringLiteral("Abel"));
    save(context);
    // Reads the list again with no new people to show, so that Amy has a row before she is looked
    // up below.
    section->reloadContactsListWithNewPersons({}, false);
    // A: Abel Amy, Acme, Adams Ann. Removing the first row selects the one that moves up into its place.
    Person *amy = section->contactsListSource()->contactsDictionary().value(QStringLiteral("A")).first();
    section->selectContactPageWithPerson(amy, 1);
    context->deleteObject(amy);
    // The new selection is checked before the save, so it must come from the deletion itself once
    // the pending changes are sent out.
    context->processPendingChanges();
    const QModelIndexList selected = list()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().data().toString(), QStringLiteral("Acme"));
    EXPECT_EQ(section->contactsListSource()->selectedContactInSource()->displayName(), QStringLiteral("Acme"));
    save(context);

    // Next and previous skip the section titles.
    section->selectPersonInOutlineView(ann); // last of "A"
    EXPECT_EQ(list()->nextItemInOutlineView().data().toString(), QStringLiteral("Bob Brown"));
    EXPECT_EQ(list()->previousItemInOutlineView().data().toString(), QStringLiteral("Acme"));
    // With nothing selected, the next item is the first contact of the list and not the title
    // above it.
    list()->selectionModel()->clearSelection();
    EXPECT_EQ(list()->nextItemInOutlineView().data().toString(), QStringLiteral("Acme"));
}

} // namespace

namespace {

TEST_F(ContactsSectionWidgetTest, ARestoreEmptiesTheListAndTheNewContextFillsIt)
{
    section->selectContactPageWithPerson(ann, 1);
    // From here until the restore is reported, the section holds no context, shows no rows and
    // keeps its tab buttons off.
    section->prepareForDBRestore({});
    EXPECT_TRUE(section->contactsListSource()->isRestoringData());
    EXPECT_TRUE(visibleContacts().isEmpty());
    EXPECT_FALSE(section->tabButton(1)->isEnabled());
    EXPECT_EQ(section->managedObjectContext(), nullptr);

    // The old context goes; the restored store is read through a new one.
    platform::store::ContextPtr restored = newContext();
    platform::core::Notification notification;
    // The new context travels as the notification's object, a plain pointer. The local variable
    // keeps it alive for the rest of the test.
    notification.object = restored.get();
    section->databaseRestoredNotification(notification);
    EXPECT_FALSE(section->contactsListSource()->isRestoringData());
    EXPECT_EQ(section->managedObjectContext(), restored);
    // The restored contacts are read off the window's thread and listed once in.
    ASSERT_TRUE(waitFor([&] { return visibleContacts().size() == 4; })) << visibleContacts().size();
    // Searches once more to show that filtering reads through the new context and was not left
    // behind with the old one.
    QTest::keyClicks(searchField, QStringLiteral("cle"));
    ASSERT_TRUE(waitFor([&] { return visibleContacts() == QStringList{QStringLiteral("Cleo Carter")}; }));
}

} // namespace
