// The in-band formatting codes (bold, colours, reverse) of every text other users send.

#include "FuzzSupport.h"
#include "core/model/IRCFormatting.h"

#include <string>

namespace {

using velkin::model::MessageFormatting;

// What the value promises of itself: runs never empty, spelling out the plain text.
void checkRuns(const MessageFormatting& formatting) {
    // Collects the runs in list order. For runs "ab" and "c" the plain text must be "abc", and
    // with no runs it must be empty.
    std::string joined;
    for (const auto& run : formatting.runs) {
        FUZZ_CHECK(!run.text.empty());
        FUZZ_CHECK(!run.code);
        joined += run.text;
    }
    FUZZ_CHECK(joined == formatting.plainText);
    FUZZ_CHECK(!formatting.codeBlock && !formatting.quoteDepth && !formatting.rows);
    // The layout may be absent, but preformatted is the one value it may hold.
    FUZZ_CHECK(!formatting.layout || *formatting.layout == MessageFormatting::Layout::preformatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace IRCFormatting = velkin::model::IRCFormatting;
    using IRCFormatting::Prepared;
    using IRCFormatting::Preformatted;
    const auto text = velkin::fuzz::bytes(data, size);
    (void)IRCFormatting::withoutActionWrapper(text);
    // With both flags at no, parse may return nothing, and there is then nothing to check. The two
    // calls below must give a value for every input, an empty one included.
    if (const auto stored = IRCFormatting::parse(text, Preformatted::no, Prepared::no)) checkRuns(*stored);
    const auto prepared = IRCFormatting::parse(text, Preformatted::no, Prepared::yes);
    FUZZ_CHECK(prepared.has_value());
    checkRuns(*prepared);
    // Holds the text-only shortcut to the same result as the full Prepared::yes parse.
    FUZZ_CHECK(IRCFormatting::plainText(text) == prepared->plainText);
    const auto drawing = IRCFormatting::parse(text, Preformatted::yes, Prepared::no);
    FUZZ_CHECK(drawing.has_value());
    checkRuns(*drawing);
    return 0;
}
