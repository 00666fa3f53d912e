#pragma once
// The member list of one channel membership of an IRC connection.
//
// Built from the NAMES reply (353 lines closed by 366), kept current by live events and
// enriched by the connection's periodic WHO. Events that arrive while NAMES is still being
// collected are kept in arrival order and replayed over the names at 366, so a device
// never sees stale names mixed with lost events.
//
// The IRC client owns one roster per membership and calls it on its loop only. Every
// operation that changes what devices see returns true; the client then reports the
// change. Bad or oversized input from the server is refused with false and changes
// nothing; no operation fails otherwise.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/ChannelMember.h"
#include "core/channels/IRCMemberFeatures.h"
#include "core/ircext/IRCWhoReply.h"
#include "core/model/IRCCaseMapping.h"

namespace velkin::channels {

class ChannelRoster {
public:
    // The longest line body the connection accepts; member data beyond it cannot be real.
    static constexpr std::size_t maximumTextBytes = 8703;
    // Names and events held while NAMES is collected, and members held after it. A server
    // that never ends its reply, or keeps joining new nicknames, would otherwise grow them
    // without limit; past the cap the list stays incomplete and the connection asks for it
    // again later.
    static constexpr std::size_t maximumCollected = 100'000;

    struct Member {
        std::string nickname;           // as last spelled by the server
        std::set<ModeCharacter> modes;  // membership modes held
        std::optional<std::string> account;
        std::optional<bool> away;
        std::optional<std::string> awayMessage;
        std::optional<std::string> username;
        std::optional<std::string> hostname;
        std::optional<std::string> realname;
        std::optional<bool> bot;

        bool operator==(const Member&) const = default;
    };

    // One live change of the member list.
    struct Event {
        struct Join {
            std::string nickname;
            std::optional<std::string> username, hostname, account, realname;
        };
        struct Remove {
            std::string nickname;
        };
        struct Rename {
            std::string nickname;  // the old nickname
            std::string to;
        };
        struct Mode {
            IRCMemberFeatures::ModeChange change;
        };
        struct Account {
            std::string nickname;
            std::optional<std::string> account;
        };
        struct Away {
            std::string nickname;
            std::optional<std::string> message;  // none: back
        };
        struct Host {
            std::string nickname, username, hostname;
        };
        struct Realname {
            std::string nickname, realname;
        };
        struct Bot {
            std::string nickname;
            bool bot = false;
        };
        struct ClearMetadata {
            bool account = false;
            bool away = false;
        };

        std::variant<Join, Remove, Rename, Mode, Account, Away, Host, Realname, Bot, ClearMetadata> value;
    };

    using MemberMap = std::map<std::string, Member>;  // keyed by folded nickname

    // Whether the present texts hold at most `maximumTextBytes` together and none holds
    // a NUL, LF or CR byte.
    static bool bounded(std::initializer_list<std::optional<std::string_view>> texts);

    // Empties the roster and starts collecting NAMES under the given mapping and features.
    void begin(model::IRCCaseMapping mapping, const IRCMemberFeatures& features);
    // One 353 name list; entries may carry several prefix symbols (multi-prefix) and a
    // nick!user@host form (userhost-in-names).
    bool names(std::string_view list);
    // 366: the names and the events received meanwhile become the member list.
    bool finishNames();

    bool join(std::string_view nickname, std::optional<std::string> username = std::nullopt,
              std::optional<std::string> hostname = std::nullopt, std::optional<std::string> account = std::nullopt,
              std::optional<std::string> realname = std::nullopt);
    bool remove(std::string_view nickname);
    bool rename(std::string_view nickname, std::string_view to);
    bool mode(const IRCMemberFeatures::ModeChange& change);
    // An account of "*" means logged out.
    bool updateAccount(std::string_view nickname, std::optional<std::string> account);
    // A message means away; none means back.
    bool updateAway(std::string_view nickname, std::optional<std::string> message);
    bool changeHost(std::string_view nickname, std::string_view username, std::string_view hostname);
    bool setRealname(std::string_view nickname, std::string_view realname);
    // Forgets the account and/or away data of every member (a capability was lost).
    bool clearMetadata(bool account, bool away);
    // Applies one event; the operations above build theirs and end here.
    bool receive(Event event);

    // A new case mapping re-keys the members; true when the roster is active and anything
    // differed.
    bool configure(model::IRCCaseMapping mapping, const IRCMemberFeatures& features);

    // WHO data may overwrite a member only while no live event about them arrived since
    // the refresh began.
    bool beginWhoRefresh();
    void endWhoRefresh();
    bool mergeWho(const ircext::IRCWhoReply& reply);

    // Makes the roster inactive; true when it held anything.
    bool clear();

    // Told of every folded nickname the list gains or loses (the collecting view included,
    // as `contains` would see it once settled) and of every start and end of a collection,
    // so that an owner can find a nickname's rosters without asking every roster. The
    // callbacks must not change the roster.
    struct Listener {
        std::function<void(const std::string& key, bool held)> member;
        std::function<void(bool collecting)> collecting;
    };
    void listen(Listener listener) { listening = std::move(listener); }
    // Visits the folded nicknames the listener was last told are held.
    template <class Visit>
    void forEachKey(Visit&& visit) const {
        for (const auto& [k, member] : members) visit(k);
    }

