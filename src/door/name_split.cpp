/*
 * Splits a name into first and last at a blank; the two functions differ in how they treat later
 * blanks.
 */
#include "door/drop_files.h"

namespace ecla {

SplitName split_name_at_blank(std::string_view line)
{
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {Name(line), Name()};
    return {Name(line.substr(0, blank)), Name(line.substr(blank + 1))};
}

// "JO VAN DYKE" gives "VANDYKE" here, "VAN DYKE" above.
SplitName split_name_drop_blanks(std::string_view line)
{
    SplitName names;
    Name* current = &names.first;
    for (char c : line) {
        if (c == ' ') current = &names.last;
        else current->push_back(c);
    }
    return names;
}

} // namespace ecla
