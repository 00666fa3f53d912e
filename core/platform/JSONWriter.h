#pragma once
// Compact JSON written straight into a string, byte for byte as Boost.JSON serializes the
// same value: no spaces, "\"" and "\\" escaped, control characters as \b \t \n \f \r or
// \u00xx, every other byte as it is. For lists of many thousand rows that would cost a
// copy of every row as a JSON value before a second pass wrote it out.
//
// The writer only adds the commas and colons; the caller nests its calls correctly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::platform::json {

enum class Slash { plain, escaped };

class Writer {
public:
    // `Slash::escaped` writes every "/" in strings and raw values as "\/".
    explicit Writer(std::string& out, Slash slash = Slash::plain) : out(out), slash(slash) {}

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view name);
    void string(std::string_view text);
    void boolean(bool value);
    void integer(std::int64_t value);
    void null();
    // A key with its value only when there is one: absent optionals are left out.
    void optional(std::string_view name, const std::optional<std::string>& text) {
        if (!text) return;
        key(name);
        string(*text);
    }
    void optional(std::string_view name, const std::optional<bool>& value) {
        if (!value) return;
        key(name);
        boolean(*value);
    }
    // A value that is null when absent.
    void stringOrNull(const std::optional<std::string>& text) {
        if (text)
            string(*text);
        else
            null();
    }
    void integerOrNull(const std::optional<std::int64_t>& value) {
        if (value)
            integer(*value);
        else
            null();
    }
    // A key with `true` only when set: false flags are left out.
    void flag(std::string_view name, bool set) {
        if (!set) return;
        key(name);
        boolean(true);
    }
    // One complete JSON value written elsewhere, in the same compact form (slashes plain).
    void raw(std::string_view json);
    // The same, taking over the value's buffer: the text written so far goes in front of
    // it and the writer's string holds that buffer from then on, so that a value of
    // megabytes is not copied into a second one.
    void adopt(std::string json);

    // Room for `bytes` more. A buffer of megabytes is asked to be backed by huge pages,
    // where the system offers them on request: writing it then takes a handful of page
    // faults rather than one per 4 kB page, which for a list of many thousand rows in fresh
    // memory cost as much as writing the rows.
    void reserve(std::size_t bytes);

    std::string& text() { return out; }

private:
    void separate();
    void open(char bracket);
    void close(char bracket);
    // `text` quoted, after a comma when a value came before and followed by `after` when
    // not '\0'.
    void quoted(std::string_view text, char after = '\0');

    std::string& out;
    Slash slash;
    bool afterValue = false;
};

// A record as its own `write(Writer&)` gives it.
template <class Record>
std::string written(const Record& record, Slash slash = Slash::plain) {
    std::string text;
    Writer out(text, slash);
    record.write(out);
    return text;
}

// Every "/" written as "\/" (only strings can hold one in compact JSON), for peers that
// compare bytes with a serializer that escapes it.
std::string escapeSlashes(std::string text);
// Appends compact JSON text in the given form.
void append(std::string& out, std::string_view json, Slash slash);

}  // namespace velkin::platform::json
