/*
 * Turns a group of file changes into one checksummed byte string and back. Encoding builds the
 * body first, because the header in front of it holds the body's length and CRC-32. Decoding
 * checks the mark, length and checksum before a Reader takes the fields apart, so a torn record is
 * turned away before its fields are read. decode_intent_record adds a check of the file names to
 * decode_intent_layout, which takes any name.
 */
#include "pc/node_files/intent_record.h"

#include <array>

namespace pc {

namespace {

constexpr std::string_view mark = "ECLAINT1";
// The 8-byte mark and two 4-byte numbers.
constexpr std::size_t head_size = 16;

// Lowest byte first, whatever the machine's own order: 300 in 4 bytes is 2C 01 00 00.
void put_number(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_text(std::string& out, std::string_view text)
{
    put_number(out, text.size(), 4);
    out += text;
}

// Reads the body's fields in turn; any read past its end spoils the reader.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    bool at_end() const { return m_bytes.empty(); }
    std::uint64_t number(int bytes)
    {
        // A spoiled reader has no bytes left, so later reads fail too and a caller can read
        // several fields before asking ok() once.
        if (m_bytes.size() < static_cast<std::size_t>(bytes)) return spoil();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(bytes); ++i)
            value |= std::uint64_t{static_cast<unsigned char>(m_bytes[i])} << (8 * i);
        m_bytes.remove_prefix(static_cast<std::size_t>(bytes));
        return value;
    }
    std::string text()
    {
        const std::uint64_t size = number(4);
        if (!m_ok || size > m_bytes.size()) return spoil(), std::string{};
        std::string out(m_bytes.substr(0, size));
        m_bytes.remove_prefix(size);
        return out;
    }

private:
    std::uint64_t spoil()
    {
        m_ok = false;
        m_bytes = {};
        return 0;
    }
    std::string_view m_bytes;
    bool m_ok = true;
};

// A name of a file in the record's own directory.
bool plain_name(std::string_view name)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the null byte in the set; as a plain C string the set would end before
    // it.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\\0"sv) == std::string_view::npos;
}

} // namespace

std::uint32_t crc32(std::string_view bytes)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string encode_intent_record(const IntentRecord& record)
{
    std::string body;
    for (const auto& r : record.rewrites) {
        body += 'R';
        put_text(body, r.name);
        put_text(body, r.text);
    }
    for (const auto& a : record.appends) {
        body += 'A';
        put_text(body, a.name);
        // A size of -1 is written as eight FF bytes and becomes -1 again in decoding.
        put_number(body, static_cast<std::uint64_t>(a.size_before), 8);
        put_text(body, a.entry);
    }
    std::string out(mark);
    put_number(out, body.size(), 4);
    put_number(out, crc32(body), 4);
    return out + body;
}

std::optional<IntentRecord> decode_intent_record(std::string_view bytes)
{
    std::optional<IntentRecord> record = decode_intent_layout(bytes);
    if (!record) return record;
    for (const auto& r : record->rewrites)
        if (!plain_name(r.name)) return std::nullopt;
    for (const auto& a : record->appends)
        if (!plain_name(a.name)) return std::nullopt;
    return record;
}

std::optional<IntentRecord> decode_intent_layout(std::string_view bytes)
{
    if (bytes.size() < head_size || bytes.substr(0, mark.size()) != mark) return std::nullopt;
    Reader head(bytes.substr(mark.size(), head_size - mark.size()));
    const std::uint64_t length = head.number(4);
    const std::uint64_t checksum = head.number(4);
    const std::string_view body = bytes.substr(head_size);
    // The length must match exactly, so extra bytes after the body refuse the record just as
    // missing ones do.
    if (body.size() != length || crc32(body) != checksum) return std::nullopt;
    IntentRecord record;
    Reader in(body);
    while (in.ok() && !in.at_end()) {
        const auto kind = static_cast<char>(in.number(1));
        // A rewrite after an append is refused: two separate lists could not keep that order.
        if (kind == 'R' && record.appends.empty()) {
            IntentRecord::Rewrite r;
            r.name = in.text();
            r.text = in.text();
            record.rewrites.push_back(std::move(r));
        } else if (kind == 'A') {
            IntentRecord::Append a;
            a.name = in.text();
            a.size_before = static_cast<std::int64_t>(in.number(8));
            a.entry = in.text();
            if (a.size_before < -1) return std::nullopt;
            record.appends.push_back(std::move(a));
        } else {
            return std::nullopt;
        }
    }
    // A field that ran past the end also stops the loop, with a half-read change already in the
    // record, so the whole record is dropped here.
    if (!in.ok()) return std::nullopt;
    return record;
}

} // namespace pc
