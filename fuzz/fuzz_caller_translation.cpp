// Input: one flag byte (bit 0: UTF-8 line, bit 1: DEL kept as it is, bits 2-7: where the rest is
// split into reads), then the bytes. Both ways of the caller's translation are run on them, whole
// and split; each must give the same either way, and what the door sends must be well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/lines/caller_translation.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

std::string typed(const std::uint8_t* data, std::size_t size, bool utf8, bool del_as_backspace, std::size_t split)
{
    host::CallerInput input(del_as_backspace);
    input.set_utf8(utf8);
    std::string out;
    if (split == 0 || split >= size) {
        input.take(data, size, out);
    } else {
        for (std::size_t at = 0; at < size; at += split) input.take(data + at, std::min(split, size - at), out);
    }
    return out;
}

std::string sent(const std::uint8_t* data, std::size_t size, std::size_t split)
{
    host::CallerOutput output;
    std::string wire;
    if (split == 0 || split >= size) {
        output.give(data, size, wire);
    } else {
        for (std::size_t at = 0; at < size; at += split) output.give(data + at, std::min(split, size - at), wire);
    }
    return wire;
}

// Well-formed UTF-8 in shortest form, no surrogates.
bool valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = c << 6 | (next & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const bool utf8 = (data[0] & 1) != 0;
    const bool del_as_backspace = (data[0] & 2) == 0;
    const std::size_t split = data[0] >> 2;
    const std::uint8_t* bytes = data + 1;
    const std::size_t n = size - 1;

    // What the caller types: never more bytes than came, the same however it was split, no line
    // feed left, and no DEL where it means Backspace.
    const std::string whole = typed(bytes, n, utf8, del_as_backspace, 0);
    require(whole.size() <= n);
    require(whole == typed(bytes, n, utf8, del_as_backspace, split));
    require(whole == typed(bytes, n, utf8, del_as_backspace, 1));
    require(whole.find('\n') == std::string::npos);
    if (del_as_backspace) require(whole.find('\x7F') == std::string::npos);

    // What the door sends: well-formed UTF-8, the same however it was split, and no control a
    // terminal acts on except the ones the door means.
    const std::string wire = sent(bytes, n, 0);
    require(wire == sent(bytes, n, split));
    require(valid_utf8(wire));
    for (const char c : wire) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20) require(b == 0 || b == 7 || b == 8 || b == 9 || b == 10 || b == 13 || b == 27);
        require(b != 0x7F);
    }

    // Text comes back as it went: code page 437 text out as UTF-8, typed back, is the same bytes.
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        if (bytes[i] >= 0x20 && bytes[i] != 0x7F) text.push_back(static_cast<char>(bytes[i]));
    const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::string out = sent(t, text.size(), 0);
    const std::string back = typed(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), true, true, 0);
    require(back == text);
    return 0;
}
