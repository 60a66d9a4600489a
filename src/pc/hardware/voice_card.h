#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/hardware/memory.h"
#include "pc/hardware/registers.h"

namespace pc {

// The voice driver is the file CT-VOICE.DRV that the program reads into memory and enters by a far
// call at its first byte with the function number in BX. This machine runs no x86 code, so
// whatever the file holds (a sysop's real driver included) the emulated card behind it answers.
inline constexpr std::string_view voice_driver_name{"CT-VOICE.DRV"};
// True when `path` names the driver file, in any case.
bool is_voice_driver_file(std::string_view path);

// A driver file of `size` bytes, as a test writes one.
std::string voice_driver_file(std::size_t size = 512);

// The driver's function numbers.
namespace VoiceFunction {
inline constexpr std::uint16_t set_base_address = 1;
inline constexpr std::uint16_t set_dma_interrupt = 2;
inline constexpr std::uint16_t initialise = 3;
inline constexpr std::uint16_t set_status_address = 5;
inline constexpr std::uint16_t terminate = 9;
} // namespace VoiceFunction

// What the initialise function gives: "ok" 0, "card" 1 (voice card fails), "io" 2 (I/O read/write
// fails), "dma" 3 (interrupt for DMA fails), or a decimal number up to 65535; empty when unknown.
std::optional<std::uint16_t> parse_voice_result(std::string_view text);

// One driver call the card received: the function in BX and the registers as they came in.
struct VoiceCardCall {
    std::uint16_t function = 0;
    Registers registers;
};

// The Sound Blaster card behind a loaded driver image. It plays nothing: it keeps the settings the
// driver functions give it and answers initialise with the result it was built with.
class VoiceCard {
public:
    explicit VoiceCard(std::uint16_t initialise_result) : m_initialise_result(initialise_result) {}

    // Answers a far call into `address`; false unless a CT-VOICE.DRV image starts there. A real
    // driver finds its own data relative to offset 0 of its segment, so an image entered elsewhere
    // does nothing.
    bool answer(Memory& memory, FarPtr address, Registers& regs);

    const std::vector<VoiceCardCall>& calls() const { return m_calls; }
    bool initialised() const { return m_initialised; }
    std::uint16_t dma_interrupt() const { return m_dma_interrupt; }
    FarPtr status_address() const { return m_status_address; }

private:
    std::uint16_t m_initialise_result;
    std::vector<VoiceCardCall> m_calls;
    bool m_initialised = false;
    std::uint16_t m_dma_interrupt = 0;
    FarPtr m_status_address;
};

} // namespace pc
