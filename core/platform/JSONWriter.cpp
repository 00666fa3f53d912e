#include "core/platform/JSONWriter.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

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
    quoted(name, ':');
    afterValue = false;
}

void Writer::string(std::string_view text) {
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

void Writer::reserve(std::size_t bytes) {
    constexpr std::uintptr_t hugePage = 2 << 20;
    const std::size_t before = out.capacity();
    out.reserve(out.size() + bytes);
    if (out.capacity() == before || out.capacity() < 2 * hugePage) return;
    // Only whole huge pages inside the buffer: the memory around it is not ours to advise.
    const auto start = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = (start + out.capacity()) & ~(hugePage - 1);
    // Advice only: without transparent huge pages the buffer is used as it is.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void Writer::raw(std::string_view json) {
    separate();
    append(out, json, slash);
    afterValue = true;
}

namespace {

// Which bytes a string cannot hold as they are: control characters, '"' and '\\', and '/'
// in the escaped form.
struct EscapeTable {
    bool plain[256] = {};
    bool slash[256] = {};
    constexpr EscapeTable() {
        // Indexed by unsigned values: a char subscript would be negative where char is signed.
        constexpr unsigned char quote = '"', backslash = '\\', solidus = '/';
        for (int c = 0; c < 0x20; ++c) plain[c] = slash[c] = true;
        plain[quote] = slash[quote] = true;
        plain[backslash] = slash[backslash] = true;
        slash[solidus] = true;
    }
};
constexpr EscapeTable escapeTable;

// How many leading bytes of `text`, in whole blocks of eight, need no escape: eight bytes
// are tested at once, as the bulk of a member list is plain text.
std::size_t cleanPrefix(std::string_view text, bool escapeSlash) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    // A byte of `v` is zero: exact as a yes or no for the whole word.
    auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    std::size_t clean = 0;
    for (; clean + 8 <= text.size(); clean += 8) {
        std::uint64_t v;
        std::memcpy(&v, text.data() + clean, 8);
        // Bytes below 0x20 (control characters), '"', '\\' and, when escaped, '/'.
        std::uint64_t found = ((v - ones * 0x20) & ~v & high) | zeroByte(v ^ (ones * '"')) | zeroByte(v ^ (ones * '\\'));
        if (escapeSlash) found |= zeroByte(v ^ (ones * '/'));
        if (found) break;
    }
    return clean;
}

}  // namespace

void Writer::adopt(std::string json) {
    separate();
    if (slash == Slash::escaped) {
        // Escaped where it lies: the text grows by one byte per "/", filled from the back.
        std::size_t slashes = 0;
        for (const char* at = json.data(), *end = at + json.size();
             (at = static_cast<const char*>(std::memchr(at, '/', static_cast<std::size_t>(end - at)))); ++at)
            ++slashes;
        std::size_t end = json.size();
        json.resize(end + slashes);
        for (std::size_t to = json.size(); slashes > 0; --slashes) {
            const auto at = static_cast<std::size_t>(
                static_cast<const char*>(memrchr(json.data(), '/', end)) - json.data());
            const std::size_t after = end - at - 1;
            to -= after;
            std::memmove(json.data() + to, json.data() + at + 1, after);
            json[--to] = '/';
            json[--to] = '\\';
            end = at;
        }
    }
    json.insert(0, out);
    out.swap(json);
    afterValue = true;
}

void Writer::quoted(std::string_view text, char after) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool* escaped = slash == Slash::escaped ? escapeTable.slash : escapeTable.plain;
    const char comma = afterValue ? ',' : '\0';
    std::size_t clean = cleanPrefix(text, slash == Slash::escaped);
    while (clean < text.size() && !escaped[static_cast<unsigned char>(text[clean])]) ++clean;
    if (clean == text.size()) {
        // Nearly every string and key: nothing to escape, written in one step. Lists of
        // many thousand rows are mostly made of these.
        const std::size_t written = out.size();
        out.resize_and_overwrite(written + text.size() + 4, [&](char* buffer, std::size_t) {
            char* at = buffer + written;
            if (comma) *at++ = comma;
            *at++ = '"';
            std::memcpy(at, text.data(), text.size());
            at += text.size();
            *at++ = '"';
            if (after) *at++ = after;
            return static_cast<std::size_t>(at - buffer);
        });
        return;
    }
    if (comma) out += comma;
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = clean; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!escaped[c]) continue;
        out.append(text.data() + run, i - run);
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
    out.append(text.data() + run, text.size() - run);
    out += '"';
    if (after) out += after;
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
