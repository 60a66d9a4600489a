#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host/console/last_words_show.h"

namespace {

struct ShowCase {
    const char* name;
    std::string file;
    bool colours;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const ShowCase& c) { return out << c.name; }

class MessageFileText : public testing::TestWithParam<ShowCase> {};

TEST_P(MessageFileText, GivesGlyphsLineEndsAndOnlyColours)
{
    EXPECT_EQ(host::message_file_text(GetParam().file, GetParam().colours), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFileText,
    testing::Values(ShowCase{"plain_line_ends_and_cp437", "\r\nJEAN a dit:\r\nmieux \x85 dire\r\n", false,
                             "\nJEAN a dit:\nmieux \xC3\xA0 dire\n"},
                    ShowCase{"colours_kept_and_reset", "\x1b[1;34mJEAN\x1b[33m dit\r\n", true,
                             "\x1b[1;34mJEAN\x1b[33m dit\n\x1b[0m"},
                    ShowCase{"colours_dropped_from_plain_text", "\x1b[1;34mJEAN\r\n", false, "JEAN\n"},
                    // A caller's words never move the sysop's cursor, retitle the window or ring the bell.
                    ShowCase{"other_sequences_dropped",
                             "a\x1b[2Jb\x1b]0;title\x07"
                             "c\x1b[10;10Hd",
                             true,
                             "ab]0;title\xE2\x80\xA2"
                             "cd\x1b[0m"},
                    ShowCase{"control_codes_as_glyphs", std::string("\x01\x07\x1b", 3), false,
                             "\xE2\x98\xBA\xE2\x80\xA2"},
                    ShowCase{"stops_at_the_end_of_file_mark", "fin\r\n\x1a garbage", false, "fin\n"}),
    [](const testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.name); });

} // namespace
