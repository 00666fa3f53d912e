// Every kind of removal through the service, on an index whose segments are merged a step
// at a time, as a busy history's are: a step that stops inside a segment leaves the rest of
// the merge to later writes, and the words of lines removed meanwhile must not wait for it.
// After the removal, its purge and a clean stop, no removed word is in the file, its
// write-ahead log or the log's shared-memory index.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/service/HistoryStorage.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"
#include "service/ServiceOnFile.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

enum class ScannedRemoval {
    network,               // the network removed, its history erased in batches
    retentionAfterRestart, // the first retention pass of a start
    appliedRetention,      // a 30-day retention applied from a device
    privateConversation,   // a private conversation closed
    cleanupDuringMerge,    // a conversation's clean-up, begun while a merge is under way
};

void PrintTo(ScannedRemoval removal, std::ostream* out) {
    constexpr const char* names[] = {"RemovedNetwork", "RetentionPassAfterARestart", "AppliedRetention",
                                     "ClosedPrivateConversation", "CleanupDuringAMerge"};
    *out << names[static_cast<int>(removal)];
}

// The word of line i: "zq" and seven letters counting up, so that neighbouring lines' words
// share all but their last letters, as words of one stem do: the index's keys that find
// its pages are then whole words, and the terms of lines stored together sort together, so
// a merge step moves a segment's terms out whole or in long runs.
//
// Kept lines' words have a stem of their own ("zk"). The keys of the index's pages after the
// purge come from kept words alone; with one stem for both, a key could be a removed word
// but its last letter, and the page number stored right after it could happen to be that
// letter's byte, which the scan would then find as a removed word.
std::string scannedWord(int i, std::string_view stem = store::testing::uniqueWordPrefix) {
    std::string letters(store::testing::uniqueWordLength - stem.size(), 'a');
    for (auto at = letters.rbegin(); at != letters.rend() && i > 0; ++at, i /= 26)
        *at = static_cast<char>('a' + i % 26);
    return std::string(stem) + letters;
}

class BouncerServiceRemovalScanTest : public ::testing::TestWithParam<ScannedRemoval>,
                                      protected testing::ServiceOnFile {
protected:
    // Lines stored: a hundred to a commit, so many segments, every tenth line kept. The
    // index's automatic merges leave a merge under way after the last.
    static constexpr int storedLines = 2000;

    model::NetworkConfiguration removed = network(), kept = network();
    store::DirectConversation direct;
    std::string channelId = newID();

    // What a clean stop of the daemon does: the service stops, then the file is closed.
    void stopCleanly() {
        stop();
        raw.reset();
        store.reset();
    }

    void restart() {
        stopCleanly();
        open();
        start();
    }

    std::string scopeOf(ScannedRemoval removal) const {
        switch (removal) {
        case ScannedRemoval::network:
        case ScannedRemoval::privateConversation:
            return direct.id;
        default:
            return channelId;
        }
    }

    std::string count(const std::string& sql) { return raw->value(sql); }

    // Lines stored a hundred to a commit, as a busy connection stores them: a segment of the
    // index each. Returns each scope's words.
    std::map<std::string, std::set<std::string>> storeLines(const std::function<std::string(int)>& scopeOf) {
        std::map<std::string, std::set<std::string>> words;
        for (int i = 0; i < storedLines; ++i) {
            if (i % 100 == 0) {
                EXPECT_TRUE(store->beginGroup());
            }
            store::MessageAppend line;
            line.scope = scopeOf(i);
            line.sender = "alice";
            const auto word = line.scope == kept.id ? scannedWord(i, "zk") : scannedWord(i);
            line.text = "about " + word + " and more";
            line.time = "2026-01-01T00:00:00.000Z";
            line.delivery = model::Delivery::received;
            EXPECT_TRUE(store->appendMessage(line));
            words[line.scope].insert(word);
            if (i % 100 == 99 || i == storedLines - 1) {
                EXPECT_TRUE(store->commitGroup());
            }
        }
        return words;
    }

    // A preview held for the device, applied.
    void applyPreview(const HistoryStoragePreviewRequest& request) {
        const auto now = loop.wallNow();
        auto counted = service->previewHistoryStorage(request, "local", true, now);
        for (int turn = 0; turn < 1000 && !counted.settled(); ++turn) loop.runReady();
        ASSERT_TRUE(counted.peek() && *counted.peek());
        ASSERT_TRUE(service->applyHistoryStorage({(*counted.peek())->previewId}, "local", true, now, {}));
    }

    void markOld(const std::string& scope) {
        raw->execute("UPDATE message_storage SET received_at = 0 WHERE message_id IN (SELECT id FROM messages "
                     "WHERE scope = '" + scope + "')");
    }

    void remove(ScannedRemoval removal) {
        const auto scope = scopeOf(removal);
        switch (removal) {
        case ScannedRemoval::network:
            ASSERT_TRUE(service->removeNetwork(removed.id));
            break;
        case ScannedRemoval::retentionAfterRestart:
            {
                store::Store::TestSetupOutsideTurns setup(*store);
                ASSERT_TRUE(store->setHistoryRetention(30));
            }
            markOld(scope);
            restart();
            // The first pass comes 30 s after the start.
            loop.advance(30s);
            break;
        case ScannedRemoval::appliedRetention:
            markOld(scope);
            applyPreview({std::nullopt, 30, true});
            break;
        case ScannedRemoval::privateConversation:
            ASSERT_TRUE(service->closeConversation({removed.id, direct.id}));
            break;
        case ScannedRemoval::cleanupDuringMerge:
            // A few pages of a merge: the segments it reads are left trimmed or merged out.
            raw->execute("INSERT INTO message_search(message_search, rank) VALUES('merge', 16)");
            applyPreview({channelId, std::nullopt, false});
            break;
        }
    }
};

