// Search of the stored history: which conversations a search may look into, and its hits
// in their device form.

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

Result<store::HistorySearchPage> BouncerService::search(const store::HistorySearchQuery& query) {
    checkLoop();
    TRY(shownReadsOnDisk());
    if (query.networkId && !findNetwork(*query.networkId))
        return APIError{400, "This search network is no longer saved."};
    // Channels and private conversations only: status lines are the bouncer's own notes.
    std::vector<store::HistorySearchScope> scopes;
    for (const auto& network : networks) {
        const auto& config = network->config;
        if (query.networkId && config.id != *query.networkId) continue;
        for (const auto& channel : config.channels) scopes.push_back({config.id, channel.id, network->mapping});
        for (const auto& direct : network->directMessages) scopes.push_back({config.id, direct.id, network->mapping});
    }
    if (query.conversationId) {
        std::erase_if(scopes, [&](const auto& scope) { return scope.conversationId != *query.conversationId; });
        if (scopes.empty())
            return APIError{400,
                            "This search conversation does not belong to the selected network, or is no longer saved."};
    }
    auto page = TRY(store.search(query, scopes));
    for (auto& result : page.results) {
        auto shown = TRY(presented({result.message}, result.conversationId, false));
        if (shown.size() == 1) result.message = std::move(shown.front());
    }
    return page;
}

}  // namespace velkin::service
