// The service's request reading: bytes as a client sends them, in chunks of
// any size, split into lines (oversized ones refused without being held),
// each read as a request and its receiver field checked.
#include <string>

#include "fuzz_common.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace norbacli::wire;
    if (size == 0)
        return 0;
    // The first byte sets the chunk size of the stream.
    const size_t chunk = data[0] % 64 + 1;
    ++data;
    --size;
    LineReader reader;
    std::string line;
    bool too_long = false;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        reader.feed(reinterpret_cast<const char *>(data) + at, n);
        while (reader.next(line, too_long)) {
            if (too_long || line.size() > kMaxLine)
                __builtin_trap();  // never held whole
            Error error;
            auto r = parse_request(line, error);
            if (!r) {
                if (error.code.empty())
                    __builtin_trap();
                (void)error_line(nullptr, error);
                continue;
            }
            (void)string_field(r->message, "receiver", false, error);
            (void)line_of(r->message);
        }
        if (reader.pending() > kMaxLine)
            __builtin_trap();
    }
    return 0;
}
