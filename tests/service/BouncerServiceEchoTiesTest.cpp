// Which stored line a server's echo or refusal is about, on the scripted server, with and
// without labeled-response and echo-message: a line is "failed" only when the refusal is
// certainly its own (the order of the answers can prove it), a delivered line never is, and
// an echo takes a refusal's mark back.

#include "core/service/BouncerService.h"

#include "core/irc/IRCWritePacer.h"
#include "core/model/IRCFormatting.h"

#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "service/BouncerServiceLiveFixture.h"
#include "support/Patterns.h"

namespace velkin::service {
namespace {

// What the server offers.
struct EchoServer {
    bool echoes = false;
    bool labels = false;
};

void PrintTo(const EchoServer& s, std::ostream* out) {
    *out << (s.echoes ? "echoes" : "noEchoes") << (s.labels ? "Labels" : "NoLabels");
}

class EchoTiesFixture : public testing::BouncerServiceLiveFixture {
protected:
    void offer(EchoServer server, const std::string& more = "") {
        offered = server;
        offeredCapabilities = "message-tags batch" + more;
        if (offered.echoes) offeredCapabilities += " echo-message";
        if (offered.labels) offeredCapabilities += " labeled-response";
    }

    // Lines carry labels only where the connection waits for their echoes.
    bool labelledLines() const { return offered.echoes && offered.labels; }

    // Every line sent before has been handled once the PONG is back.
    void handled() {
        const std::string token = "sync" + std::to_string(++syncs);
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }

    struct Sent {
        std::int64_t id = 0;
        std::optional<std::string> label;
        std::string text;
        std::string target;
    };

    Sent sendLine(const std::string& text, const std::string& conversationId, const std::string& target = "#velkin") {
        // A device's lines go out at the connection's pace: one interval between sends keeps
        // each from waiting for its turn, far inside the answers' waits.
        loop.advance(irc::IRCWritePacer::interval);
        auto future = sendMessage(model::SendRequest{newID(), conversationId, text});
        auto line = server.expectPrefix(labelledLines() ? "@label=" : "PRIVMSG " + target + " :");
        EXPECT_TRUE(line);
        Sent sent{.text = text, .target = target};
        if (labelledLines() && line) {
            auto match = velkin::testing::matchWhole(*line, "@label=([0-9a-f-]{36}) PRIVMSG (\\S+) :(.*)");
            EXPECT_TRUE(match) << *line;
            if (match) sent.label = (*match)[1];
        }
        auto stored = settle(std::move(future));
        EXPECT_TRUE(stored) << (stored ? "" : stored.error().description);
        if (stored) sent.id = stored->id;
        return sent;
    }

    static std::string labelTag(const Sent& sent) { return sent.label ? "@label=" + *sent.label + " " : ""; }

    // The server's echo of a delivered line, when it echoes.
    void deliver(const Sent& sent, const std::string& msgid) {
        if (!offered.echoes) return;
        const std::string tags = sent.label ? "@label=" + *sent.label + ";msgid=" + msgid : "@msgid=" + msgid;
        server.send(tags + " :velkin!u@h PRIVMSG " + sent.target + " :" + sent.text);
    }

    void refuse(const Sent& sent) {
        server.send(labelTag(sent) + ":irc.test 404 velkin " + sent.target + " :Cannot send to channel");
    }

    // A second saved channel, joined; its id.
    std::string joinAlso(const std::string& name) {
        auto joined =
            settle(service->commandRoutes().command(CommandRequest{config.id, channel.id, newID(), "/join " + name}));
        EXPECT_TRUE(joined);
        EXPECT_TRUE(server.expectLine("JOIN " + name));
        server.send(":velkin!u@h JOIN " + name);
        std::string id;
        EXPECT_TRUE(loop.runUntil([&] {
            for (const auto& state : stateOf(config.id).channels)
                if (state.name == name && state.status == model::MembershipStatus::joined) id = state.id;
            return !id.empty();
        }));
        return id;
    }

