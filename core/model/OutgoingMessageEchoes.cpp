#include "core/model/OutgoingMessageEchoes.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "core/model/IRCFormatting.h"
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
    std::vector<Pending> evicted;
    while (rows.size() >= maximumPending) {
        evicted.push_back(std::move(rows.front()));
        rows.pop_front();
    }
    forget(evicted, now);
    Pending row;
    row.token = platform::UUID::random();
    row.messageId = messageId;
    row.scope = std::move(scope);
    row.target = std::move(target);
    row.body = std::move(body);
    if (labels == Labels::enabled) row.label = row.token.lowercase();
    const platform::Duration wait = shape == Shape::batch ? platform::Duration(batchWait) : platform::Duration(lineWait);
    row.deadline = after(now, wait);
    row.claim = after(now, std::max(wait, platform::Duration(answerWait)));
    row.batch = shape == Shape::batch;
    rows.push_back(std::move(row));
    const Pending& added = rows.back();
    if (!added.batch)
        append(Line{.row = added.token, .target = added.target, .body = added.body,
                    .plain = IRCFormatting::plainText(added.body), .label = added.label, .claim = added.claim},
               now);
    return rows.back();
}

void OutgoingMessageEchoes::batchClosing(const platform::UUID& token, platform::MonoTime now) {
    auto row = rowOf(token);
    if (row == rows.end() || lineOf(token)) return;
    // The server answers the batch from its closing line on.
    row->claim = std::max(row->claim, after(now, answerWait));
    append(Line{.row = row->token, .target = row->target, .body = row->body,
                .plain = IRCFormatting::plainText(row->body), .label = row->label, .claim = row->claim},
           now);
}

void OutgoingMessageEchoes::untrackedLineWritten(Untracked kind, platform::MonoTime now) {
    append(Line{.claim = after(now, answerWait), .echoable = kind == Untracked::typed}, now);
}

void OutgoingMessageEchoes::append(Line line, platform::MonoTime now) {
    if (!reliable) return;
    // Lines that can no longer be answered leave once what they were is settled.
    if (!lines.empty() && lines.front().claim <= now) drop(agreement(), now);
    // A window this long holds a doubt from long ago; the order can no longer be followed.
    if (lines.size() >= maximumWindow) return unreliable();
    line.order = ++written;
    lines.push_back(std::move(line));
}

std::optional<std::size_t> OutgoingMessageEchoes::lineOf(const platform::UUID& token) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].row == token) return i;
    return std::nullopt;
}

std::deque<OutgoingMessageEchoes::Pending>::iterator OutgoingMessageEchoes::rowOf(const platform::UUID& token) {
    return std::ranges::find(rows, token, &Pending::token);
}

std::pair<std::deque<OutgoingMessageEchoes::Pending>*, std::deque<OutgoingMessageEchoes::Pending>::iterator>
OutgoingMessageEchoes::liveRow(const platform::UUID& token) {
    if (auto row = rowOf(token); row != rows.end()) return {&rows, row};
    if (auto row = std::ranges::find(lapsedRows, token, &Pending::token); row != lapsedRows.end())
        return {&lapsedRows, row};
    return {nullptr, rows.end()};
}

std::pair<std::deque<OutgoingMessageEchoes::Pending>*, std::deque<OutgoingMessageEchoes::Pending>::iterator>
OutgoingMessageEchoes::labelled(const std::string& requestLabel) {
    if (auto row = std::ranges::find(rows, requestLabel, &Pending::label); row != rows.end()) return {&rows, row};
    if (auto row = std::ranges::find(lapsedRows, requestLabel, &Pending::label); row != lapsedRows.end())
        return {&lapsedRows, row};
    return {nullptr, rows.end()};
}

void OutgoingMessageEchoes::unreliable() {
    reliable = false;
    lines.clear();
    answers.clear();
    // Only a label can still tie a late answer to a lapsed row.
    std::erase_if(lapsedRows, [](const Pending& row) { return !row.label; });
}

void OutgoingMessageEchoes::expire(platform::MonoTime now) {
    std::erase_if(refusedRows, [&](const Pending& row) { return row.claim <= now; });
    // A line past its deadline may still take a late answer: its row lapses, and stays while its
    // label can still tie one to it, or its line is in the window, where later answers may yet
    // prove what an answer within its claim was.
    const auto tied = [&](const Pending& row) {
        return row.claim > now ? row.label || lineOf(row.token) : after(row.claim, answerWait) > now && lineOf(row.token);
    };
    std::erase_if(lapsedRows, [&](const Pending& row) { return row.claim <= now && !tied(row); });
    for (auto row = rows.begin(); row != rows.end();) {
        if (row->deadline > now) {
            ++row;
            continue;
        }
        if (tied(*row)) lapsedRows.push_back(std::move(*row));
        row = rows.erase(row);
    }
    std::vector<Pending> evicted;
    while (lapsedRows.size() > maximumPending) {
        evicted.push_back(std::move(lapsedRows.front()));
        lapsedRows.pop_front();
    }
    forget(evicted, now);
}

