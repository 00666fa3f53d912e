// IRCClient: own long messages as draft/multiline batches. The limits the server offers,
// the refusals before a batch and writing its lines (paced when asked); the pending batch
// is tracked by `IRCMultilineSender`.

#include <algorithm>
#include <cassert>

#include "core/irc/IRCClient.h"

namespace velkin::irc {

namespace {

// Also the answer while the client is not registered, because multilineLimits() gives nothing then
// either.
const std::string noMultilineText = "This network no longer supports multiline messages. Send the lines separately.";
const std::string multilinePendingText = "Wait for the current multiline message before sending another.";
const std::string servicesText = "Send commands to IRC services one line at a time.";
// The trial plan's reference: its errors come before anything is registered or written.
const std::string trialReference = "validation";

model::MessageReplies::TagSupport tagSupport(bool supported) {
    return supported ? model::MessageReplies::TagSupport::yes : model::MessageReplies::TagSupport::no;
}

}  // namespace

// The lines of one batch and what every step re-checks before writing the next.
struct IRCClient::MultilineWrite {
    // `lines` go out in index order, and `pacing[i]` gives the pause between line i and line i +
    // 1.
    ircext::IRCMultilinePlan plan;
    // The name `multilineSender` knows the batch by: the echo row's token when there is a row,
    // otherwise the random batch token. The reference in the written lines is the batch token in
    // both cases.
    platform::UUID token;
    // The connection the batch was begun on. Once `currentGeneration` differs, the remaining lines
    // are dropped.
    std::int64_t generation = 0;
    Pacing pacing = Pacing::none;
    bool echoRow = false;
};

// Gives limits only when registered and with all three capabilities on: the batch framing and its
// tags need `batch` and `message-tags` besides `draft/multiline` itself. The limits are read from
// the value the server gave with `draft/multiline`.
std::optional<ircext::IRCMultilineLimits> IRCClient::multilineLimits() const {
    if (!isRegistered) return std::nullopt;
    if (!capability("draft/multiline") || !capability("batch") || !capability("message-tags")) return std::nullopt;
    const auto& values = negotiation.capabilityValues();
    auto value = values.find("draft/multiline");
    if (value == values.end()) return std::nullopt;
    return ircext::IRCMultilineLimits::fromCapability(value->second);
}

// The refusals shared by prepareMultiline() and writeMultiline(), in order: no support, another
// batch still pending, a services nickname as target. The target is folded with the ASCII mapping
// whatever the server uses, so "NickServ" becomes "nickserv" and is refused with 400.
Result<ircext::IRCMultilineLimits> IRCClient::multilineConfiguration(std::string_view target) const {
    auto limits = multilineLimits();
    if (!limits) return APIError{409, noMultilineText};
    if (multilineSender.pending()) return APIError{409, multilinePendingText};
    const std::string folded = model::ircFold(target, model::IRCCaseMapping::ascii);
    if (folded == "nickserv" || folded == "chanserv") return APIError{400, servicesText};
    return *limits;
}

// The nick!user@host form of the own user, or nothing until both username and hostname are known.
// It goes into the plan's request along with the limits.
std::optional<std::string> IRCClient::multilineSourcePrefix() const {
    if (!ownUser || !ownUser->username || !ownUser->hostname) return std::nullopt;
    return ownUser->nickname + "!" + *ownUser->username + "@" + *ownUser->hostname;
}

ircext::IRCMultilinePlan::Request IRCClient::multilineRequest(std::string_view text, std::string_view target,
                                                              const std::optional<model::MessageReplyTarget>& reply,
                                                              const ircext::IRCMultilineLimits& limits) const {
    return {text, target, reply, tagSupport(replyTagsSupported()), limits, multilineSourcePrefix()};
}

// Writes and registers nothing. It builds its request just as writeMultiline() does, so both work
// from the same limits, but here the caller gets the error itself, where writeMultiline() only
// answers `notWritten`.
Result<std::vector<ircext::IRCMultilinePlan::Chunk>> IRCClient::prepareMultiline(
    std::string_view text, std::string_view target, const std::optional<model::MessageReplyTarget>& reply) const {
    auto limits = TRY(multilineConfiguration(target));
    return ircext::IRCMultilinePlan::prepare(multilineRequest(text, target, reply, limits));
}

// Runs on the loop. Refusals and a trial plan come first, then the echo row, the real plan, the
// registration with `multilineSender` and the first line. A refusal gives a future that is already
// settled; after `begin` the future settles through `multilineSender`.
Future<MessageWriteOutcome> IRCClient::writeMultiline(std::string_view text, const std::string& target,
                                                      const std::optional<model::MessageReplyTarget>& reply,
                                                      const std::optional<std::string>& scope,
                                                      std::optional<std::int64_t> localMessageId, Pacing pacing) {
    assert(loop.isOnLoop());
    auto refuse = [this] { return makeReadyFuture<MessageWriteOutcome>(loop, MessageWriteOutcome::notWritten); };
    auto limits = multilineConfiguration(target);
    if (!limits) return refuse();
    // Checked before anything is registered, and kept apart from `notWritten` so that the caller
    // can tell a full queue from a refusal.
    if (pacer.full()) return makeReadyFuture<MessageWriteOutcome>(loop, MessageWriteOutcome::queueFull);
    const auto request = multilineRequest(text, target, reply, *limits);
    // Catches a text that cannot be planned while there is no echo row to take back. The trial has
    // no label, so the labelled plan below is checked again.
    if (auto trial = ircext::IRCMultilinePlan::make(request, trialReference, std::nullopt); !trial) return refuse();

    const platform::UUID batchToken = platform::UUID::random();
    auto prepared = model::MessageReplies::prepare(text, reply, request.supportsTags);
    if (!prepared) return refuse();

    std::optional<platform::UUID> rowToken;
    std::optional<std::string> label;
    // A row needs the stored message's scope and id, and a server that echoes. Without one of
    // these, `rowToken` stays empty and the finished write alone settles the batch.
    if (scope && localMessageId && capability("echo-message")) {
        const auto labels = capability("labeled-response") ? model::OutgoingMessageEchoes::Labels::enabled
                                                           : model::OutgoingMessageEchoes::Labels::disabled;
        const auto& row = echoes.add(*localMessageId, *scope, target, prepared->body,
                                     model::OutgoingMessageEchoes::Shape::batch, labels, loop.now());
        rowToken = row.token;
        label = row.label;
    }
    // Made only now because the label comes from the echo row.
    auto plan = ircext::IRCMultilinePlan::make(request, batchToken.lowercase(), label);
    if (!plan) {
        // Otherwise the row would go on waiting for the echo of a batch that was never written.
        if (rowToken) echoes.cancel(*rowToken);
        return refuse();
    }

    auto [promise, future] = makePromise<MessageWriteOutcome>(loop);
    const platform::UUID token = rowToken.value_or(batchToken);
    // Must come before the first line: writeMultilineLine() asks at once whether this token is
    // pending, and would write nothing if it were not.
    multilineSender.begin(token, label, std::move(promise));

    // Shared, because write completions and pause timers hold the batch after this method has
    // returned.
    auto batch = std::make_shared<MultilineWrite>(
        MultilineWrite{std::move(*plan), token, currentGeneration, pacing, rowToken.has_value()});
    writeMultilineLine(std::move(batch), 0);
    return std::move(future);
}

// Writes line `index`, then calls itself for the next one from the completion or after a pause.
// With 5 lines, indexes 0 to 4 are written, and the call with 5 reports the batch as written. The
// connection and the pending token are checked again at each step, since either may change during
// a pause.
void IRCClient::writeMultilineLine(std::shared_ptr<MultilineWrite> batch, std::size_t index) {
    if (index == batch->plan.lines.size()) return multilineWritten(*batch, Written::yes);
    // A batch of an older connection, or one already ended, never writes on.
    if (!isEnabled || currentGeneration != batch->generation || !hasChannel() ||
        !multilineSender.isPending(batch->token))
        return multilineWritten(*batch, Written::no);

    const bool last = index + 1 == batch->plan.lines.size();
    // The server answers the batch where it reads its closing line, after any line written
    // while this one was paced. The batch spaces its own lines, in order behind any line
    // still waiting to go out.
    std::function<void()> released;
    // The closing line takes precedence over the first: a line that is both reports batchClosing()
    // when there is an echo row, not writingBegan().
    if (last && batch->echoRow)
        released = [this, token = batch->token] { echoes.batchClosing(token, loop.now()); };
    else if (index == 0)
        released = [this, token = batch->token] { multilineSender.writingBegan(token); };
    writeReleased(batch->plan.lines[index], Lane::selfPaced, std::move(released))
        .onSettled([this, life = std::weak_ptr<const bool>(life), batch, index, last](Status written) {
            if (life.expired()) return;
            // One failed line ends the batch; the lines after it are not tried.
            if (!written) return multilineWritten(*batch, Written::no);
            // After the last line there is nothing to wait for: the call with `index + 1` equals
            // the size and goes straight to multilineWritten().
            if (batch->pacing == Pacing::none || last) return writeMultilineLine(batch, index + 1);
            const auto pause =
                std::chrono::milliseconds(ircext::IRCMultilinePlan::pauseMilliseconds(batch->plan.pacing[index]));
            // The sender holds the timer between lines. When it fires, writeMultilineLine()
            // repeats its checks before anything goes out.
            multilineSender.pauseUntilNextLine(
                loop.schedule(pause, [this, batch, index] { writeMultilineLine(batch, index + 1); }));
        });
}

// A token no longer pending means the batch is already settled. Returning then keeps a late
// completion from finishing a batch begun after it.
void IRCClient::multilineWritten(const MultilineWrite& batch, Written written) {
    if (!multilineSender.isPending(batch.token)) return;
    if (written == Written::no) return multilineSender.finish(MessageWriteOutcome::notWritten);
    // With an echo row the server's echo, not the write, confirms the batch.
    if (!batch.echoRow) multilineSender.finish(MessageWriteOutcome::written);
}

}  // namespace velkin::irc
