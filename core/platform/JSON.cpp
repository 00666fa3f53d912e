/*
 * Reads typed values out of Boost.JSON data and words the errors when they do not fit. Reader
 * looks up one key at a time and returns a Result for each, while Fields fills a caller's
 * variables and holds on to a failure, which makes present return nothing for the fields that
 * follow. Both rest on the same conversions (asString, asInt64, asBoolean, asNumber), so they
 * accept the same values. A key whose value is null counts as absent in both, since each looks
 * keys up through Reader::find.
 */
#include "core/platform/JSON.h"

#include <cmath>
#include <limits>

#include "core/platform/JSONWriter.h"

namespace velkin::platform::json {

namespace {

// The names carry their article because wrongType puts them straight into a sentence. The three
// numeric kinds share one name, as JSON itself has a single number type.
const char* kindName(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "a Boolean";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "a number";
        case bj::kind::string: return "a string";
        case bj::kind::array: return "an array";
        case bj::kind::object: return "an object";
    }
    return "a value";
}

// For key "age" holding a string where a number was wanted, the message says that "age" is a
// string, not a number.
APIError wrongType(std::string_view key, std::string_view expected, const bj::value& found) {
    return decodeError(key, std::string("is ") + kindName(found) + ", not " + std::string(expected));
}

// Integers may arrive as any JSON number that holds a whole value in range.
std::optional<std::int64_t> integerOf(const bj::value& value) {
    if (auto* i = value.if_int64()) return *i;
    if (auto* u = value.if_uint64()) {
        // Values above the signed maximum are refused, because the cast would turn them negative.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    if (auto* d = value.if_double()) {
        // Accepts 3.0 and 1e3 but not 3.5. The bounds are -2^63, included, and 2^63, excluded: the
        // largest int64 has no exact double, and casting a double outside the range is undefined
        // behaviour.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

Result<bool> asBoolean(const bj::value& value, std::string_view key) {
    if (auto* b = value.if_bool()) return *b;
    return wrongType(key, "a Boolean", value);
}

// Integers are widened to double, so magnitudes beyond 2^53 may be rounded.
Result<double> asNumber(const bj::value& value, std::string_view key) {
    if (auto* d = value.if_double()) return *d;
    if (auto* i = value.if_int64()) return static_cast<double>(*i);
    if (auto* u = value.if_uint64()) return static_cast<double>(*u);
    return wrongType(key, "a number", value);
}

}  // namespace

Result<bj::value> parse(std::string_view text) {
    boost::system::error_code error;
    bj::value value = bj::parse(text, error);
    // Unreadable text carries 400, whereas a readable document with a missing or wrong field
    // carries 500 through decodeError.
    if (error) return APIError{400, "The JSON text could not be read: " + error.message() + "."};
    return value;
}

std::string serialize(const bj::value& value, Slash slash) {
    std::string text = bj::serialize(value);
    if (slash == Slash::plain) return text;
    // Works on the finished text, where a slash can occur only inside a string, so escaping cannot
    // disturb the structure.
    return escapeSlashes(std::move(text));
}

APIError decodeError(std::string_view key, std::string_view problem) {
    return APIError{500, "The JSON data could not be read: \"" + std::string(key) + "\" " + std::string(problem) + "."};
}

Result<std::string> asString(const bj::value& value, std::string_view what) {
    // Built from pointer and length, so a string with an embedded zero character is kept whole.
    if (auto* s = value.if_string()) return std::string(s->data(), s->size());
    return wrongType(what, "a string", value);
}

Result<std::int64_t> asInt64(const bj::value& value, std::string_view what) {
    if (auto i = integerOf(value)) return *i;
    return wrongType(what, "an integer", value);
}

Result<Reader> Reader::of(const bj::value& value) {
    // The one way shown here to obtain a Reader, so its lookups can rely on having an object.
    if (auto* object = value.if_object()) return Reader(*object);
    return wrongType("value", "an object", value);
}

// Explicit null and a missing key both give nullptr, so a required field set to null is reported
// as missing. The result points into the object and must not outlive it.
const bj::value* Reader::find(std::string_view key) const {
    auto* value = fields->if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

Result<std::string> Reader::string(std::string_view key) const {
    auto* value = find(key);
    if (!value) return decodeError(key, "is missing");
    return asString(*value, key);
}

// Only absence gives an empty optional; a present value of the wrong type is still an error.
Result<std::optional<std::string>> Reader::optionalString(std::string_view key) const {
    auto* value = find(key);
    if (!value) return std::optional<std::string>();
    auto text = TRY(asString(*value, key));
    return std::optional<std::string>(std::move(text));
}

Result<bool> Reader::boolean(std::string_view key) const {
    auto* value = find(key);
    if (!value) return decodeError(key, "is missing");
    return asBoolean(*value, key);
}

Result<std::optional<bool>> Reader::optionalBoolean(std::string_view key) const {
    // Tests for absence first and then reuses the required form, whose "is missing" branch cannot
    // be reached from here. optionalInt64, optionalArray and optionalObject work the same way.
    if (!find(key)) return std::optional<bool>();
    auto b = TRY(boolean(key));
    return std::optional<bool>(b);
}

Result<std::int64_t> Reader::int64(std::string_view key) const {
    auto* value = find(key);
    if (!value) return decodeError(key, "is missing");
    return asInt64(*value, key);
}

Result<std::optional<std::int64_t>> Reader::optionalInt64(std::string_view key) const {
    if (!find(key)) return std::optional<std::int64_t>();
    auto i = TRY(int64(key));
    return std::optional<std::int64_t>(i);
}

Result<double> Reader::number(std::string_view key) const {
    auto* value = find(key);
    if (!value) return decodeError(key, "is missing");
    return asNumber(*value, key);
}

Result<const bj::array*> Reader::array(std::string_view key) const {
    auto* value = find(key);
    if (!value) return decodeError(key, "is missing");
    if (auto* a = value->if_array()) return a;
    return wrongType(key, "an array", *value);
}

Result<const bj::array*> Reader::optionalArray(std::string_view key) const {
    // Absence is a success holding a null pointer, so callers must test the pointer as well as the
    // Result. An empty array gives a non-null pointer.
    if (!find(key)) return static_cast<const bj::array*>(nullptr);
    return array(key);
}

Result<const bj::object*> Reader::object(std::string_view key) const {
    auto* value = find(key);
    if (!value) return decodeError(key, "is missing");
    if (auto* o = value->if_object()) return o;
    return wrongType(key, "an object", *value);
}

Result<const bj::object*> Reader::optionalObject(std::string_view key) const {
    if (!find(key)) return static_cast<const bj::object*>(nullptr);
    return object(key);
}

Result<std::vector<std::string>> Reader::stringArray(std::string_view key) const {
    auto items = TRY(array(key));
    std::vector<std::string> strings;
    strings.reserve(items->size());
    for (const auto& item : *items) {
        // Elements do not pass through find, so a null inside the array is a type error and is not
        // skipped. One bad element fails the whole call, and the error names the array's key, not
        // the position.
        auto text = TRY(asString(item, key));
        strings.push_back(std::move(text));
    }
    return strings;
}

// Leaves either object or failure set. The other methods depend on this: present dereferences
// object only after seeing that there is no failure.
Fields::Fields(const bj::value& value) {
    if (auto reader = Reader::of(value))
        object = *reader;
    else
        failure = reader.error();
}

const bj::value* Fields::present(std::string_view key, Presence presence) {
    // Once something has failed, later lookups return nothing, which keeps the first failure as
    // the one reported. A missing optional field also returns nullptr but records no failure.
    if (failure) return nullptr;
    auto* value = object->find(key);
    if (!value && presence == Presence::required) failure = decodeError(key, "is missing");
    return value;
}

// The overloads are chosen by the type of the field being filled, and each passes its conversion's
// Result to keep together with that field.
void Fields::store(std::string_view key, const bj::value& value, std::string& field) {
    keep(asString(value, key), field);
}

void Fields::store(std::string_view key, const bj::value& value, bool& field) {
    keep(asBoolean(value, key), field);
}

void Fields::store(std::string_view key, const bj::value& value, std::int64_t& field) {
    keep(asInt64(value, key), field);
}

void Fields::store(std::string_view key, const bj::value& value, double& field) {
    keep(asNumber(value, key), field);
}

void Fields::store(std::string_view key, const bj::value& value, std::vector<std::string>& field) {
    const bj::array* items = arrayOf(key, value);
    // arrayOf has already recorded the failure. Returning before the clear leaves the field's
    // earlier contents untouched when the value is not an array.
    if (!items) return;
    field.clear();
    field.reserve(items->size());
    for (const auto& item : *items) {
        // The slot is added first and then filled. For ["a", 5] the loop stops at 5 with "a" and
        // the new slot in the list, so the contents mean nothing once a failure is recorded.
        keep(asString(item, key), field.emplace_back());
        if (failure) return;
    }
}

// Returns nullptr only together with a recorded failure. Otherwise the pointer refers into value
// and is valid only as long as that is.
const bj::array* Fields::arrayOf(std::string_view key, const bj::value& value) {
    if (auto* items = value.if_array()) return items;
    failure = wrongType(key, "an array", value);
    return nullptr;
}

}  // namespace velkin::platform::json
