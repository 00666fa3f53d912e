#pragma once
// The history storage report: the retention in force, the history revision, the size of
// the database on disk, and per network and conversation the stored lines and their
// estimated content size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/Time.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::service {

struct HistoryStorageConversation {
    bool canClear = true;
    std::string conversationId;
    std::string name;
    std::string kind;  // "status", "channel" or "direct"
    std::int64_t messageCount = 0;
    std::int64_t estimatedContentBytes = 0;
};

struct HistoryStorageNetwork {
    std::string networkId;
    std::string name;  // the display name when set, else the host
    std::int64_t messageCount = 0;
    std::int64_t estimatedContentBytes = 0;
    std::vector<HistoryStorageConversation> conversations;
};

struct HistoryStorageStatus {
    int apiVersion = 2;
    std::optional<int> retentionDays;  // absent keeps history forever
    std::string historyRevision;
    std::optional<std::string> legacyRetentionStartsAt;
    std::int64_t databaseBytes = 0;
    std::int64_t reusableBytes = 0;
    std::int64_t estimatedContentBytes = 0;  // the sum over the network rows
    std::int64_t messageCount = 0;           // the sum over the network rows
    bool canManage = false;
    std::vector<HistoryStorageNetwork> networks;

    // Every key in the order above; an absent value is null, never left out.
    void write(platform::json::Writer& out) const;
};

// The body of a clean-up preview: one conversation to clear, or a new retention period.
struct HistoryStoragePreviewRequest {
    std::optional<std::string> conversationId;
    std::optional<int> retentionDays;  // absent: forever
    bool changesRetention = false;     // the key "retentionDays" was given, with a number or null

    // Exactly the two forms; a conversation id must be a lower-case canonical UUID.
    static Result<HistoryStoragePreviewRequest> fromJSON(const boost::json::value& value);
};

struct HistoryStoragePreview {
    int apiVersion = 2;
    std::string previewId;
    std::optional<std::string> conversationId;
    std::optional<int> retentionDays;
    std::optional<std::string> cutoff;  // ISO 8601, whole seconds, "Z"
    std::int64_t throughMessageId = 0;
    std::int64_t messageCount = 0;
    std::string expiresAt;
    // Not encoded.
    bool changesRetention = false;
    std::optional<double> cutoffSeconds;
    platform::WallTime expires;

    // The eight keys in the order above, absent values as null.
    void write(platform::json::Writer& out) const;
};

struct HistoryStorageApplyRequest {
    std::string previewId;

    static Result<HistoryStorageApplyRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::service
