// The DCC SEND offers other users send inside CTCP, and the offer as a transfer record
// keeps it. The first byte says whether loopback senders are allowed (isolated tests).

#include "FuzzSupport.h"
#include "core/dcc/DCCOffer.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkin::dcc::DCCOffer;
    auto input = velkin::fuzz::bytes(data, size);
    const bool allowLoopback = velkin::fuzz::takeByte(input) & 1;
    const auto offer = DCCOffer::parse(input, allowLoopback);
    if (!offer) {
        FUZZ_CHECK(offer.error().status == 400);
        return 0;
    }
    FUZZ_CHECK(!offer->fileName.empty() && offer->fileName.size() <= 240);
    FUZZ_CHECK(offer->fileName.find_first_of("/\\:") == std::string::npos);
    FUZZ_CHECK(offer->fileName != "." && offer->fileName != "..");
    FUZZ_CHECK(velkin::platform::unicode::isValidUTF8(offer->fileName));
    FUZZ_CHECK(!velkin::platform::unicode::containsControl(offer->fileName));
    FUZZ_CHECK(offer->port >= 1024 && offer->port <= 65535);
    FUZZ_CHECK(offer->size >= 0 && offer->size <= DCCOffer::maximumSize);
    FUZZ_CHECK(offer->address.size() <= 15);

    // The offer written again, in the dotted form and with the name quoted unless it holds a
    // quotation mark, reads back as the same offer.
    const bool quoted = offer->fileName.find('"') == std::string::npos;
    const auto name = quoted ? "\"" + offer->fileName + "\"" : offer->fileName;
    const auto line = "SEND " + name + " " + offer->address + " " + std::to_string(offer->port) + " " +
                      std::to_string(offer->size);
    const auto again = DCCOffer::parse(line, allowLoopback);
    FUZZ_CHECK(again && *again == *offer);

    // A transfer record reads back equal.
    const auto text = velkin::platform::json::serialize(offer->toJSON());
    const auto stored = DCCOffer::fromJSON(velkin::platform::json::parse(text).value());
    FUZZ_CHECK(stored && *stored == *offer);
    return 0;
}
