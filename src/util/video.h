#pragma once

#include <cstdint>

namespace ecla {

// Adapter classes of video_adapter().
namespace AdapterClass {
inline constexpr int monochrome = 0;
inline constexpr int cga = 1;
inline constexpr int ega_mono = 2;
inline constexpr int ega_colour = 3;
} // namespace AdapterClass

bool ega_present();
int video_adapter();
int char_height();
std::uint16_t video_segment();
void cursor_hide();
void cursor_show();

} // namespace ecla
