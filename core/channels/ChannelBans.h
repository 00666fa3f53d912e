#pragma once
// A channel's access lists (bans, ban exceptions, invite exceptions) as one IRC connection
// reads them: the one MODE list query that may be on the wire, the rows its numerics bring,
// and the finished lists, cached per channel and letter until a MODE line, a membership
// change or a reset drops them.
//
// One object per connection, made on first use and confined to the connection's loop. At
// most one query is registered at a time: a device's (with promises and an 8-second time-out)
// or one the user typed (tracked only so that its replies are recognised; they go on through
// the dispatcher). A failed device query stays registered until its end numeric, a refusal
// or a reset, so that its late replies are swallowed rather than shown; a query line the
// server rejected outright has no replies to come and frees it at once. No partial list is
// ever cached or handed out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/Loop.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::channels {

// The three lists; the value is the mode letter, which is also their JSON form.
enum class ChannelListMode : char { ban = 'b', exception = 'e', inviteException = 'I' };

inline char letterOf(ChannelListMode mode) { return static_cast<char>(mode); }
std::optional<ChannelListMode> channelListMode(char letter);

// The text without control characters (general categories Cc and Cf), as setters and
// topics are shown.
std::string withoutControlCharacters(std::string_view text);

struct ChannelBan {
    std::string mask;                  // as the server sent it
    std::optional<std::string> setBy;  // controls removed, secrets redacted
    std::optional<std::string> setAt;  // ISO 8601 UTC, whole seconds

    bool operator==(const ChannelBan&) const = default;
    void write(platform::json::Writer& out) const;

    // 1 to 400 UTF-8 bytes without controls, white space, line breaks or commas.
    static Status validateMask(std::string_view mask);
};

// The reply of GET "/v2/channels/bans".
struct ChannelBanList {
    std::string networkId;
    std::string conversationId;
    std::vector<ChannelBan> items;
    bool complete = true;
    bool canRemove = true;
    ChannelListMode mode = ChannelListMode::ban;

    void write(platform::json::Writer& out) const;
};

// One percent-decoded item of a request's URL query; no value for an item without "=".
struct ChannelQueryItem {
    std::string name;
    std::optional<std::string> value;
};

struct ChannelBanQuery {
    std::string networkId;       // lower-case UUID
    std::string conversationId;  // lower-case UUID
    bool refresh = false;
    ChannelListMode mode = ChannelListMode::ban;

    static Result<ChannelBanQuery> parse(std::span<const ChannelQueryItem> items);
};

class ChannelBans {
public:
    using Rows = std::vector<ChannelBan>;
    // Given the texts the connection learned as secrets, replaced.
    using Redaction = std::function<std::string(std::string_view)>;

    static constexpr platform::Duration queryTimeLimit = std::chrono::seconds(8);
    static constexpr std::size_t maximumRows = 1000;
    static constexpr std::size_t maximumBytes = 524'288;
    static constexpr std::size_t maximumSetterBytes = 256;

    explicit ChannelBans(platform::Loop& loop) : loop(loop) {}
    ChannelBans(const ChannelBans&) = delete;
    ChannelBans& operator=(const ChannelBans&) = delete;

    struct Begun {
        Future<Rows> rows;
        bool send = false;  // the caller must write "MODE <name> +<letter>"
    };
    // Joins the device query in flight for the same channel and letter, answers from the
    // cache unless `refresh`, or registers a new query. 409 while any other query is
    // registered.
    Result<Begun> begin(const std::string& channelId, const std::string& name, bool refresh,
                        model::IRCCaseMapping mapping, ChannelListMode mode);
    // Registers a query the user typed; 409 while any query is registered.
    Status beginManual(const std::string& name, model::IRCCaseMapping mapping, ChannelListMode mode);
    // Offers one server line; true when it belonged to a device query and must go no
    // further.
    bool receive(const model::IRCMessage& message, const Redaction& redact);
    bool contains(std::string_view channelId, std::string_view mask, ChannelListMode mode) const;
    // Drops the cached list of that letter, or every list of the channel without one, and
    // fails a device query in flight for it (which stays registered).
    void invalidate(const std::string& channelId, std::optional<ChannelListMode> mode);
    // Fails the registered device query's waiters and forgets its rows; the query stays
    // registered.
    void fail(const APIError& error);
    // The connection starts, fails or stops: the query fails and goes, the cache empties.
    void reset();
    bool pending() const { return query.has_value(); }

    // A server's set-at field: seconds since 1970 from 1 to the last second of 9999, as
    // ISO 8601; none otherwise.
    static std::optional<std::string> timestamp(std::string_view text);

private:
    struct Query {
        // Written out: with only the member initializers below, clang cannot tell inside this
        // class that `std::optional<Query>` may build one.
        Query() {}
        std::optional<std::string> channelId;  // none: typed by the user
        std::string name;
        model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
        ChannelListMode mode = ChannelListMode::ban;
        // Present for a device query until it fails; every device request joined to it.
        std::optional<std::vector<Promise<Rows>>> waiters;
        platform::TaskHandle timeout;
        std::map<std::string, ChannelBan> rows;  // by exact mask
        std::size_t bytes = 0;
        std::uint64_t serial = 0;
    };
    // What `receive` does with an entry numeric of a device query.
    void addRow(const model::IRCMessage& message, const Redaction& redact);
    void finish();
    bool sameName(std::string_view a) const;

    platform::Loop& loop;
    std::optional<Query> query;
    std::uint64_t queries = 0;
    std::map<std::string, std::map<ChannelListMode, Rows>, std::less<>> cache;
};

}  // namespace velkin::channels
