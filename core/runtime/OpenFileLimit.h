#pragma once
// The process's limit of open files.
//
// Every device connection, IRC connection and history file holds a descriptor, and a
// common soft limit of 1024 is reached long before the daemon's own ceilings are; the hard
// limit is what the administrator granted, so the daemon takes all of it at start.

#include <cstdint>

#include "core/platform/APIError.h"

namespace velkin::runtime {

// Raises the soft limit of open files to the hard limit; gives the soft limit in force
// afterwards. 500 with the system's reason when the limit cannot be read or set.
Result<std::uint64_t> raiseOpenFileLimit();

}  // namespace velkin::runtime
