// The history storage report of devices and the administrator.

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Status first, then saved channels, then private conversations, each in saved order.
std::vector<HistoryStorageConversation> storageConversations(const model::NetworkConfiguration& config,
                                                             const std::vector<store::DirectConversation>& direct) {
    // The status row uses the network's id as its conversation id, the scope status lines are
    // stored under, so its usage is looked up like that of the other rows.
    std::vector<HistoryStorageConversation> rows;
    rows.push_back({.conversationId = config.id, .name = "Status", .kind = "status"});
    for (const auto& channel : config.channels)
        rows.push_back({.conversationId = channel.id, .name = channel.name, .kind = "channel"});
    for (const auto& conversation : direct)
        rows.push_back({.conversationId = conversation.id, .name = conversation.nickname, .kind = "direct"});
    return rows;
}

}  // namespace

// Sums usage upwards, from conversation to network to total. One failed store read fails the
// report, so no total is returned with a part left out.
Result<HistoryStorageStatus> BouncerService::storageStatus(bool canManage) {
    checkLoop();
    // The file's size says nothing true while its log cannot be copied back: it only grows.
    if (const auto& fault = store.writeAheadLogFault()) return *fault;
    auto policy = TRY(store.historyPolicy());
    HistoryStorageStatus status;
    status.retentionDays = policy.retentionDays;
    status.historyRevision = policy.revision;
    status.legacyRetentionStartsAt = policy.legacyRetentionStart;
    // Only passed on to the reply; nothing here depends on it.
    status.canManage = canManage;
    for (const auto& network : networks) {
        HistoryStorageNetwork row{.networkId = network->config.id,
                                  .name = network->config.displayName.value_or(network->config.host)};
        row.conversations = storageConversations(network->config, network->directMessages.list());
        // By reference, because the counts are written into the rows. With 3 status lines, 10 in a
        // channel and 5 in a direct conversation, the network's row ends at 18 messages.
        for (auto& conversation : row.conversations) {
            auto usage = TRY(store.historyUsage(conversation.conversationId));
            conversation.messageCount = usage.count;
            conversation.estimatedContentBytes = usage.bytes;
            row.messageCount += usage.count;
            row.estimatedContentBytes += usage.bytes;
        }
        status.messageCount += row.messageCount;
        status.estimatedContentBytes += row.estimatedContentBytes;
        // Moved last, after its sums were added to the totals.
        status.networks.push_back(std::move(row));
    }
    // Measured for the database as a whole, apart from the content estimates above, so the two
    // need not agree.
    auto disk = TRY(store.historyDiskUsage());
    status.databaseBytes = disk.bytes;
    status.reusableBytes = disk.reusable;
    return status;
}

}  // namespace velkin::service
