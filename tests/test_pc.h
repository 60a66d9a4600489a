#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pc/machine/build_machine.h"
#include "pc/machine/machine.h"

namespace testing_pc {

// How a run of the test PC ended: the program returned, or halted, with the exit code the run
// gave; or the script ran out while the program waited, and the rest of it never ran. Every run
// says which end it expects, so a test whose program stopped short of its checks fails.
struct RunEnd {
    enum class Kind { returned, halted, script_ran_out };
    Kind kind = Kind::returned;
    int code = 0;
    static RunEnd returned(int code = 0) { return {Kind::returned, code}; }
    static RunEnd halted(int code) { return {Kind::halted, code}; }
    static RunEnd script_ran_out() { return {Kind::script_ran_out, 0}; }
    bool operator==(const RunEnd&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RunEnd& end);

// A headless PC for in-process tests: a scripted local keyboard, a settable clock that delay
// advances, a scratch directory as the current directory. When the program waits for input and
// the script is used up, the run ends (RunEnd::script_ran_out).
class TestPc {
public:
    explicit TestPc(pc::MachineSettings settings = {}, pc::MachineConnections connections = {});
    ~TestPc();

    std::string screens_seen;   // the local screen at every wait (idle, delay, key), each change once
    std::string screen_at_halt; // the local screen when the program ended, before the exit chain ran

private:
    class ScriptWait;
    class RecordingDisplay;
    std::deque<std::function<void()>> m_script;
    std::function<void()> m_idle_action;
    std::string m_last_seen;
    std::shared_ptr<ScriptWait> m_wait;
    RecordingDisplay* m_display = nullptr; // owned by the machine
    std::atomic<bool> m_termination_requested{false};
    int m_last_wait_ms = -2;
    pc::MachinePtr m_machine;

public:
    pc::Machine& machine;
    std::filesystem::path dir;

    // Script steps, taken one per idle wait of the program.
    void keys(std::string_view bytes);
    void step(std::function<void()> action);
    std::size_t steps_left() const { return m_script.size(); }
    // How long the wait that runs the current step was to last at most (-1: no limit).
    int last_wait_ms() const { return m_last_wait_ms; }
    // Runs `action` at every wait in place of the script (empty: the script again).
    void set_idle_action(std::function<void()> action) { m_idle_action = std::move(action); }
    // BEL characters the local screen has sounded.
    unsigned bell_count() const;
    // The terminal the local screen lends a shell (-1: the door's own standard I/O; nothing: none).
    void set_shell_terminal(std::optional<int> terminal);
    // Asks the program to end, as the board's SIGTERM does: it ends at its next wait.
    void request_termination();

    // Runs the whole program (start-up steps and the application) with these parameters.
    [[nodiscard]] RunEnd run(std::vector<std::string> parameters = {});
    // Runs door code as the program does: the units' start-up steps first, then `code`.
    [[nodiscard]] RunEnd run_units(const std::function<void()>& code);
    // Runs any code as the machine's program (halts and the exit chain as in a real run).
    [[nodiscard]] RunEnd run_code(const std::function<void()>& code);

    // Screen inspection: a row's characters (1-based), the attribute of a cell (1-based).
    std::string row(int row) const;
    std::string screen() const;
    std::uint8_t attribute(int column, int row) const;

    void write_file(const std::string& name, std::string_view content) const;
    std::string read_file(const std::string& name) const;
    bool file_exists(const std::string& name) const;

private:
    void next_step();
    void frame_shown(const pc::Frame& frame);
};

// Byte strings in failure messages with hex escapes for control codes.
std::string printable(std::string_view bytes);

} // namespace testing_pc
