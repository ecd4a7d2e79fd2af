/*
 * Marks symbols as exported in the library build, imported elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QVELTO_LIBRARY)
#define QVELTO_EXPORT Q_DECL_EXPORT
#else
#define QVELTO_EXPORT Q_DECL_IMPORT
#endif
