#pragma once
// Where each network of the service's list sits, by id, so that an event of one of many
// networks does not compare every network's id. Checked on every use and built again when it
// no longer fits the list, which changes with no word to it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkin::service {

class NetworkPositions {
public:
    // The position in `networks` (pointers to records with `config.id`) of the network with
    // this id, or the list's size.
    template <class List>
    std::size_t find(std::string_view networkId, const List& networks) {
        auto fits = [&](auto found) {
            return found != index.end() && found->second < networks.size() &&
                   networks[found->second]->config.id == networkId;
        };
        if (auto found = index.find(networkId); fits(found)) return found->second;
        index.clear();
        for (std::size_t i = 0; i < networks.size(); ++i) index.emplace(networks[i]->config.id, i);
        if (auto found = index.find(networkId); fits(found)) return found->second;
        return networks.size();
    }

private:
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> index;
};

}  // namespace velkin::service
