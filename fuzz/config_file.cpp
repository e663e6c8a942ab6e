// Configuration files of both versions: the checks, the conversion of a
// version-1 file, the key table of the image, and the file loaded into a
// receiver of each writing form (one byte, 15 and 47 bytes an exchange).
// A load must write exactly the image the checks accepted, or nothing.
#include <norba/fw4.h>
#include <norba/translate.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    std::vector<uint8_t> file(data, data + size);
    const int v1 = valid_v1_config(file.data(), size);
    const int v2 = valid_v2_config(file.data(), size);

    ssize_t conv_len = 0;
    unsigned char *conv = convert_config(file.data(), size, &conv_len);
    if (conv) {
        // A converted image carries a correct check value.
        if (conv_len < NB_CFG_PATTERNS || valid_v2_config(conv, static_cast<size_t>(conv_len)) != 1)
            std::abort();
        translate_mem_v2(conv, static_cast<size_t>(conv_len));
    }
    translate_mem_v2(file.data(), size);

    // What a load must write: the converted version-1 file, else the image.
    std::vector<uint8_t> expected;
    bool loadable = false;
    if (v1 == 1) {
        loadable = conv != nullptr;
        if (conv)
            expected.assign(conv, conv + conv_len);
    } else if (v2 == 1) {
        // The load also wants a button count that matches the length, and
        // an image no larger than any receiver's configuration area.
        const size_t count = size >= NB_CFG_PATTERNS ? (size_t{file[8]} | size_t{file[9]} << 8 |
                                                         size_t{file[10]} << 16 | size_t{file[11]} << 24)
                                                      : 0;
        loadable = size >= NB_CFG_PATTERNS && size <= NB_CFG_MAX_SIZE &&
                   NB_CFG_PATTERNS + count * sizeof(ir_pattern_t) == size;
        expected = file;
    }
    std::free(conv);

    // In memory where the system has it: a disk file's truncate and
    // write-back took a fifth of every run.
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/norba-fuzz-config-" + std::to_string(getpid()) + ".cfg";
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    } else {
        return 0;
    }
    // The one-byte-an-exchange form of 4.0 only for small files: it is the
    // same loop at any length, and long files would make every run slow.
    static const int kForms[] = {0, 3, 10};
    nbsim::Gen4Model *m = nbfuzz::open_gen4(size < 256 ? kForms[size % 3] : kForms[1 + size % 2]);
    // Room for any image the checks can accept: a converted image is at
    // most three times its file.
    m->store.resize(std::max(m->store.size(), 3 * size + NB_CFG_PATTERNS), 0xFF);
    const std::vector<uint8_t> before = m->store;
    const int r = nb_load_config(path.c_str());
    if (loadable) {
        if (r != 0 || !std::equal(expected.begin(), expected.end(), m->store.begin()) ||
            !std::equal(m->store.begin() + static_cast<long>(expected.size()), m->store.end(),
                        before.begin() + static_cast<long>(expected.size())))
            std::abort();
    } else if (r >= 0 || m->store != before) {
        std::abort();
    }
    nb_close_device();
    return 0;
}
