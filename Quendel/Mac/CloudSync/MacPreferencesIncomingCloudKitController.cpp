/*
 * Builds a sheet around a read-only text view and fills it with the incoming log turned upside
 * down. beginSheet creates the widgets, stores them in the two guarded pointers, loads the text
 * and then shows the sheet. reloadText gets the current path from the shared settings' logger and
 * passes it through reversedLinesOfFile. Done and the destructor both end the sheet.
 */
#include "Mac/CloudSync/MacPreferencesIncomingCloudKitController.h"

#include "QuendelKit/Infra/QDFileLogger.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/ui/Sheet.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

MacPreferencesIncomingCloudKitController::~MacPreferencesIncomingCloudKitController()
{
    if (m_sheet && m_sheet->isActive())
        m_sheet->endSheet(platform::ui::ModalResponseOK);
}

QString MacPreferencesIncomingCloudKitController::reversedLinesOfFile(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();
    // "a\nb" becomes "b\na". A file that ends in a newline splits into one more, empty, part, so
    // its result starts with an empty line.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    std::reverse(lines.begin(), lines.end());
    return lines.join(QLatin1Char('\n'));
}

void MacPreferencesIncomingCloudKitController::beginSheet(QWidget *window)
{
    if (m_sheet)
        return;
    auto *sheet = new platform::ui::Sheet(window);
    sheet->setAccessibleName(AccessibleName);
    sheet->setWindowTitle(QStringLiteral("Incoming Data"));
    sheet->setDeleteOnEnd(true);
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *text = new QPlainTextEdit;
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setAccessibleName(TextAccessibleName);
    text->setMinimumSize(520, 320);
    layout->addWidget(text);
    auto *buttons = new QHBoxLayout;
    auto *reset = new QPushButton(QStringLiteral("Reset"));
    reset->setAccessibleName(QStringLiteral("Reset"));
    reset->setAutoDefault(false);
    auto *done = new QPushButton(QStringLiteral("Done"));
    done->setAccessibleName(QStringLiteral("Done"));
    done->setDefault(true);
    buttons->addWidget(reset);
    buttons->addStretch();
    buttons->addWidget(done);
    layout->addLayout(buttons);
    sheet->setContentWidget(content);
    // Both pointers must be set before reloadText, which returns at once without a text view.
    m_sheet = sheet;
    m_textView = text;
    QObject::connect(reset, &QPushButton::clicked, sheet, [this] { resetButtonSelected(); });
    QObject::connect(done, &QPushButton::clicked, sheet, [this] { doneButtonSelected(); });
    reloadText();
    sheet->beginSheet(window);
}

void MacPreferencesIncomingCloudKitController::reloadText()
{
    if (!m_textView)
        return;
    // The shared pointer keeps the logger alive while its path is read; without a logger the view
    // is emptied.
    const std::shared_ptr<QDFileLogger> logger = SharedSettingController::sharedSettings().incomingLogger();
    m_textView->setPlainText(logger ? reversedLinesOfFile(logger->currentLogFilePath()) : QString());
}

void MacPreferencesIncomingCloudKitController::resetButtonSelected()
{
    if (m_textView)
        m_textView->clear();
}

void MacPreferencesIncomingCloudKitController::doneButtonSelected()
{
    if (m_sheet)
        m_sheet->endSheet(platform::ui::ModalResponseOK);
    // Cleared at once, so beginSheet can build a new sheet without waiting for the old one to be
    // deleted.
    m_sheet = nullptr;
}
