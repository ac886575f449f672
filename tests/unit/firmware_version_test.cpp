#include "common/firmware_version.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

// The one text of a version: what printf's "%u.%u.%u.%u" of its four parts
// gave, byte for byte, at every width a part can have.
TEST(FirmwareVersion, TextIsTheFourPartsInDecimal)
{
    struct Case {
        FirmwareVersion version;
        const char* text;
    };
    for (const Case& c : {
             Case{make_version(0, 0, 0, 0), "0.0.0.0"},
             Case{make_version(1, 7, 0, 77), "1.7.0.77"},
             Case{make_version(9, 10, 99, 100), "9.10.99.100"},
             Case{make_version(101, 110, 200, 209), "101.110.200.209"},
             Case{make_version(255, 255, 255, 255), "255.255.255.255"},
             Case{0x01020304u, "1.2.3.4"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(version_text(c.version).c_str(), c.text);
        const VersionParts p = split_version(c.version);
        std::array<char, 32> printed{};
        std::snprintf(printed.data(), printed.size(), "%u.%u.%u.%u", p.a, p.b, p.c, p.d);
        EXPECT_STREQ(version_text(c.version).c_str(), printed.data());
    }
    static_assert(version_text(make_version(255, 0, 10, 1)).chars[0] == '2', "usable in constant expressions");
}
