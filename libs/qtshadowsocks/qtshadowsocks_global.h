/*
 * Marks classes exported in the library's own build, imported elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QTSHADOWSOCKS_LIBRARY)
#define QTSHADOWSOCKS_EXPORT Q_DECL_EXPORT
#else
#define QTSHADOWSOCKS_EXPORT Q_DECL_IMPORT
#endif
