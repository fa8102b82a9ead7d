/*
 * Tests the source behind the contact list against a real store: how contacts are grouped into
 * sections, how the tree with its footer is laid out, and how searches, group filters, deletions
 * and selection change what is listed. The first group of tests builds its own sources, while the
 * search tests share six contacts and one source. Searches run on a filter queue and come back on
 * the main thread, so a test has to call finishPendingWork() before it reads their result. Changes
 * to contacts reach the source through the context, either by a refetch or by processing pending
 * changes.
 */
#include "ContactsFixture.h"

#include "Classes/CoreDataControllerShared.h"

#include "QuendelKit/Entities/CurrencyData.h"
#include "QuendelKit/Entities/FormFields.h"
#include "QuendelKit/Entities/FormFieldsList.h"
#include "QuendelKit/Entities/PersonInfo.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Entities/UserFields.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"

#include <QCoreApplication>

#include <mutex>

namespace {

using namespace contacts_test;
using Item = ContactsListDisplaySource::Item;

// Adds nothing to the store fixture: these tests create their sources themselves, because they
// differ in contacts and selection style.
class ContactsListSectionsTest : public ContactsStoreTest
{
};

TEST_F(ContactsListSectionsTest, FirstLettersGiveTheSectionsWithOtherLast)
{
    // The contacts are added out of order, so the expected order can come only from the source's
    // sorting.
    addPerson(QStringLiteral("Zoë"), QString());
    addPerson(QStringLiteral("Émile"), QString());
    addPerson(QStringLiteral("Ömer"), QString());
    addPerson(QStringLiteral("123"), QString());
    addPerson(QStringLiteral("alice"), QString());
    addPerson(QStringLiteral("Жанна"), QString());
    addPerson(QStringLiteral("王"), QStringLiteral("伟"));
    addPerson(QString(), QString(), QStringLiteral("acme"));
    addPerson(QStringLiteral("Adam"), QStringLiteral("Young"));
    save(context);

    ContactsListDisplaySource source;
    source.setManagedObjectContext(context);
    source.awakeFromNib();
    source.resetDatasource();

    // Accented capitals carry a combining mark in their decomposed form, so they count as "other"; a
    // letter without case (Chinese) too. The company-only contact is filed under its company's letter.
    EXPECT_EQ(sectionsOf(source), (QStringList{
                                      QStringLiteral("A: acme, alice"),
                                      QStringLiteral("Y: Adam Young"),
                                      QStringLiteral("Z: Zoë"),
                                      QStringLiteral("Ж: Жанна"),
                                      QStringLiteral("#: 123, Émile, Ömer, 王 伟"),
                                  }));
    // Building the list also stores the number of contacts in the user defaults; the nine include
    // those under "#".
    EXPECT_EQ(platform::core::UserDefaults::standardUserDefaults()->integerForKey(
                  ContactsListDisplaySource::NumberOfContactsKey),
              9);
}

TEST_F(ContactsListSectionsTest, SortedByCompanyEachCompanyIsASection)
{
    // The last argument makes addPerson() store the company as the section key, or "#" where there
    // is none. Within Acme the sorting names still decide, so "Ash Cy" precedes "Kay Bob". The "#"
    // section comes last, although its character sorts before the letters.
    addPerson(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("zeta works"), true);
    addPerson(QStringLiteral("Bob"), QStringLiteral("Kay"), QStringLiteral("Acme"), true);
    addPerson(QStringLiteral("Cy"), QStringLiteral("Ash"), QStringLiteral("Acme"), true);
    addPerson(QStringLiteral("Dee"), QStringLiteral("Fox"), QString(), true);
    addPerson(QString(), QString(), QStringLiteral("Beta"), true);
    save(context);

    ContactsListDisplaySource source;
    source.setManagedObjectContext(context);
    source.awakeFromNib();
    source.resetDatasource();
    EXPECT_EQ(sectionsOf(source), (QStringList{
                                      QStringLiteral("Acme: Cy Ash, Bob Kay"),
                                      QStringLiteral("Beta: Beta"),
                                      QStringLiteral("zeta works: Ann Lee"),
                                      QStringLiteral("#: Dee Fox"),
                                  }));
}

TEST_F(ContactsListSectionsTest, TreeOfTheMainListEndsWithTheFooterAndPickersHaveNone)
{
    ContactsListDisplaySource main;
    main.setManagedObjectContext(context);
    main.awakeFromNib();
    main.resetDatasource();
    // With no contacts there are no sections, which leaves the footer as the only child.
    ASSERT_EQ(main.numberOfChildrenInItem(Item()), 1);
    EXPECT_EQ(main.childAtIndex(0, Item()).kind, Item::Kind::Footer);
    EXPECT_EQ(main.text().footerText, QStringLiteral("No contacts"));

    ContactsListDisplaySource picker;
    // The style is chosen before the source is set up and filled. A single-choice picker gets no
    // footer, so its empty tree has no children at all.
    picker.setSelectionStyle(ContactsListDisplaySource::SelectionStyle::SingleChoice);
    picker.setManagedObjectContext(context);
    picker.awakeFromNib();
    picker.resetDatasource();
    EXPECT_EQ(picker.numberOfChildrenInItem(Item()), 0);

    addPerson(QStringLiteral("Ann"), QStringLiteral("Lee"));
    save(context);
    // The source was filled before this contact existed, so it fetches again and then regroups.
    main.refetchArrayController();
    main.resetDatasource();
    // One contact is counted in the singular.
    EXPECT_EQ(main.text().footerText, QStringLiteral("1 Contact"));

    addPerson(QStringLiteral("Al"), QStringLiteral("Law"));
    addPerson(QString(), QString(), QStringLiteral("9 Lives"));
    // Inserted directly because addPerson() would set a section key. Only the display name is
    // filled in.
    Person *nameless = insert<Person>();
    nameless->setDisplayName(QStringLiteral("nameless"));
    save(context);
    // Without a section key (a contact stored by another device without one): counted, and so listed under "#"
    // with the contacts that fit no letter, after the letters.
    nameless->setNormalizedSectionLetter(QString());
    main.refetchArrayController();
    main.resetDatasource();
    EXPECT_EQ(main.text().footerText, QStringLiteral("4 Contacts"));
    // Section L, section "#" and the footer.
    ASSERT_EQ(main.numberOfChildrenInItem(Item()), 3) << sectionsOf(main).join(QLatin1Char('|')).toStdString();
    const Item section = main.childAtIndex(0, Item());
    EXPECT_EQ(section.kind, Item::Kind::Section);
    EXPECT_EQ(section.key, QStringLiteral("L"));
    EXPECT_EQ(main.numberOfChildrenInItem(section), 2);
    // "Law Al" sorts before "Lee Ann", so Al comes first although Ann was added earlier.
    EXPECT_EQ(main.childAtIndex(0, section).person->displayName(), QStringLiteral("Al Law"));
    const Item other = main.childAtIndex(1, Item());
    EXPECT_EQ(other.key, ContactsListDisplaySource::OtherSectionKey);
    ASSERT_EQ(main.numberOfChildrenInItem(other), 2);
    QStringList others = {main.childAtIndex(0, other).person->displayName(),
                          main.childAtIndex(1, other).person->displayName()};
    // The order inside "#" is not what is tested here, so the names are sorted before the
    // comparison.
    others.sort();
    EXPECT_EQ(others, (QStringList{QStringLiteral("9 Lives"), QStringLiteral("nameless")}));
    qsizetype listed = 0;
    // Stopping one short of the end leaves out the footer. The sections hold two contacts each,
    // and the sum of 4 has to agree with the number in the footer text.
    for (qsizetype i = 0; i + 1 < main.numberOfChildrenInItem(Item()); ++i)
        listed += main.numberOfChildrenInItem(main.childAtIndex(i, Item()));
    EXPECT_EQ(listed, 4);
    QString key;
    qsizetype row = -1;
    // A contact without a stored key must be found under the section it is shown in, not under its
    // empty key.
    EXPECT_TRUE(main.locateContact(nameless, &key, &row));
    EXPECT_EQ(key, ContactsListDisplaySource::OtherSectionKey);
    EXPECT_EQ(main.childAtIndex(2, Item()).kind, Item::Kind::Footer);
    // An index past the end gives an invalid item, at the top level as well as inside a section.
    EXPECT_FALSE(main.childAtIndex(3, Item()).isValid());
    EXPECT_FALSE(main.childAtIndex(2, section).isValid());
}

// ---- Search and filters ----

class ContactsSearchTest : public ContactsStoreTest
{
protected:
    // Spreads the searchable text over different fields and records, so that a hit shows which of
    // them was searched. Ann and Bob both carry the word "manager", one as a job description and
    // the other inside a note, to tell a match at the beginning from a match anywhere.
    void SetUp() override
    {
        ContactsStoreTest::SetUp();
        ann = addPerson(QStringLiteral("Ann"), QStringLiteral("Smith"));
        info(ann)->setJobDescription(QStringLiteral("Manager"));
        bob = addPerson(QStringLiteral("Bob"), QStringLiteral("Stone"));
        bob->setNotesField(QStringLiteral("He is a manager of things"));
        cara = addPerson(QStringLiteral("Cara"), QStringLiteral("Jones"));
        FormFields *budget = insert<FormFields>();
        budget->setFormFieldName(QStringLiteral("Budget"));
        // A user field links a contact to its value. Cara's has a named field with a currency
        // amount, while Eve has one with a list entry and another with plain text.
        UserFields *amount = insert<UserFields>();
        amount->setPerson(cara);
        amount->setFormfield(budget);
        CurrencyData *value = insert<CurrencyData>();
        // The amount is stored as text, so finding it with "12.50" needs a comparison by number.
        value->setCurrencyValue(QStringLiteral("12.5"));
        amount->setCurrencyvalue(value);
        dan = addPerson(QStringLiteral("Dan"), QStringLiteral("Miller"), QStringLiteral("Acme Ltd"));
        info(dan)->setDepartmentName(QStringLiteral("Research"));
        eve = addPerson(QStringLiteral("Eve"), QStringLiteral("Black"));
        FormFieldsList *gold = insert<FormFieldsList>();
        gold->setTitle(QStringLiteral("Gold"));
        UserFields *tier = insert<UserFields>();
        tier->setPerson(eve);
        tier->setListvalue(gold);
        UserFields *team = insert<UserFields>();
        team->setPerson(eve);
        team->setFieldValue(QStringLiteral("Blue Team"));
        emile = addPerson(QStringLiteral("Émile"), QStringLiteral("Zola"));
        save(context);

        // The test keeps its own reference to the queue so that it can block it and hold back a
        // search.
        queue = platform::core::DispatchQueue::serial(CoreDataControllerShared::FilterMainQueueLabel);
        source = std::make_unique<ContactsListDisplaySource>();
        source->setManagedObjectContext(context);
        // Queue and delegate are in place before the source is first filled, so later passes use
        // this queue and report to this delegate.
        source->setFilterQueue(queue);
        source->setDelegate(&delegate);
        source->awakeFromNib();
        source->resetDatasource();
    }
    void TearDown() override
    {
        // The source goes first, while the queue, the delegate and the context it works with still
        // exist.
        source.reset();
        queue.reset();
        ContactsStoreTest::TearDown();
    }

