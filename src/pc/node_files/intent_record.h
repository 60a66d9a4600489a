#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

// What a group of file changes is about to write, kept on disk while they are made (see
// file_changes.h). The layout, all numbers little-endian:
//   "ECLAINT1"              8 bytes, the record's mark and version
//   body length             4 bytes
//   CRC-32 of the body      4 bytes (the polynomial of zlib and PNG)
//   body                    the changes, each one:
//     'R', name, text                        a file rewritten with `text`
//     'A', name, size before (8 bytes), entry an entry appended to a file of `size before` bytes
//   where a name, a text or an entry is a 4-byte length and its bytes.
// A record cut short or changed anywhere fails its length or its checksum and is no record.
struct IntentRecord {
    struct Rewrite {
        std::string name;
        std::string text;
        bool operator==(const Rewrite&) const = default;
    };
    struct Append {
        std::string name;
        std::int64_t size_before = -1; // -1: the file was not there, so nothing is appended
        std::string entry;
        bool operator==(const Append&) const = default;
    };
    std::vector<Rewrite> rewrites; // made in this order
    std::vector<Append> appends;   // made in this order after the rewrites, each only when the one before went in
    bool operator==(const IntentRecord&) const = default;
};

// The largest record read back: far more than four message files of three lines need.
inline constexpr std::size_t intent_record_limit = 1 << 20;

std::string encode_intent_record(const IntentRecord& record);
// The record `bytes` hold, or nothing when they are not a whole record of this layout (or name a
// file outside the directory).
std::optional<IntentRecord> decode_intent_record(std::string_view bytes);
// The record `bytes` hold when they are a whole record of this layout, whatever files it names.
std::optional<IntentRecord> decode_intent_layout(std::string_view bytes);

std::uint32_t crc32(std::string_view bytes);

} // namespace pc
