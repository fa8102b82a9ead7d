/*
 * Builds the draft form and carries out what its buttons ask for. A template choice travels from
 * the picker's signal to selectedTemplate, which fills subject and body for the contact, counts
 * the tags still standing in the text and, if there are some, offers four ways to go on. The
 * attachment picker gets the address of the selection list, and its signal refreshes the count
 * label. What the user types stays in the widgets and is read on demand. Done and Cancel share one
 * flag, so whichever comes first ends the draft and the other then does nothing.
 */
#include "Mac/Email/MacEmailDraftViewController.h"

#include "Mac/Email/CustomNSTextViewWithPlaceholder.h"
#include "Mac/Email/FilePickerViewController.h"
#include "Mac/Email/SelectEmailTemplateVC.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/EmailTemplate.h"
#include "QuendelKit/Entities/Person.h"

#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Popover.h"
#include "platform/ui/PlainText.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

MacEmailDraftViewController::MacEmailDraftViewController(const QStringList &emailAddresses, Person *person,
                                                         QWidget *parent)
    : QWidget(parent), m_emailAddresses(emailAddresses), m_detailPerson(person)
{
    setAccessibleName(QStringLiteral("Email draft"));
    setAutoFillBackground(true);
    logEvent(QStringLiteral("Start"));

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_emailAddressText = new QLineEdit(this);
    m_emailAddressText->setAccessibleName(QStringLiteral("Email to"));
    // The recipients are the addresses the sheet was made for.
    m_emailAddressText->setReadOnly(true);
    // The joined text is for display only; emailAddresses() still returns the original list, so
    // nobody has to split this string again.
    m_emailAddressText->setText(m_emailAddresses.join(QStringLiteral(", ")));
    m_subjectText = new QLineEdit(this);
    m_subjectText->setAccessibleName(QStringLiteral("Email subject"));
    form->addRow(new PlainTextLabel(QStringLiteral("To:"), this), m_emailAddressText);
    form->addRow(new PlainTextLabel(QStringLiteral("Subject:"), this), m_subjectText);
    layout->addLayout(form);

    m_emailTextView = new CustomNSTextViewWithPlaceholder(this);
    m_emailTextView->setAccessibleName(QStringLiteral("Email text"));
    m_emailTextView->setPlaceholderText(BodyPlaceholder);
    m_emailTextView->setMinimumSize(420, 220);
    // The stretch factor of 1 gives extra height to the body, while the form and the button row
    // keep their own.
    layout->addWidget(m_emailTextView, 1);

    auto *buttons = new QHBoxLayout;
    m_templatesButton = new QPushButton(QStringLiteral("Templates"), this);
    m_templatesButton->setAccessibleName(QStringLiteral("Templates"));
    m_attachmentsButton = new QPushButton(QStringLiteral("Attach Files"), this);
    m_attachmentsButton->setAccessibleName(QStringLiteral("Attach Files"));
    // The label starts without text and gets its first count from updateFileSelection, so a draft
    // whose files were never touched shows no "0 Attachments".
    m_attachmentsCountLabel = new PlainTextLabel(this);
    m_attachmentsCountLabel->setAccessibleName(QStringLiteral("Attachments count"));
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_doneButton = new QPushButton(QStringLiteral("Done"), this);
    m_doneButton->setAccessibleName(QStringLiteral("Done"));
    m_doneButton->setToolTip(QStringLiteral("Hand the e-mail to the mail program"));
    buttons->addWidget(m_templatesButton);
    buttons->addWidget(m_attachmentsButton);
    buttons->addWidget(m_attachmentsCountLabel);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_doneButton);
    layout->addLayout(buttons);

    connect(m_templatesButton, &QPushButton::clicked, this, &MacEmailDraftViewController::templatesButtonPressed);
    connect(m_attachmentsButton, &QPushButton::clicked, this, &MacEmailDraftViewController::attachmentIconSelected);
    connect(cancel, &QPushButton::clicked, this, &MacEmailDraftViewController::cancelButtonPressed);
    connect(m_doneButton, &QPushButton::clicked, this, &MacEmailDraftViewController::saveButtonPressed);
}

// Popovers still open are closed here, while the members they are reached through exist.
MacEmailDraftViewController::~MacEmailDraftViewController()
{
    closePopovers();
}

void MacEmailDraftViewController::logEvent(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("EmailDraftPage"),
                                                           {{QStringLiteral("Action"), action}});
}

QString MacEmailDraftViewController::subject() const
{
    return m_subjectText->text();
}

QString MacEmailDraftViewController::body() const
{
    // The hint is not the user's text.
    return m_emailTextView->text();
}

