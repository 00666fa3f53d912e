#pragma once
// Reassembles incoming draft/multiline batches: the opening "BATCH +ref draft/multiline
// target" line, the PRIVMSG or NOTICE lines tagged with that batch and the closing
// "BATCH -ref" become one message whose text holds every line.
//
// One receiver per connection attempt, owned by the IRC client and used on its loop only.
// The server decides what arrives, so every piece of state is bounded: at most 8 open
// batches of at most 1024 lines and 128 KiB each, open for at most 30 seconds, and at most
// 128 remembered references of batches being dropped. A batch that breaks a rule produces
// nothing; its remaining lines are swallowed. Nothing here fails.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/Loop.h"

namespace velkin::ircext {

class IRCMultilineReceiver {
public:
    static constexpr std::size_t maximumOpenBatches = 8;
    static constexpr platform::Duration batchLifetime = std::chrono::seconds(30);
    static constexpr std::int64_t maximumLines = 1024;
    static constexpr std::size_t maximumBytes = 131072;
    static constexpr std::size_t maximumDiscarded = 128;
    static constexpr std::size_t maximumBatchParameterBytes = 129;

    // The line opened a batch; the opening line carries the inherited label. The dispatcher
    // learns the sender's identity details from it and drops it.
    struct Opened {
        model::IRCMessage opening;
    };
    // A batch closed with a usable text; `message` replaces the closing line.
    struct Completed {
        model::IRCMessage message;
        bool own = false;             // the batch's sender was us when it opened
        bool addressedToOwn = false;  // the batch's target was us when it opened
    };
    // Not part of any multiline batch.
    struct Unrelated {};
    // Taken into a batch, or swallowed as part of a dropped one.
    struct Consumed {};
    using Result = std::variant<Opened, Completed, Unrelated, Consumed>;

    // `inheritedLabel` is the labeled-response label that applies to the line; `acceptNew`
    // whether "batch" and "draft/multiline" are both enabled; `nickname` our own.
    Result receive(const model::IRCMessage& line, model::IRCCaseMapping mapping,
                   const std::optional<std::string>& inheritedLabel, bool acceptNew,
                   const std::optional<std::string>& nickname, platform::MonoTime now);
    // Drops every open batch: their remaining lines are swallowed.
    void abort();
    // Follows a NICK line, so that a private batch whose sender renamed is routed to the new
    // nickname.
    void observeNickname(const model::IRCMessage& message, model::IRCCaseMapping mapping);

    std::size_t openBatches() const { return batches.size(); }

private:
    struct Batch {
        model::IRCMessage opening;
        platform::MonoTime deadline;
        bool own = false;
        bool addressedToOwn = false;
        std::optional<std::string> command;
        std::string body;
        std::int64_t lines = 0;
        bool invalid = false;
        std::optional<std::string> routingNickname;
    };

    void expire(platform::MonoTime now);
    void discard(const std::string& reference);
    Result batchLine(const model::IRCMessage& line, const std::string& parameter, model::IRCCaseMapping mapping,
                     const std::optional<std::string>& inheritedLabel, bool acceptNew,
                     const std::optional<std::string>& nickname, platform::MonoTime now);
    Result close(const std::string& reference);
    void append(Batch& batch, const model::IRCMessage& line, model::IRCCaseMapping mapping);

    std::map<std::string, Batch> batches;
    std::set<std::string> discarded;
    bool rejectUnknownReferences = false;
};

}  // namespace velkin::ircext
