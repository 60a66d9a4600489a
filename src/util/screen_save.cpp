#include "util/screen_save.h"

#include <cstring>

#include "pc/crt.h"
#include "pc/machine.h"
#include "util/video.h"

namespace ecla {

ScreenSave screen_slot;

void utilities_init()
{
    screen_slot = ScreenSave{};
    screen_slot.buffer = pc::machine().heap.get_mem(screen_save_size);
}

void screen_save()
{
    pc::Memory& mem = pc::machine().memory;
    const pc::FarPtr video{video_segment(), 0};
    std::memcpy(mem.at(screen_slot.buffer, screen_save_size), mem.at(video, screen_save_size), screen_save_size);
    screen_slot.saved_x = pc::crt_where_x();
    screen_slot.saved_y = pc::crt_where_y();
}

void screen_restore()
{
    pc::Memory& mem = pc::machine().memory;
    const pc::FarPtr video{video_segment(), 0};
    std::memcpy(mem.at(video, screen_save_size), mem.at(screen_slot.buffer, screen_save_size), screen_save_size);
    pc::crt_goto(screen_slot.saved_x, screen_slot.saved_y);
}

} // namespace ecla
