/*
 * Exports symbols when QMURK_LIBRARY is defined and imports them otherwise.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QMURK_LIBRARY)
#define QMURK_EXPORT Q_DECL_EXPORT
#else
#define QMURK_EXPORT Q_DECL_IMPORT
#endif
