/*
 * Turns the program's arguments and environment into one options value, or into an error carrying
 * the sentence to print. A parser object first settles the subcommand, then gathers raw option
 * texts into a map, and only after that converts and checks them, so the meaning of a value does
 * not depend on its position. The shared options come before the server ones because the latter
 * borrow ports already resolved there. Server and ident settings fall back from option to
 * environment variable to default. The remaining functions copy the process environment, map
 * commands to words and serve the help text.
 */
#include "core/runtime/BouncerOptions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <unistd.h>

#include "core/access/DirectAccessHost.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"

// A null-terminated array of "NAME=value" strings kept by the C library.
extern char** environ;

namespace velkin::runtime {

namespace {

using Command = BouncerOptions::Command;

// Read in both directions, by commandFromText and commandText. The stated size must match the
// rows: a larger one would pad the table with empty entries, a smaller one would not compile.
constexpr std::array<std::pair<Command, std::string_view>, 9> commandTexts = {{
    {Command::desktop, "desktop"},
    {Command::serve, "serve"},
    {Command::pair, "pair"},
    {Command::status, "status"},
    {Command::devices, "devices"},
    {Command::revoke, "revoke"},
    {Command::hostedPrepare, "hosted-prepare"},
    {Command::hostedActivate, "hosted-activate"},
    {Command::hostedStatus, "hosted-status"},
}};

// The defaults quoted here repeat by hand the fallbacks in readCommon, readServer and readIdent,
// so a change to one side needs the same change on the other.
constexpr std::string_view usage =
    "Usage:\n"
    "  velkin serve --public-host HOST [--data-dir PATH]\n"
    "  velkin pair [--json] [--data-dir PATH]\n"
    "  velkin hosted-prepare [--data-dir PATH]\n"
    "  velkin hosted-activate [--data-dir PATH]\n"
    "  velkin hosted-status [--data-dir PATH]\n"
    "  velkin status [--quiet] [--data-dir PATH]\n"
    "  velkin devices [--data-dir PATH]\n"
    "  velkin revoke DEVICE_ID [--data-dir PATH]\n"
    "  velkin --data-dir PATH [desktop options]\n"
    "\n"
    "Server options:\n"
    "  --public-host HOST       Hostname or IP your devices can reach (ELVANE_PUBLIC_HOST).\n"
    "  --listen-address IP      Encrypted listener bind IP (ELVANE_LISTEN_ADDRESS; default 0.0.0.0).\n"
    "  --listen-port PORT       Encrypted listener port (ELVANE_LISTEN_PORT; default 47670).\n"
    "  --public-port PORT       Advertised port (ELVANE_PUBLIC_PORT; default listener port).\n"
    "  --ident-port PORT        Enable ident replies (ELVANE_IDENT_PORT; disabled by default).\n"
    "  --ident-address IP       Ident bind IP (ELVANE_IDENT_ADDRESS; default 0.0.0.0).\n"
    "  --ident-proxy IP         Trust one NAT-aware forwarding host (ELVANE_IDENT_PROXY).\n"
    "\n"
    "Common options:\n"
    "  --data-dir PATH          Persistent data directory (ELVANE_DATA_DIR; default /data for commands).\n"
    "  --host IP                Loopback administrator IP: 127.0.0.1 (default) or ::1.\n"
    "  --port PORT              Loopback administrator port (default 47668).\n"
    "\n"
    "Hosted-prepare prints private registration JSON for the provisioning worker; never log it.\n"
    "Pair --json prints a private invitation for automated onboarding; never log it.\n"
    "Pair creates a short-lived invitation; a terminal QR is shown when qrencode is installed.\n"
    "Status exits unsuccessfully when encrypted access is not ready. --quiet suppresses success output.\n"
    "Administration commands contact the running bouncer; they never start a second daemon.\n"
    "The administrator token stays in PATH/token and is never printed.\n"
    "\n"
    "Desktop options: --lan-port 47669, --direct-port 47670.\n"
    "Without a subcommand, velkin runs the desktop daemon: unless nearby access was switched off, phones on\n"
    "the same Wi-Fi or Ethernet pair and connect at --lan-port, announced through avahi-daemon when it runs;\n"
    "--direct-port is where phones reach it away from home once direct access is set up.\n"
    "--allow-insecure-loopback permits plaintext IRC to literal loopback IPs for isolated tests.";

// An option listed in one of these three arrays takes a value; walkArguments consumes the argument
// after it. Flags without a value are matched there by name instead.
constexpr std::array<std::string_view, 3> commonOptions = {"--data-dir", "--host", "--port"};
constexpr std::array<std::string_view, 2> desktopOptions = {"--lan-port", "--direct-port"};
// Accepted with serve alone. Each also has an environment variable, named where readServer or
// readIdent looks it up.
constexpr std::array<std::string_view, 7> serverOptions = {
    "--public-host", "--listen-address", "--listen-port", "--public-port",
    "--ident-address", "--ident-port", "--ident-proxy"};

// Also finds "desktop", which readCommand then refuses as a subcommand.
std::optional<Command> commandFromText(std::string_view text) {
    for (auto [command, word] : commandTexts)
        if (word == text) return command;
    return std::nullopt;
}

bool contains(auto const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// The command decides which lists apply, so `pair --lan-port 5000` is refused as an unknown
// argument instead of being silently ignored.
bool isValueOption(Command command, std::string_view argument) {
    if (contains(commonOptions, argument)) return true;
    if (command == Command::desktop && contains(desktopOptions, argument)) return true;
    return command == Command::serve && contains(serverOptions, argument);
}

APIError badArgument(std::string_view argument) {
    return APIError{400, "Unknown or invalid argument: " + std::string(argument) + ". Use --help for usage."};
}

// The port rule: absent keeps the default (never range-tested); present must be a decimal
// integer, optionally signed, in 1...65535.
Result<int> port(const std::optional<std::string>& value, int fallback) {
    // The fallback is returned untested, which lets readIdent pass 0.
    if (!value) return fallback;
    std::string_view digits = *value;
    // from_chars takes a minus sign but no plus, so one plus is removed by hand. A second sign
    // after it empties the text, which makes "+-5" fail below, while "+80" gives 80.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-') || digits.starts_with('+')) digits = {};
    }
    long long number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The end test refuses trailing characters such as "80x", and the error code catches numbers
    // too large for long long. "-5" parses and then fails the range test.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || number < 1 ||
        number > 65535)
        return APIError{400, "Ports must be between 1 and 65535."};
    return static_cast<int>(number);
}

// Serves one parse: it keeps references to the caller's arguments and environment, which must
// outlive it, and gives its options away at the end.
class Parser {
public:
    Parser(const std::vector<std::string>& arguments, const Environment& environment)
        : arguments(arguments), environment(environment) {}

