/*
 * Turns a long text into IRC multiline batches in two stages. `prepare` cuts the text at line
 * breaks into as few chunks as the server's limits allow, and `make` turns one chunk into its
 * opening line, message lines and closing line, each with a pacing weight. Both measure with the
 * same fragment budget, and `prepare` runs `make` on every chunk, so what it returns has already
 * passed those checks. The reply is applied to each chunk, so its prefix is counted at every
 * possible chunk start.
 */
#include "core/ircext/IRCMultilinePlan.h"

#include <algorithm>
#include <cmath>

#include "core/model/IRCMessage.h"
#include "core/platform/Unicode.h"

namespace velkin::ircext {

namespace {

constexpr std::size_t smallestBudget = 4;  // one Unicode scalar takes up to 4 bytes
constexpr std::size_t longestInfoString = 32;
constexpr std::size_t fenceReach = 129;  // lines after the opening fence
constexpr int impossible = 257;          // more chunks than a preview may hold
constexpr const char* previewReference = "00000000-0000-0000-0000-000000000000";
constexpr const char* previewLabel = "preflight";

// Reads the length from the lead byte alone. A stray continuation byte counts as one byte, so a
// caller still advances on malformed text.
std::size_t scalarBytes(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Continuation bytes add nothing, and a four-byte sequence counts as two units, its surrogate
// pair.
std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    return units;
}

// Yields at least one line: empty text gives one empty line, and "a\n" gives "a" and "". The views
// point into `text`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto lf = text.find('\n');
        lines.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) return lines;
        text.remove_prefix(lf + 1);
    }
}

bool blank(std::string_view line) { return platform::unicode::trimWhitespace(line).empty(); }

// A bare "```" also opens a fence, while a space in the info string, as in "``` cpp", disqualifies
// the line.
bool opensFence(std::string_view line) {
    if (!line.starts_with("```")) return false;
    const std::string_view info = line.substr(3);
    if (info.size() > longestInfoString) return false;
    return std::ranges::all_of(info, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
               c == '-' || c == '.' || c == '#';
    });
}

std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

Status IRCMultilinePlan::validateText(std::string_view text) {
    const APIError refused{400, "Multiline messages must contain text, without NUL or carriage returns, up to 64 KiB."};
    if (text.empty() || text.size() > maximumTextBytes) return refused;
    if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) return refused;
    if (blank(text)) return refused;
    return {};
}

Result<std::size_t> IRCMultilinePlan::fragmentBudget(std::string_view target,
                                                     const std::optional<std::string>& sourcePrefix) {
    // The server prefixes every relayed line with our source; tags have their own budget.
    const std::size_t prefix = sourcePrefix ? sourcePrefix->size() + 2 : unknownSourceBytes;
    // The 2 stands for the space and colon before the text; in the prefix above it is the leading
    // colon and the space after the source.
    const std::size_t command = std::string_view("PRIVMSG ").size() + target.size() + 2;
    // Compared as a sum because the subtraction below is unsigned and would wrap. Passing also
    // means that the budget holds any single scalar, which `fragments` relies on.
    if (command + prefix + smallestBudget > model::IRCMessage::maximumLineBytes)
        return APIError{400, "The message target leaves no room for message text."};
    return model::IRCMessage::maximumLineBytes - command - prefix;
}

// The flag marks a fragment that continues the one before it without a line break. With a budget
// of 4, "abcdef\n\nx" gives "abcd" false, "ef" true, "" false and "x" false. An empty line still
// costs one fragment.
std::vector<std::pair<std::string, bool>> IRCMultilinePlan::fragments(std::string_view text, std::size_t budget) {
    std::vector<std::pair<std::string, bool>> result;
    for (std::string_view line : splitLines(text)) {
        if (line.empty()) {
            result.emplace_back("", false);
            continue;
        }
        std::string current;
        bool continues = false;
        for (std::size_t at = 0; at < line.size();) {
            // The minimum keeps a sequence cut short at the end of the line from reaching past it.
            const std::size_t n = std::min(scalarBytes(static_cast<unsigned char>(line[at])), line.size() - at);
            if (current.size() + n > budget) {
                result.emplace_back(std::move(current), continues);
                // A moved-from string has no specified content, so it is emptied before reuse.
                current.clear();
                continues = true;
            }
            current.append(line.substr(at, n));
            at += n;
        }
        result.emplace_back(std::move(current), continues);
    }
    return result;
}

