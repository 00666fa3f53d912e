/*
 * Decodes the account summary, checks its contents, and writes both the summary and the status
 * that paired devices read. `fromJSON` settles only shape and types, and `toJSON` checks nothing,
 * so `valid` has to be asked before a received summary is kept. The two writers differ on absent
 * values: the summary drops the key, while the status writes null.
 */
#include "core/account/PairedAccountSummary.h"

#include <algorithm>
#include <array>

#include "core/account/HostedIRCIdent.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::account {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

bool isLowercaseSummaryUUID(std::string_view text) {
    auto uuid = platform::UUID::parse(text);
    return uuid && uuid->lowercase() == text;
}

// The limit counts bytes, not characters: 256 bytes hold only 128 two-byte letters. Empty text
// passes.
bool fitsSummaryText(std::string_view text, std::size_t maximumBytes) {
    return text.size() <= maximumBytes && !platform::unicode::containsControl(text);
}

// Only lower-case ASCII letters and underscores pass, so "not_found" does and "E42" does not. An
// empty code passes as well.
bool isErrorCode(std::string_view code) {
    return code.size() <= 100 && std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bj::value nullableSummaryText(const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
}

// Types the fields only; whether `accountNumber` and `ircIdent` belong together is decided in
// `valid`.
Result<PairedAccountSummary::User> userFrom(const bj::value& object) {
    PairedAccountSummary::User user;
    json::Fields fields(object);
    fields.optional("id", user.id)
        .required("name", user.name)
        .required("email", user.email)
        .optional("accountNumber", user.accountNumber)
        .optional("ircIdent", user.ircIdent);
    return fields.finish(std::move(user));
}

Result<PairedAccountSummary::Hosting> hostingFrom(const bj::value& object) {
    PairedAccountSummary::Hosting hosting;
    json::Fields fields(object);
    fields.required("id", hosting.id)
        .required("enabled", hosting.enabled)
        .required("state", hosting.state)
        .optional("errorCode", hosting.errorCode)
        .optional("installationId", hosting.installationId);
    return fields.finish(std::move(hosting));
}

}  // namespace

bool PairedAccountSummary::Hosting::valid() const {
    constexpr std::array<std::string_view, 4> states{"pending", "running", "suspended", "error"};
    if (!isLowercaseSummaryUUID(id)) return false;
    if (std::ranges::find(states, state) == states.end()) return false;
    if (installationId && !isLowercaseSummaryUUID(*installationId)) return false;
    // The error code is not tied to the state: "error" may come without one, and "running" may
    // carry one.
    return !errorCode || isErrorCode(*errorCode);
}

bool PairedAccountSummary::valid() const {
    if (hosted && !hosted->valid()) return false;
    // The account number and the ident come together or not at all.
    if (!user.accountNumber && user.ircIdent) return false;
    if (user.accountNumber) {
        if (!user.ircIdent || !HostedIRCIdent::valid(*user.ircIdent)) return false;
        // Number 42 requires exactly "qor42". As the ident has already passed its own check, this
        // also bounds the number: -1 would need "qor-1", which was refused above.
        if (*user.ircIdent != "qor" + std::to_string(*user.accountNumber)) return false;
    }
    if (user.id && !fitsSummaryText(*user.id, 256)) return false;
    if (!fitsSummaryText(user.name, 256) || !fitsSummaryText(user.email, 320)) return false;
    // With at most two entries, comparing the first with the second finds every duplicate. An
    // empty list is accepted.
    if (providers.size() > 2) return false;
    if (providers.size() == 2 && providers[0] == providers[1]) return false;
    return std::ranges::all_of(providers, [](const std::string& p) { return p == "apple" || p == "google"; });
}

bj::value PairedAccountSummary::toJSON() const {
    bj::object object;
    if (hosted) {
        bj::object hosting{{"id", hosted->id}, {"enabled", hosted->enabled}, {"state", hosted->state}};
        json::putOptional(hosting, "errorCode", hosted->errorCode);
        json::putOptional(hosting, "installationId", hosted->installationId);
        object["hosted"] = std::move(hosting);
    }
    if (serviceKind) object["serviceKind"] = wireValue(*serviceKind);
    // The user object is always written, even with empty texts, because `fromJSON` refuses a
    // summary without it.
    bj::object holder;
    json::putOptional(holder, "id", user.id);
    holder["name"] = user.name;
    holder["email"] = user.email;
    json::putOptional(holder, "accountNumber", user.accountNumber);
    json::putOptional(holder, "ircIdent", user.ircIdent);
    object["user"] = std::move(holder);
    bj::array list;
    for (const auto& provider : providers) list.push_back(bj::value(provider));
    object["providers"] = std::move(list);
    return object;
}

Result<PairedAccountSummary> PairedAccountSummary::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    PairedAccountSummary summary;
    // This call tells an absent object from one of the wrong type; the member is looked up again
    // below because `hostingFrom` takes the JSON value. The result of `find` is dereferenced only
    // once the object is known to be there.
    auto hosting = TRY(reader.optionalObject("hosted"));
    if (hosting) {
        auto decoded = TRY(hostingFrom(*reader.find("hosted")));
        summary.hosted = std::move(decoded);
    }
    auto kind = TRY(reader.optionalString("serviceKind"));
    if (kind) {
        summary.serviceKind = accountServiceKind(*kind);
        // An unknown word is an error instead of counting as absent, so a kind this program does
        // not know is not silently dropped.
        if (!summary.serviceKind) return json::decodeError("serviceKind", "is not a service kind");
    }
    // Called for its check alone: it must come before the `find` below, whose result is
    // dereferenced without a test.
    TRY(reader.object("user"));
    auto user = TRY(userFrom(*reader.find("user")));
    summary.user = std::move(user);
    auto providers = TRY(reader.stringArray("providers"));
    summary.providers = std::move(providers);
    return summary;
}

// The null rule covers this level only: inside `account` the summary still leaves its absent keys
// out.
bj::value PairedAccountStatus::toJSON() const {
    return bj::object{{"serviceKind", wireValue(serviceKind)},
                      {"managed", managed},
                      {"account", account ? account->toJSON() : bj::value(nullptr)},
                      {"expiresAt", nullableSummaryText(expiresAt)},
                      {"error", nullableSummaryText(error)}};
}

}  // namespace velkin::account
