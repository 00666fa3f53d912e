// Hostile and broken input: random, truncated and mutated lines through the parser and
// through a connected client's dispatcher must neither crash nor wedge the connection (the
// sanitizer build turns any memory or undefined-behaviour fault into a failure), and lines
// of a connection the client already gave up are never acted on.

#include <array>
#include <random>
#include <string>

#include "IRCClientTestPeer.h"
#include "IRCDispatcherSession.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

// Makes broken input from a table of ordinary and odd IRC lines and gives it first to the parser
// alone, then to a registered client. Mutator cuts, splices or edits these lines or makes up
// noise, and each test gives it a fixed start value so that a failure can be repeated. The client
// test leaves out lines that may end the connection, sends the rest in chunks and syncs after each
// chunk. The last test uses scripted lines instead and follows one failed connection into the next
// attempt.
const std::array<std::string_view, 43> seedLines{
    ":irc.test 005 velkin PREFIX=(qaohv)~&@%+ CHANTYPES=#& WHOX BOT=B CASEMAPPING=ascii STATUSMSG=@+ :are supported",
    ":irc.test 352 velkin #velkin ~al host.a irc.test alice G@B :0 Alice",
    ":irc.test 354 velkin 1 #velkin u h bob H acct :Bob",
    ":irc.test 315 velkin #velkin :End of WHO",
    ":irc.test 263 velkin WHO :Try again",
    ":irc.test 442 velkin #velkin :Not on channel",
    ":irc.test 353 velkin = #velkin :@velkin +alice ~bob carol!c@h",
    ":irc.test 366 velkin #velkin :End of NAMES",
    ":irc.test 324 velkin #velkin +ntk key",
    "@msgid=m1;label=L :alice!a@h BATCH +b1 draft/multiline #velkin",
    "@batch=b1 :alice!a@h PRIVMSG #velkin :one",
    "@batch=b1;draft/multiline-concat :alice!a@h PRIVMSG #velkin :two",
    "BATCH -b1",
    ":irc.test BATCH +lr labeled-response",
    "@batch=lr;label=L :velkin!v@h PRIVMSG #velkin :echo",
    "@time=2026-01-02T03:04:05.678Z;account=acct;+typing=active :alice!a@h TAGMSG #velkin",
    "@+draft/reply=m1;+draft/react=x :alice!a@h TAGMSG #velkin",
    "@+typing= :alice!a@h TAGMSG #velkin",
    "@+typing :alice!a@h TAGMSG",
    "@+typing=active;+typing=done :alice TAGMSG #velkin extra",
    "@+typing=paused TAGMSG velkin",
    "@+typing=active :irc.test TAGMSG #velkin",
    ":alice!a@h PRIVMSG velkin :\x01VERSION\x01",
    ":alice!a@h NOTICE velkin :\x01PING 1\x01",
    ":alice!a@h PRIVMSG #velkin :\x01" "ACTION waves\x01",
    ":alice!a@h JOIN #velkin acct :Alice",
    ":alice!a@h PART #velkin :bye",
    ":op!o@h KICK #velkin bob :spam",
    ":op!o@h MODE #velkin +ov-h alice bob carol",
    ":alice!a@h NICK alicia",
    ":alicia!a@h QUIT :gone",
    ":alice!a@h AWAY :lunch",
    ":alice!a@h CHGHOST u2 h2",
    ":alice!a@h INVITE velkin #other",
    ":irc.test 401 velkin bob :No such nick",
    ":irc.test 730 velkin :alice!a@h,bob",
    ":irc.test 731 * :alice,,bob!b@h",
    ":irc.test 734 velkin 5 alice,bob :Monitor list is full",
    ":irc.test 730 velkin :al ice!@,!x@y",
    ":irc.test 005 velkin MONITOR=5 :are supported",
    ":irc.test 352 velkin * ~al host.a irc.test alice H :x Alice",
    ":irc.test 354 velkin 2 * u h al@ice G 0 :Bob",
    ":irc.test 315 velkin alice :End of WHO",
};