    // Inserts a new record at each call, so call it once for a contact.
    PersonInfo *info(Person *person)
    {
        auto *made = insert<PersonInfo>();
        made->setPerson(person);
        return made;
    }

    // Runs a search to its end and returns the listed names in sorted order. Waiting is essential:
    // before finishPendingWork() the sections may still show the previous result. The names are
    // read from the sections, so regrouping is tested along with filtering.
    QStringList search(const QString &text)
    {
        source->searchResultsWithString(text);
        source->finishPendingWork();
        QStringList listed;
        for (const QString &key : source->alphabetsUsed()) {
            for (Person *person : source->contactsDictionary().value(key))
                listed << person->displayName();
        }
        listed.sort();
        return listed;
    }

    Person *ann = nullptr;
    Person *bob = nullptr;
    Person *cara = nullptr;
    Person *dan = nullptr;
    Person *eve = nullptr;
    Person *emile = nullptr;
    RecordingDelegate delegate;
    std::shared_ptr<platform::core::DispatchQueue> queue;
    std::unique_ptr<ContactsListDisplaySource> source;
};

TEST_F(ContactsSearchTest, SearchMatchesTheFieldsAsTheyAreMeantToMatch)
{
    // The expected names must be written in sorted order, because search() returns them that way.
    struct Case
    {
        const char *text;
        QStringList expected;
    };
    const QList<Case> cases = {
        // Job description, department, first and last name only match at their beginning; notes anywhere.
        {"ager", {QStringLiteral("Bob Stone")}},
        {"Mana", {QStringLiteral("Ann Smith"), QStringLiteral("Bob Stone")}},
        {"Res", {QStringLiteral("Dan Miller")}},
        {"search", {}},
        // A number finds an equal amount whatever its written form.
        {"12.50", {QStringLiteral("Cara Jones")}},
        {"12.5", {QStringLiteral("Cara Jones")}},
        {"12.6", {}},
        {"budg", {QStringLiteral("Cara Jones")}},
        {"gold", {QStringLiteral("Eve Black")}},
        {"blue t", {QStringLiteral("Eve Black")}},
        {"acme", {QStringLiteral("Dan Miller")}},
        {"JONES", {QStringLiteral("Cara Jones")}},
        // Accents and case do not decide.
        {"emile", {QStringLiteral("Émile Zola")}},
        {"ÉMILE", {QStringLiteral("Émile Zola")}},
        {"nobody", {}},
    };
    // The cases share one source, so each search must replace the one before it. "12.50" has to
    // find Cara right after "search" has emptied the list.
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(search(text), c.expected) << c.text;
    }
    // An empty text lifts the search and brings back the six contacts.
    EXPECT_EQ(search(QString()).size(), 6);
}

