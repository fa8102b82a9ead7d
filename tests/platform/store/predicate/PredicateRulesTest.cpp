/*
 * Checks rules that a plain table of queries and answers does not show: which predicates are
 * refused, how values are bound, how objects are named, and what a long list may cost. Tests that
 * need data build a World, alter it if they must, and call writeDatabase before the first SQL
 * query, because the tables do not exist until then. Predicates then go through compileToSql,
 * whose text and values are inspected directly, or through World's sqlMatches and memoryMatches,
 * whose answers must agree. The tests on references, descriptions and sorting of unsaved objects
 * need no database.
 */
#include "PredicateTestWorld.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace platform::store;
using namespace predicate_test;

namespace {

using P = Predicate;

TEST(PredicateRules, KeyPathsTheStoreCannotRunAreRefusedAndMatchNothingInMemory)
{
    World world;
    world.writeDatabase();
    const Obj &ann = world.named("ann");
    const struct
    {
        // Printed when a row fails, since the loop gives no other sign of which row it was on.
        const char *why;
        Predicate predicate;
    } rows[] = {
        {"unknown key", P::equal("shoeSize", 42)},
        {"to-many compared as a value", P::equal("emails", "x")},
        {"to-many on the way", P::equal("emails.address", "ann@x.org")},
        {"text test on a number", P::contains("age", "3")},
        {"transient attribute", P::greater("distance", 1.0)},
        {"ordering of objects", P::less("info", world.named("annInfo").ref().toVariant())},
        {"object compared with a plain value", P::equal("info", 41)},
        {"subquery over an attribute", P::count("firstName", Comparison::Greater, 0)},
        {"unknown key inside a subquery", P::any("emails", P::equal("subject", "x"))},
    };
    for (const auto &row : rows) {
        // Person is the root here, so each key path is resolved from that entity; the refusal has
        // to come from compiling, before any SQL reaches the database.
        const SqlPredicate sql = compileToSql(row.predicate, *world.model.entity("Person"), world.model);
        EXPECT_FALSE(sql.ok()) << row.why;
        EXPECT_FALSE(evaluate(row.predicate, ann)) << row.why;
    }
    // Sorting has its own compile step, so the refusal of a to-many key is checked there too.
    const SqlOrderBy order = compileSortToSql({SortDescriptor("emails")}, *world.model.entity("Person"), world.model);
    EXPECT_FALSE(order.ok());
}

TEST(PredicateRules, ValuesAreBoundInTheirStoredForm)
{
    // No writeDatabase here: compiling needs the model alone, and the result is inspected without
    // being run.
    World world;
    const EntityDescription &person = *world.model.entity("Person");
    // The 789 milliseconds show whether the fraction survives: the expected value is
    // 1580702706.789 seconds since 1970.
    const QDateTime when(QDate(2020, 2, 3), QTime(4, 5, 6, 789), QTimeZone::utc());
    // Five terms give five values in the order of the terms. The age is given as text and must
    // arrive as the integer 7, and the "X" must arrive folded as "x".
    const SqlPredicate sql = compileToSql(P::equal("birthday", when) && P::equal("isPrivate", true) && P::equal("balance", 12.5)
                                              && P::equal("age", "7") && P::equal("lastName", QStringLiteral("X"), StringOption::CaseInsensitive),
                                          person, world.model);
    ASSERT_TRUE(sql.ok()) << sql.problem.toStdString();
    ASSERT_EQ(sql.values.size(), 5);
    EXPECT_EQ(sql.values[0].metaType().id(), QMetaType::Double);
    EXPECT_DOUBLE_EQ(sql.values[0].toDouble(), double(when.toMSecsSinceEpoch()) / 1000.0);
    EXPECT_EQ(sql.values[1], QVariant(qint64(1)));
    EXPECT_EQ(sql.values[2], QVariant(QStringLiteral("12.5")));
    EXPECT_EQ(sql.values[3], QVariant(qint64(7)));
    EXPECT_EQ(sql.values[4], QVariant(QStringLiteral("x")));
    // The default alias is t0, the one World's own SELECT statements give to the root table.
    EXPECT_TRUE(sql.where.contains(QLatin1String("t0.")));

    // Without an alias the root columns are qualified with the table's own name.
    const SqlPredicate bare = compileToSql(P::equal("age", 1), person, world.model, QString());
    EXPECT_TRUE(bare.where.startsWith(QLatin1String("\"Person\".\"age\""))) << bare.where.toStdString();
}

TEST(PredicateRules, UnsavedObjectsMatchInMemoryByIdentityAndNeverInSql)
{
    World world;
    // A pk of 0 stands for unsaved: writeDatabase skips such objects, so neither draft nor
    // draftTodo gets a row.
    Obj &draft = world.add("Person", "draft", 0); // inserted, not saved yet
    Obj &todo = world.add("ToDo", "draftTodo", 0);
    world.link(todo, "person", draft);
    world.writeDatabase();

    // The draft has no row that a foreign key could point to, so only the link in memory can
    // answer. The call belongs to ann and must not match.
    const Predicate byDraft = P::equal("person", draft.ref());
    EXPECT_TRUE(evaluate(byDraft, todo));
    EXPECT_FALSE(evaluate(byDraft, world.named("call")));
    // The whole clause is the constant 0, which is false for each row, so the query stays valid
    // and finds nothing.
    EXPECT_EQ(compileToSql(byDraft, *world.model.entity("ToDo"), world.model).where, QStringLiteral("0"));
    EXPECT_TRUE(evaluate(P::in("self", std::vector<ObjectRef>{draft.ref()}), draft));

    // A reference taken before the first save still names the object after it; a reference from another
    // copy of the same saved record (another context) names it by pk.
    const ObjectRef before = draft.ref();
    // Plays the part of the first save. The reference called before was taken while the pk was
    // still 0, so it has to match by the object it points to.
    draft.pk = 99;
    EXPECT_TRUE(evaluate(P::equal("self", before), draft));
    // A second object with the pk 99 but another address: the match with draft can rest on the pk
    // alone. Ann, with the pk 1, shows that both still have to name the same record.
    Obj &otherCopy = world.add("Person", "copy", 99);
    EXPECT_TRUE(evaluate(P::equal("self", otherCopy.ref()), draft));
    EXPECT_FALSE(evaluate(P::equal("self", world.named("ann").ref()), draft));
}

TEST(PredicateRules, ObjectsCanBeGivenDirectly)
{
    World world;
    world.writeDatabase();
    const Obj *bob = &world.named("bob");
    // Holds both owners, so the list finds their three to-dos and leaves out orphan, which has no
    // person.
    const std::vector<const Obj *> pair{&world.named("ann"), bob};
    const struct
    {
        // The null pointer row needs its cast to choose the overload for objects; it then acts as
        // a nil test and finds orphan. The notEqual row includes orphan as well, because nil
        // differs from bob.
        Predicate predicate;
        // Written in alphabetical order, since both match functions return sorted names and the
        // lists are compared as they stand.
        QStringList expected;
    } rows[] = {
        {P::equal("person", bob), {"plan"}},
        {P::notEqual("person", bob), {"call", "orphan", "write"}},
        {P::equal("person", static_cast<const Obj *>(nullptr)), {"orphan"}},
        {P::inObjects("person", pair), {"call", "plan", "write"}},
        {P::equal("completed", 0), {"call", "orphan"}}, // a literal 0 stays a number
    };
    for (const auto &row : rows) {
        EXPECT_EQ(world.sqlMatches("ToDo", row.predicate), row.expected) << row.predicate.description().toStdString();
        EXPECT_EQ(world.memoryMatches("ToDo", row.predicate), row.expected) << row.predicate.description().toStdString();
    }
}

// A fetch of the objects in a list is prepared once and kept by its text: the keys travel as values, so two
// lists of one length give one text (with the keys written into it, every batch of a sync made a statement of
// its own, and the cache that keeps them let go of every statement each time it filled). A long list is one
// value, and still finds what it names, among keys of no object at all.
TEST(PredicateRules, ListsOfObjectsTravelAsValuesSoTheTextOfAFetchIsKept)
{
    World world;
    world.writeDatabase();
    // Gives one real reference followed by made-up ones with consecutive keys. With firstMissing
    // 100000 and missing 2, the list holds the object's own pk, 100000 and 100001.
    const auto listOf = [&](const char *name, qint64 firstMissing, int missing) {
        std::vector<ObjectRef> refs{world.named(name).ref()};
        for (int i = 0; i < missing; ++i) {
            ObjectRef absent = refs.front();
            // The copy still points to the real object; clearing that leaves the absent key as its
            // only name.
            absent.object = nullptr;
            absent.pk = firstMissing + i;
            refs.push_back(absent);
        }
        return refs;
    };
    const EntityDescription &person = *world.model.entity("Person");
    const EntityDescription &todo = *world.model.entity("ToDo");
    // Lists of 3 and of 451 keys, so that both a short and a long list are covered.
    for (const int missing : {2, 450}) {
        const Predicate ofAnn = P::in("self", listOf("ann", 100000, missing));
        const Predicate ofBob = P::in("self", listOf("bob", 200000, missing));
        const SqlPredicate a = compileToSql(ofAnn, person, world.model);
        const SqlPredicate b = compileToSql(ofBob, person, world.model);
        ASSERT_TRUE(a.ok()) << a.problem.toStdString();
        // The two lists differ in each key but agree in length, which is all the text may depend
        // on.
        EXPECT_EQ(a.where.toStdString(), b.where.toStdString()) << missing;
        EXPECT_FALSE(a.where.contains(QLatin1String("100000"))) << a.where.toStdString();
        EXPECT_FALSE(a.values.isEmpty());
        // With 451 keys, one bound value per key would break this bound, so a long list has to be
        // packed into fewer values.
        EXPECT_LE(a.values.size(), 201) << "no list meets the store's limit of values";
        QString problem;
        EXPECT_EQ(world.sqlMatches("Person", ofAnn, &problem), QStringList{QStringLiteral("ann")}) << problem.toStdString();
        EXPECT_EQ(world.memoryMatches("Person", ofAnn), QStringList{QStringLiteral("ann")});

        // The same through a relationship.
        const Predicate byBob = P::in("person", listOf("bob", 300000, missing));
        const SqlPredicate viaA = compileToSql(byBob, todo, world.model);
        const SqlPredicate viaB = compileToSql(P::in("person", listOf("ann", 400000, missing)), todo, world.model);
        EXPECT_EQ(viaA.where.toStdString(), viaB.where.toStdString()) << missing;
        EXPECT_EQ(world.sqlMatches("ToDo", byBob, &problem), QStringList{QStringLiteral("plan")}) << problem.toStdString();
        EXPECT_EQ(world.memoryMatches("ToDo", byBob), QStringList{QStringLiteral("plan")});
    }
}

TEST(PredicateRules, ObjectRefFromAnObjectID)
{
    const ObjectRef none = ObjectRef::fromObjectID(ManagedObjectID());
    EXPECT_TRUE(none.isNull());
    EXPECT_FALSE(none.pk.has_value());
}

TEST(PredicateRules, PredicatesAreSharedValuesWithAReadableForm)
{
    const Predicate a = P::equal("title", "Add Other", StringOption::CaseInsensitive);
    const Predicate b = a;
    // Equal addresses prove that the copy shares its node and did not duplicate the tree.
    EXPECT_EQ(&a.node(), &b.node());
    // The inner pair and the outer term become three children of one And. The false-or-nil test
    // counts as one child, and it keeps its own parentheses in the description.
    const Predicate both = (a && P::isFalseOrNil("done")) && P::greater("n", 1);
    EXPECT_EQ(both.kind(), Predicate::Kind::And);
    EXPECT_EQ(both.node().children.size(), 3u); // nested ANDs flatten
    EXPECT_EQ(both.description(), QStringLiteral("(title ==[c] \"Add Other\" AND (done == NO OR done == nil) AND n > 1)"));
    EXPECT_EQ(Predicate().kind(), Predicate::Kind::True);
    // A count without a condition is described as a subquery whose condition is always true.
    EXPECT_EQ(P::count("userfields", Comparison::NotEqual, 0).description(), QStringLiteral("SUBQUERY(userfields, $x, TRUEPREDICATE).@count != 0"));
}

TEST(PredicateRules, SortsOfObjectsNotSavedYetFollowTheSameRules)
{
    World world;
    Obj &a = world.add("Person", "a", 0);
    // The values run against the names: a holds "b", c holds "a", and b holds nothing. An order by
    // name or by insertion would therefore fail.
    a.values = {{"lastName", "b"}};
    Obj &b = world.add("Person", "b", 0);
    Obj &c = world.add("Person", "c", 0);
    c.values = {{"lastName", "a"}};
    std::vector<const PredicateSubject *> subjects{&a, &b, &c};
    sortSubjects(subjects, {SortDescriptor("lastName")});
    // Nil comes first ascending and last descending, so the second result is the exact reverse of
    // the first.
    EXPECT_EQ(subjects, (std::vector<const PredicateSubject *>{&b, &c, &a}));
    sortSubjects(subjects, {SortDescriptor("lastName", false)});
    EXPECT_EQ(subjects, (std::vector<const PredicateSubject *>{&a, &c, &b}));
}

} // namespace

