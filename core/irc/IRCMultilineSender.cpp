/*
 * Keeps one outgoing batch from `begin` until `finish`, the exit that the timer and `reject` also
 * go through. The token guards it against a stale timer, and the label ties a server's refusal to
 * its lines. Whichever end comes first resolves the promise; later ones find no batch and do
 * nothing.
 */
#include "core/irc/IRCMultilineSender.h"

#include <algorithm>
#include <utility>

namespace velkin::irc {

namespace {

bool sentByServer(const model::IRCMessage& message) {
    return !message.prefix || message.prefix->find_first_of("!@") == std::string::npos;
}

// Strings of equal length sort like numbers, but `4x0` also falls between 400 and 599, so each
// character must be a digit.
bool errorNumeric(std::string_view command) {
    return command.size() == 3 && command >= "400" && command <= "599" &&
           std::ranges::all_of(command, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void IRCMultilineSender::begin(platform::UUID token, std::optional<std::string> label,
                               Promise<MessageWriteOutcome> promise) {
    batch = Batch{token, std::move(label), std::move(promise), {}};
    writingBegan(token);
}

void IRCMultilineSender::writingBegan(const platform::UUID& token) {
    if (!isPending(token)) return;
    batch->timeout = loop.schedule(confirmationTime, [this, token] {
        if (isPending(token)) finish(MessageWriteOutcome::unconfirmed);
    });
}

void IRCMultilineSender::finish(MessageWriteOutcome outcome) {
    if (!batch) return;
    // The slot is emptied before the promise resolves, so code that runs from it sees no pending
    // batch.
    Batch finished = std::move(*batch);
    batch.reset();
    finished.timeout.cancel();
    if (outcome != MessageWriteOutcome::written) echoes.cancel(finished.token);
    finished.promise.resolve(outcome);
}

void IRCMultilineSender::reject(const model::IRCMessage& message) {
    if (!batch || !sentByServer(message)) return;
    if (message.command != "FAIL" && !errorNumeric(message.command)) return;
    const auto lineLabel = echoes.label(message);
    const bool labelled = batch->label && lineLabel && *lineLabel == *batch->label;
    // Without a label only `FAIL BATCH` counts: an unlabelled 404 may answer some other line.
    const bool batchFailure = !lineLabel && message.command == "FAIL" && !message.parameters.empty() &&
                              message.parameters[0] == "BATCH";
    if (labelled || batchFailure) finish(MessageWriteOutcome::refusedByServer);
}

}  // namespace velkin::irc
