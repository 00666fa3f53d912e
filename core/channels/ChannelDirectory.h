#pragma once
// The public channels of one network, as its server's LIST reports them.
//
// One directory per configured network, owned by the network's record and handed to every
// connection the network starts, so a finished list outlives reconnections and can be paged
// while the network is down. At most one LIST runs per network: one started for devices
// (the browser listing, collected into rows) or one the user typed (tracked only so that its
// replies are recognised; they are not collected and go on through the dispatcher).
//
// Rows are held to fixed bounds while they arrive; a malformed or oversized row is left out
// and marks the listing truncated. When the server ends the list the rows are sorted once,
// by users and by name, with their folded texts kept, so a page is one scan. A request id,
// new for every browser listing, ties each page to its listing. Confined to the loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channels/ChannelBans.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/Loop.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::channels {

// A browser listing as devices see it: rows still arriving, finished, or ended by a
// refusal, a time-out or a disconnection.
enum class DirectoryStatus { loading, complete, error };
std::string_view wireName(DirectoryStatus status);  // "loading", "complete", "error"
std::optional<DirectoryStatus> parseDirectoryStatus(std::string_view word);

struct DirectoryChannel {
    std::string name;  // as the server sent it
    std::int64_t users = 0;
    std::string topic;  // plain text, controls removed

    bool operator==(const DirectoryChannel&) const = default;
    void write(platform::json::Writer& out) const;
};

// The reply of both directory routes; every key is always written, `error` as null.
struct ChannelDirectoryPage {
    std::int64_t apiVersion = 2;
    std::string networkId;
    std::string requestId;
    DirectoryStatus status = DirectoryStatus::loading;
    std::vector<DirectoryChannel> channels;
    std::int64_t total = 0;
    std::int64_t matched = 0;
    std::int64_t offset = 0;
    bool hasMore = false;
    bool truncated = false;
    std::optional<std::string> error;

    void write(platform::json::Writer& out) const;
};

struct ChannelDirectoryQuery {
    enum class Sort { users, name };

    std::string networkId;  // lower-case UUID
    std::string requestId;  // lower-case UUID
    std::string text;       // the search, trimmed
    Sort sort = Sort::users;
    std::int64_t offset = 0;
    std::int64_t limit = 50;

    // `targetBytes` is the size of the whole request target, path and query.
    static Result<ChannelDirectoryQuery> parse(std::size_t targetBytes, std::span<const ChannelQueryItem> items);
    // An exact 36-byte UUID, in lower case.
    static Result<std::string> uuid(std::string_view text);
};

// The body of POST "/v2/channels/directory".
struct ChannelDirectoryStartRequest {
    std::string networkId;  // lower-case UUID
    bool refresh = false;

    // A key of its own or a network id that is no UUID gives the request's own sentence;
    // none when the body does not have the request's shape (missing or mistyped members),
    // which the device API answers with its general one.
    static Result<std::optional<ChannelDirectoryStartRequest>> fromJSON(const boost::json::value& value);
};

class ChannelDirectory {
public:
    static constexpr platform::Duration listTimeLimit = std::chrono::seconds(60);
    static constexpr std::size_t maximumRows = 20'000;
    static constexpr std::size_t maximumBytes = 8'388'608;
    static constexpr std::size_t maximumTopicBytes = 4096;
    static constexpr std::int64_t firstPageRows = 50;
    using Redaction = std::function<std::string(std::string_view)>;

    ChannelDirectory(std::string networkId, platform::Loop& loop);
    ChannelDirectory(const ChannelDirectory&) = delete;
    ChannelDirectory& operator=(const ChannelDirectory&) = delete;

    // Whether "LIST" must be sent: false while a browser listing loads, or when one is
    // complete and no refresh is asked for; otherwise starts a browser listing. 409 while a
    // LIST runs for anyone else.
    Result<bool> begin(bool refresh, model::IRCCaseMapping mapping);
    // Claims the idle directory for a LIST the user typed, with its target server if any.
    Status beginManual(std::optional<std::string> server);
    // Offers one server line addressed to us; true when it belonged to a browser listing.
    // Topics pass through `redact`, so that a key shown in front of a topic never reaches
    // a device.
    bool receive(const model::IRCMessage& message, const Redaction& redact);
    // The connection stopped or failed.
    void disconnected();
    // One page of the current listing; without a query the first 50 rows by users.
    Result<ChannelDirectoryPage> page(const std::optional<ChannelDirectoryQuery>& query) const;

    const std::string& network() const { return networkId; }

private:
    enum class Owner { none, browser, manual };
    struct Row {
        DirectoryChannel channel;
        std::string foldedName;
        std::string foldedTopic;
        std::size_t bytes = 0;
    };

    void fail(const std::string& sentence);
    void end();
    void collect(const model::IRCMessage& message, const Redaction& redact);
    void buildOrders();

    std::string networkId;
    platform::Loop& loop;
    Owner owner = Owner::none;
    std::optional<std::string> manualServer;
    platform::TaskHandle timeout;
    std::optional<std::string> requestId;
    DirectoryStatus status = DirectoryStatus::loading;
    std::optional<std::string> error;
    bool truncated = false;
    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    std::vector<Row> rows;
    std::unordered_map<std::string, std::uint32_t> rowIndex;  // folded name to position in `rows`
    std::size_t bytes = 0;
    std::vector<std::uint32_t> byName;
    std::vector<std::uint32_t> byUsers;
};

}  // namespace velkin::channels
