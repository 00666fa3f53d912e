// A randomized differential of history removal: random histories in several conversations,
// every road and size of removal (a single line, one batch, bulk; clean-up, retention by
// cutoff, everything up to a line, a removed conversation's erasure), edits and deletions of
// lines before, during and after removals, clean stops and kills in the middle, all driven
// through the daemon's removal roads. A plain model of the lines is the ground truth. After
// every turn of a removal or a purge (and of a purge at a start, now and then, run a step at
// its smallest at a time) both integrity checks hold. After every purge: the stored
// lines and what search finds equal the model (no search finds a deleted line by the words of
// its placeholder), and no byte of the files, free and interior pages included, holds a
// removed word.
//
// Each seed is a history of its own. VELKIN_DIFFERENTIAL_SEEDS=<count> runs that many seeds
// (a benchmark run's longer mode), VELKIN_DIFFERENTIAL_SEED=<seed> one seed alone.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/store/HistorySearch.h"
#include "core/store/Store.h"
#include "store/StoreRemovalRoads.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::RemovalRoads;

constexpr const char* differentialNetwork = "5f1c7a52-0d44-4a8e-9a51-7c1d1f5b00ff";
const std::vector<std::string> sharedWords{"amber", "birch", "cedar", "dune", "ember", "fjord", "grove"};

struct ModelLine {
    std::string scope;
    std::string serverId;
    std::vector<std::string> shared;  // the shared words of its text now
    std::string word;                 // its own word now; empty once deleted
    std::set<std::string> held;       // every own word its texts carried, while the file may keep them
    int stored = 0;                   // the append round: the receipt time the retention cutoff reads
};

// How commits reach the disk: synced by each commit on the loop, or after it by the store's
// own thread, which also copies the log back (Store::syncInBackground).
enum class SyncRoad { loop, thread };

class Differential {
public:
    Differential(std::uint64_t seed, std::string path, SyncRoad road = SyncRoad::loop)
        : seed(seed), rng(seed), path(std::move(path)), road(road) {}

    // The first fault found, or empty.
    std::string run() {
        open();
        for (int i = 0; i < 4; ++i) scopes.push_back(freshScope());
        appendLines(pick(200, 700));
        for (step = 0; step < steps && problem.empty(); ++step) {
            const int choice = pick(0, 99);
            if (choice < 18) {
                appendLines(pick(40, 900));
            } else if (choice < 28) {
                for (int n = pick(1, 6); n > 0; --n) editLine();
            } else if (choice < 36) {
                for (int n = pick(1, 3); n > 0; --n) deleteLine();
                purgeAfterDeletion();
            } else if (choice < 70) {
                removeAndPurge();
            } else if (choice < 78) {
                eraseConversation();
            } else if (choice < 86) {
                restart();
            } else {
                interruptedRemoval(choice < 93);
            }
        }
        if (problem.empty()) {
            restart();
        }
        roads.reset();
        store.reset();
        return problem;
    }

