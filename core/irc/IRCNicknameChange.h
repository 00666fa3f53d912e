#pragma once
// The user's own nickname change. One change waits for the server at a time; it ends with the
// server's NICK echo, a refusal numeric, a write failure, a time-out or the end of the
// connection. Owned by the IRC client, which writes the NICK line and reports what the server
// said; the sentences are this class's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCNicknameChange {
public:
    static constexpr platform::Duration confirmationTime = std::chrono::seconds(5);
    using SameName = std::function<bool(std::string_view, std::string_view)>;

    // `report` is told the sentence of a change that timed out or was refused, once its future
    // failed; it may destroy this object.
    IRCNicknameChange(platform::Loop& loop, std::function<void(const std::string& text)> report)
        : loop(loop), report(std::move(report)) {}

    bool waiting() const { return change.has_value(); }
    // Begins a change to `nickname`, which the caller then writes; the number tells this
    // change from a later one to `writeFailed`.
    std::pair<Future<void>, std::uint64_t> begin(std::string nickname);
    // The NICK line of change `number` could not be written: ends it, unless it already ended.
    void writeFailed(std::uint64_t number);
    // The server refused a nickname change (`numeric`): ends the waiting one, if any, and
    // reports the sentence, even when none waits, since the user may have sent NICK as a raw
    // line.
    void refused(const std::string& numeric);
    // Our own NICK arrived: ends the waiting change. When the server gave the nickname asked
    // for (`same` compares under the connection's mapping), `accepted` runs before the change
    // succeeds.
    void ownNicknameChanged(std::string_view nickname, const SameName& same, const std::function<void()>& accepted);
    // The connection ended: a waiting change fails.
    void connectionEnded();

private:
    void finish(Status result);

    struct Change {
        std::string requested;
        Promise<void> promise;
        platform::TaskHandle timeout;
        std::uint64_t number = 0;
    };
    platform::Loop& loop;
    std::function<void(const std::string& text)> report;
    std::optional<Change> change;
    std::uint64_t changes = 0;
};

}  // namespace velkin::irc
