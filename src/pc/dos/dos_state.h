#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pc/dos/call_log.h"
#include "pc/dos/heap.h"
#include "pc/dos/runtime.h"
#include "pc/hardware/far_ptr.h"
#include "pc/hardware/memory.h"
#include "pc/program_name.h"

namespace pc {

// The text screen's state as the BIOS and the screen library keep it.
struct CrtState {
    int mode = 3; // BIOS video mode, plus 0x100 with the 8×8 font
    int rows = 25;
    int window_left = 1, window_top = 1, window_right = 80, window_bottom = 25; // absolute, 1-based
    int cursor_column = 0, cursor_row = 0;                                      // absolute, 0-based
    std::uint8_t text_attr = 0x07;
    std::uint16_t cursor_shape = 0x0607;
};

// What DOS keeps for the program that runs: its command line and environment, its directory,
// the exit chain and how the program ended.
struct ProgramState {
    std::vector<std::string> parameters;
    std::map<std::string, std::string> environment;
    std::filesystem::path current_directory;
    ExitProcedure exit_procedure = nullptr;
    int runtime_error = 0;                      // the run-time error that ended the program, 0 if none
    std::string runtime_error_text;             // its report line
    bool handlers_taken = false;                // the run-time's Ctrl-C and fault handlers are in place
    std::string program_name{pc::program_name}; // names the program in its standard-error lines
    std::vector<std::string> standard_error;    // lines written to handle 2, kept for the host
    CallFacts call_facts;                       // what the program said about its call, for the call log
    std::string call_outcome;                   // how the run ended, in words; empty until the program says
    // What the host wrote to standard error before the run began (a line's wait for its caller).
    std::vector<std::string> standard_error_written;
};

// What DOS and the run-time keep for the one program in memory: its state, its heap, its
// variables in the data segment, the files it read into memory, and the screen library's state.
class DosState {
public:
    static constexpr std::uint32_t heap_start = 0x10000;
    static constexpr std::uint16_t data_segment = 0x0C00;

    // `memory` is the PC's, where the variables and the heap are.
    DosState(Memory& memory, std::uint32_t heap_size);
    DosState(const DosState&) = delete;
    DosState& operator=(const DosState&) = delete;

    ProgramState& program() { return m_program; }
    const ProgramState& program() const { return m_program; }
    Heap& heap() { return m_heap; }
    CrtState& crt() { return m_crt; }
    const CrtState& crt() const { return m_crt; }

    // Standard error (DOS handle 2): every line the program or the machine writes there is kept
    // here, and only here, until the host takes the lines after the run (see pc/dos/standard_error.h).
    void write_standard_error(std::string line) { m_program.standard_error.push_back(std::move(line)); }
    std::vector<std::string> take_standard_error() { return std::exchange(m_program.standard_error, {}); }

    // Room for one of the program's variables in its data segment, below the heap, zero-filled;
    // the address stays valid for the machine's lifetime.
    FarPtr add_variable(std::uint16_t size);

    // Files read into memory by block reads: the linear address where each starts and its name.
    void note_loaded_image(std::uint32_t linear, std::string name) { m_loaded_images[linear] = std::move(name); }
    // The name of the file whose image starts at `linear`, or nullptr.
    const std::string* loaded_image_at(std::uint32_t linear) const;

private:
    Memory& m_memory;
    Heap m_heap;
    ProgramState m_program;
    CrtState m_crt;
    std::map<std::uint32_t, std::string> m_loaded_images;
    std::uint32_t m_next_variable = std::uint32_t{data_segment} << 4;
};

} // namespace pc
