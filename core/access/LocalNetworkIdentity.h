#pragma once
// The bouncer's one TLS identity: a P-256 key and a self-signed certificate issued to
// "bouncer-<uuid>.local", kept in `lan-identity.json`.
//
// Devices pin this certificate when they pair, so the identity is created once, when no
// file exists, and never replaced behind the user's back: a damaged, expired or unsafe
// file stops every feature that needs it with a sentence instead of a new identity being
// minted. The file is published with a hard link so an existing one is never overwritten.
// OpenSSL and Asio stay in the .cpp; the TLS context is only named here.

#include <filesystem>
#include <memory>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace boost::asio::ssl {
class context;
}

namespace velkin::access {

class LocalNetworkIdentity {
public:
    // Loads the identity of the data directory, or creates and publishes one when the file
    // does not exist. Every refusal is 500 with one of the two sentences below; `now` is
    // the wall time the certificate's validity is checked against (and, for a new one,
    // issued at).
    static Result<LocalNetworkIdentity> open(const std::filesystem::path& directory, platform::WallTime now);
    // Removes from `directory` the working files of publications that a killed process left.
    static void removeLeftovers(const std::filesystem::path& directory);

    static constexpr std::string_view accessRefusal =
        "Cannot securely read or persist the local-network identity. It must be a regular file owned by the "
        "current user in a private directory.";
    static constexpr std::string_view identityRefusal =
        "The existing local-network identity is invalid or expired; refusing to replace a paired identity silently.";

    const std::string& serverName() const { return name; }
    const std::string& certificateDER() const { return der; }
    // Standard padded Base64 of the DER, as devices receive it.
    std::string certificateBase64() const;
    // Shared by every listener and its connections.
    const std::shared_ptr<boost::asio::ssl::context>& tlsContext() const { return context; }

private:
    LocalNetworkIdentity(std::string name, std::string der, std::shared_ptr<boost::asio::ssl::context> context)
        : name(std::move(name)), der(std::move(der)), context(std::move(context)) {}

    std::string name;
    std::string der;
    std::shared_ptr<boost::asio::ssl::context> context;
};

}  // namespace velkin::access
