/*
 * Lets the user choose what to export and turns the choice into a CSV file, a PDF or an e-mail.
 * The controls hold the choices until the export button is pressed; then they are copied into the
 * report object, which builds its output and answers through a callback. CSV is written by the
 * report itself, while the PDF and the e-mail both start from the same HTML body. Both file
 * formats end in one finishing step that restores the controls, shows the result or the failure
 * and emits the finished signal; the e-mail restores the controls itself. Only one export runs at
 * a time, because the button stays disabled until then.
 */
#include "Mac/Reports/ReportExportPane.h"

#include "Classes/EmailHandoff.h"
#include "Classes/FileViewer.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/ExportText.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/Clock.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Popover.h"

#include "QuendelKit/Entities/Person.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

// Creates the folder if it is missing, since writing a file does not create the directories above
// it. mkpath also succeeds when the folder is already there.
QString documentsFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir().mkpath(folder);
    return folder;
}

} // namespace

// Builds the controls with their starting values first and connects the signals last, so that
// filling a combo box or setting a date does not run a handler against a half-built pane. The
// context is kept as a plain pointer: the pane does not own it, and the methods that look up
// contacts allow for null.
ReportExportPane::ReportExportPane(platform::store::ManagedObjectContext *context, QWidget *parent)
    : QWidget(parent), m_report(context), m_context(context)
{
    setWindowTitle(QStringLiteral("Export Report"));
    setAccessibleName(QStringLiteral("Export Report"));

    m_exportTypeSegment = new QComboBox(this);
    // The order is significant: the index is passed unchanged to the report as its format type and
    // compared with ReportingController::FormatContacts. A new entry must fit that numbering.
    m_exportTypeSegment->addItems({QStringLiteral("Logs"), QStringLiteral("ToDos"), QStringLiteral("Logs and ToDos"),
                                   QStringLiteral("Contacts")});
    m_exportTypeSegment->setAccessibleName(QStringLiteral("Export type"));

    m_exportFormatButton = new QComboBox(this);
    // These entries are used in two ways: the export compares the texts "Email", "CSV" and
    // "Print", while updateSplitColumnsBox takes index 1 to be CSV. Renaming or reordering them
    // means changing both places. CSV is preselected below.
    m_exportFormatButton->addItems({QStringLiteral("Email"), QStringLiteral("CSV"), QStringLiteral("Print")});
    m_exportFormatButton->setAccessibleName(QStringLiteral("Export format"));
    m_exportFormatButton->setCurrentIndex(1);

    m_exportSelectContacts = new QComboBox(this);
    // Here too the index is the value the report receives, as its contacts filter. The order must
    // agree with FilterGroup and FilterSelected in ReportingController.
    m_exportSelectContacts->addItems(
        {QStringLiteral("All Contacts"), QStringLiteral("Current Group"), QStringLiteral("Selected Contacts")});
    m_exportSelectContacts->setAccessibleName(QStringLiteral("Export contacts"));
    m_exportContactsSelectionButton = new QPushButton(this);
    m_exportContactsSelectionButton->setObjectName(QStringLiteral("exportContactsSelectionButton"));
    m_exportContactsSelectionButton->setAccessibleName(QStringLiteral("Choose contacts"));
    m_exportContactsSelectionButton->hide();
    updateSelectedContactsTitle();

    m_exportSelectDates = new QComboBox(this);
    m_exportSelectDates->addItems({QStringLiteral("All Dates"), QStringLiteral("Date Range")});
    m_exportSelectDates->setAccessibleName(QStringLiteral("Export dates"));
    m_fromDate = new QDateEdit(this);
    m_fromDate->setCalendarPopup(true);
    m_fromDate->setAccessibleName(QStringLiteral("Report start date"));
    m_toDate = new QDateEdit(this);
    m_toDate->setCalendarPopup(true);
    m_toDate->setAccessibleName(QStringLiteral("Report end date"));
    // The report's dates are converted to local time before the day is taken. dateRangeSelected
    // stores local midnight as UTC, so at two hours ahead of UTC the 1st of May is held as 22:00
    // on the 30th of April; without the conversion the field would show the day before.
    m_fromDate->setDate(m_report.dateRangeFrom().toLocalTime().date());
    m_toDate->setDate(m_report.dateRangeTo().toLocalTime().date());
    auto *range = new QWidget(this);
    auto *rangeLayout = new QHBoxLayout(range);
    rangeLayout->setContentsMargins(0, 0, 0, 0);
    rangeLayout->addWidget(m_fromDate);
    rangeLayout->addWidget(new QLabel(QStringLiteral("to"), range));
    rangeLayout->addWidget(m_toDate);
    m_fromDate->setVisible(false);
    m_toDate->setVisible(false);

    m_exportSortOrder = new QComboBox(this);
    m_exportSortOrder->addItems({QStringLiteral("Date"), QStringLiteral("Contact Name")});
    m_exportSortOrder->setAccessibleName(QStringLiteral("Sort by"));
    m_ascending = new QRadioButton(QStringLiteral("Ascending"), this);
    m_ascending->setAccessibleName(QStringLiteral("Ascending"));
    m_descending = new QRadioButton(QStringLiteral("Descending"), this);
    m_descending->setAccessibleName(QStringLiteral("Descending"));
    m_ascending->setChecked(true);
    auto *direction = new QWidget(this);
    auto *directionLayout = new QHBoxLayout(direction);
    directionLayout->setContentsMargins(0, 0, 0, 0);
    // Adding both radio buttons to this layout makes them children of the same widget, and Qt
    // treats radio buttons under one parent as exclusive. That is why reading only the ascending
    // button is enough when the report is configured.
    directionLayout->addWidget(m_ascending);
    directionLayout->addWidget(m_descending);
    directionLayout->addStretch();

    m_splitColumnsCheckbox = new QCheckBox(QStringLiteral("Split columns for mailing lists"), this);
    m_splitColumnsCheckbox->setAccessibleName(QStringLiteral("Split columns"));
    // Restored from the defaults before the toggled signal is connected, so loading the setting
    // does not write it back. Later changes are saved at once, whether or not an export follows.
    m_splitColumnsCheckbox->setChecked(
        platform::core::UserDefaults::standardUserDefaults()->boolForKey(SplitColumnsDefaultsKey));

    m_exportProgressIndicator = new QProgressBar(this);
    // A range from 0 to 0 makes the bar a busy indicator without a percentage, as the report gives
    // no progress in between.
    m_exportProgressIndicator->setRange(0, 0);
    m_exportProgressIndicator->setAccessibleName(QStringLiteral("Export progress"));
    m_exportProgressIndicator->setVisible(false);
    m_exportButton = new QPushButton(QStringLiteral("Export"), this);
    m_exportButton->setAccessibleName(QStringLiteral("Export"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Export:"), m_exportTypeSegment);
    form->addRow(QStringLiteral("Contacts:"), m_exportSelectContacts);
    form->addRow(QString(), m_exportContactsSelectionButton);
    form->addRow(QStringLiteral("Dates:"), m_exportSelectDates);
    form->addRow(QString(), range);
    form->addRow(QStringLiteral("Sort by:"), m_exportSortOrder);
    form->addRow(QString(), direction);
    form->addRow(QStringLiteral("Format:"), m_exportFormatButton);
    form->addRow(QString(), m_splitColumnsCheckbox);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_exportProgressIndicator);
    buttons->addStretch();
    buttons->addWidget(m_exportButton);
    // Where the last file went, with a way back to it.
    m_exportResult = new PlainTextLabel(this);
    m_exportResult->setAccessibleName(QStringLiteral("Export result"));
    m_exportResult->setWordWrap(true);
    m_exportResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_exportResult->hide();
    m_showInFolderButton = new QPushButton(QStringLiteral("Show in Folder"), this);
    m_showInFolderButton->setAccessibleName(QStringLiteral("Show in Folder"));
    m_showInFolderButton->hide();
    // The button is shown only after a file export has succeeded, and it uses the path remembered
    // by finishExport. The test covers the time when no path is remembered.
    connect(m_showInFolderButton, &QPushButton::clicked, this, [this] {
        if (!m_lastExportPath.isEmpty())
            FileViewer::revealFile(m_lastExportPath);
    });
    auto *result = new QHBoxLayout;
    result->addWidget(m_exportResult, 1);
    result->addWidget(m_showInFolderButton);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    layout->addLayout(result);
    layout->addLayout(buttons);

    connect(m_exportTypeSegment, &QComboBox::currentIndexChanged, this, [this] { reportTypeSegmentSwitched(); });
    connect(m_exportFormatButton, &QComboBox::currentIndexChanged, this, [this] { updateSplitColumnsBox(); });
    connect(m_exportSelectContacts, &QComboBox::currentIndexChanged, this, [this] { reportSelectContactsPressed(); });
    connect(m_exportContactsSelectionButton, &QPushButton::clicked, this,
            [this] { reportSelectContactsButtonPressed(); });
    connect(m_exportSelectDates, &QComboBox::currentIndexChanged, this, [this] { reportSelectDatePopoverPressed(); });
    connect(m_fromDate, &QDateEdit::dateChanged, this, [this] { dateRangeSelected(); });
    connect(m_toDate, &QDateEdit::dateChanged, this, [this] { dateRangeSelected(); });
    connect(m_splitColumnsCheckbox, &QCheckBox::toggled, this, [](bool on) {
        platform::core::UserDefaults::standardUserDefaults()->setBool(on, SplitColumnsDefaultsKey);
    });
    connect(m_exportButton, &QPushButton::clicked, this, [this] { reportExportButtonPressed(); });
    // No signal has been emitted for the starting values, so the dependent controls are brought
    // into line once by hand. This also decides whether the box for split columns is visible at
    // first.
    reportTypeSegmentSwitched();
}

// Supplies the title and the contacts of the current group as functions, not values: they are
// called at the moment of export and so give the group as it is then. Either may be left empty;
// the report then gets an empty title or an empty list.
void ReportExportPane::setGroupProvider(std::function<QString()> title, std::function<QList<Person *>()> contacts)
{
    m_groupTitle = std::move(title);
    m_groupContacts = std::move(contacts);
}

void ReportExportPane::reportSelectContactsPressed()
{
    QDLogInfo(QStringLiteral("Preferences: Contacts Selection changed - sender = %1, index = %2")
                  .arg(m_exportSelectContacts->accessibleName())
                  .arg(m_exportSelectContacts->currentIndex()));
    if (m_exportSelectContacts->currentIndex() == ReportingController::FilterSelected) {
        m_exportContactsSelectionButton->show();
        return;
    }
    // Leaving "Selected Contacts" discards the picks. Someone who chose 3 contacts, switched to
    // "All Contacts" and came back finds the button reading "None" and has to choose again.
    m_selectedContactsForReport.clear();
    updateSelectedContactsTitle();
    m_exportContactsSelectionButton->hide();
}

void ReportExportPane::reportSelectContactsButtonPressed()
{
    QDLogInfo(QStringLiteral("Preferences: reportSelectContactsButtonPressed - show popover for contact selection"));
    if (!m_context)
        return;
    // The picker shares ownership of the context, so the context must itself be held by a shared
    // pointer; shared_from_this throws otherwise. The earlier picks are passed in before the
    // popover opens, so that the user continues from them.
    auto *picker = new SelectContactsViewControllerMac(m_context->shared_from_this(),
                                                       SelectContactsViewControllerMac::MultipleChoice);
    picker->setDelegate(this);
    picker->setSelectedIdentifiers(m_selectedContactsForReport);
    auto *popover = new platform::ui::Popover(this);
    popover->setBehavior(platform::ui::Popover::Behavior::Transient);
    popover->setAnimates(true);
    popover->setContentWidget(picker);
    // A new popover is made for every press, so each one is deleted after closing; otherwise they
    // would pile up under the pane until it is destroyed.
    connect(popover, &platform::ui::Popover::didClose, popover, &QObject::deleteLater);
    popover->showRelativeTo(QRect(), m_exportContactsSelectionButton, platform::ui::Popover::Edge::Bottom);
}

// The list received replaces the old selection as a whole and is not merged with it. Identifiers
// are kept instead of Person pointers, and configureReportingParameters looks the objects up only
// when an export starts.
void ReportExportPane::finishedSelectPopoverController(SelectContactsViewControllerMac *,
                                                       const QList<platform::store::ManagedObjectID> &ids, bool)
{
    QDLogInfo(QStringLiteral("Preferences: contactIdentifiers count = %1").arg(ids.size()));
    m_selectedContactsForReport = ids;
    updateSelectedContactsTitle();
}

void ReportExportPane::updateSelectedContactsTitle()
{
    const qsizetype count = m_selectedContactsForReport.size();
    if (count == 0)
        m_exportContactsSelectionButton->setText(QStringLiteral("None"));
    else if (count == 1)
        m_exportContactsSelectionButton->setText(QStringLiteral("Selected 1 Contact"));
    else
        m_exportContactsSelectionButton->setText(QStringLiteral("Selected %1 Contacts").arg(count));
}

// For contacts the choice of dates and the sort attribute are disabled. Their values are kept, so
// they are back as they were when another type is picked.
void ReportExportPane::reportTypeSegmentSwitched()
{
    const bool contacts = m_exportTypeSegment->currentIndex() == ReportingController::FormatContacts;
    m_exportSelectDates->setEnabled(!contacts);
    m_exportSortOrder->setEnabled(!contacts);
    updateSplitColumnsBox();
}

// The box appears only for contacts as CSV, so this must run whenever the type or the format
// changes. Hiding it does not uncheck it: its state stays stored and is still passed to the
// report.
void ReportExportPane::updateSplitColumnsBox()
{
    m_splitColumnsCheckbox->setVisible(m_exportTypeSegment->currentIndex() == ReportingController::FormatContacts &&
                                       m_exportFormatButton->currentIndex() == 1);
}

void ReportExportPane::reportSelectDatePopoverPressed()
{
    const bool range = m_exportSelectDates->currentIndex() != 0;
    m_fromDate->setVisible(range);
    m_toDate->setVisible(range);
}

// Takes both ends anew whenever either field changes. With 10 May in the first field and 3 May in
// the second, the report gets 3 May to 10 May while the fields go on showing what was entered.
// Each end is passed as the start of its local day, converted to UTC.
void ReportExportPane::dateRangeSelected()
{
    QDate from = m_fromDate->date();
    QDate to = m_toDate->date();
    // A range picked backwards still means the days between the two dates.
    if (to < from)
        std::swap(from, to);
    m_report.setDateRangeFrom(from.startOfDay().toUTC());
    m_report.setDateRangeTo(to.startOfDay().toUTC());
}

// Copies the controls into the report and must run before any of its process calls, which take
// nothing but a path or a callback. All settings are written each time, including an empty contact
// list for "All Contacts", so nothing is left over from the export before.
void ReportExportPane::configureReportingParameters()
{
    m_report.setFormatType(unsigned(m_exportTypeSegment->currentIndex()));
    m_report.setSelectContactGroupTitle(m_groupTitle ? m_groupTitle() : QString());
    const unsigned filter = unsigned(m_exportSelectContacts->currentIndex());
    m_report.setContactsFilterType(filter);
    if (filter == ReportingController::FilterGroup) {
        m_report.setSelectedContacts(m_groupContacts ? m_groupContacts() : QList<Person *>());
    } else if (filter == ReportingController::FilterSelected) {
        QList<Person *> people;
        for (const platform::store::ManagedObjectID &id : std::as_const(m_selectedContactsForReport))
            if (auto *person = m_context ? dynamic_cast<Person *>(m_context->existingObjectWithID(id)) : nullptr)
                people << person;
        m_report.setSelectedContacts(people);
    } else
        m_report.setSelectedContacts({});
    m_report.setDateFilter(m_exportSelectDates->currentIndex() != 0);
    m_report.setSortAttribute(m_exportSortOrder->currentIndex() != 0 ? ReportingController::SortByContactName
                                                                      : ReportingController::SortByDate);
    m_report.setSortAscending(m_ascending->isChecked());
    m_report.setMailingListFormat(m_splitColumnsCheckbox->isChecked());
}

// Makes a file name from the base, a time stamp and the extension. Punctuation and spaces are
// stripped from the stamp, because slashes would act as folder separators and colons are not
// allowed everywhere: a stamp such as "5/3/24, 2:07 PM" becomes "5324207PM", giving
// "QuendelData_5324207PM.csv". Equal stamps give equal names, so callers must expect a file to be
// there already.
QString ReportExportPane::createReportFileName(const QString &base, const QString &extension, const QDateTime &now)
{
    QString stamp;
    for (const QChar c : ExportText::shortDateShortTime(now)) {
        if (!c.isPunct() && !c.isSpace())
            stamp += c;
    }
    return QStringLiteral("%1_%2.%3").arg(base, stamp, extension);
}

// Lays the HTML out at a fixed width, scales it to the paper and paints it page by page. The
// method uses nothing of the pane, which lets the export callback call it without an instance. On
// failure it returns false and fills errorText, which may be null if the caller does not want the
// reason.
bool ReportExportPane::writePDF(const QString &html, const QString &path, QString *errorText)
{
    QPdfWriter writer(path);
    // At 72 dots per inch one device unit equals one point, so the page rectangle in points, used
    // below for the scale, can be applied to the painter directly.
    writer.setResolution(72);
    writer.setTitle(QFileInfo(path).fileName());
    // Letter paper is chosen for the United States and Canada, A4 for every other territory. On
    // A4, about 595 by 842 points, the margins leave roughly 495 by 792 for the text.
    const bool letter = QLocale().territory() == QLocale::UnitedStates || QLocale().territory() == QLocale::Canada;
    writer.setPageSize(QPageSize(letter ? QPageSize::Letter : QPageSize::A4));
    writer.setPageMargins(QMarginsF(50.0, 50.0, 50.0, 0.0), QPageLayout::Point);

    QTextDocument document;
    document.setDocumentMargin(0);
    document.setHtml(html);
    document.setTextWidth(PrintWidth);
    const QRectF paint = writer.pageLayout().paintRectPoints();
    // The laid-out width is fitted to the page width; pages follow one another down the text.
    const double scale = paint.width() / PrintWidth;
    // The page height is converted back into layout units, because the document is paginated
    // before scaling. If the layout were twice as wide as the printable area, the scale would be
    // 0.5 and a page would hold twice the printable height.
    const double pageHeight = paint.height() / scale;
    document.setPageSize(QSizeF(PrintWidth, pageHeight));
    // Must come after setPageSize: until a page height is set the text is one endless page, and
    // the count would be 1 whatever its length.
    const int pages = document.pageCount();

    QPainter painter;
    if (!painter.begin(&writer)) {
        if (errorText)
            *errorText = QStringLiteral("The file could not be written.");
        return false;
    }
    // The painter opens the first page itself, so newPage is called only from the second one on;
    // calling it for page 0 would leave a blank sheet at the front.
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        // Saving and restoring gives every page a fresh transform; otherwise scale and shift would
        // add up from page to page. The shift follows the scale and so counts in layout units: for
        // page 2 the text moves up by two page heights, and the rectangle passed to drawContents
        // limits the painting to that strip.
        painter.save();
        painter.scale(scale, scale);
        painter.translate(0, -page * pageHeight);
        document.drawContents(&painter, QRectF(0, page * pageHeight, PrintWidth, pageHeight));
        painter.restore();
    }
    // Ending the painter completes the PDF, so its result is tested as well: a file that began
    // well can still fail here, and true is returned only after this step.
    if (!painter.end()) {
        if (errorText)
            *errorText = QStringLiteral("The file could not be written.");
        return false;
    }
    return true;
}

