#include "core/channels/ChannelManagementRequest.h"

#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace unicode = platform::unicode;

namespace {

constexpr std::size_t keyMaximum = 128;

// A key travels as a JOIN or MODE parameter; a space, comma or colon would split or end it.
bool isKeyScalar(char32_t c) {
    return !unicode::isControl(c) && !unicode::isWhitespaceOrLineBreak(c) && c != U',' && c != U':';
}

}  // namespace

Status ChannelManagementRequest::key(std::string_view key) {
    bool acceptable = !key.empty() && key.size() <= keyMaximum;
    if (acceptable)
        for (char32_t c : unicode::scalars(key))
            if (!isKeyScalar(c)) acceptable = false;
    if (!acceptable)
        return APIError{400, "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons."};
    return {};
}

}  // namespace velkin::channels