void OutgoingMessageEchoes::forget(const std::vector<Pending>& gone, platform::MonoTime now) {
    // A row whose line no later answer can be (answered, or passed over) leaves no doubt; its
    // line stays in the window for the order. A batch whose closing line never went out was
    // never answered.
    std::optional<Agreement> agreed;
    for (const auto& row : gone) {
        auto line = lineOf(row.token);
        if (!line) continue;
        if (!agreed) agreed = agreement();
        if (agreed->open[*line] && lines[*line].claim > now) return unreliable();
    }
}

void OutgoingMessageEchoes::cancel(const platform::UUID& token) {
    auto row = rowOf(token);
    if (row == rows.end()) return;
    // A line whose write failed may have gone out in part, and its answer may still come.
    if (lineOf(token)) unreliable();
    rows.erase(row);
}

void OutgoingMessageEchoes::capabilityLost() {
    rows.clear();
    lapsedRows.clear();
    refusedRows.clear();
    batchLabels.clear();
    late.clear();
    unreliable();
}

OutgoingMessageEchoes::Agreement OutgoingMessageEchoes::agreement() const {
    const std::size_t m = lines.size();
    const std::size_t n = answers.size();
    Agreement agreed;
    agreed.echo.assign(m, false);
    agreed.refusal.assign(m, false);
    agreed.unanswered.assign(m, n == 0);
    agreed.open.assign(m, n == 0);
    agreed.newest.assign(m, false);
    agreed.lowest.assign(n, m);
    agreed.highest.assign(n, 0);
    agreed.may.assign(n * m, false);
    if (n == 0) {
        agreed.consistent = true;
        return agreed;
    }
    if (m == 0) return agreed;

    std::vector<std::string> folded(m);
    for (std::size_t j = 0; j < m; ++j)
        if (lines[j].row) folded[j] = ircFold(lines[j].target, mapping);
    const auto compatible = [&](std::size_t i, std::size_t j) {
        const Answer& a = answers[i];
        const Line& line = lines[j];
        if (line.order > a.through || a.at >= line.claim) return false;
        if (a.label) return line.label == a.label;
        if (line.label) return false;
        // A line the table does not hold: its target is not kept.
        if (!line.row) return a.kind == Answer::Kind::refusal || line.echoable;
        if (folded[j] != a.target) return false;
        return a.kind == Answer::Kind::refusal || line.body == a.text || line.plain == a.plain;
    };
    // forward[i][j]: answers 0..i pair in order with lines, answer i with line j; reached[i][j]:
    // the same with answer i at line j or before. backward and later likewise for i..n-1
    // from line j on.
    std::vector<std::uint8_t> forward(n * m), reached(n * m), backward(n * m), later(n * m);
    const auto at = [m](std::size_t i, std::size_t j) { return i * m + j; };
    for (std::size_t i = 0; i < n; ++i) {
        bool any = false;
        for (std::size_t j = 0; j < m; ++j) {
            const bool before = i == 0 || (j > 0 && reached[at(i - 1, j - 1)]);
            forward[at(i, j)] = before && compatible(i, j);
            any = any || forward[at(i, j)];
            reached[at(i, j)] = any;
        }
    }
    agreed.consistent = reached[at(n - 1, m - 1)];
    if (!agreed.consistent) return agreed;
    for (std::size_t i = n; i-- > 0;) {
        bool any = false;
        for (std::size_t j = m; j-- > 0;) {
            const bool after = i + 1 == n || (j + 1 < m && later[at(i + 1, j + 1)]);
            backward[at(i, j)] = after && forward[at(i, j)];
            any = any || backward[at(i, j)];
            later[at(i, j)] = any;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            if (!backward[at(i, j)]) continue;
            agreed.may[at(i, j)] = true;
            (answers[i].kind == Answer::Kind::echo ? agreed.echo : agreed.refusal)[j] = true;
            agreed.lowest[i] = std::min(agreed.lowest[i], j);
            agreed.highest[i] = std::max(agreed.highest[i], j);
        }
    for (std::size_t j = 0; j < m; ++j) {
        agreed.newest[j] = forward[at(n - 1, j)];
        // Unanswered: answers before k below it and answers from k on above it, for some k.
        for (std::size_t k = 0; k <= n && !agreed.unanswered[j]; ++k) {
            const bool below = k == 0 || (j > 0 && reached[at(k - 1, j - 1)]);
            const bool above = k == n || (j + 1 < m && later[at(k, j + 1)]);
            agreed.unanswered[j] = below && above;
        }
        agreed.open[j] = j > 0 && reached[at(n - 1, j - 1)];
    }
    return agreed;
}

OutgoingMessageEchoes::Taken OutgoingMessageEchoes::answer(Answer answer, platform::MonoTime now) {
    answer.through = written;
    answer.at = now;
    const bool echo = answer.kind == Answer::Kind::echo;
    answers.push_back(std::move(answer));
    const Agreement agreed = agreement();
    // An echo only lines the table does not hold can take is some other line's: another
    // session's, or one of ours rewritten past recognition.
    const auto held = [&] {
        for (std::size_t j = 0; j < lines.size(); ++j)
            if (agreed.newest[j] && lines[j].row) return true;
        return false;
    };
    if (!agreed.consistent || (echo && !held())) {
        answers.pop_back();
        return {.placeable = agreed.consistent};
    }
    Echoed settled;
    place(agreed, echo, settled);
    mark(agreed, settled);
    drop(agreed, now);
    return {.settled = std::move(settled), .placeable = true};
}

void OutgoingMessageEchoes::place(const Agreement& agreed, bool newestIsEcho, Echoed& settled) {
    const std::size_t m = lines.size();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        Answer& answer = answers[i];
        if (answer.kind != Answer::Kind::echo || answer.placed) continue;
        // The oldest line the echo can be, once every line it can be is a held line of that text
        // (a line the table does not hold has a text it never knew): later answers only ever
        // rule out later places, so it stays one the echo can be.
        std::optional<std::size_t> oldest;
        bool held = false, twins = true;
        for (std::size_t j = 0; j < m; ++j) {
            if (!agreed.may[i * m + j]) continue;
            if (!oldest) oldest = j;
            held = held || lines[j].row;
            twins = twins && lines[j].row && lines[j].body == lines[*oldest].body;
        }
        if (!held) {
            answer.placed = true;  // only lines the table does not hold are left
            continue;
        }
        if (!twins) continue;  // an exact line and one it is only once stripped: the order may yet tell
        answer.placed = true;
        auto [from, row] = liveRow(*lines[*oldest].row);
        if (!from || row->echoed) continue;
        row->echoed = true;
        if (newestIsEcho && i + 1 == answers.size()) {
            settled.row = *row;
        } else if (answer.echo) {
            if (late.size() >= maximumWindow) late.pop_front();
            late.push_back({*row, std::move(*answer.echo)});
        }
        answer.echo.reset();
    }
}

