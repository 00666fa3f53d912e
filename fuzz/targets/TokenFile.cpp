// The administrator `token` file the daemon reads back from its data directory, where a
// user or another program may have changed it.

#include "FuzzFiles.h"
#include "FuzzSupport.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"
#include "core/runtime/RuntimeSecurity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    const auto content = fuzz::bytes(data, size);
    fuzz::writeFile(fuzz::scratchDirectory() / "token", content);
    const auto security = runtime::RuntimeSecurity::open(fuzz::scratchDirectory());
    const auto token = platform::unicode::trimWhitespace(content);
    const auto decoded = platform::base64Decode(token);
    const bool valid = decoded && decoded->size() == 32;
    // A valid token is used as written; anything else is refused, never replaced.
    FUZZ_CHECK(security.has_value() == valid);
    if (security) FUZZ_CHECK(security->token() == token);
    else FUZZ_CHECK(security.error().status == 500);
    return 0;
}
