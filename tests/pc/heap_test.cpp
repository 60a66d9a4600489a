/*
 * Checks that pc::Heap rounds requests up, places them upwards from its base and joins freed
 * neighbours.
 */
#include <gtest/gtest.h>

#include "pc/dos/heap.h"

TEST(Heap, AllocatesInEightByteUnitsAndMergesFreedBlocks)
{
    pc::Heap heap(0x10000, 1024);
    EXPECT_EQ(heap.mem_avail(), 1024u);
    const pc::FarPtr a = heap.get_mem(10);
    const pc::FarPtr b = heap.get_mem(16);
    EXPECT_EQ(a.linear(), 0x10000u);
    EXPECT_EQ(b.linear(), 0x10010u);
    // The 10 bytes take 16.
    EXPECT_EQ(heap.mem_avail(), 1024u - 16 - 16);
    heap.free_mem(a, 10);
    heap.free_mem(b, 16);
    EXPECT_EQ(heap.max_avail(), 1024u);
}
