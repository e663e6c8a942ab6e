/* Symbol visibility for the exported C API. The libraries are built with
 * hidden visibility by default; only declarations marked NB_EXPORT are
 * part of the ABI. */
#ifndef NORBA_EXPORT_H
#define NORBA_EXPORT_H

#if defined(NORBA_BUILDING)
#define NB_EXPORT __attribute__((visibility("default")))
#else
#define NB_EXPORT
#endif

#ifdef __cplusplus
#define NB_BEGIN_DECLS extern "C" {
#define NB_END_DECLS }
#else
#define NB_BEGIN_DECLS
#define NB_END_DECLS
#endif

#endif
