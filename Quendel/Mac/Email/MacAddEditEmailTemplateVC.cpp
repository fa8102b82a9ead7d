/*
 * Edits one template, new or existing, on a private child context of the caller's, so typed input
 * stays apart until Done. The constructor loads or inserts the template and fills the fields.
 * Adding a tag first notes which field has the focus, then shows the menu, and the chosen tag's
 * text goes into that field. Done writes the fields and the tag mappings still in use, saves the
 * private context and then the caller's, and signals success; Cancel rolls back and signals too.
 */
#include "Mac/Email/MacAddEditEmailTemplateVC.h"

#include "Mac/Email/CustomNSTextViewWithPlaceholder.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/EmailTemplate.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/ui/AlertPresenter.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

MacAddEditEmailTemplateVC::MacAddEditEmailTemplateVC(EmailTemplate *templateObject, ContextPtr mainContext,
                                                     QWidget *parent)
    : QWidget(parent), m_mainContext(std::move(mainContext))
{
    setAccessibleName(QStringLiteral("Template editor"));
    logEvent({{QStringLiteral("Action"), QStringLiteral("Start")}});

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_templateNameTextField = new QLineEdit(this);
    m_templateNameTextField->setAccessibleName(QStringLiteral("Template name"));
    m_templateSubjectTextField = new QLineEdit(this);
    m_templateSubjectTextField->setAccessibleName(QStringLiteral("Template subject"));
    form->addRow(new PlainTextLabel(QStringLiteral("Name:"), this), m_templateNameTextField);
    form->addRow(new PlainTextLabel(QStringLiteral("Subject:"), this), m_templateSubjectTextField);
    layout->addLayout(form);
    m_emailTextView = new CustomNSTextViewWithPlaceholder(this);
    m_emailTextView->setAccessibleName(QStringLiteral("Template text"));
    layout->addWidget(m_emailTextView, 1);
    auto *buttons = new QHBoxLayout;
    m_addTagsButton = new QPushButton(QStringLiteral("Add Tag"), this);
    m_addTagsButton->setAccessibleName(QStringLiteral("Add Tag"));
    // The button must not take the focus: the tag goes where the cursor is.
    m_addTagsButton->setFocusPolicy(Qt::NoFocus);
    connect(m_addTagsButton, &QPushButton::clicked, this, &MacAddEditEmailTemplateVC::addFieldsButtonPressed);
    buttons->addWidget(m_addTagsButton);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &MacAddEditEmailTemplateVC::cancelButtonPressed);
    auto *done = new QPushButton(QStringLiteral("Done"), this);
    done->setAccessibleName(QStringLiteral("Done"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, [this] { doneButtonPressed(); });
    buttons->addWidget(cancel);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    // A child of the caller's context: nothing reaches the caller before Done.
    m_privateContext = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    // The constructor's mainContext was moved into the member, so the member is used from here on.
    // The parent has to be set before the template is looked up through this context.
    m_privateContext->setParentContext(m_mainContext);
    m_privateContext->setName(QStringLiteral("MacCreateEmailTemplate"));

    if (templateObject) {
        // The caller's object belongs to another context; its ID leads to this context's own
        // object, and edits go to that one. If no EmailTemplate comes back, the code below starts
        // a new template.
        m_templateObject = dynamic_cast<EmailTemplate *>(m_privateContext->objectWithID(templateObject->objectID()));
    }
    if (m_templateObject) {
        if (!m_templateObject->templateName().isEmpty())
            m_templateNameTextField->setText(m_templateObject->templateName());
        const QVariantMap properties = m_templateObject->templateProperties().toMap();
        // The key decides, not the length: Done stores the body even when it is empty, so such a
        // template opens with an empty box and no hint.
        if (properties.contains(EmailTemplate::TextKey))
            m_emailTextView->setText(properties.value(EmailTemplate::TextKey).toString());
        else
            m_emailTextView->setPlaceholderText(BodyPlaceholder);
        if (properties.contains(EmailTemplate::SubjectTextKey))
            m_templateSubjectTextField->setText(properties.value(EmailTemplate::SubjectTextKey).toString());
        if (templateObject->templateProperties().typeId() != QMetaType::QVariantMap)
            m_templateObject->setTemplateProperties(QVariantMap());
        logEvent({{QStringLiteral("State"), QStringLiteral("EditTemplateStart")}});
    } else {
        m_templateObject = m_privateContext->insertNewObject<EmailTemplate>(EmailTemplate::EntityName);
        const qint64 count = m_privateContext->countForFetchRequest(EmailTemplate::fetchRequest());
        // The count follows the insert, hence the minus one: a count of 4 gives order 3. qMax
        // keeps the order from falling below 0.
        m_templateObject->setDisplayOrder(qMax<qint64>(0, count - 1));
        m_templateObject->setTemplateProperties(QVariantMap());
        m_emailTextView->setPlaceholderText(BodyPlaceholder);
        logEvent({{QStringLiteral("State"), QStringLiteral("NewTemplateStart")}});
    }
}

MacAddEditEmailTemplateVC::~MacAddEditEmailTemplateVC() = default;

void MacAddEditEmailTemplateVC::logEvent(const QVariantMap &parameters)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("AddEditTemplate"), parameters);
}

void MacAddEditEmailTemplateVC::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focus is placed on the first show alone, so a later show does not move it away from where
    // the user was. A visible hint means no body was loaded, and the user starts at the name;
    // otherwise at the subject.
    if (!m_firstShow)
        return;
    m_firstShow = false;
    if (m_emailTextView->isShowingPlaceholder())
        m_templateNameTextField->setFocus();
    else
        m_templateSubjectTextField->setFocus();
}

