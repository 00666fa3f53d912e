#pragma once
// A file offered to the bouncer's nickname with an active DCC SEND line.
//
// Only active DCC SEND is read: the sender listens on a public IPv4 address and the
// bouncer connects out to it. Passive DCC, resume, chat and every other DCC type are
// refused, as is any address that is not a public IPv4 one. The offered name is only
// shown and kept in the record; files on disk are named after the transfer id.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::dcc {

struct DCCOffer {
    std::string fileName;  // as sent, without the quotation marks of the quoted form
    std::string address;   // four decimal octets, whatever form the sender used
    std::int64_t port = 0;
    std::int64_t size = 0;

    static constexpr std::int64_t maximumSize = 536'870'912;

    // The argument of a CTCP DCC request (the text after "DCC "), or 400 with the sentence
    // of the first check that fails. `allowLoopback` admits exactly 127.0.0.1.
    static Result<DCCOffer> parse(std::string_view text, bool allowLoopback);

    // As stored inside a transfer record; a stored offer is not validated again.
    boost::json::value toJSON() const;
    static Result<DCCOffer> fromJSON(const boost::json::value& value);

    bool operator==(const DCCOffer&) const = default;
};

}  // namespace velkin::dcc
