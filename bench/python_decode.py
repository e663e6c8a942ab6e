"""Python decode() against the C call it wraps, on one million durations.

    NORBA_LIBRARY=build/libnorba.so.1 python3 bench/python_decode.py

Prints the best of five runs of each: the bare nb_ir_decode call into a
buffer made beforehand, norba.decode() of a list, and of an array('I').
"""

import array
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))

import norba  # noqa: E402
from norba import _native  # noqa: E402

COUNT = 1_000_000


def best(f, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    one = norba.encode("NEC", 0x04, 0x08, repeat=3)
    durations = (one * (COUNT // len(one) + 1))[:COUNT]
    buf = (ctypes.c_uint32 * COUNT)(*durations)
    room = COUNT // 2 + 1
    frames = (_native.IrFrame * room)()
    c = best(lambda: _native.fn["nb_ir_decode"](buf, COUNT, frames, room))
    as_list = best(lambda: norba.decode(durations))
    as_array = array.array("I", durations)
    as_buffer = best(lambda: norba.decode(as_array))
    print(f"{COUNT} durations, {len(norba.decode(as_array))} frames")
    print(f"  C nb_ir_decode        {c * 1000:8.1f} ms")
    print(f"  decode(list)          {as_list * 1000:8.1f} ms  ({as_list / c:.1f}x)")
    print(f"  decode(array('I'))    {as_buffer * 1000:8.1f} ms  ({as_buffer / c:.1f}x)")


if __name__ == "__main__":
    main()
