/*
 * Drives one pc::Cpu from the test thread and a device thread to check how interrupt() behaves
 * against disable() and enable(). The test thread turns interrupts off and on, or leaves them
 * alone, while the device thread offers handlers, and the final results are compared after the
 * device thread is joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pc/hardware/cpu.h"

namespace {

TEST(CpuConcurrent, HandlersNeverOverlapTheMainLinesDisabledSections)
{
    pc::Cpu cpu;
    int shared = 0; // deliberately plain: ThreadSanitizer reports any unprotected overlap
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::thread device([&] {
        while (!done)
            cpu.interrupt(
                [&] {
                    shared += 2;
                    ++served;
                },
                [&] { return done.load(); });
    });
    // The main line keeps disabling and enabling; a waiting interrupt still gets in each time it enables.
    int sections = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (served < 1000 && std::chrono::steady_clock::now() < deadline) {
        ++sections;
        cpu.disable();
        const int before = shared;
        // A barrier for the compiler only, so that shared is read from memory again below.
        for (int k = 0; k < 50; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
        EXPECT_EQ(shared, before);
        shared += 1;
        cpu.enable();
    }
    done = true;
    // done is set first, so an interrupt woken here finds its cancel test true and the join can
    // finish.
    cpu.wake_waiters();
    device.join();
    EXPECT_GE(served.load(), 1000);
    // A lost update would break this sum: 400 sections and 1000 handlers must give 2400.
    EXPECT_EQ(shared, sections + 2 * served.load());
}

TEST(CpuConcurrent, AWaitingInterruptGivesUpWhenCancelled)
{
    pc::Cpu cpu;
    cpu.disable();
    std::atomic<bool> cancel{false};
    // delivered starts true so that false can only come from interrupt().
    bool ran = false, delivered = true;
    std::thread device([&] { delivered = cpu.interrupt([&] { ran = true; }, [&] { return cancel.load(); }); });
    cancel = true;
    cpu.wake_waiters();
    device.join();
    cpu.enable();
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(ran);
}

TEST(CpuConcurrent, InterruptFlagCallsInsideAHandlerChangeNothing)
{
    pc::Cpu cpu;
    bool enabled_inside = true;
    std::thread device([&] {
        cpu.interrupt([&] {
            cpu.enable();
            enabled_inside = cpu.enabled();
            cpu.disable();
        });
    });
    device.join();
    EXPECT_FALSE(enabled_inside);
    EXPECT_TRUE(cpu.enabled());
}

} // namespace