    // The order matters. walkArguments needs the command to know which options are legal,
    // readCommon needs the collected values, and readServer needs the ports that readCommon
    // stores.
    Result<BouncerOptions> parse() {
        TRY(readCommand());
        TRY(walkArguments());
        TRY(readCommon());
        if (options.command == Command::serve)
            TRY(readServer());
        return std::move(options);
    }

private:
    const std::vector<std::string>& arguments;
    const Environment& environment;
    BouncerOptions options;
    std::size_t first = 0;  // first argument after the subcommand
    // Stays empty in desktop mode, so a desktop start without --data-dir is refused in readCommon.
    std::string defaultDataDirectory;
    // Raw option texts keyed by option name, dashes included. The transparent comparator allows
    // lookups by string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;

    // A variable that is set but empty comes back as an empty string, not as absent; callers treat
    // the two differently.
    std::optional<std::string> variable(std::string_view name) const {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    }

    std::optional<std::string> value(std::string_view option) const {
        auto it = values.find(option);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }

    // The option's value when given (even empty), else the variable when set.
    std::optional<std::string> valueOrVariable(std::string_view option, std::string_view name) const {
        if (auto given = value(option)) return given;
        return variable(name);
    }

    // The option's value when given (even empty), else the variable when set and not empty.
    std::optional<std::string> identValue(std::string_view option, std::string_view name) const {
        if (auto given = value(option)) return given;
        auto set = variable(name);
        if (set && !set->empty()) return set;
        return std::nullopt;
    }

