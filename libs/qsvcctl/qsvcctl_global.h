/*
 * Exports the library's symbols while building it, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QSVCCTL_LIBRARY)
#define QSVCCTL_EXPORT Q_DECL_EXPORT
#else
#define QSVCCTL_EXPORT Q_DECL_IMPORT
#endif
