#include "ShellFixture.h"
#include "support/StoreBeforeLaunch.h"

#include "Classes/CoreDataControllerShared.h"
#include "Classes/ToDosListDataSource.h"
#include "Mac/ContactPage/ContactLogsViewControllerMac.h"
#include "Mac/ContactPage/ContactPageTabsMac.h"
#include "Mac/ContactPage/ContactTodoViewControllerMac.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Journal/MacAddEditLogsViewController.h"
#include "Mac/Journal/QDListItemModel.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"

#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/Log.h"
#include "QuendelKit/Entities/LogTitle.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/ToDoTitle.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/ui/Popover.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace shell_test;

namespace {

using Kind = ContactsListDisplaySource::Item::Kind;

// Values that arrive from imports and other devices and must be shown as the characters they are.
struct HostileValue
{
    // Names the case in the trace of a failure, where the value itself might be unreadable or very
    // long.
    const char *what;
    QString text;
};

// Built once, on the first call. The order counts: hostile picks by position, and the test relies
// on contact i having value i as its name.
const QList<HostileValue> &hostileValues()
{
    static const QList<HostileValue> values = {
        {"image of an endless device", QStringLiteral("<img src=\"/dev/zero\">")},
        {"heading", QStringLiteral("<h1>Heading</h1>after")},
        {"table", QStringLiteral("<table><tr><td>cell</td><td>cell</td></tr></table>")},
        {"entities", QStringLiteral("Tom &amp; Jerry &lt;b&gt; &#65;")},
        {"right-to-left", QStringLiteral("\u202Eabc\u202C \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627")},
        {"combining marks", QStringLiteral("Zo\u0308e\u0301\u0301\u0301\u0336")},
        {"NUL", QStringLiteral("before") + QChar(u'\0') + QStringLiteral("after")},
        {"100k characters", QStringLiteral("<b>") + QString(100000, QLatin1Char('w'))},
    };
    return values;
}

// Wraps round at the end of the list. With eight values, hostile(7) is the long text and
// hostile(8) is the image again, so callers may add an offset to any index.
QString hostile(qsizetype i)
{
    return hostileValues().at(i % hostileValues().size()).text;
}

// While a case runs: a hang ends the process with a message, and a read that never ends runs out of address
// space instead of taking the machine's memory.
class HangGuard
{
public:
    explicit HangGuard(std::chrono::seconds limit)
    {
        // The old limit is kept so that the destructor can put it back. The cap is 12 shifted by
        // 30 bits, which is 12 GiB; a limit that is already lower stays as it is. Only the soft
        // limit changes, because a lowered hard limit could not be raised again by an ordinary
        // process.
        getrlimit(RLIMIT_AS, &m_saved);
        rlimit capped = m_saved;
        const rlim_t cap = rlim_t(12) << 30;
        if (capped.rlim_cur == RLIM_INFINITY || capped.rlim_cur > cap)
            capped.rlim_cur = cap;
        setrlimit(RLIMIT_AS, &capped);
        // The watch runs on its own thread, since the test's thread is the one that would hang. It
        // starts last, when the members it uses are ready.
        m_thread = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            // The condition is checked again at each wake-up, so a spurious one does no harm. The
            // result is false only if the time has run out and m_finished is still unset.
            if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                std::fputs("HostileDataTest: the application hung\n", stderr);
                // Ends the process without destructors or exit handlers, which could themselves
                // wait for the thread that hangs.
                std::_Exit(3);
            }
        });
    }
    // The flag is set under the mutex so that the watching thread cannot miss it, and the mutex is
    // free again before the join, or that thread could not wake up. The join comes before the
    // members are destroyed.
    ~HangGuard()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
        setrlimit(RLIMIT_AS, &m_saved);
    }

private:
    rlimit m_saved{};
    std::mutex m_mutex;
    std::condition_variable m_done;
    // Read and written only while m_mutex is held.
    bool m_finished = false;
    std::thread m_thread;
};

class HostileDataTest : public ShellTest
{
protected:
    // The texts expected on screen for one contact. seedStore fills it by position, so the order
    // of the fields must match the list it appends.
    struct Seeded
    {
        QString displayName;
        QString companyName;
        QString notes;
        QString logTitle;
        QString logNote;
        QString locationName;
        QString todoTitle;
        QString todoNote;
    };

