// History exports: a snapshot of one conversation, read page by page by its starter until
// it expires or stored history is removed.

#include "core/platform/Crypto.h"
#include "core/platform/Time.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/HistoryExportSessions.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

std::optional<std::string> exportConversationName(const model::NetworkConfiguration& config,
                                                  const std::vector<store::DirectConversation>& direct,
                                                  const std::string& conversationId) {
    if (conversationId == config.id) return "Status";
    for (const auto& channel : config.channels)
        if (channel.id == conversationId) return channel.name;
    for (const auto& conversation : direct)
        if (conversation.id == conversationId) return conversation.nickname;
    return std::nullopt;
}

}  // namespace

Result<HistoryExportDescriptor> BouncerService::startHistoryExport(const HistoryExportRequest& request,
                                                                   const std::string& principal,
                                                                   platform::WallTime now) {
    checkLoop();
    if (auto admitted = historyExports->admit(now); !admitted) return admitted.error();
    auto network = conversationNetwork(request.conversationId);
    if (!network) return network.error();
    auto name = exportConversationName((*network)->config, (*network)->directMessages.list(), request.conversationId);
    if (!name) return APIError{409, "This conversation is no longer saved."};

    const auto expires = HistoryExportSessions::expiry(now);
    HistoryExportDescriptor descriptor;
    descriptor.exportId = platform::UUID::random().lowercase();
    descriptor.conversationId = request.conversationId;
    descriptor.networkName = (*network)->config.displayName.value_or((*network)->config.host);
    descriptor.conversationName = std::move(*name);
    auto through = store.historyHighWatermark(request.conversationId);
    if (!through) return through.error();
    descriptor.throughMessageId = *through;
    auto usage = store.historyUsage(request.conversationId);
    if (!usage) return usage.error();
    descriptor.messageCount = usage->count;
    auto policy = store.historyPolicy();
    if (!policy) return policy.error();
    descriptor.historyRevision = policy->revision;
    descriptor.expiresAt = platform::formatISO8601Seconds(expires);
    historyExports->add(descriptor, principal, expires);
    return descriptor;
}

Result<HistoryExportPage> BouncerService::historyExport(const HistoryExportQuery& query, const std::string& principal,
                                                        platform::WallTime now) {
    checkLoop();
    const auto* held = historyExports->find(query.exportId, principal, now);
    if (!held) return APIError{409, "This export expired. Start a new export."};
    const auto& descriptor = *held;
    if (auto network = conversationNetwork(descriptor.conversationId); !network) return network.error();
    auto policy = store.historyPolicy();
    if (!policy) return policy.error();
    if (policy->revision != descriptor.historyRevision)
        return APIError{409, "History changed during export. Start a new export to include the current history."};
    if (query.after > descriptor.throughMessageId) return APIError{400, "The export page is outside its snapshot."};

    auto lines = store.exportHistory(descriptor.conversationId, descriptor.throughMessageId, query.after, query.limit);
    if (!lines) return lines.error();
    HistoryExportPage page;
    page.hasMore = lines->size() > static_cast<std::size_t>(query.limit);
    if (page.hasMore) lines->resize(static_cast<std::size_t>(query.limit));
    auto shown = presented(std::move(*lines), descriptor.conversationId, false);
    if (!shown) return shown.error();
    page.messages = std::move(*shown);
    page.exportId = query.exportId;
    page.conversationId = descriptor.conversationId;
    page.nextAfter = page.messages.empty() ? query.after : page.messages.back().id;
    page.historyRevision = policy->revision;
    return page;
}

}  // namespace velkin::service
