#pragma once

namespace ecla {

// The local "Com port information" screen of start-up.
void show_com_port_information();

} // namespace ecla
