#pragma once
// The paired devices and the saved nearby-access settings, kept in `local-network.json`,
// and the private-file helpers every small JSON state file goes through.
//
// The helpers read only a regular file of the daemon's user, never through a symbolic link
// and never more than 1 MiB, and set its mode to 0600; a write replaces the whole file
// through a private temporary file and a rename, then flushes the directory. A write whose
// rename happened but whose directory flush failed is reported apart (`DurabilityError`):
// the owner adopts the new content and blocks its feature until the daemon restarts.
//
// The registry stores only digests: of each device's token, of the receipt of the pairing
// that stored it and, in memory, of the one pending invitation secret. It lives on the
// daemon's loop and is used only by the device-access controller.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/api/DeviceAccess.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::access {

using api::PairedDevice;

// The file-system calls a state-file write makes that tests need to fail.
struct StateFileSystem {
    // fsync of the directory that holds the file; 0 on success.
    std::function<int(int descriptor)> syncDirectory;

    static StateFileSystem system();
};

class LocalNetworkRegistry {
public:
    static constexpr std::size_t maximumFileBytes = 1'048'576;
    static constexpr std::size_t maximumDevices = 100;
    static constexpr auto invitationLifetime = std::chrono::seconds(300);

    // The new content replaced the target, but the directory flush was not confirmed.
    struct DurabilityError {};
    using WriteError = std::variant<APIError, DurabilityError>;

    // The bytes of a state file, or nothing when none exists at the path.
    static Result<std::optional<std::string>> read(const std::filesystem::path& path);
    // Replaces the file at `path` with `bytes`.
    static std::expected<void, WriteError> write(std::string_view bytes, const std::filesystem::path& path,
                                                 const StateFileSystem& files = StateFileSystem::system());
    // Removes from `directory` the working files of writes that a killed process left
    // there; for whoever owns the state files of that directory, before it writes any.
    static void removeLeftovers(const std::filesystem::path& directory);

    struct Device {
        PairedDevice details;
        std::string tokenHash;    // Base64 of SHA-256 of the 32 token bytes
        std::string receiptHash;  // Base64 of SHA-256 of the pairing receipt
    };

    // The whole content of local-network.json.
    struct Saved {
        bool enabled = false;
        std::optional<std::string> address;
        std::vector<Device> devices;
        std::optional<bool> automatic;
    };

    // The pending invitation: the secret's digest and when it stops working. Expiry is
    // kept on the monotonic clock so that a wall clock set back cannot stretch it.
    struct Invitation {
        std::string secretHash;
        platform::MonoTime expiresAt;
    };

    struct IssuedInvitation {
        std::string secret;  // Base64 of 32 random bytes; handed out once, never stored
        platform::MonoTime expiresAt;
    };

    // Loads local-network.json from the data directory. The reader's and decoder's errors
    // pass unchanged; a file breaking an invariant is 500 "Device registry contains
    // invalid records.".
    static Result<LocalNetworkRegistry> open(const std::filesystem::path& directory,
                                             StateFileSystem files = StateFileSystem::system());

    const Saved& saved() const { return savedState; }
    bool configured() const { return isConfigured; }
    const std::optional<APIError>& storageError() const { return blocked; }
    const std::optional<Invitation>& invitation() const { return pending; }
    void clearInvitation() { pending.reset(); }

    std::vector<PairedDevice> devices() const;
    bool hasDevice(std::string_view deviceId) const;

    // The id of the device whose token this is; nothing for an unusable token, an
    // unknown one, or while the registry is blocked.
    std::optional<std::string> authenticate(std::string_view token) const;

    Result<PairedDevice> renameDevice(std::string_view deviceId, std::string_view name);
    // Gives the lower-case id of the removed device.
    Result<std::string> revoke(std::string_view deviceId);
    // The only way `saved` changes.
    Status commit(Saved next);

    // Trimmed; 400 unless 1 to 80 characters, at most 1024 bytes, no Cc or Cf.
    static Result<std::string> validatedDeviceName(std::string_view name);

    // Replaces any pending invitation with a fresh secret valid for 300 seconds.
    IssuedInvitation issueInvitation(platform::MonoTime now);
    // Whether `secret`, as a device sends it (Base64), would still open the pending
    // invitation at `now`. Compared in constant time; nothing changes.
    bool acceptsInvitationSecret(std::string_view secret, platform::MonoTime now) const;

    using PairRequest = api::LocalNetworkPairRequest;
    // Stores (or re-stores) the device and consumes the invitation; a repeat of a
    // successful request answers the same id without needing the invitation.
    Result<std::string> pair(const PairRequest& request, platform::MonoTime now, platform::WallTime wallNow);
    // Whether `pair` would answer `request` at once as the repeat of a pairing that
    // succeeded: the same secret, id and token as the stored device's, compared in constant
    // time. Nothing changes.
    bool repeatsPairing(const PairRequest& request) const;

private:
    // A well-formed pairing request, with what it is compared and stored by.
    struct CheckedPairing {
        std::string id;  // lower case
        std::string name;
        std::string secretBytes;
        std::string tokenHash;
        std::string receiptHash;
    };
    // The checks of a request's form, in the order `pair` makes them; the first failure.
    Result<CheckedPairing> checkedPairing(const PairRequest& request) const;
    // Whether the device `checked` names is stored with exactly its token and receipt.
    bool storedAsIs(const CheckedPairing& checked) const;
    // The same, for the secret's bytes.
    bool invitationOpensWith(std::string_view secretBytes, platform::MonoTime now) const;

    LocalNetworkRegistry(std::filesystem::path url, StateFileSystem files) : url(std::move(url)), files(std::move(files)) {}

    std::filesystem::path url;
    StateFileSystem files;
    Saved savedState;
    std::optional<Invitation> pending;
    bool isConfigured = false;
    std::optional<APIError> blocked;
};

}  // namespace velkin::access
