/*
 * Runs the voice unit's start-up against a simulated card and checks the driver calls, the heap,
 * the screen and the exit chain it leaves behind. Each test writes a made-up clip library and
 * driver file into the test PC's directory, runs the start-up, and then reads the global
 * voice_state and the card's call log, which both outlast the run. The exit procedures write the
 * number of calls seen so far into exit_events, and this shows at which point of the chain the
 * terminate call was made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pc/dos/interrupts.h"
#include "pc/hardware/voice_card.h"
#include "pc/machine/machine.h"
#include "test_pc.h"
#include "voice/voice.h"
#include "voice/voice_driver.h"

using ecla::voice_state;
using testing_pc::TestPc;

namespace {

// Has to equal the heap size of a default MachineSettings, because tests that leave the settings
// alone compare heap_free() with it.
constexpr std::uint32_t default_heap = 320 * 1024;
constexpr std::size_t driver_size = 500; // not a multiple of 16, so the block after it starts mid-paragraph

// The size a heap block really takes, a multiple of 8: the driver's 500 + 16 bytes become 520, and
// 0 stays 0.
std::uint32_t rounded(std::uint32_t size) { return (size + 7) / 8 * 8; }

// A directory entry's size, given by entry number (1 to 255).
using ClipSizes = std::vector<std::pair<int, std::int32_t>>;

// GWTERM.VOC: the directory (every byte but the sizes set to 7Fh, so a misplaced read shows) and `tail` more bytes.
std::string library(const ClipSizes& sizes, std::size_t length = ecla::voice_directory_size)
{
    // Built at full directory length even for a shorter file, so the writes below stay inside the
    // string; the resize at the end cuts it.
    std::string bytes(std::max(length, ecla::voice_directory_size), '\x7F');
    // An entry is 39 bytes long with its size in bytes 34 to 37. Clearing these makes each entry
    // that a test doesn't list count as size 0.
    for (std::size_t k = 0; k < ecla::voice_clip_count; ++k)
        for (std::size_t i = 34; i < 38; ++i) bytes[k * 39 + i] = '\0';
    for (auto [entry, size] : sizes) {
        // Unsigned, so that the shifts put out a negative size as its two's complement, low byte
        // first: 10000 is stored as 10 27 00 00, -20 as EC FF FF FF.
        const auto value = static_cast<std::uint32_t>(size);
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(entry - 1) * 39 + 34 + static_cast<std::size_t>(i)] =
                static_cast<char>(value >> (8 * i));
    }
    bytes.resize(length);
    return bytes;
}

// Exit procedures standing in for the run-time's (installed before the voice unit) and the door's
// (installed after it), each noting how many driver calls the card had seen when it ran.
std::vector<std::string> exit_events;
// The procedure that was installed when the door put in its own. It is a global because door_exit
// takes no arguments and has to find it when the program ends.
pc::ExitProcedure door_previous_exit = nullptr;

// Gives "0" before the first driver call, later the count and the latest function number, such as
// "3 last 5".
std::string calls_seen()
{
    const auto& calls = pc::machine().hardware().voice_card()->calls();
    return std::to_string(calls.size()) + (calls.empty() ? "" : " last " + std::to_string(calls.back().function));
}
void earlier_exit() { exit_events.push_back("earlier: " + calls_seen()); }
void door_exit()
{
    exit_events.push_back("door: " + calls_seen());
    // Hands the chain on to the voice unit's procedure. Without this line neither that one nor
    // earlier_exit would run after the door's.
    pc::set_exit_procedure(door_previous_exit);
}

class Voice : public ::testing::Test {
protected:
    // Replaces the PC that SetUp made. A test with its own settings must call this before it
    // writes files, since they go into the current test_pc's directory.
    void make_pc(pc::MachineSettings settings = {})
    {
        test_pc = std::make_unique<TestPc>(std::move(settings));
        exit_events.clear();
    }
    void SetUp() override { make_pc(); }

    void write_library(const ClipSizes& sizes, std::size_t length = ecla::voice_directory_size)
    {
        test_pc->write_file("GWTERM.VOC", library(sizes, length));
    }
    void write_driver() { test_pc->write_file("CT-VOICE.DRV", pc::voice_driver_file(driver_size)); }

    // Program start and door start-up as the door runs them: the run-time's exit procedure, the
    // voice unit's start-up step, the door's exit procedure, then voice_start with the door's arguments.
    [[nodiscard]] testing_pc::RunEnd start(std::uint32_t taken_before = 0)
    {
        return test_pc->run_code([taken_before] {
            pc::set_exit_procedure(earlier_exit);
            ecla::voice_unit_init();
            // Shifts the addresses of all blocks that voice_start takes; the alignment tests
            // depend on it.
            if (taken_before != 0) pc::machine().dos().heap().get_mem(taken_before);
            // Read after voice_unit_init, so that it holds the procedure the voice unit installed
            // and door_exit can pass control to it.
            door_previous_exit = pc::exit_procedure();
            pc::set_exit_procedure(door_exit);
            ecla::voice_start(0, 64000);
        });
    }

    const std::vector<pc::VoiceCardCall>& calls() const { return test_pc->machine.hardware().voice_card()->calls(); }
    std::vector<std::uint16_t> functions() const
    {
        std::vector<std::uint16_t> out;
        for (const auto& c : calls()) out.push_back(c.function);
        return out;
    }
    std::uint32_t heap_free() const { return test_pc->machine.dos().heap().mem_avail(); }
    // The exit chain ran through to the run-time's procedure, after the door's.
    void expect_chain_completed(const std::string& calls_at_door_exit, const std::string& calls_at_end)
    {
        EXPECT_EQ(exit_events, (std::vector<std::string>{"door: " + calls_at_door_exit, "earlier: " + calls_at_end}));
    }

    std::unique_ptr<TestPc> test_pc;
};

TEST_F(Voice, WithoutTheLibraryNothingHappensAndTheDriverIsNotLoaded)
{
    write_driver();
    EXPECT_EQ(start(), testing_pc::RunEnd::returned());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(voice_state.driver_image.is_null());
    EXPECT_FALSE(voice_state.voice_ready);
    // The whole heap is still free, so the missing library is noticed before any block is taken.
    EXPECT_EQ(heap_free(), default_heap);
    EXPECT_EQ(test_pc->screen().find_first_not_of('\n'), std::string::npos) << test_pc->screen();
    // With no driver initialised, the voice unit's exit procedure must not make a terminate call
    // either.
    expect_chain_completed("0", "0");
}

TEST_F(Voice, ALibraryShorterThanItsDirectoryIsADiskReadError)
{
    // One byte short of the directory, the smallest shortage that must still count as a failed
    // read.
    write_library({{1, 100}}, ecla::voice_directory_size - 1);
    write_driver();
    EXPECT_EQ(start(), testing_pc::RunEnd::halted(100));
    EXPECT_EQ(test_pc->machine.dos().program().runtime_error, 100);
    EXPECT_NE(test_pc->screen().find("Runtime error 100"), std::string::npos) << test_pc->screen();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(voice_state.driver_image.is_null());
    EXPECT_EQ(heap_free(), default_heap);
    expect_chain_completed("0", "0");
}

TEST_F(Voice, AMissingDriverIsReportedAndEndsTheProgramWithCodeZero)
{
    write_library({{1, 1000}});
    EXPECT_EQ(start(), testing_pc::RunEnd::halted(0));
    EXPECT_EQ(test_pc->row(1).substr(0, 24), "CT-VOICE.DRV not found. ");
    // The search starts at the first line break, so it covers all the rows below the message.
    EXPECT_EQ(test_pc->screen().find_first_not_of('\n', test_pc->screen().find('\n')), std::string::npos)
        << test_pc->screen();
    // Rows count from 0 here: the message is in row 0, row 1 stays empty and the cursor waits in
    // row 2.
    EXPECT_EQ(test_pc->machine.dos().crt().cursor_row, 2) << "an empty line follows the message";
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(heap_free(), default_heap - 2 * 1000) << "only the two early clip blocks were taken";
    expect_chain_completed("0", "0");
}

// The result is the text given to MachineSettings::voice_result, either a word or a number; the
// message is all that row 1 may show.
struct FailureCase {
    std::string name;
    std::string result;
    std::string message;
};
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class VoiceInitFailure : public Voice, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VoiceInitFailure, IsReportedEndsWithCodeZeroAndNeverTerminatesTheDriver)
{
    pc::MachineSettings settings;
    settings.voice_result = GetParam().result;
    make_pc(settings);
    write_library({{3, 2000}});
    write_driver();
    EXPECT_EQ(start(), testing_pc::RunEnd::halted(0));
    const std::string& message = GetParam().message;
    EXPECT_EQ(test_pc->row(1), message + std::string(80 - message.size(), ' '));
    EXPECT_EQ(test_pc->row(2), std::string(80, ' '));
    EXPECT_EQ(test_pc->machine.dos().crt().cursor_row, 2) << "an empty line follows the message";
    // Function 3 reports the failure, so neither the status call 5 nor the terminate call 9 may
    // follow, not even from the exit chain.
    EXPECT_EQ(functions(), (std::vector<std::uint16_t>{2, 3}));
    EXPECT_FALSE(voice_state.voice_ready);
    EXPECT_FALSE(voice_state.work_block_present);
    expect_chain_completed("2 last 3", "2 last 3");
}

INSTANTIATE_TEST_SUITE_P(Results, VoiceInitFailure,
                         ::testing::Values(FailureCase{"card", "card", "Driver Init Error: Voice card fails"},
                                           FailureCase{"io", "2", "Driver Init Error: I/O read/write fails"},
                                           FailureCase{"dma", "dma", "Driver Init Error: Interrupt for DMA fails"}),
                         [](const auto& info) { return info.param.name; });

class VoiceInitReady : public Voice, public ::testing::WithParamInterface<std::string> {};

// Runs with "ok" and with the result "4", which must also count as ready. The steps of start() are
// written out here because the status word is filled between them and the checks belong inside the
// run.
TEST_P(VoiceInitReady, GoesOnToTheStatusWordAndTerminatesAfterTheDoorsExitProcedure)
{
    pc::MachineSettings settings;
    settings.voice_result = GetParam();
    make_pc(settings);
    write_library({{1, 10000}});
    write_driver();
    const std::string screen_before = test_pc->screen();
    EXPECT_EQ(test_pc->run_code([] {
        pc::set_exit_procedure(earlier_exit);
        ecla::voice_unit_init();
        // Filled with ones before voice_start, so the zero read afterwards must have been stored
        // during the start-up.
        pc::machine().hardware().memory().write16(voice_state.driver_status.linear(), 0xFFFF);
        door_previous_exit = pc::exit_procedure();
        pc::set_exit_procedure(door_exit);
        ecla::voice_start(0, 64000);
        EXPECT_TRUE(voice_state.voice_ready);
        EXPECT_EQ(ecla::voice_driver_status(), 0);
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(test_pc->screen(), screen_before) << "a ready card says nothing";

    // Functions 2, 3 and 5 come from voice_start, 9 from the exit chain. This is an ASSERT because
    // the loop below relies on the order, taking index 2 as the status call.
    ASSERT_EQ(functions(), (std::vector<std::uint16_t>{2, 3, 5, 9}));
    EXPECT_LT(voice_state.driver_status.linear() + 2, pc::DosState::heap_start)
        << "a program variable, not a heap block";
    for (std::size_t i = 0; i < calls().size(); ++i) {
        const pc::Registers& r = calls()[i].registers;
        const bool is_status = i == 2;
        EXPECT_EQ(r.ax, i == 0 ? 7 : 0) << "call " << i;
        EXPECT_EQ(r.cx, 0) << "call " << i;
        EXPECT_EQ(r.dx, 0) << "call " << i;
        EXPECT_EQ(r.si, 0) << "call " << i;
        // Only the status call gets a pointer, the far address of driver_status in ES:DI; in the
        // other calls both registers must be 0.
        EXPECT_EQ(r.di, is_status ? voice_state.driver_status.offset : 0) << "call " << i;
        EXPECT_EQ(r.es, is_status ? voice_state.driver_status.segment : 0) << "call " << i;
    }
    EXPECT_EQ(voice_state.driver_result, 0) << "the terminate call's result";
    // The door's procedure sees three calls and the earlier one four, so the terminate call was
    // made between them, by the voice unit's own exit procedure.
    expect_chain_completed("3 last 5", "4 last 9");
}

INSTANTIATE_TEST_SUITE_P(Results, VoiceInitReady, ::testing::Values("ok", "4"), [](const auto& info) {
    return info.param == "ok" ? std::string("ok") : "result_" + info.param;
});

// The directory and heap size go in; the largest clip size, whether the work block fitted, and the
// number of cache blocks must come out. largest_clip has 16 bits, so a size of 70000 is expected
// as 65535.
struct CacheCase {
    std::string name;
    ClipSizes sizes;
    std::uint32_t heap_size;
    std::uint16_t largest_clip;
    bool work_block;
    std::uint16_t slots;
};
std::ostream& operator<<(std::ostream& os, const CacheCase& c) { return os << c.name; }

class VoiceCache : public Voice, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(VoiceCache, TakesWhatTheHeapAndTheLimitAllow)
{
    const CacheCase& c = GetParam();
    pc::MachineSettings settings;
    settings.heap_size = c.heap_size;
    make_pc(settings);
    write_library(c.sizes);
    write_driver();
    ASSERT_EQ(start(), testing_pc::RunEnd::returned()) << test_pc->screen();

    EXPECT_EQ(voice_state.largest_clip, c.largest_clip);
    EXPECT_EQ(voice_state.work_block_present, c.work_block);
    EXPECT_EQ(voice_state.clip_slot_count, c.slots);
    const std::uint32_t clip = rounded(c.largest_clip);
    // Two early clip blocks, the driver with 16 spare bytes for its alignment, the work block if
    // it fitted, and the cache. For clips of 10000 on the default heap this is 20000 + 520 + 25000
    // + 60000 = 105520.
    const std::uint32_t taken =
        2 * clip + rounded(driver_size + 16) + (c.work_block ? ecla::voice_work_block_size : 0) + c.slots * clip;
    EXPECT_EQ(heap_free(), c.heap_size - taken);

    // Each cache block is a block of its own inside the heap, above the driver's.
    std::vector<std::uint32_t> starts;
    for (std::size_t k = 0; k < c.slots; ++k) starts.push_back(voice_state.clip_slots[k].block.linear());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        EXPECT_GT(starts[k], voice_state.driver_image.linear()) << "slot " << k + 1;
        if (k > 0) {
            // The blocks lie end to end. With a largest clip of 0 they take no room, and all ten
            // start at the same address.
            EXPECT_EQ(starts[k], starts[k - 1] + clip) << "slot " << k + 1;
        }
        EXPECT_LE(starts[k] + clip, pc::DosState::heap_start + c.heap_size) << "slot " << k + 1;
    }
}

// Heap used before the work block: 520 is rounded(driver_size + 16) and has to follow driver_size.
// The clip size isn't rounded here, so pass multiples of 8.
constexpr std::uint32_t early_and_driver(std::uint32_t clip) { return 2 * clip + 520; }

// On the default heap the 64000 given to voice_start decides: six blocks of 10000 fit, but only
// one of 32000, as two would reach the limit exactly. The small heaps test the room left instead.
// With 24000 bytes after the driver there is no work block, and two clips leave 4000. With 35000
// the work block leaves 10000, which is no more than a clip, so no cache block is taken.
INSTANTIATE_TEST_SUITE_P(
    Figures, VoiceCache,
    ::testing::Values(
        CacheCase{"largest_10000_six_blocks", {{1, 5000}, {2, 10000}, {3, -20}}, default_heap, 10000, true, 6},
        CacheCase{"largest_32000_one_block", {{7, 31999}, {200, 32000}}, default_heap, 32000, true, 1},
        CacheCase{"last_entry_counts", {{255, 21000}, {1, 20000}}, default_heap, 21000, true, 3},
        CacheCase{"sizes_zero_or_negative_ten_empty_blocks",
                  {{1, -1}, {2, std::numeric_limits<std::int32_t>::min()}, {3, 0}},
                  default_heap,
                  0,
                  true,
                  10},
        CacheCase{
            "size_beyond_16_bits_counts_as_65535", {{1, 70000}, {2, 65535}, {3, 40000}}, default_heap, 65535, true, 0},
        CacheCase{"small_heap_three_blocks", {{1, 10000}}, early_and_driver(10000) + 25000 + 35000, 10000, true, 3},
        CacheCase{"no_room_for_the_work_block", {{1, 10000}}, early_and_driver(10000) + 24000, 10000, false, 2},
        CacheCase{"free_heap_equal_to_a_clip_is_not_enough",
                  {{1, 10000}},
                  early_and_driver(10000) + 25000 + 10000,
                  10000,
                  true,
                  0},
        CacheCase{
            "free_heap_equal_to_the_work_block_is_not_enough", {{1, 8}}, early_and_driver(8) + 25000, 8, false, 10}),
    [](const auto& info) { return info.param.name; });

class VoiceAlignment : public Voice, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(VoiceAlignment, DriverImageAndWorkBlockStartAParagraph)
{
    write_library({{1, 1000}});
    write_driver();
    const std::uint32_t taken_before = GetParam();
    ASSERT_EQ(start(taken_before), testing_pc::RunEnd::returned()) << test_pc->screen();

    // The two clip blocks take 2000 bytes, a whole number of paragraphs, so only taken_before
    // changes how the driver's block lies: 8 and 24 both move it by half a paragraph compared with
    // 0.
    const std::uint32_t driver_block = pc::DosState::heap_start + rounded(taken_before) + 2 * 1000;
    const pc::FarPtr image = voice_state.driver_image;
    EXPECT_EQ(image.offset, 0);
    // Rounded up to the next multiple of 16; a block that starts 8 bytes into a paragraph has its
    // image 8 bytes further on.
    EXPECT_EQ(image.linear(), (driver_block + 15) / 16 * 16);
    const std::string file = pc::voice_driver_file(driver_size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(test_pc->machine.hardware().memory().at(image, file.size())),
                          file.size()),
              file);

    // The driver's block takes 520 bytes, 32 paragraphs and 8 bytes. So whenever that block starts
    // on a paragraph this one doesn't, and rounding up is needed for at least one of them in each
    // run.
    const std::uint32_t work = driver_block + rounded(driver_size + 16);
    ASSERT_TRUE(voice_state.work_block_present);
    EXPECT_EQ(voice_state.work_block.offset, 0);
    EXPECT_EQ(voice_state.work_block.linear(), (work + 15) / 16 * 16);
    EXPECT_EQ(functions(), (std::vector<std::uint16_t>{2, 3, 5, 9}));
}

INSTANTIATE_TEST_SUITE_P(HeapTakenBefore, VoiceAlignment, ::testing::Values(0u, 8u, 24u),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

// Two runs on one machine: the first leaves voice_state filled, the second runs only
// voice_unit_init, which must clear it.
TEST_F(Voice, InitResetsTheStateOfAnEarlierRun)
{
    write_library({{1, 10000}});
    write_driver();
    ASSERT_EQ(start(), testing_pc::RunEnd::returned());
    ASSERT_TRUE(voice_state.voice_ready);
    ASSERT_EQ(calls().size(), 4u);

    // make_pc isn't called again, so the first run's notes have to be removed by hand.
    exit_events.clear();
    EXPECT_EQ(test_pc->run_code([] {
        pc::set_exit_procedure(earlier_exit);
        ecla::voice_unit_init();
        EXPECT_FALSE(voice_state.voice_ready);
        EXPECT_FALSE(voice_state.work_block_present);
        EXPECT_EQ(voice_state.clip_slot_count, 0);
        EXPECT_EQ(voice_state.largest_clip, 0);
        EXPECT_EQ(voice_state.voice_file, nullptr);
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(calls().size(), 4u) << "no terminate call without an initialisation in this run";
    // The door's procedure isn't installed in this run, and "4 last 9" is still the first run's
    // terminate call, since the card keeps its log.
    EXPECT_EQ(exit_events, (std::vector<std::string>{"earlier: 4 last 9"}));
}

} // namespace
