#include "core/model/MessageInteractions.h"

#include "core/platform/Unicode.h"

namespace velkin::model::MessageInteractions {

namespace unicode = platform::unicode;

bool identityPart(std::string_view text, std::size_t maximum) {
    if (text.empty() || text.size() > maximum) return false;
    for (char32_t c : unicode::scalars(text))
        if (unicode::isWhitespaceOrLineBreak(c) || unicode::isControl(c)) return false;
    return true;
}

}  // namespace velkin::model::MessageInteractions
