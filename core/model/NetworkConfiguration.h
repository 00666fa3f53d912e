#pragma once
// The saved description of one IRC network (where to connect, as whom, which channels to
// join, per-network options), the service-wide default identity that fills what a network
// leaves empty, and the request with which a device adds a network.
//
// Plain values without invariants of their own: the operations that write a field keep it
// in the validated form (an empty optional text or list is stored as absent). Reading JSON
// takes stored values as they are, without validating them again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/IgnoreRule.h"
#include "core/model/SASLCredentials.h"
#include "core/model/StoredNetworkProfile.h"
#include "core/model/Validation.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::model {

// A saved channel of a network.
struct ChannelConfiguration {
    std::string id;
    std::string name;
    bool enabled = true;
    std::optional<std::string> joinKey;

    boost::json::value toJSON() const;
    static Result<ChannelConfiguration> fromJSON(const boost::json::value& value);

    bool operator==(const ChannelConfiguration&) const = default;
};

// The default nickname, ident and real name; an empty text means none. All three keys are
// always written and required when read.
struct IdentityDefaults {
    std::string nick;
    std::string ident;
    std::string realName;

    // The validated form: a non-empty nick must be a valid nickname; ident and real name go
    // through their validators and an absent result becomes the empty text.
    Result<IdentityDefaults> validated() const;

    // {"nick", "ident", "realName"}: the settings replies and the stored defaults.
    void write(platform::json::Writer& out) const;
    static Result<IdentityDefaults> fromJSON(const boost::json::value& value);

    bool operator==(const IdentityDefaults&) const = default;
};

struct NetworkConfiguration {
    std::string id;
    std::string host;
    int port = 6697;
    std::string nick;  // empty: the identity defaults supply one
    bool tls = true;
    bool enabled = true;
    std::vector<ChannelConfiguration> channels;
    std::optional<SASLCredentials> sasl;
    std::optional<StoredNetworkProfile> profile;
    std::optional<std::vector<IgnoreRule>> ignoreRules;
    std::optional<std::string> ident;
    std::optional<std::string> realName;
    std::optional<std::string> displayName;
    std::optional<std::string> serverPassword;  // kept in plain text: it is sent at registration
    std::optional<std::vector<std::string>> connectCommands;
    std::optional<std::vector<std::string>> highlightWords;

    // A copy whose nick, ident and real name are the ones the network actually uses: its
    // own where not empty, else the default where not empty, else "elvane" for the nick and
    // absent for the others. Spaces count as content here.
    NetworkConfiguration resolvingIdentity(const IdentityDefaults& defaults) const;

    // The first seven keys always, each optional one only when present (never as null).
    boost::json::value toJSON() const;
    // Fails the whole read on a missing or mistyped required key, or a mistyped optional one.
    static Result<NetworkConfiguration> fromJSON(const boost::json::value& value);

    bool operator==(const NetworkConfiguration&) const = default;
};

// The body with which a device adds a network; only ever read.
struct NetworkRequest {
    std::string host;
    std::int64_t port = 6697;  // wide, so that an out-of-range port is refused, not wrapped
    std::string nick;
    bool tls = true;
    std::optional<SASLCredentials> sasl;
    std::optional<std::string> discoveryId;  // the caller turns it into the profile
    std::optional<std::string> ident;
    std::optional<std::string> realName;
    std::optional<std::string> displayName;
    std::optional<std::string> serverPassword;
    std::optional<std::vector<std::string>> connectCommands;

    // `host` and `nick` are required; a missing or null port is 6697 and tls is true.
    static Result<NetworkRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::model