    static constexpr int steps = 14;

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    template <typename T>
    const T& any(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(pick(0, static_cast<int>(from.size()) - 1))];
    }
    // Sixteen random letters: on disk only if this line's text put them there.
    std::string uniqueWord() {
        std::string word;
        for (int i = 0; i < 16; ++i) word += static_cast<char>('a' + pick(0, 25));
        return word;
    }
    std::string freshScope() { return "#c" + std::to_string(++scopeCount); }
    std::string timeAt(int second) {
        char text[32];
        std::snprintf(text, sizeof text, "2026-01-%02dT%02d:%02d:%02d.000Z", 1 + second / 86400, second / 3600 % 24,
                      second / 60 % 60, second % 60);
        return text;
    }
    std::string textOf(const ModelLine& line) {
        std::string text;
        for (const auto& shared : line.shared) text += shared + " ";
        return text + line.word + " again";
    }
    std::vector<std::string> randomShared() {
        std::vector<std::string> chosen;
        for (int n = pick(1, 3); n > 0; --n) chosen.push_back(any(sharedWords));
        return chosen;
    }

    void fail(const std::string& what) {
        if (!problem.empty()) return;
        std::ostringstream out;
        out << "seed " << seed << (road == SyncRoad::thread ? " synced by the store's thread" : "") << ", step "
            << step << " (" << doing << "): " << what;
        problem = out.str();
    }
    template <typename T>
    bool ok(const Result<T>& result, const char* what) {
        if (!result) fail(std::string(what) + " failed: " + result.error().description);
        return bool(result);
    }

    void open() {
        roads.reset();
        store.reset();
        auto opened = Store::open(path);
        if (!ok(opened, "opening")) return;
        store = std::move(*opened);
        if (road == SyncRoad::thread) {
            if (!ok(store->syncInBackground(storesLoop), "syncing in the background")) return;
            roads = std::make_unique<RemovalRoads>(*store, storesLoop);
        } else {
            roads = std::make_unique<RemovalRoads>(*store);
        }
        roads->watchTurns([this] { checkIntegrity(); });
    }
    void close() {
        roads.reset();
        store.reset();
    }

    // ---- Changes to lines ------------------------------------------------------------------

    void appendLines(int count) {
        doing = "appending";
        ++round;
        const auto before = highestId;
        for (int i = 0; i < count && problem.empty(); ++i) {
            if (i % 100 == 0 && !ok(store->beginGroup(), "beginning a group")) return;
            ModelLine line{any(scopes), "s" + std::to_string(++serverIds), randomShared(), uniqueWord(), {}, round};
            line.held.insert(line.word);
            MessageAppend append;
            append.scope = line.scope;
            append.sender = "bob";
            append.text = textOf(line);
            append.time = timeAt(++clock);
            append.reference =
                model::IRCMessageReference::validated(line.serverId, std::nullopt, "bob", line.scope, std::nullopt);
            auto stored = store->appendMessage(append);
            if (!ok(stored, "an append")) return;
            highestId = stored->id;
            lines.emplace(stored->id, std::move(line));
            if ((i % 100 == 99 || i == count - 1) && !ok(store->commitGroup(), "committing a group")) return;
        }
        // The retention cutoff reads the receipt time: each round is a second of its own.
        RawDatabase raw(path);
        raw.execute("UPDATE message_storage SET received_at = " + std::to_string(round) +
                    " WHERE message_id > " + std::to_string(before));
    }

    // Lines with text of their own, apart from those the removal under way takes.
    std::vector<std::int64_t> wordedLines() {
        std::vector<std::int64_t> ids;
        for (const auto& [id, line] : lines) {
            if (!line.word.empty() && !(removing && takes(*removing, id, line))) ids.push_back(id);
        }
        return ids;
    }

    void editLine() {
        doing = "editing";
        auto ids = wordedLines();
        if (ids.empty()) return;
        auto& line = lines.at(any(ids));
        const auto before = line.word;
        const auto shared = line.shared;
        line.word = uniqueWord();
        line.shared = randomShared();
        auto edited = store->applyMessageEdit(line.scope, line.serverId, textOf(line), "bob", timeAt(++clock),
                                              std::nullopt);
        if (!ok(edited, "an edit")) return;
        if (!*edited) {
            fail("the edit of line " + line.serverId + " was refused");
            return;
        }
        line.held.insert(line.word);
        stale.insert(before);
    }

    // A received deletion: the line stays, its text goes for good.
    void deleteLine() {
        doing = "deleting a line";
        auto ids = wordedLines();
        if (ids.empty()) return;
        auto& line = lines.at(any(ids));
        auto deleted = store->applyMessageRedaction(line.scope, line.serverId, "op", timeAt(++clock), std::nullopt);
        if (!ok(deleted, "a deletion")) return;
        if (!*deleted) {
            fail("the deletion of line " + line.serverId + " was refused");
            return;
        }
        placeholder = (**deleted).text;
        for (const auto& word : line.held) {
            stale.insert(word);
            deletedWords.insert(word);
        }
        line.held.clear();
        line.word.clear();
        line.shared.clear();
    }

    // ---- Removals ----------------------------------------------------------------------------

    // A removal of a random road and size, of lines the model holds now.
    Store::HistoryRemovalFilter randomRemoval() {
        Store::HistoryRemovalFilter filter;
        if (lines.empty()) return filter;
        switch (pick(0, 3)) {
            case 0: {  // a conversation's clean-up
                filter.scope = any(scopes);
                filter.through = lines.rbegin()->first;
                break;
            }
            case 1: {  // the retention pass
                filter.through = lines.rbegin()->first;
                filter.cutoff = pick(1, round);
                break;
            }
            case 2: {  // every line up to one
                auto it = lines.begin();
                std::advance(it, pick(0, static_cast<int>(lines.size()) - 1));
                filter.through = it->first;
                break;
            }
            default: {  // a single line: the oldest of its conversation
                const auto& scope = lines.begin()->second.scope;
                filter.scope = scope;
                filter.through = lines.begin()->first;
                break;
            }
        }
        return filter;
    }
    static bool takes(const Store::HistoryRemovalFilter& filter, std::int64_t id, const ModelLine& line) {
        return id <= filter.through && (!filter.scope || *filter.scope == line.scope) &&
               (!filter.cutoff || line.stored < *filter.cutoff);
    }
    void forget(std::int64_t id) {
        auto& line = lines.at(id);
        removedWords.insert(line.held.begin(), line.held.end());
        lines.erase(id);
    }
    void applyToModel(const Store::HistoryRemovalFilter& filter) {
        std::vector<std::int64_t> taken;
        for (const auto& [id, line] : lines) {
            if (takes(filter, id, line)) taken.push_back(id);
        }
        for (auto id : taken) forget(id);
    }

    // Between the removal's turns, now and then, what devices and servers do meanwhile.
    void betweenTurns() {
        const int choice = pick(0, 19);
        if (choice == 0) {
            appendLines(pick(1, 30));
        } else if (choice < 3) {
            editLine();
        } else if (choice < 5) {
            deleteLine();
            // The deletion asks for a purge at once, whose steps run between the removal's: its
            // words must be gone when it is through, as they are outside a removal.
            if (!roads->purgeBetweenTurns()) return fail("the purge after a deletion never ended");
            checkDeletedWords();
        }
    }

    void removeAndPurge() {
        // Lines deleted just before, which the removal may keep or take: the rebuild after
        // a bulk one writes the entries of those it keeps. Their purge, which a received
        // deletion asks for, runs between the removal's turns.
        if (pick(0, 1) == 0) {
            for (int n = pick(1, 4); n > 0; --n) deleteLine();
            roads->requestPurge();
        }
        const auto filter = randomRemoval();
        doing = describe(filter);
        auto removed = roads->remove(filter);
        runRemoval(filter, removed, -1);
        if (!problem.empty()) return;
        if (!removed.peek() || !*removed.peek()) {
            fail("the removal failed" + (removed.peek() ? ": " + removed.peek()->error().description : std::string()));
            return;
        }
        applyToModel(filter);
        checkAll();
    }

    // Runs a removal's turns until it settled and its purge is through, or for `turns` turns.
    void runRemoval(const Store::HistoryRemovalFilter& filter, const Future<void>& removed, int turns) {
        removing = filter;
        runTurns(removed, turns);
        removing.reset();
    }
    void runTurns(const Future<void>& removed, int turns) {
        for (int turn = 0; turn < RemovalRoads::turnLimit && problem.empty(); ++turn) {
            if (turns >= 0 && turn >= turns) return;
            if (removed.peek() && !roads->purging()) return;
            roads->turn();
            if (!removed.peek()) betweenTurns();
        }
        if (problem.empty() && turns < 0) fail("the removal or its purge never ended");
    }

    // A clean stop or a kill in the middle of a removal, then the next start applies it again.
    void interruptedRemoval(bool kill) {
        auto filter = randomRemoval();
        doing = std::string(kill ? "killed during " : "stopped during ") + describe(filter);
        const int turns = pick(1, 14);
        // With the store's thread copying, now and then the kill comes while it copies for the
        // removal or its purge: pages written into the file, the file's sync not yet made.
        const bool whileCopying = road == SyncRoad::thread && pick(0, 1) == 0;
        if (kill) {
            close();
            testing::runKilledChild([&] {
                // Killed with the store open, not after the roads and the store closed.
                const auto killed = [] {
                    ::kill(::getpid(), SIGKILL);
                    return true;
                };
                std::optional<velkin::testing::SlowDisk> disk;
                if (whileCopying) disk.emplace(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
                platform::Loop childLoop{platform::Loop::Time::manual};
                auto opened = Store::open(path);
                if (!opened) return false;
                if (road == SyncRoad::thread && !(*opened)->syncInBackground(childLoop)) return false;
                auto child = road == SyncRoad::thread ? std::make_unique<RemovalRoads>(**opened, childLoop)
                                                      : std::make_unique<RemovalRoads>(**opened);
                auto removed = child->remove(filter);
                if (!whileCopying) {
                    for (int turn = 0; turn < turns; ++turn) child->turn();
                    return killed();
                }
                disk->holdFileSyncs();
                for (int turn = 0; turn < RemovalRoads::turnLimit; ++turn) {
                    if (!(*opened)->logCopyAwaited()) {
                        if (removed.peek() && !child->purging()) return killed();  // nothing was copied
                        // A turn of the roads without waiting for the copies they ask for.
                        if (platform::asioContext(childLoop).poll_one() == 0)
                            childLoop.advance(std::chrono::milliseconds(1));
                        continue;
                    }
                    // Told at once when the copy had nothing to sync; else held at the sync.
                    childLoop.runUntil([&] {
                        return !(*opened)->logCopyAwaited() || velkin::testing::SlowDisk::waitingSyncs() > 0;
                    });
                    if (velkin::testing::SlowDisk::waitingSyncs() > 0) return killed();
                }
                return killed();
            });
            open();
        } else {
            auto removed = roads->remove(filter);
            runRemoval(filter, removed, turns);
            open();
        }
        if (!problem.empty()) return;
        // What went before the interruption is in the file, all or nothing a batch.
        auto stored = storedIds();
        std::vector<std::int64_t> gone;
        for (const auto& [id, line] : lines) {
            if (stored.contains(id)) continue;
            if (!takes(filter, id, line)) return fail("line " + std::to_string(id) + " was lost");
            gone.push_back(id);
        }
        for (auto id : gone) forget(id);
        if (!finishPurgeAtStart()) return fail("the purge at the start never ended");
        auto again = roads->remove(filter);
        runRemoval(filter, again, -1);
        if (!problem.empty()) return;
        applyToModel(filter);
        checkAll();
        restart();
    }

    void eraseConversation() {
        const auto scope = any(scopes);
        doing = "erasing " + scope;
        if (!ok(store->removeNetwork(differentialNetwork, {scope}, {}), "removing the conversation")) return;
        roads->requestErasure();
        if (!roads->finishErasure()) return fail("the erasure never ended");
        std::vector<std::int64_t> taken;
        for (const auto& [id, line] : lines) {
            if (line.scope == scope) taken.push_back(id);
        }
        for (auto id : taken) forget(id);
        std::replace(scopes.begin(), scopes.end(), scope, freshScope());
        checkAll();
    }

    void restart() {
        doing = "a clean stop and start";
        open();
        if (problem.empty() && !finishPurgeAtStart()) fail("the purge at the start never ended");
        checkAll();
    }

    // The purge a start owes, now and then first a step at its smallest at a time, as on a
    // machine too slow for a step's budget: every part of the rebuild and of the emptying of
    // a discarded index then spans many steps, each checked.
    bool finishPurgeAtStart() {
        if (pick(0, 1) == 0) {
            for (int steps = 0; problem.empty(); ++steps) {
                auto more = store->rebuildSearchIndexStep([] { return true; });
                if (!ok(more, "a rebuild step")) return true;
                checkIntegrity();
                if (!*more) break;
                if (steps >= RemovalRoads::turnLimit) return false;
            }
        }
        return roads->finishPurge();
    }

    void purgeAfterDeletion() {
        doing = "the purge after deletions";
        roads->requestPurge();
        if (!roads->finishPurge()) return fail("the purge never ended");
        checkAll();
    }

    std::string describe(const Store::HistoryRemovalFilter& filter) {
        std::string text = filter.scope ? "a clean-up of " + *filter.scope : std::string("a removal of every conversation");
        text += " through " + std::to_string(filter.through);
        if (filter.cutoff) text += " before round " + std::to_string(static_cast<int>(*filter.cutoff));
        int count = 0;
        for (const auto& [id, line] : lines) count += takes(filter, id, line);
        return text + " (" + std::to_string(count) + " lines)";
    }

    // ---- Checks ------------------------------------------------------------------------------

    std::set<std::int64_t> storedIds() {
        RawDatabase raw(path);
        std::set<std::int64_t> ids;
        for (const auto& row : raw.rows("SELECT id FROM messages")) ids.insert(std::stoll(row[0]));
        return ids;
    }

    // Every line a search finds, a conversation at a time: a search that runs past its time
    // budget answers 503, which a sanitized build on a busy machine may reach; it is asked again.
    std::optional<std::set<std::int64_t>> searched(const std::string& word) {
        std::set<std::string> named(scopes.begin(), scopes.end());
        for (const auto& [id, line] : lines) named.insert(line.scope);
        std::set<std::int64_t> found;
        for (const auto& scope : named) {
            HistorySearchQuery query;
            query.expression = HistorySearchQuery::matchExpression(word);
            for (int tries = 1;; ++tries) {
                auto page = store->search(query, {{differentialNetwork, scope}});
                if (!page && page.error().status == 503 && tries < 5) continue;
                if (!ok(page, "a search")) return std::nullopt;
                for (const auto& result : page->results) found.insert(result.message.id);
                if (!page->hasMore || page->results.empty()) break;
                query.before = page->results.back().message.id;
                tries = 0;
            }
        }
        return found;
    }

    void checkIntegrity() {
        if (!problem.empty()) return;
        if (auto failures = testing::integrityFailures(path); !failures.empty())
            fail("after a turn: " + failures);
    }

    void checkDeletedWords() {
        if (auto left = testing::wordTailsInDatabaseFiles(path, deletedWords); !left.empty())
            fail(std::to_string(left.size()) + " deleted lines' words in the files after the purge, e.g. " +
                 *left.begin());
    }

    void checkAll() {
        if (!problem.empty()) return;
        std::set<std::int64_t> expected;
        for (const auto& [id, line] : lines) expected.insert(id);
        if (storedIds() != expected) return fail("the stored lines differ from the model");

        // Own words of living lines find their line; words no text holds now find nothing; a
        // shared word finds every line that holds it.
        auto ids = wordedLines();
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(std::min<std::size_t>(ids.size(), 20));
        for (auto id : ids) {
            auto found = searched(lines.at(id).word);
            if (!found) return;
            if (*found != std::set<std::int64_t>{id})
                return fail("a search for a living line's word found " + std::to_string(found->size()) + " lines");
        }
        std::vector<std::string> gone(stale.begin(), stale.end());
        gone.insert(gone.end(), removedWords.begin(), removedWords.end());
        std::shuffle(gone.begin(), gone.end(), rng);
        gone.resize(std::min<std::size_t>(gone.size(), 20));
        for (const auto& word : gone) {
            auto found = searched(word);
            if (!found) return;
            if (!found->empty()) return fail("a search for a removed or replaced word found a line");
        }
        // A deleted line's placeholder: each of its words, and all of them as a phrase.
        if (!placeholder.empty()) {
            std::vector<std::string> texts{"\"" + placeholder + "\""};
            std::istringstream words(placeholder);
            for (std::string word; words >> word;) texts.push_back(word);
            for (const auto& text : texts) {
                auto found = searched(text);
                if (!found) return;
                if (!found->empty())
                    return fail("a search for " + text + " found " + std::to_string(found->size()) + " deleted lines");
            }
        }
        const auto& shared = any(sharedWords);
        std::set<std::int64_t> holding;
        for (const auto& [id, line] : lines) {
            if (std::find(line.shared.begin(), line.shared.end(), shared) != line.shared.end()) holding.insert(id);
        }
        auto found = searched(shared);
        if (!found) return;
        if (*found != holding)
            return fail("a search for a shared word found " + std::to_string(found->size()) + " lines of " +
                        std::to_string(holding.size()));

        if (auto failures = testing::integrityFailures(path); !failures.empty()) return fail(failures);
        auto left = testing::wordTailsInDatabaseFiles(path, removedWords);
        auto deletedLeft = testing::wordTailsInDatabaseFiles(path, deletedWords);
        left.insert(deletedLeft.begin(), deletedLeft.end());
        if (!left.empty())
            fail(std::to_string(left.size()) + " of " + std::to_string(removedWords.size() + deletedWords.size()) +
                 " removed words in the files after the purge, e.g. " + *left.begin());
    }

    const std::uint64_t seed;
    std::mt19937_64 rng;
    const std::string path;
    const SyncRoad road;
    // Where the store's thread reports its syncs and its copies, and the roads run.
    platform::Loop storesLoop{platform::Loop::Time::manual};
    std::unique_ptr<Store> store;
    std::unique_ptr<RemovalRoads> roads;

    std::vector<std::string> scopes;
    int scopeCount = 0;
    std::map<std::int64_t, ModelLine> lines;  // every line stored, by id
    std::set<std::string> removedWords;        // of lines removed from history
    std::set<std::string> deletedWords;        // of lines whose text was deleted
    std::set<std::string> stale;               // words no text holds now
    std::string placeholder;                   // the text a deleted line keeps
    std::optional<Store::HistoryRemovalFilter> removing;  // the removal under way
    std::int64_t highestId = 0;
    int round = 0;
    int clock = 0;
    int serverIds = 0;
    int step = 0;
    std::string doing;
    std::string problem;
};

