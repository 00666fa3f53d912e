// Push notifications on the hot paths.
//
// - PushReceive: one stored line offered to an engine holding 100 enabled, registered
//   devices of 1,000 rules each (the saved file is larger than the daemon would accept; the
//   bench hands it in through its own file functions). "muted" lines stop at each device's
//   rule; "all" lines replace the waiting candidate of each device.
// - PushSeal: one preview whose JSON is 1,800 bytes, sealed for a device key.
// - PushPreview: the service's preview of a stored 1,000-byte channel line (store read,
//   cleaning of sender, channel, network name and text).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/platform/HPKE.h"
#include "core/platform/JSON.h"
#include "core/platform/Loop.h"
#include "core/push/PushNotifications.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"

namespace {

using namespace velkin;

// The benchmarks prepare everything in memory first and time only one call per pass. Saved files
// are entries in a map, the message store is an in-memory database, and the push transport answers
// from a constant, so neither disk nor network enters the figures. Both platform loops run on a
// manual clock, and the work queued on them during setup is driven by runReady before the timing
// starts. The network ID and the IDs from benchID tie the saved rules, the candidates and the
// stored line together.
constexpr const char* benchNetwork = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Writes an ID in UUID form; the buffer holds its 36 characters and the terminator. The group
// keeps the kinds of ID apart: benchID(1, 500) gives 00000001-0000-4000-8000-000000000500, which
// no index of group 2 can produce.
std::string benchID(int group, int index) {
    char id[37];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", group, index);
    return id;
}

// The callbacks given to the engine capture this, so a road has to stay where it was built. The
// engine is declared last and so is destroyed first, while the files and the loop it uses still
// exist.
struct PushReceiveRoad {
    platform::Loop loop{platform::Loop::Time::manual};
    std::map<std::filesystem::path, std::string> files;
    std::unique_ptr<push::PushNotifications> engine;

