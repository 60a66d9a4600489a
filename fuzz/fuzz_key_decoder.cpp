// Input: a sequence of chunks, each a control byte and then up to 32 bytes from the terminal. Control
// bits 0-4: the chunk's length less one; bits 5-7: how long after the previous chunk it arrives
// (0, 1, 49, 50, 51, 200, 1000 ms, or no bytes at all: the decoder is only asked to flush).
// The same chunks are also fed a byte at a time; both decoders must give the same keys.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/screen/key_decoder.h"

namespace {

constexpr std::array<std::int64_t, 8> gaps_ms = {0, 1, 49, 50, 51, 200, 1000, 50};
constexpr std::uint8_t flush_only = 7;

void require(bool condition)
{
    if (!condition) std::abort();
}

// Scan codes the decoder may give after a 0: Ctrl-@, Shift-Tab, Alt+letter, F1-F10, the cursor
// block, Alt+digit, F11 and F12.
bool known_scan(std::uint8_t scan)
{
    return scan == 3 || scan == 15 || (scan >= 16 && scan <= 50) || (scan >= 59 && scan <= 68) ||
           (scan >= 71 && scan <= 83) || (scan >= 120 && scan <= 129) || scan == 133 || scan == 134;
}

// Every 0 in the keys is the first half of a whole extended key.
void require_whole_keys(const std::string& keys)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != '\0') continue;
        require(i + 1 < keys.size());
        require(known_scan(static_cast<std::uint8_t>(keys[++i])));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    host::KeyDecoder whole, bytewise;
    std::string keys_whole, keys_bytewise;
    std::int64_t now = 1000;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::uint8_t gap = control >> 5;
        now += gaps_ms[gap];
        if (gap == flush_only) {
            const std::size_t before = keys_whole.size();
            whole.flush_pending(now, keys_whole);
            bytewise.flush_pending(now, keys_bytewise);
            // What a timed-out sequence leaves is at most one key: ESC, or Alt-O for a lone "ESC O".
            require(keys_whole.size() - before <= 2);
            require(!whole.pending() && !bytewise.pending());
            continue;
        }
        const std::size_t length = std::min<std::size_t>((control & 0x1F) + 1, size - at);
        if (length == 0) break;
        const std::string_view chunk(reinterpret_cast<const char*>(data + at), length);
        at += length;

        const std::size_t before = keys_whole.size();
        whole.feed(chunk, now, keys_whole);
        // A byte gives at most one extended key, and a timed-out sequence one more.
        require(keys_whole.size() - before <= 2 * length + 2);

        for (char c : chunk) {
            const std::uint8_t byte = static_cast<std::uint8_t>(c);
            const bool ground = !bytewise.pending();
            const std::size_t mark = keys_bytewise.size();
            bytewise.feed(std::string_view(&c, 1), now, keys_bytewise);
            // Outside a sequence, printable ASCII is its own key and either line end is CR.
            if (ground && byte >= 0x20 && byte < 0x7F)
                require(keys_bytewise.size() == mark + 1 && keys_bytewise.back() == c);
            if (ground && (byte == '\r' || byte == '\n'))
                require(keys_bytewise.size() == mark + 1 && keys_bytewise.back() == '\r');
        }
        require(keys_whole == keys_bytewise);
        require(whole.pending() == bytewise.pending());
    }
    const std::int64_t later = now + host::KeyDecoder::escape_wait_ms;
    whole.flush_pending(later, keys_whole);
    require(!whole.pending());
    require_whole_keys(keys_whole);
    return 0;
}
