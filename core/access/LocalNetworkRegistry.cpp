/*
 * Keeps the paired devices and the access settings in memory and mirrors them to one JSON file.
 * Opening reads, parses and checks the file; a change copies the saved state, edits the copy and
 * hands it to commit, which writes the file before memory follows. Pairing ties the parts
 * together: an invitation is issued, a request is reduced to digests, and a matching secret lets
 * the device in and uses the invitation up. The pending invitation lives only in memory, so a
 * restart drops it. Once a directory flush fails, the blocked state refuses authentication,
 * pairing and commits for the rest of the object's life.
 */
#include "core/access/LocalNetworkRegistry.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/TemporaryFiles.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

// Names the receipt and its version; every stored receipt digest depends on it, so it
// never changes.
constexpr std::string_view registryReceiptLabel{"velkin.pair.rcpt.v1\0", 20};
// A write's working file: this, an upper-case UUID, ".tmp", whatever the target.
constexpr std::string_view registryTemporaryPrefix = ".local-network-";

APIError invalidRecords() { return APIError{500, "Device registry contains invalid records."}; }
APIError unconfirmedRegistry() {
    return APIError{500, "The device registry update could not be confirmed on disk. Local network access is "
                         "blocked until the bouncer restarts."};
}
APIError pairingShape() { return APIError{400, "Pairing requires a device UUID and 32-byte secret and token."}; }
APIError invitationUnusable() {
    return APIError{403, "This invitation has expired or has already been used. Create a new invitation on the "
                         "computer."};
}

// Closes a descriptor when the scope ends.
struct RegistryDescriptor {
    int fd = -1;
    explicit RegistryDescriptor(int fd) : fd(fd) {}
    // Not copyable, because two owners would close the same number twice, and the second close
    // could hit a descriptor opened in between.
    RegistryDescriptor(const RegistryDescriptor&) = delete;
    RegistryDescriptor& operator=(const RegistryDescriptor&) = delete;
    ~RegistryDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Accepts only Base64 that decodes to exactly 32 bytes, the size of secrets, tokens and SHA-256
// digests alike. Callers hash the decoded bytes, not the text they were sent.
std::optional<std::string> decoded32(std::string_view base64) {
    auto bytes = platform::base64Decode(base64);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

std::string digestText(std::string_view bytes) { return platform::base64Encode(platform::sha256(bytes)); }

// The keys here must match those deviceFromJSON reads, or files already saved stop loading.
bj::value deviceJSON(const LocalNetworkRegistry::Device& device) {
    bj::object object;
    object["details"] = device.details.toJSON();
    object["tokenHash"] = device.tokenHash;
    object["receiptHash"] = device.receiptHash;
    return object;
}

Result<LocalNetworkRegistry::Device> deviceFromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto details = TRY(reader.object("details"));
    auto record = TRY(PairedDevice::fromJSON(*details));
    auto tokenHash = TRY(reader.string("tokenHash"));
    auto receiptHash = TRY(reader.string("receiptHash"));
    return LocalNetworkRegistry::Device{std::move(record), std::move(tokenHash), std::move(receiptHash)};
}

std::string savedJSON(const LocalNetworkRegistry::Saved& saved) {
    bj::object object;
    object["enabled"] = saved.enabled;
    json::putOptional(object, "address", saved.address);
    bj::array devices;
    for (const auto& device : saved.devices) devices.push_back(deviceJSON(device));
    object["devices"] = std::move(devices);
    json::putOptional(object, "automatic", saved.automatic);
    return json::serialize(object);
}

Result<LocalNetworkRegistry::Saved> savedFromJSON(std::string_view text) {
    auto value = TRY(json::parse(text));
    auto reader = TRY(json::Reader::of(value));
    LocalNetworkRegistry::Saved saved;
    auto enabled = TRY(reader.boolean("enabled"));
    saved.enabled = enabled;
    auto address = TRY(reader.optionalString("address"));
    saved.address = std::move(address);
    auto devices = TRY(reader.array("devices"));
    for (const auto& element : *devices) {
        auto device = TRY(deviceFromJSON(element));
        saved.devices.push_back(std::move(device));
    }
    auto automatic = TRY(reader.optionalBoolean("automatic"));
    saved.automatic = automatic;
    return saved;
}

// The rules a loaded file must meet: at most 100 devices, an address whenever access is enabled,
// unique ids and token digests, and well-formed ids and digests. Only open runs this, so code that
// builds a state for commit must keep the same rules, or the next start refuses the file.
Status checkInvariants(const LocalNetworkRegistry::Saved& saved) {
    if (saved.devices.size() > LocalNetworkRegistry::maximumDevices) return invalidRecords();
    if (saved.enabled && !saved.address) return invalidRecords();
    std::set<std::string> ids, tokens;
    for (const auto& device : saved.devices) {
        ids.insert(device.details.id);
        tokens.insert(device.tokenHash);
    }
    // A set drops duplicates, so its size reveals them: three devices of which two share a token
    // give two entries against three devices.
    if (ids.size() != saved.devices.size() || tokens.size() != saved.devices.size()) return invalidRecords();
    for (const auto& device : saved.devices) {
        if (!platform::UUID::parse(device.details.id) || !decoded32(device.tokenHash) || !decoded32(device.receiptHash))
            return invalidRecords();
    }
    return {};
}

}  // namespace

