// The contact page's e-mail, message and call buttons, the choice of an address or number, the e-mail
// draft sheet and the automatic log entries they leave.
#include "Mac/Contacts/MacContactsViewController.h"

#include "Classes/ContactPageOptions.h"
#include "Classes/EmailHandoff.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Contacts/AddContactWindowController.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"
#include "Mac/Email/MacEmailDraftViewController.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/mail/MailHandoff.h"

#include <QFileInfo>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

namespace {

// The answer to the alert is ignored, since there is nothing to choose; callers just return
// afterwards.
void noticeAlert(const QString &title, const QString &message)
{
    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message, [](const platform::ui::AlertResult &) {});
}

} // namespace

// One address goes straight to the draft sheet; several open a menu whose choice reaches the same
// sheet through selectedRecipientForContact().
void MacContactsViewController::emailButtonPressed()
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("ContactEmailButtonPressed"));
    Person *person = m_contactsListSource->selectedContactInSource();
    if (!person)
        return;
    const QList<Emails *> emails = person->emails();
    if (emails.isEmpty()) {
        noticeAlert(QStringLiteral("No email address for contact"), QString());
        return;
    }
    if (emails.size() == 1) {
        showEmailDraftPageWithEmails({emails.first()->emailAddress()});
        return;
    }
    QList<platform::store::ManagedObject *> records;
    for (Emails *email : emails)
        records << email;
    showMenuForContactOptionsWithTitle(QStringLiteral("Email"), records, m_emailButton);
}

void MacContactsViewController::messageButtonPressed()
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("ContactMessageButtonPressed"));
    Person *person = m_contactsListSource->selectedContactInSource();
    if (!person)
        return;
    // Phone numbers come before addresses, and the menu keeps this order. A single entry of either
    // kind is used at once, without a menu.
    QList<platform::store::ManagedObject *> records;
    for (Phones *phone : person->phones())
        records << phone;
    for (Emails *email : person->emails())
        records << email;
    if (records.isEmpty()) {
        noticeAlert(QStringLiteral("No email or phone number for contact to send message"), QString());
        return;
    }
    if (records.size() == 1) {
        if (auto *phone = dynamic_cast<Phones *>(records.first()))
            showSharingMessagesWithRecipients({phone->phoneNumber()});
        else if (auto *email = dynamic_cast<Emails *>(records.first()))
            showSharingMessagesWithRecipients({email->emailAddress()});
        return;
    }
    showMenuForContactOptionsWithTitle(QStringLiteral("Message"), records, m_messageButton);
}

void MacContactsViewController::callButtonPressed()
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("ContactCallButtonPressed"));
    Person *person = m_contactsListSource->selectedContactInSource();
    if (!person)
        return;
    QList<platform::store::ManagedObject *> records;
    for (Phones *phone : person->phones())
        records << phone;
    if (records.isEmpty()) {
        noticeAlert(QStringLiteral("No phone number for contact"), QString());
        return;
    }
    // The menu opens even for a single number, unlike e-mail and message, so the user sees which
    // program will place the call before it starts.
    showMenuForContactOptionsWithTitle(QStringLiteral("Phone"), records, m_callButton);
}

// The title is more than a caption: "Phone" adds the heading here, and
// selectedRecipientForContact() picks the action by comparing the same text. A changed or
// translated title has to be changed in both places and in the callers.
void MacContactsViewController::showMenuForContactOptionsWithTitle(const QString &title, const QList<platform::store::ManagedObject *> &records,
                                                                   QWidget *button)
{
    // Closes a menu left from an earlier press, so that two are not open together.
    if (m_contactOptionsMenu)
        m_contactOptionsMenu->close();
    auto *menu = new QMenu(title, this);
    menu->setAccessibleName(title);
    if (title == QLatin1String("Phone")) {
        const QString preference = phonePreferenceString();
        QAction *heading = menu->addAction(QStringLiteral("Call with %1").arg(preference));
        heading->setEnabled(false);
        menu->addSeparator();
    }
    for (platform::store::ManagedObject *record : records) {
        QString label;
        QString value;
        if (auto *phone = dynamic_cast<Phones *>(record)) {
            label = phone->label();
            value = phone->phoneNumber();
        } else if (auto *email = dynamic_cast<Emails *>(record)) {
            label = email->label();
            value = email->emailAddress();
        } else {
            continue;
        }
        // "&" would be read as a shortcut mark in a menu title.
        QString text = QStringLiteral("%1: %2").arg(label, value);
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *item = menu->addAction(text);
        item->setData(value);
        // The action keeps copies of the title and value, not the record, so it does not matter if
        // the phone or e-mail object is deleted while the menu is open.
        connect(item, &QAction::triggered, this, [this, title, value] { selectedRecipientForContact(title, value); });
    }
    m_contactOptionsMenu = menu;
    // The menu hides before the chosen action is triggered. deleteLater() waits for the event
    // loop, so the action still exists when its signal is sent; a direct delete would destroy it
    // too early.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    if (menu->actions().isEmpty())
        return;
    menu->popup(button ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos());
}

