#pragma once
// The account an installation belongs to, as the account service describes it inside each
// access grant, and the account status paired devices read. The summary is shown, never
// interpreted: `valid` decides whether a received one may be kept at all.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/account/HostedAccountRecords.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::account {

struct PairedAccountSummary {
    struct User {
        std::optional<std::string> id;
        std::string name;
        std::string email;
        std::optional<std::int64_t> accountNumber;
        std::optional<std::string> ircIdent;
        bool operator==(const User&) const = default;
    };

    struct Hosting {
        std::string id;
        bool enabled = false;
        std::string state;  // "pending", "running", "suspended" or "error"
        std::optional<std::string> errorCode;
        std::optional<std::string> installationId;
        bool operator==(const Hosting&) const = default;

        bool valid() const;
    };

    std::optional<Hosting> hosted;
    std::optional<AccountServiceKind> serviceKind;
    User user;
    std::vector<std::string> providers;

    bool operator==(const PairedAccountSummary&) const = default;

    // Every content rule (lengths, control characters, UUID forms, the ident matching the
    // account number, the provider list).
    bool valid() const;

    // Absent optionals are left out. The decoder checks types only.
    boost::json::value toJSON() const;
    static Result<PairedAccountSummary> fromJSON(const boost::json::value& value);
};

// What a paired device reads: every key always written, null for an absent value.
struct PairedAccountStatus {
    AccountServiceKind serviceKind = AccountServiceKind::relay;
    bool managed = false;
    std::optional<PairedAccountSummary> account;
    std::optional<std::string> expiresAt;
    std::optional<std::string> error;

    boost::json::value toJSON() const;
};

}  // namespace velkin::account