// The popover is a child of this widget, so it goes with the sheet at the latest; closePopovers
// normally disposes of it earlier. The caller must store the result in one of the two popover
// members, or closePopovers cannot find it.
platform::ui::Popover *MacEmailDraftViewController::createPopoverWithViewController(QWidget *content)
{
    auto *popover = new platform::ui::Popover(this);
    popover->setBehavior(platform::ui::Popover::Behavior::Transient);
    popover->setAnimates(true);
    popover->setContentWidget(content);
    return popover;
}

void MacEmailDraftViewController::templatesButtonPressed()
{
    logEvent(QStringLiteral("TemplateButtonPressed"));
    // Closing both popovers first leaves at most one open, and it must precede the assignment
    // below, which drops the only reference to an earlier popover.
    closePopovers();
    platform::store::ContextPtr context = appMainManagedObjectContext();
    auto *picker = new SelectEmailTemplateVC(context);
    connect(picker, &SelectEmailTemplateVC::selectedTemplate, this, &MacEmailDraftViewController::selectedTemplate);
    m_templatesPopover = createPopoverWithViewController(picker);
    m_templatesPopover->showRelativeTo(QRect(), m_templatesButton, platform::ui::Popover::Edge::Bottom);
}

void MacEmailDraftViewController::attachmentIconSelected()
{
    logEvent(QStringLiteral("AttachmentButtonPressed"));
    closePopovers();
    // The picker receives the address of the member, not a copy, so the list must stay in place
    // while the picker is in use. updateFileSelection then reads the same list without any
    // arguments.
    auto *picker = new FilePickerViewController(appMainManagedObjectContext(), &m_selectedFileAttachments);
    connect(picker, &FilePickerViewController::updateFileSelection, this,
            &MacEmailDraftViewController::updateFileSelection);
    m_attachmentsPopover = createPopoverWithViewController(picker);
    m_attachmentsPopover->showRelativeTo(QRect(), m_attachmentsButton, platform::ui::Popover::Edge::Bottom);
}

// The count picks singular or plural: 1 gives "is missing 1 tag", 3 gives "is missing 3 tags". The
// caller returns before this point when nothing is missing, so it never passes 0.
QString MacEmailDraftViewController::missingTagsMessage(int count)
{
    const QString first = count == 1 ? QStringLiteral("Contact information is missing 1 tag")
                                     : QStringLiteral("Contact information is missing %1 tags").arg(count);
    return first + QStringLiteral("\nWhat would you like to do?");
}

// Replaces subject and body with the template's text for the contact, so anything typed before is
// lost, then asks about tags that could not be filled. A null template changes nothing.
void MacEmailDraftViewController::selectedTemplate(EmailTemplate *emailTemplate)
{
    if (!emailTemplate)
        return;
    logEvent(QStringLiteral("TemplateSelected"));
    // The picker that called us lives in the popover: close it once the call has returned.
    QMetaObject::invokeMethod(this, &MacEmailDraftViewController::closePopovers, Qt::QueuedConnection);
    m_emailTextView->clearPlaceholder();
    // Kept for templateName(). It stays set even if the user later removes the text, and it is
    // empty as long as no template was chosen.
    m_templateName = emailTemplate->templateName();

    // Both lists go in empty and come back with tag names; they are kept apart because body and
    // subject are marked and cleaned in different ways.
    QStringList bodyTags;
    QStringList subjectTags;
    const QString bodyText = emailTemplate->getTemplateBodyTextForPerson(m_detailPerson, bodyTags);
    const QString subjectText = emailTemplate->getTemplateSubjectTextForPerson(m_detailPerson, subjectTags);
    m_emailTextView->setText(bodyText);
    m_subjectText->setText(subjectText);
    // A tag counts where it stands in the text; a tag only recorded in the mapping is not missing.
    bodyTags.erase(std::remove_if(bodyTags.begin(), bodyTags.end(), [&](const QString &t) { return !bodyText.contains(t); }),
                   bodyTags.end());
    subjectTags.erase(
        std::remove_if(subjectTags.begin(), subjectTags.end(), [&](const QString &t) { return !subjectText.contains(t); }),
        subjectTags.end());
    // A tag missing in both places counts twice: two tags left in the body and one of them also in
    // the subject make 3.
    const int count = int(bodyTags.size() + subjectTags.size());
    if (count == 0)
        return;
    platform::ui::AlertSpec spec;
    spec.messageText = MissingTagsTitle;
    spec.informativeText = missingTagsMessage(count);
    // The order of the titles is the contract with the switch below, which goes by index: 0
    // highlights, 1 removes the tags, 2 empties the text. A new button in the middle would shift
    // the cases.
    spec.buttonTitles = {QStringLiteral("Highlight Missing Tags"), QStringLiteral("Remove Missing Tags"),
                         QStringLiteral("Remove Email Text"), QStringLiteral("Continue")};
    // The sheet may be gone by the time the user answers, so the handler holds a QPointer and
    // checks it. The tag lists are captured by value because the locals end with this function.
    QPointer<MacEmailDraftViewController> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(
        spec, window(), [self, bodyTags, subjectTags](const platform::ui::AlertResult &result) {
            if (!self)
                return;
            switch (result.buttonIndex) {
            case 0:
                self->highlightMissingTagsWithBodyList(bodyTags, subjectTags);
                break;
            case 1:
                self->removeMissingTagsWithBodyList(bodyTags, subjectTags);
                break;
            case 2:
                self->m_emailTextView->setText(QString());
                self->m_subjectText->setText(QString());
                break;
            // "Continue" is index 3 and lands here: the text stays as it is, tags included.
            default:
                break;
            }
        });
}