// Second half of the menu's work, matching the titles "Message", "Email" and "Phone" exactly. Any
// other title does nothing.
void MacContactsViewController::selectedRecipientForContact(const QString &menuTitle, const QString &value)
{
    if (menuTitle == QLatin1String("Message"))
        showSharingMessagesWithRecipients({value});
    else if (menuTitle == QLatin1String("Email"))
        showEmailDraftPageWithEmails({value});
    else if (menuTitle == QLatin1String("Phone"))
        makeCallUsingNumber(value);
}

void MacContactsViewController::showEmailDraftPageWithEmails(const QStringList &emails)
{
    Person *person = m_contactsListSource->selectedContactInSource();
    if (!person || emails.isEmpty())
        return;
    auto *draft = new MacEmailDraftViewController(emails, person);
    auto *controller = new AddContactWindowController(AddContactWindowController::WindowNibName, this);
    controller->setContentViewController(draft);
    m_emailDraftWindowController = controller;
    QPointer<MacEmailDraftViewController> draftGuard(draft);
    // The draft's fields are read first, while it certainly exists; then the sheet ends, and then
    // the controller is released. The release is deferred because this code runs inside a signal
    // sent by the draft that the controller shows.
    connect(draft, &MacEmailDraftViewController::finished, this, [this, controller, draftGuard](bool done) {
        if (draftGuard)
            finishedEmailDraftViewControllerDelegate(draftGuard, done);
        if (controller->window())
            controller->window()->endSheet(done ? platform::ui::ModalResponseOK : platform::ui::ModalResponseCancel);
        controller->deleteLater();
    });
    controller->window()->setWindowTitle(QStringLiteral("Email"));
    controller->beginSheetOnWindow(this);
}

// Cancel ends here without a trace: nothing is copied, sent or logged.
void MacContactsViewController::finishedEmailDraftViewControllerDelegate(MacEmailDraftViewController *draft,
                                                                         bool wasDonePressed)
{
    if (!wasDonePressed || !draft)
        return;
    showSharingEmailWithRecipients(draft->emailAddresses(), draft->subject(), draft->body(),
                                   draft->selectedFileAttachments(), draft->templateName());
}

void MacContactsViewController::showSharingEmailWithRecipients(const QStringList &recipients, const QString &subject,
                                                               const QString &body,
                                                               const QList<FileAttachments *> &attachments,
                                                               const QString &templateName)
{
    QList<QUrl> copies;
    for (FileAttachments *file : attachments) {
        // Empty entries and files without a local path are passed over, and the e-mail goes on
        // with the remaining attachments.
        if (!file || !file->fullFileURL().isLocalFile())
            continue;
        const QUrl copy = file->copyFileToTempFolderWithRealName();
        // A copy that did not arrive is left out of the e-mail; the log names the record, never the file.
        if (copy.isLocalFile() && QFileInfo(copy.toLocalFile()).isFile())
            copies << copy;
        else
            QDLogError(QStringLiteral("Email: could not copy attachment %1").arg(file->cloudKitID()));
    }
    // The note is written now, while the attachments are at hand. The callback keeps the finished
    // text and needs no attachment pointers later.
    const QString note = ContactPageOptions::createNoteForEmailDraftWithSubject(subject, body, attachments, templateName);
    QPointer<MacContactsViewController> self(this);
    // The hand-off may end after the selection has changed or the contact has been deleted. Its
    // identifier is therefore kept instead of the pointer and looked up again for the log entry,
    // which then belongs to the contact chosen at this moment.
    const auto personID = contactIdentifier(m_contactsListSource->selectedContactInSource());
    // The copies are ours: they go once this hand-off is over.
    EmailHandoff::sendEmail(subject, body, copies, recipients, false, true, [self, personID, note](bool handedOff) {
        // Only an e-mail the mail program took is recorded as sent.
        if (self && handedOff)
            self->addAutoLogForContact(self->contactWithIdentifier(personID), note, QStringLiteral("Email"));
    });
}

