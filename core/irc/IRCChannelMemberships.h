#pragma once
// The memberships of one IRC client and the indexes that find them without a walk through
// every channel: by folded name, by id, by a nickname their roster holds, and the rosters
// still collecting NAMES. Adding and removing a membership, a roster gaining or losing a
// nickname and a change of the connection's case mapping each keep every index in step
// here, so the client only ever asks.
//
// The memberships are shared: an operation keeps the one it works on while a report it
// makes lets the service close that membership. A membership removed here may live on with
// whoever holds it, but its roster no longer speaks to these indexes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/irc/IRCChannelMembership.h"
#include "core/model/IRCCaseMapping.h"

namespace velkin::irc {

class IRCChannelMemberships {
public:
    using Shared = std::shared_ptr<IRCChannelMembership>;

    IRCChannelMemberships() = default;
    // Silences the rosters of the memberships that outlive the list.
    ~IRCChannelMemberships();
    // The rosters' listeners point here.
    IRCChannelMemberships(const IRCChannelMemberships&) = delete;
    IRCChannelMemberships& operator=(const IRCChannelMemberships&) = delete;

    // Every membership, in the order added (the saved order, then later joins).
    const std::vector<Shared>& all() const { return list; }

    // Lists the membership last and indexes its name, id, keys and roster.
    void add(Shared membership);
    // Drops the membership from the list and every index; nothing when it is not listed.
    void remove(const IRCChannelMembership& membership);
    // Names fold under the connection's case mapping; a new one refolds them at the next
    // lookup.
    void setCaseMapping(model::IRCCaseMapping mapping);
    // The membership has or had a key: its key is one of the connection's secrets from now on.
    void noteKeys(const IRCChannelMembership& membership);

    // The memberships whose names fold like `channel`, in list order.
    const std::vector<IRCChannelMembership*>& named(std::string_view channel) const;
    // The first listed membership of that id, or none.
    IRCChannelMembership* withID(std::string_view id) const;
    // The shared handle of a listed membership; none for one no longer listed.
    Shared shared(const IRCChannelMembership* membership) const;
    // The listed memberships that hold or held a key on this connection, in no order.
    const std::unordered_set<const IRCChannelMembership*>& keyed() const { return keyedMemberships; }
    // The listed memberships whose roster holds the nickname, without duplicates, in list
    // order.
    std::vector<IRCChannelMembership*> rosterHolders(std::string_view nickname) const;
    // `rosterHolders` and every roster still collecting NAMES (where any event counts): the
    // rosters a user-wide line about the nickname may change, in list order.
    std::vector<IRCChannelMembership*> nicknameCandidates(std::string_view nickname) const;
    // The ids of the memberships whose roster holds a nickname, by the nickname folded under
    // rfc1459 and in list order, once for each folded nickname of the roster that folds so.
    std::map<std::string, std::vector<std::string>> rosterNicknameIndex() const;

private:
    void dropNameIndex() const;
    void indexRosterKey(IRCChannelMembership& membership, const std::string& key, bool held);

    std::vector<Shared> list;
    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    // By name folded under `indexedMapping`, built at the first lookup after a change of
    // mapping, so that a line naming one of thousands of channels finds it without folding
    // every name.
    mutable std::unordered_map<std::string, std::vector<IRCChannelMembership*>> byName;
    mutable std::optional<model::IRCCaseMapping> indexedMapping;
    std::unordered_map<std::string, std::vector<IRCChannelMembership*>> byID;
    std::unordered_set<const IRCChannelMembership*> listed;
    std::unordered_set<const IRCChannelMembership*> keyedMemberships;
    // By roster nickname folded again under rfc1459 (which folds alike whatever the other
    // mappings fold alike, so rosters still under an older mapping are found too), once per
    // roster key, in list order. Kept by the rosters' listeners, so one entry per member held.
    std::unordered_map<std::string, std::vector<IRCChannelMembership*>> byNickname;
    std::unordered_set<IRCChannelMembership*> collecting;
    std::uint64_t added = 0;
};

}  // namespace velkin::irc
