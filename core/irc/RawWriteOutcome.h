#pragma once
// How the write of a line its sender composed ended: a line the user typed, a CTCP query, a
// saved connect command. The connection gives every ending it knows as a value, refusals
// with their own sentence; its future fails only when it went away without answering, after
// which, as after `unconfirmed`, nobody knows whether the line reached the server. What the
// sender is told of that is the sender's choice.

#include <expected>
#include <utility>

#include "core/platform/APIError.h"

namespace velkin::irc {

enum class RawWriteEnding {
    written,      // the line went out whole (a REGISTER or a typed WHOIS: and was answered)
    unconfirmed,  // its write broke off: the line may have gone out
};

// Refused with a sentence of its own: before the line went out, or by the answer to it.
struct RefusedRawWrite {
    APIError reason;
};

using RawWriteOutcome = std::expected<RawWriteEnding, RefusedRawWrite>;

inline RawWriteOutcome refusedRawWrite(APIError reason) { return std::unexpected(RefusedRawWrite{std::move(reason)}); }

}  // namespace velkin::irc