    // The store as another device left it, written before the application starts: one contact per hostile
    // value with a log and a to-do, and one contact stored without a section letter.
    void seedStore()
    {
        markDataModelUpdateDone();
        auto context = quendel::test::openStoreBeforeLaunch();
        ASSERT_TRUE(context);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (qsizetype i = 0; i < hostileValues().size(); ++i) {
            auto *person = context->insertNewObject<Person>(Person::EntityName);
            // The offsets 0 to 7 give each contact all eight values, one in each text field. Over
            // the eight contacts, every field thus gets every value once.
            person->setCompanyName(hostile(i + 1));
            person->setFirstName(hostile(i));
            person->setNotesField(hostile(i + 2));
            auto *logTitle = context->insertNewObject<LogTitle>(LogTitle::EntityName);
            logTitle->setTitle(hostile(i + 3));
            auto *location = context->insertNewObject<Location>(Location::EntityName);
            location->setLocationName(hostile(i + 4));
            auto *log = context->insertNewObject<Log>(Log::EntityName);
            log->setLogDate(now.addDays(-1));
            log->setLogNote(hostile(i + 5));
            log->setTitle(logTitle);
            log->setLogLocation(location);
            log->setPerson(person);
            auto *todoTitle = context->insertNewObject<ToDoTitle>(ToDoTitle::EntityName);
            todoTitle->setTitle(hostile(i + 6));
            auto *todo = context->insertNewObject<ToDo>(ToDo::EntityName);
            todo->setTodoStartDate(now.addDays(1));
            todo->setTodoNote(hostile(i + 7));
            todo->setTodotitle(todoTitle);
            todo->setPerson(person);
            // The section is worked out from the to-do itself, so this comes after its start date
            // has been set.
            todo->setTodoSectionTitle(ToDo::sectionCodeFor(todo, now));
            // Follows the field order of Seeded, where the log note stands before the location;
            // that is why i + 5 comes before i + 4.
            seeded.append({hostile(i), hostile(i + 1), hostile(i + 2), hostile(i + 3), hostile(i + 5), hostile(i + 4),
                           hostile(i + 6), hostile(i + 7)});
        }
        auto *keyless = context->insertNewObject<Person>(Person::EntityName);
        keyless->setFirstName(QStringLiteral("Keyless"));
        // Set after the name, as the last change to this contact, so that it is saved without a
        // letter.
        keyless->setNormalizedSectionLetter(QString());
        seeded.append({QStringLiteral("Keyless"), {}, {}, {}, {}, {}, {}, {}});
        platform::core::QDError error;
        ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();
        // Lets go of this context before the application opens the same store.
        context.reset();
    }

    // The indexes hold only until the model changes, so callers fetch the rows anew instead of
    // keeping them.
    static QList<QModelIndex> contactRows(QTreeView *list)
    {
        QList<QModelIndex> rows;
        for (QModelIndex index = list->model()->index(0, 0); index.isValid(); index = list->indexBelow(index)) {
            if (Kind(index.data(ContactsListItemModel::ItemKindRole).toInt()) == Kind::Contact)
                rows << index;
        }
        return rows;
    }

