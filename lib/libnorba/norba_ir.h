// Internal pieces of the IR transmission front (norba_driver.ir.cpp).
#pragma once

#include <cstdint>

namespace norba {

// Durations one transmitted sequence may carry behind its placeholder word.
constexpr int kSequenceMax = 99;

// Carrier of a Pronto carrier word in whole kilohertz; 0 for the word 0.
int toFrequencyKHz(uint16_t code);

// Sends one sequence of len durations (mark first, ending on a mark) once,
// with the inter-key gap ik in milliseconds, through nb_transmit_raw. With
// move non-zero the durations are data[0..len-1] and a placeholder 0 is put
// in front; with move 0, data already begins with its placeholder and holds
// len + 1 words. 0, the negative transmit result, or -1 for a len outside
// 0..kSequenceMax.
int sendRaw(uint16_t *data, int len, int ik, int move);

}  // namespace norba
