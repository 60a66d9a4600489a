/*
 * Asks the BIOS which display adapter is present and derives the character height, the text
 * segment and the cursor shape from the answer. Nothing is cached: char_height and video_segment
 * go through video_adapter, and so through fresh interrupts, on each call.
 */
#include "util/video.h"

#include "pc/dos/interrupts.h"
#include "pc/hardware/registers.h"

namespace ecla {

namespace {
constexpr std::uint8_t video_interrupt = 0x10;
constexpr std::uint8_t equipment_interrupt = 0x11;
} // namespace

bool ega_present()
{
    pc::Registers r;
    r.set_ah(0x12);
    r.bx = 0x0010;
    pc::intr(video_interrupt, r);
    // A BIOS without this EGA function leaves BX as it was, so a changed BX means the function
    // answered.
    return r.bx != 0x0010;
}

int video_adapter()
{
    if (ega_present()) {
        pc::Registers r;
        r.set_ah(0x12);
        r.set_bl(0x10);
        pc::intr(video_interrupt, r);
        return r.bh() == 0 ? AdapterClass::ega_colour : AdapterClass::ega_mono;
    }
    pc::Registers r;
    pc::intr(equipment_interrupt, r);
    // Bits 4 and 5 of the equipment word give the initial video mode; 3 stands for monochrome
    // text.
    const int initial_mode = (r.ax >> 4) & 3;
    return initial_mode == 3 ? AdapterClass::monochrome : AdapterClass::cga;
}

int char_height()
{
    switch (video_adapter()) {
    case AdapterClass::cga: return 8;
    case AdapterClass::monochrome: return 14;
    default: {
        pc::Registers r;
        r.ax = 0x1130;
        r.set_bh(0);
        pc::intr(video_interrupt, r);
        return r.cx;
    }
    }
}

std::uint16_t video_segment()
{
    const int adapter = video_adapter();
    return (adapter == AdapterClass::monochrome || adapter == AdapterClass::ega_mono) ? 0xB000 : 0xB800;
}

void cursor_hide()
{
    pc::Registers r;
    r.set_ah(0x01);
    // Bit 5 of CH switches the cursor off.
    r.cx = 0x2000;
    pc::intr(video_interrupt, r);
}

void cursor_show()
{
    const int height = char_height();
    pc::Registers r;
    r.set_ah(0x01);
    // The cursor takes the last two scan lines of the cell: 6 and 7 for height 8, 12 and 13 for
    // height 14.
    r.set_ch(static_cast<std::uint8_t>(height - 2));
    r.set_cl(static_cast<std::uint8_t>(height - 1));
    pc::intr(video_interrupt, r);
}

} // namespace ecla
