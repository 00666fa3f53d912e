#pragma once
// What the tests that reach the account service from the real daemon share: a private
// network and mount namespace where accounts.example.net resolves, through bind-mounted
// hosts and nsswitch files, to loopback (where the HTTPS stand-in listens on 443), the
// administrator API called while the test's loop runs (so the stand-in answers meanwhile),
// and the grant the stand-in hands out.

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/Loop.h"
#include "core/platform/Time.h"
#include "e2e/DaemonHarness.h"
#include "support/TempDirectory.h"

namespace velkin::e2e {

inline bool accountNamespace(const velkin::testing::TempDirectory& folder) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return isolationFailed("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return isolationFailed("making / a private mount");
    std::ofstream(folder / "hosts") << "127.0.0.1 localhost accounts.example.net\n";
    std::ofstream(folder / "nsswitch.conf") << "hosts: files\n";
    for (auto name : {"hosts", "nsswitch.conf"}) {
        const auto target = std::string("/etc/") + name;
        if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return isolationFailed("binding a file over " + target);
    }
    return loopbackInterfaceUp();
}

struct AccountRoad {
    velkin::platform::Loop& loop;
    std::uint16_t port;
    std::string token;

    std::pair<int, bj::value> call(const std::string& method, const std::string& target,
                                   const std::string& body = "{}") {
        auto reply = velkin::testing::exchange(
            loop, port,
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
        if (!reply) return {0, nullptr};
        boost::system::error_code error;
        auto value = bj::parse(reply->body, error);
        return {reply->status, error ? bj::value(reply->body) : value};
    }
    std::pair<int, bj::value> call(const std::string& method, const std::string& target, const bj::object& body) {
        return call(method, target, bj::serialize(body));
    }
};

inline std::string grantFor(const std::string& installationId, std::chrono::seconds lasting) {
    bj::object object{{"installationId", installationId},
                      {"expiresAt", velkin::platform::formatMessageTime(std::chrono::system_clock::now() + lasting)},
                      {"relay", {{"host", "relay.example.net"}, {"port", 443}, {"namespace", installationId}}}};
    return bj::serialize(object);
}

}  // namespace velkin::e2e
