#pragma once

#include "qvelto_global.h"

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace QVelto {

// Where a side window of the given size opens next to its main window: to the right of the
// main window's frame when the screen has room there, else to its left with a 5 px gap,
// else centred on the screen.
QVELTO_EXPORT QPoint positionBesideWindow(const QRect &screen, const QRect &frame, const QSize &size);

// The same on the default screen, next to the frame of the given window; centred on the
// screen when there is no window.
QVELTO_EXPORT QPoint positionBesideWindow(const QWidget *window, const QSize &size);

} // namespace QVelto