    model::Delivery deliveryOf(const Sent& sent, const std::string& scope) {
        for (const auto& line : storedChat(scope))
            if (line.id == sent.id) return line.delivery;
        ADD_FAILURE() << "no row " << sent.id;
        return model::Delivery::received;
    }

    // The row the server id was attached to.
    std::optional<std::int64_t> rowOf(const std::string& msgid, const std::string& scope) {
        auto found = store->referencedMessage(scope, msgid);
        EXPECT_TRUE(found);
        if (!found || !*found) return std::nullopt;
        return (*found)->messageId;
    }

    // The row an echo's server id goes to: none without echoes.
    std::optional<std::int64_t> tied(const Sent& sent) const {
        return offered.echoes ? std::optional(sent.id) : std::nullopt;
    }

    EchoServer offered;
    int syncs = 0;
};

class BouncerServiceEchoTiesTest : public EchoTiesFixture, public ::testing::WithParamInterface<EchoServer> {
protected:
    BouncerServiceEchoTiesTest() { offer(GetParam()); }
};

// A +E channel drops the second of three same lines with only a notice; the channel then
// refuses a fourth line. No delivered line becomes "failed"; the refused one does where a
// label says it is its own, and without one stays as it was, for the line left waiting may
// be the refused one. Later lines are still tied.
TEST_P(BouncerServiceEchoTiesTest, SilentlyDroppedRepeatThenARefusal) {
    connect();
    auto first = sendLine("same again", channel.id);
    deliver(first, "m1");
    auto second = sendLine("same again", channel.id);
    server.send(":irc.test NOTICE velkin :*** This line is too similar to one of your last lines.");
    auto third = sendLine("same again", channel.id);
    deliver(third, "m3");
    handled();
    auto fourth = sendLine("refused four", channel.id);
    refuse(fourth);
    handled();
    for (const auto* same : {&first, &second, &third})
        EXPECT_EQ(deliveryOf(*same, channel.id), model::Delivery::submitted) << same->id;
    EXPECT_EQ(deliveryOf(fourth, channel.id), labelledLines() ? model::Delivery::failed : model::Delivery::submitted);

    auto fifth = sendLine("five", channel.id);
    deliver(fifth, "m5");
    handled();
    EXPECT_EQ(deliveryOf(fifth, channel.id), model::Delivery::submitted);
    EXPECT_EQ(rowOf("m5", channel.id), tied(fifth));
}

// A refusal about something the device never sent comes while its line waits for its echo.
// Without labels it is the only line it can be, and is marked; the echo takes that back.
TEST_P(BouncerServiceEchoTiesTest, UnsolicitedRefusalWhileALineWaits) {
    connect();
    auto line = sendLine("hello", channel.id);
    server.send(":irc.test 404 velkin #velkin :Cannot send to channel");
    handled();
    const bool marked = GetParam().echoes && !GetParam().labels;
    EXPECT_EQ(deliveryOf(line, channel.id), marked ? model::Delivery::failed : model::Delivery::submitted);
    deliver(line, "m1");
    handled();
    EXPECT_EQ(deliveryOf(line, channel.id), model::Delivery::submitted);
    EXPECT_EQ(rowOf("m1", channel.id), tied(line));

    // A line refused for sure stays "failed", and the next line is tied past it.
    auto refused = sendLine("refused", channel.id);
    refuse(refused);
    auto next = sendLine("next", channel.id);
    deliver(next, "m3");
    handled();
    EXPECT_EQ(deliveryOf(refused, channel.id), GetParam().echoes ? model::Delivery::failed : model::Delivery::submitted);
    EXPECT_EQ(deliveryOf(next, channel.id), model::Delivery::submitted);
    EXPECT_EQ(rowOf("m3", channel.id), tied(next));
}

// A line the server drops without a word, then quiet past its wait: the lines after it are
// still tied, and a refused one is "failed".
TEST_P(BouncerServiceEchoTiesTest, SilentDropAndQuietLeaveLaterLinesTied) {
    connect();
    auto dropped = sendLine("dropped", channel.id);
    handled();
    loop.advance(std::chrono::seconds(31));
    auto next = sendLine("next", channel.id);
    deliver(next, "m2");
    auto refused = sendLine("refused", channel.id);
    refuse(refused);
    auto last = sendLine("last", channel.id);
    deliver(last, "m4");
    handled();
    EXPECT_EQ(deliveryOf(dropped, channel.id), model::Delivery::submitted);
    EXPECT_EQ(deliveryOf(next, channel.id), model::Delivery::submitted);
    EXPECT_EQ(deliveryOf(refused, channel.id), GetParam().echoes ? model::Delivery::failed : model::Delivery::submitted);
    EXPECT_EQ(deliveryOf(last, channel.id), model::Delivery::submitted);
    EXPECT_EQ(rowOf("m2", channel.id), tied(next));
    EXPECT_EQ(rowOf("m4", channel.id), tied(last));
}

// A server with fakelag holds its answers well past a line's 30-second wait. A refused line,
// then 30 s later a delivered one, both answered 35 s after the second went out: the delivered
// line is never "failed", not even between the refusal and its echo, and it gets its id; the
// refused one ends "failed" where a label or the order proves it. A censored echo proves
// nothing without a label, and then both stay as they were.
TEST_P(BouncerServiceEchoTiesTest, AnswersLongAfterTheWaitStillTieTheirLines) {
    connect();
    // The manual clock moves in steps, the connection's heartbeat answered.
    const auto wait = [&](int seconds) {
        for (int step = 0; step < seconds; step += 5) {
            loop.advance(std::chrono::seconds(std::min(5, seconds - step)));
            server.send(":irc.test PONG irc.test :velkin");
            handled();
        }
    };
    for (const bool censored : {false, true}) {
        SCOPED_TRACE(censored ? "censored echo" : "exact echo");
        auto refused = sendLine(censored ? "a blocked darn word" : "a blocked word", channel.id);
        wait(30);
        auto delivered = sendLine(censored ? "second darn line" : "second line", channel.id);
        wait(35);
        refuse(refused);
        handled();
        const bool proved = labelledLines();
        EXPECT_EQ(deliveryOf(refused, channel.id), proved ? model::Delivery::failed : model::Delivery::submitted);
        EXPECT_EQ(deliveryOf(delivered, channel.id), model::Delivery::submitted);
        Sent echo = delivered;
        if (censored) echo.text = "second **** line";
        const std::string msgid = censored ? "late2" : "late1";
        deliver(echo, msgid);
        handled();
        const bool tiedByText = GetParam().echoes && (labelledLines() || !censored);
        EXPECT_EQ(deliveryOf(delivered, channel.id), model::Delivery::submitted);
        EXPECT_EQ(deliveryOf(refused, channel.id),
                  GetParam().echoes && tiedByText ? model::Delivery::failed : model::Delivery::submitted);
        EXPECT_EQ(rowOf(msgid, channel.id), tiedByText ? std::optional(delivered.id) : std::nullopt);
        wait(120);
    }
}

// A private line is refused by the numerics that also answer lookups of a nickname (WHOIS),
// CTCP replies and private typing notices. Its label makes it "failed"; without one, so does
// the order where nothing else written within an answer's time may draw that numeric, and a
// lookup written since keeps it as it was. The conversation shows the server's sentence.
TEST_P(BouncerServiceEchoTiesTest, PrivateRefusalsShowTheErrorAndMarkWhereTheOrderProves) {
    store::DirectConversation maya{newID(), "", "maya", false, std::nullopt};
    connect({maya});
    const std::pair<std::string, std::string> refusals[] = {
        {"401", "No such nick/channel"},
        // InspIRCd: a user with +R takes private lines only from registered senders.
        {"477", "You need to be identified to a registered account to message this user"},
        {"716", "is in +g mode (server-side ignore)."},
    };
    for (const bool lookup : {false, true}) {
        for (const auto& [numeric, sentence] : refusals) {
            SCOPED_TRACE(numeric + (lookup ? " after a lookup" : ""));
            auto sent = sendLine("are you there", maya.id, "maya");
            if (lookup) {
                auto looked = service->commandRoutes().command(
                    CommandRequest{config.id, channel.id, newID(), "/whois maya maya"});
                ASSERT_TRUE(server.expectLine("WHOIS maya maya"));
            }
            server.send(labelTag(sent) + ":irc.test " + numeric + " velkin maya :" + sentence);
            handled();
            const bool proved = labelledLines() || (GetParam().echoes && !lookup);
            EXPECT_EQ(deliveryOf(sent, maya.id), proved ? model::Delivery::failed : model::Delivery::submitted);
            const auto& direct = stateOf(config.id).directMessages;
            ASSERT_EQ(direct.size(), 1u);
            EXPECT_EQ(direct[0].error, "IRC " + numeric + ": " + sentence);
            if (lookup) server.send(":irc.test 318 velkin maya :End of /WHOIS list.");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, BouncerServiceEchoTiesTest,
                         ::testing::Values(EchoServer{true, true}, EchoServer{true, false}, EchoServer{false, true},
                                           EchoServer{false, false}),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// ---- What the order of answers proves ----

// One step of a script the server plays against the device's lines, each line named by a
// letter.
struct TieAction {
    enum class Kind { send, typing, typed, echo, strippedEcho, foreignEcho, refuse, refuseUntracked };
    Kind kind = Kind::send;
    char line = 0;
    std::string text{};              // what a send sends; a typed line as typed; a foreign echo's
    std::string target = "#velkin";  // the channel a send goes to, a refusal names, a foreign echo has
    std::string written{};           // a typed line as the server reads it
};

TieAction sendAs(char line, std::string text, std::string target = "#velkin") {
    return {TieAction::Kind::send, line, std::move(text), std::move(target)};
}
TieAction typingNotice() { return {TieAction::Kind::typing}; }
// A line the user types: it is written as typed, and the connection holds no row for it.
TieAction typedLine(std::string text, std::string written) {
    return {TieAction::Kind::typed, 0, std::move(text), "#velkin", std::move(written)};
}
// The echo of a line another session of the account sent: the connection never held it.
TieAction foreignEcho(std::string target, std::string text) {
    return {TieAction::Kind::foreignEcho, 0, std::move(text), std::move(target)};
}
TieAction echoOf(char line) { return {TieAction::Kind::echo, line}; }
// The echo of a channel with +S: the text without its colours.
TieAction echoWithoutColoursOf(char line) { return {TieAction::Kind::strippedEcho, line}; }
TieAction refusalOf(char line) { return {TieAction::Kind::refuse, line}; }
TieAction refusalOfTheNotice() { return {TieAction::Kind::refuseUntracked}; }
TieAction refusalOfTheTypedLine(std::string target) {
    return {TieAction::Kind::refuseUntracked, 0, {}, std::move(target)};
}

struct TieScript {
    const char* name;
    std::vector<TieAction> actions;
    std::string failed;  // the lines that end "failed"; the others end "submitted"
};

class BouncerServiceEchoOrderTest : public EchoTiesFixture,
                                    public ::testing::WithParamInterface<std::tuple<TieScript, EchoServer>> {
protected:
    BouncerServiceEchoOrderTest() { offer(std::get<1>(GetParam())); }
};

// The server answers the lines in order, labelled where the connection labels them (a typing
// notice never is): every line ends as every pairing of answers with lines agrees, and each
// echo's server id goes to its own line.
TEST_P(BouncerServiceEchoOrderTest, LinesEndAsTheOrderOfAnswersProves) {
    const TieScript& script = std::get<0>(GetParam());
    connect();
    std::map<char, Sent> sent;
    std::map<std::string, std::string> scopes{{"#velkin", channel.id}};
    std::set<char> echoed;
    for (const auto& action : script.actions)
        if (action.kind == TieAction::Kind::send && !scopes.contains(action.target))
            scopes[action.target] = joinAlso(action.target);
    for (const auto& action : script.actions) {
        switch (action.kind) {
        case TieAction::Kind::send:
            sent[action.line] = sendLine(action.text, scopes.at(action.target), action.target);
            break;
        case TieAction::Kind::typed: {
            auto answer = service->commandRoutes().command(CommandRequest{config.id, channel.id, newID(), action.text});
            ASSERT_TRUE(server.expectLine(action.written));
            ASSERT_TRUE(settle(std::move(answer)));
            break;
        }
        case TieAction::Kind::typing:
            ASSERT_TRUE(service->typingRoutes().setTyping(TypingRequest{channel.id, ircext::TypingStatus::active},
                                                          "local"));
            ASSERT_TRUE(server.expectLine("@+typing=active TAGMSG #velkin"));
            break;
        case TieAction::Kind::echo:
        case TieAction::Kind::strippedEcho: {
            Sent echo = sent.at(action.line);
            if (action.kind == TieAction::Kind::strippedEcho) echo.text = model::IRCFormatting::plainText(echo.text);
            deliver(echo, std::string("m") + action.line);
            echoed.insert(action.line);
            break;
        }
        case TieAction::Kind::foreignEcho:
            server.send("@msgid=elsewhere :velkin!u@h PRIVMSG " + action.target + " :" + action.text);
            break;
        case TieAction::Kind::refuse:
            refuse(sent.at(action.line));
            break;
        case TieAction::Kind::refuseUntracked:
            server.send(":irc.test 404 velkin " + action.target + " :Cannot send to channel");
            break;
        }
    }
    handled();
    const auto scopeOf = [&](const Sent& line) { return scopes.at(line.target); };
    for (const auto& [name, line] : sent) {
        const bool failed = script.failed.find(name) != std::string::npos;
        EXPECT_EQ(deliveryOf(line, scopeOf(line)), failed ? model::Delivery::failed : model::Delivery::submitted)
            << name;
    }
    for (char name : echoed)
        EXPECT_EQ(rowOf(std::string("m") + name, scopeOf(sent.at(name))), sent.at(name).id) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, BouncerServiceEchoOrderTest,
    ::testing::Combine(
        ::testing::Values(
            TieScript{"TwoRefusalsThenTheEchoOfAThirdLine",
                      {sendAs('a', "one"), sendAs('b', "two"), sendAs('c', "three"), refusalOf('a'), refusalOf('b'),
                       echoOf('c')},
                      "ab"},
            TieScript{"RefusedThenTheSameTextAgainEchoed",
                      {sendAs('a', "hello"), refusalOf('a'), sendAs('b', "hello"), echoOf('b')},
                      "a"},
            TieScript{"TwinsRefusedThenEchoed",
                      {sendAs('a', "hello"), sendAs('b', "hello"), refusalOf('a'), echoOf('b')},
                      "a"},
            TieScript{"TypingNoticeRefusedFirst",
                      {typingNotice(), sendAs('a', "one"), refusalOfTheNotice(), refusalOf('a')},
                      "a"},
            TieScript{"TypingNoticeRefusedThenTheLineEchoed",
                      {typingNotice(), sendAs('a', "one"), refusalOfTheNotice(), echoOf('a')},
                      ""},
            // +S strips the colours of what it echoes. The typed line may not take the first
            // such echo and so leave its refusal to "x".
            TieScript{"ColoursStrippedAroundARefusedTypedLine",
                      {sendAs('a', "\x03" "4red"), typedLine("/privmsg #b :y", "PRIVMSG #b :y"),
                       sendAs('b', "\x03" "4red again"),
                       sendAs('x', "x", "#b"), echoWithoutColoursOf('a'), refusalOfTheTypedLine("#b"),
                       echoWithoutColoursOf('b'), echoOf('x')},
                      ""},
            // A bold line and a plain one of the same words: the first echo may be either
            // until the refusal of the plain one shows it was the bold one's, colours stripped.
            TieScript{"StrippedEchoPlacedByTheRefusalAfterIt",
                      {sendAs('a', "\x02hi\x02"), sendAs('b', "hi"), echoWithoutColoursOf('a'), refusalOf('b')},
                      "b"},
            // Echoes of lines never sent from here (another session of the account) confirm
            // nothing and leave the order as it was.
            TieScript{"AnotherSessionsLineAmongOurs",
                      {sendAs('a', "one"), sendAs('b', "two"), foreignEcho("#velkin", "from my phone"),
                       foreignEcho("#velkin", "\x03" "4from my phone"), refusalOf('a'), echoOf('b')},
                      "a"}),
        ::testing::Values(EchoServer{true, true}, EchoServer{true, false})),
    [](const auto& info) {
        std::ostringstream name;
        name << std::get<0>(info.param).name << "_";
        PrintTo(std::get<1>(info.param), &name);
        return name.str();
    });

class BouncerServiceEchoBatchTest : public EchoTiesFixture, public ::testing::WithParamInterface<EchoServer> {
protected:
    BouncerServiceEchoBatchTest() { offer(GetParam(), " draft/multiline=max-bytes=4096"); }
};

// A multiline batch is answered when its echo comes, labelled or not, and a line after it is
// tied and refused as any other.
TEST_P(BouncerServiceEchoBatchTest, BatchIsSubmittedAtItsEchoAndLaterLinesStillTie) {
    connect();
    model::SendRequest request{newID(), channel.id, "line one\nline two"};
    request.multiline = true;
    request.floodProtection = false;
    auto future = sendMessage(request);
    auto opening = server.expectPrefix(labelledLines() ? "@label=" : "BATCH +");
    ASSERT_TRUE(opening);
    std::string tags = "@msgid=mb";
    if (labelledLines()) {
        auto match = velkin::testing::matchWhole(*opening, "@label=([0-9a-f-]{36}) BATCH \\+.*");
        ASSERT_TRUE(match) << *opening;
        tags = "@label=" + (*match)[1] + ";msgid=mb";
    }
    ASSERT_TRUE(server.expectPrefix("BATCH -"));
    server.send(tags + " :velkin!u@h BATCH +echo draft/multiline #velkin");
    server.send("@batch=echo :velkin!u@h PRIVMSG #velkin :line one");
    server.send("@batch=echo :velkin!u@h PRIVMSG #velkin :line two");
    server.send(":velkin!u@h BATCH -echo");
    // No time passes: the echo, not the confirmation's time-out, answers the send.
    auto stored = settle(std::move(future));
    ASSERT_TRUE(stored) << stored.error().description;
    EXPECT_EQ(stored->delivery, model::Delivery::submitted);
    EXPECT_EQ(rowOf("mb", channel.id), stored->id);

    auto refused = sendLine("refused", channel.id);
    refuse(refused);
    auto next = sendLine("next", channel.id);
    deliver(next, "m3");
    handled();
    EXPECT_EQ(deliveryOf(refused, channel.id), model::Delivery::failed);
    EXPECT_EQ(deliveryOf(next, channel.id), model::Delivery::submitted);
    EXPECT_EQ(rowOf("m3", channel.id), next.id);
}

INSTANTIATE_TEST_SUITE_P(Servers, BouncerServiceEchoBatchTest,
                         ::testing::Values(EchoServer{true, true}, EchoServer{true, false}),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace velkin::service
