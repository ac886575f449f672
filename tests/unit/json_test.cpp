/*
 * Tests the JSON string writer and the validity check that other tests can lean on. Each text goes
 * through json_write_string into a memory stream, and the output is compared literally and then
 * passed to json_valid. The second test checks json_valid itself on fixed good and bad texts,
 * since a checker that accepted everything would make the first test's last step worthless.
 */
#include "common/json.h"
#include "tests/support/json_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string written(std::string_view text)
{
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    json_write_string(out, text);
    // The buffer and its size are only settled once the stream is closed. The string is then built
    // with that size, so zero bytes would be kept, and the buffer is the caller's to free.
    std::fclose(out);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

} // namespace

TEST(JsonString, EscapesWhatJsonNeedsAndKeepsValidUtf8)
{
    struct Case {
        const char* what;
        std::string text;
        std::string json;
    };
    for (const Case& c : {
             Case{"plain", "update success!", R"("update success!")"},
             Case{"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
             Case{"line end, tab, other controls", std::string("\n\t\x01\x1f\x7f", 5), R"("\n\t\u0001\u001f\u007f")"},
             Case{"a zero byte", std::string("a\0b", 3), R"("a\u0000b")"},
             Case{"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
             Case{"a lone continuation byte", "\x80", R"("\u0080")"},
             Case{"an overlong form", "\xc0\x80", R"("\u00c0\u0080")"},
             Case{"a surrogate", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
             Case{"past U+10FFFF", "\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
             Case{"cut short", "a\xe2\x82", R"("a\u00e2\u0082")"},
         }) {
        SCOPED_TRACE(c.what);
        const std::string json = written(c.text);
        EXPECT_EQ(json, c.json);
        EXPECT_TRUE(json_valid(json)) << json;
    }
}

TEST(JsonCheck, TellsValidFromInvalid)
{
    for (const char* good : {"{}", "[]", "null", R"({"a":[1,-2.5e3,true,false,null,"x"]})", " {\"a\":{}} \n"})
        EXPECT_TRUE(json_valid(good)) << good;
    // Among these are a leading zero, a raw control character, an unknown escape, two values in a
    // row and a byte that is not UTF-8.
    for (const char* bad : {"", "{", "{\"a\"}", "[1,]", "01", "\"\x01\"", "\"\\x\"", "{} {}", "nul", "\"\xff\""})
        EXPECT_FALSE(json_valid(bad)) << bad;
}
