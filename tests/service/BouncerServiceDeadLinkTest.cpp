// A link that dies silently takes the lines written into it until the heartbeat gives up. A
// send answers "submitted" once its line is written; a line the server never showed it had when
// the connection ended goes back to "uncertain" (stored, and seen by devices), never "failed"
// and never written again. Where the server echoes own lines, the echo shows it; with or
// without echoes, the PONG of a heartbeat PING written after the line does.

#include "core/service/BouncerService.h"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "core/irc/IRCClient.h"
#include "service/BouncerServiceLiveFixture.h"
#include "support/Patterns.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

struct LinkServer {
    std::string name;
    bool echoes = false;
    bool labels = false;
};

class BouncerServiceDeadLinkTest : public testing::BouncerServiceLiveFixture,
                                   public ::testing::WithParamInterface<LinkServer> {
protected:
    BouncerServiceDeadLinkTest() {
        offeredCapabilities = "message-tags batch";
        if (GetParam().echoes) offeredCapabilities += " echo-message";
        if (GetParam().labels) offeredCapabilities += " labeled-response";
    }

    struct Written {
        model::ChatMessage answer;  // what the send answered
        std::string label;          // the line's label, when it carries one
    };

    Written write(const std::string& text) {
        auto future = sendMessage(model::SendRequest{newID(), channel.id, text});
        auto line = server.expectPrefix(GetParam().echoes && GetParam().labels ? "@label=" : "PRIVMSG #velkin :");
        EXPECT_TRUE(line);
        Written written;
        if (auto match = line ? velkin::testing::matchWhole(*line, "@label=(\\S+) PRIVMSG #velkin :.*") : std::nullopt)
            written.label = (*match)[1];
        auto answered = settle(std::move(future));
        EXPECT_TRUE(answered) << (answered ? "" : answered.error().description);
        if (answered) written.answer = *answered;
        return written;
    }

    void echo(const Written& written, const std::string& msgid) {
        const std::string label = written.label.empty() ? "" : "label=" + written.label + ";";
        server.send("@" + label + "msgid=" + msgid + " :velkin!u@h PRIVMSG #velkin :" + written.answer.text);
    }

    // Every line sent before has been handled once the PONG is back.
    void handled() {
        server.send("PING :sync" + std::to_string(++syncs));
        ASSERT_TRUE(server.expectLine("PONG :sync" + std::to_string(syncs)));
    }

    model::Delivery stored(const Written& written) {
        for (const auto& line : storedChat(channel.id))
            if (line.id == written.answer.id) return line.delivery;
        ADD_FAILURE() << "no row " << written.answer.id;
        return model::Delivery::received;
    }

    int syncs = 0;
};

TEST_P(BouncerServiceDeadLinkTest, LinesTheServerNeverShowedItHadAreUncertainOnceTheConnectionEnds) {
    connect();
    auto delivered = write("delivered");
    echo(delivered, "m1");
    // No echo ever comes for this one (a channel that drops it without a word), but the
    // heartbeat's answer shows the server had it.
    auto dropped = write("dropped silently");
    handled();
    loop.advance(irc::IRCClient::heartbeatInterval);
    ASSERT_TRUE(server.expectLine("PING :velkin"));
    server.send(":irc.test PONG irc.test :velkin");
    handled();
    // Written after the last PING the server answered: nothing shows it arrived.
    auto unanswered = write("after the last answer");

    // The link dies: the server reads on, and answers nothing more.
    loop.advance(irc::IRCClient::heartbeatInterval);
    ASSERT_TRUE(server.expectLine("PING :velkin"));
    auto opened = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(opened.future.peek() && *opened.future.peek());
    std::string cursor = (*opened.future.peek())->cursor;
    auto lostFirst = write("lost first");
    loop.advance(30s);
    auto lostSecond = write("lost second");
    for (const auto* lost : {&unanswered, &lostFirst, &lostSecond})
        EXPECT_EQ(lost->answer.delivery, model::Delivery::submitted) << lost->answer.text;

    loop.advance(30s);
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::reconnecting; }));
    EXPECT_EQ(stateOf(config.id).error, "IRC heartbeat timed out. Retrying in 1s.");
    const auto lost = model::Delivery::uncertain;
    EXPECT_EQ(stored(unanswered), lost);
    EXPECT_EQ(stored(lostFirst), lost);
    EXPECT_EQ(stored(lostSecond), lost);
    EXPECT_EQ(stored(delivered), model::Delivery::submitted);
    EXPECT_EQ(stored(dropped), model::Delivery::submitted);

    // A device following the conversation sees the change (in a reload where the connection's
    // end started devices over).
    std::map<std::int64_t, model::Delivery> seen;
    for (int round = 0; round < 10 && seen.size() < 3; ++round) {
        auto poll = service->sync(channel.id, cursor);
        std::optional<Result<BouncerSync>> reply;
        poll.future.onSettled([&](Result<BouncerSync> settled) { reply = std::move(settled); });
        ASSERT_TRUE(loop.runUntil([&] { return reply.has_value(); }));
        ASSERT_TRUE(*reply);
        cursor = (*reply)->cursor;
        for (const auto& line : (*reply)->messages)
            if (line.delivery == model::Delivery::uncertain) seen[line.id] = line.delivery;
    }
    EXPECT_EQ(seen, (std::map<std::int64_t, model::Delivery>{
                        {unanswered.answer.id, lost}, {lostFirst.answer.id, lost}, {lostSecond.answer.id, lost}}));

    // The next connection writes none of them again.
    loop.advance(1s);
    acceptRegistration(server);
    ASSERT_TRUE(server.expectLine("JOIN #velkin"));
    handled();
    std::size_t writes = 0;
    for (const auto& line : server.transcript()) writes += line.ends_with("PRIVMSG #velkin :lost first");
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(stored(lostFirst), lost);
}

INSTANTIATE_TEST_SUITE_P(Servers, BouncerServiceDeadLinkTest,
                         ::testing::Values(LinkServer{"Echoes", true, false}, LinkServer{"EchoesAndLabels", true, true},
                                           LinkServer{"NoEchoes", false, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::service
