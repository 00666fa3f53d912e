#pragma once
// Framing of the byte stream an IRC server sends (after TLS, when used) into lines of text.
//
// The connection appends whatever it reads and then takes lines until none is complete.
// A line ends at LF; one CR right before the LF is left out. At most 8703 bytes may stand
// before the LF (a final CR included); a longer line, or 8704 buffered bytes without any LF,
// fails the connection. Ill-formed UTF-8 is repaired, never refused. At the end of input the
// bytes after the last LF are simply dropped with the decoder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::irc {

class IRCLineDecoder {
public:
    static constexpr std::size_t maximumLineBytes = 8703;

    void append(std::string_view bytes);

    // The next complete line, or nothing when more bytes are needed. Fails with 400 "IRC
    // server sent an oversized line." and then discards everything buffered, so that no part
    // of the oversized line is ever passed on.
    Result<std::optional<std::string>> next();

    std::size_t bufferedBytes() const { return buffer.size() - start; }

private:
    std::string buffer;
    std::size_t start = 0;  // bytes before it are already framed
};

// Decodes UTF-8, replacing each maximal subpart of an ill-formed sequence by U+FFFD as the
// Unicode standard recommends.
std::string repairUTF8(std::string_view bytes);

}  // namespace velkin::irc
