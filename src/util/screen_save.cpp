/*
 * Copies the 4000 bytes of text video memory and the cursor position into one heap buffer and
 * back. utilities_init must run first to allocate the buffer; a second save overwrites the first.
 */
#include "util/screen_save.h"

#include "pc/dos/crt.h"
#include "pc/dos/memory.h"
#include "util/video.h"

namespace ecla {

ScreenSave screen_slot;

void utilities_init()
{
    screen_slot = ScreenSave{};
    screen_slot.buffer = pc::get_mem(screen_save_size);
}

void screen_save()
{
    pc::move(pc::FarPtr{video_segment(), 0}, screen_slot.buffer, screen_save_size);
    screen_slot.saved_x = pc::crt_where_x();
    screen_slot.saved_y = pc::crt_where_y();
}

void screen_restore()
{
    pc::move(screen_slot.buffer, pc::FarPtr{video_segment(), 0}, screen_save_size);
    pc::crt_goto(screen_slot.saved_x, screen_slot.saved_y);
}

} // namespace ecla
