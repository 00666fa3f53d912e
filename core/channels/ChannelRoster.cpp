#include "core/channels/ChannelRoster.h"

#include <algorithm>
#include <tuple>

#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace {

using Event = ChannelRoster::Event;
using Member = ChannelRoster::Member;
using MemberMap = ChannelRoster::MemberMap;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The nickname an event is about; none for events about every member.
std::optional<std::string> subject(const Event& event) {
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

// Writes the member under the key only when it differs from what is there.
bool store(MemberMap& members, const std::string& key, Member member) {
    auto it = members.find(key);
    if (it != members.end() && it->second == member) return false;
    members.insert_or_assign(key, std::move(member));
    return true;
}

std::string prefixSymbols(const Member& member, const IRCMemberFeatures& features) {
    std::string symbols;
    for (std::size_t i = 0; i < features.prefixModes.size(); ++i)
        if (member.modes.contains(features.prefixModes[i])) symbols += features.prefixSymbols[i];
    return symbols;
}

std::size_t rank(const Member& member, const IRCMemberFeatures& features) {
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

ParsedName parseName(std::string_view entry, const IRCMemberFeatures& features) {
    ParsedName parsed;
    std::size_t offset = 0;
    for (auto c : platform::unicode::graphemes(entry)) {
        auto symbol = std::ranges::find(features.prefixSymbols, c);
        if (symbol == features.prefixSymbols.end()) break;
        parsed.modes.insert(features.prefixModes[static_cast<std::size_t>(symbol - features.prefixSymbols.begin())]);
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

std::string ChannelRoster::key(std::string_view nickname) const { return model::ircFold(nickname, caseMapping); }

void ChannelRoster::begin(model::IRCCaseMapping mapping, const IRCMemberFeatures& features) {
    (void)clear();
    caseMapping = mapping;
    memberFeatures = features;
    isActive = true;
    isCollecting = true;
}

bool ChannelRoster::names(std::string_view list) {
    if (!isCollecting || !bounded({list})) return false;
    bool changed = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        auto entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;

        auto parsed = parseName(entry, memberFeatures);
        if (parsed.nickname.empty()) continue;
        auto k = key(parsed.nickname);
        auto it = baseline.find(k);
        if (it == baseline.end() && !roomToCollect()) continue;
        Member member = it == baseline.end() ? Member{} : it->second;
        member.nickname = parsed.nickname;
        member.modes.insert(parsed.modes.begin(), parsed.modes.end());
        if (parsed.username) {
            member.username = parsed.username;
            member.hostname = parsed.hostname;
        }
        changed = store(baseline, k, std::move(member)) || changed;
    }
    if (changed) cached.reset();
    return changed;
}

bool ChannelRoster::finishNames() {
    if (!isCollecting) return false;
    liveMembers = materialized();
    baseline.clear();
    overlay.clear();
    isCollecting = false;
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
    if (!isActive || nickname.empty() || !bounded({nickname, account})) return false;
    if (account == "*") account.reset();
    return receive({Event::Account{std::string(nickname), std::move(account)}});
}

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

bool ChannelRoster::receive(Event event) {
    if (!isActive) return false;
    // A live event always wins over WHO data the server may still be sending about the
    // same member.
    if (eligible) {
        if (std::holds_alternative<Event::ClearMetadata>(event.value)) {
            eligible->clear();
        } else {
            eligible->erase(key(*subject(event)));
            if (auto* rename = std::get_if<Event::Rename>(&event.value)) eligible->erase(key(rename->to));
        }
    }
    if (isCollecting) {
        if (!roomToCollect()) return false;
        overlay.push_back(std::move(event));
        cached.reset();
        return true;
    }
    // Joins after NAMES would otherwise grow the list without limit: past the cap it stays
    // incomplete and the connection collects it again later, as after an overflowed NAMES.
    if (auto* join = std::get_if<Event::Join>(&event.value);
        join && liveMembers.size() >= maximumCollected && !liveMembers.contains(key(join->nickname))) {
        hasOverflowed = true;
        cached.reset();
        return false;
    }
    if (!apply(liveMembers, event)) return false;
    cached.reset();
    return true;
}

bool ChannelRoster::roomToCollect() {
    if (baseline.size() + overlay.size() < maximumCollected) return true;
    hasOverflowed = true;
    return false;
}

bool ChannelRoster::apply(MemberMap& members, const Event& event) const {
    // Events about a single member who is not in the list change nothing.
    auto withMember = [&](const std::string& nickname, auto&& change) {
        auto k = key(nickname);
        auto it = members.find(k);
        if (it == members.end()) return false;
        Member member = it->second;
        change(member);
        return store(members, k, std::move(member));
    };
    return std::visit(
        Overloaded{
            [&](const Event::Join& e) {
                auto k = key(e.nickname);
                auto it = members.find(k);
                const bool existed = it != members.end();
                Member member = existed ? it->second : Member{e.nickname, {}, {}, {}, {}, {}, {}, {}, {}};
                if (e.username) member.username = e.username;
                if (e.hostname) member.hostname = e.hostname;
                if (e.realname) member.realname = e.realname;
                if (e.account) member.account = *e.account == "*" ? std::nullopt : e.account;
                return store(members, k, std::move(member)) || !existed;
            },
            [&](const Event::Remove& e) { return members.erase(key(e.nickname)) > 0; },
            [&](const Event::Rename& e) {
                auto node = members.extract(key(e.nickname));
                if (node.empty()) return false;
                Member member = std::move(node.mapped());
                member.nickname = e.to;
                members.insert_or_assign(key(e.to), std::move(member));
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
                bool changed = false;
                for (auto& [k, member] : members) {
                    Member cleared = member;
                    if (e.account) cleared.account.reset();
                    if (e.away) {
                        cleared.away.reset();
                        cleared.awayMessage.reset();
                    }
                    if (cleared == member) continue;
                    member = std::move(cleared);
                    changed = true;
                }
                return changed;
            },
        },
        event.value);
}

ChannelRoster::MemberMap ChannelRoster::materialized() const {
    if (!isCollecting) return liveMembers;
    MemberMap view = baseline;
    // Events about a nickname not (yet) in the names wait for a rename that brings it in;
    // a join or a departure of that nickname makes them moot.
    std::map<std::string, std::vector<Event>> parked;
    for (const auto& event : overlay) {
        std::visit(Overloaded{
                       [&](const Event::Join& e) {
                           parked.erase(key(e.nickname));
                           apply(view, event);
                       },
                       [&](const Event::Remove& e) {
                           parked.erase(key(e.nickname));
                           apply(view, event);
                       },
                       [&](const Event::Rename& e) {
                           std::vector<Event> carried;
                           if (auto node = parked.extract(key(e.nickname)); !node.empty()) carried = std::move(node.mapped());
                           const auto target = key(e.to);
                           parked.erase(target);
                           apply(view, event);
                           if (view.contains(target)) {
                               for (const auto& waiting : carried) apply(view, renamed(waiting, e.to));
                           } else if (!carried.empty()) {
                               auto& list = parked[target];
                               for (auto& waiting : carried) list.push_back(renamed(std::move(waiting), e.to));
                           }
                       },
                       [&](const Event::ClearMetadata& e) {
                           for (auto& [k, list] : parked) {
                               std::erase_if(list, [&](const Event& waiting) {
                                   return (e.account && std::holds_alternative<Event::Account>(waiting.value)) ||
                                          (e.away && std::holds_alternative<Event::Away>(waiting.value));
                               });
                           }
                           apply(view, event);
                       },
                       [&](const auto&) {
                           auto k = key(*subject(event));
                           if (view.contains(k)) apply(view, event);
                           else parked[k].push_back(event);
                       },
                   },
                   event.value);
    }
    return view;
}

bool ChannelRoster::configure(model::IRCCaseMapping mapping, const IRCMemberFeatures& features) {
    if (mapping == caseMapping && features == memberFeatures) return false;
    if (mapping != caseMapping) {
        eligible.reset();
        caseMapping = mapping;
        // Members are taken in nickname order so that, when two now fold alike, the one
        // whose nickname sorts first keeps the key and gains the other's modes.
        auto refold = [&](MemberMap& members) {
            std::vector<std::pair<NFCKey, Member*>> ordered;
            ordered.reserve(members.size());
            for (auto& [k, member] : members) ordered.emplace_back(NFCKey(member.nickname), &member);
            std::ranges::stable_sort(ordered, {}, &std::pair<NFCKey, Member*>::first);
            MemberMap refolded;
            for (auto& [order, member] : ordered) {
                auto [it, inserted] = refolded.try_emplace(key(member->nickname), std::move(*member));
                if (!inserted) it->second.modes.insert(member->modes.begin(), member->modes.end());
            }
            members = std::move(refolded);
        };
        refold(baseline);
        refold(liveMembers);
    }
    memberFeatures = features;
    cached.reset();
    return isActive;
}

bool ChannelRoster::beginWhoRefresh() {
    if (!complete() || eligible) return false;
    eligible.emplace();
    for (const auto& [k, member] : liveMembers) eligible->insert(k);
    return true;
}

void ChannelRoster::endWhoRefresh() { eligible.reset(); }

bool ChannelRoster::mergeWho(const ircext::IRCWhoReply& reply) {
    if (!complete() || reply.nickname.empty() ||
        !bounded({reply.nickname, reply.realname, reply.username, reply.hostname, reply.account}))
        return false;
    const auto k = key(reply.nickname);
    if (!eligible || !eligible->contains(k)) return false;
    auto it = liveMembers.find(k);
    if (it == liveMembers.end()) return false;

    const Member& stored = it->second;
    Member merged = stored;
    const bool away = reply.away();
    merged.away = away;
    merged.awayMessage = stored.away == true && away ? stored.awayMessage : std::nullopt;
    merged.realname = reply.realname;
    merged.username = reply.username;
    merged.hostname = reply.hostname;
    if (reply.accountKnown) merged.account = reply.account;
    std::set<std::string_view> flags;
    for (auto c : platform::unicode::graphemes(reply.flags)) flags.insert(c);
    merged.modes.clear();
    for (std::size_t i = 0; i < memberFeatures.prefixModes.size(); ++i)
        if (flags.contains(memberFeatures.prefixSymbols[i])) merged.modes.insert(memberFeatures.prefixModes[i]);
    if (memberFeatures.botFlag) merged.bot = flags.contains(*memberFeatures.botFlag);

    if (!store(liveMembers, k, std::move(merged))) return false;
    cached.reset();
    return true;
}

bool ChannelRoster::clear() {
    const bool held = isActive || !liveMembers.empty() || !baseline.empty();
    isActive = false;
    isCollecting = false;
    hasOverflowed = false;
    eligible.reset();
    cached.reset();
    baseline.clear();
    liveMembers.clear();
    overlay.clear();
    return held;
}

bool ChannelRoster::contains(std::string_view nickname) const {
    if (!isActive) return false;
    if (!isCollecting) return liveMembers.contains(key(nickname));
    return materialized().contains(key(nickname));
}

std::optional<std::string> ChannelRoster::prefixes(std::string_view nickname) const {
    if (!complete()) return std::nullopt;
    auto it = liveMembers.find(key(nickname));
    if (it == liveMembers.end()) return std::nullopt;
    return prefixSymbols(it->second, memberFeatures);
}

ChannelMembers ChannelRoster::snapshot() {
    if (!isActive) return ChannelMembers::unavailable;
    if (cached) return *cached;

    const MemberMap view = materialized();
    struct Entry {
        std::size_t rank;
        NFCKey folded;
        NFCKey nickname;
        const Member* member;
    };
    std::vector<Entry> entries;
    entries.reserve(view.size());
    for (const auto& [k, member] : view)
        entries.push_back({rank(member, memberFeatures), NFCKey(k), NFCKey(member.nickname), &member});
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        return std::tie(a.rank, a.folded, a.nickname) < std::tie(b.rank, b.folded, b.nickname);
    });

    ChannelMembers& members = cached.emplace();
    members.items.reserve(entries.size());
    for (const auto& entry : entries) {
        const Member& m = *entry.member;
        members.items.push_back(ChannelMember{
            .nickname = m.nickname,
            .prefixes = prefixSymbols(m, memberFeatures),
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
    }
    members.complete = !isCollecting && !hasOverflowed;
    return members;
}

}  // namespace velkin::channels
