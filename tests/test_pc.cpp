#include "test_pc.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

#include "app/program.h"

namespace testing_pc {

namespace {

pc::MachineSettings headless(pc::MachineSettings s)
{
    s.screen = "none";
    return s;
}

std::filesystem::path make_scratch_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ecla-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

} // namespace

TestPc::TestPc(pc::MachineSettings settings, pc::MachineConnections connections)
    : m_machine(pc::build_machine(headless(std::move(settings)), std::move(connections))), machine(*m_machine),
      dir(make_scratch_dir())
{
    machine.set_current_directory(dir);
    machine.use_manual_clock(12u * 3600u * 1000u);
    machine.on_idle = [this] {
        if (m_script.empty()) throw pc::ScriptEnded{};
        auto action = std::move(m_script.front());
        m_script.pop_front();
        action();
    };
    machine.on_halt = [this] { screen_at_halt = screen(); };
    machine.wait_hooks.push_back([this] {
        std::string now = screen();
        if (now != m_last_seen) screens_seen += now;
        m_last_seen = std::move(now);
    });
}

TestPc::~TestPc()
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void TestPc::keys(std::string_view bytes)
{
    std::string copy(bytes);
    m_script.push_back([this, copy] {
        for (char c : copy) machine.keyboard.push_back(static_cast<std::uint8_t>(c));
    });
}

void TestPc::step(std::function<void()> action) { m_script.push_back(std::move(action)); }

int TestPc::run(std::vector<std::string> parameters)
{
    machine.parameters = std::move(parameters);
    return pc::run_program(machine, ecla::program_main);
}

int TestPc::run_code(const std::function<void()>& code) { return pc::run_program(machine, code); }

std::string TestPc::row(int row) const
{
    pc::Frame f = const_cast<pc::Machine&>(machine).frame();
    std::string out;
    for (int c = 0; c < f.columns; ++c) out.push_back(static_cast<char>(f.character(c, row - 1)));
    return out;
}

std::string TestPc::screen() const
{
    std::string out;
    for (int r = 1; r <= machine.crt.rows; ++r) {
        std::string line = row(r);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::uint8_t TestPc::attribute(int column, int row) const
{
    return const_cast<pc::Machine&>(machine).frame().attribute(column - 1, row - 1);
}

void TestPc::write_file(const std::string& name, std::string_view content) const
{
    std::ofstream out(dir / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TestPc::read_file(const std::string& name) const
{
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TestPc::file_exists(const std::string& name) const { return std::filesystem::exists(dir / name); }

std::string printable(std::string_view bytes)
{
    std::ostringstream out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') out << c;
        else {
            static const char* hex = "0123456789ABCDEF";
            out << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    return out.str();
}

} // namespace testing_pc
