/*
 * Keeps the conversations in a vector, with their orders in a parallel one, and two maps that hold
 * positions into both. Adding, renaming and erasing adjust the maps in place, while a new list or
 * a new case mapping rebuilds them. A position stays good only until the next erase or assign.
 */
#include "core/service/DirectConversations.h"

#include <algorithm>

namespace velkin::service {

DirectConversations::DirectConversations(std::vector<store::DirectConversation> list, model::IRCCaseMapping mapping)
    : caseMapping(mapping) {
    assign(std::move(list));
}

std::optional<std::size_t> DirectConversations::position(const std::string& id) const {
    auto found = ids.find(id);
    if (found == ids.end()) return std::nullopt;
    return found->second;
}

const store::DirectConversation* DirectConversations::find(const std::string& id) const {
    auto found = ids.find(id);
    return found == ids.end() ? nullptr : &items[found->second];
}

std::string DirectConversations::fold(std::string_view nickname) const { return model::ircFold(nickname, caseMapping); }

// Gives a reference into the map, or to one shared empty vector for an unknown key. Don't hold it
// across a change to the list, which may alter or remove the vector behind it.
const std::vector<std::size_t>& DirectConversations::folded(const std::string& key) const {
    static const std::vector<std::size_t> none;
    auto found = byNickname.find(key);
    return found == byNickname.end() ? none : found->second;
}

std::vector<std::size_t> DirectConversations::matching(std::string_view nickname) const {
    std::vector<std::size_t> matches;
    for (auto position : folded(fold(nickname)))
        if (!items[position].collisionInbox) matches.push_back(position);
    return matches;
}

std::vector<std::string> DirectConversations::keys() const {
    std::vector<std::string> all;
    all.reserve(byNickname.size());
    for (const auto& [key, positions] : byNickname) all.push_back(key);
    return all;
}

// A rename can bring in a position from the middle of the list, so it is inserted in order rather
// than appended: 4 put into 1, 7 gives 1, 4, 7.
void DirectConversations::index(std::size_t position) {
    auto& positions = byNickname[fold(items[position].nickname)];
    positions.insert(std::ranges::upper_bound(positions, position), position);
}

void DirectConversations::add(store::DirectConversation conversation) {
    // The id is copied before the conversation is moved away, and the size before the push is the
    // new element's position.
    ids[conversation.id] = items.size();
    items.push_back(std::move(conversation));
    orders.push_back(nextOrder++);
    index(items.size() - 1);
}

void DirectConversations::rename(std::size_t position, const std::string& nickname) {
    // The old key has to be folded before the nickname is overwritten, or the position could not
    // be found under it.
    const auto previous = fold(items[position].nickname);
    if (auto found = byNickname.find(previous); found != byNickname.end()) {
        std::erase(found->second, position);
        // Emptied keys are removed so that `keys` lists only nicknames that still have a
        // conversation.
        if (found->second.empty()) byNickname.erase(found);
    }
    items[position].nickname = nickname;
    index(position);
}

void DirectConversations::setError(std::size_t position, std::optional<std::string> error) {
    items[position].error = std::move(error);
}

void DirectConversations::erase(std::size_t position) {
    // Key and id are read first: after the erase this position belongs to the next conversation,
    // or to none.
    const auto key = fold(items[position].nickname);
    ids.erase(items[position].id);
    items.erase(items.begin() + std::ptrdiff_t(position));
    orders.erase(orders.begin() + std::ptrdiff_t(position));
    if (auto found = byNickname.find(key); found != byNickname.end()) {
        std::erase(found->second, position);
        if (found->second.empty()) byNickname.erase(found);
    }
    // Both maps must follow the shift. Erasing position 2 of five turns 3 into 2 and 4 into 3,
    // while 0 and 1 stay.
    for (auto& [id, at] : ids)
        if (at > position) --at;
    for (auto& [folded, positions] : byNickname)
        for (auto& at : positions)
            if (at > position) --at;
}

void DirectConversations::assign(std::vector<store::DirectConversation> list) {
    items = std::move(list);
    orders.clear();
    // The counter runs on instead of restarting, so a reloaded list gets orders that no earlier
    // conversation had.
    for (std::size_t i = 0; i < items.size(); ++i) orders.push_back(nextOrder++);
    reindex();
}

void DirectConversations::remap(model::IRCCaseMapping mapping) {
    // Set before the rebuild, because `fold` reads it for each key.
    caseMapping = mapping;
    reindex();
}

void DirectConversations::reindex() {
    ids.clear();
    byNickname.clear();
    // Walking the list upwards keeps each nickname's positions ascending without a search.
    for (std::size_t i = 0; i < items.size(); ++i) {
        ids[items[i].id] = i;
        byNickname[fold(items[i].nickname)].push_back(i);
    }
}

}  // namespace velkin::service
