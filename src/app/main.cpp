// The program's entry point: builds the emulated PC from the ECLA_* settings, binds it to the
// sysop's terminal and the callers' lines, and runs the door on it.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "app/program.h"
#include "pc/dos_runtime.h"
#include "pc/machine.h"
#include "pc/voice_card.h"

extern char** environ;

namespace {

std::map<std::string, std::string> host_environment()
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

} // namespace

int main(int argc, char** argv)
{
    const std::map<std::string, std::string> env = host_environment();
    pc::MachineSettings settings;
    if (auto error = pc::MachineSettings::parse(env, settings)) {
        std::fprintf(stderr, "ecla: %s\n", error->c_str());
        return 2;
    }
    pc::Machine machine(settings);
    machine.environment = env;
    for (int i = 1; i < argc; ++i) machine.parameters.emplace_back(argv[i]);
    pc::install_voice_card(machine);
    // HOST-BINDINGS-PENDING
    const int code = pc::run_program(machine, ecla::program_main);
    if (!machine.runtime_error_text.empty()) std::fprintf(stderr, "%s\n", machine.runtime_error_text.c_str());
    return code;
}
