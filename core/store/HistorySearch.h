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
#include "core/platform/APIError.h"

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
    // language can come from the user. A term without a word character (punctuation or
    // symbols alone) is left out, as the index would find no word in it. A text without
    // terms gives the empty phrase.
    static std::string matchExpression(std::string_view text);

    // Validates and normalizes a device's search: trims the text and builds its
    // expression, lower-cases the ids, keeps the sender as given. 400 with the API's
    // sentence for the first rule broken.
    static Result<HistorySearchQuery> make(std::string_view text, std::optional<std::string> networkId,
                                           std::optional<std::string> conversationId,
                                           std::optional<std::string> sender, std::optional<std::int64_t> before,
                                           int limit);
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