    Status readCommand() {
        // No subcommand means desktop. `first` stays 0, so a leading option such as --data-dir is
        // still walked.
        if (arguments.empty() || arguments.front().starts_with("-")) return {};
        auto command = commandFromText(arguments.front());
        // Desktop mode is chosen by leaving the subcommand out, so the word itself counts as
        // unknown.
        if (!command || *command == Command::desktop)
            return APIError{400, "Unknown command: " + arguments.front() + ". Use --help for usage."};
        options.command = *command;
        first = 1;
        // The variable is consulted for subcommands only. Set but empty it replaces /data with an
        // empty path, which readCommon refuses unless --data-dir is given.
        defaultDataDirectory = variable("ELVANE_DATA_DIR").value_or("/data");
        return {};
    }

    Status walkArguments() {
        const auto command = options.command;
        for (std::size_t i = first; i < arguments.size(); ++i) {
            const auto& argument = arguments[i];
            // A flag given to the wrong command matches no flag branch and ends as a bad argument.
            if (argument == "--quiet" && command == Command::status) {
                options.quiet = true;
            } else if (argument == "--json" && command == Command::pair) {
                options.json = true;
            } else if (argument == "--allow-insecure-loopback" && options.runsDaemon()) {
                options.allowInsecureLoopback = true;
            } else if (isValueOption(command, argument)) {
                // Only a double dash marks the next word as another option. `--port -5` therefore
                // takes "-5" as its value and is refused later by the port rule.
                if (i + 1 == arguments.size() || arguments[i + 1].starts_with("--"))
                    return APIError{400, "Missing value for " + argument + "."};
                // Repeats are refused instead of letting the first or last one win.
                if (values.contains(argument)) return APIError{400, "Provide " + argument + " only once."};
                values.emplace(argument, arguments[i + 1]);
                // Steps over the value, so it is not examined as an argument itself.
                ++i;
            } else if (command == Command::revoke && !options.deviceID) {
                // The one positional argument, allowed before or after the options. Once deviceID
                // is set this branch is closed, so a second ID is refused below.
                auto uuid = platform::UUID::parse(argument);
                if (!uuid) return badArgument(argument);
                options.deviceID = uuid->lowercase();
            } else {
                return badArgument(argument);
            }
        }
        return {};
    }

    Status readCommon() {
        options.dataDirectory = value("--data-dir").value_or(defaultDataDirectory);
        // Trimming serves this test alone: a path of blanks is refused, but an accepted path keeps
        // its surrounding spaces.
        if (platform::unicode::trimWhitespace(options.dataDirectory).empty())
            return APIError{400, "Provide --data-dir PATH. Use --help for usage."};
        options.host = value("--host").value_or("127.0.0.1");
        // Compared as exact text, so "localhost" or another spelling of the same address is
        // refused.
        if (options.host != "127.0.0.1" && options.host != "::1")
            return APIError{400, "The administrator API must use 127.0.0.1 or ::1."};
        auto adminPort = TRY(port(value("--port"), 47668));
        // Only desktop accepts --lan-port and --direct-port; under other commands these two lines
        // yield the defaults.
        auto lanPort = TRY(port(value("--lan-port"), 47669));
        auto directPort = TRY(port(value("--direct-port"), 47670));
        options.port = adminPort;
        options.lanPort = lanPort;
        options.directPort = directPort;
        // Checked after the other options, so a bad port is reported before a missing ID.
        if (options.command == Command::revoke && !options.deviceID)
            return APIError{400, "Provide the device ID from `velkin devices`."};
        return {};
    }

