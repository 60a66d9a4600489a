// The input is the door configuration file itself.
#include "door/door_config.h"
#include "drop_file_fuzzing.h"

namespace {
void read_config() { ecla::read_door_config("ecla.cfg"); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::run_reader(read_config, "ecla.cfg", fuzzing::bytes_of(data, size));
    return 0;
}
