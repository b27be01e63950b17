// The secure wide formatter with truncation, alike on the stand-in and on Windows.
#include "base/system_services.h"

#include "../common/test_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace tdn {
namespace {

using tdntest::WString;

TEST(FormatTruncatedWTest, CutsToTheBuffer) {
    struct Case {
        const char* name;
        size_t count;
        int expected;
        WString text;
    };
    const WString twenty = TDN_W("abcdefghijklmnopqrst");
    const Case cases[] = {
        {"20 characters into 8", 8, 7, TDN_W("abcdefg")},
        {"exactly one short", 20, 19, TDN_W("abcdefghijklmnopqrs")},
        {"fits with its zero", 21, 20, twenty},
        {"room for the zero only", 1, 0, TDN_W("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[32];
        std::fill(std::begin(buffer), std::end(buffer), WCHAR(u'#'));
        EXPECT_EQ(FormatTruncatedW(buffer, c.count, TDN_W("%s"), twenty.c_str()), c.expected);
        EXPECT_EQ(WString(buffer), c.text);
        for (size_t i = c.count; i < 32; ++i) EXPECT_EQ(buffer[i], WCHAR(u'#')) << "written past the count at " << i;
    }
}

TEST(FormatTruncatedWTest, FormatsArgumentsAndRefusesNoRoom) {
    WCHAR buffer[24];
    EXPECT_EQ(FormatTruncatedW(buffer, 24, TDN_W("%d.%d.%d.%d"), 10, 0, 19045, 1), 12);
    EXPECT_EQ(WString(buffer), TDN_W("10.0.19045.1"));
    buffer[0] = WCHAR(u'#');
    EXPECT_EQ(FormatTruncatedW(buffer, 0, TDN_W("%d"), 5), 0);
    EXPECT_EQ(buffer[0], WCHAR(u'#'));
    EXPECT_EQ(FormatTruncatedW(nullptr, 8, TDN_W("%d"), 5), 0);
}

}  // namespace
}  // namespace tdn