StateFileSystem StateFileSystem::system() {
    return StateFileSystem{.syncDirectory = [](int descriptor) { return ::fsync(descriptor); }};
}

// MARK: private files

Result<std::optional<std::string>> LocalNetworkRegistry::read(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO planted at the path cannot stall the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file counts as "nothing saved yet". Any other failure, including a symbolic
    // link refused by O_NOFOLLOW, is an error, so it cannot pass for an empty registry.
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return APIError{500, "Could not securely open the device registry."};
    }
    RegistryDescriptor file(fd);
    struct stat info {};
    // Checked on the open descriptor rather than the path, so the file examined is the one read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
        static_cast<std::uint64_t>(info.st_size) > maximumFileBytes || ::fchmod(fd, 0600) != 0)
        return APIError{500, "Device registry must be a regular file owned by the current user."};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // The limit is tested again while reading because the file can grow after fstat. Exactly
        // 1,048,576 bytes still pass; one more fails. The negative count is ruled out first, which
        // keeps the cast to an unsigned size valid.
        if (count < 0 || bytes.size() + static_cast<std::size_t>(count) > maximumFileBytes)
            return APIError{500, "Could not read the device registry."};
        if (count == 0) return std::optional<std::string>(std::move(bytes));
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::expected<void, LocalNetworkRegistry::WriteError> LocalNetworkRegistry::write(std::string_view bytes,
                                                                                   const std::filesystem::path& path,
                                                                                   const StateFileSystem& files) {
    using Failure = std::unexpected<WriteError>;
    auto parent = path.parent_path();
    // A bare file name has an empty parent path, which open would reject; "." names the same
    // directory.
    if (parent.empty()) parent = ".";
    int directoryFd = ::open(parent.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) return Failure(APIError{500, "Could not open the private device registry directory."});
    RegistryDescriptor directory(directoryFd);

    auto temporaryName = std::string(registryTemporaryPrefix) + platform::UUID::random().uppercase() + ".tmp";
    auto temporary = parent / temporaryName;
    // Created relative to the open directory, so the rename stays within one directory and file
    // system, where it replaces the target in one step. O_EXCL refuses a name that already exists
    // instead of writing into it.
    int fd = ::openat(directoryFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Failure(APIError{500, "Could not create a private device registry update."});
    RegistryDescriptor file(fd);

    std::size_t written = 0;
    // write may take only part of the data, so the loop goes on from what was accepted. A zero
    // count is treated as failure, since retrying it could loop forever.
    while (written < bytes.size()) {
        auto count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ::unlinkat(directoryFd, temporaryName.c_str(), 0);
            return Failure(APIError{500, "Could not persist the device registry."});
        }
        written += static_cast<std::size_t>(count);
    }
    // The contents are flushed before the rename; otherwise a crash could leave the target name
    // pointing at data that never reached the disk. Up to a successful rename the old file is
    // untouched, so a failure here only has to remove the working file.
    if (::fsync(fd) != 0 || ::renameat(directoryFd, temporaryName.c_str(), directoryFd, path.filename().c_str()) != 0) {
        ::unlinkat(directoryFd, temporaryName.c_str(), 0);
        return Failure(APIError{500, "Could not commit the device registry."});
    }
    // The rename has already taken effect, so this cannot be reported as an ordinary failure:
    // readers see the new content, but a crash might still bring back the old.
    if (files.syncDirectory(directoryFd) != 0) return Failure(DurabilityError{});
    return {};
}

// Matches by name alone, so the working file of a write in progress would match too; hence it has
// to run before writing starts.
void LocalNetworkRegistry::removeLeftovers(const std::filesystem::path& directory) {
    platform::removeLeftoverFiles(directory, [](std::string_view name) {
        return platform::isTemporaryFileName(name, registryTemporaryPrefix, platform::UUIDCase::upper);
    });
}

