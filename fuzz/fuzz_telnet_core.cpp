// Input: a sequence of chunks, each a control byte and then up to 64 bytes. Control bits 0-5: the
// chunk's length less one; bit 7: the chunk is data the door sends, else bytes from the peer;
// bit 6: the bytes waiting for the wire are taken afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/lines/telnet_core.h"

namespace {

// The opening negotiation: five three-byte commands.
constexpr std::size_t opening_size = 15;
// A peer's command is answered by at most one three-byte command, and needs at least one byte.
constexpr std::size_t answer_per_byte = 3;

void require(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    host::TelnetCore core;
    std::string typed;
    std::size_t output_bound = opening_size;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>((control & 0x3F) + 1, size - at);
        const std::uint8_t* chunk = data + at;
        at += length;

        const bool ended_before = core.ended();
        const std::size_t typed_before = typed.size();
        const std::size_t output_before = core.output().size();
        if (control & 0x80) {
            core.send(chunk, length);
            output_bound += 2 * length; // a data FFh is doubled
        } else {
            core.receive(chunk, length, typed);
            output_bound += answer_per_byte * length;
            require(typed.size() - typed_before <= length);
        }
        require(core.output().size() <= output_bound);
        if (ended_before) require(typed.size() == typed_before && core.output().size() == output_before);
        if (control & 0x40) {
            const std::size_t waiting = core.output().size();
            require(core.take_output().size() == waiting && core.output().empty());
            output_bound = 0;
        }
    }
    return 0;
}
