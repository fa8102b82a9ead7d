#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace quendel::test {

// A small picture of one colour, as PNG bytes.
inline QByteArray pngOf(Qt::GlobalColor colour)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

// The colour a picture shows; invalid when the bytes are no picture.
inline QColor colourOf(const QByteArray &picture)
{
    QImage image;
    return image.loadFromData(picture) ? image.pixelColor(1, 1) : QColor();
}

} // namespace quendel::test
