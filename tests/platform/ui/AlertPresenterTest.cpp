/*
 * Exercises the shared alert presenter both with answers queued ahead, where no dialog opens, and
 * with real dialogs driven by simulated clicks and keys. The fixture resets the presenter's queue
 * and records before each test and ends leftover dialogs afterwards, because that state outlives a
 * single test. Results come back through callbacks, or as the return value of the blocking call.
 * The last two tests cover how alerts requested together wait for one another.
 */
#include "platform/ui/AlertPresenter.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <optional>

using namespace platform::ui;

namespace {

// Gives each test a visible main window to attach sheets to and a presenter with no queued answers
// or recorded alerts.
class AlertPresenterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The presenter is one shared object, so an answer left over from an earlier test would
        // otherwise be taken by the first alert of this one.
        presenter().clearAnswers();
        presenter().clearShownAlerts();
        // With blocking forbidden, runModalBlocking returns the default button when no answer is
        // queued, so a test can't hang waiting for a user.
        presenter().setBlockingForbidden(true);
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        // Some tests finish with alerts still open. They are ended here while window, a fixture
        // member, still exists, and events are then processed so that pending work runs before the
        // next test.
        for (AlertDialog *dialog : presenter().openAlerts())
            dialog->endSheet(AlertFirstButtonReturn);
        QCoreApplication::processEvents();
    }
    static AlertPresenter &presenter() { return AlertPresenter::shared(); }

    // Cancel stands at index 1, so tests can tell it apart from the default button at index 0, and
    // the suppression box is present.
    static AlertSpec deleteConfirmation()
    {
        AlertSpec spec;
        spec.messageText = QStringLiteral("Delete contact?");
        spec.informativeText = QStringLiteral("This cannot be undone.");
        spec.buttonTitles = {QStringLiteral("Delete"), QStringLiteral("Cancel")};
        spec.showsSuppressionButton = true;
        return spec;
    }

    QMainWindow window;
};

TEST_F(AlertPresenterTest, AnswersSetAheadAreConsumedInOrderAfterTheCallerReturns)
{
    // The queue is first in, first out: the modal alert takes button 1 without suppression, and
    // the sheet takes button 0 with suppression ticked.
    presenter().setNextAnswer(AlertAnswer::button(1));
    presenter().setNextAnswer(AlertAnswer::button(0, true));

    QList<AlertResult> results;
    // The callbacks write to the local results list by reference, so events have to be processed
    // before this function ends.
    presenter().runModal(deleteConfirmation(), [&](const AlertResult &r) { results.append(r); });
    presenter().beginSheet(deleteConfirmation(), &window, [&](const AlertResult &r) { results.append(r); });

    // Like a real alert, the answer arrives after the caller has returned.
    EXPECT_TRUE(results.isEmpty());
    // An alert with a queued answer puts no dialog on screen, even before its callback has run.
    EXPECT_TRUE(presenter().openAlerts().isEmpty());
    QCoreApplication::processEvents();

    ASSERT_EQ(results.size(), 2);
    // Button positions map to return codes: index 1 gives AlertSecondButtonReturn, index 0 gives
    // AlertFirstButtonReturn.
    EXPECT_EQ(results[0].returnCode(), AlertSecondButtonReturn);
    EXPECT_FALSE(results[0].suppressed);
    EXPECT_EQ(results[1].returnCode(), AlertFirstButtonReturn);
    EXPECT_TRUE(results[1].suppressed);
    EXPECT_EQ(presenter().pendingAnswerCount(), 0);

    const QList<ShownAlert> &shown = presenter().shownAlerts();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_FALSE(shown[0].asSheet);
    EXPECT_TRUE(shown[1].asSheet);
    EXPECT_EQ(shown[1].window, &window);
    EXPECT_EQ(shown[1].spec.messageText, QStringLiteral("Delete contact?"));
    EXPECT_EQ(shown[1].spec.buttonTitles, (QStringList{QStringLiteral("Delete"), QStringLiteral("Cancel")}));
    EXPECT_TRUE(shown[0].answeredAhead && shown[1].answeredAhead);
}

