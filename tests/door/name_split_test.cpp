/*
 * Checks the two ways of splitting a full name into first and last name, each part limited to 30
 * characters. Both split at the first blank. split_name_at_blank keeps the rest as it stands,
 * while split_name_drop_blanks also removes the blanks from the rest. One case type serves both
 * suites.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/drop_files.h"
#include "test_pc.h"

namespace {

struct SplitCase {
    std::string name;
    std::string line;
    std::string first, last;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class SplitAtBlank : public testing::TestWithParam<SplitCase> {};

// The printable form of the line is added to failures because a case may contain a NUL.
TEST_P(SplitAtBlank, Splits)
{
    const SplitCase& c = GetParam();
    const ecla::SplitName names = ecla::split_name_at_blank(c.line);
    EXPECT_EQ(names.first.str(), c.first) << testing_pc::printable(c.line);
    EXPECT_EQ(names.last.str(), c.last) << testing_pc::printable(c.line);
}

// BothCut has its blank after 31 letters, so the split must come before the cut; cutting the line
// to 30 first would lose the blank and the last name. Only the first blank is consumed, which
// leaves " SMITH" after a double one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAtBlank,
    testing::Values(SplitCase{"Two", "JOHN SMITH", "JOHN", "SMITH"}, SplitCase{"One", "SYSOP", "SYSOP", ""},
                    SplitCase{"Empty", "", "", ""}, SplitCase{"Three", "JOHN VAN DYKE", "JOHN", "VAN DYKE"},
                    SplitCase{"DoubleBlank", "JOHN  SMITH", "JOHN", " SMITH"},
                    SplitCase{"LeadingBlank", " SMITH", "", "SMITH"}, SplitCase{"TrailingBlank", "JOHN ", "JOHN", ""},
                    SplitCase{"BothCut", std::string(31, 'a') + " " + std::string(40, 'b'), std::string(30, 'a'),
                              std::string(30, 'b')},
                    SplitCase{"NulIsNoBlank", std::string("A\0B C", 5), std::string("A\0B", 3), "C"}),
    [](const auto& info) { return info.param.name; });

class SplitDropBlanks : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitDropBlanks, Splits)
{
    const SplitCase& c = GetParam();
    const ecla::SplitName names = ecla::split_name_drop_blanks(c.line);
    EXPECT_EQ(names.first.str(), c.first) << testing_pc::printable(c.line);
    EXPECT_EQ(names.last.str(), c.last) << testing_pc::printable(c.line);
}

// In LastCut the blank goes before the limit applies: 20 b and 20 c become 40 letters, of which 20
// b and 10 c remain. Cutting first would keep only 9 c. A leading blank makes the first name
// empty.
INSTANTIATE_TEST_SUITE_P(Cases, SplitDropBlanks,
                         testing::Values(SplitCase{"Two", "JOHN SMITH", "JOHN", "SMITH"},
                                         SplitCase{"Three", "ANN MARIE LEE", "ANN", "MARIELEE"},
                                         SplitCase{"One", "SYSOP", "SYSOP", ""},
                                         SplitCase{"LeadingBlank", "  NORDO VELTA", "", "NORDOVELTA"},
                                         SplitCase{"ManyBlanks", "A   B  C ", "A", "BC"},
                                         SplitCase{"FirstCut", std::string(35, 'a') + " b", std::string(30, 'a'), "b"},
                                         SplitCase{"LastCut", "a " + std::string(20, 'b') + " " + std::string(20, 'c'),
                                                   "a", std::string(20, 'b') + std::string(10, 'c')}),
                         [](const auto& info) { return info.param.name; });

} // namespace
