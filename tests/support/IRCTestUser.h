#pragma once
// A second, scripted IRC user for runs against a real server: a plain TCP client on the
// test's own loop that registers, joins, sends raw lines and waits for what the server
// sends it. It answers PING by itself. Waits run the loop (so the bouncer under test keeps
// working meanwhile) and are bounded in real time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCMessage.h"
#include "core/platform/Loop.h"

namespace velkin::testing {

class IRCTestUser {
public:
    struct Options {
        std::string nick = "peer";
        std::string username = "peer";
        std::string realName = "Test Peer";
        // Requested with CAP REQ during registration when not empty ("echo-message server-time").
        std::string capabilities;
    };

    static constexpr std::chrono::milliseconds defaultWait = platform::Loop::stuckRunLimit;

    IRCTestUser(platform::Loop& loop, Options options);
    explicit IRCTestUser(platform::Loop& loop) : IRCTestUser(loop, Options{}) {}
    ~IRCTestUser();
    IRCTestUser(const IRCTestUser&) = delete;
    IRCTestUser& operator=(const IRCTestUser&) = delete;

    // Connects to 127.0.0.1:port, registers and waits for the welcome (001).
    bool connect(std::uint16_t port, std::chrono::milliseconds limit = defaultWait);
    // Joins and waits for the end of the channel's names list (366); false on a refusal.
    bool join(std::string_view channel, std::optional<std::string_view> key = std::nullopt,
              std::chrono::milliseconds limit = defaultWait);
    // Sends one raw line; CR LF is added.
    void send(std::string_view line);
    // "PRIVMSG <target> :<text>".
    void say(std::string_view target, std::string_view text);
    // Sends QUIT and closes the socket.
    void quit();

    // The first line not yet waited past that satisfies `match`; lines before it are
    // passed over (they stay in `lines()`). Nothing when none came within `limit`.
    std::optional<std::string> waitForLine(const std::function<bool(std::string_view)>& match,
                                           std::chrono::milliseconds limit = defaultWait);
    std::optional<model::IRCMessage> waitForMessage(const std::function<bool(const model::IRCMessage&)>& match,
                                                  std::chrono::milliseconds limit = defaultWait);

    const std::string& nick() const { return options.nick; }
    bool connected() const;
    // Every line received, without CR LF, in order.
    const std::vector<std::string>& lines() const;

    struct Impl;

private:
    Options options;
    std::unique_ptr<Impl> impl;
};

}  // namespace velkin::testing
