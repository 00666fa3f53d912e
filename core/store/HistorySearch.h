#pragma once
// A search of the stored history by words: the validated request, the conversations a
// search may look into, and the page of hits it answers, newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ChatMessage.h"
#include "core/model/IRCCaseMapping.h"

namespace velkin::store {

struct HistorySearchQuery {
    std::string expression;  // full-text match expression, see matchExpression
    std::optional<std::string> networkId;
    std::optional<std::string> conversationId;
    std::optional<std::string> sender;  // compared under the conversation's case mapping
    std::optional<std::int64_t> before;  // only ids below it
    int limit = 50;

    // The match expression of a search text (already trimmed): every word, or every part
    // between double quotes, becomes one quoted phrase with its inner quotes doubled, and
    // the phrases are joined with " AND ". Quoting every term keeps the text a list of
    // words: no operator, column filter, prefix star or NEAR group of the index's query
    // language can come from the user. A text without terms gives the empty phrase.
    static std::string matchExpression(std::string_view text);
};

struct HistorySearchScope {
    std::string networkId;
    std::string conversationId;
    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
};

struct HistorySearchResult {
    std::string networkId;
    std::string conversationId;
    model::ChatMessage message;
};

struct HistorySearchPage {
    int apiVersion = 2;
    std::vector<HistorySearchResult> results;  // newest first
    bool hasMore = false;
};

}  // namespace velkin::store
