#pragma once
// How a device draws one chat line: the visible text without formatting codes, that text
// cut into styled runs, an optional layout hint, the line's place in a fenced code block,
// its quote depth, and for a text of several lines one presentation per line.
//
// Plain immutable values built by the formatting producers (IRC codes, lightweight markup,
// code-block presentation). They are only ever written as JSON, never read back: a chat
// message read from JSON recomputes its formatting from its text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::platform::json {
class Writer;
}

namespace velkin::model {

struct MessageTextStyle {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    bool monospace = false;
    bool reverse = false;             // foreground and background swapped
    std::optional<std::string> foreground;  // "#" and six upper-case hexadecimal digits
    std::optional<std::string> background;

    bool operator==(const MessageTextStyle&) const = default;
};

struct MessageFormattingRun {
    std::string text;  // never empty in a run the system builds
    MessageTextStyle style;
    bool code = false;  // inside an inline code span

    bool operator==(const MessageFormattingRun& other) const;
};

struct MessageCodeBlock {
    enum class Part { start, body, end };

    // The message id of the message holding the opening fence, or, inside the rows of
    // one multi-line message, the 1-based number of the line holding it.
    std::int64_t id = 0;
    Part part = Part::start;
    std::optional<std::string> language;  // absent when the fence names none

    bool operator==(const MessageCodeBlock& other) const;
};

std::string_view toString(MessageCodeBlock::Part part);  // "start", "body", "end"

struct MessageFormatting {
    enum class Layout { preformatted, quote, code };

    std::string plainText;  // equals the concatenation of the runs' texts
    std::vector<MessageFormattingRun> runs;
    std::optional<Layout> layout;            // absent for ordinary proportional text
    std::optional<MessageCodeBlock> codeBlock;  // only with layout code
    std::optional<std::int64_t> quoteDepth;  // only with layout quote; at least 1
    // One presentation per line of a text with several lines; only on the outer value,
    // whose plainText and runs then cover the whole text, line feeds included.
    std::optional<std::vector<MessageFormatting>> rows;

    // Texts compare by canonical equivalence, everything else by value.
    bool operator==(const MessageFormatting& other) const;

    // The one JSON form devices read; keys in a fixed order, absent parts left out.
    void write(platform::json::Writer& out) const;
};

std::string_view toString(MessageFormatting::Layout layout);  // "preformatted", "quote", "code"

// The one rule by which every producer adds text to a run list: empty text adds nothing,
// text in the last run's style and code flag extends that run, anything else starts a new
// run. The result is therefore the same however the text is fed in.
void appendRun(std::vector<MessageFormattingRun>& runs, std::string_view text,
               const MessageTextStyle& style, bool code = false);

}  // namespace velkin::model
