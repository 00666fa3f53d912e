/*
 * Matches labelled actions with their outcomes: `add` stores a promise under the label, `find`
 * shows what an echo must match, and `finish` settles it. The time-out, a failed write and a
 * changed connection use that same exit, so the first end settles the action and later ones find
 * nothing.
 */
#include "core/irc/IRCPendingInteractions.h"

#include <utility>
#include <vector>

namespace velkin::irc {

// The limit is not checked here, so the caller has to ask `full` first.
Future<model::ChatMessage> IRCPendingInteractions::add(const std::string& label, Interaction interaction) {
    auto [promise, future] = makePromise<model::ChatMessage>(loop);
    // The handle is the entry's, so the time-out goes with this object.
    auto timeout = loop.schedule(confirmationTime, [this, label] {
        finish(label, APIError{504, "The server did not confirm this message action. Its outcome is uncertain; "
                                    "refresh before trying again."});
    });
    waiting.insert_or_assign(label, Pending{std::move(interaction), std::move(promise), std::move(timeout)});
    return std::move(future);
}

const IRCPendingInteractions::Interaction* IRCPendingInteractions::find(const std::string& label) const {
    auto found = waiting.find(label);
    return found == waiting.end() ? nullptr : &found->second.interaction;
}

void IRCPendingInteractions::finish(const std::string& label, Result<model::ChatMessage> result) {
    auto found = waiting.find(label);
    if (found == waiting.end()) return;
    // Taken out of the table before settling, so code the promise runs no longer finds this label.
    auto entry = std::move(found->second);
    waiting.erase(found);
    entry.timeout.cancel();
    entry.promise.settle(std::move(result));
}

void IRCPendingInteractions::writeFailed(const std::string& label) {
    finish(label, APIError{503, "The message action could not be confirmed. Refresh before trying again."});
}

void IRCPendingInteractions::connectionChanged() {
    // The labels are copied because `finish` erases entries, which would invalidate the iterator
    // of a loop over `waiting`.
    std::vector<std::string> labels;
    labels.reserve(waiting.size());
    for (const auto& entry : waiting) labels.push_back(entry.first);
    for (const auto& label : labels)
        finish(label, APIError{503, "The connection changed before confirming this message action. Refresh before "
                                    "trying again."});
}

}  // namespace velkin::irc
