// The input is the drop file itself. The host has handle 7 open, a line that takes everything and
// sends nothing, so that a file naming it is read through to the handle's take-over.
#include <memory>

#include "door/drop_files.h"
#include "drop_file_fuzzing.h"
#include "pc/firmware/fossil_driver.h"

namespace {

class SilentLine : public pc::Line {
public:
    std::size_t read(std::uint8_t*, std::size_t) override { return 0; }
    bool input_waiting() override { return false; }
    void write(const std::uint8_t*, std::size_t) override {}
    bool carrier() override { return true; }
};

void give_the_machine_an_open_handle()
{
    static const bool given = [] {
        fuzzing::fuzz_machine().fossil_driver()->set_handle_opener(
            [](int handle, pc::HandleProtocol, std::string& error) -> std::shared_ptr<pc::Line> {
                if (handle == 7) return std::make_shared<SilentLine>();
                error = "not open";
                return nullptr;
            });
        return true;
    }();
    (void)given;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    give_the_machine_an_open_handle();
    // Each input starts with nothing plugged into COM1.
    fuzzing::fuzz_machine().plug_line(0, nullptr);
    fuzzing::run_reader(ecla::read_door32_sys, "door32.sys", fuzzing::bytes_of(data, size));
    return 0;
}
