/* Symbol visibility for the exported C API. The libraries are built with
 * hidden visibility by default; only declarations marked NB_EXPORT are
 * part of the ABI. NB_INTERNAL marks a library-internal declaration whose
 * definition sits among exported ones: it stays out of the ABI. */
#ifndef NORBA_EXPORT_H
#define NORBA_EXPORT_H

#if defined(NORBA_BUILDING)
#define NB_EXPORT __attribute__((visibility("default")))
#define NB_INTERNAL __attribute__((visibility("hidden")))
#else
#define NB_EXPORT
#define NB_INTERNAL
#endif

#ifdef __cplusplus
#define NB_BEGIN_DECLS extern "C" {
#define NB_END_DECLS }
#else
#define NB_BEGIN_DECLS
#define NB_END_DECLS
#endif

#endif
