/*
 * Reads the limit once and writes it back only when soft and hard differ.
 */
#include "core/runtime/OpenFileLimit.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/resource.h>

namespace velkin::runtime {

namespace {

// Takes the reason from errno, so call it directly after the failed call.
APIError openFileLimitError(const char* what) {
    return APIError{500, std::string("Could not ") + what + " the limit of open files: " + std::strerror(errno) + "."};
}

}  // namespace

Result<std::uint64_t> raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimitError("read");
    if (limit.rlim_cur != limit.rlim_max) {
        // The hard limit goes back unchanged; an unprivileged process may raise its soft limit
        // this far.
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimitError("raise");
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace velkin::runtime
