/*
 * Turns the lines of a draft/multiline batch into one message. Lines enter through receive, which
 * first drops batches past their deadline, then hands BATCH lines to batchLine and tagged lines to
 * append; close builds the finished message. A reference sits either in `batches`, where its text
 * gathers, or in `discarded`, where its remaining lines are swallowed until its closing line
 * arrives. The lines of one batch must be passed in wire order, because the text is built by
 * appending.
 */
#include "core/ircext/IRCMultilineReceiver.h"

#include <algorithm>

#include "core/model/Validation.h"
#include "core/platform/Unicode.h"

namespace velkin::ircext {

namespace {

// Unicode white space too: a batch of ideographic or no-break spaces says nothing either.
bool blankBody(std::string_view text) { return platform::unicode::trimWhitespace(text).empty(); }

// Names that differ only in case are one name on IRC, and the server's case mapping decides which
// characters pair up, so both sides are folded with the same mapping.
bool sameFolded(std::string_view a, std::string_view b, model::IRCCaseMapping mapping) {
    return model::ircFold(a, mapping) == model::ircFold(b, mapping);
}

const std::string* tag(const model::IRCMessage& line, std::string_view name) {
    auto it = line.tags.find(name);
    return it == line.tags.end() ? nullptr : &it->second;
}

platform::MonoTime deadlineAfter(platform::MonoTime now) {
    // The clock is the loop's; a saturating sum keeps an absurd clock from wrapping.
    if (now > platform::MonoTime::max() - IRCMultilineReceiver::batchLifetime) return platform::MonoTime::max();
    return now + IRCMultilineReceiver::batchLifetime;
}

}  // namespace

IRCMultilineReceiver::Result IRCMultilineReceiver::receive(const model::IRCMessage& line, model::IRCCaseMapping mapping,
                                                           const std::optional<std::string>& inheritedLabel,
                                                           bool acceptNew, const std::optional<std::string>& nickname,
                                                           platform::MonoTime now) {
    expire(now);
    if (line.command == "BATCH" && !line.parameters.empty() &&
        line.parameters[0].size() <= maximumBatchParameterBytes) {
        const auto& parameter = line.parameters[0];
        // An opening of another batch type is not handled here and goes on to the tag check below,
        // because it can itself carry a "batch" tag.
        const bool handled = parameter.size() <= 1 || parameter[0] == '-' ||
                             (parameter[0] == '+' && line.parameters.size() >= 2 &&
                              line.parameters[1] == "draft/multiline");
        if (handled) return batchLine(line, parameter, mapping, inheritedLabel, acceptNew, nickname, now);
    }
    const std::string* reference = tag(line, "batch");
    if (!reference) return Unrelated{};
    if (discarded.contains(*reference)) return Consumed{};
    auto open = batches.find(*reference);
    if (open == batches.end()) {
        // Once `discarded` has overflowed, this line may belong to a dropped batch that could not
        // be remembered, so it is swallowed instead of surfacing as a message of its own.
        if (rejectUnknownReferences) return Consumed{};
        return Unrelated{};
    }
    append(open->second, line, mapping);
    return Consumed{};
}

IRCMultilineReceiver::Result IRCMultilineReceiver::batchLine(const model::IRCMessage& line, const std::string& parameter,
                                                             model::IRCCaseMapping mapping,
                                                             const std::optional<std::string>& inheritedLabel,
                                                             bool acceptNew, const std::optional<std::string>& nickname,
                                                             platform::MonoTime now) {
    if (parameter.size() <= 1) return Consumed{};
    const std::string reference = parameter.substr(1);
    if (parameter[0] == '-') return close(reference);

    // The three parameters are the signed reference, the type and the target. append and close
    // read the target at index 2 without checking the count again.
    const bool accepted = acceptNew && line.parameters.size() == 3 && line.prefix &&
                          batches.size() < maximumOpenBatches && !batches.contains(reference) &&
                          !discarded.contains(reference);
    if (!accepted) {
        // A second opening of an open reference cannot be told apart from the first: drop both.
        batches.erase(reference);
        // Remembering the refused reference is what makes receive swallow the lines that follow
        // under it.
        discard(reference);
        return Consumed{};
    }
    Batch batch;
    batch.opening = line;
    // A label on the opening line itself wins over the inherited one.
    if (!line.tags.contains("label") && inheritedLabel) batch.opening.tags["label"] = *inheritedLabel;
    if (nickname) {
        batch.own = sameFolded(line.sender().value_or(""), *nickname, mapping);
        batch.addressedToOwn = sameFolded(line.parameters[2], *nickname, mapping);
    }
    batch.deadline = deadlineAfter(now);
    // Copied before the batch is moved into the map, since the move takes the opening line's
    // contents along.
    Opened opened{batch.opening};
    batches.emplace(reference, std::move(batch));
    return opened;
}

IRCMultilineReceiver::Result IRCMultilineReceiver::close(const std::string& reference) {
    if (discarded.erase(reference)) return Consumed{};
    auto it = batches.find(reference);
    if (it == batches.end()) return Consumed{};
    Batch batch = std::move(it->second);
    batches.erase(it);
    // The batch has already left the map, so an unusable one simply ends here and its reference
    // may be opened again.
    if (batch.invalid || !batch.command || batch.lines == 0 || blankBody(batch.body)) return Consumed{};

    model::IRCMessage message;
    message.tags = std::move(batch.opening.tags);
    // This tag on the opening line would name an enclosing batch; the finished message stands on
    // its own.
    message.tags.erase("batch");
    message.prefix = batch.opening.prefix;
    message.command = *batch.command;
    message.parameters = {batch.opening.parameters[2], std::move(batch.body)};
    message.routingNickname = std::move(batch.routingNickname);
    return Completed{std::move(message), batch.own, batch.addressedToOwn};
}

// Adds one line's text or marks the batch invalid for good. An invalid batch stays in the map, so
// its later lines are still recognised and swallowed until the closing line or the deadline.
void IRCMultilineReceiver::append(Batch& batch, const model::IRCMessage& line, model::IRCCaseMapping mapping) {
    if (batch.invalid) return;
    const bool continuation = line.tags.contains("draft/multiline-concat");
    const bool acceptable =
        (line.command == "PRIVMSG" || line.command == "NOTICE") && line.parameters.size() == 2 &&
        (!batch.command || *batch.command == line.command) && line.prefix == batch.opening.prefix &&
        sameFolded(line.parameters[0], batch.opening.parameters[2], mapping) &&
        (!continuation || (batch.lines > 0 && !line.parameters[1].empty()));
    if (!acceptable) {
        batch.invalid = true;
        return;
    }
    const std::string& text = line.parameters[1];
    // A new line costs one byte for its line feed; the first line and continuations cost none.
    // Plain "ab", plain "cd" and concatenated "ef" give "ab\ncdef". With 131070 bytes held, a
    // plain line of one byte still fits, reaching exactly 131072, and one of two bytes does not.
    const std::size_t separator = !continuation && batch.lines > 0 ? 1 : 0;
    if (batch.lines >= maximumLines || batch.body.size() + separator + text.size() > maximumBytes) {
        batch.invalid = true;
        batch.body.clear();
        return;
    }
    batch.command = line.command;
    if (separator) batch.body += '\n';
    batch.body += text;
    ++batch.lines;
}

void IRCMultilineReceiver::expire(platform::MonoTime now) {
    for (auto it = batches.begin(); it != batches.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        // Must come before the erase, which destroys the key being read.
        discard(it->first);
        it = batches.erase(it);
    }
}

void IRCMultilineReceiver::discard(const std::string& reference) {
    if (discarded.contains(reference)) return;
    if (discarded.size() < maximumDiscarded)
        discarded.insert(reference);
    else
        rejectUnknownReferences = true;
}

void IRCMultilineReceiver::abort() {
    for (const auto& [reference, batch] : batches) discard(reference);
    batches.clear();
}

void IRCMultilineReceiver::observeNickname(const model::IRCMessage& message, model::IRCCaseMapping mapping) {
    if (message.command != "NICK" || !message.userhost() || message.parameters.empty()) return;
    const auto sender = message.sender();
    if (!sender) return;
    const std::string& renamed = message.parameters[0];
    if (!model::Validation::nickname(renamed)) return;
    for (auto& [reference, batch] : batches) {
        // Compares with the latest known name, so successive renames are followed: after "a" to
        // "b" and "b" to "c" the batch is routed to "c". The opening's prefix is left alone, since
        // append compares each line with it.
        const std::string current = batch.routingNickname.value_or(batch.opening.sender().value_or(""));
        if (sameFolded(current, *sender, mapping)) batch.routingNickname = renamed;
    }
}

}  // namespace velkin::ircext
