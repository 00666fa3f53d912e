#include "core/model/MessageFormatting.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace bj = boost::json;

namespace {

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

bool equalLanguages(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equalTexts(*a, *b);
}

void putFlag(bj::object& object, std::string_view key, bool flag) {
    if (flag) object[key] = true;
}

bj::object runJSON(const MessageFormattingRun& run) {
    bj::object object;
    object["text"] = run.text;
    const auto& style = run.style;
    putFlag(object, "bold", style.bold);
    putFlag(object, "italic", style.italic);
    putFlag(object, "underline", style.underline);
    putFlag(object, "strikethrough", style.strikethrough);
    putFlag(object, "monospace", style.monospace);
    putFlag(object, "reverse", style.reverse);
    // Devices expect "code" before the colours.
    putFlag(object, "code", run.code);
    platform::json::putOptional(object, "foreground", style.foreground);
    platform::json::putOptional(object, "background", style.background);
    return object;
}

bj::object codeBlockJSON(const MessageCodeBlock& block) {
    bj::object object;
    object["id"] = block.id;
    object["part"] = toString(block.part);
    platform::json::putOptional(object, "language", block.language);
    return object;
}

// The bytes of `runJSON`.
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
    out.flag("code", run.code);
    out.optional("foreground", style.foreground);
    out.optional("background", style.background);
    out.endObject();
}

}  // namespace

bool MessageFormattingRun::operator==(const MessageFormattingRun& other) const {
    return code == other.code && style == other.style && equalTexts(text, other.text);
}

bool MessageCodeBlock::operator==(const MessageCodeBlock& other) const {
    return id == other.id && part == other.part && equalLanguages(language, other.language);
}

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

bj::value MessageFormatting::toJSON() const {
    bj::object object;
    object["plainText"] = plainText;
    bj::array runArray;
    runArray.reserve(runs.size());
    for (const auto& run : runs) runArray.emplace_back(runJSON(run));
    object["runs"] = std::move(runArray);
    // Devices learn a code line as preformatted ("layout") with code markup ("markup").
    if (layout == Layout::preformatted || layout == Layout::code) object["layout"] = "preformatted";
    if (layout == Layout::quote || layout == Layout::code) object["markup"] = toString(*layout);
    if (codeBlock) object["codeBlock"] = codeBlockJSON(*codeBlock);
    platform::json::putOptional(object, "quoteDepth", quoteDepth);
    if (rows) {
        bj::array rowArray;
        rowArray.reserve(rows->size());
        for (const auto& row : *rows) rowArray.emplace_back(row.toJSON());
        object["rows"] = std::move(rowArray);
    }
    return object;
}

void MessageFormatting::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("plainText");
    out.string(plainText);
    out.key("runs");
    out.beginArray();
    for (const auto& run : runs) writeRun(out, run);
    out.endArray();
    if (layout == Layout::preformatted || layout == Layout::code) {
        out.key("layout");
        out.string("preformatted");
    }
    if (layout == Layout::quote || layout == Layout::code) {
        out.key("markup");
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
        for (const auto& row : *rows) row.write(out);
        out.endArray();
    }
    out.endObject();
}

void appendRun(std::vector<MessageFormattingRun>& runs, std::string_view text,
               const MessageTextStyle& style, bool code) {
    if (text.empty()) return;
    if (!runs.empty() && runs.back().code == code && runs.back().style == style) {
        runs.back().text.append(text);
        return;
    }
    runs.push_back(MessageFormattingRun{std::string(text), style, code});
}

}  // namespace velkin::model
