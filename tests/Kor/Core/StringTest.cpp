#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/String.h"

namespace Kor {
namespace {

// A name quoted for a line reads as it is when ordinary, and no byte of it can end the line,
// move the cursor of a terminal that shows the log, or be taken for the closing quote.
TEST(StringTest, AQuotedNameCarriesNoControlCharacter) {
    const struct {
        const char* name;
        std::string text;
        std::string quoted;
        std::string escaped;
    } cases[] = {
        {"an ordinary name", "Scan-1.ply", "\"Scan-1.ply\"", "Scan-1.ply"},
        {"a name in another script", "Vase \xc3\xa9t\xc3\xa9", "\"Vase \xc3\xa9t\xc3\xa9\"", "Vase \xc3\xa9t\xc3\xa9"},
        {"a newline and a carriage return", "a\nb\rc", "\"a\\nb\\rc\"", "a\\nb\\rc"},
        {"a tab", "a\tb", "\"a\\tb\"", "a\\tb"},
        {"an escape sequence", "\x1b[2J", "\"\\x1b[2J\"", "\\x1b[2J"},
        {"a zero byte and a delete", std::string("a\0b\x7f", 4), "\"a\\x00b\\x7f\"", "a\\x00b\\x7f"},
        {"a quote and a backslash", "say \"hi\\\"", "\"say \\\"hi\\\\\\\"\"", "say \"hi\\\""},
        {"nothing", "", "\"\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quoted(c.text), c.quoted);
        EXPECT_EQ(EscapedControls(c.text), c.escaped);
    }
}

// Many names are summed up by their count and the first few in sorted order.
TEST(StringTest, ManyNamesAreGivenInBrief) {
    const struct {
        const char* name;
        std::vector<std::string> names;
        std::string brief;
    } cases[] = {
        {"one", {"x"}, "\"x\" (1 entry)"},
        {"three, unsorted", {"c", "a", "b"}, "\"a\", \"b\", \"c\" (3 entries)"},
        {"five, one with a newline", {"e", "d", "c", "b\n", "a"}, "\"a\", \"b\\n\", \"c\" and 2 more (5 entries)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NamesInBrief(c.names, "entry", "entries"), c.brief);
    }
}

} // namespace
} // namespace Kor
