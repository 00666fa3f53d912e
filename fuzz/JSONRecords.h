#pragma once
// Reading one JSON text as one record type, and the round trip a record that can be written
// back promises: reading what it writes gives the same record.

#include <string_view>

#include "FuzzSupport.h"
#include "core/platform/JSON.h"

namespace velkin::fuzz {

template <class Record>
void readRecord(std::string_view text) {
    auto value = platform::json::parse(text);
    if (!value) return;
    auto record = Record::fromJSON(*value);
    if (!record) return;
    if constexpr (requires(const Record& r) {
                      { r.toJSON() };
                      { r == r };
                  }) {
        auto again = Record::fromJSON(record->toJSON());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *record);
    }
}

}  // namespace velkin::fuzz
