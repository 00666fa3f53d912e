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
        forget(rows.front());
        rows.pop_front();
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
    for (auto row = rows.begin(); row != rows.end();) {
        if (row->deadline > now) {
            ++row;
            continue;
        }
        forget(*row);
        row = rows.erase(row);
    }
}

void OutgoingMessageEchoes::forget(const Pending& row) {
    // A row whose fate is known (refused, or passed over by a later answer) leaves no doubt
    // behind; any other may still be answered, and nothing would be there to take it.
    if (!row.refused && !silent(row)) {
        reliable = false;
        openRefusals.clear();
        return;
    }
    // An open refusal must not lose one of the lines it may be about.
    std::erase_if(openRefusals, [&](const OpenRefusal& refusal) {
        return !row.refused && row.written > refusal.after && row.written <= refusal.through;
    });
}

OutgoingMessageEchoes::Echoed OutgoingMessageEchoes::match(const IRCMessage& line, IRCCaseMapping mapping,
                                                           platform::MonoTime now) {
    expire(now);
    Echoed echoed;
    if (line.parameters.size() < 2) return echoed;
    auto requestLabel = label(line);
    echoed.row = requestLabel ? takeLabeled(*requestLabel, line, mapping) : takeUnlabelled(line, mapping);
    if (!echoed.row) return echoed;
    // Twins left waiting may own the echo: refusals before it answered lines before the newest.
    std::uint64_t cut = echoed.row->written;
    std::uint64_t untrackedBeforeCut = echoed.row->untrackedBefore;
    for (const auto& row : rows)
        if (!requestLabel && row.possiblyEchoed && row.written > cut && row.body == echoed.row->body &&
            sameTarget(row.target, echoed.row->target, mapping)) {
            cut = row.written;
            untrackedBeforeCut = row.untrackedBefore;
        }
    echoed.refused = settleBefore(cut, untrackedBeforeCut, mapping);
    return echoed;
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::takeLabeled(const std::string& requestLabel,
                                                                                 const IRCMessage& line,
                                                                                 IRCCaseMapping mapping) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Pending& p) { return p.label == requestLabel; });
    // The body is not compared: servers may rewrite the text they echo.
    if (row == rows.end() || !sameTarget(row->target, line.parameters[0], mapping)) {
        reliable = false;
        openRefusals.clear();
        return std::nullopt;
    }
    return answered(row);
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::takeUnlabelled(const IRCMessage& line,
                                                                                    IRCCaseMapping mapping) {
    const auto unreliable = [this] {
        reliable = false;
        openRefusals.clear();
        return std::nullopt;
    };
    if (!reliable || findTag(line, "batch") || rows.empty()) return unreliable();
    const std::string target = ircFold(line.parameters[0], mapping);
    const std::string& text = line.parameters[1];
    // A line handled before an answered one can no longer be echoed.
    const auto takes = [&](const Pending& row) {
        return !row.batch && !silent(row) && row.body == text && ircFold(row.target, mapping) == target;
    };
    // Each open refusal accounts for the silence of one line it may be about.
    std::vector<bool> used(openRefusals.size(), false);
    auto row = rows.begin();
    for (; row != rows.end() && !takes(*row); ++row) {
        if (row->refused || row->possiblyEchoed || silent(*row)) continue;
        std::size_t i = 0;
        while (i < openRefusals.size() && (used[i] || !candidate(*row, openRefusals[i], mapping))) ++i;
        // Silent for no known reason: a dropped line, or an echo rewritten past recognition.
        if (i == openRefusals.size()) return unreliable();
        used[i] = true;
    }
    if (row == rows.end()) return unreliable();
    for (auto twin = std::next(row); twin != rows.end(); ++twin)
        if (takes(*twin)) twin->possiblyEchoed = true;
    return answered(row);
}

OutgoingMessageEchoes::Pending OutgoingMessageEchoes::answered(std::deque<Pending>::iterator row) {
    Pending taken = std::move(*row);
    rows.erase(row);
    answeredThrough = std::max(answeredThrough, taken.written);
    return taken;
}

bool OutgoingMessageEchoes::candidate(const Pending& row, const OpenRefusal& refusal, IRCCaseMapping mapping) const {
    // A labelled line's refusal carries its label; a refused one was answered.
    return !row.label && !row.refused && row.written > refusal.after && row.written <= refusal.through &&
           ircFold(row.target, mapping) == refusal.target;
}

OutgoingMessageEchoes::Resolution OutgoingMessageEchoes::resolve(const OpenRefusal& refusal, IRCCaseMapping mapping,
                                                                 std::optional<Pending>& marked) {
    std::size_t candidates = refusal.untrackedThrough > refusal.after ? 1 : 0;
    Pending* only = nullptr;
    for (auto& row : rows) {
        if (!candidate(row, refusal, mapping)) continue;
        ++candidates;
        only = &row;
    }
    if (candidates > 1) return Resolution::open;
    // None: about something else. One that cannot be marked: a batch answers its own
    // refusals, and a possibly echoed line may have been delivered.
    if (candidates == 1 && only && !only->batch && !only->possiblyEchoed) {
        // The refusal may still be about something we never wrote: the line's own echo, if it
        // comes, says so, and so the order it gives is not taken as answered here.
        only->refused = true;
        marked = *only;
    }
    return Resolution::settled;
}

std::vector<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::settleBefore(std::uint64_t cut,
                                                                               std::uint64_t untrackedBeforeCut,
                                                                               IRCCaseMapping mapping) {
    std::vector<Pending> marked;
    for (auto& refusal : openRefusals)
        if (refusal.through >= cut) {
            refusal.through = cut - 1;
            refusal.untrackedThrough = std::min(refusal.untrackedThrough, untrackedBeforeCut);
        }
    // A refusal settled to one line takes that line from the others: repeat until none moves.
    for (bool moved = true; moved;) {
        moved = false;
        for (auto refusal = openRefusals.begin(); refusal != openRefusals.end(); ++refusal) {
            std::optional<Pending> row;
            if (resolve(*refusal, mapping, row) == Resolution::open) continue;
            openRefusals.erase(refusal);
            if (row) marked.push_back(std::move(*row));
            moved = true;
            break;
        }
    }
    return marked;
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
        if (row == rows.end() || row->batch || row->refused || !sameTarget(row->target, target, mapping))
            return std::nullopt;
        row->refused = true;
        answeredThrough = std::max(answeredThrough, row->written);
        return *row;
    }
    if (!reliable) return std::nullopt;
    const OpenRefusal open{.target = ircFold(target, mapping),
                           .after = answeredThrough,
                           .through = written,
                           .untrackedThrough = lastUntracked};
    std::optional<Pending> marked;
    if (resolve(open, mapping, marked) == Resolution::settled) return marked;
    // Forgetting a refusal only ever leaves a line unmarked.
    if (openRefusals.size() >= maximumOpenRefusals) openRefusals.pop_front();
    openRefusals.push_back(open);
    return std::nullopt;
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
    if (removed == 0) return;
    reliable = false;
    openRefusals.clear();
}

void OutgoingMessageEchoes::capabilityLost() {
    rows.clear();
    batchLabels.clear();
    openRefusals.clear();
    reliable = false;
}

}  // namespace velkin::model
