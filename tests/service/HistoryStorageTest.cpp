/*
 * Pins the exact JSON that the storage report and the clean-up preview are written as. Each test
 * fills a plain value, writes it with `written` and compares the whole string, so key order, nulls
 * and number formatting are all covered. Both also use the escaped form, in which a slash in a
 * value becomes `\/`.
 */
#include "core/service/HistoryStorage.h"

#include <gtest/gtest.h>

#include "core/platform/JSONWriter.h"

namespace velkin::service {
namespace {

namespace json = platform::json;
using json::written;

// Leaves both optional values unset and the network list empty, so the first comparison sees
// nulls, `false` and `[]`.
HistoryStorageStatus storageStatus() {
    HistoryStorageStatus status;
    status.historyRevision = "r/1";
    status.databaseBytes = 4096;
    status.reusableBytes = 512;
    status.estimatedContentBytes = 300;
    status.messageCount = 3;
    return status;
}

// The report's keys in their order, its absent values as null, never left out.
TEST(HistoryStorageStatusTest, WriterGivesTheReportsBytes) {
    auto status = storageStatus();
    EXPECT_EQ(written(status),
              R"({"apiVersion":2,"retentionDays":null,"historyRevision":"r/1","legacyRetentionStartsAt":null,)"
              R"("databaseBytes":4096,"reusableBytes":512,"estimatedContentBytes":300,"messageCount":3,)"
              R"("canManage":false,"networks":[]})");

    status.retentionDays = 90;
    status.legacyRetentionStartsAt = "2026-01-01T00:00:00Z";
    status.canManage = true;
    // A network without conversations still gets its entry, with `"conversations":[]`.
    HistoryStorageNetwork empty{"n2", "irc.example.org", 0, 0, {}};
    // The figures agree from bottom to top: conversations of 1 and 2 messages and 100 and 200
    // bytes give the network's 3 and 300, which are also the report's.
    HistoryStorageNetwork network{"n1", "Libera", 3, 300, {}};
    network.conversations = {{false, "s1", "irc.libera.chat", "status", 1, 100},
                             {true, "c1", "#a/b", "channel", 2, 200}};
    status.networks = {network, empty};
    const std::string full =
        R"({"apiVersion":2,"retentionDays":90,"historyRevision":"r/1",)"
        R"("legacyRetentionStartsAt":"2026-01-01T00:00:00Z","databaseBytes":4096,"reusableBytes":512,)"
        R"("estimatedContentBytes":300,"messageCount":3,"canManage":true,"networks":[)"
        R"({"networkId":"n1","name":"Libera","messageCount":3,"estimatedContentBytes":300,"conversations":[)"
        R"({"canClear":false,"conversationId":"s1","name":"irc.libera.chat","kind":"status","messageCount":1,)"
        R"("estimatedContentBytes":100},)"
        R"({"canClear":true,"conversationId":"c1","name":"#a/b","kind":"channel","messageCount":2,)"
        R"("estimatedContentBytes":200}]},)"
        R"({"networkId":"n2","name":"irc.example.org","messageCount":0,"estimatedContentBytes":0,)"
        R"("conversations":[]}]})";
    EXPECT_EQ(written(status), full);
    // The expected text is derived from the plain one, so slashes are the sole difference allowed:
    // `r/1` must come out as `r\/1`, and `#a/b` as `#a\/b`.
    EXPECT_EQ(written(status, json::Slash::escaped), json::escapeSlashes(full));
}

// A conversation's clean-up and a retention change write the same eight keys, null where the
// other form has its value.
TEST(HistoryStoragePreviewTest, WriterGivesThePreviewsBytes) {
    HistoryStoragePreview conversation;
    conversation.previewId = "p1";
    conversation.conversationId = "c1";
    conversation.throughMessageId = 42;
    conversation.messageCount = 7;
    conversation.expiresAt = "2026-12-16T18:00:00.000Z";
    conversation.changesRetention = true;  // not written
    EXPECT_EQ(written(conversation),
              R"({"apiVersion":2,"previewId":"p1","conversationId":"c1","retentionDays":null,"cutoff":null,)"
              R"("throughMessageId":42,"messageCount":7,"expiresAt":"2026-12-16T18:00:00.000Z"})");

    // The retention form leaves the message id and the count at their defaults, which are written
    // as 0 and not as null.
    HistoryStoragePreview retention;
    retention.previewId = "p/2";
    retention.retentionDays = 30;
    retention.cutoff = "2026-11-16T18:00:00Z";
    retention.expiresAt = "later";
    EXPECT_EQ(written(retention, json::Slash::escaped),
              R"({"apiVersion":2,"previewId":"p\/2","conversationId":null,"retentionDays":30,)"
              R"("cutoff":"2026-11-16T18:00:00Z","throughMessageId":0,"messageCount":0,"expiresAt":"later"})");
}

}  // namespace
}  // namespace velkin::service
