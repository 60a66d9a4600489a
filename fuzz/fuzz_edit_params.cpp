// Input: the command-line parameters, separated by line feeds.
#include <string>
#include <vector>

#include "door/drop_files.h"
#include "drop_file_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> parameters;
    // Empty input gives no parameters; without this test the loop would add one empty string.
    if (size > 0) {
        std::string_view rest = fuzzing::bytes_of(data, size);
        for (;;) {
            const std::size_t end = rest.find('\n');
            // At the last piece end is npos, so substr takes the rest; "a\n" gives "a" and "".
            parameters.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    // The empty name leaves the current directory without files.
    fuzzing::run_reader(ecla::read_edit_params, "", {}, parameters);
    return 0;
}
