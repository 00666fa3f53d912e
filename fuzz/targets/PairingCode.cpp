// The pairing invitation the daemon hands the `pair` command, cut into the frames drawn as
// QR codes; the drawings `qrencode` prints back; and the daemon's text shown on the
// terminal beside them.

#include "FuzzSupport.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"
#include "core/runtime/BouncerCLI.h"
#include "core/runtime/BouncerPairingCode.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    const auto input = fuzz::bytes(data, size);

    const auto shown = runtime::BouncerCLI::terminalText(input);
    FUZZ_CHECK(platform::unicode::isValidUTF8(shown) && !platform::unicode::containsControl(shown));

    if (const auto version = runtime::BouncerPairingCode::version(input)) {
        FUZZ_CHECK(*version >= 1 && *version <= 40);
    } else {
        FUZZ_CHECK(version.error().status == 500);
    }

    const auto frames = runtime::BouncerPairingFrames::make(input);
    if (!frames) {
        FUZZ_CHECK(frames.error().status == 502);
        return 0;
    }
    const std::string_view prefix = input.starts_with("elvane://pair/") ? "elvane://pair/" : "irc://pair/";
    FUZZ_CHECK(input.starts_with(prefix) && input.size() <= 16'384);
    FUZZ_CHECK(!frames->empty());
    if (frames->size() == 1 && input.size() <= 340) {
        FUZZ_CHECK(frames->front() == input);
        return 0;
    }
    // Every frame fits in what one frame may hold, and their chunks join back to the
    // invitation its digest names.
    const auto count = std::to_string(frames->size());
    const auto header = std::string(prefix) + "f/1/" + platform::hexLower(platform::sha256(input)) + "/";
    std::string joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const auto& frame = (*frames)[i];
        FUZZ_CHECK(frame.size() <= 340);
        const auto lead = header + std::to_string(i + 1) + "/" + count + "/" + std::to_string(input.size()) + "/";
        FUZZ_CHECK(frame.starts_with(lead) && frame.size() > lead.size());
        joined += frame.substr(lead.size());
    }
    FUZZ_CHECK(joined == input);
    return 0;
}
