/*
 * Holds a channel's member list, built from NAMES entries and the live events that arrive among
 * them. While names are collected, events are kept in an overlay and replayed over the untouched
 * NAMES entries of the members they name, so the result does not depend on which came first;
 * finishNames settles this and drops the helpers. Afterwards events and WHO replies change the
 * list directly. Changes to membership or rank go through put and erase, which keep the sorted
 * order and the listener in step, and a changed list drops the cached snapshot.
 */
#include "core/channels/ChannelRoster.h"

#include <algorithm>
#include <tuple>

#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace {

using Event = ChannelRoster::Event;
using Member = ChannelRoster::Member;
using MemberMap = ChannelRoster::MemberMap;

// Gathers the call operators of several lambdas in one object for std::visit. A lambda naming an
// event type is preferred over the generic one, which takes the rest.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The nickname an event is about; none for events about every member.
std::optional<std::string> subject(const Event& event) {
    // A rename falls to the generic case and gives the old nickname; callers that also need the
    // new one look at it themselves.
    return std::visit(Overloaded{
                          [](const Event::Mode& e) -> std::optional<std::string> { return e.change.nickname; },
                          [](const Event::ClearMetadata&) -> std::optional<std::string> { return std::nullopt; },
                          [](const auto& e) -> std::optional<std::string> { return e.nickname; },
                      },
                      event.value);
}

// A parked event carried along by a rename now speaks of the new nickname.
Event renamed(Event event, const std::string& nickname) {
    std::visit(Overloaded{
                   [&](Event::Mode& e) { e.change.nickname = nickname; },
                   [](Event::ClearMetadata&) {},
                   [&](auto& e) { e.nickname = nickname; },
               },
               event.value);
    return event;
}

// The lowest index wins, and a member without a prefix mode gets one past the last: with modes o
// and v, an operator is 0, a voiced member 1 and the others 2.
std::size_t prefixModeRank(const Member& member, const IRCMemberFeatures& features) {
    for (std::size_t i = 0; i < features.prefixModes.size(); ++i)
        if (member.modes.contains(features.prefixModes[i])) return i;
    return features.prefixModes.size();
}

struct ParsedName {
    std::string nickname;
    std::set<ModeCharacter> modes;
    std::optional<std::string> username;
    std::optional<std::string> hostname;
};

// Splits one NAMES entry: with '@' for o and '+' for v, "@+ann!user@host" gives the modes o and v,
// the nickname "ann" and both address parts. An entry without '!' is all nickname after its
// prefixes.
ParsedName parseName(std::string_view entry, const IRCMemberFeatures& features) {
    ParsedName parsed;
    std::size_t offset = 0;
    for (auto c : platform::unicode::graphemes(entry)) {
        auto symbol = std::ranges::find(features.prefixSymbols, c);
        if (symbol == features.prefixSymbols.end()) break;
        parsed.modes.insert(features.prefixModes[static_cast<std::size_t>(symbol - features.prefixSymbols.begin())]);
        // Counted in bytes, as a prefix symbol may take more than one.
        offset += c.size();
    }
    auto rest = entry.substr(offset);
    auto bang = rest.find('!');
    if (bang == std::string_view::npos) {
        parsed.nickname = std::string(rest);
        return parsed;
    }
    parsed.nickname = std::string(rest.substr(0, bang));
    auto address = rest.substr(bang + 1);
    auto at = address.find('@');
    // Username and hostname are taken together or not at all: "ann!user@" yields the nickname
    // alone.
    if (at != std::string_view::npos && at > 0 && at + 1 < address.size()) {
        parsed.username = std::string(address.substr(0, at));
        parsed.hostname = std::string(address.substr(at + 1));
    }
    return parsed;
}

// Orders nicknames by the code points of their canonically composed forms. UTF-8 bytes
// compare in code point order, so the composed text itself is the key.
struct NFCKey {
    std::string text;
    explicit NFCKey(std::string_view utf8) : text(platform::unicode::nfc(utf8)) {}
    auto operator<=>(const NFCKey&) const = default;
};

}  // namespace

