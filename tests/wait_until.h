#pragma once

#include <chrono>
#include <thread>

namespace testing_pc {

// Polls `condition` until it holds; false after `limit`, a deadline far beyond any healthy run, so
// that a broken build fails instead of hanging. `pause` runs between polls.
template <class Condition, class Pause>
bool wait_until(Condition condition, Pause pause, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pause();
    }
    return true;
}

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return wait_until(
        condition, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); }, limit);
}

} // namespace testing_pc
