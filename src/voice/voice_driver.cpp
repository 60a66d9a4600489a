#include "voice/voice_driver.h"

#include <algorithm>
#include <cstdint>

#include "call/call_end.h"
#include "pc/dos/crt.h"
#include "pc/dos/interrupts.h"
#include "pc/dos/memory.h"
#include "pc/dos/text_file.h"
#include "pc/hardware/registers.h"
#include "voice/voice.h"

namespace ecla {

namespace {

// Spare room in the driver's block, so that moving its start to a paragraph keeps the whole file inside.
constexpr std::uint32_t paragraph_slack = 16;

} // namespace

pc::FarPtr paragraph_start(pc::FarPtr block)
{
    if (block.offset == 0) return block;
    return {static_cast<std::uint16_t>(block.segment + 1), 0};
}

void voice_load_driver()
{
    pc::ByteFile driver;
    driver.assign("CT-VOICE.DRV");
    if (driver.reset(pc::IoCheck::off) != 0) {
        pc::crt_write_line("CT-VOICE.DRV not found.");
        pc::crt_write_line();
        note_call_end(CallEnd::voice_failure, "CT-VOICE.DRV not found.");
        pc::halt(0);
    }
    const long file_size = driver.file_size();
    // A file larger than memory cannot fit the heap either; capped, it still fails as heap overflow.
    const auto size = static_cast<std::uint32_t>(std::clamp<long>(file_size, 0, pc::memory_size));
    const pc::FarPtr image = paragraph_start(pc::get_mem(size + paragraph_slack));
    driver.block_read(image, size);
    driver.close();
    voice_state.driver_image = image;
}

void voice_driver_call(std::uint16_t function, std::uint16_t ax, std::uint16_t cx, std::uint16_t dx, std::uint16_t di,
                       std::uint16_t es)
{
    pc::Registers regs;
    regs.bx = function;
    regs.ax = ax;
    regs.cx = cx;
    regs.dx = dx;
    regs.di = di;
    regs.es = es;
    pc::far_call(voice_state.driver_image, regs);
    voice_state.driver_result = regs.ax;
}

std::uint16_t voice_driver_status() { return pc::peek_word(voice_state.driver_status); }

} // namespace ecla
