#pragma once
// How an IRC client reaches its events. Any report may stop or even destroy the client, so
// none is made without the check that must follow it: each way in hands the events to
// `report` and gives whether the client may go on. The client holds one, built with it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/irc/IRCClientEvents.h"
#include "core/platform/APIError.h"

namespace velkin::irc {

class IRCClient;

class IRCClientReports {
public:
    // How a report that stores its event and fails stops the client: with its sentence
    // alone, or followed by the error's description.
    enum class Description : bool { omitted, appended };

    // `life` expires with the client.
    IRCClientReports(IRCClient& client, std::weak_ptr<const bool> life, std::shared_ptr<IRCClientEvents> events)
        : client(client), life(std::move(life)), events(std::move(events)) {}

    // False when the report destroyed the client.
    template <class F>
    [[nodiscard]] bool survived(F&& report) const {
        std::weak_ptr<const bool> token = life;
        // Held here: a report that destroys the client finishes on whole events.
        auto held = events;
        std::forward<F>(report)(*held);
        return !token.expired();
    }
    // False as well when the client left connection `g`: the line must go no further.
    template <class F>
    [[nodiscard]] bool reported(std::int64_t g, F&& report) const {
        return survived(std::forward<F>(report)) && onConnection(g);
    }
    // A report that stores its event and gives its `Status`: when that fails, the client
    // stops for good with `sentence`, as a storage failure, and the line goes no further.
    template <class F>
    [[nodiscard]] bool stored(std::int64_t g, F&& report, const std::string& sentence,
                              Description description = Description::omitted) const {
        Status saved;
        if (!survived([&](IRCClientEvents& e) { saved = std::forward<F>(report)(e); })) return false;
        if (!saved) {
            stop(description == Description::appended ? sentence + saved.error().description : sentence);
            return false;
        }
        return onConnection(g);
    }
    // The events themselves, which a client destroyed by one of a group's lines leaves intact.
    std::shared_ptr<IRCClientEvents> lineGroup() const { return events; }

private:
    // The client is still on connection `g` (IRCClient.cpp).
    bool onConnection(std::int64_t g) const;
    // Stops the client for good with the sentence, as a storage failure (IRCClient.cpp).
    void stop(const std::string& sentence) const;

    IRCClient& client;
    std::weak_ptr<const bool> life;
    std::shared_ptr<IRCClientEvents> events;
};

}  // namespace velkin::irc
