// Incoming multiline batches through a connected client: a completed batch is reported once
// with the joined text, and nothing of a refused or dropped batch reaches the service.

#include <string>

#include "IRCDispatcherSession.h"

namespace velkin::irc {
namespace {

// Batches go in line by line, from BATCH + to BATCH -, and the complete list of recorded events is
// compared, so a batch line reported on its own would show up as an extra entry. SetUp registers
// with the three capabilities and joins #velkin before a case sends anything. The fixture further
// down leaves draft/multiline out and connects inside its test.
class IRCDispatcherMultilineTest : public IRCDispatcherSession {
protected:
    void SetUp() override {
        // Message tags make every first line of a user a roster change (bot flag known).
        recordMembers = false;
        connect("batch draft/multiline message-tags", {"#velkin"});
    }
};

TEST_F(IRCDispatcherMultilineTest, ChannelBatchIsOneMessage) {
    // The concat tag joins the second line to the first without a break, while the third starts a
    // new line: one, two, three become onetwo, a newline, three.
    EXPECT_EQ(handle({"@msgid=m1 :alice!a@h BATCH +b1 draft/multiline #velkin", "@batch=b1 :alice!a@h PRIVMSG #velkin :one",
                      "@batch=b1;draft/multiline-concat :alice!a@h PRIVMSG #velkin :two",
                      "@batch=b1 :alice!a@h PRIVMSG #velkin :three", "BATCH -b1"}),
              (Events{"message alice [onetwo\nthree] own=0 -"}));
    // A batch of NOTICE lines keeps its kind, so the joined report ends in notice instead of "-".
    EXPECT_EQ(handle({":alice!a@h BATCH +n1 draft/multiline #velkin", "@batch=n1 :alice!a@h NOTICE #velkin :a",
                      "@batch=n1 :alice!a@h NOTICE #velkin :b", "BATCH -n1"}),
              (Events{"message alice [a\nb] own=0 notice"}));
}

TEST_F(IRCDispatcherMultilineTest, PrivateBatchAddressedToUs) {
    EXPECT_EQ(handle({":alice!a@h BATCH +p draft/multiline velkin", "@batch=p :alice!a@h PRIVMSG velkin :hi",
                      "@batch=p :alice!a@h PRIVMSG velkin :there", "BATCH -p"}),
              (Events{"direct alice [hi\nthere]"}));
    // Our nickname changes while the batch is open: it was still sent to us.
    EXPECT_EQ(handle({":alice!a@h BATCH +q draft/multiline velkin", "@batch=q :alice!a@h PRIVMSG velkin :before",
                      ":velkin!v@h NICK velkin2", "@batch=q :alice!a@h PRIVMSG velkin :after", "BATCH -q"}),
              (Events{"direct alice [before\nafter]"}));
}

TEST_F(IRCDispatcherMultilineTest, InterleavedBatchesStayApart) {
    // Reports follow the order in which batches close: b ends first, so bob comes before alice.
    // Carol's line is in no batch and is reported at once, ahead of both.
    EXPECT_EQ(handle({":alice!a@h BATCH +a draft/multiline #velkin", ":bob!b@h BATCH +b draft/multiline #velkin",
                      "@batch=a :alice!a@h PRIVMSG #velkin :a1", "@batch=b :bob!b@h PRIVMSG #velkin :b1",
                      ":carol!c@h PRIVMSG #velkin :plain", "@batch=a :alice!a@h PRIVMSG #velkin :a2",
                      "BATCH -b", "BATCH -a"}),
              (Events{"message carol [plain] own=0 -", "message bob [b1] own=0 -", "message alice [a1\na2] own=0 -"}));
}

TEST_F(IRCDispatcherMultilineTest, BrokenOrOversizedBatchReportsNothing) {
    // A line from someone else inside a batch spoils it.
    EXPECT_EQ(handle({":alice!a@h BATCH +x draft/multiline #velkin", "@batch=x :alice!a@h PRIVMSG #velkin :one",
                      "@batch=x :mallory!m@h PRIVMSG #velkin :two", "BATCH -x"}),
              Events{});
    events.clear();
    server.send(":alice!a@h BATCH +big draft/multiline #velkin");
    // The loop includes maximumLines itself, so it sends maximumLines + 1 lines, one more than the
    // receiver accepts.
    for (int i = 0; i <= ircext::IRCMultilineReceiver::maximumLines; ++i)
        server.send("@batch=big :alice!a@h PRIVMSG #velkin :line");
    server.send("BATCH -big");
    sync();
    EXPECT_EQ(events, Events{});
}

TEST_F(IRCDispatcherMultilineTest, LosingTheCapabilityDropsOpenBatches) {
    // Batch x is open when the capability goes and is lost with the line it already held; batch y
    // comes later and is not opened. Lines tagged with either are dropped, not reported as plain
    // messages.
    EXPECT_EQ(handle({":alice!a@h BATCH +x draft/multiline #velkin", "@batch=x :alice!a@h PRIVMSG #velkin :one",
                      ":irc.test CAP velkin DEL :draft/multiline", "@batch=x :alice!a@h PRIVMSG #velkin :two",
                      "BATCH -x", ":alice!a@h BATCH +y draft/multiline #velkin",
                      "@batch=y :alice!a@h PRIVMSG #velkin :three", "BATCH -y"}),
              Events{});
}

class IRCDispatcherMultilineOffTest : public IRCDispatcherSession {};

TEST_F(IRCDispatcherMultilineOffTest, BatchesAreNotOpenedWithoutTheCapability) {
    // This fixture has no SetUp of its own, so the roster reports are turned off here, before
    // connecting.
    recordMembers = false;
    connect("batch message-tags", {"#velkin"});
    EXPECT_EQ(handle({":alice!a@h BATCH +x draft/multiline #velkin", "@batch=x :alice!a@h PRIVMSG #velkin :one",
                      "BATCH -x"}),
              Events{});
}

}  // namespace
}  // namespace velkin::irc