    PushReceiveRoad() {
        boost::json::object devices;
        for (int d = 0; d < 100; ++d) {
            boost::json::array rules;
            // Even indexes are muted and odd ones all; PushReceive chooses its conversation by
            // this parity.
            for (int r = 0; r < 1000; ++r)
                rules.push_back(boost::json::object{{"networkId", benchNetwork},
                                                    {"conversationId", benchID(1, r)},
                                                    {"policy", r % 2 ? "all" : "muted"}});
            devices[benchID(2, d)] = boost::json::object{
                {"enabled", true}, {"token", std::string(64, 'a')}, {"environment", "sandbox"}, {"conversations", rules}};
        }
        // The directory part has to match options.directory: the read function below looks up
        // exact paths and reports any other as absent.
        files["/bench/push-settings.json"] = platform::json::serialize(boost::json::object{{"version", 1}, {"devices", devices}});

        push::PushNotifications::Options options;
        options.directory = "/bench";
        options.service.networkID = [](const std::string&) { return std::optional<std::string>(benchNetwork); };
        options.service.network = [](const std::string&) { return std::optional<push::PushServiceLink::Network>(); };
        options.service.networkIds = [] { return std::vector<std::string>{benchNetwork}; };
        options.service.notificationIsUnread = [](const std::string&, std::int64_t) -> Result<bool> { return false; };
        options.service.preview = [](const push::PushCandidate&) -> Result<push::PushPreviewContent> {
            return APIError::internal();
        };
        options.service.badge = [](const auto&, const auto&) -> Result<std::int64_t> { return 0; };
        options.account = [] { return std::optional(push::PushAccount{"installation"}); };
        options.paired = [](const std::string&) { return true; };
        // The promise is resolved before its future is handed back, so a registration finds its
        // 200 reply waiting and needs no timer or socket.
        options.transport = [this](discovery::HTTPMethod, const std::string&, const std::optional<std::string>&)
            -> Result<discovery::DiscoveryFetch> {
            auto [promise, future] = makePromise<discovery::DiscoveryHTTPResponse>(loop);
            promise.resolve(discovery::DiscoveryHTTPResponse{200, "application/json", R"({"registered":true})"});
            return discovery::DiscoveryFetch{std::move(future), [] {}};
        };
        // An absent file is a success holding an empty optional, which keeps it distinct from a
        // failed read.
        options.files.read = [this](const std::filesystem::path& path) -> Result<std::optional<std::string>> {
            auto found = files.find(path);
            if (found == files.end()) return std::optional<std::string>();
            return std::optional(found->second);
        };
        options.files.write = [this](std::string_view bytes, const std::filesystem::path& path)
            -> std::expected<void, push::PushFileWriteError> {
            files[path] = std::string(bytes);
            return {};
        };
        engine = std::make_unique<push::PushNotifications>(loop, std::move(options));
        engine->resume();
        // Turns the loop for what resume has queued, so that the devices are registered before
        // PushReceive offers its first line.
        loop.runReady();
    }
};

void PushReceive(benchmark::State& state) {
    PushReceiveRoad road;
    const bool all = state.range(0) == 1;
    // 501 % 2 is 1, so that conversation's rule says all; 500 % 2 is 0, so that one says muted.
    push::PushCandidate candidate{benchNetwork, benchID(1, all ? 501 : 500), 1, false, false, {"alice"}};
    // This untimed offer leaves a candidate waiting for each device in the all case, so the timed
    // offers measure replacement and not the first insertion.
    road.engine->receive(candidate);
    if (road.engine->storageError()) state.SkipWithError("settings did not load");
    // SkipWithError does not leave the function, but the timed loop below then makes no pass.
    if (all && road.engine->pendingCount() != 100) state.SkipWithError("devices are not registered");
    for (auto _ : state) {
        // A fresh ID, from 2 upwards, makes each offer a newer line and not a repeat. The platform
        // loop is not turned in here, so work queued on it stays out of the time.
        ++candidate.messageId;
        road.engine->receive(candidate);
    }
    state.SetLabel(all ? "all: 100 waiting candidates replaced" : "muted: no device qualifies");
}
BENCHMARK(PushReceive)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void PushSeal(benchmark::State& state) {
    std::map<std::filesystem::path, std::string> files;
    push::PushStateFiles stateFiles;
    stateFiles.read = [&](const std::filesystem::path& path) -> Result<std::optional<std::string>> {
        auto found = files.find(path);
        if (found == files.end()) return std::optional<std::string>();
        return std::optional(found->second);
    };
    stateFiles.write = [&](std::string_view bytes, const std::filesystem::path& path)
        -> std::expected<void, push::PushFileWriteError> {
        files[path] = std::string(bytes);
        return {};
    };
    auto key = push::PushPreviewEncryption::open("/bench", true, stateFiles);
    // The private half is dropped at once, since only sealing is timed and nothing here opens the
    // result.
    auto device = platform::base64Encode(*platform::hpke::x25519PublicKey(platform::hpke::x25519GeneratePrivateKey()));
    push::PushPreviewContent content{"alice in #chat", "Example", "", 1'700'000'000};
    // Pads from the size of the encoding with an empty body. An x needs no JSON escape and adds
    // one byte: 100 bytes of other fields would get 1,700 of them. Those fields have to stay below
    // 1,800 bytes for the subtraction to hold.
    content.body = std::string(1800 - content.encoded()->size(), 'x');
    push::PushPreviewBinding binding{"installation", benchID(2, 0), benchID(3, 0), benchNetwork, benchID(1, 0), 42};
    for (auto _ : state) benchmark::DoNotOptimize(key->seal(content, device, binding));
    state.SetLabel(std::to_string(content.encoded()->size()) + " bytes");
}
BENCHMARK(PushSeal)->Unit(benchmark::kMicrosecond);

void PushPreview(benchmark::State& state) {
    platform::Loop loop{platform::Loop::Time::manual};
    auto store = store::Store::open(":memory:");
    model::NetworkConfiguration config;
    config.id = benchNetwork;
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "velkin";
    config.enabled = false;
    config.channels = {model::ChannelConfiguration{benchID(1, 0), "#velkin", true, std::nullopt}};
    // Saved before the service is created, because the line below is addressed to this network and
    // channel by ID.
    if (!store || !(*store)->saveNetworks({config})) return state.SkipWithError("store");
    auto service = service::BouncerService::create(**store, loop, false);
    if (!service) return state.SkipWithError("service");
    // Holds a copy, so the candidate is still there after the listener has returned.
    std::optional<push::PushCandidate> offered;
    (*service)->listenForPushCandidates([&](const push::PushCandidate& c) { offered = c; });
    std::string text;
    while (text.size() < 1000) text += "deploy \x02the\x02 build ";
    // One phrase is 19 bytes, so the loop stops at 53 phrases, or 1,007 bytes. The cut keeps 52
    // whole ones (988) and 12 bytes of the last, which end just after its second bold mark, so the
    // marks stay paired.
    text.resize(1000);
    (void)(*service)->receiveChannelMessage(benchNetwork, benchID(1, 0), model::IRCUserIdentity{"maya"}, text,
                                            "2026-03-04T05:06:07.890Z", true, false, model::MessageKind::plain, std::nullopt);
    loop.runReady();
    if (!offered) return state.SkipWithError("no candidate");
    // Through the link, as the push engine reads it.
    auto link = (*service)->pushLink();
    for (auto _ : state) benchmark::DoNotOptimize(link.preview(*offered));
    (*service)->shutdown();
    // Gives work queued by the shutdown its turn while the service, the store and the loop still
    // exist.
    loop.runReady();
}
BENCHMARK(PushPreview)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