Result<IRCMultilinePlan> IRCMultilinePlan::make(const Request& request, std::string_view reference,
                                                const std::optional<std::string>& label) {
    TRY(validateText(request.text));
    auto prepared = TRY(model::MessageReplies::prepare(request.text, request.reply, request.supportsTags));
    const auto& limits = request.limits;
    // The body is measured with the reply's text in it, not just what the user typed.
    if (std::int64_t(prepared.body.size()) > limits.maxBytes)
        return APIError{400, "This server allows at most " + std::to_string(limits.maxBytes) +
                                 " bytes in one multiline message. Shorten the message before sending."};
    auto budget = TRY(fragmentBudget(request.target, request.sourcePrefix));
    auto pieces = fragments(prepared.body, budget);
    if (std::int64_t(pieces.size()) > limits.maxLines)
        return APIError{400, "This server allows at most " + std::to_string(limits.maxLines) +
                                 " IRC lines in one multiline message. Shorten the message before sending."};

    // Label and reply share the opening line's one tag section.
    std::string tags = prepared.tags;
    // The label takes over the "@" of the existing section: label "a" and tags "@x=1 " become
    // "@label=a;x=1 ". The trailing space survives and separates the tags from the command.
    if (label) tags = tags.empty() ? "@label=" + *label + " " : "@label=" + *label + ";" + tags.substr(1);
    if (tags.size() > maximumTagBytes) return APIError{400, "The message tags are too long."};

    const std::string target(request.target);
    const std::string ref(reference);
    IRCMultilinePlan plan;
    plan.body = std::move(prepared.body);
    plan.lines.push_back(tags + "BATCH +" + ref + " draft/multiline " + target);
    plan.pacing.push_back(1.0);
    for (auto& [fragment, continues] : pieces) {
        const std::string command = "PRIVMSG " + target + " :" + fragment;
        plan.lines.push_back("@batch=" + ref + (continues ? ";draft/multiline-concat " : " ") + command);
        // The weight follows the command without its tags, and the floor keeps short lines from
        // costing almost nothing. `pacing` gets one entry for each entry in `lines`, in the same
        // order.
        const double share = double(command.size()) / double(model::IRCMessage::maximumLineBytes);
        plan.pacing.push_back(std::max(share, smallestWeight));
    }
    plan.lines.push_back("BATCH -" + ref);
    plan.pacing.push_back(1.0);
    return plan;
}

std::int64_t IRCMultilinePlan::pauseMilliseconds(double weight) {
    // Rounded up, so a pause is not shorter than its weight asks for.
    return std::int64_t(std::ceil(weight * double(pacingUnitMilliseconds)));
}