void OutgoingMessageEchoes::mark(const Agreement& agreed, Echoed& settled) {
    for (std::size_t j = 0; j < lines.size(); ++j) {
        if (!lines[j].row || !agreed.refusal[j] || agreed.echo[j] || agreed.unanswered[j]) continue;
        auto [from, row] = liveRow(*lines[j].row);
        if (!from) continue;
        row->refused = true;
        settled.refused.push_back(*row);
        refusedRows.push_back(std::move(*row));
        from->erase(row);
        if (refusedRows.size() > maximumPending) refusedRows.pop_front();
    }
}

void OutgoingMessageEchoes::drop(const Agreement& agreed, platform::MonoTime now) {
    const std::size_t m = lines.size();
    const std::size_t n = answers.size();
    // Lines before `cut` are settled when no later answer can be theirs, and the window's
    // answers split at it: those before it all paired below it, the rest above.
    std::size_t cut = 0;
    while (cut < m && !(agreed.open[cut] && lines[cut].claim > now)) ++cut;
    std::size_t taken = n;
    for (;; --cut) {
        while (taken > 0 && agreed.highest[taken - 1] >= cut) --taken;
        if (taken == n || agreed.lowest[taken] >= cut) break;
        if (cut == 0) break;
    }
    if (cut == 0) return;
    // A labelled line passed over still waits for its label, as the order says nothing of it.
    for (std::size_t j = 0; j < cut; ++j) {
        if (!lines[j].row) continue;
        const auto settledRow = [&](const Pending& row) {
            return row.token == *lines[j].row && (row.echoed || !row.label);
        };
        std::erase_if(rows, settledRow);
        std::erase_if(lapsedRows, settledRow);
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
    answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(taken));
}

