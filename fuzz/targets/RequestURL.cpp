// The request target of every HTTP request, split into path and query items.

#include "FuzzSupport.h"
#include "core/api/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto target = velkin::fuzz::bytes(data, size);
    const auto url = velkin::api::RequestURL::parse(target);
    if (!url) {
        FUZZ_CHECK(url.error().status == 400);
        return 0;
    }
    FUZZ_CHECK(url->query.empty() || target.find('?') != std::string_view::npos);
    if (url->query.empty()) FUZZ_CHECK(url->queryItems.size() <= 1);
    return 0;
}
