/*
 * Checks where add_variable places variables in the DOS data segment and that they start at zero.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "pc/machine/machine.h"
#include "test_pc.h"

TEST(DataSegment, VariablesAreDistinctWordAlignedZeroedAndBelowTheHeap)
{
    testing_pc::TestPc pc;
    pc::Machine& m = pc.machine;
    // Dirties the segment's first word, so a variable placed there reads 0 only if it was cleared.
    m.hardware().memory().write16(std::uint32_t{pc::DosState::data_segment} << 4, 0xFFFF);
    const pc::FarPtr a = m.dos().add_variable(3);
    const pc::FarPtr b = m.dos().add_variable(2);
    EXPECT_EQ(a.segment, pc::DosState::data_segment);
    EXPECT_EQ(m.hardware().memory().read16(a.linear()), 0);
    EXPECT_GE(b.linear(), a.linear() + 3);
    // After 3 bytes from an even address, b has to skip one.
    EXPECT_EQ(b.linear() % 2, 0u);
    EXPECT_LE(b.linear() + 2, pc::DosState::heap_start);
    EXPECT_EQ(m.dos().heap().mem_avail(), pc::MachineSettings{}.heap_size) << "the heap is not touched";
}
