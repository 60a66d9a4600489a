/*
 * Brings up voice support: reads the clip directory, loads the driver, initialises the card and
 * fills a cache of clip buffers from the heap, all recorded in voice_state. voice_unit_init must
 * run before voice_start, since it resets that state, allocates the status word handed to the
 * driver and hooks in voice_exit. Without the clip library voice_start returns early and
 * voice_ready stays false.
 */
#include "voice/voice.h"
#include "call/call_end.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pc/dos/crt.h"
#include "pc/dos/memory.h"
#include "util/file_exists.h"
#include "voice/voice_driver.h"

namespace ecla {

VoiceState voice_state;

namespace {

constexpr std::uint16_t dma_interrupt = 7;

// The directory's largest clip size; negative sizes never win, sizes beyond 16 bits count as 65535.
std::uint16_t largest_clip_size(const std::array<VoiceDirEntry, voice_clip_count>& directory)
{
    std::int32_t largest = 0;
    for (const VoiceDirEntry& entry : directory) largest = std::max(largest, entry.clip_size());
    // The cap comes before the narrowing: a size of 70000 gives 65535, where a bare cast would
    // wrap to 4464.
    return static_cast<std::uint16_t>(std::min<std::int32_t>(largest, 0xFFFF));
}

void read_directory()
{
    voice_state.voice_file = std::make_unique<pc::ByteFile>();
    pc::ByteFile& file = *voice_state.voice_file;
    file.assign("GWTERM.VOC");
    file.reset();
    std::array<std::uint8_t, voice_directory_size> bytes{};
    file.block_read(bytes.data(), bytes.size());
    for (std::size_t k = 0; k < voice_clip_count; ++k)
        std::memcpy(voice_state.voice_directory[k].bytes.data(), bytes.data() + k * VoiceDirEntry::size,
                    VoiceDirEntry::size);
}

// The failures the driver's initialise function reports; empty for a result that counts as ready.
std::string_view init_failure(std::uint16_t result)
{
    switch (result) {
    case 1: return "Driver Init Error: Voice card fails";
    case 2: return "Driver Init Error: I/O read/write fails";
    case 3: return "Driver Init Error: Interrupt for DMA fails";
    default: return {};
    }
}

// Free heap for the start-up tests: the largest free block, so that a block the test allows is
// always there to take.
std::int32_t free_heap() { return static_cast<std::int32_t>(pc::max_avail()); }

// Takes blocks of largest_clip bytes until the slots run out, the free heap would fall to
// keep_free or below, or the total would reach cache_limit. With clips of 8000 bytes and a limit
// of 32000 it stops at three blocks, since a fourth would bring the total to exactly 32000.
void take_clip_cache(std::int32_t keep_free, std::int32_t cache_limit)
{
    const std::int32_t clip = voice_state.largest_clip;
    while (voice_state.clip_slot_count < voice_slot_count) {
        if (free_heap() - clip <= keep_free) break;
        if ((voice_state.clip_slot_count + 1) * clip >= cache_limit) break;
        ClipSlot& slot = voice_state.clip_slots[voice_state.clip_slot_count++];
        slot.block = pc::get_mem(voice_state.largest_clip);
        slot.clip_slot_name.clear();
        slot.clip_slot_tag = 0;
    }
}

} // namespace

std::int32_t VoiceDirEntry::clip_size() const
{
    // Bytes 10h 27h 00h 00h give 2710h, which is 10000. Each byte is widened before its shift, and
    // the result does not depend on the host's byte order.
    const auto value = static_cast<std::uint32_t>(bytes[34]) | static_cast<std::uint32_t>(bytes[35]) << 8 |
                       static_cast<std::uint32_t>(bytes[36]) << 16 | static_cast<std::uint32_t>(bytes[37]) << 24;
    return static_cast<std::int32_t>(value);
}

void voice_unit_init()
{
    voice_state = VoiceState{};
    voice_state.driver_status = pc::new_variable(2);
    // Saved before voice_exit takes its place, so that voice_exit can put it back.
    voice_state.previous_exit = pc::exit_procedure();
    pc::set_exit_procedure(voice_exit);
}

void voice_start(std::int32_t keep_free, std::int32_t cache_limit)
{
    if (!file_exists("GWTERM.VOC")) return;
    read_directory();
    voice_state.largest_clip = largest_clip_size(voice_state.voice_directory);
    // Two clip buffers taken ahead of the driver: slots 1 and 2 hold them until the cache fill
    // below records its own blocks over them.
    for (std::size_t k = 0; k < 2; ++k) voice_state.clip_slots[k].block = pc::get_mem(voice_state.largest_clip);

    voice_load_driver();
    voice_driver_call(DriverFunction::set_dma_interrupt, dma_interrupt, 0, 0, 0, 0);
    pc::poke_word(voice_state.driver_status, 0);
    voice_driver_call(DriverFunction::initialise, 0, 0, 0, 0, 0);
    if (const std::string_view failure = init_failure(voice_state.driver_result); !failure.empty()) {
        pc::crt_write_line(failure);
        pc::crt_write_line();
        note_call_end(CallEnd::voice_failure, failure);
        pc::halt(0);
    }
    // The last two arguments go out in DI and ES, so the driver gets the status word's address as
    // ES:DI.
    voice_driver_call(DriverFunction::set_status_address, 0, 0, 0, voice_state.driver_status.offset,
                      voice_state.driver_status.segment);
    // Set after the failure test, so that an exit following a failed initialise sends the driver
    // no terminate call.
    voice_state.voice_ready = true;

    voice_state.clip_slot_count = 0;
    if (free_heap() - static_cast<std::int32_t>(voice_work_block_size) > keep_free) {
        voice_state.work_block = paragraph_start(pc::get_mem(voice_work_block_size));
        voice_state.work_block_present = true;
    }
    take_clip_cache(keep_free, cache_limit);
}

void voice_exit()
{
    if (voice_state.voice_ready) voice_driver_call(DriverFunction::terminate, 0, 0, 0, 0, 0);
    pc::set_exit_procedure(voice_state.previous_exit);
}

} // namespace ecla
