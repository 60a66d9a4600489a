#include "pc/hardware/voice_card.h"

#include <charconv>
#include <cctype>
#include <cstring>

#include "pc/machine/machine.h"

namespace pc {

namespace {

bool holds_driver_image(const Machine& machine, FarPtr address)
{
    const auto it = machine.loaded_images.find(address.linear());
    if (it == machine.loaded_images.end()) return false;
    const std::string& name = it->second;
    const std::size_t slash = name.find_last_of("/\\");
    const std::string_view file = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (file.size() != voice_driver_name.size()) return false;
    for (std::size_t i = 0; i < file.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(file[i])) != voice_driver_name[i]) return false;
    return true;
}

} // namespace

std::string voice_driver_file(std::size_t size)
{
    // The first bytes of a real-mode driver: a jump over its data, then a copyright text.
    std::string contents = "\xE9\x10\x00" "CT-VOICE driver";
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
    if (text.empty() || error != std::errc{} || last != end) return std::nullopt;
    return value;
}

bool VoiceCard::answer(const Machine& machine, Memory& memory, FarPtr address, Registers& regs)
{
    if (address.offset != 0 || !holds_driver_image(machine, address)) return false;
    m_calls.push_back({regs.bx, regs});
    switch (regs.bx) {
    case VoiceFunction::set_dma_interrupt:
        m_dma_interrupt = regs.ax;
        regs.ax = 0;
        break;
    case VoiceFunction::initialise:
        m_initialised = m_initialise_result < 1 || m_initialise_result > 3;
        regs.ax = m_initialise_result;
        break;
    case VoiceFunction::set_status_address: {
        m_status_address = {regs.es, regs.di};
        const std::uint32_t status = m_status_address.linear();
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

void install_voice_card(Machine& machine)
{
    if (machine.voice_card) return;
    // The settings' text is checked when the settings are parsed.
    machine.voice_card = std::make_shared<VoiceCard>(parse_voice_result(machine.settings().voice_result).value_or(0));
    machine.far_call_handlers.push_back([&machine](FarPtr address, Registers& regs) {
        return machine.voice_card && machine.voice_card->answer(machine, machine.memory, address, regs);
    });
}

} // namespace pc
