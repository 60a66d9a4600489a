#pragma once

#include <chrono>
#include <thread>

namespace testing_pc {

// Polls `condition` until it holds; false after a deadline far beyond any healthy run, so that a
// broken build fails instead of hanging. `pause` runs between polls.
template <class Condition, class Pause>
bool wait_until(Condition condition, Pause pause)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pause();
    }
    return true;
}

template <class Condition>
bool wait_until(Condition condition)
{
    return wait_until(condition, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
}

} // namespace testing_pc
