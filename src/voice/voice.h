#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pc/dos/byte_string.h"
#include "pc/dos/runtime.h"
#include "pc/dos/text_file.h"
#include "pc/hardware/far_ptr.h"

namespace ecla {

inline constexpr std::size_t voice_clip_count = 255;
inline constexpr std::size_t voice_slot_count = 10;
inline constexpr std::uint32_t voice_work_block_size = 25000;

// One entry of the clip library's directory; only the clip's size is read.
struct VoiceDirEntry {
    static constexpr std::size_t size = 39;
    std::array<std::uint8_t, size> bytes{};

    // Bytes 34 to 37, signed, little endian.
    std::int32_t clip_size() const;
};

inline constexpr std::size_t voice_directory_size = voice_clip_count * VoiceDirEntry::size;

struct ClipSlot {
    pc::FarPtr block; // largest_clip bytes on the heap
    pc::ByteString<8> clip_slot_name;
    std::uint16_t clip_slot_tag = 0;
};

// The voice unit's state: the clip library's directory, the loaded driver, the clip cache.
struct VoiceState {
    std::array<VoiceDirEntry, voice_clip_count> voice_directory{};
    std::uint16_t largest_clip = 0;
    pc::FarPtr driver_image;         // at offset 0 of a paragraph once loaded
    pc::FarPtr driver_status;        // where the 16-bit status word handed to the driver lives
    std::uint16_t driver_result = 0; // AX of the last driver call
    bool voice_ready = false;
    pc::FarPtr work_block;
    bool work_block_present = false;
    std::array<ClipSlot, voice_slot_count> clip_slots{}; // slot k at index k - 1
    std::uint16_t clip_slot_count = 0;
    std::unique_ptr<pc::ByteFile> voice_file; // GWTERM.VOC, left open after start-up
    pc::ExitProcedure previous_exit = nullptr;
};

extern VoiceState voice_state;

// Start-up step of the unit, run once at program start after the other units' steps: resets the
// state and chains voice_exit in front of the exit procedure in force.
void voice_unit_init();
// Loads the driver, initialises the card and takes the clip cache when GWTERM.VOC is present;
// halts with its message when the driver is missing or the card fails.
void voice_start(std::int32_t keep_free, std::int32_t cache_limit);
// Exit procedure: terminates the driver when it was initialised, then hands on to the one before.
void voice_exit();

} // namespace ecla
