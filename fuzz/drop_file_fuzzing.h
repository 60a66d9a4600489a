#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "call/door_context.h"
#include "pc/dos/runtime.h"
#include "pc/machine/build_machine.h"
#include "pc/machine/machine.h"
#include "pc/machine/machine_settings.h"

namespace fuzzing {

// One scratch directory for the whole fuzzing run, removed at exit.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ecla-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

    // Empties the directory, then writes `content` as `name` (no file when `name` is empty).
    void hold_only(const std::string& name, std::string_view content) const
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ec))
            std::filesystem::remove_all(entry.path(), ec);
        if (name.empty()) return;
        std::ofstream out(m_path / name, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

private:
    std::filesystem::path m_path;
};

inline const ScratchDirectory& scratch()
{
    static const ScratchDirectory directory;
    return directory;
}

// The headless PC every input runs on; building one per input would cost most of the run time.
inline pc::MachineSettings headless_settings()
{
    pc::MachineSettings settings;
    settings.screen = "none";
    return settings;
}

// The headless PC every input runs on; building one per input would cost most of the run time.
inline pc::Machine& fuzz_machine()
{
    static pc::MachinePtr built = pc::build_machine(headless_settings(), {});
    static pc::Machine& machine = *built;
    static const bool prepared = [] {
        machine.dos().program().current_directory = scratch().path();
        machine.clock().use_manual(12u * 3600u * 1000u);
        return true;
    }();
    (void)prepared;
    return machine;
}

// Runs `reader` on the headless PC, its current directory holding only `file_name` with `content`,
// from a fresh door record and a clean DOS state; halts and run-time errors are ordinary ends.
inline void run_reader(void (*reader)(), const std::string& file_name, std::string_view content,
                       std::vector<std::string> parameters = {}, const std::function<void()>& setup = {})
{
    scratch().hold_only(file_name, content);
    pc::Machine& machine = fuzz_machine();
    machine.dos().program().parameters = std::move(parameters);
    machine.dos().program().exit_procedure = nullptr;
    machine.dos().program().runtime_error = 0;
    machine.dos().program().runtime_error_text.clear();
    machine.keyboard().keys().clear();
    ecla::ctx = ecla::DoorContext{};
    if (setup) setup();
    (void)pc::run_program(machine, reader);
}

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace fuzzing