void MacContactsViewController::showSharingMessagesWithRecipients(const QStringList &recipients)
{
    Person *person = m_contactsListSource->selectedContactInSource();
    if (recipients.isEmpty() || !person)
        return;
    // The first recipient alone decides between e-mail and text message. The e-mail path passes on
    // the whole list, the text message just this one; the callers here give one recipient.
    const QString recipient = recipients.first();
    QPointer<MacContactsViewController> self(this);
    const auto personID = contactIdentifier(person);
    if (recipient.contains(QLatin1Char('@'))) {
        // A message to an address is an e-mail.
        EmailHandoff::sendEmail(QString(), QString(), {}, recipients, false, false, [self, personID](bool handedOff) {
            if (self && handedOff)
                self->addAutoLogForContact(self->contactWithIdentifier(personID), QString(), QStringLiteral("Message"));
        });
        return;
    }
    // Everything but unreserved characters and "+" is percent-encoded, so the plus of an
    // international number survives: "+1 555 0100" becomes "sms:+1%20555%200100". Left as it is,
    // the space would make the address invalid in strict mode.
    const QUrl url(QStringLiteral("sms:%1").arg(QString::fromLatin1(recipient.toUtf8().toPercentEncoding("+"))),
                   QUrl::StrictMode);
    // openUrl() answers at once, so the person pointer can be used directly. The log entry means
    // that a program took the address, not that a message was sent.
    if (platform::mail::openUrl(url)) {
        addAutoLogForContact(person, QString(), QStringLiteral("Message"));
        return;
    }
    noticeAlert(QStringLiteral("Cannot send message"),
                QStringLiteral("No program on this computer can send text messages. Please set one up for sms: "
                               "addresses in the desktop's settings."));
}

// A blank number is ignored. A call can be placed without a selected contact; it then leaves no
// log entry, because there is nobody to attach it to.
void MacContactsViewController::makeCallUsingNumber(const QString &number)
{
    Person *person = m_contactsListSource->selectedContactInSource();
    if (number.trimmed().isEmpty())
        return;
    const QUrl url = ContactPageOptions::URLForDialPreferencesWithNumber(number);
    if (platform::mail::openUrl(url)) {
        if (person)
            addAutoLogForContact(person, QString(), QStringLiteral("Phone"));
        return;
    }
    const auto [title, message] = ContactPageOptions::callFailureAlert();
    noticeAlert(title, message);
}

std::optional<platform::store::ManagedObjectID> MacContactsViewController::contactIdentifier(Person *person)
{
    if (!person)
        return std::nullopt;
    return person->objectID();
}

// Gives null for an empty identifier, a missing context or an object that is not a Person.
// addAutoLogForContact() accepts null and logs nothing, so the callbacks can pass the result on
// unchecked.
Person *MacContactsViewController::contactWithIdentifier(const std::optional<platform::store::ManagedObjectID> &id) const
{
    const platform::store::ContextPtr context = managedObjectContext();
    if (!id || !context)
        return nullptr;
    return dynamic_cast<Person *>(context->existingObjectWithID(*id));
}

// Returns true once the entry is made. A failure is shown to the user and gives false, but the
// e-mail, message or call it describes has already been handed over and is not undone.
bool MacContactsViewController::addAutoLogForContact(Person *person, const QString &text, const QString &titleText)
{
    if (!person)
        return false;
    platform::core::QDError error;
    if (ContactPageOptions::addAutoLogObjectWithPerson(person, text, titleText, managedObjectContext().get(), &error))
        return true;
    QDAlertDisplayMac::sharedAlert()->showCoreDataError(QStringLiteral("ContactPageOptions - AutoLog Event"), error);
    // The title is lowered to fit the sentence: "Email" gives "The log entry of this email could
    // not be saved", followed by the reason.
    noticeAlert(QStringLiteral("Error"),
                QStringLiteral("The log entry of this %1 could not be saved - %2")
                    .arg(titleText.toLower(), error.localizedDescription()));
    return false;
}

// Used for both the menu heading and the tooltip, so the two name the same calling program.
QString MacContactsViewController::phonePreferenceString()
{
    return ContactPageOptions::phonePreferenceString();
}

// The tooltip keeps the preference as it was when this ran, so it has to run again after the
// preference changes; the call menu reads it anew each time it opens. Without a button there is
// nothing to set.
void MacContactsViewController::setupTooltipForPhoneButton()
{
    if (!m_callButton)
        return;
    const QString preference = phonePreferenceString();
    m_callButton->setToolTip(preference.isEmpty()
                                 ? QStringLiteral("Call Contact")
                                 : QStringLiteral("Call Contact using %1; you can change this in Preferences").arg(preference));
}
