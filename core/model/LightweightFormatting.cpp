/*
 * Works out how a message is displayed: quote markers and the backticks around inline code are
 * taken out, code bytes are flagged, and fenced blocks get a code layout. Plain chat with line
 * breaks goes from `presentation` to `multilinePresentation`, which looks for artwork and fenced
 * blocks over all lines and then calls `presentation` on each line to make its row; a line holds
 * no line break, so this nests one level. A single line is marked byte by byte and its runs are
 * rebuilt from the marks. `fence` tests one line and `compatible` a pair of messages.
 */
#include "core/model/LightweightFormatting.h"

#include <chrono>
#include <vector>

#include "core/model/ASCIIArtwork.h"
#include "core/model/IRCFormatting.h"
#include "core/model/TextScan.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

namespace velkin::model::LightweightFormatting {

namespace {

namespace unicode = platform::unicode;
using IRCFormatting::Prepared;
using IRCFormatting::Preformatted;

constexpr std::string_view fenceMarker = "```";
constexpr std::size_t maximumLanguageBytes = 32;
// A block spans at most this many lines, fences included.
constexpr std::size_t maximumBlockLines = 130;

struct QuotePrefix {
    std::int64_t depth = 0;
    std::size_t length = 0;  // bytes of the markers and the space after each group
};

// Groups of one or more ">" each followed by a space or by the end of the text; reading
// stops at the first position that does not begin a complete group.
std::optional<QuotePrefix> quotePrefix(std::string_view text) {
    // For ">> > hi" the first group adds depth 2 and 3 bytes, the second depth 1 and 2 bytes:
    // depth 3, length 5. "> >x" stops before the second marker with depth 1 and length 2, and
    // ">_<" is no quote.
    QuotePrefix prefix;
    std::size_t at = 0;
    while (at < text.size() && text[at] == '>') {
        std::size_t markers = 0;
        std::size_t end = at;
        while (end < text.size() && text[end] == '>') {
            ++markers;
            ++end;
        }
        if (end < text.size()) {
            const auto scalar = textscan::decodeAt(text, end);
            if (!unicode::isSpace(scalar.value)) break;
            end += scalar.length;
        }
        prefix.depth += static_cast<std::int64_t>(markers);
        prefix.length = end - at + prefix.length;
        at = end;
    }
    if (prefix.depth == 0) return std::nullopt;
    return prefix;
}

std::size_t backtickRunEnd(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] == '`') ++at;
    return at;
}

// What becomes of each byte of the visible text.
enum class Mark : unsigned char { shown, hidden, code };

// Marks inline code spans from `from` on: a single backtick, at least one scalar, and the
// next backtick when that is single too. Runs of two or more backticks are never
// delimiters and stay visible. Gives whether any span was found.
bool markCodeSpans(std::string_view text, std::size_t from, std::vector<Mark>& marks) {
    // `marks` must have an entry for every byte of `text`. In "a `b` c" bytes 2 and 4 become
    // hidden and byte 3 code.
    bool found = false;
    std::size_t at = from;
    while (at < text.size()) {
        if (text[at] != '`') {
            ++at;
            continue;
        }
        const std::size_t runEnd = backtickRunEnd(text, at);
        if (runEnd - at >= 2) {
            at = runEnd;
            continue;
        }
        const std::size_t close = text.find('`', at + 1);
        if (close == std::string_view::npos) break;
        const std::size_t closeEnd = backtickRunEnd(text, close);
        if (closeEnd - close >= 2) {
            // A longer run ends the attempt: the opening backtick stays visible and the scan
            // resumes after the run. "`a``b`" yields no span, as the last backtick has no partner.
            at = closeEnd;
            continue;
        }
        marks[at] = Mark::hidden;
        marks[close] = Mark::hidden;
        for (std::size_t i = at + 1; i < close; ++i) marks[i] = Mark::code;
        found = true;
        at = close + 1;
    }
    return found;
}

