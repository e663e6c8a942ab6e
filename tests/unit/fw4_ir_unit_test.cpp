// Generation-4 IR internals that need no receiver: the pattern search of
// the self-test against an image whose header overstates its patterns.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libnorba/firmware/fw4_ir.h"

namespace {

TEST(SearchConfig, StaysInsideTheImage)
{
    // Two patterns' worth of bytes, exactly allocated; the header claims
    // 100000 patterns.
    const size_t len = NB_CFG_PATTERNS + 2 * sizeof(ir_pattern_t);
    auto img = std::make_unique<uint8_t[]>(len);
    std::memset(img.get(), 0xFF, len);
    norba::put_le32(img.get() + offsetof(header_t, size), 100000);
    norba::put_le32(img.get() + norba::pattern_offset(0), 0x11111111);
    norba::put_le32(img.get() + norba::pattern_offset(1), 0x22222222);

    EXPECT_EQ(norba::_nb_search_config(img.get(), len, 0x22222222), 0);
    EXPECT_EQ(norba::_nb_search_config(img.get(), len, 0x33333333), -1);
    // A pattern cut off by the end of the image is not searched.
    EXPECT_EQ(norba::_nb_search_config(img.get(), len - 1, 0x22222222), -1);
    EXPECT_EQ(norba::_nb_search_config(img.get(), 10, 0x11111111), -1);
}

}  // namespace