// Configures the report, locks the button and clears the previous result, so that "Show in Folder"
// cannot lead to an older file while a new export runs. Every branch below must end by hiding the
// progress bar and enabling the button again, through finishExport or, for the e-mail, in its own
// callback.
void ReportExportPane::reportExportButtonPressed()
{
    configureReportingParameters();
    m_exportProgressIndicator->setVisible(true);
    m_exportButton->setEnabled(false);
    m_lastExportPath.clear();
    m_exportResult->hide();
    m_showInFolderButton->hide();

    const QString format = m_exportFormatButton->currentText();
    // The time is taken once at the press and carried into the callbacks, so the file name tells
    // when the export was asked for, however long the report takes to build.
    const QDateTime now = platform::core::Clock::now();
    SharedAppGlobals &globals = SharedAppGlobals::sharedAppGlobals();
    if (format == QLatin1String("Email") || format == QLatin1String("CSV") || format == QLatin1String("Print"))
        globals.logAnalyticsEvent(QStringLiteral("PreferencesActionReporting"), {{QStringLiteral("Action"), format}});
    if (format == QLatin1String("CSV")) {
        if (m_exportTypeSegment->currentIndex() == ReportingController::FormatContacts)
            globals.logAnalyticsEvent(
                QStringLiteral("PreferencesActionReportingCSVContacts"),
                {{QStringLiteral("IsMail"), m_splitColumnsCheckbox->isChecked() ? QStringLiteral("Yes") : QStringLiteral("No")}});
        const QString path = QDir(documentsFolder()).filePath(createReportFileName(QStringLiteral("QuendelData"),
                                                                                   QStringLiteral("csv"), now));
        // Clears away a file of the same name from an earlier export with the same stamp, so the
        // report starts from nothing. If there is none, the call merely returns false.
        QFile::remove(path);
        QPointer<ReportExportPane> self(this);
        // A failure is passed on as a null path together with the reason, which is how
        // finishExport tells the two outcomes apart. If the pane has gone, the file is still
        // written but nobody is told.
        m_report.processReportForCSVFile(path, [self, path](const platform::core::QDError &error) {
            if (self)
                self->finishExport(error ? QString() : path, error ? error.localizedDescription() : QString());
        });
        return;
    }
    if (format == QLatin1String("Print")) {
        QPointer<ReportExportPane> self(this);
        // Printing reuses the HTML made for the e-mail and ignores its subject. Only after that
        // body arrives is the path built and the PDF written, and not at all if the pane has been
        // destroyed meanwhile.
        m_report.processReportForEmail([self, now](const QString &, const QString &body) {
            if (!self)
                return;
            QDLogInfo(QStringLiteral("Preferences: reportExport - finised building report"));
            const QString path = QDir(documentsFolder()).filePath(
                createReportFileName(QStringLiteral("QuendelPDF"), QStringLiteral("pdf"), now));
            QString failure;
            const bool written = writePDF(body, path, &failure);
            self->finishExport(written ? path : QString(), failure);
        });
        return;
    }
    if (format == QLatin1String("Email")) {
        QPointer<ReportExportPane> self(this);
        m_report.processReportForEmail([self](const QString &subject, const QString &body) {
            if (!self)
                return;
            QDLogInfo(QStringLiteral("Preferences: reportExport - finised building report"));
            // An e-mail leaves no file to show, so this branch skips finishExport, restores the
            // two controls itself and emits no exportFinished. Whoever waits for that signal hears
            // only of file exports and failures.
            self->m_exportProgressIndicator->setVisible(false);
            self->m_exportButton->setEnabled(true);
            EmailHandoff::sendEmail(subject, body, {}, {}, true, false);
        });
        return;
    }
    // Reached when the text of the format matches none of the three branches. Going through
    // finishExport unlocks the button and tells the user, where a bare return would leave the pane
    // locked.
    finishExport(QString(), QStringLiteral("This output is not available."));
}

