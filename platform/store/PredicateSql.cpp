/*
 * Turns a predicate tree into an SQLite condition with bound values, and answers the same tree for
 * an object held in memory. For SQL, one SqlCompiler walks the tree: resolve follows a key path to
 * a column or relationship, the compile functions build the text, and values and problem fill up
 * along the way. The text is therefore meaningful only together with those values, in that order,
 * and with no problem recorded. In memory, evaluateNode walks the tree over PredicateSubject,
 * using walkToOneSteps to reach the object that holds the last key. Both sides prepare constants
 * through prepareConstant and toSqlValue, while bindSqlValue, readSqlValue and compareSqlValues
 * bind, read back and order the stored forms.
 */
#include "platform/store/PredicateSql.h"

#include "platform/store/Collations.h"

#include <QDateTime>
#include <QLocale>
#include <QSet>

#include <sqlite3.h>

#include <cmath>
#include <cstring>

// Each construct appears twice below: once as SQL and once as in-memory evaluation. The two are kept side by
// side and share the value rules (stored forms, constant preparation, collations), so that a record matches
// the same predicate whether it is read from the file or held, changed, in memory.

namespace platform::store {

namespace {

// Above this many constants an IN list travels as one JSON array parameter instead of one parameter each, so
// no list meets SQLite's parameter limit.
constexpr qsizetype kJsonListThreshold = 200;

bool isOrdering(Comparison op)
{
    return op == Comparison::Less || op == Comparison::LessOrEqual || op == Comparison::Greater
        || op == Comparison::GreaterOrEqual;
}

bool isTextOperation(Comparison op)
{
    return op == Comparison::Contains || op == Comparison::BeginsWith || op == Comparison::Like;
}

bool isObjectRef(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<ObjectRef>();
}

// Both the COLLATE clause and compareSqlValues take their collation from here, so a change moves
// both sides together. Only the ordering operators on text use Utf16. Equality on text stays
// Binary, which sqlCollationName answers with no name and which inLookup depends on.
SqlCollation comparisonCollation(AttributeType type, Comparison op)
{
    if (type == AttributeType::Decimal)
        return SqlCollation::Decimal;
    if (type == AttributeType::String && isOrdering(op))
        return SqlCollation::Utf16;
    return SqlCollation::Binary;
}

// A predicate constant made ready for one attribute: its stored form, folded when the comparison folds.
struct Constant
{
    // Nil asks for a missing value, so Equal and NotEqual become null tests. Unrepresentable means
    // that no stored value can equal the constant, such as the text "abc" for an integer
    // attribute: NotEqual then holds and the other operators do not. Only Value carries something
    // to compare in the value field.
    enum State { Nil, Value, Unrepresentable } state = Nil;
    QVariant value;
};

// Callers must turn away text operations on attributes that are not texts before coming here,
// since that branch takes the constant's plain text and does not look at the attribute type. With
// a text operation the number 5 becomes "5".
Constant prepareConstant(const QVariant &raw, const AttributeDescription &attribute, Comparison op, StringOptions options)
{
    if (isNilConstant(raw))
        return {};
    if (isObjectRef(raw))
        return {Constant::Unrepresentable, {}};
    QVariant stored;
    if (isTextOperation(op)) {
        stored = raw.toString();
        if (stored.toString().isNull())
            return {Constant::Unrepresentable, {}};
    } else {
        // Both tests are needed. A conversion can succeed and still give no value, as when a
        // transformer returns null bytes; the raw constant was not nil, so it must not turn into a
        // null test.
        bool representable = true;
        stored = toSqlValue(raw, attribute, &representable);
        if (!representable || !stored.isValid())
            return {Constant::Unrepresentable, {}};
    }
    // Only the constant is folded here. Each caller folds the stored value with the same options,
    // and leaving out either half would compare folded text with unfolded text.
    if (attribute.type == AttributeType::String && options && stored.metaType().id() == QMetaType::QString)
        stored = foldString(stored.toString(), options);
    return {Constant::Value, stored};
}

// Takes the sign of a three-way comparison. For example, c = -1 satisfies Less, LessOrEqual and
// NotEqual. Operators outside these six give false.
bool compareResult(int c, Comparison op)
{
    switch (op) {
    case Comparison::Equal:
        return c == 0;
    case Comparison::NotEqual:
        return c != 0;
    case Comparison::Less:
        return c < 0;
    case Comparison::LessOrEqual:
        return c <= 0;
    case Comparison::Greater:
        return c > 0;
    case Comparison::GreaterOrEqual:
        return c >= 0;
    default:
        return false;
    }
}

// The null result doubles as the test for "not one of the six plain comparisons", which the
// compile and evaluate functions use before they compare, so a new operator added here is accepted
// by all of them.
const char *sqlOperator(Comparison op)
{
    switch (op) {
    case Comparison::Equal:
        return "=";
    case Comparison::NotEqual:
        // IS NOT treats NULL as an ordinary value: a missing value compared with 5 gives true,
        // where != would give NULL and drop the row. The in-memory side likewise counts a missing
        // value as different from any constant that is not nil.
        return "IS NOT";
    case Comparison::Less:
        return "<";
    case Comparison::LessOrEqual:
        return "<=";
    case Comparison::Greater:
        return ">";
    case Comparison::GreaterOrEqual:
        return ">=";
    default:
        return nullptr;
    }
}

QString quote(const QString &identifier)
{
    return schema::quoteIdentifier(identifier);
}

QString jsonString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c == u'"' || c == u'\\') {
            out += u'\\';
            out += c;
        } else if (c.unicode() < 0x20) {
            out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += u'"';
    return out;
}

// The JSON array of a long IN list, or a null string when a member cannot travel as JSON unchanged.
QString jsonArray(const QVariantList &values)
{
    QStringList parts;
    parts.reserve(values.size());
    for (const QVariant &v : values) {
        // The cases cover the integer, real and text forms that toSqlValue produces. Byte arrays
        // have no JSON form, so they reach the default and the null result sends inList back to
        // one parameter per member.
        switch (v.metaType().id()) {
        case QMetaType::LongLong:
            parts << QString::number(v.toLongLong());
            break;
        case QMetaType::Double: {
            const double d = v.toDouble();
            if (!std::isfinite(d))
                return {};
            // Seventeen significant digits are enough for any double to read back as the same
            // value, so a member still equals the stored number after the trip through text.
            QString text = QString::number(d, 'g', 17);
            if (!text.contains(u'.') && !text.contains(u'e'))
                text += QLatin1String(".0"); // keeps the member REAL, as the bound value would be
            parts << text;
            break;
        }
        // An unpaired surrogate cannot be written as valid UTF-8, so one such member takes the
        // whole list off the JSON route.
        case QMetaType::QString:
            if (!v.toString().isValidUtf16())
                return {};
            parts << jsonString(v.toString());
            break;
        default:
            return {};
        }
    }
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

// ---------------------------------------------------------------------------------------------------------
// SQL

class SqlCompiler
{
public:
    explicit SqlCompiler(const ManagedObjectModel &model) : m_model(model) {}

    // A row of some entity: named by an alias in scope, or by an expression giving its pk.
    struct Row
    {
        // Exactly one way of naming the row is in use: column and primaryKey look at alias first
        // and fall back to pkExpression when it is empty. The entity is needed in both cases, to
        // find the table and its keys.
        const EntityDescription *entity = nullptr;
        QString alias;
        QString pkExpression;
    };

    struct Target
    {
        // Self is the result of an empty key path. For the other kinds, row is the object that
        // holds the last key, not the one the relationship leads to; that entity is in
        // destination. The attribute pointer is set only for Attribute, relationship and
        // destination only for ToOne and ToMany.
        enum Kind { Self, Attribute, ToOne, ToMany } kind = Self;
        Row row;
        const AttributeDescription *attribute = nullptr;
        const RelationshipDescription *relationship = nullptr;
        const EntityDescription *destination = nullptr;
    };

    // The constants in the order of the ? marks in the finished text. Positional binding depends
    // on this, so a fragment that calls param must be placed in the text in the same order as the
    // calls were made.
    QVariantList values;
    // Null as long as nothing went wrong, which is what fail tests.
    QString problem;

    // Keeps the first problem, since later ones may only follow from it, and returns a valid
    // condition so that callers can go on building text. The "0" is no usable answer: under Not it
    // turns into true, so whoever runs the text has to look at problem first.
    QString fail(const QString &why)
    {
        if (problem.isNull())
            problem = why;
        return QStringLiteral("0");
    }

    // One counter serves the whole compilation, giving s1, s2 and so on. Nested subselects refer
    // to rows of the selects around them, and a repeated alias would hide the outer row and bind
    // the reference to the wrong table.
    QString newAlias() { return QStringLiteral("s%1").arg(++m_aliases); }

    // Every call adds one value and must put exactly one mark into the text. Using the returned
    // mark twice, or dropping it, would shift all later values.
    QString param(const QVariant &value)
    {
        values << value;
        return QStringLiteral("?");
    }

    // `left IN` the members, as values: one each up to the threshold, above it one JSON array (when the members
    // can be written as one), so lists of one length share one statement and none meets the limit of values.
    QString inList(const QString &left, const QVariantList &members)
    {
        // With 200 members the text has 200 marks; with 201 integers it has a single mark whose
        // value is the whole array. Neither form handles an empty list specially, so callers
        // answer that case before calling.
        if (members.size() > kJsonListThreshold) {
            const QString json = jsonArray(members);
            if (!json.isNull())
                return QStringLiteral("%1 IN (SELECT value FROM json_each(%2))").arg(left, param(json));
        }
        QStringList marks;
        for (const QVariant &member : members)
            marks << param(member);
        return QStringLiteral("%1 IN (%2)").arg(left, marks.join(QLatin1String(", ")));
    }

    // With an alias this is a plain column reference. Otherwise the row is reached by a scalar
    // subselect on its primary key, which yields NULL when no row matches, so a missing object on
    // the way reads as a missing value. No join is added to the outer query, so its row count is
    // unaffected.
    QString column(const Row &row, const QString &name)
    {
        if (!row.alias.isEmpty())
            return row.alias + QLatin1Char('.') + quote(name);
        const QString a = newAlias();
        return QStringLiteral("(SELECT %1.%2 FROM %3 AS %1 WHERE %1.%4 = %5)")
            .arg(a, quote(name), quote(schema::tableName(*row.entity)), quote(QLatin1String(schema::kPrimaryKeyColumn)),
                 row.pkExpression);
    }

    // For a row without an alias the expression that leads to it already is its key, so no
    // subselect is needed to read the key back.
    QString primaryKey(const Row &row)
    {
        return row.alias.isEmpty() ? row.pkExpression : row.alias + QLatin1Char('.') + quote(QLatin1String(schema::kPrimaryKeyColumn));
    }

    // Walks all steps but the last as to-one relationships, then looks up the last key in the
    // entity reached. For a.b.c, a and b are followed and c is looked up; a path of one key skips
    // the loop. On false a problem has been recorded and out must not be used.
    bool resolve(const Row &start, const QStringList &path, Target &out)
    {
        Row row = start;
        out = Target{};
        if (path.isEmpty()) {
            out.row = row;
            return true;
        }
        for (qsizetype i = 0; i + 1 < path.size(); ++i) {
            const RelationshipDescription *relationship = row.entity->relationship(path[i]);
            // A to-many step would stand for several rows, while a Row names just one. Conditions
            // on members go through a subquery instead.
            if (!relationship || relationship->toMany) {
                fail(QStringLiteral("%1 is not a to-one relationship of %2").arg(path[i], row.entity->name()));
                return false;
            }
            const EntityDescription *destination = m_model.entity(relationship->destinationEntityName);
            if (!destination) {
                fail(QStringLiteral("unknown entity %1").arg(relationship->destinationEntityName));
                return false;
            }
            // The foreign key of the current row becomes the key expression of the next one, so
            // the subselects nest: after a from an aliased row the key is alias.column, and after
            // b it is a subselect that finds a's row by that column.
            row = Row{destination, {}, column(row, schema::foreignKeyColumnName(*relationship))};
        }
        const QString &last = path.last();
        out.row = row;
        // Attributes are looked up before relationships, so an attribute wins if both carry the
        // same name. evaluateComparison keeps the same order.
        if (const AttributeDescription *attribute = row.entity->attribute(last)) {
            if (attribute->transient) {
                fail(QStringLiteral("%1.%2 is not stored").arg(row.entity->name(), last));
                return false;
            }
            out.kind = Target::Attribute;
            out.attribute = attribute;
            return true;
        }
        if (const RelationshipDescription *relationship = row.entity->relationship(last)) {
            out.destination = m_model.entity(relationship->destinationEntityName);
            if (!out.destination) {
                fail(QStringLiteral("unknown entity %1").arg(relationship->destinationEntityName));
                return false;
            }
            out.kind = relationship->toMany ? Target::ToMany : Target::ToOne;
            out.relationship = relationship;
            return true;
        }
        fail(QStringLiteral("%1 has no key %2").arg(row.entity->name(), last));
        return false;
    }

    // Returns a condition that can be placed under AND, OR or COALESCE. The row is the object to
    // which the key paths of this subtree are relative; compileSubquery changes it to the member.
    QString compile(const Predicate &predicate, const Row &row)
    {
        const Predicate::Node &node = predicate.node();
        switch (node.kind) {
        case Predicate::Kind::True:
            return QStringLiteral("1");
        case Predicate::Kind::False:
            return QStringLiteral("0");
        case Predicate::Kind::And:
        case Predicate::Kind::Or: {
            const bool isAnd = node.kind == Predicate::Kind::And;
            // An empty And is true and an empty Or is false, as the loops in evaluateNode answer
            // when they have nothing to run over. Joining no parts would leave "()", which is not
            // valid SQL.
            if (node.children.empty())
                return isAnd ? QStringLiteral("1") : QStringLiteral("0");
            QStringList parts;
            for (const Predicate &child : node.children)
                parts << compile(child, row);
            // The parentheses are needed because AND binds tighter than OR: an Or inside an And
            // would otherwise be split up.
            return QLatin1Char('(') + parts.join(isAnd ? QLatin1String(" AND ") : QLatin1String(" OR ")) + QLatin1Char(')');
        }
        // Reads the first child without a check, so a Not node must have one.
        case Predicate::Kind::Not:
            // SQL's NULL (a comparison with a missing value) is false here as in memory, also under NOT.
            return QStringLiteral("NOT COALESCE(%1, 0)").arg(compile(node.children.front(), row));
        case Predicate::Kind::Compare:
            return compileComparison(node, row);
        case Predicate::Kind::Subquery:
            return compileSubquery(node, row);
        }
        return fail(QStringLiteral("unknown predicate"));
    }

    QString compileComparison(const Predicate::Node &node, const Row &row)
    {
        Target target;
        if (!resolve(row, node.keyPath, target))
            return QStringLiteral("0");
        switch (target.kind) {
        case Target::Attribute:
            return compileAttributeComparison(node, target);
        case Target::Self:
        case Target::ToOne:
            return compileObjectComparison(node, target);
        case Target::ToMany:
            break;
        }
        return fail(QStringLiteral("%1 is a to-many relationship; compare its members with any or count")
                        .arg(node.keyPath.join(QLatin1Char('.'))));
    }

    // Prepares the constant first and then picks the SQL by its state, so that nil and
    // unrepresentable constants never reach param. The connection that runs the text has to know
    // the fold and like functions and the collations named here.
    QString compileAttributeComparison(const Predicate::Node &node, const Target &target)
    {
        const AttributeDescription &attribute = *target.attribute;
        const QString value = column(target.row, schema::columnName(attribute));
        const bool folds = attribute.type == AttributeType::String && node.options;
        // The column is folded inside SQL with the same options that prepareConstant applies to
        // the constant. The null tests further down use the unfolded value, as folding adds
        // nothing there.
        const QString folded = folds ? QStringLiteral("%1(%2, %3)").arg(QLatin1String(kFoldFunction), value).arg(node.options.toInt()) : value;

        if (node.op == Comparison::In) {
            QVariantList members;
            // Members are prepared as for Equal, because IN is a series of equality tests. Nil and
            // unrepresentable members are left out: a NULL in the list would make a failed look-up
            // NULL instead of false, and a missing value does not match a nil member in memory
            // either.
            for (const QVariant &member : node.value.toList()) {
                const Constant c = prepareConstant(member, attribute, Comparison::Equal, node.options);
                if (c.state == Constant::Value)
                    members << c.value;
            }
            if (members.isEmpty())
                return QStringLiteral("0");
            // SQLite compares an IN list by the collation of its left operand, so the clause has
            // to stand on the column. Other types need none for equality.
            const QString left = attribute.type == AttributeType::Decimal
                ? QStringLiteral("%1 COLLATE \"%2\"").arg(folded, QLatin1String(kDecimalCollation))
                : folded;
            return inList(left, members);
        }

        if (isTextOperation(node.op) && attribute.type != AttributeType::String)
            return fail(QStringLiteral("%1 is not a text").arg(attribute.name));
        // This check and the one before it leave only text operations and the six plain
        // comparisons, so sqlOperator cannot return null in the final line.
        if (!isTextOperation(node.op) && !sqlOperator(node.op))
            return fail(QStringLiteral("unsupported comparison on %1").arg(attribute.name));

        const Constant c = prepareConstant(node.value, attribute, node.op, node.options);
        // Equal and NotEqual become null tests because "= NULL" is never true in SQL. An ordering
        // or text operation against nil matches nothing.
        if (c.state == Constant::Nil) {
            if (node.op == Comparison::Equal)
                return value + QLatin1String(" IS NULL");
            if (node.op == Comparison::NotEqual)
                return value + QLatin1String(" IS NOT NULL");
            return QStringLiteral("0");
        }
        if (c.state == Constant::Unrepresentable)
            return node.op == Comparison::NotEqual ? QStringLiteral("1") : QStringLiteral("0");

        switch (node.op) {
        case Comparison::Contains:
            // instr gives the position of the first occurrence, counted from 1, or 0 when there is
            // none. Thus "bc" in "abc" gives 2, which passes Contains but not BeginsWith.
            return QStringLiteral("instr(%1, %2) > 0").arg(folded, param(c.value));
        case Comparison::BeginsWith:
            return QStringLiteral("instr(%1, %2) = 1").arg(folded, param(c.value));
        case Comparison::Like:
            return QStringLiteral("%1(%2, %3)").arg(QLatin1String(kLikeFunction), folded, param(c.value));
        default:
            break;
        }
        QString left = folded;
        // Binary has no name and so adds no clause, leaving the column with its own collation.
        if (const char *collation = sqlCollationName(comparisonCollation(attribute.type, node.op)))
            left = QStringLiteral("%1 COLLATE \"%2\"").arg(left, QLatin1String(collation));
        return QStringLiteral("%1 %2 %3").arg(left, QLatin1String(sqlOperator(node.op)), param(c.value));
    }

    // Compares keys only: the object's own primary key for Self, the foreign key held by the row
    // for ToOne. The related row itself is not read.
    QString compileObjectComparison(const Predicate::Node &node, const Target &target)
    {
        const bool self = target.kind == Target::Self;
        const EntityDescription *entity = self ? target.row.entity : target.destination;
        const QString value = self ? primaryKey(target.row) : column(target.row, schema::foreignKeyColumnName(*target.relationship));

        if (node.op == Comparison::In) {
            // The keys travel as values: a text that held them would be a statement of its own for every list,
            // prepared each time and crowding the hot ones out of the cache.
            QVariantList keys;
            for (const QVariant &member : node.value.toList()) {
                if (!isObjectRef(member))
                    continue;
                const ObjectRef ref = member.value<ObjectRef>();
                // References without a key or to another entity are dropped, as a bare number
                // would otherwise match an unrelated object with the same key.
                if (ref.pk && ref.entityName == entity->name())
                    keys << QVariant(qint64(*ref.pk));
            }
            if (keys.isEmpty())
                return QStringLiteral("0");
            return inList(value, keys);
        }
        if (node.op != Comparison::Equal && node.op != Comparison::NotEqual)
            return fail(QStringLiteral("objects compare only with ==, != and IN (%1)").arg(node.keyPath.join(QLatin1Char('.'))));
        const bool equal = node.op == Comparison::Equal;
        if (isNilConstant(node.value)) {
            // The object itself always exists, so it is never nil, and the answer needs no column.
            // A to-one relationship is nil when its foreign key is NULL.
            if (self)
                return equal ? QStringLiteral("0") : QStringLiteral("1");
            return value + (equal ? QLatin1String(" IS NULL") : QLatin1String(" IS NOT NULL"));
        }
        if (!isObjectRef(node.value))
            return fail(QStringLiteral("%1 compares with an object reference").arg(node.keyPath.isEmpty() ? QStringLiteral("self") : node.keyPath.join(QLatin1Char('.'))));
        const ObjectRef ref = node.value.value<ObjectRef>();
        // A record on file can only refer to saved objects of the relationship's entity.
        if (!ref.pk || ref.entityName != entity->name())
            return equal ? QStringLiteral("0") : QStringLiteral("1");
        return QStringLiteral("%1 %2 %3").arg(value, equal ? QLatin1String("=") : QLatin1String("IS NOT"), param(qint64(*ref.pk)));
    }

    // Builds a select over the related objects, tied to the outer row by link and narrowed by the
    // condition, and compares how many there are with the node's number. The node must have a
    // first child as its condition. If the object on the way is missing, link compares with NULL,
    // no row passes and the count is 0, as in evaluateSubquery.
    QString compileSubquery(const Predicate::Node &node, const Row &row)
    {
        Target target;
        if (node.keyPath.isEmpty())
            return fail(QStringLiteral("a subquery needs a relationship"));
        if (!resolve(row, node.keyPath, target))
            return QStringLiteral("0");
        if (target.kind != Target::ToMany && target.kind != Target::ToOne)
            return fail(QStringLiteral("%1 is not a relationship").arg(node.keyPath.join(QLatin1Char('.'))));
        if (!sqlOperator(node.op))
            return fail(QStringLiteral("unsupported count comparison"));

        const RelationshipDescription &relationship = *target.relationship;
        const EntityDescription &destination = *target.destination;
        const QString member = newAlias();
        const QString pk = quote(QLatin1String(schema::kPrimaryKeyColumn));
        QString from, link;
        // A to-one relationship is treated as a collection of at most one member, found by its
        // primary key, so its count is 0 or 1.
        if (target.kind == Target::ToOne) {
            from = QStringLiteral("%1 AS %2").arg(quote(schema::tableName(destination)), member);
            link = QStringLiteral("%1.%2 = %3").arg(member, pk, column(target.row, schema::foreignKeyColumnName(relationship)));
        } else {
            const RelationshipDescription *inverse = relationship.inverseName.isEmpty() ? nullptr : destination.relationship(relationship.inverseName);
            // Without a join table the members carry the owner's key themselves, in the foreign
            // key column of the inverse. That branch reads inverse directly, so usesJoinTable has
            // to answer true whenever there is no inverse.
            if (!schema::usesJoinTable(relationship, inverse)) {
                from = QStringLiteral("%1 AS %2").arg(quote(schema::tableName(destination)), member);
                link = QStringLiteral("%1.%2 = %3").arg(member, quote(schema::foreignKeyColumnName(*inverse)), primaryKey(target.row));
            } else {
                const EntityDescription &owner = *target.row.entity;
                // The join table gets its own alias because link tests its source column against
                // the owner, while the condition must see only the member. Each row of the join
                // table pairs one owner with one member.
                const QString join = newAlias();
                from = QStringLiteral("%1 AS %2 JOIN %3 AS %4 ON %4.%5 = %2.%6")
                           .arg(quote(schema::joinTableName(relationship, owner)), join, quote(schema::tableName(destination)), member, pk,
                                quote(schema::joinDestinationColumn(relationship, owner)));
                link = QStringLiteral("%1.%2 = %3").arg(join, quote(schema::joinSourceColumn(relationship, owner)), primaryKey(target.row));
            }
        }
        const Predicate &condition = node.children.front();
        QString where = link;
        // The condition is compiled with the member as its row, so its key paths start there. Its
        // values are added after link, which binds none, and therefore stay in text order. A
        // condition that is always true is left out.
        if (condition.kind() != Predicate::Kind::True)
            where += QLatin1String(" AND ") + compile(condition, Row{&destination, member, {}});

        const qint64 n = node.value.toLongLong();
        const Comparison op = node.op;
        // These comparisons only ask whether there is any member, so EXISTS can stop at the first
        // one: count > 0, count != 0 and count >= 1 all mean the same. The next test covers the
        // opposite: count == 0, count < 1 and count <= 0.
        if ((op == Comparison::Greater && n == 0) || (op == Comparison::NotEqual && n == 0) || (op == Comparison::GreaterOrEqual && n == 1))
            return QStringLiteral("EXISTS (SELECT 1 FROM %1 WHERE %2)").arg(from, where);
        if ((op == Comparison::Equal && n == 0) || (op == Comparison::Less && n == 1) || (op == Comparison::LessOrEqual && n == 0))
            return QStringLiteral("NOT EXISTS (SELECT 1 FROM %1 WHERE %2)").arg(from, where);
        // Other numbers need the full count, for instance count >= 3. The number is written into
        // the text and not bound, so it adds nothing to values. A count is never NULL, so plain !=
        // is enough here.
        return QStringLiteral("(SELECT COUNT(*) FROM %1 WHERE %2) %3 %4")
            .arg(from, where, QLatin1String(op == Comparison::NotEqual ? "!=" : sqlOperator(op)))
            .arg(n);
    }

private:
    const ManagedObjectModel &m_model;
    int m_aliases = 0;
};

// A given alias goes into the text as it stands, while the table name is quoted. An alias of the
// form s1 would clash with those made by newAlias.
SqlCompiler::Row rootRow(const EntityDescription &entity, const QString &rootAlias)
{
    return SqlCompiler::Row{&entity, rootAlias.isEmpty() ? quote(schema::tableName(entity)) : rootAlias, {}};
}

// ---------------------------------------------------------------------------------------------------------
// In memory

bool evaluateNode(const Predicate &predicate, const PredicateSubject &subject);

} // namespace

struct Predicate::Node::InLookup
{
    // The cache key: members are prepared for one attribute, so the set holds good only for that
    // one.
    const AttributeDescription *attribute = nullptr;
    bool usable = false; // every member that can match is a well-formed text
    // Filled before the look-up is put in the cache and not changed afterwards, so readers need no
    // lock once they hold the pointer.
    QSet<QString> texts;
};

namespace {

// Below this many members a plain comparison with each costs no more than a look-up.
constexpr qsizetype kMembersForLookup = 8;

// The In list's members as they compare with a text attribute's stored values, built at the first use. Texts
// that are well-formed UTF-16 are the same by code point exactly when they are the same QString, so a set of
// them answers as comparing with each member does; a list with any other member is not looked up.
std::shared_ptr<const Predicate::Node::InLookup> inLookup(const Predicate::Node &node, const AttributeDescription &attribute)
{
    // The lock covers both the check and the building, so threads that share a node build the set
    // once and the others wait for it. A call for another attribute replaces the entry; the shared
    // pointer keeps the old one alive for whoever still uses it.
    std::lock_guard lock(node.inCache.mutex);
    if (node.inCache.lookup && node.inCache.lookup->attribute == &attribute)
        return node.inCache.lookup;
    const QVariantList members = node.value.toList();
    auto built = std::make_shared<Predicate::Node::InLookup>();
    built->attribute = &attribute;
    // A list of 7 members is marked unusable at once and one of 8 is examined. The unusable result
    // is cached as well, so the examination is not repeated for each object.
    built->usable = members.size() >= kMembersForLookup;
    for (qsizetype i = 0; built->usable && i < members.size(); ++i) {
        const Constant c = prepareConstant(members[i], attribute, Comparison::Equal, node.options);
        if (c.state != Constant::Value)
            continue; // never equal to a stored value, as below
        if (c.value.metaType().id() != QMetaType::QString || !QStringView(c.value.toString()).isValidUtf16()) {
            built->usable = false;
            break;
        }
        built->texts.insert(c.value.toString());
    }
    node.inCache.lookup = built;
    return node.inCache.lookup;
}

// Holder and attribute are both null when an object on the way is missing. The value then stays
// invalid and the function returns before the attribute is dereferenced, so code placed above the
// validity check must not rely on it.
bool evaluateAttribute(const Predicate::Node &node, const PredicateSubject *holder, const AttributeDescription *attribute)
{
    // The attribute's value in stored form; NULL when the object on the way is missing.
    QVariant value;
    if (holder && attribute)
        value = toSqlValue(holder->subjectValue(attribute->name), *attribute);
    if (attribute && isTextOperation(node.op) && attribute->type != AttributeType::String)
        return false;

    // Handles the whole IN case, first by the set and otherwise member by member. A missing value
    // matches no list, not even one with a nil member.
    if (node.op == Comparison::In) {
        if (!value.isValid() || !attribute)
            return false;
        if (attribute->type == AttributeType::String && node.options)
            value = foldString(value.toString(), node.options);
        // The set compares exactly, so it may stand in for the loop only while text equality is
        // Binary; the test on the collation ties the two together. The value is already folded
        // here, like the texts in the set.
        if (attribute->type == AttributeType::String && value.metaType().id() == QMetaType::QString
            && comparisonCollation(attribute->type, Comparison::Equal) == SqlCollation::Binary) {
            const QString text = value.toString();
            // A stored text with an unpaired surrogate is left to the loop, as the set's reasoning
            // holds for well-formed texts only.
            if (QStringView(text).isValidUtf16())
                if (const auto lookup = inLookup(node, *attribute); lookup->usable)
                    return lookup->texts.contains(text);
        }
        const SqlCollation collation = comparisonCollation(attribute->type, Comparison::Equal);
        for (const QVariant &member : node.value.toList()) {
            const Constant c = prepareConstant(member, *attribute, Comparison::Equal, node.options);
            if (c.state == Constant::Value && compareSqlValues(value, c.value, collation) == 0)
                return true;
        }
        return false;
    }

    // A missing value equals nil and differs from everything else; ordering and text operations on
    // it are false. This gives the rows that IS NULL, IS NOT NULL and IS NOT select in SQL.
    if (!value.isValid()) {
        const bool nilConstant = isNilConstant(node.value);
        if (node.op == Comparison::Equal)
            return nilConstant;
        if (node.op == Comparison::NotEqual)
            return !nilConstant;
        return false;
    }
    const Constant c = prepareConstant(node.value, *attribute, node.op, node.options);
    // The value is present here, so a nil constant differs from it just as an unrepresentable one
    // does: NotEqual is true and the rest is false.
    if (c.state != Constant::Value)
        return node.op == Comparison::NotEqual;
    if (attribute->type == AttributeType::String && node.options)
        value = foldString(value.toString(), node.options);

    switch (node.op) {
    case Comparison::Contains:
        return value.toString().contains(c.value.toString());
    case Comparison::BeginsWith:
        return value.toString().startsWith(c.value.toString());
    case Comparison::Like:
        return likeMatch(value.toString(), c.value.toString());
    default:
        break;
    }
    if (!sqlOperator(node.op))
        return false;
    return compareResult(compareSqlValues(value, c.value, comparisonCollation(attribute->type, node.op)), node.op);
}

// Here self says that the object under test is the subject itself, and present says whether there
// is an object at all; identity is used only if there is. IN needs a present object, so a nil
// relationship is in no list.
bool evaluateObject(const Predicate::Node &node, bool self, bool present, const ObjectRef &identity)
{
    if (node.op == Comparison::In) {
        if (!present)
            return false;
        for (const QVariant &member : node.value.toList()) {
            if (isObjectRef(member) && sameObject(identity, member.value<ObjectRef>()))
                return true;
        }
        return false;
    }
    if (node.op != Comparison::Equal && node.op != Comparison::NotEqual)
        return false;
    const bool equal = node.op == Comparison::Equal;
    bool same = false;
    // Nil matches only an absent related object. For Equal, a missing one gives same = true; for
    // NotEqual the answer is turned round at the end.
    if (isNilConstant(node.value))
        same = !self && !present;
    else if (isObjectRef(node.value))
        same = present && sameObject(identity, node.value.value<ObjectRef>());
    else
        return false;
    return equal ? same : !same;
}

// Follows the same decisions as resolve: an empty path means the object itself, steps before the
// last must be to-one, and the last key is tried as an attribute and then as a relationship.
bool evaluateComparison(const Predicate::Node &node, const PredicateSubject &subject)
{
    if (node.keyPath.isEmpty())
        return evaluateObject(node, true, true, subject.identity());
    bool valid = true;
    const PredicateSubject *holder = walkToOneSteps(subject, node.keyPath, &valid);
    if (!valid)
        return false;
    const QString &last = node.keyPath.last();
    // There is no object whose entity could tell whether the last key is an attribute or a
    // relationship, so the constant decides which evaluation runs. For nil the attribute route is
    // taken, where Equal gives true.
    if (!holder) {
        // A missing object on the way: the value is null, whatever the key names.
        if (isObjectRef(node.value) || (node.op == Comparison::In))
            return evaluateObject(node, false, false, {});
        return evaluateAttribute(node, nullptr, nullptr);
    }
    const EntityDescription *entity = holder->entity();
    if (!entity)
        return false;
    // A transient attribute never matches here, since resolve refuses it for SQL as not stored.
    if (const AttributeDescription *attribute = entity->attribute(last))
        return !attribute->transient && evaluateAttribute(node, holder, attribute);
    if (const RelationshipDescription *relationship = entity->relationship(last)) {
        if (relationship->toMany)
            return false;
        const auto related = holder->relatedSubjects(last);
        return evaluateObject(node, false, !related.empty(), related.empty() ? ObjectRef{} : related.front()->identity());
    }
    return false;
}

// Counts the related objects that satisfy the condition and compares the count with the node's
// number. A missing object on the way leaves the count at 0, so "count == 0" holds for it.
bool evaluateSubquery(const Predicate::Node &node, const PredicateSubject &subject)
{
    if (node.keyPath.isEmpty() || !sqlOperator(node.op))
        return false;
    bool valid = true;
    const PredicateSubject *holder = walkToOneSteps(subject, node.keyPath, &valid);
    if (!valid)
        return false;
    qint64 matches = 0;
    if (holder) {
        const EntityDescription *entity = holder->entity();
        if (!entity || !entity->relationship(node.keyPath.last()))
            return false;
        const Predicate &condition = node.children.front();
        for (const PredicateSubject *member : holder->relatedSubjects(node.keyPath.last())) {
            if (member && evaluateNode(condition, *member))
                ++matches;
        }
    }
    // Reduces the two numbers to a sign for compareResult: 3 matches against 2 gives 1, which
    // satisfies Greater and GreaterOrEqual. The count is compared as a number, without the special
    // cases the SQL needs for EXISTS.
    return compareResult(matches < node.value.toLongLong() ? -1 : (matches > node.value.toLongLong() ? 1 : 0), node.op);
}

// Every branch yields plain true or false, so Not is a simple negation; the COALESCE under NOT
// gives the SQL the same two-valued result. And and Or stop at the first child that decides.
bool evaluateNode(const Predicate &predicate, const PredicateSubject &subject)
{
    const Predicate::Node &node = predicate.node();
    switch (node.kind) {
    case Predicate::Kind::True:
        return true;
    case Predicate::Kind::False:
        return false;
    case Predicate::Kind::And:
        for (const Predicate &child : node.children) {
            if (!evaluateNode(child, subject))
                return false;
        }
        return true;
    case Predicate::Kind::Or:
        for (const Predicate &child : node.children) {
            if (evaluateNode(child, subject))
                return true;
        }
        return false;
    case Predicate::Kind::Not:
        return !evaluateNode(node.children.front(), subject);
    case Predicate::Kind::Compare:
        return evaluateComparison(node, subject);
    case Predicate::Kind::Subquery:
        return evaluateSubquery(node, subject);
    }
    return false;
}

bool isIntegral(const QVariant &v)
{
    switch (v.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant &v)
{
    return v.metaType().id() == QMetaType::Double || v.metaType().id() == QMetaType::Float;
}

// Follows the order SQLite gives to storage classes: NULL, then numbers, then text, then blobs.
// Integers and reals share a rank so that they compare by value. Any other type falls to text,
// which is also how bindSqlValue writes it.
int typeRank(const QVariant &v)
{
    if (!v.isValid())
        return 0;
    if (isIntegral(v) || isFloating(v))
        return 1;
    if (v.metaType().id() == QMetaType::QByteArray)
        return 3;
    return 2;
}

// An integer-valued double within qint64 stays an integer, as SQLite's INTEGER affinity keeps it.
QVariant numberFromDouble(double d, bool *representable)
{
    if (std::isnan(d)) {
        *representable = false;
        return {};
    }
    // The bounds lie just inside the qint64 range, which ends near 9.22e18, so the cast cannot
    // overflow. Thus 3.0 becomes the integer 3, while 2.5, infinity and anything beyond the bounds
    // stay doubles.
    if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
        return qint64(d);
    return d;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Public entry points

SqlPredicate compileToSql(const Predicate &predicate, const EntityDescription &entity, const ManagedObjectModel &model,
                          const QString &rootAlias)
{
    SqlCompiler compiler(model);
    SqlPredicate result;
    result.where = compiler.compile(predicate, rootRow(entity, rootAlias));
    result.values = compiler.values;
    result.problem = compiler.problem;
    return result;
}

// Gives an expression for one attribute, for use outside a condition. No values are returned
// because resolve and column bind none. With a problem, expression and attribute stay unset.
SqlKeyPath compileKeyPathToSql(const QString &keyPath, const EntityDescription &entity, const ManagedObjectModel &model,
                               const QString &rootAlias)
{
    SqlCompiler compiler(model);
    SqlCompiler::Target target;
    SqlKeyPath result;
    if (compiler.resolve(rootRow(entity, rootAlias), splitAttributeKeyPath(keyPath), target)) {
        if (target.kind == SqlCompiler::Target::Attribute) {
            result.attribute = target.attribute;
            result.expression = compiler.column(target.row, schema::columnName(*target.attribute));
        } else {
            compiler.fail(QStringLiteral("%1 does not name an attribute of %2").arg(keyPath, entity.name()));
        }
    }
    result.problem = compiler.problem;
    return result;
}

// Has three outcomes: the object that holds the last key, null with valid untouched when an object
// on the way is missing, and null with valid set to false when a step is no to-one relationship.
// It never sets valid to true, so the caller must do so beforehand. Steps behind a missing object
// are not checked.
const PredicateSubject *walkToOneSteps(const PredicateSubject &start, const QStringList &path, bool *valid)
{
    const PredicateSubject *current = &start;
    for (qsizetype i = 0; i + 1 < path.size() && current; ++i) {
        const EntityDescription *entity = current->entity();
        const RelationshipDescription *relationship = entity ? entity->relationship(path[i]) : nullptr;
        if (!relationship || relationship->toMany) {
            *valid = false;
            return nullptr;
        }
        // The list ends with each round while current goes on pointing at its first member, so the
        // subjects must outlive the list that named them.
        const auto related = current->relatedSubjects(path[i]);
        current = related.empty() ? nullptr : related.front();
    }
    return current;
}

QStringList splitAttributeKeyPath(const QString &keyPath)
{
    // Drops a leading "self" in any case: "self.name" gives one key, name. A lone "self" is kept
    // and looked up as a key. Since split returns at least one part, the path is never empty and
    // resolve never answers Self for it.
    QStringList path = keyPath.split(QLatin1Char('.'));
    if (path.size() > 1 && path.first().compare(QLatin1String("self"), Qt::CaseInsensitive) == 0)
        path.removeFirst();
    return path;
}

// Null means that no COLLATE clause is needed, because SQLite compares text as BINARY by default.
// Callers must test for it before they build a clause.
const char *sqlCollationName(SqlCollation collation)
{
    switch (collation) {
    case SqlCollation::Utf16:
        return kUtf16Collation;
    case SqlCollation::Decimal:
        return kDecimalCollation;
    case SqlCollation::LocalizedNoCase:
        return kLocalizedNoCaseCollation;
    case SqlCollation::CaseFold:
        return kCaseFoldCollation;
    case SqlCollation::Binary:
        break;
    }
    return nullptr;
}

bool evaluate(const Predicate &predicate, const PredicateSubject &subject)
{
    return evaluateNode(predicate, subject);
}

bool Predicate::evaluate(const PredicateSubject &subject) const
{
    return evaluateNode(*this, subject);
}

// A QVariant can be valid and still wrap a null text, null bytes, an invalid date and time or a
// null reference, so the contained value is asked as well. An empty but non-null text is not nil.
bool isNilConstant(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return true;
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return value.toString().isNull();
    case QMetaType::QByteArray:
        return value.toByteArray().isNull();
    case QMetaType::QDateTime:
        return !value.toDateTime().isValid();
    default:
        break;
    }
    if (isObjectRef(value))
        return value.value<ObjectRef>().isNull();
    return false;
}

// Transformable values are stored as the bytes their transformer makes; the other types go
// straight to the overload by type. The flag is set to false if the transformer is not found,
// whereas null bytes from the transformer count as a valid NULL.
QVariant toSqlValue(const QVariant &value, const AttributeDescription &attribute, bool *representable)
{
    if (attribute.type != AttributeType::Transformable)
        return toSqlValue(value, attribute.type, representable);
    bool ignored = true;
    bool &ok = representable ? *representable : ignored;
    ok = true;
    if (isNilConstant(value))
        return {};
    const auto transformer = ValueTransformer::valueTransformer(attribute.valueTransformerName);
    if (!transformer) {
        ok = false;
        return {};
    }
    const QByteArray bytes = transformer->transformedValue(value);
    return bytes.isNull() ? QVariant() : QVariant(bytes);
}

// The result is a text, a qint64, a double, a byte array or, for NULL, an invalid QVariant. As
// NULL may be a proper result, representable tells it apart from a failed conversion; it may be
// null when the caller does not care. It starts as true, so only failing paths touch it.
QVariant toSqlValue(const QVariant &value, AttributeType type, bool *representable)
{
    bool ignored = true;
    bool &ok = representable ? *representable : ignored;
    ok = true;
    if (!value.isValid() || value.isNull())
        return {};
    if (isObjectRef(value)) {
        ok = false;
        return {};
    }
    const int id = value.metaType().id();
    switch (type) {
    case AttributeType::String: {
        const QString text = value.toString();
        // A null QString is a plain NULL. Null text from any other type means that the value has
        // no text form, which counts as a failure.
        if (text.isNull() && id != QMetaType::QString)
            ok = false;
        return text.isNull() ? QVariant() : QVariant(text);
    }
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean:
        if (id == QMetaType::Bool)
            return qint64(value.toBool() ? 1 : 0);
        if (isIntegral(value))
            return value.toLongLong();
        if (isFloating(value))
            return numberFromDouble(value.toDouble(), &ok);
        // Text is tried as an integer first, so long numbers do not lose digits by way of a
        // double. " 42 " gives 42, "3.0" gives 3 by the second attempt, "2.5" stays 2.5, and "abc"
        // fails.
        if (id == QMetaType::QString) {
            const QString text = value.toString().trimmed();
            bool parsed = false;
            const qint64 n = text.toLongLong(&parsed);
            if (parsed)
                return n;
            const double d = text.toDouble(&parsed);
            if (parsed)
                return numberFromDouble(d, &ok);
        }
        ok = false;
        return {};
    case AttributeType::Double: {
        bool parsed = false;
        const double d = id == QMetaType::Bool ? (value.toBool() ? 1.0 : 0.0) : value.toDouble(&parsed);
        if ((id != QMetaType::Bool && !parsed) || std::isnan(d)) {
            ok = false;
            return {};
        }
        return d;
    }
    case AttributeType::Decimal: {
        QString text;
        if (id == QMetaType::QString) {
            text = value.toString();
        } else if (isIntegral(value)) {
            text = id == QMetaType::Bool ? QString::number(value.toBool() ? 1 : 0) : QString::number(value.toLongLong());
        } else if (isFloating(value)) {
            const double d = value.toDouble();
            if (!std::isfinite(d)) {
                ok = false;
                return {};
            }
            // The shortest text that reads back as the same double keeps 0.1 as "0.1" and not as a
            // long run of digits from its binary value.
            text = QString::number(d, 'g', QLocale::FloatingPointShortest);
        } else {
            text = value.toString();
        }
        // A text that reads as no number is kept as the store keeps it (it sorts after all numbers), but as a
        // constant it matches nothing.
        if (!isDecimalText(text))
            ok = false;
        return text.isNull() ? QVariant() : QVariant(text);
    }
    // Dates are stored as seconds since 1970 in UTC, with milliseconds as the fraction: 1500 ms
    // gives 1.5. A bare day counts from its start in UTC, so 2 January 1970 gives 86400.0 in every
    // time zone. Numbers are taken as seconds already.
    case AttributeType::Date:
        if (id == QMetaType::QDateTime) {
            const QDateTime when = value.toDateTime();
            return when.isValid() ? QVariant(double(when.toMSecsSinceEpoch()) / 1000.0) : QVariant();
        }
        if (id == QMetaType::QDate) {
            const QDate day = value.toDate();
            return day.isValid() ? QVariant(double(day.startOfDay(Qt::UTC).toMSecsSinceEpoch()) / 1000.0) : QVariant();
        }
        if (isIntegral(value) || isFloating(value)) {
            const double d = value.toDouble();
            if (std::isnan(d)) {
                ok = false;
                return {};
            }
            return d;
        }
        ok = false;
        return {};
    // Null bytes become NULL, while empty ones remain an empty value. For Transformable this
    // overload accepts only bytes that have been transformed already.
    case AttributeType::Binary:
    case AttributeType::Transformable:
        if (id == QMetaType::QByteArray) {
            const QByteArray bytes = value.toByteArray();
            return bytes.isNull() ? QVariant() : QVariant(bytes);
        }
        ok = false;
        return {};
    }
    ok = false;
    return {};
}

// Returns SQLite's result code, which the caller has to check. The index counts from 1, as
// SQLite's parameters do.
int bindSqlValue(sqlite3_stmt *statement, int index, const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return sqlite3_bind_null(statement, index);
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return sqlite3_bind_double(statement, index, value.toDouble());
    case QMetaType::QString: {
        const QByteArray text = toSqliteText(value.toString());
        // The byte array ends with this block, so SQLITE_TRANSIENT is needed to make SQLite take
        // its own copy before the call returns.
        return sqlite3_bind_text(statement, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // A zero-length blob is bound explicitly, as sqlite3_bind_blob binds NULL when it is given
        // a null pointer, and empty must stay distinct from missing.
        if (bytes.isEmpty())
            return sqlite3_bind_zeroblob(statement, index, 0);
        return sqlite3_bind_blob(statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    }
    case QMetaType::Bool:
        return sqlite3_bind_int64(statement, index, value.toBool() ? 1 : 0);
    default:
        break;
    }
    if (isIntegral(value))
        return sqlite3_bind_int64(statement, index, value.toLongLong());
    const QByteArray text = toSqliteText(value.toString());
    return sqlite3_bind_text(statement, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
}

// The statement must stand on a row, and column counts from 0, unlike the index in bindSqlValue.
// The storage class of the value in this row picks the type, not the declared type of the column.
QVariant readSqlValue(sqlite3_stmt *statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
        return fromSqliteText(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                              sqlite3_column_bytes(statement, column));
    case SQLITE_BLOB: {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, column));
        // SQLite returns a null pointer for an empty blob. Passing "" instead gives an empty byte
        // array that is not null, so it is not mistaken for NULL later.
        const QByteArray bytes(data ? data : "", sqlite3_column_bytes(statement, column));
        return bytes;
    }
    default:
        return {};
    }
}

// Returns a negative number, 0 or a positive number, like SQLite's ordering. Different ranks
// decide at once, so the text "10" sorts after the number 99. The collation matters only between
// two texts. Two NULLs compare as equal here, so callers that need SQL's comparison with NULL must
// deal with missing values first, as evaluateAttribute does.
int compareSqlValues(const QVariant &a, const QVariant &b, SqlCollation collation)
{
    const int ra = typeRank(a), rb = typeRank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (ra) {
    case 0:
        return 0;
    case 1: {
        if (isIntegral(a) && isIntegral(b)) {
            const qint64 x = a.toLongLong(), y = b.toLongLong();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        // long double holds every qint64 exactly, so mixed comparisons are exact as in SQLite.
        const long double x = isIntegral(a) ? (long double)a.toLongLong() : (long double)a.toDouble();
        const long double y = isIntegral(b) ? (long double)b.toLongLong() : (long double)b.toDouble();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: {
        const QString x = a.toString(), y = b.toString();
        switch (collation) {
        case SqlCollation::Binary:
            return compareCodePoints(x, y);
        case SqlCollation::Utf16:
            return compareUtf16(x, y);
        case SqlCollation::Decimal:
            return compareDecimalText(x, y);
        case SqlCollation::LocalizedNoCase:
            return compareLocalizedNoCase(x, y);
        case SqlCollation::CaseFold:
            return compareCaseFolded(x, y);
        }
        return 0;
    }
    default: {
        const QByteArray x = a.toByteArray(), y = b.toByteArray();
        // Compares the common length byte by byte as unsigned values and lets the shorter one come
        // first if all of those agree: the bytes of "ab" sort before those of "abc".
        const int c = std::memcmp(x.constData(), y.constData(), size_t(std::min(x.size(), y.size())));
        if (c != 0)
            return c < 0 ? -1 : 1;
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    }
}

} // namespace platform::store
