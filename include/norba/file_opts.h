/* Whole-file buffers. */
#ifndef NORBA_FILE_OPTS_H
#define NORBA_FILE_OPTS_H

#include <stddef.h>
#include <sys/types.h>

#include <norba/export.h>

NB_BEGIN_DECLS

/* Reads the whole file loc, opened with the fopen mode ops (callers pass
 * "rb"), into a new buffer of length + 1 bytes (the extra byte is not set)
 * stored in *buf, which the caller frees. Returns the length, or -14 for a
 * null argument, a file that cannot be opened, is not a regular file (a
 * directory, a device, a pipe) or fails to read, -12 when the
 * buffer cannot be allocated. On failure *buf is set to null. */
NB_EXPORT ssize_t file_to_buf(const char *loc, unsigned char **buf, const char *ops);

/* Writes len bytes of buf to the file loc opened with the fopen mode ops
 * (callers pass "wb"). Returns len, or -9 for a null argument, a file that
 * cannot be opened, or a write or close that fails. */
NB_EXPORT ssize_t buf_to_file(const char *loc, const unsigned char *buf, size_t len,
                              const char *ops);

NB_END_DECLS

#endif
