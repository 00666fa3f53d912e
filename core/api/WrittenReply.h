#pragma once
// A record answered by its own writer, `write(platform::json::Writer&)`: compact JSON with
// every "/" written as "\/", as devices read the replies.

#include <string>

#include "core/platform/JSONWriter.h"

namespace velkin::api {

template <class Record>
std::string writtenReply(const Record& record) {
    return platform::json::written(record, platform::json::Slash::escaped);
}

}  // namespace velkin::api