    Status readServer() {
        auto publicHost = valueOrVariable("--public-host", "ELVANE_PUBLIC_HOST");
        // An empty --public-host still overrides the variable, so it is refused even when
        // ELVANE_PUBLIC_HOST is set.
        if (!publicHost || publicHost->empty())
            return APIError{400,
                            "Set ELVANE_PUBLIC_HOST or provide --public-host with your server's hostname or IP address."};
        // Serve has no --direct-port, so the fallback here is the default 47670.
        auto listenPort = TRY(port(valueOrVariable("--listen-port", "ELVANE_LISTEN_PORT"), options.directPort));
        auto listenAddress = valueOrVariable("--listen-address", "ELVANE_LISTEN_ADDRESS").value_or("0.0.0.0");
        // Follows the listening port unless set: `--listen-port 5000` alone also advertises 5000.
        auto publicPort = TRY(port(valueOrVariable("--public-port", "ELVANE_PUBLIC_PORT"), listenPort));
        if (!irc::canonicalIPLiteral(listenAddress))
            return APIError{400, "The server bind address must be a literal IPv4 or IPv6 address."};
        auto canonicalHost = TRY(access::DirectAccessHost::canonical(*publicHost));
        // Numbers alone are compared, whatever the two bind addresses are. `--listen-port 47668`
        // is refused while the administrator port has its default.
        if (listenPort == options.port)
            return APIError{400, "The encrypted listener and administrator API must use different ports."};
        TRY(readIdent(listenPort));
        options.serverConfiguration = ServerConfiguration{listenAddress, listenPort, canonicalHost, publicPort};
        return {};
    }

    // Leaves identConfiguration unset when no port is given, which is how the daemon knows to run
    // no ident listener.
    Status readIdent(int listenPort) {
        // Empty variables count as unset for all three, so a blank ELVANE_IDENT_PORT keeps ident
        // off instead of failing the port rule.
        auto identPort = identValue("--ident-port", "ELVANE_IDENT_PORT");
        auto identAddress = identValue("--ident-address", "ELVANE_IDENT_ADDRESS");
        auto identProxy = identValue("--ident-proxy", "ELVANE_IDENT_PROXY");
        if (!identPort) {
            // An address or proxy without a port would have no effect, so it is an error.
            if (identAddress || identProxy)
                return APIError{400, "Set ELVANE_IDENT_PORT or --ident-port to enable the ident listener."};
            return {};
        }
        // The fallback is never used, because identPort holds a value here.
        auto portNumber = TRY(port(identPort, 0));
        if (portNumber == options.port || portNumber == listenPort)
            return APIError{400,
                            "The ident listener must use a different port from device access and the administrator API."};
        auto configuration =
            TRY(irc::IdentConfiguration::make(identAddress.value_or("0.0.0.0"), portNumber, identProxy));
        options.identConfiguration = std::move(configuration);
        return {};
    }
};

}  // namespace

Environment processEnvironment() {
    Environment environment;
    // environ itself can be null, for instance after clearenv.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // The first definition of a name is the one getenv sees.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
}

// The returned view points at string literals and stays valid for the whole run; a value outside
// the table gives an empty view.
std::string_view commandText(BouncerOptions::Command command) {
    for (auto [candidate, word] : commandTexts)
        if (candidate == command) return word;
    return {};
}

// Looks at every position, so a -h standing where an option's value belongs also asks for help.
bool asksForHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& argument) { return argument == "--help" || argument == "-h"; });
}

std::string_view usageText() { return usage; }

Result<BouncerOptions> BouncerOptions::parse(const std::vector<std::string>& arguments,
                                             const Environment& environment) {
    // Every refusal here is of the arguments and environment themselves, which a retry of the
    // same start is given again.
    auto parsed = Parser(arguments, environment).parse();
    if (!parsed) return std::move(parsed).error().lasting();
    return parsed;
}

}  // namespace velkin::runtime
