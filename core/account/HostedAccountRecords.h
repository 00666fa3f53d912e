#pragma once
// How the installation's link to the account service is shown to the administrator: the
// kind of link, the registration that preparing it hands back, and its current status.
// Plain values with their JSON forms; the command-line client decodes both records from
// the daemon's replies and writes them again unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::account {

enum class AccountServiceKind { relay, hosted };

// The wire values "relay" and "hosted".
std::string_view wireValue(AccountServiceKind kind);
std::optional<AccountServiceKind> accountServiceKind(std::string_view text);

struct HostedAccountRegistration {
    AccountServiceKind serviceKind = AccountServiceKind::hosted;
    std::string installationId;
    std::string installationToken;
    std::string publisherHash;
    std::string connectorHash;
    std::string serverName;
    std::string certificateFingerprint;

    // `serviceKind` is written only for the hosted kind.
    boost::json::value toJSON() const;
    // Every key required, `serviceKind` included.
    static Result<HostedAccountRegistration> fromJSON(const boost::json::value& value);
};

struct HostedAccountStatus {
    AccountServiceKind serviceKind = AccountServiceKind::relay;
    bool managed = false;
    std::optional<std::string> installationId;
    std::optional<std::string> expiresAt;
    std::optional<std::string> error;

    boost::json::value toJSON() const;
    static Result<HostedAccountStatus> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::account
