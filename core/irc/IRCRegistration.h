#pragma once
// The negotiation state of one IRC link: IRCv3 capability negotiation (CAP 302) and SASL
// with the PLAIN mechanism only.
//
// A plain value owned by one connection and replaced by a fresh one at every connect. The
// connection sends "CAP LS 302" itself, then hands every parsed line to `receive` until the
// welcome, and every CAP line after it; `receive` gives the lines to write, in order. When
// SASL cannot succeed it fails with status 401 and the value ignores everything afterwards;
// the connection then stops for good, because retrying would only fail the same way.
// The identity lines (PASS, NICK, USER) and the welcome belong to the connection, which
// asks `canRegister` whether registration may complete.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/IRCMessage.h"
#include "core/model/SASLCredentials.h"
#include "core/platform/APIError.h"

namespace velkin::irc {

class IRCRegistration {
public:
    enum class Phase {
        listing,     // collecting CAP LS
        requesting,  // CAP REQ lines unanswered, or about to finish
        challenge,   // "AUTHENTICATE PLAIN" sent, waiting for the server's "+"
        result,      // credentials sent, waiting for 903 or a failure numeric
        complete,    // negotiation over; later CAP lines still update the sets
        failed,      // SASL failed; every later line is ignored
    };

    explicit IRCRegistration(std::optional<model::SASLCredentials> credentials = std::nullopt);

    // The lines to send in answer to one server line (without CR LF), or 401 with the
    // sentence of the SASL failure.
    Result<std::vector<std::string>> receive(const model::IRCMessage& line);

    // True when no credentials are configured or SASL has succeeded.
    bool canRegister() const { return !saslCredentials || isAuthenticated; }

    const std::optional<model::SASLCredentials>& credentials() const { return saslCredentials; }
    bool authenticated() const { return isAuthenticated; }
    // The server took up SASL: it answered "AUTHENTICATE PLAIN" with "+", the credentials
    // went out, and its verdict is awaited. Only from here on can a silence concern the
    // account; before, the server has not even begun the exchange.
    bool awaitingSASLResult() const { return saslPending() && currentPhase == Phase::result; }
    Phase phase() const { return currentPhase; }
    // Capability names are compared exactly, as the server wrote them.
    const std::set<std::string>& enabledCapabilities() const { return enabled; }
    const std::set<std::string>& availableCapabilities() const { return available; }
    // The value each advertised capability carried after its "=".
    const std::map<std::string, std::string>& capabilityValues() const { return values; }

    // The capabilities requested whenever a server offers them; "sasl" is asked for on its
    // own line and only with credentials, and "cap-notify" is implied by CAP 302.
    static const std::vector<std::string>& supported();
    // A server may send CAP NEW without end: past this many offered names, only those of
    // `supported` and "sasl" are still taken in.
    static constexpr std::size_t maximumOfferedNames = 1024;

private:
    struct Capability {
        std::string name;
        std::optional<std::string> value;
        bool removed = false;
    };
    // One CAP REQ line in flight; settled when nothing remains unanswered, and then its
    // acknowledged names become enabled together.
    struct Request {
        std::set<std::string> names;
        std::set<std::string> remaining;
        std::set<std::string> acknowledged;
    };
    using Lines = std::vector<std::string>;

    Result<Lines> handleCapabilities(const model::IRCMessage& line);
    Result<Lines> listed(const model::IRCMessage& line, const std::vector<Capability>& tokens);
    Result<Lines> acknowledged(const std::vector<Capability>& tokens);
    Result<Lines> refused(const std::vector<Capability>& tokens);
    Result<Lines> deleted(const std::vector<Capability>& tokens);
    Result<Lines> authenticate(const model::IRCMessage& line);
    Result<Lines> saslSucceeded();
    Result<Lines> mechanismList(const model::IRCMessage& line);
    Result<Lines> unknownCommand(const model::IRCMessage& line);

    static std::optional<Capability> capability(std::string_view token);
    void advertise(const std::vector<Capability>& tokens);
    std::set<std::string> requestableCapabilities() const;
    Lines request(std::set<std::string> names);
    Lines finishNegotiation();
    bool saslPending() const { return saslCredentials && !isAuthenticated; }
    APIError fail(std::string sentence);

    std::optional<model::SASLCredentials> saslCredentials;
    Phase currentPhase = Phase::listing;
    std::set<std::string> available;
    std::map<std::string, std::string> values;
    // Upper-cased mechanisms of the "sasl" value; absent when it came without a value.
    std::optional<std::set<std::string>> mechanisms;
    std::vector<Request> requests;
    std::set<std::string> enabled;
    bool isAuthenticated = false;
};

}  // namespace velkin::irc
