/*
 * Recognises the voice driver by its file name, makes an image of a given size, and answers the
 * calls a program makes into it. VoiceCard::answer() picks the function from BX, keeps the
 * settings passed in the other registers and leaves its result in AX.
 */
#include "pc/hardware/voice_card.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace pc {

bool is_voice_driver_file(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view file = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (file.size() != voice_driver_name.size()) return false;
    // Only the path's characters are raised to upper case, so voice_driver_name has to stay in
    // capitals.
    for (std::size_t i = 0; i < file.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(file[i])) != voice_driver_name[i]) return false;
    return true;
}

std::string voice_driver_file(std::size_t size)
{
    // The first bytes of a real-mode driver: a jump over its data, then a copyright text.
    std::string contents = "\xE9\x10\x00"
                           "CT-VOICE driver";
    contents.resize(size, '\0');
    return contents;
}

std::optional<std::uint16_t> parse_voice_result(std::string_view text)
{
    if (text == "ok") return 0;
    if (text == "card") return 1;
    if (text == "io") return 2;
    if (text == "dma") return 3;
    std::uint16_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    // A number above 65535 sets `error`, and trailing text leaves `last` short of the end: "7"
    // gives 7, "3x" gives nothing.
    if (text.empty() || error != std::errc{} || last != end) return std::nullopt;
    return value;
}

bool VoiceCard::answer(Memory& memory, FarPtr address, Registers& regs)
{
    if (address.offset != 0) return false;
    // Recorded before the switch, which overwrites AX.
    m_calls.push_back({regs.bx, regs});
    switch (regs.bx) {
    case VoiceFunction::set_dma_interrupt:
        m_dma_interrupt = regs.ax;
        regs.ax = 0;
        break;
    case VoiceFunction::initialise:
        // Results 1 to 3 are the failures; 0 or 7, say, counts as initialised.
        m_initialised = m_initialise_result < 1 || m_initialise_result > 3;
        regs.ax = m_initialise_result;
        break;
    case VoiceFunction::set_status_address: {
        m_status_address = {regs.es, regs.di};
        const std::uint32_t status = m_status_address.linear();
        // The status word takes two bytes, so one that would start at the last byte of memory is
        // not written.
        if (status <= Memory::size - 2) memory.write16(status, 0); // no voice output in progress
        regs.ax = 0;
        break;
    }
    case VoiceFunction::terminate:
        m_initialised = false;
        regs.ax = 0;
        break;
    default: regs.ax = 0; break;
    }
    return true;
}

} // namespace pc
