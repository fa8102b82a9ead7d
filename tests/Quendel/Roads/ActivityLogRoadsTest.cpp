// The activity log goes out with a problem report, promised to hold no private information: the main roads
// through a contact's life, taken with text no program would make up, leave none of it in the log.

#include "RoadsFixture.h"

#include "SharedAppGlobals.h"

#include "QuendelKit/Infra/QDFileLogger.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include <QPlainTextEdit>
#include <QPushButton>

using namespace roads;

namespace {

class ActivityLogRoadsTest : public AddressBookRoadTest
{
protected:
    // Every log file the program keeps, as it is on disk now.
    static QString activityLogs()
    {
        QDLog::flushLog();
        const std::shared_ptr<QDFileLogger> logger = SharedSettingController::sharedSettings().qdFileLogger();
        if (!logger)
            return QString();
        const QFileInfo current(logger->currentLogFilePath());
        QString text;
        for (const QFileInfo &file : current.dir().entryInfoList(QDir::Files)) {
            QFile log(file.filePath());
            if (log.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(log.readAll());
        }
        return text;
    }
};

// Each item of the Add menu leaves its line in the activity log and, but for the vCard import, the
// "AddContactsSelected" event with the item.
TEST_F(ActivityLogRoadsTest, TheAddMenuLogsEachItemAndSendsItsEvent)
{
    QStringList events;
    SharedAppGlobals::sharedAppGlobals().setEventSink([&events](const QString &text) { events << text; });
    start();
    addContactThroughTheSheet(QStringLiteral("Ione"), QStringLiteral("Public"));
    addContactThroughTheSheet(QStringLiteral("Ivo"), QStringLiteral("Private"), {}, true);
    SharedAppGlobals::sharedAppGlobals().setEventSink(nullptr);

    const QString log = activityLogs();
    EXPECT_TRUE(log.contains(QStringLiteral("AppDelegate: CreateContactSelected!")));
    EXPECT_TRUE(log.contains(QStringLiteral("AppDelegate: createPrivateContactSelected")));
    EXPECT_TRUE(events.contains(QStringLiteral("AddContactsSelected[Action-CreateContact]")))
        << events.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(events.contains(QStringLiteral("AddContactsSelected[Action-CreatePrivateContact]")))
        << events.join(QLatin1Char(' ')).toStdString();
}

TEST_F(ActivityLogRoadsTest, UserTextNeverReachesTheActivityLog)
{
    start();
    // A contact with a company, a phone and an address, as the user types them.
    addContactThroughTheSheet(QStringLiteral("Philippa"), QStringLiteral("Quarrington"),
                              {{QStringLiteral("Company"), QStringLiteral("Zyxwell Holdings"), false},
                               {QStringLiteral("Phones new"), QStringLiteral("+41 44 918 27 36")}});
    QAbstractItemView *list = contactsList();
    clickRow(list, QStringLiteral("Philippa Quarrington"));

    // A log with a note.
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Quokka budget review"),
             false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Quokka")).isValid(); }, 5000));

    // Another program changes the company in the contact's card; the program takes the change in.
    QString card;
    for (const QString &name : QDir(collection()).entryList({QStringLiteral("*.vcf")}, QDir::Files)) {
        QFile file(QDir(collection()).filePath(name));
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(QStringLiteral("Quarrington")))
            card = file.fileName();
    }
    ASSERT_FALSE(card.isEmpty()) << "the contact's card in " << collection().toStdString();
    {
        QFile file(card);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll()).replace(QStringLiteral("Zyxwell Holdings"),
                                                                      QStringLiteral("Jackdaw Orchards"));
        writeAsAnotherProgram(card, text.toUtf8());
    }
    (void)QTest::qWaitFor([&] { return activityLogs().contains(QStringLiteral("checkAndUpdateStringProperty")); }, 10000);

    // The contact goes, after the question.
    clickRow(contactsList(), QStringLiteral("Philippa Quarrington"));
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    chooseMenuItem(window(), QStringLiteral("Edit"), QStringLiteral("Delete"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !rowWithText(contactsList(), QStringLiteral("Philippa Quarrington")).isValid(); }, 5000));
    quitThroughTheMenu();

    const QString log = activityLogs();
    ASSERT_TRUE(log.contains(QStringLiteral("AppDelegate"))) << "the roads were logged";
    for (const QString &userText : {QStringLiteral("Philippa"), QStringLiteral("Quarrington"), QStringLiteral("Zyxwell"),
                                    QStringLiteral("Jackdaw"), QStringLiteral("918 27 36"), QStringLiteral("9182736"),
                                    QStringLiteral("Quokka")}) {
        const qsizetype at = log.indexOf(userText);
        EXPECT_LT(at, 0) << userText.toStdString() << " in the log: "
                         << log.mid(qMax<qsizetype>(0, log.lastIndexOf(QLatin1Char('\n'), at)), 200).toStdString();
    }
}

} // namespace
