/*
 * Turns a text-mode frame into UTF-8 lines, converting row by row and then trimming the blank rows
 * around the text.
 */
#include "host/screen/frame_text.h"

#include <vector>

#include "host/cp437.h"

namespace host {

std::string frame_text(const pc::Frame& frame)
{
    // Each cell takes two bytes, so 80x25 needs 4000; a shorter buffer gives an empty string
    // before any cell is read.
    if (frame.cells.size() < static_cast<std::size_t>(frame.columns * frame.rows * 2)) return {};
    std::vector<std::string> rows;
    for (int row = 0; row < frame.rows; ++row) {
        int end = frame.columns;
        while (end > 0 && (frame.character(end - 1, row) == ' ' || frame.character(end - 1, row) == 0)) --end;
        std::string text;
        for (int column = 0; column < end; ++column) append_utf8(text, cp437_glyph(frame.character(column, row)));
        rows.push_back(std::move(text));
    }
    std::size_t first = 0;
    while (first < rows.size() && rows[first].empty()) ++first;
    // Stops at `first`, so a wholly blank frame yields nothing; empty rows between text stay.
    std::size_t last = rows.size();
    while (last > first && rows[last - 1].empty()) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) out += rows[i] + "\n";
    return out;
}

} // namespace host
