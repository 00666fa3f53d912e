#pragma once
// A real InspIRCd (Debian's package) on loopback for end-to-end runs: its own configuration
// and, for TLS, a throw-away certificate authority and server certificate for 127.0.0.1.
// The server is stopped and its folder removed when the fixture goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDirectory.h"

namespace velkin::testing {

class InspIRCd {
public:
    struct Options {
        bool tls = false;
        // Limits raised far past a person's typing, for a load generator that floods
        // channels: no command rate penalty and queues of tens of megabytes.
        bool loadGenerator = false;
        // The flood control a network runs (InspIRCd's own default behaviour, fakelag): a
        // client's lines are read five at once, then one a second, and the rest wait in the
        // server. Without it the test server reads every line at once.
        bool floodControl = false;
        // Modules of the usual set not to load, by their short name ("ircv3_echomessage").
        std::vector<std::string> withoutModules;
        // Modules to load beside the usual set, by their short name ("services_account").
        std::vector<std::string> withModules;
        // Tags added to the configuration as written, such as those modules' settings
        // ("<badword text=\"darn\" replace=\"d**n\">").
        std::vector<std::string> configuration;
        // With `tls`: advertise strict transport security for "localhost" (the TLS port and
        // this duration in seconds).
        std::optional<std::uint64_t> stsDuration;
        // Ask every client's port 113 for its ident (RFC 1413) before registering it.
        bool ident = false;
        // The longest nickname the server allows (its NICKLEN); the package's default without.
        std::optional<int> maxNick;
        // Channels every client is joined to once registered (with "conn_join" among
        // `withModules`).
        std::vector<std::string> autojoin;
        // An operator account, usable from any host ("OPER <name> <password>"), that may
        // force any user into or out of a channel (with "sajoin" and "sapart" among
        // `withModules`).
        struct Operator {
            std::string name;
            std::string password;
        };
        std::optional<Operator> oper;
    };

    // Whether the inspircd executable is installed here.
    static bool available();

    explicit InspIRCd(Options options);
    InspIRCd() : InspIRCd(Options{}) {}
    ~InspIRCd();
    InspIRCd(const InspIRCd&) = delete;
    InspIRCd& operator=(const InspIRCd&) = delete;

    // Starts the server and waits until its ports accept; false when it did not come up.
    bool start();
    // Kills the server at once (a crash as clients see it).
    void kill();

    std::uint16_t port() const { return plainPort; }
    std::uint16_t tlsPort() const { return securePort; }
    // The CA file that verifies the TLS port's certificate (for SSL_CERT_FILE).
    std::filesystem::path caFile() const { return folder / "ca.pem"; }
    std::filesystem::path logFile() const { return folder / "ircd.log"; }

private:
    void writeConfiguration();
    bool makeCertificates();

    Options options;
    TempDirectory folder;
    std::uint16_t plainPort = 0;
    std::uint16_t securePort = 0;
    pid_t pid = -1;
};

// A throw-away certificate authority ("ca.pem") and a server certificate ("cert.pem",
// "key.pem") for 127.0.0.1 and localhost, written into `folder`; false when openssl failed.
bool makeTestCertificates(const std::filesystem::path& folder);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

}  // namespace velkin::testing
