/*
 * Tries the right of the frame, then the left, and takes the first place that lies wholly on the
 * screen. Both candidates start at the frame's top, so a height that overruns the screen from
 * there rules out both and leaves the centre.
 */
#include "ui/besidewindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace QVelto {

namespace {
constexpr int kGapLeftOfWindow = 5;
}

QPoint positionBesideWindow(const QRect &screen, const QRect &frame, const QSize &size)
{
    const QRect right(QPoint(frame.right(), frame.top()), size);
    if (screen.contains(right))
        return right.topLeft();

    // With frame.left() at 600 and a width of 300, x is 295 and the last column 594, which leaves
    // columns 595 to 599 free.
    const QRect left(QPoint(frame.left() - size.width() - kGapLeftOfWindow, frame.top()), size);
    if (screen.contains(left))
        return left.topLeft();

    return screen.center() - QRect(QPoint(0, 0), size).center();
}

QPoint positionBesideWindow(const QWidget *window, const QSize &size)
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    const QRect screen = primary ? primary->geometry() : QRect();
    if (!window)
        return screen.center() - QRect(QPoint(0, 0), size).center();
    return positionBesideWindow(screen, window->frameGeometry(), size);
}

} // namespace QVelto
