/*
 * Exports the library's symbols when building it, imports them otherwise.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QICMP_LIBRARY)
#define QICMP_EXPORT Q_DECL_EXPORT
#else
#define QICMP_EXPORT Q_DECL_IMPORT
#endif
