#pragma once
// Planning of long and multi-line texts as IRCv3 draft/multiline batches: the wire lines of
// one batch with the pause each line is worth, and the preview that cuts a long paste into
// as few batches as possible without splitting a line. Pure computation on values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ircext/IRCMultilineLimits.h"
#include "core/model/MessageReply.h"
#include "core/platform/APIError.h"

namespace velkin::ircext {

struct IRCMultilinePlan {
    static constexpr std::size_t maximumTextBytes = 65536;
    static constexpr std::size_t unknownSourceBytes = 128;    // when our own mask is not known
    static constexpr std::size_t maximumTagBytes = 4096;      // tag prefix of the opening line
    static constexpr double smallestWeight = 0.15;
    static constexpr std::int64_t pacingUnitMilliseconds = 350;

    // One piece of a previewed paste: whole lines joined with LF, and the UTF-16 offset in
    // the paste just past the piece (its trailing LF included unless it ends the paste).
    struct Chunk {
        std::string text;
        std::int64_t end = 0;
        bool operator==(const Chunk&) const = default;
    };

    struct Request {
        std::string_view text;
        std::string_view target;  // exactly as it will stand on the wire
        std::optional<model::MessageReplyTarget> reply;
        model::MessageReplies::TagSupport supportsTags = model::MessageReplies::TagSupport::no;
        IRCMultilineLimits limits;
        std::optional<std::string> sourcePrefix;  // "nick!user@host" of our own connection
    };

    std::string body;                // the text as it travels, reply nickname included
    std::vector<std::string> lines;  // opening BATCH, one PRIVMSG per fragment, closing BATCH
    std::vector<double> pacing;      // per line, in units of 350 ms

    // A text that may travel as multiline messages: not empty, not only white space and line
    // breaks, no NUL or CR (line feeds separate the lines), at most 64 KiB of UTF-8.
    static Status validateText(std::string_view text);

    // The batch for one text, with `reference` as its batch reference and the optional
    // labeled-response label on its opening line. Refusals are 400 with a sentence.
    static Result<IRCMultilinePlan> make(const Request& request, std::string_view reference,
                                         const std::optional<std::string>& label);

    // The fewest batches a paste can be cut into at line breaks, each checked by planning it.
    static Result<std::vector<Chunk>> prepare(const Request& request);

    // Milliseconds a paced writer waits after the line of that weight.
    static std::int64_t pauseMilliseconds(double weight);

private:
    static Result<std::size_t> fragmentBudget(std::string_view target, const std::optional<std::string>& sourcePrefix);
    // Fragment texts, each with whether it continues the previous fragment of its line.
    static std::vector<std::pair<std::string, bool>> fragments(std::string_view text, std::size_t budget);
};

}  // namespace velkin::ircext
