#pragma once
// The command line and environment of the one executable, read once into an immutable value.
//
// The program is both the daemon (desktop mode without a subcommand, server mode with
// `serve`) and the command-line client of the daemon's administrator API (every other
// subcommand). Parsing runs once on the main thread before anything else exists; every
// refusal is a 400 APIError whose sentence the entry prints after "velkin: ".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access/ServerConfiguration.h"
#include "core/irc/IdentConfiguration.h"
#include "core/platform/APIError.h"

namespace velkin::runtime {

using Environment = std::map<std::string, std::string, std::less<>>;

// The process environment as a map, read once by the entry.
Environment processEnvironment();

using access::ServerConfiguration;

struct BouncerOptions {
    enum class Command { desktop, serve, pair, status, devices, revoke, hostedPrepare, hostedActivate, hostedStatus };

    Command command = Command::desktop;
    std::string dataDirectory;  // verbatim, not trimmed
    std::string host = "127.0.0.1";
    int port = 47668;
    int lanPort = 47669;
    int directPort = 47670;
    bool allowInsecureLoopback = false;
    bool quiet = false;
    bool json = false;
    std::optional<std::string> deviceID;  // lower-case UUID text
    std::optional<ServerConfiguration> serverConfiguration;
    std::optional<irc::IdentConfiguration> identConfiguration;

    // Arguments are those after the program name. A command-line value always wins over
    // its environment variable. Stops at the first refusal, which is `Recurrence::lasting`.
    static Result<BouncerOptions> parse(const std::vector<std::string>& arguments, const Environment& environment);

    // Desktop and serve run the daemon; every other command is an administration command.
    bool runsDaemon() const { return command == Command::desktop || command == Command::serve; }
};

// The raw text of a command ("desktop", "serve", "pair", ..., "hosted-status").
std::string_view commandText(BouncerOptions::Command command);

// True when "--help" or "-h" stands anywhere among the arguments.
bool asksForHelp(const std::vector<std::string>& arguments);

// The usage text, without a final line feed.
std::string_view usageText();

}  // namespace velkin::runtime