// The random engine is the whole state, so each line depends on the start value and on the draws
// made before it. Adding or removing a draw changes all the lines after it.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : random(seed) {}

    std::string line() {
        // Values 3 and 4 both reach the default, so on average two lines in five are edited seed
        // lines and one in five comes from each of the other ways.
        switch (below(5)) {
        case 0: return noise();
        case 1: return truncated();
        case 2: return splice();
        default: return mutate(std::string(seed()));
        }
    }

private:
    // Gives 0 to n - 1, both included. n must be at least 1, since 0 - 1 would wrap round to the
    // largest size_t.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
    std::string_view seed() { return seedLines[below(seedLines.size())]; }
    char anyByte() { return static_cast<char>(below(256)); }
    char tricky() {
        // The explicit NUL at the end is one of the bytes.
        static constexpr char bytes[] = " :@!;=\\+-#,*%~\x01\x02\x03\x0f\x1f\x7f\xc3\xa9\xe2\x80\xae\xff\0";
        // sizeof also counts the terminator that the literal gets after its explicit NUL; taking
        // one off leaves out that terminator and keeps the written NUL.
        return bytes[below(sizeof bytes - 1)];
    }

    std::string noise() {
        std::string text;
        // The length is drawn once, 0 to 79 bytes, so an empty line is possible. About a third of
        // the bytes come from the full range, the rest from the tricky list.
        for (std::size_t i = below(80); i > 0; --i) text += below(3) == 0 ? anyByte() : tricky();
        return text;
    }
    std::string truncated() {
        auto text = seed();
        // The + 1 lets the cut fall anywhere from 0 to the full length, so both an empty and an
        // untouched line can come out.
        return std::string(text.substr(0, below(text.size() + 1)));
    }
    std::string splice() {
        auto a = seed(), b = seed();
        // The head of one line and the tail of another are cut independently, so tags, prefix and
        // parameters of different commands can meet in the middle of a word.
        return std::string(a.substr(0, below(a.size() + 1))) + std::string(b.substr(below(b.size() + 1)));
    }
    std::string mutate(std::string text) {
        // An erase can empty the text before the edits are used up; the loop then stops, because
        // below() cannot draw a position from nothing.
        for (std::size_t edits = 1 + below(4); edits > 0 && !text.empty(); --edits) {
            const std::size_t at = below(text.size());
            switch (below(4)) {
            case 0: text[at] = below(2) ? tricky() : anyByte(); break;
            case 1: text.insert(at, std::string(1 + below(3), tricky())); break;
            case 2: text.erase(at, 1 + below(4)); break;
            // Up to 599 extra characters, enough to carry a line past the classic IRC limit of 512
            // bytes.
            default: text.insert(at, std::string(below(600), 'x')); break;  // oversized parts
            }
        }
        return text;
    }

    std::mt19937 random;
};

TEST(IRCDispatcherRobustnessParser, RandomLinesNeverBreakTheParser) {
    Mutator mutator(20261214);
    for (int i = 0; i < 20000; ++i) {
        const std::string line = mutator.line();
        auto message = model::IRCMessage::parse(line);
        // Refusing a line is a valid outcome. The checks below concern just the messages that the
        // parser does return.
        if (!message) continue;
        EXPECT_FALSE(message->command.empty()) << line;
        EXPECT_LE(message->parameters.size(), model::IRCMessage::maximumParameters) << line;
    }
}

class IRCDispatcherRobustnessTest : public IRCDispatcherSession {
protected:
    // Lines that may legitimately end the connection or the client are kept out: the test
    // is about surviving everything else.
    static bool keepsTheConnection(std::string_view line) {
        std::size_t start = 0;
        // A mutated line can hold CR or LF bytes and so arrive as several lines; each piece is
        // parsed on its own. "ab\nERROR :x" gives "ab" and then "ERROR :x", and the second one
        // rejects the whole line. Without a further break, min() turns npos into the end of the
        // text, and start moves past it and ends the loop.
        while (start <= line.size()) {
            const auto end = std::min(line.find_first_of("\r\n", start), line.size());
            auto message = model::IRCMessage::parse(line.substr(start, end - start));
            if (message && (message->command == "ERROR" || message->command == "KILL" || message->command == "CAP" ||
                            message->command == "451" || message->command == "465" || message->command == "466"))
                return false;
            start = end + 1;
        }
        return true;
    }
};

