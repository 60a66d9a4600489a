// Writes the manual page the build installs: TEMPLATE (install/ecla.1.in) with its one
// @ECLA_SETTINGS@ line replaced by the ENVIRONMENT list of the settings table, each setting a
// tagged paragraph, so that the page and --help list the same settings.
//   make_manual_page TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "pc/settings_table.h"

namespace {

constexpr std::string_view marker = "@ECLA_SETTINGS@";

// The paragraph's tag: the variable in bold; a numbered setting as its first and last variable.
std::string tag(const pc::SettingEntry& entry)
{
    const std::string name(entry.name);
    if (entry.count == 0) return ".B " + name;
    return ".BR " + name + "1 \" .. \" " + name + std::to_string(entry.count);
}

std::string settings_list()
{
    std::string out;
    for (const pc::SettingEntry& entry : pc::settings_table)
        out += ".TP\n" + tag(entry) + "\n" + std::string(entry.manual) + "\n";
    return out;
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "make_manual_page: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return fail("usage: make_manual_page TEMPLATE OUTPUT");
    std::ifstream in(argv[1]);
    if (!in) return fail(std::string("cannot read ") + argv[1]);
    std::string page;
    int markers = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == marker) {
            page += settings_list();
            ++markers;
        } else {
            page += line + "\n";
        }
    }
    if (in.bad()) return fail(std::string("cannot read ") + argv[1]);
    if (markers != 1) return fail(std::string(argv[1]) + " must hold one " + std::string(marker) + " line");
    std::ofstream out(argv[2], std::ios::trunc);
    out << page;
    out.close();
    if (!out) return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
