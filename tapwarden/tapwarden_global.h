/*
 * Exports marked classes when building the library and imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(TAPWARDEN_LIBRARY)
#define TAPWARDEN_EXPORT Q_DECL_EXPORT
#else
#define TAPWARDEN_EXPORT Q_DECL_IMPORT
#endif
