// Progress of a bootloader upload: the caller's callback and the console bar.
#include "libnorba/bootloader/progress.h"

#include <norba/gauge.h>

#include <cstdio>

namespace norba {

void print_progress(int pos, int end, void *priv, nb_progress_cb p_bar)
{
    if (p_bar)
        p_bar(static_cast<int>(static_cast<float>(pos) / static_cast<float>(end) * 100), priv);
    std::fputs("\r\r", stdout);
    std::fflush(stdout);
    print_progress_bar(static_cast<float>(pos), static_cast<float>(end));
}

}  // namespace norba