    // Every label on screen that shows one of the values shows it as plain text, and as the value itself.
    static void expectNoLabelReadsMarkup(const char *where)
    {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            // findChildren leaves out the widget it is called on, so a label that is itself a
            // top-level window is added by hand. Going through all top-level widgets also covers
            // popovers with a window of their own.
            QList<QLabel *> labels = top->findChildren<QLabel *>();
            if (auto *label = qobject_cast<QLabel *>(top))
                labels << label;
            for (QLabel *label : labels) {
                const QString text = label->text();
                bool userData = false;
                // Matches both ways: a label may show part of a value, as "Tom" of the entities
                // text, or a value with other text around it. Empty labels are left out first,
                // because every string contains the empty one.
                for (const HostileValue &value : hostileValues())
                    userData =
                        userData || (!text.isEmpty() && (value.text.contains(text) || text.contains(value.text)));
                if (!userData)
                    continue;
                // By default a QLabel guesses from the text whether it is markup, so the format
                // has to be set explicitly for these values.
                EXPECT_EQ(label->textFormat(), Qt::PlainText)
                    << where << ": label " << label->objectName().toStdString() << " reads its text as markup";
            }
        }
    }

    static void clickRow(QTreeView *view, const QModelIndex &index, bool twice = false)
    {
        // Scrolled into view first, because a row outside the viewport has no place to click on.
        // visualRect is in viewport coordinates, so the click goes to the viewport and not to the
        // view.
        view->scrollTo(index);
        const QPoint at = view->visualRect(index).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        // A double click follows a press on the same row, as a user's does.
        if (twice)
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    }

    // The data rows (not section headings) of a contact page list.
    static QList<QModelIndex> dataRows(QAbstractItemModel *model)
    {
        QList<QModelIndex> rows;
        for (int s = 0; s < model->rowCount(); ++s) {
            const QModelIndex section = model->index(s, 0);
            for (int r = 0; r < model->rowCount(section); ++r)
                rows << model->index(r, 0, section);
        }
        return rows;
    }

    // Gives null if the tab has no controller, if the controller is not a ContactPagePane or if
    // its pane is of another type, so callers check the result once.
    template <typename Pane> static Pane *paneOf(MacContactsViewController *contacts, int tab)
    {
        auto *holder = dynamic_cast<ContactPagePane *>(contacts->tabController(tab));
        return holder ? qobject_cast<Pane *>(holder->pane()) : nullptr;
    }

    // Entry i belongs to hostileValues().at(i); the contact without a section letter comes last,
    // at index 8.
    QList<Seeded> seeded;
};

