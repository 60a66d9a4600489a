#include "pc/hardware/pc_hardware.h"

#include <array>
#include <atomic>
#include <chrono>

#include "pc/hardware/serial_hardware.h"
#include "pc/hardware/voice_card.h"

namespace pc {

namespace {

// PCs made so far: a PC's number tells it from one made later at the same address.
std::atomic<std::uint64_t> g_pcs_made{0};

// Each thread's last routine look-ups, by address: a program calls the same few entry points
// again and again, and a routine stays where it is while its PC lives.
struct RoutineSeen {
    std::uint64_t pc = 0;
    std::uint32_t linear = 0;
    PcHardware::Routine* routine = nullptr;
};
thread_local std::array<RoutineSeen, 16> t_routines_seen;

} // namespace

PcHardware::PcHardware(std::uint16_t video_segment, std::uint16_t voice_initialise_result)
    : m_number(++g_pcs_made), m_video_segment(video_segment),
      m_voice_card(std::make_unique<VoiceCard>(voice_initialise_result))
{}

PcHardware::~PcHardware() { stop_devices(); }

void PcHardware::install_serial_hardware(std::unique_ptr<SerialHardware> serial)
{
    m_serial_hardware = std::move(serial);
}

void PcHardware::stop_devices()
{
    if (m_serial_hardware) m_serial_hardware->stop();
}

void PcHardware::finish_output()
{
    constexpr auto limit = std::chrono::seconds(1);
    m_serial_hardware->finish_transmission(limit);
}

FarPtr PcHardware::add_routine(std::uint16_t segment, Routine routine)
{
    std::lock_guard<std::mutex> lock(m_routines_lock);
    std::uint16_t& offset = m_next_offset[segment];
    const FarPtr address{segment, offset};
    offset = static_cast<std::uint16_t>(offset + 16);
    m_routines[address.linear()] = std::move(routine);
    return address;
}

PcHardware::Routine* PcHardware::routine_at(FarPtr address)
{
    const std::uint32_t linear = address.linear();
    RoutineSeen& seen = t_routines_seen[(linear >> 4) % t_routines_seen.size()];
    if (seen.pc == m_number && seen.linear == linear) return seen.routine;
    std::lock_guard<std::mutex> lock(m_routines_lock);
    auto it = m_routines.find(linear);
    // An address without a routine is not kept: one may be added there later.
    if (it == m_routines.end()) return nullptr;
    seen = {m_number, linear, &it->second};
    return &it->second;
}

FarPtr PcHardware::procedure_address(void (*procedure)())
{
    auto it = m_procedures.find(procedure);
    if (it != m_procedures.end()) return it->second;
    const FarPtr address = add_routine(code_segment, [procedure](Registers&) { procedure(); });
    m_procedures[procedure] = address;
    return address;
}

} // namespace pc
