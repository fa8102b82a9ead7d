// Moving between the sections through the View menu: one section is marked in the sidebar at a time, and
// the toolbar's Add names what it adds in the section on show.

#include "RoadsFixture.h"

#include <QToolButton>

using namespace roads;

namespace {

class SectionsRoadsTest : public RoadTest
{
};

} // namespace

TEST_F(SectionsRoadsTest, TheViewMenuMarksOneSectionAndTheAddButtonNamesItsKind)
{
    start();
    auto *sections = widgetNamed<QAbstractItemView>(QStringLiteral("Sections"));
    ASSERT_NE(sections, nullptr);
    struct Step
    {
        const char *section;
        const char *addLabel;
    };
    // Files comes after ToDos on purpose: its label must not be the one ToDos left behind.
    for (const Step &step : {Step{"Logs", "Log"}, Step{"ToDos", "ToDo"}, Step{"Files", "File"}, Step{"Contacts", "Contacts"}}) {
        const QString section = QString::fromLatin1(step.section);
        chooseMenuItem(window(), QStringLiteral("View"), section);
        const QModelIndexList marked = sections->selectionModel()->selectedIndexes();
        ASSERT_EQ(marked.size(), 1) << step.section;
        EXPECT_EQ(marked.first().data().toString(), section);
        auto *add = toolbarAddButton();
        ASSERT_NE(add, nullptr) << step.section;
        EXPECT_EQ(add->text(), QString::fromLatin1(step.addLabel)) << step.section;
        // A screen reader reads the label the button shows, and what it adds.
        EXPECT_EQ(add->accessibleName(), QString::fromLatin1(step.addLabel)) << step.section;
        EXPECT_EQ(widgetNamed<QToolButton>(QString::fromLatin1(step.addLabel)), add) << step.section;
        EXPECT_TRUE(add->accessibleDescription().startsWith(QLatin1String("Adds "))) << step.section;
    }
}