    bool contains(std::string_view nickname);
    // The member's prefix symbols in PREFIX order; none unless complete and a member.
    std::optional<std::string> prefixes(std::string_view nickname) const;
    // Members by rank, then folded nickname, then nickname; cached until the next change.
    ChannelMembers snapshot();
    // Visits the members the snapshot would list, in its order, without copying them; the
    // callback must not change the roster.
    template <class Visit>
    void forEachMember(Visit&& visit) {
        if (!isActive) return;
        settle();
        if (walkStale) {
            walk.clear();
            walk.reserve(order.size());
            for (const auto& [position, member] : order) walk.push_back(member);
            walkStale = false;
        }
        for (std::size_t i = 0; i < walk.size(); ++i) {
            // The members lie scattered in memory: the next ones are fetched while this
            // one is visited.
            if (i + walkAhead < walk.size()) {
                const char* ahead = reinterpret_cast<const char*>(walk[i + walkAhead]);
                for (std::size_t line = 0; line < sizeof(Member); line += 64) __builtin_prefetch(ahead + line);
            }
            if (i + 2 < walk.size()) {
                // Texts too long to be held in place, once the member they belong to is in.
                const Member& next = *walk[i + 2];
                for (const auto* text : {&next.account, &next.awayMessage, &next.username, &next.hostname, &next.realname})
                    if (*text) __builtin_prefetch((*text)->data());
            }
            visit(*walk[i]);
        }
    }
    std::size_t memberCount() const { return members.size(); }
    // The `complete` flag of the snapshot.
    bool listComplete() const { return isActive && !isCollecting && !hasOverflowed; }
    // The member under the nickname's key in the list the snapshot shows.
    const Member* find(std::string_view nickname);
    // The member's prefix symbols in PREFIX order.
    std::string prefixSymbols(const Member& member) const;

    model::IRCCaseMapping mapping() const { return caseMapping; }
    const IRCMemberFeatures& features() const { return memberFeatures; }
    // Empty while collecting: the list counts only once NAMES is complete.
    const MemberMap& live() const;
    bool active() const { return isActive; }
    bool collecting() const { return isCollecting; }
    bool complete() const { return isActive && !isCollecting; }
    // The last collection reached `maximumCollected`: what is held is only part of the list.
    bool overflowed() const { return hasOverflowed; }
    bool whoRefreshing() const { return whoTouched.has_value(); }

private:
    // Where a member stands in the snapshot order: rank, then the composed folded
    // nickname, then the composed nickname; the key itself settles the rest as the
    // member map's order did.
    struct Position {
        std::size_t rank;
        std::string composedKey;
        std::string composedNickname;
        std::string key;
        auto operator<=>(const Position&) const = default;
    };
    using ParkedEvents = std::map<std::string, std::vector<Event>>;

    std::string key(std::string_view nickname) const;
    Position position(const std::string& key, const Member& member) const;
    bool roomToCollect();
    // Changes of `members` go through these three so that `order` follows them.
    bool put(MemberMap& map, const std::string& key, Member member);
    void erase(MemberMap& map, MemberMap::iterator it);
    void reindex();
    void heard(const std::string& key, bool held) const;
    void setCollecting(bool collecting);
    bool apply(MemberMap& map, const Event& event);
    void replay(MemberMap& map, ParkedEvents& waiting, const Event& event);
    void touch(const Event& event);
    void settle();

    model::IRCCaseMapping caseMapping = model::IRCCaseMapping::rfc1459;
    IRCMemberFeatures memberFeatures;
    // The list devices see: while collecting, the names with the events received so far
    // replayed over them, kept current per name and per event; then the live list.
    MemberMap members;
    // Of `members`, each position with its member, whose map node stays put while it is
    // held: the walk in order reads the members without looking each one up again.
    std::map<Position, const Member*> order;
    // `order` as a list, taken again on the first walk after it changed: walks of a list
    // that did not change since go through it without chasing the tree's nodes.
    static constexpr std::size_t walkAhead = 4;
    std::vector<const Member*> walk;
    bool walkStale = true;
    // While collecting, only the names of members some event spoke of (`touched`) are kept
    // apart: every other member of `members` is its NAMES entry untouched, so a NAMES entry
    // that arrives after an event about the same nickname replays only the touched members.
    MemberMap baseline;
    std::set<std::string> touched;
    std::vector<Event> overlay;
    ParkedEvents parked;
    std::size_t namesCollected = 0;
    bool stale = false;  // a touched member's NAMES entry changed: replay before reading
    bool isActive = false;
    bool isCollecting = false;
    bool hasOverflowed = false;
    std::optional<ChannelMembers> cached;
    // During a WHO refresh, the members some live event spoke of since it began; the
    // others may take WHO data. Past the cap nobody may.
    std::optional<std::set<std::string>> whoTouched;
    bool whoClosed = false;
    Listener listening;
};

}  // namespace velkin::channels
