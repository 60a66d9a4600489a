/*
 * Checks ecla::mbf_single_to_real, which turns a four-byte MBF single into the whole part of its
 * value, against hand-made encodings.
 */
#include <gtest/gtest.h>

#include <string>

#include "door/drop_files.h"
#include "test_pc.h"

namespace {

struct MbfCase {
    std::string name;
    // Must hold four bytes, and the literals need an explicit length because a NUL would otherwise
    // end them early.
    std::string bytes; // b0 b1 b2 b3 as stored in the file
    double whole;
};

std::ostream& operator<<(std::ostream& out, const MbfCase& c)
{
    return out << c.name << " " << testing_pc::printable(c.bytes);
}

class MbfSingle : public testing::TestWithParam<MbfCase> {};

// The fraction is cut towards zero, not rounded: 59.9 gives 59 and -1.5 gives -1. For 3600 the
// mantissa bits are 0x610000 and b3 is 140, so (8388608 + 6356992) / 4096 = 3600.
TEST_P(MbfSingle, GivesWholePart)
{
    const MbfCase& c = GetParam();
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // Exact comparison works because a whole part with at most 24 significant bits fits a double
    // without rounding.
    EXPECT_EQ(ecla::mbf_single_to_real(bytes), c.whole);
}

// Encodings worked out by hand: value = (2^23 + mantissa bits) * 2^(b3 - 152), sign in bit 7 of b2.
INSTANTIATE_TEST_SUITE_P(Cases, MbfSingle,
                         testing::Values(MbfCase{"Zero", std::string(4, '\0'), 0.0},
                                         MbfCase{"ExponentZeroIgnoresOtherBytes", std::string("\xFF\xFF\xFF\x00", 4),
                                                 0.0},
                                         MbfCase{"One", std::string("\x00\x00\x00\x81", 4), 1.0},
                                         MbfCase{"MinusOne", std::string("\x00\x00\x80\x81", 4), -1.0},
                                         MbfCase{"Half", std::string("\x00\x00\x00\x80", 4), 0.0},
                                         MbfCase{"MinusOneAndHalf", std::string("\x00\x00\xC0\x81", 4), -1.0},
                                         MbfCase{"FiftyNinePointNine", std::string("\x9A\x99\x6F\x86", 4), 59.0},
                                         MbfCase{"ThreeThousandSixHundred", std::string("\x00\x00\x61\x8C", 4), 3600.0},
                                         MbfCase{"LowMantissaBits", std::string("\x01\x00\x00\x98", 4), 8388609.0},
                                         MbfCase{"Largest", std::string("\xFF\xFF\x7F\xFF", 4), 16777215.0 * 0x1p103}),
                         [](const auto& info) { return info.param.name; });

} // namespace
