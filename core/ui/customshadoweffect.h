#pragma once

#include "qvelto_global.h"

#include <QColor>
#include <QGraphicsEffect>

namespace QVelto {

// A soft shadow around a widget of a frameless, translucent window: the widget's own
// silhouette, grown by the distance on every side, blurred and filled with the shadow
// colour, with the widget drawn on top. Meant for a few static window bodies; every
// repaint builds two images of the widget's size and runs one blur.
class QVELTO_EXPORT CustomShadowEffect : public QGraphicsEffect
{
    Q_OBJECT

public:
    explicit CustomShadowEffect(QObject *parent = nullptr);

    QRectF boundingRectFor(const QRectF &rect) const override;

    qreal distance() const { return distance_; }
    void setDistance(qreal distance);

    qreal blurRadius() const { return blurRadius_; }
    void setBlurRadius(qreal blurRadius);

    QColor color() const { return color_; }
    // Takes effect at the next repaint.
    void setColor(const QColor &color) { color_ = color; }

protected:
    void draw(QPainter *painter) override;

private:
    qreal distance_ = 4.0;
    qreal blurRadius_ = 10.0;
    QColor color_ = QColor(0, 0, 0, 80);
};

} // namespace QVelto