TEST_F(ContactsSearchTest, PassesRunOnTheFilterQueueAndLandOnTheMainThread)
{
    // Hold the filter queue: nothing of a search may change the list until the queue runs it.
    std::mutex gate;
    // The queued block waits for this mutex and so keeps the serial queue busy. Use only EXPECT
    // until the unlock: an ASSERT would return early and destroy the mutex while the block still
    // refers to it.
    gate.lock();
    queue->async([&] { std::lock_guard wait(gate); });
    const QList<Person *> before = source->arrangedObjects();
    // Two searches in a row, so that the second overtakes the first before either has run.
    source->searchResultsWithString(QStringLiteral("a"));
    source->searchResultsWithString(QStringLiteral("zo"));
    EXPECT_TRUE(source->isFiltering());
    // Gives a result posted to the main thread too early the chance to arrive and be noticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(source->arrangedObjects(), before);
    // Filling the list in SetUp did not count as an update either, so the list of updates is still
    // empty here.
    EXPECT_TRUE(delegate.updates.isEmpty());
    // The gate must open before finishPendingWork(), which would otherwise wait for a queue that
    // cannot move on.
    gate.unlock();
    source->finishPendingWork();
    EXPECT_FALSE(source->isFiltering());
    // The superseded pass is dropped: one update, with the newest text, on the main thread.
    EXPECT_EQ(delegate.updates, QList<bool>{true});
    EXPECT_TRUE(delegate.onMainThread);
    EXPECT_EQ(namesOf(source->arrangedObjects()), QStringList{QStringLiteral("Émile Zola")});
}

