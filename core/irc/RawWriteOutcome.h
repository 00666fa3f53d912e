#pragma once
// How the write of a line its sender composed ended: a line the user typed, a CTCP query, a
// saved connect command. The connection gives every ending it knows as a value, refusals
// with their own sentence; its future fails only when it went away without answering, after
// which, as after `unconfirmed`, nobody knows whether the line reached the server. What the
// sender is told of that is the sender's choice.

#include <expected>
#include <optional>
#include <utility>

#include "core/platform/APIError.h"

namespace velkin::irc {

enum class RawWriteEnding {
    written,      // the line went out whole (a REGISTER or a typed WHOIS: and was answered)
    unconfirmed,  // the line may have gone out, and no answer says whether the server took it
};

// A line that went out, or may have. An `unconfirmed` ending may carry the sentence its
// command gives for not knowing (a REGISTER's); without one the sender picks its own.
struct RawWriteEnd {
    RawWriteEnd(RawWriteEnding ending, std::optional<APIError> reason = std::nullopt)
        : ending(ending), reason(std::move(reason)) {}
    RawWriteEnding ending;
    std::optional<APIError> reason;

    bool operator==(RawWriteEnding other) const { return ending == other; }
};

// Refused with a sentence of its own: before the line went out, or by the answer to it.
struct RefusedRawWrite {
    APIError reason;
};

using RawWriteOutcome = std::expected<RawWriteEnd, RefusedRawWrite>;

// What became of a line that nobody refused, as far as its connection can tell.
enum class RawWriteFate {
    answered,         // it went out whole; where an answer is awaited (a REGISTER, a typed WHOIS), it came
    unanswered,       // it went out whole, but the awaited answer did not come in time, or the
                      // connection changed before it came
    transportFailed,  // its write broke off on the transport: it may have gone out
};

// The one reading of a write's fate. Only a line that went out whole and had its answer is
// `written`; whatever leaves the server's taking of it unknown is `unconfirmed`, never a
// refusal, since the line may have done its work. The two refusals (before the line went out,
// and by the answer) are `refusedRawWrite`, with their sentence. `reason` is the command's own
// sentence for an unconfirmed line, where it has one.
inline RawWriteOutcome rawWriteOutcome(RawWriteFate fate, std::optional<APIError> reason = std::nullopt) {
    if (fate == RawWriteFate::answered) return RawWriteEnd(RawWriteEnding::written);
    return RawWriteEnd(RawWriteEnding::unconfirmed, std::move(reason));
}

inline RawWriteOutcome refusedRawWrite(APIError reason) { return std::unexpected(RefusedRawWrite{std::move(reason)}); }

}  // namespace velkin::irc
