// The words of a history search, turned into a full-text match expression. The promise that
// matters: whatever the text, the expression is only quoted phrases joined with " AND ", so
// no operator of the index's query language can come from the user.

#include "FuzzSupport.h"
#include "core/store/HistorySearch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkin::store::HistorySearchQuery;
    const auto expression = HistorySearchQuery::matchExpression(velkin::fuzz::bytes(data, size));
    std::string_view rest = expression;
    while (true) {
        FUZZ_CHECK(rest.starts_with('"'));
        rest.remove_prefix(1);
        // Inside a phrase a quote only ever stands doubled.
        while (true) {
            const auto quote = rest.find('"');
            FUZZ_CHECK(quote != std::string_view::npos);
            rest.remove_prefix(quote + 1);
            if (!rest.starts_with('"')) break;
            rest.remove_prefix(1);
        }
        if (rest.empty()) break;
        FUZZ_CHECK(rest.starts_with(" AND "));
        rest.remove_prefix(5);
    }
    return 0;
}
