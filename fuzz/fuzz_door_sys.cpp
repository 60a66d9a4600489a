// The input is the drop file itself.
#include "door/drop_files.h"
#include "drop_file_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::run_reader(ecla::read_door_sys, "DOOR.SYS", fuzzing::bytes_of(data, size));
    return 0;
}
