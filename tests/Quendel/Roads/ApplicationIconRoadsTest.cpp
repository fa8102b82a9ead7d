// The program as a desktop shows it: its window carries the application's own icon in every size a dock, a
// title bar or a task switcher asks for, and it names the desktop entry a Wayland desktop matches it with.

#include "RoadsFixture.h"

#include "ApplicationMain.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>

using namespace roads;

namespace {

TEST_F(RoadTest, TheWindowShowsTheApplicationsOwnIconAndNamesItsDesktopEntry)
{
    ApplicationMain program;
    ASSERT_TRUE(program.start()) << program.exitCode();
    AppDelegate *delegate = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->isLaunchComplete(); }, 30000));
    QMainWindow *window = delegate->window();
    ASSERT_NE(window, nullptr);

    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("com.quendel.Quendel"));
    const QIcon icon = window->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(sizes.contains(QSize(size, size)));
        // The drawing itself: a rounded tile, clear in its corners and solid in its middle.
        const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
    }
}

} // namespace
