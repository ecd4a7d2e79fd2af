/*
 * Takes the source as a pixmap, turns an enlarged copy of it into a blurred silhouette of one
 * colour and paints that beneath the original. The setters change the bounds that
 * boundingRectFor() reports. draw() gets its pixmap padded to those bounds, which gives the blur
 * room to fade out.
 */
#include "ui/customshadoweffect.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

// Qt's own image blur, exported by QtWidgets without a public header.
QT_BEGIN_NAMESPACE
extern Q_DECL_IMPORT void qt_blurImage(QPainter *p, QImage &blurImage, qreal radius, bool quality,
                                       bool alphaOnly, int transposed = 0);
QT_END_NAMESPACE

namespace QVelto {

CustomShadowEffect::CustomShadowEffect(QObject *parent)
    : QGraphicsEffect(parent)
{
}

void CustomShadowEffect::setDistance(qreal distance)
{
    distance_ = distance;
    // The bounds depend on the distance, so Qt has to be told, or the shadow would be cut off at
    // the old ones.
    updateBoundingRect();
}

void CustomShadowEffect::setBlurRadius(qreal blurRadius)
{
    blurRadius_ = blurRadius;
    updateBoundingRect();
}

QRectF CustomShadowEffect::boundingRectFor(const QRectF &rect) const
{
    // With the defaults this is 4 + 10 = 14 on each side. The union keeps the source covered when
    // the sum is negative.
    const qreal grow = distance_ + blurRadius_;
    return rect.united(rect.adjusted(-grow, -grow, grow, grow));
}

void CustomShadowEffect::draw(QPainter *painter)
{
    if (distance_ + blurRadius_ <= 0) {
        drawSource(painter);
        return;
    }

    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
    if (pixmap.isNull())
        return;

    const QTransform restoreTransform = painter->worldTransform();
    // Pixmap and offset are already in device coordinates; the painter's transform would be
    // applied a second time.
    painter->setWorldTransform(QTransform());

    const QSize size(int(pixmap.width() + 2 * distance_), int(pixmap.height() + 2 * distance_));
    // A negative distance can shrink a small pixmap to nothing; the source is then drawn without a
    // shadow.
    if (size.isEmpty()) {
        painter->drawPixmap(offset, pixmap);
        painter->setWorldTransform(restoreTransform);
        return;
    }

    QImage silhouette(size, QImage::Format_ARGB32_Premultiplied);
    silhouette.fill(0);
    {
        QPainter p(&silhouette);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        // For a pixmap 100 wide and a distance of 4, the copy is 108 wide and starts at -4, so it
        // stays centred on the original.
        p.drawPixmap(QPointF(-distance_, -distance_),
                     pixmap.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    }

    QImage blurred(size, QImage::Format_ARGB32_Premultiplied);
    blurred.fill(0);
    {
        QPainter p(&blurred);
        qt_blurImage(&p, silhouette, blurRadius_, false, true);
    }
    silhouette = blurred;

    {
        QPainter p(&silhouette);
        // SourceIn keeps the blurred alpha and replaces the colour: alpha 128 under the default
        // colour's 80 gives about 40.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(silhouette.rect(), color_);
    }

    painter->drawImage(offset, silhouette);
    painter->drawPixmap(offset, pixmap);
    painter->setWorldTransform(restoreTransform);
}

} // namespace QVelto
