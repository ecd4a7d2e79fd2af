/*
 * Exports symbols when QSSH_LIBRARY is defined, otherwise imports them.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(QSSH_LIBRARY)
#define QSSH_EXPORT Q_DECL_EXPORT
#else
#define QSSH_EXPORT Q_DECL_IMPORT
#endif
