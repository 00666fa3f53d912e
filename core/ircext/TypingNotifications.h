#pragma once
// The typing engine of one network: the "+typing" client tag in both directions.
//
// Outgoing, every device (a principal) holds one lease per IRC target; the leases of a
// target fold into one state that goes to the wire through `send`, at most once every
// three seconds per target. A device that repeats the state already on the wire makes
// the engine send it again, which keeps the remote side's expiry alive.
//
// Incoming, other users' tags are held per conversation with an expiry and served as a
// `ConversationTyping` snapshot; every change of a conversation's typers is reported
// through `changed`.
//
// The owner decides what a conversation is and when typing is `supported`; while it is
// not, nothing is recorded and nothing is armed. Everything runs on the loop. Callbacks
// run synchronously and may re-enter the engine (a send may end support and `reset()`),
// so every walk works on a copy of the keys and re-reads each entry.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ircext/TypingStatus.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::ircext {

// The typers of one conversation as devices see them.
struct ConversationTyping {
    struct User {
        std::string nickname;
        TypingStatus state = TypingStatus::active;
        std::int64_t expiresInMs = 0;  // 1 to 30000

        bool operator==(const User&) const = default;
    };
    bool supported = false;
    std::vector<User> users;  // by nickname, plain byte order

    bool operator==(const ConversationTyping&) const = default;

    static ConversationTyping unavailable() { return {}; }
    // {"supported", "users": [{"nickname", "state", "expiresInMs"}]}
    void write(platform::json::Writer& out) const;
};

class TypingNotifications {
public:
    // Monotonic nanoseconds; sums saturate at the largest value and never go below 0.
    using Deadline = std::int64_t;

    static constexpr Deadline activeLifetime = 6'000'000'000;
    static constexpr Deadline pausedLifetime = 30'000'000'000;
    static constexpr Deadline sendSpacing = 3'000'000'000;
    static constexpr std::size_t maximumTargets = 128;
    // A new lease is refused while more than this many are held.
    static constexpr std::size_t maximumLeases = 100;
    static constexpr std::size_t maximumConversations = 128;
    static constexpr std::size_t maximumTypersPerConversation = 64;
    static constexpr std::size_t maximumTypers = 4096;

    using Changed = std::function<void(const std::string& conversationId)>;
    using Send = std::function<void(const std::string& target, TypingStatus state)>;

    // Without `now` the engine reads the loop's monotonic clock.
    TypingNotifications(platform::Loop& loop, Changed changed, Send send, std::function<Deadline()> now = {});
    TypingNotifications(const TypingNotifications&) = delete;
    TypingNotifications& operator=(const TypingNotifications&) = delete;

    // Written by the owner; `reset()` when it turns false.
    bool supported = false;

    // A device's typing state towards a target; does nothing while unsupported. Refuses a
    // 129th target and a new lease while more than 100 are held (429), changing nothing.
    Status update(const std::string& scope, const std::string& target, const std::string& principal,
                  TypingStatus state, model::IRCCaseMapping mapping);
    // Another user's tag in a conversation; tags beyond the limits are dropped.
    void receive(const std::string& scope, const model::IRCUserIdentity& identity, TypingStatus state,
                 model::IRCCaseMapping mapping);
    // Forgets a remote typer in one conversation, or in all of them without a scope.
    void clearTyper(const std::string& nickname, const std::optional<std::string>& scope,
                    model::IRCCaseMapping mapping);
    // Ends a device's leases: those made in one conversation, or all of them.
    void clearPrincipal(const std::string& principal, const std::optional<std::string>& scope = std::nullopt);
    // Forgets a conversation: its remote typers and every lease made in it.
    void clearScope(const std::string& scope);
    // Keeps only the remote typers the predicate accepts.
    void filterIncoming(const std::function<bool(const model::IRCUserIdentity&)>& keep);
    // Drops everything without sending; reports every conversation that had typers.
    void reset();

    ConversationTyping snapshot(const std::string& scope) const;

    static Deadline saturatingAdd(Deadline deadline, Deadline duration);

private:
    struct Lease {
        std::string scope;
        TypingStatus state = TypingStatus::active;
        Deadline expires = 0;
    };
    struct Outgoing {
        std::string target;                   // as first given
        std::map<std::string, Lease> leases;  // by principal
        std::optional<Deadline> sentAt;
        bool pending = false;

        TypingStatus aggregate() const;
    };
    struct Incoming {
        model::IRCUserIdentity identity;
        TypingStatus state = TypingStatus::active;
        Deadline expires = 0;
    };

    void flush();
    void schedule();
    void removeLeases(const std::function<bool(const std::string& principal, const Lease&)>& matches);
    std::size_t leaseCount() const;
    std::size_t typerCount() const;
    Deadline lifetime(TypingStatus state) const;

    platform::Loop& loop;
    std::function<Deadline()> now;
    Changed changed;
    Send send;
    std::map<std::string, std::map<std::string, Incoming>> incoming;  // by conversation, folded nickname
    std::map<std::string, Outgoing> outgoing;                          // by folded target
    platform::TaskHandle timer;
};

}  // namespace velkin::ircext
