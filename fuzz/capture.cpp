// Raw IR capture reports as the receiver sends them: a stream of input
// reports of any length and content, polled into one capture record that
// is kept across polls, on 4.9 and 4.10.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nbfuzz::quiet();
    nbfuzz::Input in(data, size);
    nbsim::Gen4Model *m = nbfuzz::open_gen4(9 + in.u8() % 2);
    ir_packet ir{};
    while (in.left()) {
        // A length byte, then the report (byte 0 its ID).
        m->queue_input(in.bytes(in.u8() % 80));
        const int r = nb_ir_packet_poll(&ir);
        if (r < -1 || r > 1 || ir.len > NB_IR_PACKET_MAX)
            std::abort();
        if (r == 1 && ir.len == 0)
            std::abort();
    }
    // And once with nothing queued: a time-out is "nothing yet".
    if (nb_ir_packet_poll(&ir) != 0)
        std::abort();
    nb_close_device();
    return 0;
}
