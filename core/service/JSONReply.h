#pragma once
// A reply the HTTP routes send as it is: the service writes it from its own records, so that
// the routes need not know them.

#include <string>

namespace velkin::service {

// Compact JSON text with every "/" written as "\/", as devices read the service's replies.
struct JSONReply {
    std::string text;
};

}  // namespace velkin::service
