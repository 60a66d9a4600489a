/*
 * Takes over Ctrl-C, Ctrl-Break and the processor faults for the program, and puts back the
 * dispositions found before. A fault ends the process with its error code, after a log line and,
 * when switched on, a message to standard error. Ordinary code prepares the texts, descriptor and
 * switch beforehand; the handler reads them through atomics and formats only the duration. Taking
 * over and giving back share one table, so they must alternate: a second take-over in a row would
 * record the run-time's own handlers as the found ones.
 */
#include "pc/dos/runtime_signals.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "pc/machine/machine.h"
#include "pc/program_name.h"

namespace pc {

namespace {

// The signals the run-time takes over at start: Ctrl-C, Ctrl-Break and the processor faults.
constexpr std::array<int, 6> taken_signals{SIGINT, SIGQUIT, SIGSEGV, SIGFPE, SIGBUS, SIGILL};
// Entry i belongs to taken_signals[i].
std::array<struct sigaction, taken_signals.size()> found_at_start{};

// What a processor fault's error says on standard error, made before any fault comes, as a handler
// may write it only as it is.
template <const FaultError& error>
constexpr auto fault_message()
{
    constexpr std::string_view before = "\r\n";
    constexpr std::string_view after = "\r\n";
    // Sized to the sum of the parts, with no terminating null: the handler writes it by its size.
    std::array<char,
               before.size() + program_name.size() + program_line_separator.size() + error.text.size() + after.size()>
        message{};
    auto end = std::copy(before.begin(), before.end(), message.begin());
    end = std::copy(program_name.begin(), program_name.end(), end);
    end = std::copy(program_line_separator.begin(), program_line_separator.end(), end);
    end = std::copy(error.text.begin(), error.text.end(), end);
    std::copy(after.begin(), after.end(), end);
    return message;
}
constexpr auto division_message = fault_message<division_error>();
constexpr auto protection_message = fault_message<protection_error>();

// What a fault leaves, prepared ahead (the handler only writes): the log line of each kind of
// fault. The texts are swapped between two sets, so that the handler always reads a whole one.
struct FaultLogText {
    std::array<char, 2048> head{};
    std::size_t head_size = 0;
    std::array<char, 2048> tail{};
    std::size_t tail_size = 0;
};
using FaultLogTexts = std::array<FaultLogText, fault_errors.size()>;
std::atomic<bool> fault_to_standard_error{false};
std::array<FaultLogTexts, 2> fault_log_texts{};
std::atomic<int> fault_log_text{-1}; // the buffer in use, or -1: no log
std::atomic<int> fault_log_fd{-1};
std::atomic<long long> fault_started_ns{0};

void write_all(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        // A short write goes on with the rest; an error or a zero count gives up, so a failing
        // descriptor cannot hold the handler here.
        if (n <= 0) return;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The log line of the fault of `kind` (its place in fault_errors) in one write, its duration
// counted here: only what a signal handler may call.
void write_fault_log_line(std::size_t kind)
{
    const int fd = fault_log_fd.load();
    const int which = fault_log_text.load();
    if (fd < 0 || which < 0) return;
    const FaultLogText& text = fault_log_texts[static_cast<std::size_t>(which)][kind];
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The start comes from steady_clock, which counts on the same monotonic clock on Linux, so the
    // difference is the elapsed time.
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec - fault_started_ns.load();
    long long tenths = ns > 0 ? ns / 100000000LL : 0;
    char duration[32];
    std::size_t n = sizeof duration;
    // Filled from the end backwards: 12,340,000,000 ns give 123 tenths, written as "s", "3", "."
    // and then 12, which reads "12.3s". The do loop puts at least one digit before the point, as
    // in "0.4s".
    duration[--n] = 's';
    duration[--n] = static_cast<char>('0' + tenths % 10);
    duration[--n] = '.';
    tenths /= 10;
    do duration[--n] = static_cast<char>('0' + tenths % 10);
    while ((tenths /= 10) > 0 && n > 0);
    static const char label[] = " duration=";
    // Head, label, duration and tail come to at most 2048 + 10 + 32 + 2048 = 4138 bytes, so the
    // line fits whole.
    std::array<char, 4200> line{};
    std::size_t size = 0;
    const auto put = [&](const char* bytes, std::size_t count) {
        count = std::min(count, line.size() - size);
        std::copy(bytes, bytes + count, line.data() + size);
        size += count;
    };
    put(text.head.data(), text.head_size);
    put(label, sizeof label - 1);
    put(duration + n, sizeof duration - n);
    put(text.tail.data(), text.tail_size);
    write_all(fd, line.data(), size);
}

extern "C" void fault_handler(int signal_number)
{
    const bool division = signal_number == SIGFPE;
    // The indexes 0 and 1 below rely on this order of fault_errors.
    static_assert(fault_errors[0].code == division_error.code && fault_errors[1].code == protection_error.code);
    write_fault_log_line(division ? 0 : 1);
    if (fault_to_standard_error.load()) {
        if (division) write_all(STDERR_FILENO, division_message.data(), division_message.size());
        else write_all(STDERR_FILENO, protection_message.data(), protection_message.size());
    }
    ::_exit(division ? division_error.code : protection_error.code);
}

struct sigaction runtime_action(int signal_number)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (signal_number == SIGINT || signal_number == SIGQUIT) action.sa_handler = SIG_IGN; // the door keeps running
    else {
        action.sa_handler = fault_handler;
        // The default action is back once the handler is entered, so a further fault of the same
        // signal ends the process instead of running the handler again.
        action.sa_flags = static_cast<int>(SA_RESETHAND);
    }
    return action;
}

} // namespace

void take_over_signals(ProgramState& program)
{
    for (std::size_t i = 0; i < taken_signals.size(); ++i) {
        const struct sigaction action = runtime_action(taken_signals[i]);
        sigaction(taken_signals[i], &action, &found_at_start[i]);
    }
    program.handlers_taken = true;
}

void set_fault_standard_error(bool to_standard_error) { fault_to_standard_error.store(to_standard_error); }

void set_fault_log(int log_fd)
{
    // The new descriptor is in place before the old one is closed, so a fault in between does not
    // write to a closed one. The descriptor handed in is owned here from then on; a negative one
    // turns the log off.
    const int old_fd = fault_log_fd.exchange(log_fd);
    if (old_fd >= 0 && old_fd != log_fd) ::close(old_fd);
}

void set_fault_log_lines(const std::array<FaultLogLine, fault_errors.size()>& lines,
                         std::chrono::steady_clock::time_point started)
{
    // Picks the set the handler is not reading: 0 at first (from -1), then 1 and 0 in turn.
    const int next = fault_log_text.load() == 0 ? 1 : 0;
    FaultLogTexts& texts = fault_log_texts[static_cast<std::size_t>(next)];
    for (std::size_t kind = 0; kind < lines.size(); ++kind) {
        FaultLogText& text = texts[kind];
        // A longer text is cut to the buffer's 2048 bytes.
        text.head_size = std::min(lines[kind].head.size(), text.head.size());
        std::copy_n(lines[kind].head.data(), text.head_size, text.head.data());
        text.tail_size = std::min(lines[kind].tail.size(), text.tail.size());
        std::copy_n(lines[kind].tail.data(), text.tail_size, text.tail.data());
    }
    fault_started_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
    // Published last, once the texts and the start time are complete.
    fault_log_text.store(next);
}

void give_back_signals(ProgramState& program)
{
    // Without a take-over the table holds nothing that was found, and installing it would
    // overwrite the dispositions in force.
    if (!program.handlers_taken) return;
    for (std::size_t i = 0; i < taken_signals.size(); ++i) sigaction(taken_signals[i], &found_at_start[i], nullptr);
    program.handlers_taken = false;
}

} // namespace pc
