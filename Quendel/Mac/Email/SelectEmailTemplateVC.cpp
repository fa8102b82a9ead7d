/*
 * Fills a list with the templates of a context once, at construction, and turns a click on a row
 * into the selectedTemplate signal. The list widget and m_templates are built in the same order,
 * and the row number is the only link between them. Later changes in the context do not show up
 * here.
 */
#include "Mac/Email/SelectEmailTemplateVC.h"

#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Entities/EmailTemplate.h"

#include "platform/store/SortDescriptor.h"
#include "platform/ui/PlainText.h"

#include <QListWidget>
#include <QVBoxLayout>

SelectEmailTemplateVC::SelectEmailTemplateVC(platform::store::ContextPtr context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context))
{
    setAccessibleName(QStringLiteral("Template picker"));
    auto *layout = new QVBoxLayout(this);
    m_sourceTableView = new QListWidget(this);
    m_sourceTableView->setAccessibleName(QStringLiteral("Templates"));
    m_sourceTableView->setWordWrap(true);
    m_emptyLabel = new PlainTextLabel(QStringLiteral("No Templates"), this);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_emptyLabel);
    layout->addWidget(m_sourceTableView, 1);
    // Reads the member because the context parameter has already been moved from.
    m_templates = fetchTemplates(m_context.get());
    for (EmailTemplate *emailTemplate : std::as_const(m_templates)) {
        const QString name =
            emailTemplate->templateName().isEmpty() ? QStringLiteral("<no name>") : emailTemplate->templateName();
        // Only the first line of the text goes into the row: "Dear Ann\nHello" shows "Dear Ann"
        // under the name. The tooltip holds up to 500 characters.
        const QString text = emailTemplate->templateProperties().toMap().value(EmailTemplate::TextKey).toString();
        // Plain text: a list item never reads markup.
        auto *item = new QListWidgetItem(name + QLatin1Char('\n') + text.section(QLatin1Char('\n'), 0, 0));
        item->setToolTip(platform::ui::PlainText::toolTip(text.left(500)));
        m_sourceTableView->addItem(item);
    }
    m_emptyLabel->setVisible(m_templates.isEmpty());
    // The row indexes m_templates directly, so sorting or filtering the widget alone would hand
    // out the wrong template.
    connect(m_sourceTableView, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const int row = m_sourceTableView->row(item);
        if (row >= 0 && row < m_templates.size())
            selectTemplate(m_templates.at(row));
    });
    resize(300, 260);
}

// A null context gives an empty list, which makes the picker show "No Templates".
QList<EmailTemplate *> SelectEmailTemplateVC::fetchTemplates(platform::store::ManagedObjectContext *context)
{
    QList<EmailTemplate *> templates;
    if (!context)
        return templates;
    platform::store::FetchRequest request = EmailTemplate::fetchRequest();
    request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("displayOrder"), true)});
    for (platform::store::ManagedObject *object : context->executeFetchRequest(request)) {
        // Objects of another type are skipped, so the result holds no null pointers.
        if (auto *emailTemplate = dynamic_cast<EmailTemplate *>(object))
            templates << emailTemplate;
    }
    return templates;
}

void SelectEmailTemplateVC::selectTemplate(EmailTemplate *emailTemplate)
{
    emit selectedTemplate(emailTemplate);
}
