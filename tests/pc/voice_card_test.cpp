/*
 * Checks an emulated voice card that answers far calls into its driver's image in memory. The
 * image gets there either by copying the bytes and telling DOS where they lie, or by a program
 * reading CT-VOICE.DRV through DOS. A far call to the start of a known image then reaches the
 * card, with the function number in BX and the result in AX, and the card logs it. The result of
 * function 3 comes from the machine settings, whose parsing is checked as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pc/dos/interrupts.h"
#include "pc/dos/text_file.h"
#include "pc/hardware/voice_card.h"
#include "pc/machine/machine.h"
#include "pc/machine/machine_settings.h"
#include "test_pc.h"

using testing_pc::TestPc;

namespace {

struct ResultCase {
    std::string name;
    std::string text;
    // Empty when the text must be refused. The text "" has no value either, yet the settings
    // accept it and keep their default.
    std::optional<std::uint16_t> value;
};
std::ostream& operator<<(std::ostream& os, const ResultCase& c) { return os << c.name << " \"" << c.text << "\""; }

class VoiceResultText : public ::testing::TestWithParam<ResultCase> {};

TEST_P(VoiceResultText, ParsesAsTheInitialiseResult)
{
    const ResultCase& c = GetParam();
    EXPECT_EQ(pc::parse_voice_result(c.text), c.value);

    pc::MachineSettings settings;
    const auto message = pc::MachineSettings::parse({{"ECLA_VOICE", c.text}}, settings);
    // An empty ECLA_VOICE counts as not set: parsing succeeds and the result stays "ok", although
    // parse_voice_result itself gives no value for it. Other refused texts must produce a message
    // that names the variable.
    if (c.value || c.text.empty()) {
        EXPECT_FALSE(message) << *message;
        EXPECT_EQ(settings.voice_result, c.text.empty() ? "ok" : c.text);
    } else {
        ASSERT_TRUE(message);
        EXPECT_NE(message->find("ECLA_VOICE"), std::string::npos) << *message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VoiceResultText,
    ::testing::Values(ResultCase{"ok", "ok", 0}, ResultCase{"card", "card", 1}, ResultCase{"io", "io", 2},
                      ResultCase{"dma", "dma", 3}, ResultCase{"number", "4", 4}, ResultCase{"largest", "65535", 65535},
                      ResultCase{"too_large", "65536", std::nullopt}, ResultCase{"negative", "-1", std::nullopt},
                      ResultCase{"upper_case", "OK", std::nullopt}, ResultCase{"trailing", "3 ", std::nullopt},
                      ResultCase{"word", "none", std::nullopt}, ResultCase{"empty_keeps_default", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A machine with a voice card and an emulated driver image loaded at `image`.
class VoiceCardCalls : public ::testing::Test {
protected:
    // The result has to go in through the settings because test_pc is built from them; the image
    // is loaded in the body, once both members exist.
    explicit VoiceCardCalls(std::string result = "ok") : test_pc(settings(std::move(result))) { load(image); }
    // Static because it runs in the constructor's initialiser list, before test_pc exists.
    static pc::MachineSettings settings(std::string result)
    {
        pc::MachineSettings s;
        s.voice_result = std::move(result);
        return s;
    }
    // Does by hand what reading the driver through DOS would do: the bytes go into memory, and DOS
    // notes the linear address and the file name. A copy without the note would not show that the
    // image came from the driver file.
    void load(pc::FarPtr at)
    {
        const std::string file = pc::voice_driver_file(64);
        std::memcpy(test_pc.machine.hardware().memory().at(at, file.size()), file.data(), file.size());
        test_pc.machine.dos().note_loaded_image(at.linear(), "CT-VOICE.DRV");
    }
    // Calls the code at `address` with BX = function, as the machine's program.
    pc::Registers call(pc::FarPtr address, std::uint16_t function, pc::Registers regs = {})
    {
        regs.bx = function;
        EXPECT_EQ(test_pc.run_code([&] { pc::far_call(address, regs); }), testing_pc::RunEnd::returned());
        return regs;
    }
    // The reference is to the card's own log, which grows with each answered call, so sizes and
    // indexes count from the start of the test.
    const std::vector<pc::VoiceCardCall>& calls() { return test_pc.machine.hardware().voice_card()->calls(); }

    TestPc test_pc;
    const pc::FarPtr image{0x3000, 0};
};

TEST_F(VoiceCardCalls, AnswersTheDriverFunctionsAndLogsThemInOrder)
{
    pc::Registers dma;
    dma.ax = 7;
    EXPECT_EQ(call(image, 2, dma).ax, 0);
    EXPECT_EQ(test_pc.machine.hardware().voice_card()->dma_interrupt(), 7);
    EXPECT_EQ(call(image, 3).ax, 0);
    EXPECT_TRUE(test_pc.machine.hardware().voice_card()->initialised());

    const pc::FarPtr status{0x0C00, 0x0010};
    // Filled with ones first, so that the 0 read back afterwards must have been written by
    // function 5. The address 0C00:0010 is linear 0xC010.
    test_pc.machine.hardware().memory().write16(status.linear(), 0xFFFF);
    pc::Registers where;
    where.es = status.segment;
    where.di = status.offset;
    EXPECT_EQ(call(image, 5, where).ax, 0);
    EXPECT_EQ(test_pc.machine.hardware().voice_card()->status_address(), status);
    EXPECT_EQ(test_pc.machine.hardware().memory().read16(status.linear()), 0) << "no voice output in progress";

    pc::Registers other;
    other.ax = 0x1234;
    EXPECT_EQ(call(image, 6, other).ax, 0);
    EXPECT_EQ(call(image, 9).ax, 0);
    EXPECT_FALSE(test_pc.machine.hardware().voice_card()->initialised());

    ASSERT_EQ(calls().size(), 5u);
    const std::vector<std::uint16_t> expected{2, 3, 5, 6, 9};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls()[i].function, expected[i]) << "call " << i;
        EXPECT_EQ(calls()[i].registers.bx, expected[i]) << "call " << i;
    }
    EXPECT_EQ(calls()[0].registers.ax, 7);
    EXPECT_EQ(calls()[2].registers.es, status.segment);
    EXPECT_EQ(calls()[2].registers.di, status.offset);
    EXPECT_EQ(calls()[3].registers.ax, 0x1234) << "the registers as they came in";
}

TEST_F(VoiceCardCalls, AFarCallWhereNoImageStartsIsNotAnswered)
{
    pc::Registers regs;
    // A marker: an answered call sets AX to 0, so 0x5555 coming back means that nobody touched the
    // registers.
    regs.ax = 0x5555;
    EXPECT_EQ(call({0x4000, 0}, 3, regs).ax, 0x5555) << "empty memory";
    // FFFF:FFF8 is linear 0x10FFE8, with only eight bytes left below the end of what a segment and
    // offset can reach, so looking for an image here must not run past it.
    EXPECT_EQ(call({0xFFFF, 0xFFF8}, 3, regs).ax, 0x5555) << "the top of the address space";

    const pc::FarPtr unaligned{0x5000, 8};
    load(unaligned);
    EXPECT_EQ(call(unaligned, 3, regs).ax, 0x5555) << "an image entered off offset 0 of its paragraph";
    EXPECT_TRUE(calls().empty());
}

// Whatever bytes the program read from CT-VOICE.DRV (a sysop's real driver) get the card; the
// same bytes read from another file do not.
TEST_F(VoiceCardCalls, AnswersWhateverTheProgramReadFromTheDriverFileOnly)
{
    // Both files hold the same 20 bytes, so only the name can tell them apart. The program asks
    // for the driver in lower case, which must not matter.
    test_pc.write_file("CT-VOICE.DRV", std::string("\x55\x8B\xEC real driver code", 20));
    test_pc.write_file("OTHER.BIN", std::string("\x55\x8B\xEC real driver code", 20));
    const pc::FarPtr driver{0x6000, 0}, other{0x7000, 0};
    EXPECT_EQ(test_pc.run_code([&] {
        pc::ByteFile f;
        f.assign("ct-voice.drv");
        f.reset();
        f.block_read(driver, 20);
        f.close();
        f.assign("OTHER.BIN");
        f.reset();
        f.block_read(other, 20);
        f.close();
    }),
              testing_pc::RunEnd::returned());
    pc::Registers regs;
    regs.ax = 0x5555;
    EXPECT_EQ(call(other, 3, regs).ax, 0x5555);
    EXPECT_EQ(call(driver, 3, regs).ax, 0);
    ASSERT_EQ(calls().size(), 1u);
}

struct InitCase {
    std::string result;
    std::uint16_t ax;
    bool initialised;
};
std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.result; }

class VoiceCardInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(VoiceCardInit, GivesTheConfiguredResult)
{
    pc::MachineSettings settings;
    settings.voice_result = GetParam().result;
    // The settings must be complete before the machine is built, so each case makes its own
    // TestPc.
    TestPc test_pc(settings);
    const std::string file = pc::voice_driver_file();
    // Linear 0x30000 is 3000:0000, the address the far call below goes to.
    std::memcpy(test_pc.machine.hardware().memory().at(0x30000, file.size()), file.data(), file.size());
    test_pc.machine.dos().note_loaded_image(0x30000, "ct-voice.drv");
    pc::Registers regs;
    regs.bx = 3;
    EXPECT_EQ(test_pc.run_code([&] { pc::far_call({0x3000, 0}, regs); }), testing_pc::RunEnd::returned());
    EXPECT_EQ(regs.ax, GetParam().ax);
    EXPECT_EQ(test_pc.machine.hardware().voice_card()->initialised(), GetParam().initialised);
}

// A result other than 0 does not always mean failure: 1, 2 and 3 leave the card uninitialised,
// while 4 is returned in AX and the card still counts as initialised. The number "2" behaves just
// like the word "io".
INSTANTIATE_TEST_SUITE_P(Results, VoiceCardInit,
                         ::testing::Values(InitCase{"ok", 0, true}, InitCase{"card", 1, false},
                                           InitCase{"io", 2, false}, InitCase{"dma", 3, false}, InitCase{"4", 4, true},
                                           InitCase{"2", 2, false}),
                         [](const auto& info) { return "result_" + info.param.result; });

} // namespace
