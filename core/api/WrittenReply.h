#pragma once
// A record answered by its own writer, `write(platform::json::Writer&)`: compact JSON with
// every "/" written as "\/", as devices read the replies.

#include <string>

#include "core/platform/JSONWriter.h"

namespace velkin::api {

template <class Record>
std::string writtenReply(const Record& record) {
    std::string text;
    platform::json::Writer out(text, platform::json::Slash::escaped);
    record.write(out);
    return text;
}

}  // namespace velkin::api