TEST_F(ContactsSearchTest, GroupAndSearchCombineAndClearSeparately)
{
    PrivateGroups *group = insert<PrivateGroups>();
    group->addMembersObject(ann);
    group->addMembersObject(bob);
    group->addMembersObject(cara);
    save(context);

    source->setContactsFilterPredicateByPrivateGroup(group);
    source->finishPendingWork();
    // A group choice reports false for keeping the selection, where a search reports true.
    EXPECT_EQ(delegate.updates.last(), false);
    EXPECT_EQ(namesOf(source->arrangedObjects()),
              (QStringList{QStringLiteral("Ann Smith"), QStringLiteral("Bob Stone"), QStringLiteral("Cara Jones")}));

    // The text is looked for within the group; the combined predicate then has two children, one
    // for the group and one for the search.
    EXPECT_EQ(search(QStringLiteral("sm")), QStringList{QStringLiteral("Ann Smith")});
    ASSERT_TRUE(source->filterPredicate().has_value());
    EXPECT_EQ(source->filterPredicate()->kind(), platform::store::Predicate::Kind::And);
    EXPECT_EQ(source->filterPredicate()->node().children.size(), 2u);

    // An empty text removes only the search.
    EXPECT_EQ(search(QString()).size(), 3);
    EXPECT_TRUE(source->groupsPredicate().has_value());

    // The account filter stands alone until the next search or group choice.
    source->setContactsFilterPredicateByGroupSource(QString(), {});
    EXPECT_EQ(source->arrangedObjects().size(), 6);
    EXPECT_TRUE(source->groupsPredicate().has_value());

    // A null group removes the group filter. The search text was already empty, so no predicate is
    // left.
    source->setContactsFilterPredicateByPrivateGroup(nullptr);
    source->finishPendingWork();
    EXPECT_EQ(source->arrangedObjects().size(), 6);
    EXPECT_FALSE(source->filterPredicate().has_value());
}

