#include "core/ircext/IRCMultilineLimits.h"

#include "core/platform/JSON.h"

namespace velkin::ircext {

boost::json::value IRCMultilineLimits::toJSON() const {
    boost::json::object object;
    object["maxBytes"] = maxBytes;
    object["maxLines"] = maxLines;
    return object;
}

}  // namespace velkin::ircext