// The base runs again, without hidden bytes and with the code flag on code bytes. Marks
// cover whole scalars (quote markers and spaces, backticks and what lies between them), so
// cutting at byte positions never splits a scalar.
std::vector<MessageFormattingRun> remark(const std::vector<MessageFormattingRun>& runs,
                                         const std::vector<Mark>& marks) {
    std::vector<MessageFormattingRun> result;
    result.reserve(runs.size() + 2);
    // Offset of the current run in the joined text. The runs laid end to end must be the very text
    // `marks` was made for, or the indexes go astray.
    std::size_t position = 0;
    for (const auto& run : runs) {
        const std::string_view text = run.text;
        std::size_t start = 0;
        while (start < text.size()) {
            // Cuts stay within a run, so a code span that crosses a change of style becomes
            // several pieces, each with its own style.
            const Mark mark = marks[position + start];
            std::size_t end = start + 1;
            while (end < text.size() && marks[position + end] == mark) ++end;
            if (mark != Mark::hidden)
                appendRun(result, text.substr(start, end - start), run.style, mark == Mark::code);
            start = end;
        }
        position += text.size();
    }
    return result;
}

MessageFormatting baseFormatting(const ChatMessage& message) {
    if (message.formatting) return *message.formatting;
    // With a prepared parse a formatting always comes back.
    return IRCFormatting::parse(message.text, Preformatted::no, Prepared::yes).value_or(MessageFormatting{});
}

std::optional<MessageFormatting> multilinePresentation(const ChatMessage& message);

bool isPlainChat(const ChatMessage& message) {
    // A leading 0x01 marks a CTCP message such as an action, so its text is not read as chat.
    return !message.activity && message.kind == MessageKind::plain && !message.text.starts_with('\x01');
}

}  // namespace

std::optional<MessageFormatting> presentation(const ChatMessage& message,
                                              const std::optional<MessageCodeBlock>& codeBlock) {
    if (message.text.find('\n') != std::string::npos && isPlainChat(message)) return multilinePresentation(message);

    if (codeBlock) {
        // Plain text and runs stay as they are, so a fence line still shows its backticks.
        MessageFormatting formatting = baseFormatting(message);
        formatting.layout = MessageFormatting::Layout::code;
        formatting.codeBlock = codeBlock;
        // A stored formatting may carry a quote depth or rows, which would contradict the code
        // layout.
        formatting.quoteDepth.reset();
        formatting.rows.reset();
        return formatting;
    }

    if (message.formatting && message.formatting->layout == MessageFormatting::Layout::preformatted)
        return message.formatting;

    const std::string_view examined = message.formatting ? message.formatting->plainText : message.text;
    // Without a leading ">" or a backtick there is nothing to mark, so the stored formatting,
    // possibly none, goes back before anything is copied.
    if (!examined.starts_with('>') && examined.find('`') == std::string_view::npos) return message.formatting;

    const MessageFormatting base = baseFormatting(message);
    const std::string_view text = base.plainText;
    std::vector<Mark> marks(text.size(), Mark::shown);
    const auto prefix = quotePrefix(text);
    const std::size_t prefixLength = prefix ? prefix->length : 0;
    for (std::size_t i = 0; i < prefixLength; ++i) marks[i] = Mark::hidden;
    const bool anyCode = markCodeSpans(text, prefixLength, marks);
    if (!prefix && !anyCode) return message.formatting;

    // Starts empty, so no other field of `base` carries over. The plain text is joined from the
    // new runs so that both agree: "> `x` y" becomes "x y" at quote depth 1.
    MessageFormatting formatting;
    formatting.runs = remark(base.runs, marks);
    formatting.plainText.reserve(text.size());
    for (const auto& run : formatting.runs) formatting.plainText += run.text;
    if (prefix) {
        formatting.layout = MessageFormatting::Layout::quote;
        formatting.quoteDepth = prefix->depth;
    }
    return formatting;
}

std::optional<std::string> fence(std::string_view line) {
    // An empty string means a fence without a language, nothing means no fence. "```c++" gives
    // "c++"; "````" and "``` c" fail because a backtick and a space are not allowed in the name.
    if (!line.starts_with(fenceMarker)) return std::nullopt;
    const std::string_view language = line.substr(fenceMarker.size());
    if (language.size() > maximumLanguageBytes) return std::nullopt;
    for (char c : language) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             std::string_view("_+-.#").find(c) != std::string_view::npos;
        if (!allowed) return std::nullopt;
    }
    return std::string(language);
}

