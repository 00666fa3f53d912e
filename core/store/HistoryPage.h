#pragma once
// One page of a conversation's stored history as a device asks for it: the newest lines,
// or the lines before, after or around a given line, with whether more lie on either side
// and the conversation's read state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ChatMessage.h"
#include "core/store/ReadState.h"

namespace velkin::store {

// Where a page starts; a page without an anchor is the newest page.
struct HistoryAnchor {
    enum class Kind { before, after, around };

    Kind kind = Kind::before;
    std::int64_t id = 0;

    static HistoryAnchor before(std::int64_t id) { return {Kind::before, id}; }
    static HistoryAnchor after(std::int64_t id) { return {Kind::after, id}; }
    // An id of 0 is admitted here only: the page then starts at the oldest line.
    static HistoryAnchor around(std::int64_t id) { return {Kind::around, id}; }

    bool operator==(const HistoryAnchor&) const = default;
};

struct HistoryPage {
    int apiVersion = 2;
    std::string conversationId;
    std::vector<model::ChatMessage> messages;  // ascending id
    bool hasMoreBefore = false;
    bool hasMoreAfter = false;
    ReadState readState;
};

}  // namespace velkin::store
