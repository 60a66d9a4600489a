/*
 * Drives an emulated interrupt controller directly through its two ports and its request lines. A
 * rising line latches a request, acknowledge puts it in service, and an EOI on the command port
 * lets the next one through. A fresh controller has IRQ 3 and 4 masked, so tests that want them
 * write the data port first.
 */
#include <gtest/gtest.h>

#include "pc/hardware/pic8259.h"

namespace {

using pc::Pic8259;

TEST(Pic8259, LatchesAnEdgeDeliversByPriorityAndHoldsUntilEoi)
{
    Pic8259 pic;
    pic.write(Pic8259::data_port, 0x00);
    pic.set_line(4, true);
    pic.set_line(3, true);
    EXPECT_EQ(pic.deliverable(), 3);
    EXPECT_EQ(pic.acknowledge(), 3);
    EXPECT_EQ(pic.deliverable(), std::nullopt) << "IRQ 4 waits while IRQ 3 is in service";
    // This second edge arrives while IRQ 3 is in service and is latched, so after the EOI it goes
    // ahead of the waiting IRQ 4.
    pic.set_line(3, false);
    pic.set_line(3, true);
    EXPECT_EQ(pic.deliverable(), std::nullopt) << "nor is IRQ 3 delivered again before its EOI";
    pic.write(Pic8259::command_port, Pic8259::non_specific_eoi);
    EXPECT_EQ(pic.deliverable(), 3);
    EXPECT_EQ(pic.acknowledge(), 3);
    pic.write(Pic8259::command_port, Pic8259::non_specific_eoi);
    EXPECT_EQ(pic.acknowledge(), 4);
    pic.write(Pic8259::command_port, Pic8259::non_specific_eoi);
    EXPECT_EQ(pic.deliverable(), std::nullopt) << "a line held high is no new edge";
}

TEST(Pic8259, MaskedRequestsWaitAndWithdrawnOnesVanish)
{
    Pic8259 pic;
    EXPECT_EQ(pic.read(Pic8259::data_port), 0xB8) << "IRQ 3 and 4 masked as the BIOS leaves them";
    pic.set_line(4, true);
    EXPECT_EQ(pic.deliverable(), std::nullopt);
    // 0xB8 masks IRQ 3, 4, 5 and 7; 0xA8 clears bit 4 alone, which frees the request raised under
    // the mask.
    pic.write(Pic8259::data_port, 0xA8);
    EXPECT_EQ(pic.read(Pic8259::data_port), 0xA8);
    EXPECT_EQ(pic.deliverable(), 4);
    pic.set_line(4, false);
    EXPECT_EQ(pic.deliverable(), std::nullopt);
    EXPECT_EQ(pic.read(Pic8259::command_port), 0x00);
}

TEST(Pic8259, ReadsIsrAfterOcw3AndTakesANewVectorBase)
{
    Pic8259 pic;
    pic.write(Pic8259::data_port, 0x00);
    pic.set_line(4, true);
    EXPECT_EQ(pic.read(Pic8259::command_port), 0x10);
    (void)pic.acknowledge();
    pic.write(Pic8259::command_port, 0x0B);
    EXPECT_EQ(pic.read(Pic8259::command_port), 0x10);
    EXPECT_EQ(pic.vector(4), 0x0C);
    pic.write(Pic8259::command_port, 0x11); // ICW1: cascade, ICW4 follows
    // The three data port writes after ICW1 are ICW2 to ICW4; base 0x50 puts IRQ 4 at 0x50 + 4 =
    // 0x54.
    pic.write(Pic8259::data_port, 0x50);
    pic.write(Pic8259::data_port, 0x04);
    pic.write(Pic8259::data_port, 0x01);
    EXPECT_EQ(pic.vector(4), 0x54);
    EXPECT_EQ(pic.read(Pic8259::data_port), 0x00) << "initialisation words are not the mask";
    EXPECT_EQ(pic.in_service(), 0x00);
}

} // namespace