std::vector<std::uint64_t> differentialSeeds() {
    if (const char* one = std::getenv("VELKIN_DIFFERENTIAL_SEED")) return {std::stoull(one)};
    int count = 3;
    if (const char* many = std::getenv("VELKIN_DIFFERENTIAL_SEEDS")) count = std::stoi(many);
    std::vector<std::uint64_t> seeds;
    for (int i = 1; i <= count; ++i) seeds.push_back(static_cast<std::uint64_t>(i));
    return seeds;
}

TEST(StoreRemovalDifferentialTest, EveryRemovalLeavesSearchIntegrityAndTheFilesAsIfTheLinesNeverWere) {
    int failed = 0;
    const auto seeds = differentialSeeds();
    auto runs = seeds.size();
    for (auto seed : seeds) {
        testing::TemporaryFolder folder;
        const auto problem = Differential(seed, folder.file("history.sqlite3")).run();
        if (!problem.empty()) {
            ++failed;
            ADD_FAILURE() << problem;
        }
    }
    // The first seed again with the store's thread syncing and copying the log back beside
    // the removals, the purges and the kills.
    if (!seeds.empty()) {
        ++runs;
        testing::TemporaryFolder folder;
        const auto problem = Differential(seeds.front(), folder.file("history.sqlite3"), SyncRoad::thread).run();
        if (!problem.empty()) {
            ++failed;
            ADD_FAILURE() << problem;
        }
    }
    EXPECT_EQ(failed, 0) << "of " << runs << " runs";
}

}  // namespace
}  // namespace velkin::store
