/*
 * Runs ecla::read_edit_params, which takes port, speed and minutes from the command line instead
 * of a file, and compares the global call record with the expected fields. The test's setup step
 * stores the parameters and leftovers of an earlier caller, then the reader runs and has to
 * replace them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/drop_file_support.h"
#include "door/drop_files.h"

namespace {

using testing_pc::CallFields;

struct EditCase {
    std::string name;
    std::vector<std::string> parameters;
    CallFields expected;
};

std::ostream& operator<<(std::ostream& out, const EditCase& c) { return out << c.name; }

// Only port, speed and minutes depend on the parameters, and port 0 means a local call. The rest
// is the same in every row, as the command line does not carry it.
CallFields fields(int port, int baud, int minutes)
{
    CallFields f;
    f.com_port = port;
    f.baud_rate = baud;
    f.time_left = minutes;
    f.local_mode = port == 0;
    f.graphics_level = 3;
    f.ansi_on = true;
    f.access_level = 255;
    f.node_number = 1;
    return f;
}

std::vector<EditCase> edit_cases()
{
    // Parameters that are missing or not numeric count as 0. The port keeps its low byte only: 258
    // = 256 + 2 gives port 2, and 256 gives 0, hence a local call.
    return {
        {"NoParametersIsLocal", {}, fields(0, 0, 0)},
        {"Remote", {"2", "38400", "60"}, fields(2, 38400, 60)},
        {"PortZeroIsLocal", {"0", "2400", "30"}, fields(0, 2400, 30)},
        {"NonNumericPortIsLocal", {"COM1", "2400", "30"}, fields(0, 2400, 30)},
        {"PortKeepsLowByte", {"258", "2400", "30"}, fields(2, 2400, 30)},
        {"PortLowByteZeroIsLocal", {"256", "2400", "30"}, fields(0, 2400, 30)},
        {"MissingTime", {"1", "9600"}, fields(1, 9600, 0)},
        {"NegativeTime", {"1", "9600", "-3"}, fields(1, 9600, -3)},
    };
}

class EditParamsReader : public testing::TestWithParam<EditCase> {};

TEST_P(EditParamsReader, FillsCallFields)
{
    const EditCase& c = GetParam();
    testing_pc::TestPc pc;
    // The reader must replace node 7 by 1 and drop the old name, since fields() leaves the names
    // at their defaults.
    const testing_pc::RunEnd code = testing_pc::run_reader(pc, ecla::read_edit_params, [&] {
        pc.machine.dos().program().parameters = c.parameters;
        ecla::ctx.call.user_first_name = "OLD";
        ecla::ctx.call.user_last_name = "NAME";
        ecla::ctx.call.node_number = 7;
    });
    EXPECT_EQ(code, testing_pc::RunEnd::returned());
    EXPECT_EQ(testing_pc::call_fields(ecla::ctx.call), c.expected);
    std::string seed;
    // Joins the parameters with one per line; no parameters give an empty seed.
    for (const std::string& p : c.parameters) seed += (seed.empty() ? "" : "\n") + p;
    testing_pc::export_seed("fuzz_edit_params", c.name, seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, EditParamsReader, testing::ValuesIn(edit_cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
