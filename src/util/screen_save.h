#pragma once

#include <cstdint>

#include "pc/hardware/far_ptr.h"

namespace ecla {

// One save slot for the local text screen (80 × 25 cells of video page 0) and its cursor.
struct ScreenSave {
    pc::FarPtr buffer;            // screen_save_buffer: 4000 bytes on the heap
    int saved_x = 1, saved_y = 1; // screen_saved_x, screen_saved_y: relative to the window of the moment
};
extern ScreenSave screen_slot;

inline constexpr std::uint32_t screen_save_size = 4000;

void utilities_init();
void screen_save();
void screen_restore();

} // namespace ecla