TEST_P(BouncerServiceRemovalScanTest, NoRemovedWordIsLeftInTheFilesAfterThePurgeAndACleanStop) {
    const auto removal = GetParam();
    open();
    // Small pages, so that a few thousand lines make the many pages and unfinished merges
    // of a large history.
    raw->execute("INSERT INTO message_search(message_search, rank) VALUES('pgsz', 64)");
    removed.channels = {model::ChannelConfiguration{channelId, "#velkin", true, std::nullopt}};
    ASSERT_TRUE(store->saveNetworks({removed, kept}));
    direct = {newID(), removed.id, "maya", false, std::nullopt};
    ASSERT_TRUE(store->saveDirectConversation(direct));
    const auto scope = scopeOf(removal);
    auto words = storeLines([&](int i) { return i % 10 == 0 ? kept.id : scope; });
    // The automatic merges stopped inside a merge: a segment it reads lost its first leaf
    // pages (a leaf's row id is the segment's id << 37 and the page's number).
    ASSERT_NE(count("SELECT count(*) FROM (SELECT id >> 37 AS segment FROM message_search_data "
                    "WHERE id >= (1 << 37) AND (id >> 31) & 63 = 0 GROUP BY segment HAVING min(id & 2147483647) > 1)"),
              "0");
    const auto& removedWords = words[scope];
    const auto& keptWords = words[kept.id];
    start();

    remove(removal);
    // The removal runs in batches a turn or a millisecond apart, then asks for the purge.
    for (int turn = 0; turn < 10000 && count("SELECT count(*) FROM messages WHERE scope = '" + scope + "'") != "0";
         ++turn)
        loop.advance(1ms);
    ASSERT_EQ(count("SELECT count(*) FROM messages WHERE scope = '" + scope + "'"), "0");
    for (int turn = 0; turn < 100000 && service->textScrubber().running(); ++turn) loop.advance(1ms);
    EXPECT_FALSE(service->textScrubber().running());
    stopCleanly();
    EXPECT_EQ(store::testing::wordsInDatabaseFiles(path(), removedWords), std::set<std::string>{});

    open();
    raw->execute("INSERT INTO message_search(message_search) VALUES('integrity-check')");
    EXPECT_EQ(count("SELECT count(*) FROM message_search"), std::to_string(keptWords.size()));
    int checked = 0;
    for (const auto& word : keptWords) {
        if (++checked % 10 != 0) continue;
        EXPECT_EQ(count("SELECT count(*) FROM message_search WHERE message_search MATCH '" + word + "'"), "1") << word;
    }
}

INSTANTIATE_TEST_SUITE_P(Removals, BouncerServiceRemovalScanTest,
                         ::testing::Values(ScannedRemoval::network, ScannedRemoval::retentionAfterRestart,
                                           ScannedRemoval::appliedRetention, ScannedRemoval::privateConversation,
                                           ScannedRemoval::cleanupDuringMerge),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace velkin::service