// A long In list answers in memory as SQL does, whether its members are looked up or compared one by one:
// folded texts, members of other kinds, null members, texts beyond the basic plane and malformed ones.
TEST(PredicateRules, ALongInListMatchesInMemoryAsInTheStore)
{
    World world;
    world.writeDatabase();
    // Twenty texts that no person bears make the list long without adding a match of their own.
    QVariantList filler;
    for (int i = 0; i < 20; ++i)
        filler << QStringLiteral("nobody %1").arg(i);
    // Appends the members under test after the filler, so a match is found only if the list is
    // searched to its end.
    auto with = [&filler](QVariantList members) { return filler + members; };
    const struct
    {
        const char *why;
        // No expected names are given: the answer of the database is the measure for the one in
        // memory.
        Predicate predicate;
    } rows[] = {
        {"exact texts", P::in("firstName", with({"Bob", "Ann"}))},
        {"a text that differs in case only", P::in("firstName", with({"bob"}))},
        {"case-insensitive", P::in("lastName", with({"SMITH"}), StringOption::CaseInsensitive)},
        {"diacritic-insensitive", P::in("firstName", with({"elodie"}), StringOption::CaseInsensitive | StringOption::DiacriticInsensitive)},
        {"beyond the basic plane", P::in("nickname", with({QString::fromUtf8("a\xF0\x9F\x98\x80" "b")}))},
        {"a malformed member", P::in("nickname", with({QString(QChar(u'a')) + QChar(0xD800)}))},
        {"a null member", P::in("firstName", with({QVariant(), "Ann"}))},
        {"a number among texts", P::in("firstName", with({42, "Bob"}))},
        {"numbers on a number", P::in("age", QVariantList{1, 2, 3, 4, 5, 6, 7, 8, 9, 30, 31, 32, 33, 34, 35, 36})},
        {"no member matches", P::in("firstName", filler)},
    };
    for (const auto &row : rows) {
        QString problem;
        const QStringList sql = world.sqlMatches("Person", row.predicate, &problem);
        // A query that fails returns no names, which could pass for agreement with an empty answer
        // in memory, so the problem is checked first.
        ASSERT_TRUE(problem.isEmpty()) << row.why << ": " << problem.toStdString();
        // Twice: the second evaluation uses what the first made ready.
        EXPECT_EQ(world.memoryMatches("Person", row.predicate), sql) << row.why;
        EXPECT_EQ(world.memoryMatches("Person", row.predicate), sql) << row.why;
    }
}
