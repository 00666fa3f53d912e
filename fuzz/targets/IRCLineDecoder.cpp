// The byte stream of an IRC server cut into lines, fed in pieces of a size the first byte
// picks; the lines must not depend on the cuts.

#include "FuzzSupport.h"
#include "core/irc/IRCLineDecoder.h"

#include <string>
#include <vector>

namespace {

using velkin::irc::IRCLineDecoder;

struct Framed {
    std::vector<std::string> lines;
    bool failed = false;
    bool operator==(const Framed&) const = default;
};

Framed frame(std::string_view input, std::size_t piece) {
    Framed framed;
    IRCLineDecoder decoder;
    while (!input.empty() && !framed.failed) {
        const auto count = std::min(piece, input.size());
        decoder.append(input.substr(0, count));
        input.remove_prefix(count);
        while (true) {
            auto line = decoder.next();
            if (!line) {
                FUZZ_CHECK(line.error().status == 400);
                FUZZ_CHECK(decoder.bufferedBytes() == 0);
                framed.failed = true;
                break;
            }
            if (!*line) break;
            FUZZ_CHECK((*line)->find('\n') == std::string::npos);
            framed.lines.push_back(std::move(**line));
        }
        FUZZ_CHECK(decoder.bufferedBytes() <= IRCLineDecoder::maximumLineBytes);
    }
    return framed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = velkin::fuzz::bytes(data, size);
    const std::size_t piece = velkin::fuzz::takeByte(input) % 64 + 1;
    const auto whole = frame(input, input.size() + 1);
    FUZZ_CHECK(frame(input, piece) == whole);
    // Repaired text is well-formed, so repairing it again changes nothing.
    const auto repaired = velkin::irc::repairUTF8(input);
    FUZZ_CHECK(velkin::irc::repairUTF8(repaired) == repaired);
    return 0;
}
