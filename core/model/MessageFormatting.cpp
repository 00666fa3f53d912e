/*
 * Compares formatting values, writes them as the JSON devices read, and merges text into styled
 * runs. Producers call appendRun repeatedly to build a run list; write later turns the finished
 * value into one object, using writeRun for each run and calling itself for each row. The order of
 * the writer calls is the order of the keys, so moving a call changes the output.
 */
#include "core/model/MessageFormatting.h"

#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

// The loop variable is unsigned because plain char may be signed, and a byte such as 0xC3 would
// then be negative and pass as ASCII.
bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Texts compare by canonical equivalence; identical bytes, the common case, need no ICU.
// Even an ASCII text can equal a non-ASCII one (KELVIN SIGN decomposes to "K"), so only
// two ASCII texts with different bytes are known to differ without normalising.
bool equalTexts(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    return platform::unicode::canonicallyEqual(a, b);
}

// After the first check both are present or both absent, so testing a alone is enough before
// dereferencing either.
bool equalLanguages(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equalTexts(*a, *b);
}

void writeRun(platform::json::Writer& out, const MessageFormattingRun& run) {
    out.beginObject();
    out.key("text");
    out.string(run.text);
    const auto& style = run.style;
    out.flag("bold", style.bold);
    out.flag("italic", style.italic);
    out.flag("underline", style.underline);
    out.flag("strikethrough", style.strikethrough);
    out.flag("monospace", style.monospace);
    out.flag("reverse", style.reverse);
    // Devices expect "code" before the colours.
    out.flag("code", run.code);
    out.optional("foreground", style.foreground);
    out.optional("background", style.background);
    out.endObject();
}

}  // namespace

// The style uses its defaulted equality, so colours are compared byte by byte and not by canonical
// equivalence.
bool MessageFormattingRun::operator==(const MessageFormattingRun& other) const {
    return code == other.code && style == other.style && equalTexts(text, other.text);
}

bool MessageCodeBlock::operator==(const MessageCodeBlock& other) const {
    return id == other.id && part == other.part && equalLanguages(language, other.language);
}

// Comparing rows comes back to this operator for each line. The plain text is left until last,
// since it may need normalising.
bool MessageFormatting::operator==(const MessageFormatting& other) const {
    return layout == other.layout && codeBlock == other.codeBlock &&
           quoteDepth == other.quoteDepth && runs == other.runs && rows == other.rows &&
           equalTexts(plainText, other.plainText);
}

std::string_view toString(MessageCodeBlock::Part part) {
    switch (part) {
        case MessageCodeBlock::Part::start: return "start";
        case MessageCodeBlock::Part::body: return "body";
        case MessageCodeBlock::Part::end: return "end";
    }
    // Reached only by a value outside the enumerators; each named part returns from the switch.
    return "body";
}

std::string_view toString(MessageFormatting::Layout layout) {
    switch (layout) {
        case MessageFormatting::Layout::preformatted: return "preformatted";
        case MessageFormatting::Layout::quote: return "quote";
        case MessageFormatting::Layout::code: return "code";
    }
    return "preformatted";
}

// Ordinary text gets neither "layout" nor "markup", preformatted text only the first, a quote only
// the second, and a code line both.
void MessageFormatting::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("plainText");
    out.string(plainText);
    out.key("runs");
    out.beginArray();
    for (const auto& run : runs) writeRun(out, run);
    out.endArray();
    // Devices learn a code line as preformatted ("layout") with code markup ("markup").
    if (layout == Layout::preformatted || layout == Layout::code) {
        out.key("layout");
        out.string("preformatted");
    }
    if (layout == Layout::quote || layout == Layout::code) {
        out.key("markup");
        // Dereferencing is valid here because an empty optional compares unequal to every layout.
        out.string(toString(*layout));
    }
    if (codeBlock) {
        out.key("codeBlock");
        out.beginObject();
        out.key("id");
        out.integer(codeBlock->id);
        out.key("part");
        out.string(toString(codeBlock->part));
        out.optional("language", codeBlock->language);
        out.endObject();
    }
    if (quoteDepth) {
        out.key("quoteDepth");
        out.integer(*quoteDepth);
    }
    if (rows) {
        out.key("rows");
        out.beginArray();
        // Each row is a full formatting value written by this same method. The nesting ends after
        // one level, since only the outer value carries rows.
        for (const auto& row : *rows) row.write(out);
        out.endArray();
    }
    out.endObject();
}

void appendRun(std::vector<MessageFormattingRun>& runs, std::string_view text,
               const MessageTextStyle& style, bool code) {
    // Without this check an empty text in a new style would create an empty run.
    if (text.empty()) return;
    // Bold "ab" followed by bold "c" leaves one run "abc"; a plain "d" after that starts a second
    // run. The emptiness test must come first because back() needs an element.
    if (!runs.empty() && runs.back().code == code && runs.back().style == style) {
        runs.back().text.append(text);
        return;
    }
    runs.push_back(MessageFormattingRun{std::string(text), style, code});
}

}  // namespace velkin::model
