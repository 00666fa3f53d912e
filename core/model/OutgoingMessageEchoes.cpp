#include "core/model/OutgoingMessageEchoes.h"

#include <algorithm>

#include "core/model/IRCMessage.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

// Deadlines saturate rather than wrap.
platform::MonoTime after(platform::MonoTime now, platform::Duration wait) {
    if (now > platform::MonoTime::max() - wait) return platform::MonoTime::max();
    return now + wait;
}

const std::string* findTag(const IRCMessage& line, std::string_view key) {
    auto it = line.tags.find(key);
    return it == line.tags.end() ? nullptr : &it->second;
}

bool sameTarget(std::string_view a, std::string_view b, IRCCaseMapping mapping) {
    return ircFold(a, mapping) == ircFold(b, mapping);
}

}  // namespace

const OutgoingMessageEchoes::Pending& OutgoingMessageEchoes::add(std::int64_t messageId, std::string scope,
                                                                 std::string target, std::string body, Shape shape,
                                                                 Labels labels, platform::MonoTime now) {
    expire(now);
    while (rows.size() >= maximumPending) {
        rows.pop_front();
        reliable = false;
    }
    Pending row;
    row.token = platform::UUID::random();
    row.messageId = messageId;
    row.scope = std::move(scope);
    row.target = std::move(target);
    row.body = std::move(body);
    if (labels == Labels::enabled) row.label = row.token.lowercase();
    row.deadline = after(now, shape == Shape::batch ? platform::Duration(batchWait) : platform::Duration(lineWait));
    row.batch = shape == Shape::batch;
    row.written = ++written;
    row.untrackedBefore = lastUntracked;
    rows.push_back(std::move(row));
    return rows.back();
}

void OutgoingMessageEchoes::expire(platform::MonoTime now) {
    const auto due = [now](const Pending& row) { return row.deadline <= now; };
    const auto removed = std::erase_if(rows, due);
    if (removed > 0) reliable = false;
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::match(const IRCMessage& line,
                                                                           IRCCaseMapping mapping,
                                                                           platform::MonoTime now) {
    expire(now);
    if (line.parameters.size() < 2) return std::nullopt;
    if (auto requestLabel = label(line)) return takeLabeled(*requestLabel, line, mapping);
    return takeOldest(line, mapping);
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::takeLabeled(const std::string& requestLabel,
                                                                                 const IRCMessage& line,
                                                                                 IRCCaseMapping mapping) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Pending& p) { return p.label == requestLabel; });
    // The body is not compared: servers may rewrite the text they echo.
    if (row == rows.end() || !sameTarget(row->target, line.parameters[0], mapping)) {
        reliable = false;
        return std::nullopt;
    }
    return answered(row);
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::takeOldest(const IRCMessage& line,
                                                                                IRCCaseMapping mapping) {
    if (!reliable || findTag(line, "batch") || rows.empty()) {
        reliable = false;
        return std::nullopt;
    }
    const Pending& oldest = rows.front();
    if (!sameTarget(oldest.target, line.parameters[0], mapping) || oldest.body != line.parameters[1]) {
        reliable = false;
        return std::nullopt;
    }
    return answered(rows.begin());
}

OutgoingMessageEchoes::Pending OutgoingMessageEchoes::answered(std::deque<Pending>::iterator row) {
    Pending taken = std::move(*row);
    rows.erase(row);
    answeredThrough = std::max(answeredThrough, taken.written);
    return taken;
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::refused(const IRCMessage& refusal,
                                                                             std::string_view target,
                                                                             IRCCaseMapping mapping,
                                                                             platform::MonoTime now) {
    expire(now);
    // A refusal of something else (a typed line, a message action) leaves the order as sure
    // as it was: nothing here was answered.
    if (auto requestLabel = label(refusal)) {
        auto row = std::ranges::find(rows, requestLabel, &Pending::label);
        if (row == rows.end() || row->batch || !sameTarget(row->target, target, mapping)) return std::nullopt;
        return answered(row);
    }
    if (!reliable || rows.empty()) return std::nullopt;
    const Pending& oldest = rows.front();
    // With labels, every line of ours that is held went out labelled.
    if (oldest.label || oldest.batch || !sameTarget(oldest.target, target, mapping)) return std::nullopt;
    if (oldest.untrackedBefore > answeredThrough) return std::nullopt;
    return answered(rows.begin());
}

void OutgoingMessageEchoes::receiveBatch(const IRCMessage& line) {
    if (line.command != "BATCH" || line.parameters.empty()) return;
    const std::string& signedReference = line.parameters[0];
    if (signedReference.size() > maximumBatchReference &&
        platform::unicode::graphemeCount(signedReference) > maximumBatchReference)
        return;
    if (signedReference.empty()) return;
    const std::string reference = signedReference.substr(1);
    if (signedReference[0] == '-') {
        batchLabels.erase(reference);
        return;
    }
    if (signedReference[0] != '+' || reference.empty() || batchLabels.size() >= maximumBatchLabels) return;
    const std::string* requestLabel = findTag(line, "label");
    if (line.parameters.size() >= 2 && line.parameters[1] == "labeled-response" && requestLabel) {
        batchLabels[reference] = *requestLabel;
        return;
    }
    // A batch nested in a labeled batch answers the same request.
    if (const std::string* outer = findTag(line, "batch")) {
        auto it = batchLabels.find(*outer);
        if (it != batchLabels.end()) {
            std::string inherited = it->second;
            batchLabels[reference] = std::move(inherited);
        }
    }
}

std::optional<std::string> OutgoingMessageEchoes::label(const IRCMessage& line) const {
    if (const std::string* requestLabel = findTag(line, "label")) return *requestLabel;
    if (const std::string* batch = findTag(line, "batch")) {
        auto it = batchLabels.find(*batch);
        if (it != batchLabels.end()) return it->second;
    }
    return std::nullopt;
}

void OutgoingMessageEchoes::cancel(const platform::UUID& token) {
    const auto removed = std::erase_if(rows, [&](const Pending& row) { return row.token == token; });
    if (removed > 0) reliable = false;
}

void OutgoingMessageEchoes::capabilityLost() {
    rows.clear();
    batchLabels.clear();
    reliable = false;
}

}  // namespace velkin::model
