/*
 * Builds a PC inside the test process and drives the program on it from a queue of steps. Every
 * run goes through run_code, which hands the code to pc::run_program; when the program waits,
 * ScriptWait records the wait and next_step carries out one queued step before the wait returns.
 * Frames the machine presents come back through RecordingDisplay to frame_shown, which builds the
 * screen log. Steps must therefore be queued before the run or by an earlier step.
 */
#include "test_pc.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "app/program.h"

namespace testing_pc {

namespace {

pc::MachineSettings headless(pc::MachineSettings s)
{
    s.screen = "none";
    return s;
}

// A test PC removes its scratch directory with everything in it, so one it did not make itself
// (the system's temporary directory, say) is never used in its place: no directory, no test PC.
std::filesystem::path make_scratch_dir()
{
    // mkdtemp writes the name it chose over the six X's, so it needs a writable buffer, and the
    // same string is then the path returned.
    std::string pattern = (std::filesystem::temp_directory_path() / "ecla-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(),
                                "test PC: cannot make its scratch directory " + pattern);
    return pattern;
}

} // namespace

namespace {

// Rows count from 1 here but from 0 in the frame, so row 1 reads index 0. Nothing is trimmed: the
// result has as many characters as the frame has columns.
std::string row_text(const pc::Frame& f, int row)
{
    std::string out;
    for (int c = 0; c < f.columns; ++c) out.push_back(static_cast<char>(f.character(c, row - 1)));
    return out;
}

// Blanks at the end of a row are dropped but its line break stays, so a blank screen of 25 rows
// gives 25 line breaks and not an empty string.
std::string screen_text(const pc::Frame& f)
{
    std::string out;
    for (int r = 1; r <= f.rows; ++r) {
        std::string line = row_text(f, r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

} // namespace

// Where the program would wait, the next script step runs instead.
class TestPc::ScriptWait : public pc::EventWait {
public:
    explicit ScriptWait(TestPc& pc) : m_pc(pc) {}
    // Neither sleeps nor polls the descriptors. The duration is stored before the step runs, so
    // that the step can check it through last_wait_ms().
    void wait(std::vector<pollfd>&, int milliseconds) override
    {
        m_pc.m_last_wait_ms = milliseconds;
        m_pc.next_step();
    }

private:
    TestPc& m_pc;
};

// The sysop's screen of a test PC: counts the bells and notes each new screen.
class TestPc::RecordingDisplay : public pc::Display {
public:
    explicit RecordingDisplay(TestPc& pc) : m_pc(pc) {}
    void present(const pc::Frame& frame) override { m_pc.frame_shown(frame); }
    void beep() override { ++bells; }
    // There is no descriptor to read keys from: typed bytes reach the program through the keyboard
    // queue that keys() fills.
    int input_fd() const override { return -1; }
    void read_keys(std::string&) override {}
    void suspend() override {}
    void resume() override {}
    std::optional<int> shell_terminal() const override { return shell; }

    unsigned bells = 0;
    std::optional<int> shell = -1;

private:
    TestPc& m_pc;
};

namespace {

pc::MachineConnections with_test_parts(pc::MachineConnections c, std::shared_ptr<pc::EventWait> wait,
                                       std::unique_ptr<pc::Display> display, const std::atomic<bool>& termination)
{
    // Replaces any wait and termination check the test passed in. The termination flag is captured
    // by reference and so must outlive the machine.
    c.event_wait = std::move(wait);
    c.display = std::move(display);
    c.termination_requested = [&termination] { return termination.load(); };
    return c;
}

} // namespace

// The initialisers rely on the order of the members in the class: the wait, the display pointer,
// the flag and the screen log come before m_machine, so they exist while it is built and outlive
// it. The scratch directory comes last; if making it throws, the destructor does not run and
// nothing is removed.
TestPc::TestPc(pc::MachineSettings settings, pc::MachineConnections connections)
    : m_wait(std::make_shared<ScriptWait>(*this)), m_machine([&] {
          // A test that gives its own display opener sees what the machine does with it.
          auto display = connections.open_display ? nullptr : std::make_unique<RecordingDisplay>(*this);
          // The raw pointer is taken before the display moves into the machine; it stays null when
          // the test brings its own opener.
          m_display = display.get();
          return pc::build_machine(
              headless(std::move(settings)),
              with_test_parts(std::move(connections), m_wait, std::move(display), m_termination_requested));
      }()),
      machine(*m_machine), dir(make_scratch_dir())
{
    machine.dos().program().current_directory = dir;
    // Each test PC starts at the same time, 43,200,000 ms or twelve hours, whatever the host's
    // clock says.
    machine.clock().use_manual(12u * 3600u * 1000u);
}

TestPc::~TestPc()
{
    // The machine goes before its current directory is deleted; left to the member destructors, it
    // would go afterwards. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    m_machine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void TestPc::next_step()
{
    // An idle action takes precedence and leaves the queue as it is, so the script resumes where
    // it stopped once the action is cleared.
    if (m_idle_action) {
        m_idle_action();
        return;
    }
    if (m_script.empty()) throw pc::ScriptEnded{};
    // The step leaves the queue before it runs, so it can queue further steps and steps_left() no
    // longer counts it.
    auto action = std::move(m_script.front());
    m_script.pop_front();
    action();
}

void TestPc::frame_shown(const pc::Frame& frame)
{
    // Compares the text alone with the frame just before: frames A, A, B, A are logged as A, B, A,
    // and a change of colour or cursor adds nothing.
    std::string now = screen_text(frame);
    if (now != m_last_seen) screens_seen += now;
    m_last_seen = std::move(now);
}

unsigned TestPc::bell_count() const { return m_display ? m_display->bells : 0; }
void TestPc::set_shell_terminal(std::optional<int> terminal)
{
    if (m_display) m_display->shell = terminal;
}

void TestPc::request_termination()
{
    // The flag is set before the wake-up, so a wait that wakes finds the request already there.
    m_termination_requested.store(true);
    pc::wake_for_termination(machine);
}

void TestPc::keys(std::string_view bytes)
{
    // The bytes are copied because the step runs later, when the caller's text may be gone. All of
    // them arrive in one step: keys("ab") queues both characters at a single wait.
    std::string copy(bytes);
    m_script.push_back([this, copy] {
        for (char c : copy) machine.keyboard().keys().push_back(static_cast<std::uint8_t>(c));
    });
}

void TestPc::step(std::function<void()> action) { m_script.push_back(std::move(action)); }

RunEnd TestPc::run(std::vector<std::string> parameters)
{
    machine.dos().program().parameters = std::move(parameters);
    return run_code(ecla::program_main);
}

RunEnd TestPc::run_units(const std::function<void()>& code)
{
    // The start-up steps run inside the run, so a halt in one of them is reported like a halt in
    // the code itself.
    return run_code([&] {
        ecla::start_units();
        code();
    });
}

RunEnd TestPc::run_code(const std::function<void()>& code)
{
    bool halted = false;
    // The screen as the program left it, before the exit chain changes it.
    const int exit_code = pc::run_program(machine, [&] {
        // A halt travels as an exception. It is caught just long enough to keep the screen, then
        // thrown on so that run_program still handles it and supplies the exit code.
        try {
            code();
        } catch (const pc::Halt&) {
            screen_at_halt = screen();
            halted = true;
            throw;
        }
        screen_at_halt = screen();
    });
    if (exit_code == pc::script_ended_code) return RunEnd::script_ran_out();
    return halted ? RunEnd::halted(exit_code) : RunEnd::returned(exit_code);
}

std::ostream& operator<<(std::ostream& os, const RunEnd& end)
{
    switch (end.kind) {
    case RunEnd::Kind::returned: return os << "returned with exit code " << end.code;
    case RunEnd::Kind::halted: return os << "halted with exit code " << end.code;
    case RunEnd::Kind::script_ran_out: return os << "script ran out";
    }
    return os;
}

std::string TestPc::row(int row) const { return row_text(machine.screen().frame(), row); }

std::string TestPc::screen() const { return screen_text(machine.screen().frame()); }

std::uint8_t TestPc::attribute(int column, int row) const
{
    return machine.screen().frame().attribute(column - 1, row - 1);
}

void TestPc::write_file(const std::string& name, std::string_view content) const
{
    std::ofstream out(dir / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TestPc::read_file(const std::string& name) const
{
    // A missing file reads as an empty string; file_exists() tells the two apart.
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TestPc::file_exists(const std::string& name) const { return std::filesystem::exists(dir / name); }

std::string printable(std::string_view bytes)
{
    std::ostringstream out;
    for (unsigned char c : bytes) {
        // The backslash is escaped too, as \x5C, so a printed \x1B can stand for nothing but the
        // byte 1B. The unsigned loop variable keeps the table index within 0 to 15 for bytes from
        // 80 up.
        if (c >= 0x20 && c < 0x7F && c != '\\') out << c;
        else {
            static const char* hex = "0123456789ABCDEF";
            out << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    return out.str();
}

} // namespace testing_pc