TEST_F(HostileDataTest, NamesTitlesAndNotesFromElsewhereAreShownAsTheCharactersTheyAre)
{
    seedStore();
    // A failed ASSERT in seedStore leaves only that method, so the test has to stop here by
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    // Declared before the delegate and so destroyed after it, which keeps the watch running while
    // the application is taken down.
    HangGuard guard(std::chrono::seconds(240));

    // The launch completes with every contact in the store, the one without a section letter under "#".
    AppDelegate delegate(factory());
    delegate.setExitHandler([this](int code) { exits << code; });
    delegate.launch();
    ASSERT_TRUE(delegate.isLaunchComplete());
    MacContactsViewController *contacts = delegate.contactsViewController();
    ASSERT_NE(contacts, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate.window()));
    QTreeView *list = contacts->contactsOutlineView();
    const qsizetype count = seeded.size();
    // All nine contacts must be listed: the eight with hostile values and Keyless. The footer then
    // reads "9 Contacts".
    ASSERT_TRUE(QTest::qWaitFor([&] { return contactRows(list).size() == count; }))
        << contactRows(list).size() << " of " << count << " listed";
    EXPECT_EQ(contacts->contactsListSource()->text().footerText, QStringLiteral("%1 Contacts").arg(count));
    QModelIndex keylessRow;
    for (const QModelIndex &row : contactRows(list)) {
        if (row.data().toString() == QStringLiteral("Keyless"))
            keylessRow = row;
    }
    ASSERT_TRUE(keylessRow.isValid());
    EXPECT_EQ(keylessRow.parent().data().toString(), ContactsListDisplaySource::OtherSectionKey);
    // grab paints the rows into an image, so drawing code runs on the values even if nothing has
    // repainted the window yet.
    list->viewport()->grab();
    expectNoLabelReadsMarkup("contacts list");

    // Runs over the eight hostile contacts only; Keyless has no log or to-do to open.
    for (qsizetype i = 0; i < hostileValues().size(); ++i) {
        SCOPED_TRACE(hostileValues().at(i).what);
        const Seeded &expected = seeded.at(i);
        // Looked up by name in each pass, since the list is sorted and a contact's row does not
        // follow from i.
        QModelIndex row;
        for (const QModelIndex &candidate : contactRows(list))
            if (candidate.data().toString() == expected.displayName)
                row = candidate;
        ASSERT_TRUE(row.isValid());

        // The list row and the page header.
        clickRow(list, row);
        // The header changes after the click through the event loop. Once it has the new name, the
        // company name is compared without a further wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return contacts->displayNameLabel()->text() == expected.displayName; }));
        EXPECT_EQ(contacts->companyNameLabel()->text(), expected.companyName);
        EXPECT_EQ(contacts->displayNameLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(contacts->companyNameLabel()->textFormat(), Qt::PlainText);
        list->viewport()->grab();
        contacts->grab();
        expectNoLabelReadsMarkup("contact page header");

        // The Logs tab: its row, and the log's editor opened from it.
        QTest::mouseClick(contacts->tabButton(MacContactsViewController::LogsTab), Qt::LeftButton);
        auto *logs = paneOf<ContactLogsViewControllerMac>(contacts, MacContactsViewController::LogsTab);
        ASSERT_NE(logs, nullptr);
        // Each contact has exactly one log. The count is thus the same for all of them, and the
        // title and note checked next tell whose row it is.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dataRows(logs->outlineView()->model()).size() == 1; }));
        const QModelIndex logRow = dataRows(logs->outlineView()->model()).first();
        EXPECT_TRUE(logRow.data().toString().contains(expected.logTitle));
        EXPECT_TRUE(logRow.data().toString().contains(expected.logNote));
        logs->grab();
        // The double click opens the editor in a popover, which appears later and is waited for
        // before its content is read.
        clickRow(logs->outlineView(), logRow, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return logs->mypopover() && logs->mypopover()->isShown(); }));
        auto *editor = qobject_cast<MacAddEditLogsViewController *>(logs->mypopover()->contentWidget());
        ASSERT_NE(editor, nullptr);
        // The editor's fields must equal the stored values exactly, whereas the list row above
        // joins several texts and can only be checked for containing them.
        EXPECT_EQ(editor->nameField()->text(), expected.displayName);
        EXPECT_EQ(editor->titleTextField()->text(), expected.logTitle);
        EXPECT_EQ(editor->locationTextField()->text(), expected.locationName);
        EXPECT_EQ(editor->notesTextView()->toPlainText(), expected.logNote);
        for (QLabel *field : {editor->nameField(), editor->titleTextField(), editor->locationTextField()})
            EXPECT_EQ(field->textFormat(), Qt::PlainText) << field->objectName().toStdString();
        logs->mypopover()->grab();
        expectNoLabelReadsMarkup("log editor");
        logs->mypopover()->closePopover();

        // The ToDos tab.
        QTest::mouseClick(contacts->tabButton(MacContactsViewController::ToDosTab), Qt::LeftButton);
        auto *todos = paneOf<ContactTodoViewControllerMac>(contacts, MacContactsViewController::ToDosTab);
        ASSERT_NE(todos, nullptr);
        // As with the logs, there is one to-do for each contact, and its title and note show that
        // it is the right one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dataRows(todos->outlineView()->model()).size() == 1; }));
        const QModelIndex todoRow = dataRows(todos->outlineView()->model()).first();
        EXPECT_TRUE(todoRow.data().toString().contains(expected.todoTitle));
        EXPECT_TRUE(todoRow.data().toString().contains(expected.todoNote));
        todos->grab();

        // The Info tab: the notes are in a field as typed (a one-line field holds at most 32767 characters).
        QTest::mouseClick(contacts->tabButton(MacContactsViewController::InfoTab), Qt::LeftButton);
        QWidget *info = contacts->tabController(MacContactsViewController::InfoTab)
                            ? contacts->tabController(MacContactsViewController::InfoTab)->view()
                            : nullptr;
        ASSERT_NE(info, nullptr);
        // Notes too long for a one-line field can never equal its text, so they count as shown
        // from the start. That is the value of 100003 characters, "<b>" and 100000 letters, which
        // contact 5 has as its notes.
        bool notesShown = expected.notes.size() > 32767;
        // Any field of the tab may hold the notes, so all are searched on each try, and one match
        // is enough to end the wait.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QLineEdit *field : info->findChildren<QLineEdit *>())
                notesShown = notesShown || field->text() == expected.notes;
            return notesShown;
        }));
        info->grab();
        expectNoLabelReadsMarkup("info tab");
    }
    EXPECT_TRUE(exits.isEmpty());
}

} // namespace
