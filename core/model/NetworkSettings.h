#pragma once
// The bodies with which a paired device reads and edits a network's settings and the
// service-wide default identity. Replies are only written and requests only read; the
// service fills the replies and applies the requests.

#include <optional>
#include <string>
#include <vector>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::model {

// Present while the account service assigns this installation's IRC ident.
struct ManagedIdentity {
    std::optional<std::string> ident;  // written as null when none is assigned

    void write(platform::json::Writer& out) const;
};

// The answer to a settings request that names no network.
struct NetworkSettingsCapabilities {
    bool supported = true;
    bool identSupported = true;
    std::optional<ManagedIdentity> managedIdentity;

    void write(platform::json::Writer& out) const;
};

// One network's editable settings. The server password itself is never sent.
struct NetworkSettings {
    bool identSupported = true;
    bool supportsDeferredReconnect = true;  // the request's "reconnect" key is honoured
    std::optional<IdentityDefaults> identityOverrides;  // the network's own, unresolved values
    std::optional<IdentityDefaults> identityDefaults;
    std::optional<ManagedIdentity> managedIdentity;
    std::string networkId;
    std::string nick;      // resolved
    std::string ident;     // assigned or resolved; empty when none
    std::string realName;  // resolved, else "IRC client"
    std::optional<std::string> displayName;
    bool hasServerPassword = false;
    std::vector<std::string> connectCommands;
    std::vector<std::string> highlightWords;

    void write(platform::json::Writer& out) const;
};

// Changes to one network's settings: an absent (or null) key leaves the setting as it is.
struct NetworkSettingsRequest {
    std::string networkId;
    std::optional<std::string> displayName;
    std::optional<std::string> serverPassword;
    std::optional<std::vector<std::string>> connectCommands;
    std::optional<std::vector<std::string>> highlightWords;
    std::optional<std::string> nick;
    std::optional<std::string> ident;
    std::optional<std::string> realName;
    std::optional<bool> reconnect;  // absent: the service decides

    static Result<NetworkSettingsRequest> fromJSON(const boost::json::value& value);
};

// Replaces the default identity; networks restart only when `reconnect` is true.
struct IdentityDefaultsRequest {
    IdentityDefaults identity;
    std::optional<bool> reconnect;

    static Result<IdentityDefaultsRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::model
