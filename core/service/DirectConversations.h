#pragma once
// The private conversations of one network, in list order, found by id and by nickname
// folded under the network's case mapping. Every change goes through here so that both
// indexes stay right; a lookup costs the same with ten conversations or ten thousand.
// Included only by the service's own implementation files.
//
// Each conversation also has an order that never changes while it lives: its place in the
// list among those that remain, which ranks its partner on the connection's MONITOR list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/store/DirectConversation.h"

namespace velkin::service {

class DirectConversations {
public:
    DirectConversations(std::vector<store::DirectConversation> list, model::IRCCaseMapping mapping);

    const std::vector<store::DirectConversation>& list() const { return items; }
    std::vector<store::DirectConversation>::const_iterator begin() const { return items.begin(); }
    std::vector<store::DirectConversation>::const_iterator end() const { return items.end(); }
    std::size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    const store::DirectConversation& operator[](std::size_t position) const { return items[position]; }
    const store::DirectConversation& back() const { return items.back(); }

    std::optional<std::size_t> position(const std::string& id) const;
    const store::DirectConversation* find(const std::string& id) const;
    bool contains(const std::string& id) const { return ids.contains(id); }
    std::uint64_t order(std::size_t position) const { return orders[position]; }

    model::IRCCaseMapping mapping() const { return caseMapping; }
    std::string fold(std::string_view nickname) const;
    // Positions, ascending, of every conversation whose nickname folds to `key`, collision
    // inboxes included.
    const std::vector<std::size_t>& folded(const std::string& key) const;
    // Positions of the ordinary conversations (no collision inbox) of that nickname.
    std::vector<std::size_t> matching(std::string_view nickname) const;
    // Every folded nickname that has a conversation.
    std::vector<std::string> keys() const;

    void add(store::DirectConversation conversation);
    void rename(std::size_t position, const std::string& nickname);
    void setError(std::size_t position, std::optional<std::string> error);
    // Later positions move up by one; this costs the length of the list.
    void erase(std::size_t position);
    void assign(std::vector<store::DirectConversation> list);
    void remap(model::IRCCaseMapping mapping);

private:
    void index(std::size_t position);
    void reindex();

    std::vector<store::DirectConversation> items;
    std::vector<std::uint64_t> orders;
    std::uint64_t nextOrder = 0;
    model::IRCCaseMapping caseMapping;
    std::unordered_map<std::string, std::size_t> ids;
    std::unordered_map<std::string, std::vector<std::size_t>> byNickname;
};

}  // namespace velkin::service
