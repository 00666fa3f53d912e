#pragma once
// A raw write's ending read as a status, so that a test compares a refusal's status and
// sentence as it compares any other failure: a refusal gives its reason, `unconfirmed` its
// command's sentence or else a 503 that names it, a future that failed its own error.

#include "core/irc/RawWriteOutcome.h"

namespace velkin::irc {

inline Status rawWriteStatus(const Result<RawWriteOutcome>& settled) {
    if (!settled) return settled.error();
    if (!*settled) return settled->error().reason;
    if (**settled == RawWriteEnding::unconfirmed) return (*settled)->reason.value_or(APIError{503, "unconfirmed"});
    return {};
}

}  // namespace velkin::irc
