/*
 * Checks the messages that pass between a door and a console watching it. The first part feeds
 * byte streams to the door's ConsoleReader and compares the messages read and the verdict on the
 * stream. The rest takes screens, screen changes and door facts through their encode and decode
 * functions and expects the same values back. Damaged payloads must be refused, and a refused
 * change must leave the screen as it was.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/console/console_protocol.h"

namespace {

using host::ConsoleMessage;
using host::ConsoleReader;
using host::ConsoleRecord;

std::string message(ConsoleMessage type, const std::string& payload = {})
{
    return host::encode_message(type, payload);
}

// One byte stream as the door receives it. A malformed stream may still have records: the messages
// ahead of the fault count.
struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<std::pair<ConsoleMessage, std::string>> records; // the messages read before any fault
    bool malformed;
};

std::ostream& operator<<(std::ostream& out, const ReaderCase& c) { return out << c.name; }

class DoorSideReader : public testing::TestWithParam<ReaderCase> {};

// Turns records into plain pairs, which can be compared with the expected list in one step.
std::vector<std::pair<ConsoleMessage, std::string>> flat(const std::vector<ConsoleRecord>& records)
{
    std::vector<std::pair<ConsoleMessage, std::string>> out;
    for (const ConsoleRecord& r : records) out.emplace_back(r.type, r.payload);
    return out;
}

// Whole or a byte at a time, the door reads the same messages and finds the same fault.
TEST_P(DoorSideReader, ReadsTheMessagesAndRefusesTheRest)
{
    const ReaderCase& c = GetParam();
    ConsoleReader whole(ConsoleReader::Side::door);
    std::vector<ConsoleRecord> whole_records;
    // The return value of feed tells whether the stream is still good, yet the records before a
    // fault have already been added to the list.
    EXPECT_EQ(whole.feed(c.bytes, whole_records), !c.malformed);
    EXPECT_EQ(flat(whole_records), c.records);

    ConsoleReader bytewise(ConsoleReader::Side::door);
    std::vector<ConsoleRecord> bytewise_records;
    // The results of the single calls are ignored, because the fault stays on record and
    // malformed() is asked after the last byte.
    for (char byte : c.bytes) bytewise.feed(std::string_view(&byte, 1), bytewise_records);
    EXPECT_EQ(bytewise.malformed(), c.malformed);
    EXPECT_EQ(flat(bytewise_records), c.records);
    // A malformed stream stays so: nothing after the fault is read as a message.
    if (c.malformed) {
        EXPECT_FALSE(bytewise.feed(message(ConsoleMessage::query), bytewise_records));
    }
}

// The process number as four bytes, low byte first: 0x04D2 is 1234. The length has to be given, or
// the string would end at the first zero byte.
const std::string pid_1234("\xD2\x04\x00\x00", 4);

// A message is a type letter, a two-byte length with the low byte first, and the payload. The
// bytes 01 01 thus announce 257 keys, which is too many. A message cut short is no fault, as the
// rest may still come, but a bad type or length is one at once: huge_length has no payload at all.
// Messages that only a door sends, such as frame, are refused on the door's side.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorSideReader,
    testing::Values(
        ReaderCase{"attach_then_keys",
                   message(ConsoleMessage::attach, pid_1234) + message(ConsoleMessage::keys, std::string("a\0\x2E", 3)),
                   {{ConsoleMessage::attach, pid_1234}, {ConsoleMessage::keys, std::string("a\0\x2E", 3)}},
                   false},
        ReaderCase{"query", message(ConsoleMessage::query), {{ConsoleMessage::query, ""}}, false},
        ReaderCase{"unfinished_message_waits", message(ConsoleMessage::keys, "abc").substr(0, 4), {}, false},
        ReaderCase{"unknown_type", std::string("z\0\0", 3), {}, true},
        ReaderCase{"a_door_message_from_a_console",
                   message(ConsoleMessage::keys, "x") + message(ConsoleMessage::frame, "whatever"),
                   {{ConsoleMessage::keys, "x"}},
                   true},
        ReaderCase{"empty_keys", std::string("k\0\0", 3), {}, true},
        ReaderCase{"too_many_keys", "k\x01\x01" + std::string(257, 'a'), {}, true},
        ReaderCase{"huge_length", std::string("k\xFF\xFF", 3), {}, true},
        ReaderCase{"attach_without_its_pid", std::string("a\x02\x00xy", 5), {}, true},
        ReaderCase{"query_with_a_payload", std::string("q\x01\x00x", 4), {}, true},
        ReaderCase{"terminal_lent_or_not",
                   message(ConsoleMessage::lent) + message(ConsoleMessage::not_lent, "root lends no terminal"),
                   {{ConsoleMessage::lent, ""}, {ConsoleMessage::not_lent, "root lends no terminal"}},
                   false},
        ReaderCase{"lent_with_a_payload", std::string("t\x01\x00x", 4), {}, true},
        ReaderCase{"a_door_asking_the_door_to_lend", message(ConsoleMessage::lend), {}, true}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

pc::Frame sample_frame(int rows)
{
    pc::Frame frame;
    frame.rows = rows;
    // Two bytes for each cell, so 80 columns by 25 rows make 4000 bytes.
    frame.cells.resize(static_cast<std::size_t>(frame.columns * rows * 2));
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so bytes that
    // were shifted or swapped with a neighbour show up in the comparison.
    for (std::size_t i = 0; i < frame.cells.size(); ++i) frame.cells[i] = static_cast<std::uint8_t>(i * 7);
    // The cursor sits in the last cell of the screen, the far end of its range for each height.
    frame.cursor_column = 79;
    frame.cursor_row = rows - 1;
    frame.cursor_visible = false;
    return frame;
}

TEST(ConsoleFrames, EveryScreenHeightGoesThroughWholeAndOthersAreRefused)
{
    for (int rows : {25, 43, 50}) {
        const pc::Frame frame = sample_frame(rows);
        const std::string payload = host::encode_frame(frame);
        ASSERT_LE(payload.size(), host::max_console_payload) << rows;
        const auto decoded = host::decode_frame(payload);
        ASSERT_TRUE(decoded) << rows;
        EXPECT_EQ(*decoded, frame) << rows;
        // The console reads it from the wire as one message.
        ConsoleReader reader(ConsoleReader::Side::console);
        std::vector<ConsoleRecord> records;
        ASSERT_TRUE(reader.feed(host::encode_message(ConsoleMessage::frame, payload), records)) << rows;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].payload, payload);
    }
    // The first two payload bytes are the columns and the rows. Each check spoils one thing, and
    // the rows are set back to 25 before the columns are changed, so that only the columns are
    // wrong then.
    std::string payload = host::encode_frame(sample_frame(25));
    EXPECT_FALSE(host::decode_frame(payload.substr(0, payload.size() - 1))) << "a cell short";
    payload[1] = 30;
    EXPECT_FALSE(host::decode_frame(payload)) << "30 rows";
    payload[1] = 25;
    payload[0] = 40;
    EXPECT_FALSE(host::decode_frame(payload)) << "40 columns";
    EXPECT_FALSE(host::decode_frame(""));
}

// Changes carry the second screen over the first, however the edits fall; what does not fit the
// screen it is applied to leaves that screen as it was.
TEST(ConsoleChanges, TurnOneScreenIntoTheNextAndNothingElse)
{
    // The edits are byte positions, two to a cell: 10 and 11 share cell 5, while 13 and 16 fall in
    // cells 6 and 8. Position 3999 is the last byte of the screen, and the empty list changes the
    // cursor only.
    const pc::Frame before = sample_frame(25);
    const std::vector<std::vector<std::size_t>> edits = {
        {}, {0}, {3999}, {10, 11, 13, 16}, {100, 1000, 2000, 3998}, {1, 3, 5, 7, 9, 11, 13}};
    for (const auto& bytes : edits) {
        pc::Frame after = before;
        for (std::size_t byte : bytes) after.cells[byte] = static_cast<std::uint8_t>(after.cells[byte] + 1);
        after.cursor_column = 5;
        after.cursor_row = 7;
        after.cursor_visible = true;
        const std::string changes = host::encode_changes(before, after);
        // Three bytes carry the cursor, and a run costs four for its start and length plus two for
        // each cell. One run per changed byte would thus cost six, so the limit for {0} is 9
        // bytes, and for no edits it is 3.
        EXPECT_LE(changes.size(), 3 + bytes.size() * 6) << testing::PrintToString(bytes);
        pc::Frame shown = before;
        ASSERT_TRUE(host::apply_changes(shown, changes)) << testing::PrintToString(bytes);
        EXPECT_EQ(shown, after) << testing::PrintToString(bytes);
    }
    // Clearing everything changes every cell, since no cell of the sample has zero in both bytes.
    // This makes the changes as large as they get in cells.
    pc::Frame whole = sample_frame(25);
    whole.cells.assign(whole.cells.size(), 0);
    pc::Frame shown = before;
    ASSERT_TRUE(host::apply_changes(shown, host::encode_changes(before, whole)));
    EXPECT_EQ(shown, whole);

    // A valid cursor part: column 1, row 2, visible. The longer misfits start with it, so their
    // fault lies in the runs alone.
    const std::string header("\x01\x02\x01", 3);
    const std::vector<std::string> misfits = {std::string("\x01\x02", 2),                    // no cursor
                                              header + std::string("\xA0\x0F\x01\x00xy", 6), // cell 4000 of 2000
                                              header + std::string("\x00\x00\x00\x00", 4),   // an empty run
                                              header +
                                                  std::string("\x00\x00\x02\x00xy", 6), // a run longer than its cells
                                              header + std::string("\x00\x00", 2)};     // half a run header
    for (const std::string& bad : misfits) {
        shown = before;
        EXPECT_FALSE(host::apply_changes(shown, bad)) << testing::PrintToString(bad);
        // The cursor counts too: the header's column 1 and row 2 must not reach the screen when a
        // later run is refused.
        EXPECT_EQ(shown, before);
    }
}

TEST(ConsoleFacts, GoThroughWithOrWithoutTheMinutes)
{
    host::DoorFacts facts;
    facts.node = 12;
    // The byte 0x85 is outside ASCII and must come through unchanged; the blank after it also ends
    // the hex escape.
    facts.caller = "JEAN \x85 DUPONT";
    facts.port = 2;
    // Minutes may be negative, so the sign has to survive the encoding.
    facts.minutes_left = -3;
    facts.seconds_in_door = 754;
    facts.console_pid = 4321;
    auto decoded = host::decode_facts(host::encode_facts(facts));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->node, 12);
    EXPECT_EQ(decoded->caller, facts.caller);
    EXPECT_EQ(decoded->port, 2);
    EXPECT_EQ(decoded->minutes_left, -3);
    EXPECT_EQ(decoded->seconds_in_door, 754);
    EXPECT_EQ(decoded->console_pid, 4321);
    // No minutes is a state of its own and must not come back as 0.
    facts.minutes_left.reset();
    decoded = host::decode_facts(host::encode_facts(facts));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->minutes_left);
    EXPECT_TRUE(decoded->state.empty());
    EXPECT_FALSE(host::decode_facts("short"));
}

// A door still waiting for its call says what it waits on; the caller's name and the state come
// apart again, and a state longer than what follows it is no answer.
TEST(ConsoleFacts, CarryTheDoorsStateBesideTheCaller)
{
    host::DoorFacts facts;
    facts.port = 1;
    facts.caller = "ANNE";
    facts.state = "waiting on 127.0.0.1:2323";
    auto decoded = host::decode_facts(host::encode_facts(facts));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->caller, "ANNE");
    EXPECT_EQ(decoded->state, facts.state);
    // With no caller the state must still come back as the state and not move into the name.
    facts.caller.clear();
    decoded = host::decode_facts(host::encode_facts(facts));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->caller, "");
    EXPECT_EQ(decoded->state, facts.state);
    std::string lying = host::encode_facts(facts);
    // Byte 20 holds the length of the state. The size of the whole payload is too much for it,
    // because the bytes in front of the state are counted in as well.
    lying[20] = static_cast<char>(lying.size()); // more state than the payload holds
    EXPECT_FALSE(host::decode_facts(lying));
}

} // namespace