TEST_F(AlertPresenterTest, SheetWithAccessoryFieldAnsweredAheadCarriesTheText)
{
    AlertSpec spec;
    spec.messageText = QStringLiteral("New group");
    spec.buttonTitles = {QStringLiteral("Create"), QStringLiteral("Cancel")};
    spec.hasAccessoryTextField = true;
    spec.accessoryText = QStringLiteral("Untitled");

    // The first sheet gets replacement text for its field; the second falls back to the
    // accessoryText of the spec, "Untitled".
    presenter().setNextAnswer(AlertAnswer::withText(0, QStringLiteral("Friends")));
    presenter().setNextAnswer(AlertAnswer::button(1)); // text left as the alert starts with it

    QList<AlertResult> results;
    presenter().beginSheet(spec, &window, [&](const AlertResult &r) { results.append(r); });
    presenter().beginSheet(spec, &window, [&](const AlertResult &r) { results.append(r); });
    QCoreApplication::processEvents();

    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].accessoryText, QStringLiteral("Friends"));
    EXPECT_EQ(results[1].returnCode(), AlertSecondButtonReturn);
    EXPECT_EQ(results[1].accessoryText, QStringLiteral("Untitled"));
    // A suppression answer on an alert without the box is not reported.
    presenter().setNextAnswer(AlertAnswer::button(0, true));
    // The optional tells a callback that never ran from one that delivered a result with default
    // values.
    std::optional<AlertResult> plain;
    presenter().runModal(AlertSpec(), [&](const AlertResult &r) { plain = r; });
    QCoreApplication::processEvents();
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->suppressed);
}

TEST_F(AlertPresenterTest, RealSheetIsWindowModalAndReportsThePressedButtonByPosition)
{
    std::optional<AlertResult> result;
    presenter().beginSheet(deleteConfirmation(), &window, [&](const AlertResult &r) { result = r; });

    // No answer is queued, so the presenter opens a real dialog, and it is listed as soon as
    // beginSheet returns.
    const QList<AlertDialog *> open = presenter().openAlerts();
    ASSERT_EQ(open.size(), 1);
    AlertDialog *dialog = open.first();
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->sheetParent(), &window);
    EXPECT_EQ(Sheet::attachedSheet(&window), dialog);
    EXPECT_TRUE(dialog->button(0)->isDefault());
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("messageText"))->text(), QStringLiteral("Delete contact?"));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("informativeText"))->text(),
              QStringLiteral("This cannot be undone."));
    ASSERT_NE(dialog->suppressionButton(), nullptr);
    EXPECT_EQ(dialog->suppressionButton()->text(), QStringLiteral("Do not show this message again"));

    // The box has to be ticked before the button is pressed, because the press ends the alert and
    // fixes the result.
    QTest::mouseClick(dialog->suppressionButton(), Qt::LeftButton);
    QTest::mouseClick(dialog->button(1), Qt::LeftButton);

    // A real press reports at once: the callback has run and the sheet is detached without any
    // extra event processing, unlike an answer set ahead.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->returnCode(), AlertSecondButtonReturn);
    EXPECT_TRUE(result->suppressed);
    EXPECT_EQ(Sheet::attachedSheet(&window), nullptr);
    EXPECT_TRUE(presenter().openAlerts().isEmpty());
    ASSERT_EQ(presenter().shownAlerts().size(), 1);
    // The record separates the two cases: answered is set by the press, while answeredAhead stays
    // false because no queued answer was used.
    EXPECT_TRUE(presenter().shownAlerts().first().answered);
    EXPECT_FALSE(presenter().shownAlerts().first().answeredAhead);
}

TEST_F(AlertPresenterTest, EscapeAnswersCancelOnlyWhereTheAlertHasOne)
{
    // Escape picks the Cancel button wherever it stands.
    std::optional<AlertResult> withCancel;
    // Cancel is the second title here, so Escape must yield the second return code and not that of
    // the default button.
    presenter().runModal(deleteConfirmation(), [&](const AlertResult &r) { withCancel = r; });
    ASSERT_EQ(presenter().openAlerts().size(), 1);
    QTest::keyClick(presenter().openAlerts().first(), Qt::Key_Escape);
    ASSERT_TRUE(withCancel.has_value());
    EXPECT_EQ(withCancel->returnCode(), AlertSecondButtonReturn);

    // Without one, Escape leaves the alert up, and Return takes the default (first) button.
    AlertSpec spec;
    // Neither title is Cancel and there are two choices, so Escape has no clear answer to give.
    spec.buttonTitles = {QStringLiteral("Try Again"), QStringLiteral("Continue")};
    std::optional<AlertResult> noCancel;
    presenter().runModal(spec, [&](const AlertResult &r) { noCancel = r; });
    ASSERT_EQ(presenter().openAlerts().size(), 1);
    AlertDialog *dialog = presenter().openAlerts().first();
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(noCancel.has_value());
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(noCancel.has_value());
    EXPECT_EQ(noCancel->returnCode(), AlertFirstButtonReturn);

    // An alert with one button has only that answer to give: Escape gives it, as a sheet too.
    AlertSpec single;
    // No button titles are set, so the dialog falls back to a single button, and Escape can press
    // it although it isn't called Cancel.
    single.messageText = QStringLiteral("No phone number for contact");
    for (const bool asSheet : {false, true}) {
        std::optional<AlertResult> only;
        if (asSheet)
            presenter().beginSheet(single, &window, [&](const AlertResult &r) { only = r; });
        else
            presenter().runModal(single, [&](const AlertResult &r) { only = r; });
        ASSERT_EQ(presenter().openAlerts().size(), 1);
        QTest::keyClick(presenter().openAlerts().first(), Qt::Key_Escape);
        ASSERT_TRUE(only.has_value()) << (asSheet ? "sheet" : "modal");
        EXPECT_EQ(only->returnCode(), AlertFirstButtonReturn);
        EXPECT_TRUE(presenter().openAlerts().isEmpty());
    }
}

