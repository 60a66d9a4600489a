// Input: one flag byte (bit 0 color1_mode, bits 1-3 the length n of the first parameter), n bytes of
// that parameter, then the DORINFO file, written under the name the parameter gives.
#include <algorithm>
#include <string>

#include "door/drop_files.h"
#include "drop_file_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const bool color1_mode = (data[0] & 1) != 0;
    const std::size_t length = std::min<std::size_t>((data[0] >> 1) & 7, size - 1);
    std::string parameter(fuzzing::bytes_of(data + 1, length));
    // The parameter stays a name inside the scratch directory.
    for (char& c : parameter)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    const std::string_view content = fuzzing::bytes_of(data + 1 + length, size - 1 - length);
    std::vector<std::string> parameters;
    if (!parameter.empty()) parameters.push_back(parameter);
    fuzzing::run_reader(ecla::read_dorinfo, "DORINFO" + parameter + ".DEF", content, parameters,
                        [color1_mode] { ecla::ctx.config.color1_mode = color1_mode; });
    return 0;
}
