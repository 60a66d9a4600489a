/*
 * Opens a file for reading with I/O checking off, so that a failed open comes back as a result to
 * test, and words the reason for a failure.
 */
#include "util/file_exists.h"

#include "pc/dos/text_file.h"

#include <cerrno>
#include <cstring>

namespace ecla {

std::string why_not_read(std::string_view refusal, int host_errno)
{
    if (!refusal.empty()) return std::string(refusal);
    if (host_errno == 0 || host_errno == ENOENT) return {};
    return std::string("is not readable (") + std::strerror(host_errno) + ")";
}

bool file_exists(std::string_view name)
{
    pc::TextFile f;
    f.assign(name);
    if (f.reset(pc::IoCheck::off) != 0) return false;
    f.close(pc::IoCheck::off);
    return true;
}

} // namespace ecla
