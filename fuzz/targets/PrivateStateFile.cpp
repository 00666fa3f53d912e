// The private state files the daemon reads back at start from its data directory, where a
// user or another program may have changed them. The first byte picks the file; the rest is
// its content, read by the file's owner exactly as at start. Every refusal is a value, and
// where the owner can write what it read, that reads back unchanged.

#include "FuzzFiles.h"
#include "FuzzSupport.h"
#include "core/access/DirectAccessStorage.h"
#include "core/access/HostedAccountLink.h"
#include "core/access/HostedRelayEnrollment.h"
#include "core/access/LocalNetworkIdentity.h"
#include "core/access/LocalNetworkRegistry.h"
#include "core/access/ManagedDNSSetup.h"
#include "core/access/RelayAccessStorage.h"
#include "core/dcc/DCCDownloads.h"
#include "core/platform/Loop.h"
#include "core/platform/Time.h"
#include "core/push/PushNotifications.h"
#include "core/push/PushPreviewEncryption.h"

#include <filesystem>

namespace {

using namespace velkin;
namespace fs = std::filesystem;
using access::LocalNetworkRegistry;

// The shared rule for owners that return an APIError: 400 or 500 passes, another status fails. It
// returns void, so a reader can end with "return refused(...)".
void refused(const APIError& error) { FUZZ_CHECK(error.status == 400 || error.status == 500); }

// Opens the registry, commits what it holds, then opens the directory a second time and compares
// the two field by field.
void localNetwork(platform::Loop&, const fs::path& directory) {
    auto registry = LocalNetworkRegistry::open(directory);
    if (!registry) return refused(registry.error());
    // A copy, so the later comparison is with the state as first read and not with what commit
    // leaves in the registry.
    const auto saved = registry->saved();
    FUZZ_CHECK(saved.devices.size() <= LocalNetworkRegistry::maximumDevices);
    // Enabled requires an address, while a disabled registry may still keep one.
    FUZZ_CHECK(!saved.enabled || saved.address);
    FUZZ_CHECK(registry->commit(saved).has_value());
    const auto again = LocalNetworkRegistry::open(directory);
    FUZZ_CHECK(again.has_value());
    const auto& read = again->saved();
    FUZZ_CHECK(read.enabled == saved.enabled && read.address == saved.address && read.automatic == saved.automatic);
    // The counts are compared first because the loop uses one index for both lists.
    FUZZ_CHECK(read.devices.size() == saved.devices.size());
    for (std::size_t i = 0; i < read.devices.size(); ++i) {
        FUZZ_CHECK(read.devices[i].details == saved.devices[i].details);
        FUZZ_CHECK(read.devices[i].tokenHash == saved.devices[i].tokenHash);
        FUZZ_CHECK(read.devices[i].receiptHash == saved.devices[i].receiptHash);
    }
}

// The settings stores with a configuration they commit whole.
template <class Storage>
void settings(platform::Loop&, const fs::path& directory) {
    // The same open, commit and reopen round as for the registry, but compared with the
    // configuration's own equality. Storage needs a static open, configuration and commit.
    auto storage = Storage::open(directory);
    if (!storage) return refused(storage.error());
    const auto configuration = storage->configuration();
    FUZZ_CHECK(storage->commit(configuration).has_value());
    const auto again = Storage::open(directory);
    FUZZ_CHECK(again && again->configuration() == configuration);
}

void hostedAccount(platform::Loop& loop, const fs::path& directory) {
    access::HostedAccountLink link(directory, loop, {});
    // Exactly one of the two must be present: credentials together with an error fails, and so
    // does neither, which would be a file ignored in silence.
    FUZZ_CHECK(link.credentials().has_value() != link.storageError().has_value());
    if (const auto& saved = link.credentials()) {
        FUZZ_CHECK(saved->setup.validate().has_value() && saved->setup.usesRelayHost());
        FUZZ_CHECK(saved->token.size() == 43 && saved->token != saved->setup.publisherToken);
    }
}

void relayEnrollment(platform::Loop& loop, const fs::path& directory) {
    access::HostedRelayEnrollment enrollment(directory, loop, {});
    FUZZ_CHECK(enrollment.setup().has_value() != enrollment.storageError().has_value());
    // The else branch can read the storage error without testing it, since the check above leaves
    // it set whenever there is no setup.
    if (const auto& setup = enrollment.setup()) FUZZ_CHECK(setup->validate().has_value() && setup->usesRelayHost());
    else FUZZ_CHECK(enrollment.storageError()->status == 500);
}

void identity(platform::Loop& loop, const fs::path& directory) {
    // Takes the loop's clock, which the entry point sets to a fixed date, so the outcome does not
    // change with the day of the run.
    const auto opened = access::LocalNetworkIdentity::open(directory, loop.wallNow());
    if (!opened) {
        // Narrower than refused(): the status must be 500 and the description one of the two fixed
        // texts.
        FUZZ_CHECK(opened.error().status == 500);
        FUZZ_CHECK(opened.error().description == access::LocalNetworkIdentity::identityRefusal ||
                   opened.error().description == access::LocalNetworkIdentity::accessRefusal);
        return;
    }
    FUZZ_CHECK(opened->serverName().starts_with("bouncer-") && opened->serverName().ends_with(".local"));
    FUZZ_CHECK(!opened->certificateDER().empty() && opened->tlsContext());
}

// Routes the push code's file access through the registry's static read and write, so both use the
// same file rules. A failed write of either kind becomes one fixed error.
push::PushStateFiles pushFiles() {
    return {.read = [](const fs::path& path) { return LocalNetworkRegistry::read(path); },
            .write = [](std::string_view bytes, const fs::path& path) -> std::expected<void, push::PushFileWriteError> {
                if (LocalNetworkRegistry::write(bytes, path)) return {};
                return std::unexpected(push::PushFileWriteError{APIError{500, "unwritten"}, false});
            }};
}

void pushSettings(platform::Loop& loop, const fs::path& directory) {
    push::PushNotifications::Options options;
    options.directory = directory;
    options.files = pushFiles();
    // The directory starts with only push-settings.json in it, so a key file found afterwards can
    // only have been made while this engine was opening.
    push::PushNotifications engine(loop, std::move(options));
    // An unusable file blocks the engine and leaves the preview key alone.
    if (engine.storageError()) FUZZ_CHECK(!engine.hasPreviewKey() && !fs::exists(directory / "push-preview-key.json"));
}

void previewKey(platform::Loop&, const fs::path& directory) {
    const auto files = pushFiles();
    const auto key = push::PushPreviewEncryption::open(directory, false, files);
    if (!key) return refused(key.error());
    FUZZ_CHECK(key->publicKeyBytes().size() == 32);
    // The key offered to devices must itself pass the check applied to a recipient's key.
    FUZZ_CHECK(push::PushPreviewEncryption::validRecipient(key->capability().publicKey));
}

void downloads(platform::Loop& loop, const fs::path& directory) {
    // Succeeds without giving a figure, so the free space of the machine running this has no
    // influence on either opening.
    const auto capacity = [](const fs::path&) -> Result<std::optional<std::int64_t>> { return std::nullopt; };
    auto opened = dcc::DCCDownloads::open(loop, directory, false, capacity);
    if (!opened) return refused(opened.error());
    // The transfers are copied out because the store they come from is destroyed before the
    // comparison.
    const auto list = (*opened)->list().transfers;
    FUZZ_CHECK(list.size() <= dcc::DCCDownloads::maximumRecords);
    // Destroys the first store, so that two never work on the same directory at once.
    opened->reset();
    // Opening repairs and saves: opening again finds the repaired records as they were.
    auto again = dcc::DCCDownloads::open(loop, directory, false, capacity);
    FUZZ_CHECK(again && (*again)->list().transfers == list);
}

// Pairs a file name with the function that opens its owner. The name must be the one that owner
// looks for, or the input would never be read.
struct StateFile {
    const char* name;
    void (*read)(platform::Loop& loop, const fs::path& directory);
};

// Chosen by the first byte modulo the ten entries: byte 23 gives index 3, managed-dns.json.
// Changing the order or the count changes which file a saved input reaches.
constexpr StateFile stateFiles[] = {
    {"local-network.json", localNetwork},
    {"direct-access.json", settings<access::DirectAccessStorage>},
    {"relay-access.json", settings<access::RelayAccessStorage>},
    {"managed-dns.json", settings<access::ManagedDNSStorage>},
    {"hosted-account.json", hostedAccount},
    {"relay-enrollment.json", relayEnrollment},
    {"lan-identity.json", identity},
    {"push-settings.json", pushSettings},
    {"push-preview-key.json", previewKey},
    {"downloads.json", downloads},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    const auto& file = stateFiles[fuzz::takeByte(input) % std::size(stateFiles)];
    // Only the one file: nothing an earlier input left behind may take part.
    const auto directory = fuzz::scratchDirectory() / "data";
    fs::remove_all(directory);
    fs::create_directory(directory);
    // Replaces whatever mode the umask gave: full access for the owner, none for group or others.
    fs::permissions(directory, fs::perms::owner_all);
    fuzz::writeFile(directory / file.name, input);
    // A loop of its own, so that no timer an owner left behind outlives the input.
    platform::Loop loop(platform::Loop::Time::manual);
    // Set before the reader runs, because owners may ask for the time while opening.
    loop.setWallTime(*platform::parseMessageTime("2027-01-01T00:00:00Z"));
    // Owners are locals of the reader, so they are gone before the loop they refer to is
    // destroyed.
    file.read(loop, directory);
    return 0;
}