TEST_F(ContactsSearchTest, PublicGroupListsTheLinkedPublicContacts)
{
    auto &settings = SharedSettingController::sharedSettings();
    // The settings map a reference ID to the object ID of a contact, and the group below names its
    // members by reference ID.
    settings.setContactReferenceID(QStringLiteral("AB-1"), ann->objectID());
    settings.setContactReferenceID(QStringLiteral("AB-2"), bob->objectID());
    ann->setGuid(QStringLiteral("guid-ann"));
    bob->setGuid(QStringLiteral("guid-bob"));
    // Bob is linked just as Ann is, so his absence from the result comes from the private mark
    // alone. "AB-unlinked" has no contact and simply adds nothing.
    bob->setIsContactPrivate(true);
    save(context);
    source->setContactsFilterPredicateByPublicGroup(
        {QStringLiteral("G"), {QStringLiteral("AB-1"), QStringLiteral("AB-2"), QStringLiteral("AB-unlinked")}});
    source->finishPendingWork();
    EXPECT_EQ(namesOf(source->arrangedObjects()), QStringList{QStringLiteral("Ann Smith")});
}

TEST_F(ContactsSearchTest, UnsavedContactsAreJudgedAsTheyAreNow)
{
    Person *quinn = addPerson(QStringLiteral("Quinn"), QStringLiteral("Hale"));
    bob->setNotesField(QString()); // not saved: the store still has the old note
    // Makes the new contact and the changed note known within the context without writing them to
    // the store.
    context->processPendingChanges();
    EXPECT_EQ(search(QStringLiteral("quinn")), QStringList{QStringLiteral("Quinn Hale")});
    // Bob's old note is what "ager" matched, so an empty result shows that the value in memory
    // decides, not the stored one.
    EXPECT_EQ(search(QStringLiteral("ager")), QStringList{});
    Q_UNUSED(quinn)
}

TEST_F(ContactsSearchTest, ADeletedContactLeavesItsRowAndAnEmptiedSectionGoes)
{
    QString key;
    qsizetype row = -1;
    ASSERT_TRUE(source->locateContact(eve, &key, &row));
    EXPECT_EQ(key, QStringLiteral("B"));
    // Taken before the deletion, because the key is gone from the list afterwards while the
    // delegate still reports the section's old position.
    const qsizetype sectionIndex = source->alphabetsUsed().indexOf(key);
    // Eve is selected so that the deletion also has to clear the selection.
    source->setSelectContactInSource({eve});
    context->deleteObject(eve);
    context->processPendingChanges();
    // The removal has reached the delegate by the time processPendingChanges() returns, with no
    // save or search needed. Eve Black was the only contact under B, so the section goes too.
    ASSERT_EQ(delegate.removals.size(), 1);
    EXPECT_EQ(delegate.removals[0].key, QStringLiteral("B"));
    EXPECT_EQ(delegate.removals[0].section, sectionIndex);
    EXPECT_FALSE(source->alphabetsUsed().contains(QStringLiteral("B")));
    EXPECT_EQ(source->selectedContactInSource(), nullptr);
    save(context);
    // A pass started before the deletion must not bring the record back.
    EXPECT_EQ(search(QStringLiteral("e")).contains(QStringLiteral("Eve Black")), false);
}

TEST_F(ContactsSearchTest, SelectionFollowsTheChosenContacts)
{
    source->setSelectContactInSource({ann});
    EXPECT_EQ(source->selectedContactInSource(), ann);
    source->setSelectContactInSource({ann, bob});
    // With two contacts chosen there is no single one to return, so the result is null, just as
    // for an empty choice; selectedObjects() still has both.
    EXPECT_EQ(source->selectedContactInSource(), nullptr);
    EXPECT_EQ(source->selectedObjects().size(), 2);
    source->setSelectContactInSource({});
    EXPECT_EQ(source->selectedContactInSource(), nullptr);
}

} // namespace
