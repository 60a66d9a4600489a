// Input: what a console sends a door, cut into chunks: each chunk is a length byte (0-31 after
// masking) and that many bytes. The door's reader must take every message a whole read takes,
// in the same order, whatever the cuts; only messages a console may send, within their lengths,
// come out; once the stream is malformed nothing more does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/console/console_protocol.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

bool console_message(const host::ConsoleRecord& record)
{
    switch (record.type) {
    case host::ConsoleMessage::attach: return record.payload.size() == 4;
    case host::ConsoleMessage::query:
    case host::ConsoleMessage::suspended:
    case host::ConsoleMessage::lent: return record.payload.empty();
    case host::ConsoleMessage::not_lent: return record.payload.size() <= 256;
    case host::ConsoleMessage::keys: return !record.payload.empty() && record.payload.size() <= 256;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    host::ConsoleReader whole(host::ConsoleReader::Side::door);
    std::vector<host::ConsoleRecord> whole_records;
    std::string stream;
    host::ConsoleReader cut(host::ConsoleReader::Side::door);
    std::vector<host::ConsoleRecord> cut_records;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t wanted = data[at++] & 0x1F;
        const std::size_t length = std::min(wanted, size - at);
        const std::string_view chunk = all.substr(at, length);
        at += length;
        stream.append(chunk);
        const std::size_t before = cut_records.size();
        const bool was_malformed = cut.malformed();
        const bool ok = cut.feed(chunk, cut_records);
        require(ok == !cut.malformed());
        if (was_malformed) require(cut_records.size() == before);
    }
    whole.feed(stream, whole_records);
    require(whole.malformed() == cut.malformed());
    require(whole_records.size() == cut_records.size());
    for (std::size_t i = 0; i < whole_records.size(); ++i) {
        require(whole_records[i].type == cut_records[i].type && whole_records[i].payload == cut_records[i].payload);
        require(console_message(whole_records[i]));
    }
    return 0;
}