bool compatible(const ChatMessage& earlier, const ChatMessage& later) {
    if (!isPlainChat(earlier) || !isPlainChat(later)) return false;
    if (earlier.outgoing != later.outgoing) return false;
    if (earlier.sender != later.sender && !unicode::canonicallyEqual(earlier.sender, later.sender)) return false;
    const auto from = platform::parseMessageTime(earlier.time);
    const auto to = platform::parseMessageTime(later.time);
    if (!from || !to) return false;
    // Order matters: a `later` that is in fact earlier gives a negative gap and fails. Both ends
    // count, so gaps of 0 and 5 seconds pass.
    const auto gap = *to - *from;
    return gap >= std::chrono::seconds(0) && gap <= std::chrono::seconds(5);
}

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
    // Empty lines are kept, so n line breaks give n + 1 lines, and a text ending in a break has an
    // empty last line. The views point into `text`.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The fenced code blocks among the lines; lines inside a block are never read as fences.
std::vector<std::optional<MessageCodeBlock>> codeBlocks(const std::vector<std::string_view>& lines) {
    std::vector<std::optional<MessageCodeBlock>> blocks(lines.size());
    std::size_t i = 0;
    while (i < lines.size()) {
        const auto language = fence(lines[i]);
        // Zero means no closing fence; it cannot be a real one, since the search starts at `i +
        // 1`.
        std::size_t close = 0;
        if (language) {
            // With the opening fence at index 0 the closing one may stand at 129 at the latest,
            // leaving 128 lines between.
            const std::size_t limit = std::min(lines.size(), i + maximumBlockLines);
            for (std::size_t j = i + 1; j < limit; ++j) {
                // A closing fence is the bare marker; "```cpp" inside a block is body text.
                if (lines[j] == fenceMarker) {
                    close = j;
                    break;
                }
            }
        }
        if (close == 0) {
            // An unclosed fence is passed over alone, so the lines after it can still open a
            // block.
            ++i;
            continue;
        }
        const auto id = static_cast<std::int64_t>(i + 1);
        std::optional<std::string> name;
        if (!language->empty()) name = *language;
        for (std::size_t k = i; k <= close; ++k) {
            const auto part = k == i ? MessageCodeBlock::Part::start
                              : k == close ? MessageCodeBlock::Part::end
                                           : MessageCodeBlock::Part::body;
            blocks[k] = MessageCodeBlock{id, part, name};
        }
        i = close + 1;
    }
    return blocks;
}

std::optional<MessageFormatting> multilinePresentation(const ChatMessage& message) {
    const auto lines = splitLines(message.text);
    std::vector<ChatMessage> lineMessages;
    lineMessages.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ChatMessage line;
        // Numbers local to this message, counted from 1; `art` is searched for them below to tell
        // which lines are drawn.
        line.id = static_cast<std::int64_t>(i + 1);
        line.sender = message.sender;
        line.time = message.time;
        line.outgoing = message.outgoing;
        line.delivery = message.delivery;
        line.text = std::string(lines[i]);
        line.formatting = IRCFormatting::parse(lines[i], Preformatted::no, Prepared::no);
        lineMessages.push_back(std::move(line));
    }
    const auto art = ASCIIArtwork::promotedIDs(lineMessages);
    const auto blocks = codeBlocks(lines);

    std::vector<MessageFormatting> rows;
    rows.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ChatMessage& line = lineMessages[i];
        // A fenced block wins over artwork, so its lines are not turned into drawings.
        const bool drawn = !blocks[i] && art.contains(line.id);
        auto row = presentation(drawn ? line.presentedAsArtwork() : line, blocks[i]);
        // `presentation` may give nothing for an unadorned line; a row is still needed so that
        // rows and lines keep the same index.
        if (!row) row = IRCFormatting::parse(lines[i], Preformatted::no, Prepared::yes);
        rows.push_back(std::move(row).value_or(MessageFormatting{}));
    }

    MessageFormatting outer;
    // The outer text and runs cover the whole message with quote markers and backticks left in;
    // those are taken out just in the rows.
    const MessageFormatting whole = baseFormatting(message);
    outer.plainText = whole.plainText;
    outer.runs = whole.runs;
    outer.rows = std::move(rows);
    return outer;
}

}  // namespace

}  // namespace velkin::model::LightweightFormatting