TEST_F(AlertPresenterTest, EmptyTextsShowOneOkButtonAndNoBlankLines)
{
    // The callback is left out, which the presenter accepts; the dialog still has to close when
    // its button is pressed.
    presenter().runModal(AlertSpec());
    ASSERT_EQ(presenter().openAlerts().size(), 1);
    AlertDialog *dialog = presenter().openAlerts().first();
    // runModal blocks the whole application, whereas a sheet is modal just to its window.
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    ASSERT_EQ(dialog->buttonCount(), 1);
    EXPECT_EQ(dialog->button(0)->text(), QStringLiteral("OK"));
    // Both labels exist even with empty texts, so they can be looked up, but they are hidden and
    // leave no blank lines. The optional box and field, by contrast, aren't created at all.
    EXPECT_FALSE(dialog->findChild<QLabel *>(QStringLiteral("messageText"))->isVisible());
    EXPECT_FALSE(dialog->findChild<QLabel *>(QStringLiteral("informativeText"))->isVisible());
    EXPECT_EQ(dialog->suppressionButton(), nullptr);
    EXPECT_EQ(dialog->accessoryTextField(), nullptr);
    QTest::mouseClick(dialog->button(0), Qt::LeftButton);
    EXPECT_TRUE(presenter().openAlerts().isEmpty());
}

TEST_F(AlertPresenterTest, RealAccessoryFieldTextComesBackWithTheAnswer)
{
    AlertSpec spec;
    spec.buttonTitles = {QStringLiteral("Create"), QStringLiteral("Cancel")};
    spec.hasAccessoryTextField = true;
    spec.messageText = QStringLiteral("Add New Title");
    std::optional<AlertResult> result;
    presenter().beginSheet(spec, &window, [&](const AlertResult &r) { result = r; });
    // value(0) gives a null pointer for an empty list, so a missing dialog fails the next
    // assertion and doesn't index out of range.
    AlertDialog *dialog = presenter().openAlerts().value(0);
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->accessoryTextField(), nullptr);
    // The field has no label but the question above it, which a screen reader reads as its name.
    EXPECT_EQ(dialog->accessoryTextField()->accessibleName(), QStringLiteral("Add New Title"));
    EXPECT_EQ(dialog->accessoryTextField()->size(), QSize(300, 24));
    QTest::keyClicks(dialog->accessoryTextField(), QStringLiteral("Clients"));
    // Return typed inside the field must reach the default button, Create at index 0, and carry
    // the typed text along with it.
    QTest::keyClick(dialog->accessoryTextField(), Qt::Key_Return);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->returnCode(), AlertFirstButtonReturn);
    EXPECT_EQ(result->accessoryText, QStringLiteral("Clients"));
}

TEST_F(AlertPresenterTest, BlockingAlertNeverBlocksATest)
{
    // The blocking form hands back its result directly, so a queued answer is used immediately
    // with no events processed.
    presenter().setNextAnswer(AlertAnswer::button(1));
    EXPECT_EQ(presenter().runModalBlocking(deleteConfirmation()).returnCode(), AlertSecondButtonReturn);

    // Nothing set ahead and blocking forbidden: the default button answers, and the record says so.
    const AlertResult fallback = presenter().runModalBlocking(deleteConfirmation());
    EXPECT_EQ(fallback.returnCode(), AlertFirstButtonReturn);
    ASSERT_EQ(presenter().shownAlerts().size(), 2);
    // Both calls are recorded, but just the first used a queued answer; the fallback to the
    // default button leaves answeredAhead false.
    EXPECT_TRUE(presenter().shownAlerts()[0].answeredAhead);
    EXPECT_FALSE(presenter().shownAlerts()[1].answeredAhead);
    EXPECT_TRUE(presenter().openAlerts().isEmpty());
}

