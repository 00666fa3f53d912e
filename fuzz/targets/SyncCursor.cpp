// The opaque cursor devices send back when they poll for changes.

#include "FuzzSupport.h"
#include "core/service/SyncJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkin::service::SyncJournal;
    const auto text = velkin::fuzz::bytes(data, size);
    const auto cursor = SyncJournal::decode(text);
    if (!cursor) return 0;
    FUZZ_CHECK(text.size() <= SyncJournal::maximumCursorBytes);
    // A cursor read back equals the one written.
    const auto written = SyncJournal::encode(*cursor);
    FUZZ_CHECK(SyncJournal::decode(written) == cursor);
    FUZZ_CHECK(SyncJournal::encode(*SyncJournal::decode(written)) == written);
    return 0;
}
