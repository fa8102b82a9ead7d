#include "ShellFixture.h"

#include "Mac/Shell/ActivityToolbarView.h"
#include "Mac/Shell/MainWindowToolbar.h"

#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QToolBar>

using namespace shell_test;

namespace {

class ActivityToolbarViewTest : public ShellTest
{
};

TEST_F(ActivityToolbarViewTest, ShowsItsTextAsGivenAndItsSpinnerOnlyWhileItRuns)
{
    ActivityToolbarView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.size(), QSize(ActivityToolbarView::Width, ActivityToolbarView::Height));
    EXPECT_FALSE(view.activityIndicator()->isVisible());
    EXPECT_TRUE(view.statusText().isEmpty());

    view.setAnimating(true);
    EXPECT_TRUE(view.isAnimating());
    EXPECT_TRUE(view.activityIndicator()->isVisible());
    // A range of nothing is the busy form: it moves without a value.
    EXPECT_EQ(view.activityIndicator()->maximum(), 0);
    view.setAnimating(false);
    EXPECT_FALSE(view.activityIndicator()->isVisible());

    // Texts may name files and errors from elsewhere: never read as markup, in the view or its tooltip.
    const QString hostile = QStringLiteral("Uploading <img src=\"/dev/zero\"> & <b>Notes</b>");
    view.setStatusText(hostile);
    EXPECT_EQ(view.statusText(), hostile);
    EXPECT_EQ(view.activityText()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(view.activityText()->toolTip().contains(QStringLiteral("<img")));
    view.setStatusText(QString());
    EXPECT_TRUE(view.statusText().isEmpty());
}

// A screen reader finds the label by its name and reads what it says from the accessibility tree.
TEST_F(ActivityToolbarViewTest, AScreenReaderReadsTheActivityText)
{
    ActivityToolbarView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QAccessibleInterface *label = QAccessible::queryAccessibleInterface(view.activityText());
    ASSERT_NE(label, nullptr);
    for (const QString &text : {QStringLiteral("Finished Sync"), QStringLiteral("Finishing up"), QString()}) {
        view.setStatusText(text);
        EXPECT_EQ(label->text(QAccessible::Name), ActivityToolbarView::AccessibleTextName);
        EXPECT_EQ(label->text(QAccessible::Description), text);
    }
}

TEST_F(ActivityToolbarViewTest, TheApplicationsActivityReachesTheToolbarsFirstItem)
{
    markDataModelUpdateDone();
    AppDelegate delegate(factory());
    delegate.applicationWillFinishLaunching();
    ASSERT_NE(delegate.toolbar(), nullptr);
    ActivityToolbarView *view = delegate.toolbar()->activityToolbarView();
    ASSERT_NE(view, nullptr);
    const QList<QAction *> items = delegate.toolbar()->toolBar()->actions();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(delegate.toolbar()->toolBar()->widgetForAction(items.first()), view);
    EXPECT_EQ(delegate.toolbar()->itemIdentifiers().value(0), MainWindowToolbar::ActivityIndicatorViewIdentifier);

    // Through the one interface the sync side will use.
    ActivityStatusDisplay &display = delegate;
    display.setActivityText(QStringLiteral("Syncing Data"));
    display.setActivityIndicatorAnimating(true);
    EXPECT_EQ(view->statusText(), QStringLiteral("Syncing Data"));
    EXPECT_TRUE(view->isAnimating());
    display.setActivityText(QStringLiteral(""));
    display.setActivityIndicatorAnimating(false);
    EXPECT_TRUE(view->statusText().isEmpty());
    EXPECT_FALSE(view->isAnimating());

    // The shared spinner calls land there too, once the main queue has run them.
    SharedAppGlobals::sharedAppGlobals().hideNetworkActivityIndicator();
    QCoreApplication::processEvents();
    SharedAppGlobals::sharedAppGlobals().showNetworkActivityIndicator();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->isAnimating(); }, 2000));
    SharedAppGlobals::sharedAppGlobals().hideNetworkActivityIndicator();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->isAnimating(); }, 2000));
}

} // namespace
