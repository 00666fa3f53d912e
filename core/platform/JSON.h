#pragma once
// JSON on Boost.JSON, with the system's conventions: records write their keys in field
// order and leave absent optionals out; reading ignores unknown keys, treats a missing or
// null optional as absent, and fails the whole read when a required key is missing or a
// key holds the wrong type. Include from .cpp files only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/platform/APIError.h"
#include "core/platform/JSONWriter.h"

namespace velkin::platform::json {

namespace bj = boost::json;

// Parses one JSON text (whole input, no trailing garbage).
Result<bj::value> parse(std::string_view text);

// Compact JSON. `Slash::escaped` (core/platform/JSONWriter.h) writes "/" as "\/" where a
// peer's bytes must match.
std::string serialize(const bj::value& value, Slash slash = Slash::plain);

// The error of a read that failed; status 500 since it means stored or remote data that
// no longer reads. Routes turn body failures into their own 400 sentence.
APIError decodeError(std::string_view key, std::string_view problem);

// Strict typed reading of one JSON object.
class Reader {
public:
    static Result<Reader> of(const bj::value& value);

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optionalString(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optionalBoolean(std::string_view key) const;
    Result<std::int64_t> int64(std::string_view key) const;
    Result<std::optional<std::int64_t>> optionalInt64(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::vector<std::string>> stringArray(std::string_view key) const;
    Result<const bj::array*> array(std::string_view key) const;
    Result<const bj::array*> optionalArray(std::string_view key) const;  // nullptr when absent
    Result<const bj::object*> object(std::string_view key) const;
    Result<const bj::object*> optionalObject(std::string_view key) const;  // nullptr when absent
    // The raw value of a key, nullptr when missing or null.
    const bj::value* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    const bj::object& raw() const { return *fields; }

private:
    explicit Reader(const bj::object& fields) : fields(&fields) {}
    const bj::object* fields;
};

// Typed conversions of one value, for array elements.
Result<std::string> asString(const bj::value& value, std::string_view what);
Result<std::int64_t> asInt64(const bj::value& value, std::string_view what);

// Reads a record's fields from one JSON object in the order they are named, each with the
// rules of `Reader`. The first field that fails ends the read: later fields are skipped and
// `finish` gives that field's error, so a body reads as the list of its keys.
//
//     json::Fields fields(value);
//     fields.required("id", rule.id).optional("realname", rule.realname);
//     return fields.finish(std::move(rule));
//
// A field is a string, a Boolean, an `std::int64_t`, a `double`, a list of strings, a record
// with `static Result<Record> fromJSON(const bj::value&)` (which "is not an object" when the
// key holds another kind), or a list of such records (each item read by `fromJSON` as it is).
class Fields {
public:
    // The fields refer into `value`, which must outlive the reader.
    explicit Fields(const bj::value& value);
    Fields(const bj::value&&) = delete;

    // Missing or null fails with "is missing".
    template <class T>
    Fields& required(std::string_view key, T& field) {
        if (auto* value = present(key, Presence::required)) store(key, *value, field);
        return *this;
    }
    // Missing or null leaves `field` as it is.
    template <class T>
    Fields& optional(std::string_view key, T& field) {
        if (auto* value = present(key, Presence::optional)) store(key, *value, field);
        return *this;
    }
    // Missing or null makes `field` empty.
    template <class T>
    Fields& optional(std::string_view key, std::optional<T>& field) {
        field.reset();
        if (auto* value = present(key, Presence::optional)) store(key, *value, field.emplace());
        return *this;
    }
    // A field read by `read` (`Result<T>(const bj::value&)`) from its value as it is,
    // whatever its kind.
    template <class T, class Read>
    Fields& required(std::string_view key, T& field, Read read) {
        if (auto* value = present(key, Presence::required)) keep(read(*value), field);
        return *this;
    }
    template <class T, class Read>
    Fields& optional(std::string_view key, std::optional<T>& field, Read read) {
        field.reset();
        if (auto* value = present(key, Presence::optional)) keep(read(*value), field.emplace());
        return *this;
    }
    // A word of a closed set: `parse` gives the value for a word, none for any other, which
    // fails with `problem` ("is not one of ...").
    template <class T, class Parse>
    Fields& required(std::string_view key, T& field, Parse parse, std::string_view problem) {
        std::string word;
        if (!required(key, word).failure) assign(key, word, field, parse, problem);
        return *this;
    }
    template <class T, class Parse>
    Fields& optional(std::string_view key, std::optional<T>& field, Parse parse, std::string_view problem) {
        std::optional<std::string> word;
        field.reset();
        if (!optional(key, word).failure && word) assign(key, *word, field.emplace(), parse, problem);
        return *this;
    }
    // A rule of the record's own, run only while every field before it read: a `Status`.
    template <class Check>
    Fields& check(Check check) {
        if (!failure)
            if (auto checked = check(); !checked) failure = checked.error();
        return *this;
    }

    // The object's own reader, for a field with rules of its own; none once a read failed.
    const Reader* reader() const { return failure ? nullptr : &*object; }

    template <class Record>
    Result<Record> finish(Record record) const {
        if (failure) return *failure;
        return record;
    }
    Status status() const {
        if (failure) return *failure;
        return {};
    }

private:
    enum class Presence { required, optional };

    // The value of `key` when there is one to read and no field before failed.
    const bj::value* present(std::string_view key, Presence presence);

    void store(std::string_view key, const bj::value& value, std::string& field);
    void store(std::string_view key, const bj::value& value, bool& field);
    void store(std::string_view key, const bj::value& value, std::int64_t& field);
    void store(std::string_view key, const bj::value& value, double& field);
    void store(std::string_view key, const bj::value& value, std::vector<std::string>& field);
    template <class Record>
    void store(std::string_view key, const bj::value& value, Record& field) {
        if (value.is_object())
            keep(Record::fromJSON(value), field);
        else
            failure = decodeError(key, "is not an object");
    }
    template <class Record>
    void store(std::string_view key, const bj::value& value, std::vector<Record>& field) {
        const bj::array* items = arrayOf(key, value);
        if (!items) return;
        field.clear();
        field.reserve(items->size());
        for (const auto& item : *items) {
            keep(Record::fromJSON(item), field.emplace_back());
            if (failure) return;
        }
    }
    template <class T>
    void keep(Result<T> read, T& field) {
        if (read)
            field = std::move(*read);
        else
            failure = std::move(read.error());
    }
    template <class T, class Parse>
    void assign(std::string_view key, std::string_view word, T& field, Parse& parse, std::string_view problem) {
        if (auto parsed = parse(word))
            field = std::move(*parsed);
        else
            failure = decodeError(key, problem);
    }
    // `value` as an array; none, with the failure kept, when it is not one.
    const bj::array* arrayOf(std::string_view key, const bj::value& value);

    std::optional<Reader> object;
    std::optional<APIError> failure;
};

template <class T>
void putOptional(bj::object& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace velkin::platform::json
