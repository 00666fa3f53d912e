#pragma once
// The IRC discovery document a domain publishes at "/.well-known/irc", and the rules for
// the domain a user types, the servers the document lists and the icon path it names.
// Pure functions; the document comes from a remote server and is checked whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/APIError.h"

namespace velkin::discovery {

struct DiscoveryManifest {
    struct Server {
        std::string host;  // as the document wrote it; offered in lower case
        int port = 0;
        bool tls = true;
    };

    std::int64_t version = 1;
    std::string name;  // kept exactly as written
    std::vector<Server> servers;
    std::optional<std::string> icon;

    static constexpr std::size_t maximumDocumentBytes = 16384;
    static constexpr std::size_t maximumServers = 8;
    static constexpr std::size_t maximumNameScalars = 80;
    static constexpr std::size_t maximumDomainBytes = 253;
    static constexpr std::size_t maximumLabelBytes = 63;
    static constexpr std::size_t maximumIconPathBytes = 1024;

    // The canonical public domain (trimmed, lower case), or 400.
    static Result<std::string> domain(std::string_view text);
    // The checked document, or 422 with the sentence of the first rule it breaks.
    static Result<DiscoveryManifest> decode(std::string_view body);
    // The same-host path to fetch the icon from, or nothing: an unusable icon is no error.
    static std::optional<std::string> iconPath(std::string_view text);
};

}  // namespace velkin::discovery
