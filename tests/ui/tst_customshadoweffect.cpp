// The drop-shadow effect: its bounding rectangle, and what it paints around a widget: an
// even shadow of its colour inside the grown rectangle, nothing beyond it, the widget itself
// unchanged on top, and no shadow at all with distance and blur radius 0.

#include "support/common/testsupport.h"
#include "ui/customshadoweffect.h"

#include <QImage>
#include <QWidget>
#include <QtTest>

using QVelto::CustomShadowEffect;

namespace {

const QColor kBackground(255, 255, 255);
const QColor kBody(20, 120, 220);
// The body covers x 60 to 159 and y 50 to 109 of the 220 by 160 window, so at least 50 pixels stay
// free on each side. A shadow reaching 15 pixels fits in there with plain background left beyond
// it.
const QRect kBodyRect(60, 50, 100, 60);

// A white window with a blue body, the effect on the body.
struct Scene {
    QWidget window;
    // Owned by the window as its child, so it goes away with the scene together with the effect
    // set on it.
    QWidget *body = nullptr;

    Scene()
    {
        window.resize(220, 160);
        window.setAutoFillBackground(true);
        QPalette p = window.palette();
        p.setColor(QPalette::Window, kBackground);
        window.setPalette(p);
        body = new QWidget(&window);
        body->setGeometry(kBodyRect);
        body->setAutoFillBackground(true);
        p.setColor(QPalette::Window, kBody);
        body->setPalette(p);
    }

    // Rendering through grab() needs no shown window. The fixed format matters because whole
    // images are compared and the pixels are read as opaque colours.
    QImage image() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

} // namespace

class TestCustomShadowEffect : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    // Qt Test runs this slot first and then calls the slot of the same name without the suffix
    // once for each row.
    void boundingRectGrowsByDistanceAndBlur_data();
    void boundingRectGrowsByDistanceAndBlur();
    void settersUpdateTheBoundingRectAtOnce();
    void shadowSurroundsTheWidgetWithinItsBounds();
    void noDistanceNoBlurDrawsTheWidgetUnchanged();
    void colourChangeShowsAtTheNextRepaint();
};

void TestCustomShadowEffect::defaults()
{
    CustomShadowEffect effect;
    QCOMPARE(effect.distance(), 4.0);
    QCOMPARE(effect.blurRadius(), 10.0);
    QCOMPARE(effect.color(), QColor(0, 0, 0, 80));
    QObject parent;
    // Not deleted here: the parent, declared before it, deletes it at the end of the function.
    auto *owned = new CustomShadowEffect(&parent);
    QCOMPARE(owned->parent(), &parent);
}

void TestCustomShadowEffect::boundingRectGrowsByDistanceAndBlur_data()
{
    QTest::addColumn<qreal>("distance");
    QTest::addColumn<qreal>("blur");
    QTest::addColumn<QRectF>("expected");
    const QRectF r(10, 20, 100, 50);
    // The margin on each side is distance plus blur radius: 4 + 10 = 14.
    QTest::newRow("defaults") << 4.0 << 10.0 << r.adjusted(-14, -14, 14, 14);
    QTest::newRow("window body") << 0.0 << 15.0 << r.adjusted(-15, -15, 15, 15);
    QTest::newRow("nothing") << 0.0 << 0.0 << r;
    // Shrinking never makes the rectangle smaller than the widget.
    QTest::newRow("negative sum") << -8.0 << 3.0 << r;
}

void TestCustomShadowEffect::boundingRectGrowsByDistanceAndBlur()
{
    QFETCH(qreal, distance);
    QFETCH(qreal, blur);
    QFETCH(QRectF, expected);
    CustomShadowEffect effect;
    effect.setDistance(distance);
    effect.setBlurRadius(blur);
    QCOMPARE(effect.boundingRectFor(QRectF(10, 20, 100, 50)), expected);
}

void TestCustomShadowEffect::settersUpdateTheBoundingRectAtOnce()
{
    Scene scene;
    auto *effect = new CustomShadowEffect;
    scene.body->setGraphicsEffect(effect);
    // The expected rectangles start at (0, 0), in the body's own coordinates, not at its place in
    // the window.
    const QRectF own(QPointF(0, 0), kBodyRect.size());
    QCOMPARE(effect->boundingRect(), own.adjusted(-14, -14, 14, 14));
    effect->setBlurRadius(15.0);
    // The distance still has its default here, so the margin is 4 + 15 = 19; without the distance,
    // below, it is 15.
    QCOMPARE(effect->boundingRect(), own.adjusted(-19, -19, 19, 19));
    effect->setDistance(0.0);
    QCOMPARE(effect->boundingRect(), own.adjusted(-15, -15, 15, 15));
    // The colour plays no part in the geometry, so the rectangle must stay as it was.
    effect->setColor(Qt::red);
    QCOMPARE(effect->boundingRect(), own.adjusted(-15, -15, 15, 15));
}

