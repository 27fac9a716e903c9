// Bit-rate texts as the settings hold them (kbit/s), read into bit/s.

#include <gtest/gtest.h>

#include <climits>

#include "core/text_to_number.h"

namespace {

TEST(KbitTextToBits, ReadsKilobitsByTheAtoiRules) {
    const struct { const char* text; int bits; } cases[] = {
        {"128", 128000}, {"64kbit", 64000}, {"  96", 96000}, {"-32", -32000},
        {"abc", 0},      {"", 0},           {"99999999", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.bits, KbitTextToBits(c.text));
    }
}

}  // namespace
