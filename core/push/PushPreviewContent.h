#pragma once
// The readable preview of a notification: who wrote, where, and the start of the message.
// The service fills it from the stored line; the push engine serializes it and seals it for
// the device, so the texts are made single-line, stripped of direction overrides and cut
// to fixed byte budgets before they leave.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::push {

struct PushPreviewContent {
    std::string title;     // at most 240 UTF-8 bytes
    std::string subtitle;  // at most 160 UTF-8 bytes
    std::string body;      // at most 1000 UTF-8 bytes; the only field serializing shortens
    std::int64_t expiresAt = 0;  // whole seconds since 1970-01-01 UTC

    static constexpr std::size_t maximumEncodedBytes = 1800;

    // The plain text of an IRC line or name, with bidirectional embeddings, overrides and
    // isolates removed, control characters turned into spaces, every run of white space
    // made one space, and cut at a character boundary to at most `bytes` UTF-8 bytes (at
    // least 3), closing with "…" when it was cut. Never fails.
    static std::string clean(std::string_view text, std::size_t bytes);

    // The JSON object with the four keys, at most 1800 bytes: the body loses characters from
    // its end until it fits. 500 when even a one-character body does not fit.
    Result<std::string> encoded() const;

    bool operator==(const PushPreviewContent&) const = default;
};

}  // namespace velkin::push
