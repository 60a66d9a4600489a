#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pc {

// What the program says about the call it served; the machine appends it to its call log
// (ECLA_LOG) when the program has ended.
struct CallFacts {
    int node = 0;
    std::string caller;              // code page 437
    int port = 0;                    // the COM port the call came in on, 1-based; 0 for a local call
    std::optional<int> minutes_left; // as the status line last counted them
};
// Minutes left noted earlier stay when `facts` gives none.
void set_call_facts(const CallFacts& facts);
void set_call_minutes_left(int minutes);

// How the run ended, in words ("saved", "hung up"); the first one given counts. Without one the
// machine says "run-time error N", "terminated" or "ended".
void set_call_outcome(std::string_view outcome);

} // namespace pc
