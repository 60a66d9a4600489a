#include "call/door_context.h"

namespace ecla {

DoorContext ctx;

} // namespace ecla