// Works on the text as it stands when called, so tags the user has already deleted are simply not
// found.
void MacEmailDraftViewController::highlightMissingTagsWithBodyList(const QStringList &bodyTags,
                                                                   const QStringList &subjectTags)
{
    QTextCharFormat red;
    red.setForeground(Qt::red);
    QTextDocument *document = m_emailTextView->document();
    for (const QString &tag : bodyTags) {
        // Matching is case-sensitive, as is the contains() test that put the tag on the list.
        QTextCursor found = document->find(tag, 0, QTextDocument::FindCaseSensitively);
        while (!found.isNull()) {
            // Merging sets only the foreground colour and leaves the other character formatting as
            // it was.
            found.mergeCharFormat(red);
            // Searching on from the found cursor starts after its selection, so each round moves
            // forward and the loop ends with a null cursor at the last match.
            found = document->find(tag, found, QTextDocument::FindCaseSensitively);
        }
    }
    // A line field has one colour: a subject with missing tags is shown red as a whole, and says why.
    if (!subjectTags.isEmpty()) {
        // Changing a copy of the current palette keeps the field's other colours.
        QPalette pal = m_subjectText->palette();
        pal.setColor(QPalette::Text, Qt::red);
        m_subjectText->setPalette(pal);
        m_subjectText->setToolTip(
            platform::ui::PlainText::toolTip(QStringLiteral("Missing: %1").arg(subjectTags.join(QStringLiteral(", ")))));
    }
}

void MacEmailDraftViewController::removeMissingTagsWithBodyList(const QStringList &bodyTags,
                                                                const QStringList &subjectTags)
{
    // Each tag is cut out wherever it occurs, but the characters around it stay: with TAG missing,
    // "Hi TAG, hello" becomes "Hi , hello".
    QString bodyText = m_emailTextView->text();
    for (const QString &tag : bodyTags)
        bodyText.remove(tag);
    m_emailTextView->setText(bodyText);
    QString subjectText = m_subjectText->text();
    for (const QString &tag : subjectTags)
        subjectText.remove(tag);
    m_subjectText->setText(subjectText);
}

void MacEmailDraftViewController::updateFileSelection()
{
    logEvent(QStringLiteral("AttachmentSelected"));
    // The count is taken afresh from the shared list rather than adjusted, so adding and removing
    // files both end here; an emptied list reads "0 Attachments".
    const int count = int(m_selectedFileAttachments.size());
    m_attachmentsCountLabel->setText(count == 1 ? QStringLiteral("1 Attachment")
                                                : QStringLiteral("%1 Attachments").arg(count));
}

// Can be called at any time and repeatedly: the QPointers turn null once a popover is deleted.
// Deletion is deferred to the event loop, since the call may come from inside a popover's own
// content.
void MacEmailDraftViewController::closePopovers()
{
    if (m_attachmentsPopover) {
        m_attachmentsPopover->close();
        m_attachmentsPopover->deleteLater();
    }
    if (m_templatesPopover) {
        m_templatesPopover->close();
        m_templatesPopover->deleteLater();
    }
}

void MacEmailDraftViewController::saveButtonPressed()
{
    if (m_ended)
        return;
    // Set before the popovers close and the signal goes out, so a second click or a call made from
    // a connected slot returns at the check above.
    m_ended = true;
    logEvent(QStringLiteral("Next"));
    closePopovers();
    emit finished(true);
}

void MacEmailDraftViewController::cancelButtonPressed()
{
    if (m_ended)
        return;
    m_ended = true;
    closePopovers();
    // The selection and the text are left untouched; the receiver learns only from the false that
    // they are not to be used.
    emit finished(false);
}
