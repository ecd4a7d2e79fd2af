/*
 * Marks classes exported in the library's own build, imported elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(SINGLEAPPLICATION_LIBRARY)
#define SINGLEAPPLICATION_EXPORT Q_DECL_EXPORT
#else
#define SINGLEAPPLICATION_EXPORT Q_DECL_IMPORT
#endif
