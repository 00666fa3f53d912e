// Message actions in the history store on a real file: presenting a page of 200 lines that
// carry reactions (the presentation every history page, sync delta and action reply goes
// through), and applying incoming reactions one event at a time.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/store/Store.h"

namespace {

using velkin::store::MessageAppend;
using velkin::store::Store;

// Seeded lines, reactions and the presentation call all use this one scope, and reactions name
// their line by the ids "m0" to "m199" given when the page is built.
constexpr const char* benchChannel = "5f1c7a52-0d44-4a8e-9a51-7c1d1f5b00aa";
constexpr int pageLines = 200;

// Owns a temporary directory for its whole lifetime. A copy would hold the same path, and its
// destructor would delete the folder under the other object.
class ActionsFolder {
public:
    ActionsFolder() {
        // mkdtemp replaces the six X characters in place, so the path has to be a writable string,
        // and root is taken from it only afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "velkin-actions-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
    }
    ~ActionsFolder() {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string file(const char* name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

// Turns a second count into a timestamp on one fixed day: 1000 gives 00:16:40 and 2000 gives
// 00:33:20. Hours wrap at 24, so 86400 yields the same text as 0.
std::string benchTime(int second) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:%02d.000Z", second / 3600 % 24, second / 60 % 60,
                  second % 60);
    return text;
}

velkin::model::MessageReactionActor benchActor(int n) {
    return {"[\"account\",\"user" + std::to_string(n) + "\"]", "user" + std::to_string(n)};
}

// 200 lines with server ids; each has 4 reaction values from 6 users.
struct ReactedPage {
    // Must stay declared before the store: members are destroyed in reverse order, so the store
    // goes before its directory is removed.
    ActionsFolder folder;
    std::unique_ptr<Store> store;
    std::vector<velkin::model::ChatMessage> lines;

    ReactedPage() {
        auto opened = Store::open(folder.file("history.sqlite3"));
        if (!opened) std::abort();
        store = std::move(*opened);
        if (!store->beginGroup()) std::abort();
        for (int i = 0; i < pageLines; ++i) {
            MessageAppend line;
            line.scope = benchChannel;
            line.sender = "bob";
            line.text = "line number " + std::to_string(i);
            line.time = benchTime(i);
            line.delivery = velkin::model::Delivery::received;
            line.reference = velkin::model::IRCMessageReference::validated("m" + std::to_string(i), std::nullopt,
                                                                          "bob", "#chan", std::nullopt);
            auto stored = store->appendMessage(line);
            if (!stored) std::abort();
            lines.push_back(*stored);
        }
        if (!store->commitGroup()) std::abort();
        // The value is 'a' plus user % 4, so users 0 and 4 share 'a', 1 and 5 share 'b', while 'c'
        // and 'd' have one user each: 1200 reactions in all.
        for (int i = 0; i < pageLines; ++i)
            for (int user = 0; user < 6; ++user)
                if (!store->applyMessageReaction(benchChannel, "m" + std::to_string(i),
                                                 std::string(1, char('a' + user % 4)), true, benchActor(user),
                                                 benchTime(1000), std::nullopt))
                    std::abort();
    }
};

void BM_PresentPageWithReactions(benchmark::State& state) {
    ReactedPage page;
    velkin::model::MessageInteractionContext context;
    // This actor is user0, who reacted with 'a' to every line, and the account below matches the
    // sender of every line.
    context.actor = benchActor(0);
    context.isChannel = context.canEdit = context.canReact = context.canUnreact = context.canRedact = true;
    context.account = "bob";
    for (auto _ : state) {
        auto shown = page.store->presentInteractions(page.lines, benchChannel, context);
        if (!shown) state.SkipWithError("presentation failed");
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_PresentPageWithReactions)->Unit(benchmark::kMillisecond);

// Every event a new user on one of 200 lines, each in its own transaction (synchronous FULL).
void BM_IncomingReaction(benchmark::State& state) {
    ReactedPage page;
    int event = 0;
    for (auto _ : state) {
        ++event;
        // Actors start at user101, clear of the seeded user0 to user5, and each event id is new,
        // so no call repeats an earlier reaction. Event 1 goes to m1, event 200 wraps to m0, and
        // reactions pile up as the run goes on.
        auto applied = page.store->applyMessageReaction(benchChannel, "m" + std::to_string(event % pageLines), "👍",
                                                        true, benchActor(100 + event), benchTime(2000),
                                                        "ev" + std::to_string(event));
        if (!applied) state.SkipWithError("reaction failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IncomingReaction)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
