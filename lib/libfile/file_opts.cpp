#include <norba/file_opts.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "liblog/logging.h"

extern "C" {

ssize_t file_to_buf(const char *loc, unsigned char **buf, const char *ops)
{
    if (!loc || !buf || !ops) {
        LOGE("invalid file\n");
        if (buf)
            *buf = nullptr;
        return -14;
    }
    *buf = nullptr;

    FILE *f = fopen(loc, ops);
    if (!f) {
        LOGE("file %s not found\n\n", loc);
        return -14;
    }
    // A directory opens and reports a huge length; a device or a pipe has
    // none. Only a regular file has contents to read whole.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOGE("%s: not a regular file\n", loc);
        fclose(f);
        return -14;
    }

    // A stream without a length (seek or tell fails) counts as a failed read.
    long end = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        end = ftell(f);
    if (end < 0 || fseek(f, 0, SEEK_SET) != 0) {
        LOGE("error reading file\n");
        fclose(f);
        return -14;
    }
    const size_t len = static_cast<size_t>(end);

    auto *data = static_cast<unsigned char *>(malloc(len + 1));
    if (!data) {
        LOGE("could not allocate memory\n");
        fclose(f);
        return -12;
    }
    if (fread(data, 1, len, f) != len) {
        LOGE("error reading file\n");
        fclose(f);
        free(data);
        return -14;
    }
    fclose(f);
    *buf = data;
    return static_cast<ssize_t>(len);
}

ssize_t buf_to_file(const char *loc, const unsigned char *buf, size_t len, const char *ops)
{
    if (!loc) {
        LOGE("file (NULL) could not be opened\n");
        return -9;
    }
    if (!buf) {
        LOGE("invalid buffer\n");
        return -9;
    }
    if (!ops) {
        LOGE("invalid file operations\n");
        return -9;
    }

    FILE *f = fopen(loc, ops);
    if (!f) {
        LOGE("file %s could not be opened\n", loc);
        return -9;
    }
    const bool written = fwrite(buf, 1, len, f) == len;
    // Buffered data reaches the file only at close, so a failing close
    // loses data just like a short write.
    const bool closed = fclose(f) == 0;
    if (!written || !closed) {
        LOGE("file could not be saved\n");
        return -9;
    }
    return static_cast<ssize_t>(len);
}

}
