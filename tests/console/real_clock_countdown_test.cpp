#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/program.h"
#include "call/door_context.h"
#include "console/wait_key.h"
#include "pc/dos/crt.h"
#include "pc/dos/runtime.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/machine.h"

using ecla::ctx;

namespace {

constexpr std::int64_t day_ms = 24 * 3600 * 1000;

// The local time of day in milliseconds, from the system's real-time clock.
std::int64_t local_ms_of_day()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::time_t t = now.tv_sec;
    std::tm local{};
    localtime_r(&t, &local);
    return (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * std::int64_t{1000} + now.tv_nsec / 1'000'000;
}

// The sysop's screen as a terminal would show it at any moment: the last frame presented. Its
// keyboard types 'q' once the test is done.
class WatchedScreen : public pc::Display {
public:
    WatchedScreen() : m_done(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~WatchedScreen() override { ::close(m_done); }

    void present(const pc::Frame& frame) override
    {
        std::string field;
        for (int column = 69; column < 80; ++column) field.push_back(static_cast<char>(frame.character(column, 24)));
        std::lock_guard<std::mutex> lock(m_lock);
        m_countdown = field;
    }
    void beep() override {}
    int input_fd() const override { return m_done; }
    void read_keys(std::string& keys) override
    {
        std::uint64_t count = 0;
        if (::read(m_done, &count, sizeof count) == sizeof count) keys.push_back('q');
    }
    void suspend() override {}
    void resume() override {}

    std::string countdown() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_countdown;
    }
    void done() const
    {
        const std::uint64_t one = 1;
        (void)!::write(m_done, &one, sizeof one);
    }

private:
    int m_done;
    mutable std::mutex m_lock;
    std::string m_countdown;
};

// The seconds a countdown field "M:S" shows, or -1.
int shown_seconds(const std::string& field)
{
    std::istringstream in(field);
    int minutes = -1, seconds = -1;
    char colon = 0;
    if (!(in >> minutes >> colon >> seconds) || colon != ':') return -1;
    return minutes * 60 + seconds;
}

} // namespace

// On the host's own clock, a screen someone watches shows each second's time left from that
// second on. Every sample reads the real time just before and just after it reads the screen; what
// it saw must be the time left at some moment of that window, or at most 50 ms before it.
TEST(RealClockCountdown, ShowsTheTimeLeftOnTheSecond)
{
    constexpr std::int16_t time_left = 30;
    constexpr std::int64_t tolerance_ms = 50;
    constexpr auto watched_for = std::chrono::seconds(10);
    pc::MachineSettings settings;
    settings.screen = "none";
    pc::MachineConnections connections;
    auto screen = std::make_unique<WatchedScreen>();
    WatchedScreen& watched = *screen;
    connections.display = std::move(screen);
    pc::MachinePtr machine = pc::build_machine(settings, std::move(connections));
    std::atomic<std::int64_t> start_second{-1}; // of the day, as the door took it

    std::thread sampler([&] {
        // Until the door has drawn its first countdown.
        while (start_second.load() < 0 || shown_seconds(watched.countdown()) < 0) std::this_thread::yield();
        const std::int64_t total = time_left * 60 + start_second.load();
        int samples = 0, wrong = 0;
        std::string first_wrong;
        const auto until = std::chrono::steady_clock::now() + watched_for;
        while (std::chrono::steady_clock::now() < until) {
            // Past midnight the day's count goes on, as the door's does.
            const auto unwrapped = [&](std::int64_t ms) { return ms < start_second.load() * 1000 ? ms + day_ms : ms; };
            const std::int64_t before = unwrapped(local_ms_of_day());
            const int shown = shown_seconds(watched.countdown());
            const std::int64_t after = unwrapped(local_ms_of_day());
            ++samples;
            // The time left as the clock has it, after the window and 50 ms before it.
            const std::int64_t least = total - after / 1000;
            const std::int64_t most = total - (before - tolerance_ms) / 1000;
            if (after >= before && (shown < least || shown > most)) {
                if (wrong++ == 0)
                    first_wrong = "showed " + std::to_string(shown) + " s between " + std::to_string(before) + " and " +
                                  std::to_string(after) + " ms of the day; " + std::to_string(least) + " to " +
                                  std::to_string(most) + " expected";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GT(samples, 1000);
        EXPECT_EQ(wrong, 0) << "of " << samples << " samples; the first " << first_wrong;
        watched.done();
    });

    const int code = pc::run_program(*machine, [&] {
        ecla::start_units();
        ctx.call.local_mode = true;
        ctx.config.status_line_on = true;
        ctx.call.time_left = time_left;
        ctx.call.time_adjust = 0;
        ctx.call.start_time = pc::get_time();
        pc::crt_window(1, 1, 80, 24);
        start_second = ctx.call.start_time.hour * 3600 + ctx.call.start_time.minute * 60 + ctx.call.start_time.second;
        while (ecla::wait_key() != 'q') {}
    });
    sampler.join();
    EXPECT_EQ(code, 0);
}
