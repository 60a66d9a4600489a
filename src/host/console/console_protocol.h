#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/hardware/display.h"

namespace host {

// The messages between a door and a console attached to it over the door's console socket. Each is
// one type byte, its payload's length (16 bits, low byte first) and the payload.
enum class ConsoleMessage : std::uint8_t {
    // From the console.
    attach = 'a',    // payload: the attaching program's process id (32 bits); nothing rides along
    query = 'q',     // no payload: the door answers with `facts` and hangs up
    keys = 'k',      // payload: PC keys (an extended key as 0 and its scan code)
    suspended = 's', // no payload: the console has given its terminal to the door's shell
    lent = 't',      // no payload: the terminal for the shell rides along (SCM_RIGHTS)
    not_lent = 'n',  // payload: why the console lends no terminal, in words
    // From the door.
    accepted = 'A', // no payload: the console is the door's local screen and keyboard now
    refused = 'R',  // payload: why, in words
    facts = 'F',    // payload: DoorFacts (encode_facts)
    frame = 'V',    // payload: a whole screen (encode_frame)
    changes = 'D',  // payload: what changed since the last screen sent (encode_changes)
    beep = 'B',     // no payload
    lend = 'T',     // no payload: the sysop asked for a shell; the console answers lent or not_lent
    suspend = 'S',  // no payload: a shell is about to run on the console's terminal
    resume = 'C',   // no payload: the shell has ended, the terminal is the console's again
};

// A message's type and payload, once read whole.
struct ConsoleRecord {
    ConsoleMessage type{};
    std::string payload;
};

std::string encode_message(ConsoleMessage type, std::string_view payload = {});

// The largest payload of any message: a 50-row screen and its header.
inline constexpr std::size_t max_console_payload = 8 + 80 * 50 * 2;

// Cuts bytes from the socket into messages. Does no I/O. A message of a type the reader does not
// take, or longer than it takes, makes the stream malformed for good: whoever sent it is dropped.
class ConsoleReader {
public:
    enum class Side { door, console };
    explicit ConsoleReader(Side side) : m_side(side) {}
    // Takes the bytes and appends every message they complete; false once the stream is malformed.
    bool feed(std::string_view bytes, std::vector<ConsoleRecord>& records);
    bool malformed() const { return m_malformed; }

private:
    bool acceptable(ConsoleMessage type, std::size_t length) const;

    Side m_side;
    std::string m_buffer;
    bool m_malformed = false;
};

// What the door tells `ecla --nodes`.
struct DoorFacts {
    int node = 0;       // 0 until the door knows its call
    std::string caller; // code page 437; empty until the door knows its call
    int port = 0;       // COM port of the call, 1-based; 0 for a local call
    std::optional<int> minutes_left;
    std::int64_t seconds_in_door = 0;
    int console_pid = 0; // the attached console's process, 0 when none
    std::string state;   // what the door does before it has its call ("waiting on 127.0.0.1:2323"), or empty
};

std::string encode_facts(const DoorFacts& facts);
std::optional<DoorFacts> decode_facts(std::string_view payload);

// A screen as sent to a console: columns, rows, cursor column, cursor row, cursor shown, then the cells.
std::string encode_frame(const pc::Frame& frame);
// The frame, or nothing when the payload is no 80-column screen of 25, 43 or 50 rows.
std::optional<pc::Frame> decode_frame(std::string_view payload);

// What turns `before` into `after` (the same shape): the cursor, then runs of cells, each its first
// cell's index and its length (16 bits each) and the cells.
std::string encode_changes(const pc::Frame& before, const pc::Frame& after);
// Applies changes to `frame`; false, with `frame` unchanged, when they do not fit it.
bool apply_changes(pc::Frame& frame, std::string_view payload);

} // namespace host
