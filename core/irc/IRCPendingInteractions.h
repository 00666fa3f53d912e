#pragma once
// The message actions (edits, reactions, deletions) a device sent with a label, each waiting
// for the server's echo: at most `maximum` at once, none longer than `confirmationTime` or
// than its connection. Owned by the IRC client, which writes each action and reads the echoes
// and refusals that end them; the sentences of an action that got no answer are this class's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/model/ChatMessage.h"
#include "core/model/IRCMessageInteraction.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCPendingInteractions {
public:
    static constexpr platform::Duration confirmationTime = std::chrono::seconds(8);
    static constexpr std::size_t maximum = 32;

    // What the echo of the action must match.
    struct Interaction {
        std::string target;
        std::int64_t messageId = 0;
        model::IRCMessageInteraction action;
        std::string actorKey;
    };

    explicit IRCPendingInteractions(platform::Loop& loop) : loop(loop) {}

    bool full() const { return waiting.size() >= maximum; }
    bool empty() const { return waiting.empty(); }
    std::size_t size() const { return waiting.size(); }
    // Waits for the echo of the action about to be written with `label`: the result `finish`
    // gives, or a failure after `confirmationTime`.
    Future<model::ChatMessage> add(const std::string& label, Interaction interaction);
    // The action waiting under `label`, or none.
    const Interaction* find(const std::string& label) const;
    // Ends the action waiting under `label`, if any, with `result`.
    void finish(const std::string& label, Result<model::ChatMessage> result);
    // The line of the action under `label` could not be written.
    void writeFailed(const std::string& label);
    // The connection changed: every waiting action fails.
    void connectionChanged();

private:
    struct Pending {
        Interaction interaction;
        Promise<model::ChatMessage> promise;
        platform::TaskHandle timeout;
    };
    platform::Loop& loop;
    std::unordered_map<std::string, Pending> waiting;  // by label
};

}  // namespace velkin::irc
