/*
 * Drives the Export Report pane through the running program's own menus, sheets and pop-ups, then
 * reads back the files it leaves in the documents folder. Each test starts the program, enters
 * contacts and then their logs, opens the pane and exports as CSV and then as Print. The exports
 * are checked by parsing the CSV or by looking at the raw PDF bytes. The second test also follows
 * the pane's side effects through two hooks on shared state, the folder revealer and the event
 * sink, which have to be removed again before the test ends.
 */
#include "RoadsFixture.h"

#include "Classes/FileViewer.h"
#include "SharedAppGlobals.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>

using namespace roads;

namespace {

// The rows of a CSV text: quoted cells may hold commas, doubled quotes and line feeds.
QList<QStringList> parseCSV(const QString &text)
{
    // A row is stored only when its line feed is read, so text after the last line feed is not
    // returned. A carriage return outside quotes stays in its cell: with CRLF endings the last
    // header cell would be "Note\r" and the comparison with the expected header would fail.
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // Inside quotes, two quotes in a row stand for one and the second is skipped. In "a
            // ""b""" the first pair gives a quote before b, the next pair one after it, and the
            // last single quote closes the cell, giving a "b".
            if (c == QLatin1Char('"') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                cell += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << cell;
            cell.clear();
        } else if (c == QLatin1Char('\n')) {
            row << cell;
            rows << row;
            row.clear();
            cell.clear();
        } else {
            cell += c;
        }
    }
    return rows;
}

class ReportRoadsTest : public RoadTest
{
protected:
    void addContact(const QString &first, const QString &last) { addContactThroughTheSheet(first, last); }

    // Clicks the contact's row first, so that the log is added while that contact is the selected
    // one. It returns void because ASSERT macros need that; a failed one leaves this helper but
    // not the calling test.
    void addLog(const QString &contact, const QString &note)
    {
        clickRow(contactsList(), contact);
        auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
        ASSERT_NE(logs, nullptr);
        click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
        platform::ui::Sheet *editor = sheetOver(window());
        ASSERT_NE(editor, nullptr);
        auto *notes = widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor);
        const QStringList lines = note.split(QLatin1Char('\n'));
        typeInto(notes, lines.first(), false);
        // Lines after the first are typed after a press of Return, so "a\nb" becomes a, Return, b,
        // and the note gets its line feed as it would from a keyboard.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QTest::keyClick(notes, Qt::Key_Return);
            QTest::keyClicks(notes, lines.at(i));
        }
        click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
        // The sheet must be gone before the next step, which clicks in the main window again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    }

    // Moves a pop-up's choice down by `steps` with the arrow key, as a user does with the keyboard.
    static void choose(QComboBox *box, const QString &item)
    {
        ASSERT_NE(box, nullptr);
        activateWindowOf(box);
        box->setFocus(Qt::TabFocusReason);
        // Moves only downwards, so the item has to be the current one or lie below it. The count
        // limits the presses, and an item that is not found ends in the assertion below instead of
        // an endless loop.
        for (int i = 0; i < box->count() && box->currentText() != item; ++i)
            QTest::keyClick(box, Qt::Key_Down);
        ASSERT_EQ(box->currentText(), item);
        settle();
    }

    // Gives a path only when exactly one file matches, and a null string for none or several.
    // Callers can therefore poll it until the export appears, but a leftover file with the same
    // prefix would make that wait time out.
    static QString exported(const QString &prefix)
    {
        const QDir documents(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        const QStringList found = documents.entryList({prefix + QStringLiteral("_*")}, QDir::Files);
        return found.size() == 1 ? documents.filePath(found.first()) : QString();
    }
};

TEST_F(ReportRoadsTest, ALogsReportOfTheShownGroupIsExportedAsCsvAndPdf)
{
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    addContact(QStringLiteral("Ann"), QStringLiteral("Adams"));
    // The comma, the quotes and the line feed are the characters that force a CSV cell to be
    // quoted, so this one note covers all the cases parseCSV handles.
    addLog(QStringLiteral("Zoe Quill"), QStringLiteral("Lunch, by the \"river\"\nthen home"));
    addLog(QStringLiteral("Ann Adams"), QStringLiteral("Tea"));

    // The search narrows the list, so the shown group is Zoe alone.
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Search")), QStringLiteral("qui"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowWithText(contactsList(), QStringLiteral("Ann Adams")).isValid(); }, 5000));

    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Export Report…"));
    QWidget *pane = widgetNamed(QStringLiteral("Export Report"));
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane));
    choose(widgetNamed<QComboBox>(QStringLiteral("Export contacts"), pane), QStringLiteral("Current Group"));
    choose(widgetNamed<QComboBox>(QStringLiteral("Export dates"), pane), QStringLiteral("Date Range"));
    EXPECT_NE(widgetNamed(QStringLiteral("Report start date"), pane), nullptr);
    EXPECT_EQ(widgetNamed<QComboBox>(QStringLiteral("Export format"), pane)->currentText(), QStringLiteral("CSV"));

    auto *exportButton = widgetNamed<QPushButton>(QStringLiteral("Export"), pane);
    click(exportButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exported(QStringLiteral("QuendelData")).isNull(); }, 10000));
    // The file can be visible before the export has finished, so the button being enabled again is
    // taken as the sign that it may be read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return exportButton->isEnabled(); }, 5000));
    QFile csv(exported(QStringLiteral("QuendelData")));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QList<QStringList> rows = parseCSV(QString::fromUtf8(csv.readAll()));
    // Three rows are the title, the header and Zoe's log. Had the search been ignored, Ann's "Tea"
    // would make a fourth.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], QStringList{QStringLiteral("Logs")});
    EXPECT_EQ(rows[1], QStringLiteral("Date,Contact,Company,Title,Location,Note").split(QLatin1Char(',')));
    // Asserted rather than expected, because cells 1 and 5, under Contact and Note, are indexed
    // next.
    ASSERT_EQ(rows[2].size(), 6);
    EXPECT_EQ(rows[2][1], QStringLiteral("Zoe Quill"));
    EXPECT_EQ(rows[2][5], QStringLiteral("Lunch, by the \"river\"\nthen home"));

    choose(widgetNamed<QComboBox>(QStringLiteral("Export format"), pane), QStringLiteral("Print"));
    click(exportButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exported(QStringLiteral("QuendelPDF")).isNull(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return exportButton->isEnabled(); }, 5000));
    QFile pdf(exported(QStringLiteral("QuendelPDF")));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdf.readAll();
    EXPECT_TRUE(bytes.startsWith("%PDF"));
    // The character after /Page keeps the page tree's "/Type /Pages" out of the count. This works
    // on the raw bytes, so it relies on the page objects being written uncompressed.
    EXPECT_EQ(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page "), 1)
        << "pages of the report";
    EXPECT_TRUE(platform::ui::AlertPresenter::shared().shownAlerts().isEmpty());
}

