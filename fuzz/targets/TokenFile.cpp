// The administrator `token` file the daemon reads back from its data directory, where a
// user or another program may have changed it.

#include "FuzzSupport.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"
#include "core/runtime/RuntimeSecurity.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// One data directory for the whole run, in the temporary folder, removed at exit (so never
// destroyed before that).
const std::filesystem::path& dataDirectory() {
    static const auto* directory = new std::filesystem::path([] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkin-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dataDirectory(), ignored);
        });
        return pattern;
    }());
    return *directory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    const auto content = fuzz::bytes(data, size);
    {
        std::ofstream file(dataDirectory() / "token", std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const auto security = runtime::RuntimeSecurity::open(dataDirectory());
    const auto token = platform::unicode::trimWhitespace(content);
    const auto decoded = platform::base64Decode(token);
    const bool valid = decoded && decoded->size() == 32;
    // A valid token is used as written; anything else is refused, never replaced.
    FUZZ_CHECK(security.has_value() == valid);
    if (security) FUZZ_CHECK(security->token() == token);
    else FUZZ_CHECK(security.error().status == 500);
    return 0;
}