QMenu *MacAddEditEmailTemplateVC::buildTagMenu()
{
    auto *menu = new QMenu(QStringLiteral("Add Tag"), this);
    menu->setAccessibleName(QStringLiteral("Add Tag"));
    for (const QString &group : NameValue::groupOrder()) {
        for (const NameValue &tag : NameValue::nameValueList().value(group)) {
            QAction *action = menu->addAction(tag.tagName);
            // The tag is captured by value because the loop's list is gone by the time an entry is
            // picked.
            connect(action, &QAction::triggered, this, [this, tag] { addMergeTag(tag); });
        }
        menu->addSeparator();
    }
    return menu;
}

void MacAddEditEmailTemplateVC::addFieldsButtonPressed()
{
    QWidget *focused = QApplication::focusWidget();
    m_wasEditingSubjectField = focused == m_templateSubjectTextField;
    if (m_wasEditingSubjectField) {
        // With a selection its left end counts, as the cursor may stand at the right one: for a
        // selection from position 3 to 7 the cursor can be at 7, but the tag belongs at 3.
        m_subjectCursor = m_templateSubjectTextField->hasSelectedText() ? m_templateSubjectTextField->selectionStart()
                                                                        : m_templateSubjectTextField->cursorPosition();
        m_subjectSelectionLength = int(m_templateSubjectTextField->selectedText().size());
    }
    // A tag needs a place to go.
    if (focused != m_templateSubjectTextField && focused != m_emailTextView)
        return;
    logEvent({{QStringLiteral("Action"), QStringLiteral("ShowAddTags")}});
    QMenu *menu = buildTagMenu();
    // A direct delete would come too early: the menu is still in use while it hides, and the
    // picked action may still have to fire.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(m_addTagsButton->mapToGlobal(QPoint(0, m_addTagsButton->height())));
}

void MacAddEditEmailTemplateVC::addMergeTag(const NameValue &tag)
{
    logEvent({{QStringLiteral("Action"), QStringLiteral("AddedTags")}});
    if (!m_templateObject)
        return;
    if (m_wasEditingSubjectField) {
        const QString text = m_templateObject->addNewMappingToSubjectProperties(tag);
        QString subject = m_templateSubjectTextField->text();
        // The noted position and length are clamped in case the subject has become shorter. With
        // "Hi there", cursor 3, length 5 and the text "[x]", the subject becomes "Hi [x]" and the
        // cursor goes to 6.
        const int at = qBound(0, m_subjectCursor, int(subject.size()));
        subject.replace(at, qMin(m_subjectSelectionLength, int(subject.size()) - at), text);
        m_templateSubjectTextField->setText(subject);
        m_templateSubjectTextField->setCursorPosition(at + int(text.size()));
        m_subjectCursor = at + int(text.size());
        m_subjectSelectionLength = 0;
        m_templateSubjectTextField->setFocus();
    } else {
        const QString text = m_templateObject->addNewMappingToProperties(tag);
        // The hint has to go first, or the tag would be inserted into it.
        m_emailTextView->clearPlaceholder();
        m_emailTextView->textCursor().insertText(text);
        m_emailTextView->setFocus();
    }
}

bool MacAddEditEmailTemplateVC::doneButtonPressed()
{
    if (m_templateNameTextField->text().isEmpty()) {
        platform::ui::AlertSpec spec;
        spec.messageText = QStringLiteral("No Name");
        spec.informativeText = QStringLiteral("Please enter a name for the template");
        platform::ui::AlertPresenter::shared().beginSheet(spec, window());
        return false;
    }
    const QString body = m_emailTextView->text();
    const QString subject = m_templateSubjectTextField->text();
    m_templateObject->setTemplateName(m_templateNameTextField->text());
    const QVariantMap old = m_templateObject->templateProperties().toMap();
    // Built afresh, so the old properties carry over just through the two mappings copied below.
    QVariantMap properties{{EmailTemplate::TextKey, body}, {EmailTemplate::SubjectTextKey, subject}};
    const auto filtered = [&](const QString &key, const QString &text) {
        if (!old.contains(key))
            return;
        // Entries whose key no longer occurs in the text are erased: with keys A and B and a text
        // holding just A, B goes. A template without this mapping gets none.
        QVariantMap mapping = old.value(key).toMap();
        for (auto it = mapping.begin(); it != mapping.end();) {
            if (text.contains(it.key()))
                ++it;
            else
                it = mapping.erase(it);
        }
        properties.insert(key, mapping);
    };
    filtered(EmailTemplate::MappingKey, body);
    filtered(EmailTemplate::SubjectMappingKey, subject);
    m_templateObject->setTemplateProperties(properties);

    platform::core::QDError error;
    // The order matters: the private save hands the template to the caller's context, which is
    // then saved in turn. The second save is skipped if the first fails.
    bool saved = m_privateContext->save(&error);
    if (saved)
        saved = m_mainContext->save(&error);
    if (!saved) {
        // A template the user wrote must not vanish without a word.
        QDLogError(QStringLiteral("AddEditTemplate: save failed - %1").arg(error.localizedDescription()));
        platform::ui::AlertSpec spec;
        spec.messageText = QStringLiteral("Could not save the template");
        spec.informativeText = error.localizedDescription();
        platform::ui::AlertPresenter::shared().beginSheet(spec, window());
        // No signal is sent, so the editor stays open with the input still in its fields.
        return false;
    }
    logEvent({{QStringLiteral("Action"), QStringLiteral("TemplateSave")}});
    emit doneButtonPressedSignal();
    return true;
}

void MacAddEditEmailTemplateVC::cancelButtonPressed()
{
    // Drops the pending changes of the private context, among them a newly inserted template; the
    // caller's context is not touched.
    m_privateContext->rollback();
    emit cancelButtonPressedSignal();
}
