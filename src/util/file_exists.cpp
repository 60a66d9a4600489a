/*
 * Probes for a file by opening it with I/O checks off, so that failure gives false.
 */
#include "util/file_exists.h"

#include "pc/dos/text_file.h"

namespace ecla {

bool file_exists(std::string_view name)
{
    pc::TextFile f;
    f.assign(name);
    if (f.reset(pc::IoCheck::off) != 0) return false;
    f.close(pc::IoCheck::off);
    return true;
}

} // namespace ecla