// Common end of the file exports. A null path means failure and `failure` holds the text for the
// alert; otherwise the path is remembered for "Show in Folder" and named in the pane. The controls
// are restored first, so the user can try again whatever the outcome.
void ReportExportPane::finishExport(const QString &path, const QString &failure)
{
    m_exportProgressIndicator->setVisible(false);
    m_exportButton->setEnabled(true);
    if (path.isNull()) {
        // An empty report or a failed write would otherwise pass without a word.
        platform::ui::AlertSpec spec;
        spec.messageText = QStringLiteral("Export Failed");
        spec.informativeText = failure;
        spec.buttonTitles = {QStringLiteral("OK")};
        platform::ui::AlertPresenter::shared().beginSheet(spec, window());
    } else {
        m_lastExportPath = path;
        const QFileInfo file(path);
        m_exportResult->setText(QStringLiteral("Saved \u201c%1\u201d in %2").arg(file.fileName(),
                                                                          QDir::toNativeSeparators(file.absolutePath())));
        m_exportResult->show();
        m_showInFolderButton->show();
        // A table is opened from its folder by the user's own program; a printed report stays where it is
        // until the user asks for it.
        if (path.endsWith(QLatin1String(".csv")))
            FileViewer::revealFile(path);
    }
    // Emitted after success and failure alike, with a null path for failure, so a receiver must
    // check the path before using it.
    emit exportFinished(path);
}
