/*
 * Answers the program's INT 10h and INT 11h calls by changing the caller's registers in place.
 * install_bios registers one ROM routine for each interrupt and points its vector there. The video
 * routine works directly on the machine's CrtState, while the adapter is read once, at
 * installation.
 */
#include "pc/firmware/bios.h"

#include "pc/dos/crt.h"
#include "pc/dos/interrupts.h"
#include "pc/machine/machine.h"

namespace pc {

namespace {

bool has_ega_bios(Adapter a) { return a == Adapter::vga || a == Adapter::ega || a == Adapter::ega_mono; }

void video_service(CrtState& crt, Adapter adapter, Registers& r)
{
    switch (r.ah()) {
    case 0x01: crt.cursor_shape = r.cx; break;
    case 0x02:
        crt.cursor_row = r.dh();
        crt.cursor_column = r.dl();
        break;
    case 0x03:
        r.cx = crt.cursor_shape;
        r.set_dh(static_cast<std::uint8_t>(crt.cursor_row));
        r.set_dl(static_cast<std::uint8_t>(crt.cursor_column));
        break;
    case 0x0F:
        r.set_al(static_cast<std::uint8_t>(crt.mode & 0xFF));
        r.set_ah(80);
        break;
    case 0x11:
        if (r.al() == 0x30 && has_ega_bios(adapter)) {
            const bool small_font = (crt.mode & TextModes::font8x8) != 0;
            // With the 8x8 font off, CX becomes 16 on a VGA and 14 on either EGA.
            r.cx = small_font ? 8 : (adapter == Adapter::vga ? 16 : 14);
            // DL takes the last row's index, not the count: 25 rows give 24.
            r.set_dl(static_cast<std::uint8_t>(crt.rows - 1));
            r.es = 0xC000;
            r.bp = 0;
        }
        break;
    case 0x12:
        // Other adapters get their registers back unchanged; a BL still at 0x10 tells the caller
        // that no EGA BIOS answered.
        if (r.bl() == 0x10 && has_ega_bios(adapter)) {
            r.set_bh(adapter == Adapter::ega_mono ? 1 : 0);
            r.set_bl(3); // 256 KiB of video memory
            r.cx = 0x0009;
        }
        break;
    default: break;
    }
}

void equipment_service(Adapter adapter, Registers& r)
{
    const bool mono = adapter == Adapter::mda || adapter == Adapter::ega_mono;
    // Mono adapters yield 0x0E31, the others 0x0E21.
    r.ax = static_cast<std::uint16_t>(0x0E01 | (mono ? 0x30 : 0x20)); // 4 serial ports, floppy, video mode bits
}

} // namespace

void install_bios(Machine& machine)
{
    const Adapter adapter = machine.settings().video;
    CrtState& crt = machine.dos().crt();
    // crt is captured by reference, so it must outlive the routine.
    const FarPtr video = machine.hardware().add_routine(
        PcHardware::rom_segment, [&crt, adapter](Registers& r) { video_service(crt, adapter, r); });
    const FarPtr equipment = machine.hardware().add_routine(PcHardware::rom_segment,
                                                            [adapter](Registers& r) { equipment_service(adapter, r); });
    // set_int_vec takes no machine argument, so the scope has to come first.
    MachineScope scope(machine);
    set_int_vec(0x10, video);
    set_int_vec(0x11, equipment);
}

} // namespace pc