TEST_F(IRCDispatcherRobustnessTest, MutatedLinesThroughAConnectedClient) {
    connect("batch draft/multiline message-tags echo-message labeled-response account-tag account-notify away-notify "
            "chghost setname extended-join invite-notify server-time extended-monitor",
            {"#velkin"}, "WHOX BOT=B MONITOR=5");
    // Partners followed by MONITOR and looked up with WHO, so their replies have a taker.
    IRCClientTestPeer::retainProfileLookups(*client, {"alice", "bob", "dave", "velkin"});
    client->requestProfiles({"dave", "erin", "velkin"}, client->caseMapping());
    Mutator mutator(4242);
    int sent = 0;
    // 15 chunks of 200 make 3000 candidate lines, and the clock moves 75 seconds in total.
    for (int chunk = 0; chunk < 15; ++chunk) {
        for (int i = 0; i < 200; ++i) {
            const std::string line = mutator.line();
            if (!keepsTheConnection(line)) continue;
            server.sendRaw(line + "\r\n");
            ++sent;
        }
        // Timers fall due between chunks: WHO time-outs, batch expiry, the WHO schedule.
        loop.advance(5s);
        sync();
        // Checking after each chunk stops the test near the line that lost the connection, and the
        // chunk number narrows the search.
        ASSERT_TRUE(client->registered()) << "chunk " << chunk;
    }
    // Shows that the filter did not take away too much of the input: more than 2500 of the 3000
    // lines must have been sent.
    EXPECT_GT(sent, 2500);
    // The connection still works normally.
    EXPECT_EQ(handle({":irc.test 001 velkin :Welcome", ":zed!z@h PRIVMSG velkin :still here"}).back(),
              "direct zed [still here]");
}

TEST_F(IRCDispatcherRobustnessTest, LinesOfAGivenUpConnectionAreDropped) {
    // The client is built here and not through connect(), because that helper carries on past the
    // welcome and this case has to stop before it.
    client = std::make_unique<IRCClient>(configuration({}), loop, nullptr, std::nullopt, callbacks());
    client->connect();
    ASSERT_TRUE(server.waitForClient());
    ASSERT_EQ(server.nextLine(), "CAP LS 302");
    server.send(":irc.test CAP * LS :");
    ASSERT_TRUE(server.expectLine("CAP END"));
    // The generation changes when the client gives up a connection, so comparing it with this
    // value tells when the ERROR has taken effect.
    const auto first = client->generation();
    // One read: the connection fails on ERROR, and the welcome behind it belongs to it.
    server.sendRaw("ERROR :Closing link\r\n:irc.test 001 velkin :Welcome\r\n:irc.test NOTICE velkin :late\r\n");
    ASSERT_TRUE(loop.runUntil([&] { return client->generation() != first; }));
    // Lets queued work run, so that a late line which was acted on would show in the checks that
    // follow.
    loop.runReady();
    EXPECT_FALSE(client->registered());
    EXPECT_EQ(events, Events{});
    // The next attempt registers normally.
    loop.advance(1s);
    ASSERT_TRUE(server.waitForClient());
    ASSERT_EQ(server.nextLine(), "CAP LS 302");
    server.send(":irc.test CAP * LS :");
    ASSERT_TRUE(server.expectLine("CAP END"));
    server.send(":irc.test 001 velkin :Welcome");
    EXPECT_TRUE(loop.runUntil([&] { return client->registered(); }));
}

}  // namespace
}  // namespace velkin::irc
