/*
 * Helpers shared by the drop file tests: they build file content, run a reader inside the test PC
 * and turn the results into values that can be compared and printed. A test usually writes a file,
 * calls run_reader(), then compares call_fields() of the global record and screen_text() of the
 * PC. export_seed() stands apart and writes only when its environment variable is set.
 */
#include "door/drop_file_support.h"
#include "pc/dos/crt.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pc/dos/runtime.h"

namespace testing_pc {

CallFields call_fields(const ecla::CallRecord& c)
{
    CallFields f;
    f.user_first = c.user_first_name.str();
    f.user_last = c.user_last_name.str();
    f.sysop_first = c.sysop_first_name.str();
    f.sysop_last = c.sysop_last_name.str();
    f.bbs_name = c.bbs_name.str();
    f.com_port = c.com_port;
    f.baud_rate = c.baud_rate;
    f.local_mode = c.local_mode;
    f.graphics_level = c.graphics_level;
    f.ansi_on = c.ansi_on;
    f.access_level = c.access_level;
    f.time_left = c.time_left;
    f.node_number = c.node_number;
    return f;
}

std::ostream& operator<<(std::ostream& out, const CallFields& f)
{
    // The strings go through printable() because the tests also use control and non-ASCII bytes in
    // them.
    return out << "{user \"" << printable(f.user_first) << "\" \"" << printable(f.user_last) << "\", sysop \""
               << printable(f.sysop_first) << "\" \"" << printable(f.sysop_last) << "\", board \""
               << printable(f.bbs_name) << "\", port " << f.com_port << ", baud " << f.baud_rate << ", local "
               << f.local_mode << ", graphics " << f.graphics_level << ", ansi " << f.ansi_on << ", access "
               << f.access_level << ", time " << f.time_left << ", node " << f.node_number << "}";
}

std::string dos_lines(std::initializer_list<std::string_view> lines)
{
    std::string out;
    for (std::string_view line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string dos_lines(std::initializer_list<std::string_view> first, std::size_t total)
{
    std::string out = dos_lines(first);
    // Five given lines with a total of 12 get seven more; a total no larger than the given count
    // adds nothing.
    for (std::size_t n = first.size(); n < total; ++n) out += "1\r\n";
    return out;
}

RunEnd run_reader(TestPc& pc, void (*reader)(), const std::function<void()>& setup)
{
    return pc.run_units([&] {
        // Order matters: the screen is cleared first so that screen_text() sees only later output,
        // and setup must finish before the reader uses the record.
        pc::crt_clear_screen();
        if (setup) setup();
        reader();
    });
}

std::string screen_text(const TestPc& pc)
{
    std::string text = pc.screen();
    while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') text.pop_back();
    // After the trimming at most one line end is left, so a blank screen is a lone line end and is
    // reported as empty.
    return text == "\n" ? std::string() : text;
}

void export_seed(std::string_view target, std::string_view name, std::string_view bytes)
{
    const char* root = std::getenv("ECLA_SEED_CORPUS");
    if (root == nullptr || *root == '\0') return;
    const std::filesystem::path dir = std::filesystem::path(root) / std::string(target);
    std::filesystem::create_directories(dir);
    // Binary mode keeps the CR LF pairs and control bytes exactly as the test used them.
    std::ofstream out(dir / std::string(name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string mbf_bytes(double value)
{
    // Zero needs its own path: frexp would give exponent 0, and the last byte would become 128
    // instead of 0.
    if (value == 0.0) return std::string(4, '\0');
    int exponent = 0;
    const double fraction =
        std::frexp(std::fabs(value), &exponent); // |value| = fraction * 2^exponent, fraction in [0.5, 1)
    // The cast drops any bits beyond 24. As the fraction is at least 0.5, bit 23 is always set.
    const auto mantissa = static_cast<std::uint32_t>(std::ldexp(fraction, 24));
    std::string out(4, '\0');
    out[0] = static_cast<char>(mantissa & 0xFF);
    out[1] = static_cast<char>(mantissa >> 8 & 0xFF);
    // Bit 23 is implied, so its place holds the sign. For -10 the fraction is 0.625 and the
    // exponent 4: the mantissa A00000 gives 20 here, A0 with the sign, and the last byte is 84.
    out[2] = static_cast<char>((mantissa >> 16 & 0x7F) | (value < 0 ? 0x80 : 0));
    out[3] = static_cast<char>(exponent + 128);
    return out;
}

} // namespace testing_pc
