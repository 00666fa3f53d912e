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
    Result<std::optional<double>> optionalNumber(std::string_view key) const;
    Result<std::vector<std::string>> stringArray(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> optionalStringArray(std::string_view key) const;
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

template <class T>
void putOptional(bj::object& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

}  // namespace velkin::platform::json
