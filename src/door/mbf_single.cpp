/*
 * Turns a four-byte float, exponent in the last byte, into a whole number.
 */
#include <cmath>

#include "door/drop_files.h"

namespace ecla {

double mbf_single_to_real(const unsigned char bytes[4])
{
    const int exponent = bytes[3];
    if (exponent == 0) return 0.0;
    const long mantissa = (1L << 23) + (long{bytes[2] & 0x7F} << 16) + (long{bytes[1]} << 8) + long{bytes[0]};
    // Bytes 00 00 00 81 give 2^23 scaled by 2^(129 - 152), which is 1.
    const double magnitude = std::ldexp(static_cast<double>(mantissa), exponent - 152);
    const double value = (bytes[2] & 0x80) != 0 ? -magnitude : magnitude;
    return std::trunc(value);
}

} // namespace ecla