OutgoingMessageEchoes::Echoed OutgoingMessageEchoes::match(const IRCMessage& line, IRCCaseMapping caseMapping,
                                                           platform::MonoTime now) {
    mapping = caseMapping;
    expire(now);
    if (line.parameters.size() < 2) return {};
    const std::string& target = line.parameters[0];
    const std::string& text = line.parameters[1];
    if (auto requestLabel = label(line)) {
        auto [from, row] = labelled(*requestLabel);
        if (!from) {
            if (auto back = takeBack(line, requestLabel)) return {std::move(back), {}};
            unreliable();
            return {};
        }
        // The body is not compared: servers may rewrite the text they echo.
        if (!sameTarget(row->target, target, mapping)) {
            unreliable();
            return {};
        }
        if (row->echoed) return {};
        if (reliable && lineOf(row->token)) {
            auto taken = answer({.kind = Answer::Kind::echo, .target = ircFold(target, mapping), .text = text,
                                 .label = requestLabel},
                                now);
            if (taken.settled) return std::move(*taken.settled);
            // Certain, where what the order showed is not: the order was misread.
            unreliable();
            std::tie(from, row) = labelled(*requestLabel);
            if (!from) return {};
        }
        Pending taken = std::move(*row);
        from->erase(row);
        taken.echoed = true;
        return {std::move(taken), {}};
    }
    // An echo replayed inside a batch (history playback) is no answer: it is left out.
    if (!reliable || findTag(line, "batch")) return {};
    auto taken = answer({.kind = Answer::Kind::echo, .target = ircFold(target, mapping), .text = text,
                         .plain = IRCFormatting::plainText(text), .echo = line},
                        now);
    if (taken.settled) return std::move(*taken.settled);
    // Left out. Where no match takes it at all, it may be a refused line's echo after all,
    // which takes the mark back (the refusal was about something else). One that left the
    // window was answered in its place either way and the order holds; one still in it was
    // misread.
    if (taken.placeable) return {};
    auto back = takeBack(line, std::nullopt);
    if (back && lineOf(back->token)) unreliable();
    return {std::move(back), {}};
}

std::optional<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::takeBack(
    const IRCMessage& line, const std::optional<std::string>& requestLabel) {
    auto row = std::ranges::find_if(refusedRows, [&](const Pending& p) {
        if (!sameTarget(p.target, line.parameters[0], mapping)) return false;
        if (requestLabel) return p.label == requestLabel;
        const std::string& text = line.parameters[1];
        return !p.label && (p.body == text || IRCFormatting::plainText(p.body) == IRCFormatting::plainText(text));
    });
    if (row == refusedRows.end()) return std::nullopt;
    Pending taken = std::move(*row);
    refusedRows.erase(row);
    taken.echoed = true;
    return taken;
}

std::vector<OutgoingMessageEchoes::Pending> OutgoingMessageEchoes::refused(const IRCMessage& refusal,
                                                                          std::string_view target,
                                                                          IRCCaseMapping caseMapping,
                                                                          platform::MonoTime now) {
    mapping = caseMapping;
    expire(now);
    // A refusal of something else (a typed line, a message action) says nothing of ours.
    if (auto requestLabel = label(refusal)) {
        auto [from, row] = labelled(*requestLabel);
        if (!from || row->batch || !sameTarget(row->target, target, mapping)) return {};
        if (reliable && lineOf(row->token)) {
            auto taken = answer({.kind = Answer::Kind::refusal, .target = ircFold(target, mapping),
                                 .label = requestLabel},
                                now);
            if (taken.settled) return std::move(taken.settled->refused);
            unreliable();
            std::tie(from, row) = labelled(*requestLabel);
            if (!from) return {};
        }
        Pending taken = std::move(*row);
        from->erase(row);
        taken.refused = true;
        refusedRows.push_back(taken);
        if (refusedRows.size() > maximumPending) refusedRows.pop_front();
        return {std::move(taken)};
    }
    if (!reliable) return {};
    auto taken = answer({.kind = Answer::Kind::refusal, .target = ircFold(target, mapping)}, now);
    if (!taken.settled) return {};
    return std::move(taken.settled->refused);
}

std::vector<OutgoingMessageEchoes::Late> OutgoingMessageEchoes::placedLater() {
    std::vector<Late> placed(std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
    late.clear();
    return placed;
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

}  // namespace velkin::model
