// Progress of a bootloader upload, shared by every bootloader driver.
#pragma once

#include <norba/norba.h>

namespace norba {

// pos of end pages sent: p_bar (if any) gets pos / end * 100 in single
// precision, truncated, with priv; then "\r\r" and the console bar on
// standard output. end must not be 0.
void print_progress(int pos, int end, void *priv, nb_progress_cb p_bar);

}  // namespace norba
