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

// The network's own id stands for its status conversation. An id that is neither that nor among
// the saved channels or private conversations has no name, and the export is refused.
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

// Copies no lines. It records the newest message id, the count and the history revision, and each
// page is later read against these.
Result<HistoryExportDescriptor> BouncerService::startHistoryExport(const HistoryExportRequest& request,
                                                                   const std::string& principal,
                                                                   platform::WallTime now) {
    checkLoop();
    TRY(historyExports->admit(now));
    auto network = TRY(conversationNetwork(request.conversationId));
    auto name = exportConversationName(network->config, network->directMessages.list(), request.conversationId);
    if (!name) return APIError{409, "This conversation is no longer saved."};

    const auto expires = HistoryExportSessions::expiry(now);
    HistoryExportDescriptor descriptor;
    descriptor.exportId = platform::UUID::random().lowercase();
    descriptor.conversationId = request.conversationId;
    descriptor.networkName = network->config.displayName.value_or(network->config.host);
    descriptor.conversationName = std::move(*name);
    // Lines stored later stay out of the export, because pages are read only up to this id.
    auto through = TRY(store.historyHighWatermark(request.conversationId));
    descriptor.throughMessageId = through;
    auto usage = TRY(store.historyUsage(request.conversationId));
    descriptor.messageCount = usage.count;
    auto policy = TRY(store.historyPolicy());
    descriptor.historyRevision = policy.revision;
    descriptor.expiresAt = platform::formatISO8601Seconds(expires);
    historyExports->add(descriptor, principal, expires);
    return descriptor;
}

Result<HistoryExportPage> BouncerService::historyExport(const HistoryExportQuery& query, const std::string& principal,
                                                        platform::WallTime now) {
    checkLoop();
    // A page needs the same principal that started the export, as well as its id and a time at
    // which it still holds.
    const auto* held = historyExports->find(query.exportId, principal, now);
    if (!held) return APIError{409, "This export expired. Start a new export."};
    const auto& descriptor = *held;
    // Only the check matters here: a conversation that no longer belongs to a network ends the
    // export.
    TRY(conversationNetwork(descriptor.conversationId));
    auto policy = TRY(store.historyPolicy());
    // A revision that moved between two pages would mix two states of the history in one export,
    // so the reader has to start over.
    if (policy.revision != descriptor.historyRevision)
        return APIError{409, "History changed during export. Start a new export to include the current history."};
    // Asking from exactly the last id is allowed and is not an error.
    if (query.after > descriptor.throughMessageId) return APIError{400, "The export page is outside its snapshot."};

    auto lines =
        TRY(store.exportHistory(descriptor.conversationId, descriptor.throughMessageId, query.after, query.limit));
    HistoryExportPage page;
    // A line beyond the limit is only a sign that more follow: with a limit of 100, 101 lines set
    // `hasMore` and the last is cut off before presentation.
    page.hasMore = lines.size() > static_cast<std::size_t>(query.limit);
    if (page.hasMore) lines.resize(static_cast<std::size_t>(query.limit));
    page.messages = TRY(presented(std::move(lines), descriptor.conversationId, false));
    page.exportId = query.exportId;
    page.conversationId = descriptor.conversationId;
    // The next page continues after the last line given, so the line cut off above comes first
    // there. An empty page hands back the caller's own position, so the reader never moves
    // backwards.
    page.nextAfter = page.messages.empty() ? query.after : page.messages.back().id;
    page.historyRevision = policy.revision;
    return page;
}

}  // namespace velkin::service
