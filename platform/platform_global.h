/*
 * Marks symbols as exported while the platform library is built, imported elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(VELTOPLATFORM_LIBRARY)
#define VELTOPLATFORM_EXPORT Q_DECL_EXPORT
#else
#define VELTOPLATFORM_EXPORT Q_DECL_IMPORT
#endif