// The limit is on the sum of the texts, and absent ones cost nothing. The length 3 is spelled out
// because the searched set begins with a NUL, which would otherwise end it at once.
bool ChannelRoster::bounded(std::initializer_list<std::optional<std::string_view>> texts) {
    std::size_t total = 0;
    for (const auto& text : texts) {
        if (!text) continue;
        total += text->size();
        if (total > maximumTextBytes || text->find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
            return false;
    }
    return true;
}

// Keys depend on the case mapping, so every map and set keyed this way has to be rebuilt or
// dropped when the mapping changes, as configure does.
std::string ChannelRoster::key(std::string_view nickname) const { return model::ircFold(nickname, caseMapping); }

// The key itself is part of the position so that two members equal in rank and composed names
// still differ. A position can be found again only from the same member data and features it was
// built with.
ChannelRoster::Position ChannelRoster::position(const std::string& k, const Member& member) const {
    return Position{prefixModeRank(member, memberFeatures), NFCKey(k).text, NFCKey(member.nickname).text, k};
}

// Stores the member and tells whether anything changed. Just the live list has an order and a
// listener; baseline and replay views are plain maps, told apart by address.
bool ChannelRoster::put(MemberMap& map, const std::string& k, Member member) {
    auto it = map.find(k);
    if (it != map.end() && it->second == member) return false;
    if (&map != &members) {
        map.insert_or_assign(k, std::move(member));
        return true;
    }
    if (it != map.end()) {
        // Both positions are worked out before the assignment below: the old one is needed to find
        // the entry in the order. The order points at the stored member, which is overwritten in
        // place, so the pointer stays good.
        auto before = position(k, it->second);
        auto after = position(k, member);
        if (before != after) {
            order.erase(before);
            order.emplace(std::move(after), &it->second);
            walkStale = true;
        }
        it->second = std::move(member);
        return true;
    }
    auto placed = map.emplace(k, std::move(member)).first;
    order.emplace(position(k, placed->second), &placed->second);
    walkStale = true;
    heard(k, true);
    return true;
}

void ChannelRoster::erase(MemberMap& map, MemberMap::iterator it) {
    if (&map != &members) {
        map.erase(it);
        return;
    }
    // Goes first, as the position is computed from the member about to be destroyed. The key is
    // copied below for the same reason: the listener is told after the entry is gone.
    order.erase(position(it->first, it->second));
    walkStale = true;
    const std::string k = it->first;
    map.erase(it);
    heard(k, false);
}

void ChannelRoster::heard(const std::string& k, bool held) const {
    if (listening.member) listening.member(k, held);
}

// The listener hears real changes of state, after the flag is set, so it sees the new value when
// it asks.
void ChannelRoster::setCollecting(bool collecting) {
    if (isCollecting == collecting) return;
    isCollecting = collecting;
    if (listening.collecting) listening.collecting(collecting);
}

// Needed when ranks, keys or the map itself were replaced, since the order's positions and
// pointers then no longer match the members.
void ChannelRoster::reindex() {
    order.clear();
    for (const auto& [k, member] : members) order.emplace(position(k, member), &member);
    walkStale = true;
}

const ChannelRoster::MemberMap& ChannelRoster::live() const {
    static const MemberMap none;
    return isCollecting ? none : members;
}

// Clearing comes first, so that the listener hears the old keys leave before the new mapping
// applies, and collecting is announced last, when the roster is ready for names.
void ChannelRoster::begin(model::IRCCaseMapping mapping, const IRCMemberFeatures& features) {
    (void)clear();
    caseMapping = mapping;
    memberFeatures = features;
    isActive = true;
    setCollecting(true);
}

bool ChannelRoster::names(std::string_view list) {
    if (!isCollecting || !bounded({list})) return false;
    bool changed = false;
    std::size_t start = 0;
    // The last entry sets start to one past the size, which ends the loop. An empty list or a
    // doubled space gives an empty entry, which is skipped.
    while (start <= list.size()) {
        auto end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        auto entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;

        auto parsed = parseName(entry, memberFeatures);
        if (parsed.nickname.empty()) continue;
        auto k = key(parsed.nickname);
        // An untouched member in the list is its NAMES entry; a touched one's entry is
        // kept apart and the replay runs again before the list is read.
        const bool spokenOf = touched.contains(k);
        MemberMap& entries = spokenOf ? baseline : members;
        auto it = entries.find(k);
        if (it == entries.end()) {
            // Past the cap new names are dropped, but the loop goes on: later entries for names
            // already held can still be merged.
            if (!roomToCollect()) continue;
            ++namesCollected;
        }
        // A name listed more than once gathers its modes: "@ann" and then "+ann" leaves both. An
        // address already held stays when the repeat brings none.
        Member member = it == entries.end() ? Member{} : it->second;
        member.nickname = parsed.nickname;
        member.modes.insert(parsed.modes.begin(), parsed.modes.end());
        if (parsed.username) {
            member.username = parsed.username;
            member.hostname = parsed.hostname;
        }
        if (!put(entries, k, std::move(member))) continue;
        changed = true;
        stale = stale || spokenOf;
    }
    if (changed) cached.reset();
    return changed;
}

// Settling needs the baseline and the overlay, so it precedes their clearing. Events still parked
// are about nicknames that never appeared and are dropped with them.
bool ChannelRoster::finishNames() {
    if (!isCollecting) return false;
    settle();
    baseline.clear();
    touched.clear();
    overlay.clear();
    parked.clear();
    namesCollected = 0;
    setCollecting(false);
    cached.reset();
    return true;
}

bool ChannelRoster::join(std::string_view nickname, std::optional<std::string> username,
                         std::optional<std::string> hostname, std::optional<std::string> account,
                         std::optional<std::string> realname) {
    if (!isActive || nickname.empty() || !bounded({nickname, username, hostname, account, realname})) return false;
    return receive({Event::Join{std::string(nickname), std::move(username), std::move(hostname), std::move(account),
                                std::move(realname)}});
}

bool ChannelRoster::remove(std::string_view nickname) {
    if (!isActive) return false;
    return receive({Event::Remove{std::string(nickname)}});
}

bool ChannelRoster::rename(std::string_view nickname, std::string_view to) {
    if (!isActive) return false;
    return receive({Event::Rename{std::string(nickname), std::string(to)}});
}

bool ChannelRoster::mode(const IRCMemberFeatures::ModeChange& change) {
    if (!isActive) return false;
    return receive({Event::Mode{change}});
}

bool ChannelRoster::updateAccount(std::string_view nickname, std::optional<std::string> account) {
    // For an account event none is a statement, logged out, and "*" is turned into it. In a join
    // none means not told, so there the "*" is kept and resolved when the event is applied.
    if (!isActive || nickname.empty() || !bounded({nickname, account})) return false;
    if (account == "*") account.reset();
    return receive({Event::Account{std::string(nickname), std::move(account)}});
}

// A message means the member is away, even an empty one; none means they are back.
bool ChannelRoster::updateAway(std::string_view nickname, std::optional<std::string> message) {
    if (!isActive || nickname.empty() || !bounded({nickname, message})) return false;
    return receive({Event::Away{std::string(nickname), std::move(message)}});
}

bool ChannelRoster::changeHost(std::string_view nickname, std::string_view username, std::string_view hostname) {
    if (!isActive || nickname.empty() || username.empty() || hostname.empty() ||
        !bounded({nickname, username, hostname}))
        return false;
    return receive({Event::Host{std::string(nickname), std::string(username), std::string(hostname)}});
}

bool ChannelRoster::setRealname(std::string_view nickname, std::string_view realname) {
    if (!isActive || nickname.empty() || !bounded({nickname, realname})) return false;
    return receive({Event::Realname{std::string(nickname), std::string(realname)}});
}

bool ChannelRoster::clearMetadata(bool account, bool away) {
    if (!isActive || (!account && !away)) return false;
    return receive({Event::ClearMetadata{account, away}});
}

// Outside collecting the result says whether the list changed; while collecting it is true for
// each event kept, even one that is merely parked.
bool ChannelRoster::receive(Event event) {
    if (!isActive) return false;
    // A live event always wins over WHO data the server may still be sending about the
    // same member.
    if (whoTouched) {
        // Such an event names nobody and concerns all members, so the whole refresh is closed
        // instead of single keys being noted.
        if (std::holds_alternative<Event::ClearMetadata>(event.value)) {
            whoClosed = true;
        } else {
            whoTouched->insert(key(*subject(event)));
            if (auto* rename = std::get_if<Event::Rename>(&event.value)) whoTouched->insert(key(rename->to));
            // Too many to remember: no WHO reply of this refresh is merged any more.
            if (whoTouched->size() > maximumCollected) {
                whoClosed = true;
                whoTouched->clear();
            }
        }
    }
    if (isCollecting) {
        if (!roomToCollect()) return false;
        // Must precede the replay, which may change the member: the baseline needs the entry as
        // NAMES gave it. When the list is already stale the replay is left to settle, which runs
        // the whole overlay anyway.
        touch(event);
        if (!stale) replay(members, parked, event);
        overlay.push_back(std::move(event));
        cached.reset();
        return true;
    }
    // Joins after NAMES would otherwise grow the list without limit: past the cap it stays
    // incomplete and the connection collects it again later, as after an overflowed NAMES.
    if (auto* join = std::get_if<Event::Join>(&event.value);
        join && members.size() >= maximumCollected && !members.contains(key(join->nickname))) {
        hasOverflowed = true;
        cached.reset();
        return false;
    }
    if (!apply(members, event)) return false;
    cached.reset();
    return true;
}

// Names and kept events share one cap, so neither a long list nor a flood of events during it can
// grow without limit. Reaching it marks the roster as overflowed.
bool ChannelRoster::roomToCollect() {
    if (namesCollected + overlay.size() < maximumCollected) return true;
    hasOverflowed = true;
    return false;
}

void ChannelRoster::touch(const Event& event) {
    auto note = [&](const std::string& nickname) {
        auto k = key(nickname);
        if (touched.contains(k)) return;
        // Untouched, the member in the list is still exactly its NAMES entry.
        if (auto it = members.find(k); it != members.end()) baseline.insert_or_assign(k, it->second);
        touched.insert(std::move(k));
    };
    if (auto nickname = subject(event)) note(*nickname);
    // The new nickname counts as touched too, since a rename replaces whoever holds it.
    if (auto* rename = std::get_if<Event::Rename>(&event.value)) note(rename->to);
}

// Rebuilds the touched members from their NAMES entries. Say +v for "ann" arrives before her name:
// the event is parked and she is touched. Her entry then goes to the baseline and marks the list
// stale; here the event is replayed over it and she ends up voiced. The listener hears a touched
// member leave and enter again even if they stay.
void ChannelRoster::settle() {
    if (!stale) return;
    // Events read and write only the members they name, and a NAMES entry carries no
    // account or away state to clear, so replaying the touched members alone gives what a
    // replay over every name would.
    for (const auto& k : touched)
        if (auto it = members.find(k); it != members.end()) erase(members, it);
    // A copy, because more names may arrive and the next replay has to start from the unchanged
    // entries.
    MemberMap view = baseline;
    parked.clear();
    for (const auto& event : overlay) replay(view, parked, event);
    for (auto& [k, member] : view) put(members, k, std::move(member));
    stale = false;
}

// Applies one event to a map, which may be the live list or a replay view, and tells whether it
// changed.
bool ChannelRoster::apply(MemberMap& map, const Event& event) {
    // Events about a single member who is not in the list change nothing.
    auto withMember = [&](const std::string& nickname, auto&& change) {
        auto k = key(nickname);
        auto it = map.find(k);
        if (it == map.end()) return false;
        // Changed as a copy, so that put can compare it with the stored member and still find the
        // old position in the order.
        Member member = it->second;
        change(member);
        return put(map, k, std::move(member));
    };
    return std::visit(
        Overloaded{
            [&](const Event::Join& e) {
                auto k = key(e.nickname);
                auto it = map.find(k);
                const bool existed = it != map.end();
                // A join of a member already held keeps their modes and fills in just the fields
                // it carries.
                Member member = existed ? it->second : Member{e.nickname, {}, {}, {}, {}, {}, {}, {}, {}};
                if (e.username) member.username = e.username;
                if (e.hostname) member.hostname = e.hostname;
                if (e.realname) member.realname = e.realname;
                if (e.account) member.account = *e.account == "*" ? std::nullopt : e.account;
                return put(map, k, std::move(member)) || !existed;
            },
            [&](const Event::Remove& e) {
                auto it = map.find(key(e.nickname));
                if (it == map.end()) return false;
                erase(map, it);
                return true;
            },
            [&](const Event::Rename& e) {
                auto it = map.find(key(e.nickname));
                if (it == map.end()) return false;
                // Copied and erased before the target is looked up, so a rename that changes only
                // case, "ann" to "Ann", does not find itself there. Another member holding the new
                // nickname is removed.
                Member member = it->second;
                erase(map, it);
                member.nickname = e.to;
                const auto target = key(e.to);
                if (auto there = map.find(target); there != map.end()) erase(map, there);
                put(map, target, std::move(member));
                return true;
            },
            [&](const Event::Mode& e) {
                return withMember(e.change.nickname, [&](Member& m) {
                    if (e.change.adding) m.modes.insert(e.change.mode);
                    else m.modes.erase(e.change.mode);
                });
            },
            [&](const Event::Account& e) { return withMember(e.nickname, [&](Member& m) { m.account = e.account; }); },
            [&](const Event::Away& e) {
                return withMember(e.nickname, [&](Member& m) {
                    m.away = e.message.has_value();
                    m.awayMessage = e.message;
                });
            },
            [&](const Event::Host& e) {
                return withMember(e.nickname, [&](Member& m) {
                    m.username = e.username;
                    m.hostname = e.hostname;
                });
            },
            [&](const Event::Realname& e) {
                return withMember(e.nickname, [&](Member& m) { m.realname = e.realname; });
            },
            [&](const Event::Bot& e) { return withMember(e.nickname, [&](Member& m) { m.bot = e.bot; }); },
            [&](const Event::ClearMetadata& e) {
                // Neither the rank nor the nickname changes: the order stays.
                bool changed = false;
                for (auto& [k, member] : map) {
                    Member cleared = member;
                    if (e.account) cleared.account.reset();
                    if (e.away) {
                        cleared.away.reset();
                        cleared.awayMessage.reset();
                    }
                    // Compared so that a clear that finds nothing to clear reports no change and
                    // the cached snapshot survives.
                    if (cleared == member) continue;
                    member = std::move(cleared);
                    changed = true;
                }
                return changed;
            },
        },
        event.value);
}

// Events about a nickname not (yet) in the names wait for a rename that brings it in; a
// join or a departure of that nickname makes them moot.
void ChannelRoster::replay(MemberMap& view, ParkedEvents& waiting, const Event& event) {
    std::visit(Overloaded{
                   [&](const Event::Join& e) {
                       waiting.erase(key(e.nickname));
                       apply(view, event);
                   },
                   [&](const Event::Remove& e) {
                       waiting.erase(key(e.nickname));
                       apply(view, event);
                   },
                   [&](const Event::Rename& e) {
                       std::vector<Event> carried;
                       // Taken out before the target's own events are erased, because both keys
                       // are the same in a change of case. What waited under the new nickname
                       // concerned an earlier holder.
                       if (auto node = waiting.extract(key(e.nickname)); !node.empty()) carried = std::move(node.mapped());
                       const auto target = key(e.to);
                       waiting.erase(target);
                       apply(view, event);
                       // With +v parked for "ann" and a rename to "bea": if NAMES already lists
                       // "bea", the mode is applied to her now; otherwise it waits under "bea".
                       if (view.contains(target)) {
                           for (const auto& held : carried) apply(view, renamed(held, e.to));
                       } else if (!carried.empty()) {
                           auto& list = waiting[target];
                           for (auto& held : carried) list.push_back(renamed(std::move(held), e.to));
                       }
                   },
                   [&](const Event::ClearMetadata& e) {
                       // Parked account or away states of the cleared kind would bring old data
                       // back once their member appears; parked modes and hosts stay.
                       for (auto& [k, list] : waiting) {
                           std::erase_if(list, [&](const Event& held) {
                               return (e.account && std::holds_alternative<Event::Account>(held.value)) ||
                                      (e.away && std::holds_alternative<Event::Away>(held.value));
                           });
                       }
                       apply(view, event);
                   },
                   [&](const auto&) {
                       auto k = key(*subject(event));
                       if (view.contains(k)) apply(view, event);
                       else waiting[k].push_back(event);
                   },
               },
               event.value);
}

// A change of features alone leaves keys and members as they are, since members store modes and
// not symbols; the order is still rebuilt because ranks may differ. A new mapping re-keys
// everything.
bool ChannelRoster::configure(model::IRCCaseMapping mapping, const IRCMemberFeatures& features) {
    if (mapping == caseMapping && features == memberFeatures) return false;
    memberFeatures = features;
    if (mapping != caseMapping) {
        // The noted keys were folded the old way and could not be matched any more, so a running
        // WHO refresh ends here.
        whoTouched.reset();
        whoClosed = false;
        // While collecting, the names are re-keyed and the events replayed over them under
        // the new mapping, as at the start: every name is rebuilt from its NAMES entry.
        for (const auto& [k, member] : members) heard(k, false);
        MemberMap names;
        if (isCollecting) {
            for (auto& [k, member] : members)
                if (!touched.contains(k)) names.insert_or_assign(k, std::move(member));
            for (auto& [k, member] : baseline) names.insert_or_assign(k, std::move(member));
        } else {
            names = std::move(members);
        }
        caseMapping = mapping;
        // Members are taken in nickname order so that, when two now fold alike, the one
        // whose nickname sorts first keeps the key and gains the other's modes.
        std::vector<std::pair<NFCKey, Member*>> ordered;
        ordered.reserve(names.size());
        for (auto& [k, member] : names) ordered.emplace_back(NFCKey(member.nickname), &member);
        std::ranges::stable_sort(ordered, {}, &std::pair<NFCKey, Member*>::first);
        MemberMap refolded;
        for (auto& [order, member] : ordered) {
            // try_emplace leaves its argument unmoved when the key is taken, so the modes can
            // still be read below. Where '[' and '{' fold alike, "a[" sorts before "a{", keeps the
            // key and gains the other's modes.
            auto [it, inserted] = refolded.try_emplace(key(member->nickname), std::move(*member));
            if (!inserted) it->second.modes.insert(member->modes.begin(), member->modes.end());
        }
        members = std::move(refolded);
        for (const auto& [k, member] : members) heard(k, true);
        if (isCollecting) {
            // Counted anew, as merged names free room. Touching the events again under the new
            // keys then copies the fresh entries into the emptied baseline, and the stale mark
            // makes the next settle replay them.
            namesCollected = members.size();
            touched.clear();
            baseline.clear();
            for (const auto& event : overlay) touch(event);
            stale = true;
        }
    }
    // The order still points into the replaced map and holds old ranks or keys until this runs.
    reindex();
    cached.reset();
    return isActive;
}

// A set being present means a refresh is running, so a second one is refused until endWhoRefresh.
// An incomplete list cannot start one.
bool ChannelRoster::beginWhoRefresh() {
    if (!complete() || whoTouched) return false;
    whoTouched.emplace();
    whoClosed = false;
    return true;
}

void ChannelRoster::endWhoRefresh() {
    whoTouched.reset();
    whoClosed = false;
}

// Merges one WHO reply into a member already held; it never adds one, since a nickname not in the
// list may have left while the reply was on its way.
bool ChannelRoster::mergeWho(const ircext::IRCWhoReply& reply) {
    if (!complete() || reply.nickname.empty() ||
        !bounded({reply.nickname, reply.realname, reply.username, reply.hostname, reply.account}))
        return false;
    const auto k = key(reply.nickname);
    // Every member held now was held when the refresh began unless an event (a join or a
    // rename) named them since.
    if (!whoTouched || whoClosed || whoTouched->contains(k)) return false;
    auto it = members.find(k);
    if (it == members.end()) return false;

    const Member& stored = it->second;
    Member merged = stored;
    const bool away = reply.away();
    merged.away = away;
    // The reply tells that a member is away but not why, so a known message is kept while they
    // stay away and dropped once they are back or were not known to be away.
    merged.awayMessage = stored.away == true && away ? stored.awayMessage : std::nullopt;
    merged.realname = reply.realname;
    merged.username = reply.username;
    merged.hostname = reply.hostname;
    // Without this check a reply that lacks the account field would wipe an account learned from
    // an event.
    if (reply.accountKnown) merged.account = reply.account;
    std::set<std::string_view> flags;
    for (auto c : platform::unicode::graphemes(reply.flags)) flags.insert(c);
    // The modes are replaced and not merged: with '@' for o, flags "H@" leave just o, even if the
    // member was voiced before.
    merged.modes.clear();
    for (std::size_t i = 0; i < memberFeatures.prefixModes.size(); ++i)
        if (flags.contains(memberFeatures.prefixSymbols[i])) merged.modes.insert(memberFeatures.prefixModes[i]);
    // Where the server announces no bot flag, its absence says nothing and the held value stays.
    if (memberFeatures.botFlag) merged.bot = flags.contains(*memberFeatures.botFlag);

    if (!put(members, k, std::move(merged))) return false;
    cached.reset();
    return true;
}

// Tells whether there was anything to drop. The roster is made inactive first, so a listener that
// asks during the calls below finds no members, and the keys are reported before the map is
// emptied.
bool ChannelRoster::clear() {
    const bool held = isActive || !members.empty() || !baseline.empty();
    isActive = false;
    setCollecting(false);
    for (const auto& [k, member] : members) heard(k, false);
    hasOverflowed = false;
    whoTouched.reset();
    whoClosed = false;
    cached.reset();
    baseline.clear();
    members.clear();
    // The order holds pointers into the members just cleared, so it must not outlive them.
    order.clear();
    walk = {};
    walkStale = true;
    touched.clear();
    overlay.clear();
    parked.clear();
    namesCollected = 0;
    stale = false;
    return held;
}

// Works while names are still arriving, which is why it settles first and is not const; false may
// then mean the name has not come yet.
bool ChannelRoster::contains(std::string_view nickname) {
    if (!isActive) return false;
    settle();
    return members.contains(key(nickname));
}

// The pointer leads into the member map and must not be kept across a later event or settle, which
// may erase the member.
const ChannelRoster::Member* ChannelRoster::find(std::string_view nickname) {
    if (!isActive) return nullptr;
    settle();
    auto it = members.find(key(nickname));
    return it == members.end() ? nullptr : &it->second;
}

// None until the list is complete: before that, missing symbols could simply not have arrived. No
// settling is needed, as finishNames has done it.
std::optional<std::string> ChannelRoster::prefixes(std::string_view nickname) const {
    if (!complete()) return std::nullopt;
    auto it = members.find(key(nickname));
    if (it == members.end()) return std::nullopt;
    return prefixSymbols(it->second);
}

// Follows the server's order of prefix modes and not that of the member's set: with o before v, a
// member with both gets "@+".
std::string ChannelRoster::prefixSymbols(const Member& member) const {
    std::string symbols;
    for (std::size_t i = 0; i < memberFeatures.prefixModes.size(); ++i)
        if (member.modes.contains(memberFeatures.prefixModes[i])) symbols += memberFeatures.prefixSymbols[i];
    return symbols;
}

ChannelMembers ChannelRoster::snapshot() {
    if (!isActive) return ChannelMembers::unavailable;
    // Reused until a change resets it, so each method that alters the list or its completeness has
    // to drop it.
    if (cached) return *cached;

    ChannelMembers& list = cached.emplace();
    list.items.reserve(members.size());
    forEachMember([&](const Member& m) {
        // Avatars are derived from the realname here and are not stored with the member. Actions
        // and ban mask stay empty, as they depend on who is looking.
        list.items.push_back(ChannelMember{
            .nickname = m.nickname,
            .prefixes = prefixSymbols(m),
            .account = m.account,
            .away = m.away,
            .awayMessage = m.awayMessage,
            .username = m.username,
            .hostname = m.hostname,
            .realname = m.realname,
            .avatars = ircext::MemberAvatars::references(m.realname),
            .bot = m.bot,
            .actions = std::nullopt,
            .suggestedBanMask = std::nullopt,
        });
    });
    list.complete = listComplete();
    return list;
}

}  // namespace velkin::channels