// MARK: loading and committing

Result<LocalNetworkRegistry> LocalNetworkRegistry::open(const std::filesystem::path& directory, StateFileSystem files) {
    LocalNetworkRegistry registry(directory / "local-network.json", std::move(files));
    auto bytes = TRY(read(registry.url));
    // With no file the registry starts with access disabled, no devices and configured() false,
    // until the first successful commit.
    if (!bytes) return registry;
    registry.isConfigured = true;
    auto saved = TRY(savedFromJSON(*bytes));
    TRY(checkInvariants(saved));
    registry.savedState = std::move(saved);
    return registry;
}

Status LocalNetworkRegistry::commit(Saved next) {
    if (blocked) return *blocked;
    auto written = write(savedJSON(next), url, files);
    if (!written) {
        // An ordinary error means the target was not replaced, so memory, the pending invitation
        // and the blocked state stay as they were and the caller may try again.
        if (auto* error = std::get_if<APIError>(&written.error())) return *error;
        // The file holds the new content, which memory follows; only a restart, which
        // reads the file again, may trust the registry once more.
        savedState = std::move(next);
        isConfigured = true;
        pending.reset();
        blocked = unconfirmedRegistry();
        return *blocked;
    }
    savedState = std::move(next);
    isConfigured = true;
    return {};
}

// MARK: devices

std::vector<PairedDevice> LocalNetworkRegistry::devices() const {
    std::vector<PairedDevice> list;
    for (const auto& device : savedState.devices) list.push_back(device.details);
    return list;
}

bool LocalNetworkRegistry::hasDevice(std::string_view deviceId) const {
    return std::ranges::any_of(savedState.devices, [&](const Device& d) { return d.details.id == deviceId; });
}

std::optional<std::string> LocalNetworkRegistry::authenticate(std::string_view token) const {
    if (blocked) return std::nullopt;
    auto bytes = decoded32(token);
    if (!bytes) return std::nullopt;
    // Stored digests are Base64 text of SHA-256, so the presented token is brought to the same
    // form before comparing. Token digests are unique among devices, so the first match is the
    // only one.
    auto digest = digestText(*bytes);
    for (const auto& device : savedState.devices) {
        if (platform::constantTimeEqual(device.tokenHash, digest)) return device.details.id;
    }
    return std::nullopt;
}

Result<std::string> LocalNetworkRegistry::validatedDeviceName(std::string_view name) {
    auto trimmed = platform::unicode::trimWhitespace(name);
    // Both limits are needed: one letter followed by 600 two-byte combining marks is a single
    // character but 1,201 bytes, and is refused by the byte limit.
    if (trimmed.empty() || trimmed.size() > 1024 || platform::unicode::graphemeCount(trimmed) > 80 ||
        platform::unicode::containsControl(trimmed))
        return APIError{400, "Device name must contain 1–80 characters without control characters."};
    return trimmed;
}

Result<PairedDevice> LocalNetworkRegistry::renameDevice(std::string_view deviceId, std::string_view name) {
    if (blocked) return *blocked;
    auto found = std::ranges::find_if(savedState.devices, [&](const Device& d) { return d.details.id == deviceId; });
    if (found == savedState.devices.end()) return APIError{401, "A paired device token is required."};
    auto validated = TRY(validatedDeviceName(name));
    // A name that differs only in Unicode composition, such as a precomposed é against e plus an
    // accent, counts as unchanged: the stored spelling is returned and nothing is written.
    if (platform::unicode::canonicallyEqual(validated, found->details.name)) return found->details;
    auto next = savedState;
    // The iterator belongs to savedState, so its position is used to find the same device in the
    // copy.
    auto& device = next.devices[static_cast<std::size_t>(found - savedState.devices.begin())];
    device.details.name = validated;
    auto renamed = device.details;
    TRY(commit(std::move(next)));
    return renamed;
}

Result<std::string> LocalNetworkRegistry::revoke(std::string_view deviceId) {
    auto uuid = platform::UUID::parse(deviceId);
    if (!uuid) return APIError{400, "Device ID must be a UUID."};
    // Ids are stored in lower case by pair, so an upper-case spelling has to be converted before
    // the lookup.
    auto id = uuid->lowercase();
    if (!hasDevice(id)) return APIError{404, "Paired device not found."};
    auto next = savedState;
    std::erase_if(next.devices, [&](const Device& d) { return d.details.id == id; });
    TRY(commit(std::move(next)));
    return id;
}

