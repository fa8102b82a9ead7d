/*
 * Draws one contact as a picture beside either two lines of text or a single centred one. All
 * three text labels are made once, and the two configure methods decide which of them are visible,
 * so a cell can be filled again for another contact. The methods differ in how they treat a
 * company and in the check mark, but take the picture from the same lookup, which ends in a drawn
 * placeholder.
 */
#include "Mac/Contacts/ContactDataCellView.h"

#include "Mac/Shell/PlainTextLabel.h"
#include "QuendelKit/Entities/Person.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

ContactDataCellView::ContactDataCellView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DataCell"));
    m_imageView = new PlainTextLabel(this);
    m_imageView->setFixedSize(36, 36);
    // The label scales what it is given to its 36 by 36 square, so pictures of different sizes
    // need no scaling beforehand.
    m_imageView->setScaledContents(true);
    m_contactName = new PlainTextLabel(this);
    m_contactName->setObjectName(QStringLiteral("contactName"));
    QFont bold = m_contactName->font();
    bold.setBold(true);
    m_contactName->setFont(bold);
    m_companyName = new PlainTextLabel(this);
    m_companyName->setObjectName(QStringLiteral("companyName"));
    m_centeredContactName = new PlainTextLabel(this);
    m_centeredContactName->setObjectName(QStringLiteral("centeredContactName"));
    m_centeredContactName->setFont(bold);
    m_selectedImageView = new PlainTextLabel(this);
    m_selectedImageView->setObjectName(QStringLiteral("selectedImageView"));
    m_selectedImageView->setFixedSize(16, 16);
    m_selectedImageView->hide();

    auto *lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    // With a stretch above and below, the visible lines sit in the middle of the row; hidden
    // labels take no room in the layout.
    lines->addStretch();
    lines->addWidget(m_contactName);
    lines->addWidget(m_companyName);
    lines->addWidget(m_centeredContactName);
    lines->addStretch();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(m_imageView);
    row->addLayout(lines, 1);
    row->addWidget(m_selectedImageView);
}

QImage ContactDataCellView::defaultPicture()
{
    // Drawn on the first call and shared by later ones.
    static const QImage picture = [] {
        QImage image(72, 72, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(200, 200, 205));
        painter.drawEllipse(QRectF(0, 0, 72, 72));
        painter.setBrush(QColor(245, 245, 247));
        painter.drawEllipse(QRectF(24, 12, 24, 24));
        // This ellipse reaches from y = 40 to 80, past the 72 pixel edge, so the image cuts it off
        // at the bottom into shoulders below the head.
        painter.drawEllipse(QRectF(12, 40, 48, 40));
        return image;
    }();
    return picture;
}

QImage ContactDataCellView::pictureForPerson(Person *person)
{
    if (person) {
        const QVariant stored = person->privateImage();
        QImage image;
        if (stored.canConvert<QImage>())
            image = stored.value<QImage>();
        // The private picture may be held as an image or as encoded bytes. Bytes that cannot be
        // decoded leave the image null, and the search goes on to the card's picture.
        if (image.isNull() && stored.typeId() == QMetaType::QByteArray)
            image.loadFromData(stored.toByteArray());
        if (!image.isNull())
            return image;
        // A contact in the address book shows the picture of its card.
        if (image.loadFromData(person->personImage()))
            return image;
    }
    return defaultPicture();
}

void ContactDataCellView::configureForPerson(Person *person)
{
    const QString display = person ? person->displayName() : QString();
    const QString company = person ? person->companyName() : QString();
    // The labels are emptied first because the number of lines is later read from the name label;
    // a name left from the previous contact would count as two lines.
    m_contactName->clear();
    m_companyName->clear();
    m_centeredContactName->clear();
    // "Ann Lee" of "Acme" gets two lines; a contact whose name and company are both "Acme" gets
    // the one centred line.
    if (!company.isEmpty() && company != display) {
        m_contactName->setText(display);
        m_companyName->setText(company);
    } else if (!company.isEmpty()) {
        m_centeredContactName->setText(company);
    } else {
        m_centeredContactName->setText(display);
    }
    const bool twoLines = !m_contactName->text().isEmpty();
    m_contactName->setVisible(twoLines);
    m_companyName->setVisible(twoLines);
    m_centeredContactName->setVisible(!twoLines);
    m_imageView->setPixmap(QPixmap::fromImage(pictureForPerson(person)));
}

void ContactDataCellView::configureForPickedPerson(Person *person, bool chosen)
{
    const QString display = person ? person->displayName() : QString();
    const QString company = person ? person->companyName() : QString();
    // The company is not compared with the name here, so a contact with "Acme" as both shows it on
    // both lines.
    const bool twoLines = !company.isEmpty();
    m_contactName->setText(twoLines ? display : QString());
    m_companyName->setText(twoLines ? company : QString());
    m_centeredContactName->setText(twoLines ? QString() : display);
    m_contactName->setVisible(twoLines);
    m_companyName->setVisible(twoLines);
    m_centeredContactName->setVisible(!twoLines);
    m_imageView->setPixmap(QPixmap::fromImage(pictureForPerson(person)));
    if (chosen) {
        QPixmap mark(32, 32);
        // 32 pixels at a ratio of 2 make 16 by 16 points, the size of the label. The ratio is set
        // before the painter opens, so the points of the check mark are given in that 16 point
        // square.
        mark.setDevicePixelRatio(2.0);
        mark.fill(Qt::transparent);
        QPainter painter(&mark);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::WindowText), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(3.5, 8.5), QPointF(6.5, 11.5), QPointF(12.5, 4.5)}));
        painter.end();
        m_selectedImageView->setPixmap(mark);
    } else {
        m_selectedImageView->clear();
    }
    m_selectedImageView->setVisible(chosen);
}
