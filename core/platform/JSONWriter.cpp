#include "core/platform/JSONWriter.h"

#include <charconv>

namespace velkin::platform::json {

void Writer::separate() {
    if (afterValue) out += ',';
}

void Writer::open(char bracket) {
    separate();
    out += bracket;
    afterValue = false;
}

void Writer::close(char bracket) {
    out += bracket;
    afterValue = true;
}

void Writer::key(std::string_view name) {
    separate();
    quoted(name);
    out += ':';
    afterValue = false;
}

void Writer::string(std::string_view text) {
    separate();
    quoted(text);
    afterValue = true;
}

void Writer::boolean(bool value) {
    separate();
    out += value ? "true" : "false";
    afterValue = true;
}

void Writer::integer(std::int64_t value) {
    separate();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
    afterValue = true;
}

void Writer::null() {
    separate();
    out += "null";
    afterValue = true;
}

void Writer::raw(std::string_view json) {
    separate();
    append(out, json, slash);
    afterValue = true;
}

void Writer::quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool escapeSlash = slash == Slash::escaped;
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlash)) continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text, run);
    out += '"';
}

void append(std::string& out, std::string_view json, Slash slash) {
    if (slash == Slash::plain) {
        out += json;
        return;
    }
    std::size_t start = 0;
    for (auto at = json.find('/'); at != std::string_view::npos; at = json.find('/', start)) {
        out.append(json, start, at - start);
        out += "\\/";
        start = at + 1;
    }
    out.append(json, start);
}

std::string escapeSlashes(std::string text) {
    auto at = text.find('/');
    if (at == std::string::npos) return text;
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 16);
    std::size_t start = 0;
    for (; at != std::string::npos; at = text.find('/', start)) {
        escaped.append(text, start, at - start);
        escaped += "\\/";
        start = at + 1;
    }
    escaped.append(text, start);
    return escaped;
}

}  // namespace velkin::platform::json