// MARK: pairing

LocalNetworkRegistry::IssuedInvitation LocalNetworkRegistry::issueInvitation(platform::MonoTime now) {
    auto secret = platform::randomBytes(32);
    auto expiresAt = now + invitationLifetime;
    // An invitation issued at second 1000 works up to, but not at, second 1300. Assigning here
    // makes any earlier secret useless at once.
    pending = Invitation{digestText(secret), expiresAt};
    return IssuedInvitation{platform::base64Encode(secret), expiresAt};
}

bool LocalNetworkRegistry::acceptsInvitationSecret(std::string_view secret, platform::MonoTime now) const {
    auto bytes = decoded32(secret);
    return bytes && invitationOpensWith(*bytes, now);
}

bool LocalNetworkRegistry::invitationOpensWith(std::string_view secretBytes, platform::MonoTime now) const {
    // The test for a pending invitation must come first, since the other two read its fields.
    return pending && now < pending->expiresAt &&
           platform::constantTimeEqual(digestText(secretBytes), pending->secretHash);
}

Result<LocalNetworkRegistry::CheckedPairing> LocalNetworkRegistry::checkedPairing(const PairRequest& request) const {
    if (blocked) return *blocked;
    auto uuid = platform::UUID::parse(request.deviceId);
    if (!uuid) return pairingShape();
    auto secret = decoded32(request.secret);
    if (!secret) return pairingShape();
    auto token = decoded32(request.token);
    if (!token) return pairingShape();
    auto name = TRY(validatedDeviceName(request.deviceName));

    CheckedPairing checked{uuid->lowercase(), std::move(name), std::move(*secret), digestText(*token), {}};
    // The secret has been moved into checked, so it is read from there. Secret and token are
    // exactly 32 bytes each, so the parts need no separators. The name is left out: a repeat under
    // another name still counts as the same pairing and does not rename the device.
    std::string receipt(registryReceiptLabel);
    receipt += checked.secretBytes;
    receipt += checked.id;
    receipt += *token;
    checked.receiptHash = digestText(receipt);
    return checked;
}

bool LocalNetworkRegistry::storedAsIs(const CheckedPairing& checked) const {
    auto stored = std::ranges::find_if(savedState.devices, [&](const Device& d) { return d.details.id == checked.id; });
    return stored != savedState.devices.end() && platform::constantTimeEqual(stored->tokenHash, checked.tokenHash) &&
           platform::constantTimeEqual(stored->receiptHash, checked.receiptHash);
}

bool LocalNetworkRegistry::repeatsPairing(const PairRequest& request) const {
    auto checked = checkedPairing(request);
    return checked && storedAsIs(*checked);
}

Result<std::string> LocalNetworkRegistry::pair(const PairRequest& request, platform::MonoTime now,
                                               platform::WallTime wallNow) {
    auto checked = TRY(checkedPairing(request));
    const auto& id = checked.id;
    // A repeat of a request that succeeded (its reply was lost) answers the same again.
    if (storedAsIs(checked)) return id;

    // One sentence for all three, so a caller cannot tell a wrong secret from a used one.
    if (!invitationOpensWith(checked.secretBytes, now)) return invitationUnusable();
    bool stored = hasDevice(id);
    // Pairing a stored id again replaces its record, so it is allowed even with 100 devices; only
    // a new id is refused then.
    if (savedState.devices.size() >= maximumDevices && !stored)
        return APIError{409, "Remove a paired device before adding another."};
    bool tokenTaken = false;
    for (const auto& device : savedState.devices) {
        // The device's own record is skipped because it is about to be replaced, so it may keep
        // its token. A token shared with another device would make authentication ambiguous and
        // the saved file fail its checks on loading.
        if (device.details.id != id && platform::constantTimeEqual(device.tokenHash, checked.tokenHash)) tokenTaken = true;
    }
    if (tokenTaken) return APIError{409, "Generate a new device token before pairing."};

    auto next = savedState;
    std::erase_if(next.devices, [&](const Device& d) { return d.details.id == id; });
    next.devices.push_back(Device{PairedDevice{id, std::move(checked.name), platform::formatMessageTime(wallNow)},
                                  checked.tokenHash, checked.receiptHash});
    TRY(commit(std::move(next)));
    // Cleared only after the commit succeeds, so a failed write leaves the invitation usable for
    // another attempt.
    pending.reset();
    return id;
}

}  // namespace velkin::access
