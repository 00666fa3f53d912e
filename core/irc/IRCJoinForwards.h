#pragma once
// The channels the server forwarded this connection's joins to (470), each left once.
//
// A forward puts us in a channel nobody asked for and no device shows; the refused
// channel's sentence names it, so the user can still go there. Servers send the 470 before
// the forward's JOIN (InspIRCd's redirect, Solanum's +f, UnrealIRCd's +L), so the 470 arms
// one leave and the next own JOIN of its target that no membership takes spends it. Any
// later JOIN of that channel changes nothing: a server that joins us again after each PART
// gets one PART, not a stream of them. The PART is never awaited with a deadline: a server
// that ignores it leaves us where it put us, which is no reason to drop the connection.
//
// At most `maximum` forwards wait; a new one drops the oldest, whose JOIN or PART answer is
// then as any other line nobody awaits. Names compare under the connection's case mapping
// at the time of the line, so a later ISUPPORT changes nothing here.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "core/model/IRCCaseMapping.h"

namespace velkin::irc {

class IRCJoinForwards {
public:
    static constexpr std::size_t maximum = 16;

    // A 470 for a join of ours named `target` as the channel the server puts us in.
    void forwarded(std::string target, model::IRCCaseMapping mapping);
    // An own JOIN of `channel` that no membership takes: true when a forward awaits it, and
    // the caller leaves the channel now. A forward whose PART is out already is spent: the
    // server joined us again, and that channel stays.
    [[nodiscard]] bool leaveOnJoin(std::string_view channel, model::IRCCaseMapping mapping);
    // An own JOIN of `channel` that a membership took: the user wants that channel, so a
    // forward to it leaves nothing.
    void joinTaken(std::string_view channel, model::IRCCaseMapping mapping);
    // An own PART of `channel`, or a 442 or 403 naming it: true when it answers a forward's
    // PART, which then concerns nobody else.
    [[nodiscard]] bool partAnswered(std::string_view channel, model::IRCCaseMapping mapping);
    // A new connection: nothing of the last one's forwards holds.
    void clear() { forwards.clear(); }
    std::size_t size() const { return forwards.size(); }

private:
    enum class Stage { awaitingJoin, parting };
    struct Forward {
        std::string channel;
        Stage stage = Stage::awaitingJoin;
    };

    std::deque<Forward>::iterator find(std::string_view channel, model::IRCCaseMapping mapping);

    std::deque<Forward> forwards;
};

}  // namespace velkin::irc