TEST_F(ReportRoadsTest, AnExportSaysWhereItsFileWentAndShowsItInItsFolder)
{
    QStringList revealed;
    FileViewer::setRevealer([&revealed](const QString &path) {
        revealed << path;
        return true;
    });
    QStringList events;
    SharedAppGlobals::sharedAppGlobals().setEventSink([&events](const QString &text) { events << text; });
    // Both hooks hold references to local lists. This object is declared after those lists and so
    // is destroyed before them, which removes the hooks while the lists still exist, even when an
    // ASSERT leaves the test early.
    struct PutBack
    {
        ~PutBack()
        {
            SharedAppGlobals::sharedAppGlobals().setEventSink(nullptr);
            FileViewer::setRevealer(nullptr);
        }
    } putBack;
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    addLog(QStringLiteral("Zoe Quill"), QStringLiteral("Lunch"));

    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Export Report…"));
    EXPECT_TRUE(events.contains(QStringLiteral("AppDelegate-Menu[Action-ExportDataPressed]"))) << events.join(' ').toStdString();
    QWidget *pane = widgetNamed(QStringLiteral("Export Report"));
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane));
    // Nothing to tell before the first export.
    EXPECT_TRUE(widgetsNamed(QStringLiteral("Export result"), pane).isEmpty());
    EXPECT_TRUE(widgetsNamed(QStringLiteral("Show in Folder"), pane).isEmpty());

    // A table is shown in its folder at once, and the pane says where it went.
    auto *exportButton = widgetNamed<QPushButton>(QStringLiteral("Export"), pane);
    click(exportButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exported(QStringLiteral("QuendelData")).isNull(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return exportButton->isEnabled(); }, 5000));
    const QString csv = exported(QStringLiteral("QuendelData"));
    // Comparing the whole list also proves that the folder was shown once, not twice.
    EXPECT_EQ(revealed, QStringList{csv});
    // The pointer is used again after the later exports, so the pane has to update this label
    // rather than replace it.
    auto *result = widgetNamed<QLabel>(QStringLiteral("Export result"), pane);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->text().contains(QFileInfo(csv).fileName())) << result->text().toStdString();
    EXPECT_TRUE(result->text().contains(QDir::toNativeSeparators(QFileInfo(csv).absolutePath())));
    EXPECT_TRUE(events.contains(QStringLiteral("PreferencesActionReporting[Action-CSV]")));

    // A contacts table for a mailing list is counted as such.
    choose(widgetNamed<QComboBox>(QStringLiteral("Export type"), pane), QStringLiteral("Contacts"));
    click(exportButton);
    // Waits on the revealer, since exported() cannot tell a second CSV: it may still find the
    // first file, or return null once two match.
    ASSERT_TRUE(QTest::qWaitFor([&] { return revealed.size() == 2; }, 10000));
    EXPECT_TRUE(events.contains(QStringLiteral("PreferencesActionReportingCSVContacts[IsMail-No]")))
        << events.join(' ').toStdString();

    // A printed report stays where it is until the user asks for its folder.
    choose(widgetNamed<QComboBox>(QStringLiteral("Export format"), pane), QStringLiteral("Print"));
    click(exportButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exported(QStringLiteral("QuendelPDF")).isNull(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return exportButton->isEnabled(); }, 5000));
    const QString pdf = exported(QStringLiteral("QuendelPDF"));
    // Still two, from the two CSV exports: printing added no call of its own.
    EXPECT_EQ(revealed.size(), 2);
    EXPECT_TRUE(result->text().contains(QFileInfo(pdf).fileName())) << result->text().toStdString();
    EXPECT_TRUE(events.contains(QStringLiteral("PreferencesActionReporting[Action-Print]")));
    click(widgetNamed<QPushButton>(QStringLiteral("Show in Folder"), pane));
    // Checked without waiting, so the revealer has to be called before click() returns.
    ASSERT_EQ(revealed.size(), 3);
    EXPECT_EQ(revealed.last(), pdf);

    EXPECT_TRUE(platform::ui::AlertPresenter::shared().shownAlerts().isEmpty());
}

} // namespace
