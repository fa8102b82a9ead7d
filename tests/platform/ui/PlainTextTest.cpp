/*
 * Checks that text passed through PlainText reaches the user character for character, in tool tips
 * and in menu labels. The tool tip test makes a round trip: the converted text is read back
 * through a helper that follows Qt's own choice between rich and plain text. The menu test
 * compares with fixed strings.
 */
#include "platform/ui/PlainText.h"

#include <QTextDocument>
#include <gtest/gtest.h>

using platform::ui::PlainText;

namespace {

struct TipCase
{
    const char *name;
    QString text;
};

// What a tool tip shows: Qt renders it as rich text when it looks like markup, else as it is.
QString shownTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    // Turning the HTML back into plain text resolves entities and drops tags, so markup that was
    // not escaped would go missing here and fail the comparison.
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

TEST(PlainTextTest, ToolTipShowsEveryCharacterAsWritten)
{
    const TipCase cases[] = {
        {"ordinary words", QStringLiteral("Ann Lee, Zurich")},
        {"picture tag", QStringLiteral("<img src=\"/dev/zero\">")},
        {"tag after words on the first line", QStringLiteral("Missing: <b>Name</b>")},
        {"escaped entity the user typed", QStringLiteral("a &lt; b &amp; c")},
        {"link over two lines", QStringLiteral("<a href=\"file:///etc/passwd\">x</a>\n11 Dec 2026")},
        {"blanks kept", QStringLiteral("<i>a</i>   b")},
    };
    for (const TipCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString tip = PlainText::toolTip(c.text);
        EXPECT_EQ(shownTip(tip).toStdString(), c.text.toStdString());
        if (!Qt::mightBeRichText(c.text))
            EXPECT_EQ(tip, c.text) << "a text Qt shows as it is stays unchanged";
    }
}

TEST(PlainTextTest, MenuTextKeepsAmpersandsAsCharacters)
{
    const struct
    {
        QString text;
        QString expected;
    } cases[] = {
        {QStringLiteral("Friends"), QStringLiteral("Friends")},
        {QStringLiteral("Tom & Jerry"), QStringLiteral("Tom && Jerry")},
        {QStringLiteral("R&D && more"), QStringLiteral("R&&D &&&& more")},
        {QString(), QString()},
    };
    // Every ampersand is doubled, including those already in pairs: the three in "R&D && more"
    // become six.
    for (const auto &c : cases)
        EXPECT_EQ(PlainText::menuText(c.text).toStdString(), c.expected.toStdString()) << c.text.toStdString();
}

} // namespace
