#pragma once
// WHOIS of one nickname at a time on one connection: the server's replies about it are
// gathered into labelled rows, the user's channels and a profile, within fixed limits and
// at most 8 seconds. Requests for the same nickname while it runs share its answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/Future.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::ircext {

struct WhoisDetail {
    std::string label;
    std::string value;

    bool operator==(const WhoisDetail&) const = default;
    // {"label", "value"}
    void write(platform::json::Writer& out) const;
};

// Whether the server answered a WHOIS, for a sender that must tell a line the server took
// from one it may never have seen.
enum class WhoisEnding {
    answered,     // by the server's own lines: the end of the reply, a refusal, too much to keep
    unanswered,   // the time limit, a new case mapping or a change of the connection came first
    writeFailed,  // its line's write broke off: the server may never have seen it
};

struct WhoisResult {
    std::string networkId;
    std::string nickname;  // as asked
    std::optional<UserProfile> profile;  // only when the server described the user (311)
    std::vector<WhoisDetail> details;
    std::vector<std::string> channels;  // as the server wrote them, prefixes kept
    bool complete = false;
    std::optional<std::string> error;  // why the answer is incomplete
    WhoisEnding ending = WhoisEnding::answered;  // the connection's own: not in the JSON

    // Keys in field order; `profile` and `error` left out when absent, `ending` always.
    void write(platform::json::Writer& out) const;
};

class WhoisLookup {
public:
    static constexpr std::size_t maximumWaiters = 16;
    static constexpr platform::Duration timeLimit = std::chrono::seconds(8);
    static constexpr std::size_t maximumDetails = 128;
    static constexpr std::size_t maximumChannels = 512;
    static constexpr std::size_t maximumBytes = 65536;

    WhoisLookup(platform::Loop& loop, std::string networkId);
    WhoisLookup(const WhoisLookup&) = delete;
    WhoisLookup& operator=(const WhoisLookup&) = delete;

    struct Begun {
        Future<WhoisResult> result;
        bool send = false;     // a new WHOIS began: its line must be written
        std::uint64_t query = 0;  // names the WHOIS for `writeFailed`
    };
    // Starts a WHOIS or joins the running one for the same nickname. 409 while another
    // nickname's WHOIS, or one already answered, waits for the server's end of reply.
    Result<Begun> begin(std::string_view nickname, model::IRCCaseMapping mapping);

    // One server line of the registered connection; `recipient` is our current nickname,
    // `redact` hides the network's secrets.
    void receive(const model::IRCMessage& message, std::string_view recipient,
                 const std::function<std::string(std::string_view)>& redact);

    void writeFailed(std::uint64_t query);
    void mappingChanged();
    // A new attempt, a failure or a stop of the connection.
    void connectionChanged();

    bool running() const { return current != nullptr; }

    // The row texts: "1 day, 1 hour, 1 minute, 1 second"; "2024-01-02 03:04:05 UTC"; a
    // server text without tabs, formatting codes and control characters.
    static std::string duration(std::uint64_t seconds);
    static std::string signedOn(std::int64_t secondsSince1970);
    static std::string plain(std::string_view text);

private:
    struct Query;

    void finish(bool complete, const std::optional<std::string>& error, bool release,
                WhoisEnding ending = WhoisEnding::answered);
    bool append(std::vector<WhoisDetail> rows, const std::vector<std::string>& channels);

    platform::Loop& loop;
    std::string networkId;
    std::shared_ptr<Query> current;
    std::uint64_t queries = 0;
};

}  // namespace velkin::ircext
