/*
 * Adapts the shared journal section to Log records. The constructor describes the section in a
 * Setup and supplies a LogsListDataSource, and the overrides let the base class work on plain
 * managed objects: isRecord tests the type, and the others cast to Log to read, change, e-mail or
 * edit it.
 */
#include "Mac/Journal/MacAllLogsViewController.h"

#include "Mac/Journal/MacAddEditLogsViewController.h"

#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/LogTitle.h"

// The context goes to both the data source and the base class, so it is copied, not moved:
// arguments have no fixed order of evaluation, and a move could leave the other one empty. The
// Setup fields must stay in the order of their declaration, as designated initializers require.
MacAllLogsViewController::MacAllLogsViewController(ContextPtr context, QWidget *parent)
    : JournalSectionViewController(
          Setup{
              .nibName = NibName,
              .windowTitle = QStringLiteral("Quendel - Logs"),
              .titleEntity = TitlesSidebarController::LogTitleEntity,
              .dateKey = QStringLiteral("logDate"),
              .titleKey = QStringLiteral("title"),
              .listName = ListName,
              .outlineName = QStringLiteral("allLogsOutlineView"),
              .fillerText = FillerText,
              .menuName = QStringLiteral("Log menu"),
              .emailLastInMenu = false,
              .recordNoun = QStringLiteral("Log"),
              .deleteDefaultsKey = DeleteLogDefaultsKey,
              .emailSubjectFormat = EmailSubjectFormat,
              .noteWidthInset = NoteWidthInset,
              .contactPageTab = ContactPageLogsTab,
              .loadPageName = QStringLiteral("MacAllLogs"),
              .addEventName = QStringLiteral("ShowAddLog"),
              .addEventPage = QStringLiteral("AllLogs"),
          },
          std::make_unique<LogsListDataSource>(context, nullptr), context, parent)
{
}

MacAllLogsViewController::~MacAllLogsViewController() = default;

Log *MacAllLogsViewController::reassignObject() const
{
    return static_cast<Log *>(reassignRecord());
}

bool MacAllLogsViewController::isRecord(const platform::store::ManagedObject *object) const
{
    // A null object gives false as well, since dynamic_cast of null is null.
    return dynamic_cast<const Log *>(object) != nullptr;
}

JournalSectionViewController::RecordFacts MacAllLogsViewController::factsOf(platform::store::ManagedObject *record) const
{
    // The cast is unchecked and the result is used at once, so the record must be a Log and not
    // null.
    auto *log = static_cast<Log *>(record);
    const LogTitle *title = log->title();
    // The values are matched by position: date, contact, title, note. A log without a title gives
    // an empty string.
    return {log->logDate(), log->person(), title ? title->title() : QString(), log->logNote()};
}

void MacAllLogsViewController::setPersonOf(platform::store::ManagedObject *record, Person *person)
{
    static_cast<Log *>(record)->setPerson(person);
}

void MacAllLogsViewController::addRecordToEmailBody(platform::store::ManagedObject *record, QString &body) const
{
    static_cast<Log *>(record)->addLogToEmailBody(body);
}

MacAddEditCommonController *MacAllLogsViewController::makeEditor(platform::store::ManagedObject *record, bool isClone)
{
    return new MacAddEditLogsViewController(static_cast<Log *>(record), isClone);
}
