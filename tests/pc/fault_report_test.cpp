#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>

#include "pc/dos/call_log.h"
#include "pc/machine/call_log_writer.h"
#include "test_pc.h"
#include "thread_sanitizer.h"

namespace {

struct FaultCase {
    const char* name;
    bool standard_error_allowed; // what the host said of standard error before the fault
    int signal_number;           // the fault
    int code;                    // the run-time error it ends the program with
    const char* text;            // and what that error says
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class FaultReport : public testing::TestWithParam<FaultCase> {};

std::string read_all(int fd)
{
    std::string bytes;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;)
        if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    return bytes;
}

// A processor fault in the middle of a call: the call log gets the run's line with the fault as its
// end and said=, whoever standard error is; standard error gets the fault's line only where the
// host said it is not the caller's.
TEST_P(FaultReport, GoesToTheLogAlwaysAndToStandardErrorOnlyWhereAllowed)
{
    if (under_thread_sanitizer) GTEST_SKIP() << forked_machine_skip;
    const FaultCase& c = GetParam();
    testing_pc::TestPc probe;
    const std::string log_path = (probe.dir / "calls.log").string();
    int error_pipe[2];
    ASSERT_EQ(::pipe(error_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(error_pipe[1], STDERR_FILENO);
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        pc::MachineSettings settings;
        settings.log = log_path;
        settings.com[0] = "fd:0";
        testing_pc::TestPc pc(settings);
        pc::set_fault_report_to_standard_error(c.standard_error_allowed);
        (void)pc.run_code([&c] {
            pc::set_call_facts({7, "JEAN DUPONT", 1});
            std::raise(c.signal_number);
        });
        ::_exit(1); // the fault did not end the run
    }
    ::close(error_pipe[1]);
    const std::string written = read_all(error_pipe[0]);
    ::close(error_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);

    const std::string fault = std::string("Runtime error ") + std::to_string(c.code) + ": " + c.text;
    EXPECT_EQ(written, c.standard_error_allowed ? "\r\necla: " + fault + "\r\n" : "");

    std::ifstream log(log_path);
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    const std::string code = std::to_string(c.code);
    const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d node=7 caller="JEAN DUPONT" line=fd )"
                          R"(end="run-time error )" +
                          code + R"(" duration=\d+\.\ds said="Runtime error )" + code + ": " +
                          std::regex_replace(c.text, std::regex(R"(\.)"), R"(\.)") + R"("\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

INSTANTIATE_TEST_SUITE_P(StandardError, FaultReport,
                         testing::Values(FaultCase{"the_sysops", true, SIGILL, 216, "general protection fault."},
                                         FaultCase{"the_callers", false, SIGILL, 216, "general protection fault."},
                                         FaultCase{"division_the_sysops", true, SIGFPE, 200, "division by zero."},
                                         FaultCase{"division_the_callers", false, SIGFPE, 200, "division by zero."}),
                         [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

} // namespace