void TestCustomShadowEffect::shadowSurroundsTheWidgetWithinItsBounds()
{
    Scene scene;
    auto *effect = new CustomShadowEffect;
    effect->setBlurRadius(15.0);
    effect->setColor(QColor(50, 50, 50, 255));
    effect->setDistance(0.0);
    scene.body->setGraphicsEffect(effect);
    const QImage image = scene.image();
    QVERIFY(image.save(VeltoTest::testHome() + QStringLiteral("/shadow.png")));

    // The widget itself is drawn on top, unchanged.
    QCOMPARE(image.pixelColor(kBodyRect.center()), kBody);
    // A corner is checked as well as the centre, since a shadow painted over the body would show
    // first at its edges.
    QCOMPARE(image.pixelColor(kBodyRect.topLeft()), kBody);

    // Just outside each side the shadow darkens the background, the same on every side.
    const QPoint c = kBodyRect.center();
    // QRect::right() and bottom() name the last pixel inside, 159 and 109 here. So left - 3 = 57
    // and right + 3 = 162 are both the third pixel outside, and the four samples are equally far
    // from the body.
    const QList<QPoint> nearSides{{kBodyRect.left() - 3, c.y()}, {kBodyRect.right() + 3, c.y()},
                                  {c.x(), kBodyRect.top() - 3}, {c.x(), kBodyRect.bottom() + 3}};
    const int reference = image.pixelColor(nearSides.first()).red();
    // The background has 255, so the shadow must darken it by at least 6 levels to count.
    QVERIFY2(reference < 250, qPrintable(QString::number(reference)));
    for (const QPoint &p : nearSides) {
        const QColor shade = image.pixelColor(p);
        QVERIFY2(qAbs(shade.red() - reference) <= 2, qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
        // Shadow grey (50, 50, 50) over white keeps red and blue equal, while the body's 20 and
        // 220 would pull them apart.
        QCOMPARE(shade.red(), shade.blue()); // grey: the shadow colour, not the body's
    }
    // It fades outward.
    QVERIFY(image.pixelColor(kBodyRect.left() - 10, c.y()).red() > reference);

    // Nothing beyond the grown rectangle.
    const QRect bounds = kBodyRect.adjusted(-15, -15, 15, 15);
    // The bounds span x 45 to 174 and y 35 to 124. Every pixel outside them is compared exactly,
    // and the first that differs ends the test.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!bounds.contains(x, y) && image.pixelColor(x, y) != kBackground)
                QFAIL(qPrintable(QStringLiteral("painted outside the bounds at %1,%2").arg(x).arg(y)));
}

void TestCustomShadowEffect::noDistanceNoBlurDrawsTheWidgetUnchanged()
{
    Scene plain;
    // The reference comes from a second scene without an effect, so the comparison covers the
    // body, its edges and the whole background.
    const QImage expected = plain.image();
    Scene scene;
    auto *effect = new CustomShadowEffect;
    effect->setDistance(0.0);
    effect->setBlurRadius(0.0);
    // With an opaque colour even a one-pixel remnant of a shadow would make the images differ.
    effect->setColor(QColor(50, 50, 50, 255));
    scene.body->setGraphicsEffect(effect);
    QCOMPARE(scene.image(), expected);
}

void TestCustomShadowEffect::colourChangeShowsAtTheNextRepaint()
{
    Scene scene;
    auto *effect = new CustomShadowEffect;
    effect->setBlurRadius(15.0);
    effect->setDistance(0.0);
    effect->setColor(QColor(50, 50, 50, 255));
    scene.body->setGraphicsEffect(effect);
    const QPoint near(kBodyRect.left() - 3, kBodyRect.center().y());
    // The effect paints once with the old colour before the change, so a shadow kept from this
    // pass would be noticed below.
    const QColor grey = scene.image().pixelColor(near);
    QCOMPARE(grey.red(), grey.green());

    effect->setColor(QColor(255, 0, 0, 255));
    const QColor red = scene.image().pixelColor(near);
    // Red over white leaves the red channel at 255 for any strength of shadow. Green falls further
    // than with grey: at half strength to about 128 instead of about 153.
    QCOMPARE(red.red(), 255);
    QVERIFY(red.green() < grey.green());
    QCOMPARE(red.green(), red.blue());
}

QTEST_MAIN(TestCustomShadowEffect)
#include "tst_customshadoweffect.moc"