Result<std::vector<IRCMultilinePlan::Chunk>> IRCMultilinePlan::prepare(const Request& request) {
    TRY(validateText(request.text));
    auto budget = TRY(fragmentBudget(request.target, request.sourcePrefix));
    // Preparing an empty text leaves in the body only what the reply adds.
    auto replyPrefix = TRY(model::MessageReplies::prepare("", request.reply, request.supportsTags));
    const std::string& prefix = replyPrefix.body;
    const auto maxBytes = request.limits.maxBytes;
    const auto maxLines = request.limits.maxLines;

    const auto lines = splitLines(request.text);
    const std::size_t t = lines.size();
    std::vector<std::int64_t> size(t), count(t), firstCount(t);
    std::vector<bool> blankLine(t);
    for (std::size_t i = 0; i < t; ++i) {
        size[i] = std::int64_t(lines[i].size());
        blankLine[i] = blank(lines[i]);
        count[i] = std::int64_t(fragments(lines[i], budget).size());
        // Any line may turn out to start a chunk, so each is also measured with the prefix in
        // front.
        firstCount[i] =
            prefix.empty() ? count[i] : std::int64_t(fragments(prefix + std::string(lines[i]), budget).size());
        // Past this check every line fits a chunk alone, so the planning below fails only over
        // blank lines, protected fences or the number of chunks.
        if (std::int64_t(prefix.size()) + size[i] > maxBytes || firstCount[i] > maxLines)
            return APIError{400, "Line " + std::to_string(i + 1) +
                                     " is too large for this server's multiline limit. Shorten that line before "
                                     "sending; it will not be split across messages."};
    }

    // A fenced code block that fits one chunk is never cut: the ends inside it are protected.
    std::vector<bool> protectedEnd(t + 1, false);
    bool anyProtected = false;
    for (std::size_t i = 0; i < t;) {
        if (!opensFence(lines[i])) {
            ++i;
            continue;
        }
        std::size_t close = i + 1;
        while (close < t && close <= i + fenceReach && lines[close] != "```") ++close;
        // A fence not closed within reach is treated as ordinary text, and the search resumes on
        // the next line.
        if (close >= t || close > i + fenceReach) {
            ++i;
            continue;
        }
        // The second term counts the line breaks between the block's lines. The prefix is included
        // because the block may have to start a chunk.
        std::int64_t blockBytes = std::int64_t(prefix.size()) + std::int64_t(close - i);
        std::int64_t blockLines = firstCount[i];
        for (std::size_t k = i; k <= close; ++k) blockBytes += size[k];
        for (std::size_t k = i + 1; k <= close; ++k) blockLines += count[k];
        if (blockBytes <= maxBytes && blockLines <= maxLines) {
            for (std::size_t e = i + 1; e <= close; ++e) protectedEnd[e] = true;
            anyProtected = true;
        }
        // Continues after the closing fence, even for a block too large to protect, because that
        // line would otherwise pass as a new opening.
        i = close + 1;
    }

    // `best[s]` is the fewest chunks that cover line s to the end, and `chosenEnd[s]` is where the
    // first of them stops, exclusive.
    std::vector<int> best(t + 1, impossible);
    std::vector<std::size_t> chosenEnd(t + 1, t);
    auto plan = [&](bool honourFences) {
        std::ranges::fill(best, impossible);
        best[t] = 0;
        // Runs backwards because each start needs the finished results of all later starts.
        for (std::size_t s = t; s-- > 0;) {
            std::int64_t bytes = std::int64_t(prefix.size());
            std::int64_t fragmentLines = 0;
            bool onlyBlank = true;
            for (std::size_t e = s; e < t && std::int64_t(e - s) < maxLines; ++e) {
                bytes += size[e] + (e > s ? 1 : 0);
                fragmentLines += e == s ? firstCount[e] : count[e];
                if (bytes > maxBytes || fragmentLines > maxLines) break;
                onlyBlank = onlyBlank && blankLine[e];
                // A chunk may not stop here, but it may grow: leading blank lines are carried
                // along until a line with text joins them.
                if (onlyBlank || (honourFences && protectedEnd[e + 1])) continue;
                // The longest chunk wins among those giving the same count.
                if (best[e + 1] <= impossible - 2 && best[e + 1] + 1 <= best[s]) {
                    // With 5 bytes allowed, no prefix and lines "aa", "bb", "cc", cutting after
                    // the first or second line both give two chunks. The tie goes to the later
                    // cut, so "aa\nbb" is sent first.
                    best[s] = best[e + 1] + 1;
                    chosenEnd[s] = e + 1;
                }
            }
        }
    };
    plan(true);
    // Keeping fences whole is a preference: if no plan exists with it, all protection is dropped
    // at once.
    if (best[0] >= impossible && anyProtected) plan(false);
    if (best[0] >= impossible)
        return APIError{400,
                        "This paste cannot fit into 256 valid multiline messages without splitting a line or "
                        "sending a message containing only blank lines. Shorten the paste or its blank-line runs."};

    std::vector<Chunk> chunks;
    std::int64_t offset = 0;
    for (std::size_t s = 0; s < t;) {
        const std::size_t end = chosenEnd[s];
        Chunk chunk{joined(lines, s, end), 0};
        Request piece = request;
        piece.text = chunk.text;
        // The built lines are discarded; only a refusal matters, such as tags that are too long,
        // and it fails the whole request before any chunk is returned.
        TRY(make(piece, previewReference, std::string(previewLabel)));
        // Offsets count UTF-16 units of the original text, without the reply prefix. The line
        // break after a chunk belongs to its end though not to its text: "aa\nbb\ncc" cut after
        // "bb" gives ends 6 and 8.
        for (std::size_t k = s; k < end; ++k) offset += std::int64_t(utf16Length(lines[k])) + (k + 1 < t ? 1 : 0);
        chunk.end = offset;
        chunks.push_back(std::move(chunk));
        s = end;
    }
    return chunks;
}

}  // namespace velkin::ircext
