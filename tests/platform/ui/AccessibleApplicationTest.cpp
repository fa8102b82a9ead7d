/*
 * Checks the accessibility tree that a screen reader walks, by querying Qt's accessible interfaces
 * for real widgets. One test compares a list marked through exposeRowWidgets with an unmarked one;
 * the other checks that the application's root interface holds the windows and pop-ups on show.
 * Both tests install the application-wide support first and wait for their windows to be exposed
 * before they read the tree.
 */
#include "platform/ui/AccessibleApplication.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using platform::ui::AccessibleApplication;

namespace {

// The names of the children a screen reader finds under `object`, in order.
QStringList childNames(QObject *object)
{
    QStringList names;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    // An object without an accessible interface gives an empty list, since the null check is part
    // of the loop condition.
    for (int i = 0; iface && i < iface->childCount(); ++i) {
        QAccessibleInterface *child = iface->child(i);
        names << (child ? child->text(QAccessible::Name) : QStringLiteral("<null>"));
        // Checks the round trip as well as the name: the child at position i must report i as its
        // own index, otherwise navigation between siblings would go astray.
        EXPECT_EQ(iface->indexOfChild(child), i);
    }
    return names;
}

// A window holding a list whose rows carry line edits, with a button after the list.
struct ListWithEditors
{
    explicit ListWithEditors(bool exposed)
    {
        window.setWindowTitle(QStringLiteral("Details"));
        auto *layout = new QVBoxLayout(&holder);
        list = new QTreeView(&holder);
        list->setAccessibleName(QStringLiteral("Contact details"));
        // The list is marked while it has no model and no editors, so the marking also has to
        // cover row widgets set later.
        if (exposed)
            AccessibleApplication::exposeRowWidgets(list);
        list->setHeaderHidden(true);
        list->setModel(&model);
        layout->addWidget(list);
        auto *done = new QPushButton(QStringLiteral("Done"), &holder);
        layout->addWidget(done);
        auto *outer = new QVBoxLayout(&window);
        outer->addWidget(&holder);
        for (const QString &name : {QStringLiteral("Phone"), QStringLiteral("Email"), QStringLiteral("Hidden")})
            model.appendRow(new QStandardItem(name));
        for (int row = 0; row < model.rowCount(); ++row) {
            auto *edit = new QLineEdit;
            edit->setAccessibleName(model.item(row)->text() + QStringLiteral(" value"));
            list->setIndexWidget(model.index(row, 0), edit);
        }
        // The third row still has its editor, but "Hidden value" must be missing from the expected
        // names because its row is hidden.
        list->setRowHidden(2, QModelIndex(), true);
        window.resize(300, 300);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // The layout makes holder a child of window. Members are destroyed in reverse order, so holder
    // must stay declared after window: it then detaches itself before window deletes its remaining
    // children.
    QWidget window;
    QWidget holder;
    QStandardItemModel model;
    QTreeView *list = nullptr;
};

TEST(AccessibleApplicationTest, RowEditorsOfAMarkedListFollowItInTheTree)
{
    AccessibleApplication::install();
    {
        // The inner scope destroys the marked window before the unmarked one is built.
        ListWithEditors marked(true);
        EXPECT_EQ(childNames(&marked.holder),
                  (QStringList{QStringLiteral("Contact details"), QStringLiteral("Phone value"),
                               QStringLiteral("Email value"), QStringLiteral("Done")}));
    }
    // A list left unmarked keeps Qt's own tree: its editors are not among anybody's children.
    ListWithEditors plain(false);
    EXPECT_EQ(childNames(&plain.holder), (QStringList{QStringLiteral("Contact details"), QStringLiteral("Done")}));
}

TEST(AccessibleApplicationTest, TheRootListsWindowsAndPopUpsOnShow)
{
    AccessibleApplication::install();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Main"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QMenu menu;
    menu.addAction(QStringLiteral("Create Contact"));
    menu.popup(window.mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));

    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(root, nullptr);
    QAccessibleInterface *popup = nullptr;
    QAccessibleInterface *main = nullptr;
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface *child = root->child(i);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(root->indexOfChild(child), i);
        if (child->object() == &menu)
            popup = child;
        if (child->object() == &window)
            main = child;
    }
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->role(), QAccessible::Window);
    ASSERT_NE(popup, nullptr) << "the menu on show is among the root's children";
    EXPECT_EQ(childNames(&menu), QStringList{QStringLiteral("Create Contact")});
    // The root interface fetched earlier is asked again, so its child list must follow the menu
    // closing.
    menu.hide();
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_NE(root->child(i)->object(), &menu) << "a closed menu leaves the tree";
}

} // namespace
