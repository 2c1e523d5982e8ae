// The flag letters of the routing table listings.
#include "netcfg/routes.h"

#include <gtest/gtest.h>
#include <net/route.h>

namespace {

TEST(Routes, FlagLettersFollowTheBitsShown)
{
    const struct {
        unsigned flags;
        unsigned shown;
        const char* text;
    } cases[] = {
        {RTF_UP, 0x3E, "U"},
        {RTF_UP | RTF_GATEWAY, 0x3E, "UG"},
        {RTF_UP | RTF_HOST | RTF_REJECT, 0x3E, "!H"},
        {0x3F, 0x3E, "UGHRDM"},
        {RTF_UP | RTF_DEFAULT | RTF_ADDRCONF | RTF_CACHE, 0x3E, "U"},
        {RTF_UP | RTF_DEFAULT | RTF_ADDRCONF | RTF_CACHE | RTF_GATEWAY, 0x1050006, "UGDAC"},
        {RTF_UP | RTF_DYNAMIC | RTF_HOST, 0x1050006, "UH"},
    };
    for (const auto& c : cases) {
        char buf[16];
        kx_route_flags(buf, c.flags, c.shown);
        EXPECT_STREQ(buf, c.text) << std::hex << c.flags;
    }
}

} // namespace
