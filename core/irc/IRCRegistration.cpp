/*
 * Drives capability negotiation and SASL PLAIN as a state machine that is fed parsed server lines
 * and returns the lines to write back. CAP lines fill the advertised set, requests are built from
 * it and kept until answered, and the replies move names into the enabled set. The handlers for
 * ACK, NAK, DEL and a successful 903 all end in `finishNegotiation`, which alone decides whether
 * to start SASL, send CAP END or keep waiting. With credentials the phases run listing,
 * requesting, challenge, result, requesting, complete; without them the two SASL phases are
 * skipped. A SASL failure goes through `fail`, after which further lines get an empty answer.
 */
#include "core/irc/IRCRegistration.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"

namespace velkin::irc {

namespace {


// A capability and the capabilities it cannot work without; a dependent one is requested
// only together with them and is lost with them.
const std::map<std::string, std::set<std::string>>& dependencies() {
    // Built once, on the first call. No needed capability here is itself a key, so one pass over
    // the table finds all dependents; a chained entry would need `withDependents` to repeat its
    // search.
    static const std::map<std::string, std::set<std::string>> table{
        {"labeled-response", {"batch"}},
        {"draft/multiline", {"batch", "message-tags"}},
        {"draft/message-redaction", {"message-tags"}},
    };
    return table;
}

// True when the two sets share at least one name; an empty set on either side gives false.
bool meets(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::ranges::any_of(a, [&](const std::string& name) { return b.contains(name); });
}

// The given names together with every capability that needs one of them.
std::set<std::string> withDependents(std::set<std::string> names) {
    std::set<std::string> dependents;
    for (const auto& [capability, needs] : dependencies())
        if (meets(needs, names)) dependents.insert(capability);
    names.merge(dependents);
    return names;
}

// Empty items are skipped, so "a,,b" gives "a" and "b", and empty text gives an empty list. The
// last item needs no separator after it: the end is then taken as the text's size, and the next
// start lies past it, which ends the loop.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Mechanism names are upper-cased so that "plain" and "PLAIN" match, unlike capability names,
// which are compared exactly.
std::set<std::string> upperCasedList(std::string_view text) {
    std::set<std::string> names;
    for (const auto& item : splitNonEmpty(text, ',')) names.insert(platform::ascii::uppercased(item));
    return names;
}

// One whitespace, line break or control character anywhere is enough. An empty name passes here,
// so `capability` tests for that separately.
bool namesUnusable(std::string_view name) {
    return std::ranges::any_of(platform::unicode::scalars(name), [](char32_t c) {
        return platform::unicode::isWhitespaceOrLineBreak(c) || platform::unicode::isControl(c);
    });
}

// The sentences `fail` returns with status 401. Three tell apart how the capability was lost:
// refused in answer to the request, disabled by an ACK with a minus after it was enabled, or
// removed by CAP DEL.
const std::string notAdvertised = "This server does not advertise SASL PLAIN authentication.";
const std::string capabilityRefused = "The server refused the required SASL capability.";
const std::string capabilityDisabled = "The server disabled the required SASL capability.";
const std::string capabilityRemoved = "The server removed the required SASL capability.";
const std::string unsupportedChallenge = "The server sent an unsupported SASL challenge. Authentication stopped.";
const std::string outOfSequence = "The server completed SASL out of sequence. Authentication stopped.";
const std::string authenticationFailed =
    "SASL authentication failed. Check the account name and password, then reconnect.";
const std::string plainUnsupported = "This server does not support SASL PLAIN authentication.";
const std::string saslUnsupported = "This server does not support the required SASL authentication.";

}  // namespace

IRCRegistration::IRCRegistration(std::optional<model::SASLCredentials> credentials)
    : saslCredentials(std::move(credentials)) {}

// A name added here is requested as soon as it is advertised. If it needs another capability, give
// it an entry in `dependencies` and list the needed one here too: `requestableCapabilities` checks
// only that a need is advertised, not that it is being requested.
const std::vector<std::string>& IRCRegistration::supported() {
    static const std::vector<std::string> names{
        "server-time",     "multi-prefix",     "account-notify",   "away-notify",
        "chghost",         "extended-join",    "invite-notify",    "userhost-in-names",
        "message-tags",    "account-tag",      "echo-message",     "labeled-response",
        "batch",           "setname",          "extended-monitor", "draft/multiline",
        "draft/message-redaction", "draft/account-registration",
    };
    return names;
}

Result<std::vector<std::string>> IRCRegistration::receive(const model::IRCMessage& line) {
    if (currentPhase == Phase::failed) return Lines{};
    const std::string& command = line.command;
    if (command == "CAP") return handleCapabilities(line);
    if (command == "001") {
        // A welcome before SASL finished is refused by the connection; keep the state as it is.
        if (saslPending()) return Lines{};
        currentPhase = Phase::complete;
        return Lines{};
    }
    if (command == "AUTHENTICATE") return authenticate(line);
    if (command == "903") return saslSucceeded();
    // Once SASL has succeeded, or when it was never configured, these numerics are ignored and
    // cannot undo the registration.
    if (command == "902" || command == "904" || command == "905" || command == "906" || command == "907") {
        if (!saslPending()) return Lines{};
        return fail(authenticationFailed);
    }
    if (command == "908") return mechanismList(line);
    if (command == "421") return unknownCommand(line);
    return Lines{};
}

Result<IRCRegistration::Lines> IRCRegistration::authenticate(const model::IRCMessage& line) {
    if (!saslPending()) return Lines{};
    // Only a lone "+" received right after "AUTHENTICATE PLAIN" is accepted. A second "+" arrives
    // in phase `result` and fails, so the credentials are sent at most once.
    if (currentPhase != Phase::challenge || line.parameters != std::vector<std::string>{"+"})
        return fail(unsupportedChallenge);
    currentPhase = Phase::result;
    Lines lines;
    // The dereference relies on the `saslPending` test above, which is true only when credentials
    // exist.
    for (const auto& chunk : saslCredentials->plainChunks()) lines.push_back("AUTHENTICATE " + chunk);
    return lines;
}

Result<IRCRegistration::Lines> IRCRegistration::saslSucceeded() {
    if (!saslPending()) return Lines{};
    if (currentPhase != Phase::result) return fail(outOfSequence);
    isAuthenticated = true;
    // Going back to `requesting` lets `finishNegotiation` send CAP END. If a CAP NEW during the
    // exchange led to another request, CAP END waits for that answer as well.
    currentPhase = Phase::requesting;
    return finishNegotiation();
}

Result<IRCRegistration::Lines> IRCRegistration::mechanismList(const model::IRCMessage& line) {
    if (!saslPending() || line.parameters.size() < 3) return Lines{};
    // A list that includes PLAIN is no failure by itself; the verdict is left to the failure
    // numerics.
    if (upperCasedList(line.parameters[1]).contains("PLAIN")) return Lines{};
    return fail(plainUnsupported);
}

Result<IRCRegistration::Lines> IRCRegistration::unknownCommand(const model::IRCMessage& line) {
    // A 421 repeats the unknown command among its parameters, so one caused by some other command
    // leaves the negotiation alone.
    const bool aboutNegotiation = std::ranges::any_of(
        line.parameters, [](const std::string& p) { return p == "CAP" || p == "AUTHENTICATE"; });
    if (!aboutNegotiation) return Lines{};
    if (saslPending()) return fail(saslUnsupported);
    // A server without capability negotiation: registration goes on without it.
    currentPhase = Phase::complete;
    requests.clear();
    enabled.clear();
    return Lines{};
}

Result<IRCRegistration::Lines> IRCRegistration::handleCapabilities(const model::IRCMessage& line) {
    // The parameters are the target, the subcommand and, last, the capability list.
    if (line.parameters.size() < 3) return Lines{};
    // A prefix with "!" or "@" belongs to a user, not a server, and a user must not be able to
    // change the negotiation.
    if (line.prefix && line.prefix->find_first_of("!@") != std::string::npos) return Lines{};

    std::vector<Capability> tokens;
    for (const auto& item : splitNonEmpty(line.parameters.back(), ' '))
        if (auto token = capability(item)) tokens.push_back(std::move(*token));

    const std::string& subcommand = line.parameters[1];
    if (subcommand == "LS") return listed(line, tokens);
    if (subcommand == "NEW") {
        advertise(tokens);
        // During listing the new names are only stored; the final LS line requests them together
        // with the rest.
        if (currentPhase == Phase::listing) return Lines{};
        return request(requestableCapabilities());
    }
    if (subcommand == "ACK") return acknowledged(tokens);
    if (subcommand == "NAK") return refused(tokens);
    if (subcommand == "DEL") return deleted(tokens);
    return Lines{};
}

Result<IRCRegistration::Lines> IRCRegistration::listed(const model::IRCMessage& line,
                                                       const std::vector<Capability>& tokens) {
    if (currentPhase != Phase::listing) return Lines{};
    // This must precede the test for a continued list, but repeating it for each LS line is
    // harmless in a set.
    enabled.insert("cap-notify");
    advertise(tokens);
    // A "*" before the list marks more LS lines to come. The names gather in `available`, and
    // nothing is requested until the last line.
    if (line.parameters.size() > 3 && line.parameters[2] == "*") return Lines{};

    Lines answer;
    if (saslCredentials) {
        // "sasl" without a value leaves `mechanisms` absent, and PLAIN is tried anyway. With a
        // value, PLAIN must be in it, so "sasl=EXTERNAL" fails here.
        if (!available.contains("sasl") || (mechanisms && !mechanisms->contains("PLAIN")))
            return fail(notAdvertised);
        currentPhase = Phase::requesting;
        // On a line of its own, so that a refusal of the optional names does not take SASL down
        // with it.
        answer = request({"sasl"});
    } else {
        currentPhase = Phase::requesting;
    }
    std::ranges::move(request(requestableCapabilities()), std::back_inserter(answer));
    // Gives CAP END at once when there was nothing to request; otherwise it adds nothing, since
    // the requests just made are unanswered.
    std::ranges::move(finishNegotiation(), std::back_inserter(answer));
    return answer;
}

Result<IRCRegistration::Lines> IRCRegistration::acknowledged(const std::vector<Capability>& tokens) {
    std::set<std::string> removed;
    for (const auto& token : tokens)
        if (token.removed) removed.insert(token.name);
    // Has to run before the erasure below, because it asks whether "sasl" is still enabled.
    if (removed.contains("sasl") && enabled.contains("sasl") && saslPending()) return fail(capabilityDisabled);
    for (const auto& name : withDependents(removed)) enabled.erase(name);

    for (const auto& token : tokens) {
        // An answer may be spread over several ACK lines. For a request of "batch" and "setname",
        // an ACK of "batch" leaves "setname" remaining, and neither is enabled until that is
        // answered too. Names that no request awaits are skipped.
        auto holder = std::ranges::find_if(requests, [&](const Request& r) { return r.remaining.contains(token.name); });
        if (holder == requests.end()) continue;
        if (token.removed && token.name == "sasl" && saslPending()) return fail(capabilityRefused);
        holder->remaining.erase(token.name);
        if (!token.removed) holder->acknowledged.insert(token.name);
    }
    return finishNegotiation();
}

Result<IRCRegistration::Lines> IRCRegistration::refused(const std::vector<Capability>& tokens) {
    std::set<std::string> names;
    for (const auto& token : tokens) names.insert(token.name);
    // One shared name is enough to drop the whole request, as a REQ is accepted or refused as a
    // unit.
    auto isRefused = [&](const Request& r) { return meets(r.names, names); };
    if (saslPending() && std::ranges::any_of(requests, [&](const Request& r) {
            return isRefused(r) && r.names.contains("sasl");
        }))
        return fail(capabilityRefused);
    // Nothing of a refused line is enabled; its names wait for a later CAP NEW.
    std::erase_if(requests, isRefused);
    return finishNegotiation();
}

Result<IRCRegistration::Lines> IRCRegistration::deleted(const std::vector<Capability>& tokens) {
    std::set<std::string> names;
    for (const auto& token : tokens) names.insert(token.name);
    if (names.contains("sasl") && saslPending()) return fail(capabilityRemoved);
    for (const auto& name : names) {
        available.erase(name);
        values.erase(name);
    }
    // Dependents stay advertised but cannot stay enabled without what they need.
    for (const auto& name : withDependents(std::move(names))) {
        enabled.erase(name);
        // Unanswered requests forget the names as well, or they could wait for an answer that
        // never comes. If "batch" goes while "batch", "labeled-response" and "setname" are in
        // flight, only "setname" is still awaited.
        for (auto& request : requests) {
            request.names.erase(name);
            request.remaining.erase(name);
            request.acknowledged.erase(name);
        }
    }
    return finishNegotiation();
}

std::optional<IRCRegistration::Capability> IRCRegistration::capability(std::string_view token) {
    Capability result;
    if (token.starts_with('-')) {
        result.removed = true;
        token.remove_prefix(1);
    }
    const auto equals = token.find('=');
    // "sasl=PLAIN" splits into name and value, and a bare "sasl" has no value. "sasl=" has an
    // empty value, which is different: it yields an empty mechanism list rather than an absent
    // one.
    result.name = std::string(token.substr(0, equals));
    if (equals != std::string_view::npos) result.value = std::string(token.substr(equals + 1));
    if (result.name.empty() || result.name.starts_with('-') || namesUnusable(result.name)) return std::nullopt;
    return result;
}

void IRCRegistration::advertise(const std::vector<Capability>& tokens) {
    for (const auto& token : tokens) {
        if (token.removed) continue;
        const bool wanted = token.name == "sasl" || std::ranges::find(supported(), token.name) != supported().end();
        // At the limit, names already known still get their values updated; only new names outside
        // the supported list are turned away.
        if (!wanted && !available.contains(token.name) && available.size() >= maximumOfferedNames) continue;
        available.insert(token.name);
        if (token.value)
            values[token.name] = *token.value;
        else
            values.erase(token.name);
        if (token.name == "sasl") {
            if (token.value)
                mechanisms = upperCasedList(*token.value);
            else
                mechanisms.reset();
        }
    }
}

std::set<std::string> IRCRegistration::requestableCapabilities() const {
    std::set<std::string> names;
    for (const auto& name : supported()) {
        if (!available.contains(name)) continue;
        // A capability whose needs are not all advertised is left out: "labeled-response" without
        // "batch" is not requested.
        auto needs = dependencies().find(name);
        if (needs != dependencies().end() &&
            !std::ranges::all_of(needs->second, [&](const std::string& n) { return available.contains(n); }))
            continue;
        names.insert(name);
    }
    return names;
}

IRCRegistration::Lines IRCRegistration::request(std::set<std::string> names) {
    // Names enabled or in flight are not asked for again. Refused names are in neither group, so
    // the next CAP NEW requests them again while they stay advertised.
    std::erase_if(names, [&](const std::string& name) {
        return enabled.contains(name) ||
               std::ranges::any_of(requests, [&](const Request& r) { return r.names.contains(name); });
    });
    if (names.empty()) return {};
    // One line for all names: servers answer a REQ as a whole, so splitting it would let
    // a dependent capability be enabled without what it needs.
    std::string line = "CAP REQ :";
    bool first = true;
    for (const auto& name : names) {
        if (!first) line += ' ';
        line += name;
        first = false;
    }
    // All names start as unanswered, which keeps `finishNegotiation` from ending the negotiation
    // before the server replies.
    requests.push_back(Request{names, names, {}});
    return {std::move(line)};
}

IRCRegistration::Lines IRCRegistration::finishNegotiation() {
    // The predicate also does the enabling: a settled request hands over its acknowledged names as
    // it is removed. This happens in any phase, so capabilities requested after registration are
    // enabled too.
    std::erase_if(requests, [&](const Request& r) {
        if (!r.remaining.empty()) return false;
        enabled.insert(r.acknowledged.begin(), r.acknowledged.end());
        return true;
    });
    // Outside `requesting` nothing is sent, so a late ACK cannot produce a second CAP END or
    // restart SASL.
    if (currentPhase != Phase::requesting || !requests.empty()) return {};
    // SASL starts only once every REQ is answered, so that CAP END follows the 903.
    if (saslPending()) {
        currentPhase = Phase::challenge;
        return {"AUTHENTICATE PLAIN"};
    }
    currentPhase = Phase::complete;
    return {"CAP END"};
}

APIError IRCRegistration::fail(std::string sentence) {
    // The phase is set before the error is returned, so `receive` ignores whatever the server
    // sends next.
    currentPhase = Phase::failed;
    return APIError{401, std::move(sentence)};
}

}  // namespace velkin::irc
