/*
 * Two stateless string conversions: markup-like tool tips are HTML-escaped inside a pre-wrap
 * paragraph, and menu ampersands are doubled, "A&B" becoming "A&&B".
 */
#include "platform/ui/PlainText.h"

#include <QTextDocument>

namespace platform::ui {

QString PlainText::toolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<qt><p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p></qt>");
}

QString PlainText::menuText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace platform::ui
