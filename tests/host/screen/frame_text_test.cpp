/*
 * Builds small text screens and checks their conversion to UTF-8 lines.
 */
#include <gtest/gtest.h>

#include "host/screen/frame_text.h"

namespace {

// Each cell takes two bytes, character then attribute; unused cells hold spaces.
pc::Frame frame_with(const std::vector<std::pair<int, std::string>>& rows)
{
    pc::Frame f;
    f.cells.assign(static_cast<std::size_t>(f.columns * f.rows * 2), 0);
    for (std::size_t i = 0; i < f.cells.size(); i += 2) f.cells[i] = ' ';
    for (const auto& [row, text] : rows)
        for (std::size_t c = 0; c < text.size(); ++c)
            f.cells[static_cast<std::size_t>((row * f.columns) * 2) + c * 2] = static_cast<std::uint8_t>(text[c]);
    return f;
}

// Row 3 stays as an empty line, leading spaces remain and trailing ones go.
TEST(FrameText, KeepsTheRowsBetweenTheFirstAndLastTextAsGlyphs)
{
    const pc::Frame f = frame_with({{2, "Carrier Dropped"}, {4, "  \x85 \x1b\x07 \xB3  "}});
    EXPECT_EQ(host::frame_text(f), "Carrier Dropped\n\n  \xC3\xA0 \xE2\x86\x90\xE2\x80\xA2 \xE2\x94\x82\n");
    EXPECT_EQ(host::frame_text(frame_with({})), "");
}

} // namespace