TEST_F(AlertPresenterTest, AnAlertMayMakeALaterButtonTheDefault)
{
    AlertSpec spec;
    spec.buttonTitles = {QStringLiteral("Go Now"), QStringLiteral("Later")};
    // The index counts from zero, so 1 makes "Later" the default in place of the first button.
    spec.defaultButtonIndex = 1;
    // Return presses "Later" on the alert on show.
    std::optional<AlertResult> pressed;
    presenter().beginSheet(spec, &window, [&](const AlertResult &r) { pressed = r; });
    ASSERT_EQ(presenter().openAlerts().size(), 1);
    AlertDialog *dialog = presenter().openAlerts().first();
    EXPECT_FALSE(dialog->button(0)->isDefault());
    EXPECT_TRUE(dialog->button(1)->isDefault());
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(pressed->returnCode(), AlertSecondButtonReturn);
    // A blocking alert nobody may answer takes the same default.
    EXPECT_EQ(presenter().runModalBlocking(spec).returnCode(), AlertSecondButtonReturn);
}

} // namespace

TEST_F(AlertPresenterTest, AlertsAskedForTogetherComeOneAfterAnotherWhereTheUserLooks)
{
    QMainWindow other;
    other.resize(400, 300);
    other.show();
    AlertSpec welcome;
    welcome.messageText = QStringLiteral("Welcome");
    AlertSpec news;
    news.messageText = QStringLiteral("News");
    AlertSpec elsewhere;
    elsewhere.messageText = QStringLiteral("Elsewhere");
    QStringList answered;

    // A sheet on the main window, then an application-modal alert, then a sheet on another window.
    presenter().beginSheet(news, &window, [&](const AlertResult &) { answered << QStringLiteral("News"); });
    presenter().runModal(welcome, [&](const AlertResult &) { answered << QStringLiteral("Welcome"); });
    presenter().beginSheet(elsewhere, &other, [&](const AlertResult &) { answered << QStringLiteral("Elsewhere"); });
    QCoreApplication::processEvents();
    // Three alerts were requested but one is open. Welcome waits behind the sheet on the main
    // window, and Elsewhere waits behind Welcome even though its own window is free, so request
    // order is kept.
    ASSERT_EQ(presenter().openAlerts().size(), 1);
    EXPECT_EQ(presenter().openAlerts().first()->spec().messageText, QStringLiteral("News"));
    EXPECT_EQ(presenter().shownAlerts().size(), 3) << "every alert is recorded when it is asked for";

    const QStringList order = {QStringLiteral("News"), QStringLiteral("Welcome"), QStringLiteral("Elsewhere")};
    for (const QString &expected : order) {
        // The next alert may open some time after the previous one closes, so this waits up to two
        // seconds for exactly one to be open.
        ASSERT_TRUE(QTest::qWaitFor([&] { return presenter().openAlerts().size() == 1; }, 2000)) << qPrintable(expected);
        AlertDialog *open = presenter().openAlerts().first();
        EXPECT_EQ(open->spec().messageText, expected);
        QTest::mouseClick(open->button(0), Qt::LeftButton);
        // Lets the event loop run once, so that work posted by the press is handled before the
        // next wait.
        QTest::qWait(0);
    }
    EXPECT_EQ(answered, order);
    EXPECT_TRUE(presenter().openAlerts().isEmpty());

    // Sheets on two different windows stand side by side: neither window waits for the other.
    presenter().beginSheet(news, &window);
    // With no application-modal alert between them, the two requests have nothing to wait for, so
    // both open. They are left open for TearDown to end.
    presenter().beginSheet(elsewhere, &other);
    QCoreApplication::processEvents();
    EXPECT_EQ(presenter().openAlerts().size(), 2);
}

TEST_F(AlertPresenterTest, AnAlertThatWaitsForItsAnswerComesOnlyAfterTheOneOnShow)
{
    // The real blocking path is wanted here, so the fixture's setting is lifted for the one call
    // and restored after it.
    presenter().setBlockingForbidden(false);
    AlertSpec news;
    news.messageText = QStringLiteral("News");
    AlertSpec welcome;
    welcome.messageText = QStringLiteral("Welcome");
    presenter().beginSheet(news, &window);
    QStringList seen;
    // The user answers what is on show, one at a time, and notes what was there.
    QTimer answerer;
    // The timer plays the user: on each tick it notes how many alerts are open and the text of the
    // first, then presses its button. Ticks with nothing open are skipped.
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        const QList<AlertDialog *> open = presenter().openAlerts();
        if (open.isEmpty())
            return;
        seen << QString::number(open.size()) + QLatin1Char(' ') + open.first()->spec().messageText;
        QTest::mouseClick(open.first()->button(0), Qt::LeftButton);
    });
    // The timer must be running before the blocking call, since that call doesn't return until
    // Welcome is answered, and Welcome can't appear until News is gone.
    answerer.start(50);
    const AlertResult result = presenter().runModalBlocking(welcome);
    answerer.stop();
    presenter().setBlockingForbidden(true);
    EXPECT_EQ(result.buttonIndex, 0);
    // The leading 1 in each entry shows that the two alerts were not open together at either
    // press.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("1 News"), QStringLiteral("1 Welcome")}));
}
