#pragma once
// CTCP requests inside PRIVMSG texts framed by U+0001: the "/ctcp" command and the line
// it sends, reading incoming requests and replies, the automatic replies the bouncer
// gives for its user and the limit on them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/APIError.h"

namespace velkin::model::CTCP {

struct Request {
    std::string command;   // upper-case ASCII letters
    std::string argument;  // everything after the name; empty when there is none

    bool operator==(const Request&) const = default;
};

// What "/ctcp nickname request [arguments]" asks for.
struct Query {
    std::string nickname;
    Request request;

    bool operator==(const Query&) const = default;
};

// A framed text of at most 400 bytes read as a request or reply: a name of ASCII letters
// (upper-cased) and the argument after its first space. Anything else is no CTCP text.
std::optional<Request> request(std::string_view text);

// The automatic reply to VERSION, CLIENTINFO, TIME (all without argument) and PING, or none.
std::optional<std::string> reply(const Request& request, std::chrono::system_clock::time_point now);

// How a received reply is shown; none for ACTION and DCC.
std::optional<std::string> replyDescription(const Request& reply,
                                            std::optional<std::uint64_t> roundTripMilliseconds);

// Automatic replies per connection: 8 in any 10 seconds, one per nickname per 2 seconds,
// so a flood of requests cannot make the bouncer flood the server in its user's name.
class RateLimit {
public:
    static constexpr std::size_t maximumReplies = 8;
    static constexpr std::chrono::seconds window{10};
    static constexpr std::chrono::seconds perNickname{2};

    // `nickname` folded under the connection's case mapping; records an admitted reply.
    // Ages on the monotonic clock: a wall clock stepped backwards must not silence every
    // reply until it catches up.
    bool admit(std::string_view nickname, std::chrono::steady_clock::time_point now);

private:
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> replies;  // oldest first
};

// Reads the arguments of "/ctcp"; the query must also give a valid line (see wire).
Result<Query> query(std::string_view arguments);

// The PRIVMSG line of a query to one nickname, without CR LF.
Result<std::string> wire(std::string_view nickname, const Request& request);

}  // namespace velkin::model::CTCP
