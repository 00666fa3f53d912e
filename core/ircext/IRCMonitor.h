#pragma once
// The presence of the user's private partners through the server's MONITOR list.
//
// The monitor keeps the server-side list equal to the wanted nicknames within the limit
// the server announces, and a profile for every monitored nickname: presence from the
// server's 730 and 731 replies and whatever the lines of that user show (account, away
// state, host, realname, bot flag). It never writes: its operations return the MONITOR
// lines to send, and the connection writes them. Every stored change advances `serial`,
// so the connection can tell whether something it asked for meanwhile was overtaken.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"

namespace velkin::model {
struct IRCMessage;
}

namespace velkin::ircext {

class IRCMonitor {
public:
    // Servers may announce more; the bouncer never monitors more than this.
    static constexpr std::size_t maximumLimit = 1000;
    static constexpr std::size_t maximumNicknameBytes = 128;

    struct Reception {
        bool consumed = false;  // the line needs no further handling
        bool changed = false;   // a stored profile changed
    };

    // A connection attempt: the server-side list is gone; the wanted list stays so that it
    // is sent again once the new server announces MONITOR.
    void reset();
    // The tokens of one ISUPPORT line under the connection's case mapping; the lines to send.
    std::vector<std::string> configure(const std::vector<std::string>& tokens, model::IRCCaseMapping mapping);
    // One wanted nickname and its place in the list (lower orders first).
    struct Wanted {
        std::uint64_t order = 0;
        std::string nickname;
        bool operator==(const Wanted&) const = default;
    };

    // The wanted nicknames in order; the lines to send.
    std::vector<std::string> retain(const std::vector<std::string>& nicknames);
    // The same with the caller's orders, so that `want` and `unwant` can follow.
    std::vector<std::string> retainWanted(const std::vector<Wanted>& list);
    // One wanted nickname: `order` places it in the list (lower first). The same order
    // again replaces its nickname; a nickname wanted under another order stays there. The
    // lines to send; they cost what the change touches, not the length of the list.
    std::vector<std::string> want(std::uint64_t order, const std::string& nickname);
    // The nickname wanted under `order` leaves the list; the lines to send.
    std::vector<std::string> unwant(std::uint64_t order);
    // The folded nicknames whose stored profile changed or went since the last call.
    std::vector<std::string> takeChanges();
    // One server line (730, 731, 734 are read here) for the own nickname `recipient`.
    Reception receive(const model::IRCMessage& message, std::string_view recipient);
    // Any line from a user: what it shows of a monitored user; true when a profile changed.
    bool observe(const model::IRCMessage& message, const std::set<std::string>& capabilities);
    // A MONITOR line the user typed, after it was written; true when a profile was removed.
    bool manual(const model::IRCMessage& message);
    // A profile capability was lost: only nickname, user, host and presence stay.
    bool clearMetadata();
    // A WHO answer about a monitored user, taken only when nothing was stored for that
    // nickname since `revision` and MONITOR does not report them offline.
    bool seed(const UserProfile& profile, std::uint64_t revision);

    // The entry's revision, or the current serial for a nickname without one.
    std::uint64_t revision(std::string_view nickname) const;
    // The stored profile when it is worth showing (`UserProfile::meaningful`).
    std::optional<UserProfile> profile(std::string_view nickname) const;
    bool contains(std::string_view nickname) const;

    std::optional<std::size_t> limit() const { return serverLimit; }
    model::IRCCaseMapping caseMapping() const { return mapping; }
    std::vector<std::string> desired() const;
    // Folded nickname to the form sent in the addition line.
    const std::map<std::string, std::string>& subscribed() const { return subscriptions; }
    const std::set<std::string>& rejected() const { return rejections; }

private:
    struct Entry {
        UserProfile profile;
        std::uint64_t revision = 0;
    };

    std::string key(std::string_view nickname) const;
    // Subscribes exactly the first `serverLimit` wanted nicknames that are not rejected,
    // looking at the whole list; the lines to send.
    std::vector<std::string> reconcile();
    // The same after one entry changed: `left` (an order no longer subscribed under its
    // old nickname) and `entered` (a new order or nickname), both optional. Only the
    // entries past the last subscribed one are read, as far as the limit needs.
    std::vector<std::string> adjust(std::optional<std::uint64_t> left, std::optional<std::uint64_t> entered);
    void subscribe(std::uint64_t order, std::vector<std::string>& additions);
    void unsubscribe(std::uint64_t order, std::vector<std::string>& removals);
    void rekey();
    // The server-side list is gone: what it held and refused goes, and every entry known
    // from it is reported changed.
    void forgetServerList();
    bool store(UserProfile profile);
    bool forget(const std::string& key);  // unsubscribes and rejects; true when an entry went
    bool dropEntry(const std::string& key);
    std::vector<std::string> removeAll();

    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    // The last list given to `retain`, and whether the server-side list still follows from
    // it: the same list again then changes nothing.
    std::vector<Wanted> lastRetained;
    bool settled = false;
    std::optional<std::size_t> serverLimit;
    // The wanted nicknames by order, each folded nickname once, and the order of each.
    std::map<std::uint64_t, std::string> wanted;
    std::unordered_map<std::string, std::uint64_t> wantedKeys;
    // Folded nickname to the form sent in the addition line; the orders of those entries.
    // Every wanted entry before the last subscribed one is subscribed or rejected.
    std::map<std::string, std::string> subscriptions;
    std::map<std::uint64_t, std::string> subscribedOrders;
    std::set<std::string> rejections;
    std::map<std::string, Entry> entries;
    std::set<std::string> changes;
    std::uint64_t serial = 0;
};

// "MONITOR <operation> a,b,c" lines, each at most `model::IRCMessage::maximumLineBytes` bytes, the
// nicknames in the given order.
std::vector<std::string> monitorLines(char operation, const std::vector<std::string>& nicknames);

}  // namespace velkin::ircext
