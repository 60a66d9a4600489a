#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "call/door_context.h"
#include "test_pc.h"

namespace testing_pc {

// The call fields of the door record, as the readers leave them; defaults are the record's own.
struct CallFields {
    std::string user_first, user_last;
    std::string sysop_first, sysop_last;
    std::string bbs_name;
    int com_port = 1;
    int baud_rate = 0;
    bool local_mode = false;
    int graphics_level = 0;
    bool ansi_on = false;
    int access_level = 0;
    int time_left = 0;
    int node_number = 0;

    bool operator==(const CallFields&) const = default;
};
CallFields call_fields(const ecla::CallRecord& c);
std::ostream& operator<<(std::ostream& out, const CallFields& f);

// Text file lines joined with CR LF, each line ended.
std::string dos_lines(std::initializer_list<std::string_view> lines);
// The same lines, then lines of "1" up to `total` lines in all.
std::string dos_lines(std::initializer_list<std::string_view> first, std::size_t total);

// Runs `reader` on the test PC from a fresh door record that `setup` may adjust first.
[[nodiscard]] RunEnd run_reader(TestPc& pc, void (*reader)(), const std::function<void()>& setup = {});

// The rows of the local screen from the top, blanks at their ends removed, up to the last non-empty one.
std::string screen_text(const TestPc& pc);

// When ECLA_SEED_CORPUS names a directory, `bytes` is also written there as <target>/<name>,
// the seed corpus of the matching fuzz target.
void export_seed(std::string_view target, std::string_view name, std::string_view bytes);

// The four bytes of a Microsoft Binary Format single nearest below |value|, in file order.
std::string mbf_bytes(double value);

} // namespace testing_pc
