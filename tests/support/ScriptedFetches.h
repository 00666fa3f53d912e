#pragma once
// A fetcher for network discovery whose every request waits for the test to answer it,
// with a discovery document and the smallest icon the icon check accepts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/platform/Future.h"
#include "core/service/NetworkDiscovery.h"

namespace velkin::testing {

// The smallest PNG the icon check accepts.
inline std::string iconPNG() {
    auto chunk = [](std::string type, std::string data) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((data.size() >> shift) & 0xFF);
        return out + type + data + "CRC!";
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13)) +
           chunk("IDAT", "x") + chunk("IEND", "");
}

inline const std::string discoveryDocument =
    R"({"version":1,"name":"Example Net","icon":"/icon.png","servers":[)"
    R"({"host":"IRC.Example.org","port":6697,"tls":true},{"host":"b.example.org","port":7000,"tls":true}]})";

// Every request waits for the test to answer it.
struct ScriptedFetches {
    struct Request {
        std::string domain, path;
        std::int64_t maximumBytes;
        Promise<discovery::DiscoveryHTTPResponse> promise;
        bool cancelled = false;
    };
    platform::Loop& loop;
    std::vector<std::shared_ptr<Request>> requests;

    service::NetworkDiscovery::Fetch fetcher() {
        return [this](const std::string& domain, const std::string& path, std::int64_t maximumBytes) {
            auto [promise, future] = makePromise<discovery::DiscoveryHTTPResponse>(loop);
            auto request = std::make_shared<Request>(Request{domain, path, maximumBytes, promise});
            requests.push_back(request);
            return discovery::DiscoveryFetch{std::move(future), [request] {
                                      request->cancelled = true;
                                      request->promise.fail(APIError{499, "Network discovery was cancelled."});
                                  }};
        };
    }
    void answer(std::size_t index, int status, std::string body, std::optional<std::string> mediaType = std::nullopt) {
        requests.at(index)->promise.resolve(discovery::DiscoveryHTTPResponse{status, std::move(mediaType), std::move(body)});
    }
};

}  // namespace velkin::testing
