// Slash commands that send, open private conversations, invite and close, on the scripted
// server: the exact lines written and the client-id rules.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/store/Store.h"
#include "service/BouncerServiceLiveFixture.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using testing::failsWith;

// Runs commands against the scripted server. Where a command writes a line, the test starts it,
// checks the line and only then settles the future; commands that are refused or answered locally
// are settled straight away. A test asks for a repeat by passing the same client id again.
class BouncerServiceCommandsTest : public testing::BouncerServiceLiveFixture {
protected:
    // PRIVMSG lines the server has read. Other lines (MONITOR for a new private conversation,
    // a WHO refresh) may be written at any time; only another PRIVMSG is a resent command.
    std::ptrdiff_t privmsgs() const {
        // Tests take this count before a repeat and again after loop.runReady(), which gives a
        // line sent by mistake the chance to be written.
        return std::ranges::count_if(server.transcript(),
                                     [](const std::string& line) { return line.starts_with("PRIVMSG "); });
    }
    // The default client id is made anew on each call, so two calls without one are never a repeat
    // of each other.
    Future<CommandResult> run(const std::string& text, const std::string& clientId = newID(),
                              std::optional<std::string> conversationId = std::nullopt) {
        return service->commandRoutes().command(CommandRequest{config.id, conversationId, clientId, text});
    }
    // Uses the fixture's channel as the open conversation, from which /me, //text and a bare
    // /close take their target.
    Future<CommandResult> inChannel(const std::string& text, const std::string& clientId = newID()) {
        return run(text, clientId, channel.id);
    }

    // Compares the nickname exactly as the state lists it, case included. An empty string means
    // there is no such conversation, which lets tests use it as a wait condition.
    std::string directId(const std::string& nickname) {
        for (const auto& direct : stateOf(config.id).directMessages)
            if (direct.nickname == nickname) return direct.id;
        return "";
    }
};

TEST_F(BouncerServiceCommandsTest, CommonChecksComeFirstAndInOrder) {
    connect();
    const std::string elsewhere = newID();
    struct Case {
        CommandRequest request;
        int status;
        std::string sentence;
    };
    // The first request is wrong twice, in its client id and in its command, and must be answered
    // for the client id. Two others use /help, which only returns text, to show that the network
    // and conversation are checked even for a command that does not act on them.
    const Case cases[] = {
        {{config.id, std::nullopt, "not-a-uuid", "/bogus line"}, 400, "clientId must be a UUID."},
        {{newID(), std::nullopt, newID(), "/help"}, 409, "Unknown network."},
        {{config.id, std::nullopt, newID(), "/quit now"}, 400,
         "This command does not take any arguments. Use /help for supported commands."},
        {{config.id, elsewhere, newID(), "/help"}, 409, "The selected conversation does not belong to this network."},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(failsWith(settle(service->commandRoutes().command(c.request)), c.status, c.sentence)) << c.request.text;

    auto help = settle(run("/help"));
    ASSERT_TRUE(help);
    EXPECT_FALSE(help->state);
    // Fourteen line breaks, so adding or removing a line of the help text means changing this
    // number.
    EXPECT_EQ(std::ranges::count(*help->notice, '\n'), 14);
    // The network's own id is accepted as a conversation, unlike the random id refused above.
    EXPECT_TRUE(settle(run("/help", newID(), config.id)));
}

TEST_F(BouncerServiceCommandsTest, ActionsAndLiteralsAreSentToTheConversationOnScreen) {
    connect();
    auto me = inChannel("/me waves");
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :\x01" "ACTION waves\x01"));
    auto result = settle(std::move(me));
    ASSERT_TRUE(result) << result.error().description;
    ASSERT_TRUE(result->message);
    // An action in an open conversation returns its message alone, whereas /msg returns the state
    // as well.
    EXPECT_FALSE(result->state);

    auto slap = inChannel("/slap maya");
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :\x01" "ACTION slaps maya around a bit with a large trout\x01"));
    ASSERT_TRUE(settle(std::move(slap)));

    const std::string id = newID();
    auto literal = inChannel("//shrug", id);
    // The doubled slash is an escape: //shrug is not run as a command but sent as the text /shrug.
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :/shrug"));
    auto first = settle(std::move(literal));
    ASSERT_TRUE(first) << first.error().description;
    // The send road answers a repeat from the stored line.
    const auto written = privmsgs();
    auto again = settle(inChannel("//shrug", id));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->message->id, first->message->id);
    loop.runReady();
    EXPECT_EQ(privmsgs(), written);

    // The same text worked above with a channel open. Without a conversation there is nowhere to
    // send it.
    EXPECT_TRUE(failsWith(settle(run("/me waves")), 400, "Choose a conversation before sending a message."));
}

TEST_F(BouncerServiceCommandsTest, DirectMessageKeepsAReceiptAndARepeatSendsNothing) {
    connect();
    const std::string id = newID();
    auto sent = run("/msg maya hi", id);
    ASSERT_TRUE(server.expectLine("PRIVMSG maya :hi"));
    auto first = settle(std::move(sent));
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_TRUE(first->state && first->message);
    const std::string conversation = directId("maya");
    ASSERT_FALSE(conversation.empty());
    // The state names the conversation that the command has just opened, so a device can show it.
    EXPECT_EQ(first->state->conversationId, conversation);

    const auto written = privmsgs();
    // The repeat differs from the first request in letter case only, both in the client id and in
    // the nickname. If either were compared exactly, this would be refused or a second line would
    // be sent.
    std::string upper = id;
    std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
    auto repeat = settle(run("/msg MAYA hi", upper));
    ASSERT_TRUE(repeat) << repeat.error().description;
    EXPECT_EQ(repeat->message->id, first->message->id);
    loop.runReady();
    EXPECT_EQ(privmsgs(), written);

    // The receipt ties the client id to one nickname and one text. Another text, another nickname
    // or no text at all is a different command, and answering it with the first message would hide
    // that nothing new was sent.
    const std::string other = "This clientId already belongs to a different private-message command.";
    EXPECT_TRUE(failsWith(settle(run("/msg maya hello", id)), 409, other));
    EXPECT_TRUE(failsWith(settle(run("/msg bob hi", id)), 409, other));
    EXPECT_TRUE(failsWith(settle(run("/msg maya", id)), 409, other));
    // A different kind of command cannot use the id either, and is refused in its own words.
    EXPECT_TRUE(failsWith(settle(run("/ctcp maya VERSION", id)), 409, "This clientId already belongs to a message command."));

    // A message sent by the plain send road cannot be taken over by /msg.
    const std::string plain = newID();
    auto message = sendMessage(model::SendRequest{plain, channel.id, "plain"});
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :plain"));
    ASSERT_TRUE(settle(std::move(message)));
    EXPECT_TRUE(failsWith(settle(run("/msg maya hi", plain)), 409,
                          "This clientId already belongs to a message sent outside this private-message command."));

    // Opening without text stores nothing and finds the same conversation each time.
    const std::string open = newID();
    for (int i = 0; i < 2; ++i) {
        auto opened = settle(run("/msg maya", open));
        ASSERT_TRUE(opened) << opened.error().description;
        EXPECT_FALSE(opened->message);
        EXPECT_EQ(opened->state->conversationId, conversation);
    }
    // The star unwraps the store's result and leaves the optional receipt, so this says that the
    // lookup worked and found nothing.
    EXPECT_FALSE(*store->directCommandReceipt(open));

    // Once the conversation is closed, the receipt only says so.
    ASSERT_TRUE(service->closeConversation(CloseConversationRequest{config.id, conversation}));
    // The command is still the one in the receipt, yet it is refused: sending again or opening a
    // new conversation under the old id would turn a repeat into a second message.
    EXPECT_TRUE(failsWith(settle(run("/msg maya hi", id)), 409,
                          "This private conversation was closed. Start a new message to send again."));
}

TEST_F(BouncerServiceCommandsTest, ServicesPasswordIsRedactedInTheReceiptAndARepeatStillMatches) {
    // On disk, so that the database file and its WAL can be searched for the password.
    velkin::testing::TempDirectory folder;
    auto opened = store::Store::open((folder / "history.sqlite3").string());
    ASSERT_TRUE(opened);
    // Replaced before connect, so that everything the service writes from then on lands in the
    // folder searched below.
    store = std::move(*opened);
    connect();
    const std::string id = newID();
    auto sent = run("/msg NickServ IDENTIFY hunter2secret", id);
    // The server must get the password in full; only what is stored is redacted.
    ASSERT_TRUE(server.expectLine("PRIVMSG NickServ :IDENTIFY hunter2secret"));
    ASSERT_TRUE(settle(std::move(sent)));
    auto receipt = store->directCommandReceipt(id);
    ASSERT_TRUE(receipt && *receipt);
    EXPECT_EQ((*receipt)->text.find("hunter2secret"), std::string::npos);
    const auto written = privmsgs();
    // The stored text no longer holds the password, so comparing it directly with the typed text
    // would make this look like a different command. It still has to be recognised as the same
    // one, with nothing sent.
    auto repeat = settle(run("/msg NickServ IDENTIFY hunter2secret", id));
    ASSERT_TRUE(repeat) << repeat.error().description;
    loop.runReady();
    EXPECT_EQ(privmsgs(), written);

    // Reads each regular file as raw bytes while the store is still open, so pages that have not
    // yet moved from the WAL into the database file are searched too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being read as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("hunter2secret"), std::string::npos) << entry.path();
    }
}

TEST_F(BouncerServiceCommandsTest, CloseRemovesTheChannelPartsItErasesItsLinesAndKeepsItsReceipt) {
    connect();
    // One stored line is needed first, or the later check that the lines are gone would pass
    // without anything being erased.
    server.send(":maya!m@h PRIVMSG #velkin :remember me");
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(channel.id).empty(); }));

    const std::string id = newID();
    // Holds the number of journal entries before the close, for comparison with the number
    // afterwards.
    const auto cursorEpoch = service->syncJournal().entries().size();
    auto closed = settle(inChannel("/close", id));
    ASSERT_TRUE(closed) << closed.error().description;
    ASSERT_TRUE(closed->state);
    // The PART is not awaited: the answer came before the server confirmed anything.
    EXPECT_TRUE(server.expectLine("PART #velkin :Leaving channel"));
    EXPECT_TRUE(stateOf(config.id).channels.empty());
    // Its lines go after the answer, in the background.
    for (int turn = 0; turn < 100 && !stored(channel.id).empty(); ++turn) loop.advance(std::chrono::milliseconds(1));
    // The loop above allows the erasing up to 100 turns of 1 ms and stops early once nothing is
    // left.
    EXPECT_TRUE(stored(channel.id).empty());
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    // The channel has to leave the saved configuration as well as the state, otherwise a later
    // start would bring it back.
    EXPECT_TRUE(saved->front().channels.empty());
    // The receipt outlives the channel, so that a repeat can be answered when there is nothing
    // left to close.
    auto receipt = store->closeReceipt(id);
    ASSERT_TRUE(receipt && *receipt);
    // Both ids are the channel's here, because the bare /close was run inside the channel it
    // closes.
    EXPECT_EQ((*receipt)->targetId, channel.id);
    EXPECT_EQ((*receipt)->conversationId, channel.id);
    EXPECT_LE(service->syncJournal().entries().size(), cursorEpoch);  // a new epoch starts empty

    // The identical request is answered again; anything else with that id is refused.
    auto repeat = settle(inChannel("/close", id));
    ASSERT_TRUE(repeat) << repeat.error().description;
    const std::string different = "This clientId already belongs to a different close command.";
    // The text is the same but the conversation is missing, and that is where a bare /close takes
    // its target from, so it counts as a different request. Even /help is refused under this id.
    EXPECT_TRUE(failsWith(settle(run("/close", id)), 409, different));
    EXPECT_TRUE(failsWith(settle(run("/help", id)), 409, different));
}

TEST_F(BouncerServiceCommandsTest, CloseWhileDisconnectedSendsNothing) {
    connect();
    ASSERT_TRUE(service->disconnect(config.id));
    // Lets whatever the disconnect itself writes go out before the lines are counted. The whole
    // transcript is counted here, so a PART would show.
    loop.runReady();
    const auto written = server.transcript().size();
    // #VELKIN has to find the saved #velkin, since channel names are compared without regard to
    // case.
    auto closed = settle(run("/close #VELKIN"));
    ASSERT_TRUE(closed) << closed.error().description;
    EXPECT_TRUE(stateOf(config.id).channels.empty());
    loop.runReady();
    EXPECT_EQ(server.transcript().size(), written);
}

TEST_F(BouncerServiceCommandsTest, CloseAndInviteRefusals) {
    connect();
    // A channel that does not fit the network's present channels gives 409. Leaving the channel
    // out with no conversation open gives 400, because then there is no target at all.
    EXPECT_TRUE(failsWith(settle(run("/close #elsewhere")), 409, "That channel is not configured on this network."));
    EXPECT_TRUE(failsWith(settle(run("/close")), 400, "Choose a channel or use /close #channel."));
    EXPECT_TRUE(failsWith(settle(run("/invite maya")), 400, "Choose a channel or use /invite #channel."));
    EXPECT_TRUE(failsWith(settle(run("/invite maya #elsewhere")), 409, "Join that channel before inviting someone to it."));

    const std::string plain = newID();
    auto message = sendMessage(model::SendRequest{plain, channel.id, "plain"});
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :plain"));
    ASSERT_TRUE(settle(std::move(message)));
    // The id already belongs to a plain message, so the close must not run, even though the
    // command would be valid with a new id. The channel count below confirms that no refusal
    // removed anything.
    EXPECT_TRUE(failsWith(settle(inChannel("/close", plain)), 409, "This clientId already belongs to a message."));
    EXPECT_EQ(stateOf(config.id).channels.size(), 1u);
}

TEST_F(BouncerServiceCommandsTest, InviteWaitsForTheServerAndSaysSo) {
    connect();
    auto invite = run("/invite maya #VELKIN");
    // The line uses the saved spelling #velkin, not the #VELKIN that was typed.
    ASSERT_TRUE(server.expectLine("INVITE maya #velkin"));
    // 341 is the server's confirmation of an invitation. It has to be sent before settle, because
    // the command does not answer until the server has.
    server.send(":irc.test 341 velkin maya #velkin");
    auto result = settle(std::move(invite));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->notice, "Invitation sent.");
    ASSERT_TRUE(result->state);
}

TEST_F(BouncerServiceCommandsTest, LongServerNicknameIsKeptAndAnsweredThroughItsConversation) {
    connect();
    // 1 + 34 = 35 characters.
    const std::string longNick = "a" + std::string(34, 'b');  // past the 30 a user may type
    server.send(":" + longNick + "!u@h PRIVMSG velkin :hello from far");
    ASSERT_TRUE(loop.runUntil([&] { return !directId(longNick).empty(); }));
    const std::string conversation = directId(longNick);
    EXPECT_EQ(storedChat(conversation).at(0).text, "hello from far");
    auto reply = sendMessage(model::SendRequest{newID(), conversation, "hi back"});
    // The full nickname has to be used: a version cut to 30 characters would address somebody
    // else.
    ASSERT_TRUE(server.expectLine("PRIVMSG " + longNick + " :hi back"));
    ASSERT_TRUE(settle(std::move(reply)));
    // Typing the name is still held to the user's rule.
    EXPECT_FALSE(settle(run("/msg " + longNick + " hi")));
}

// A line whose write fails may still have reached the server: whichever road the line took,
// the command says its delivery could not be confirmed rather than the socket's reason.
struct UnconfirmedCase {
    // Used as the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    const char* text;
    const char* sentence;
};

// GoogleTest finds this through the parameter's type, so it has to stay in the same namespace.
// Without it, a failure would print the struct as raw bytes.
void PrintTo(const UnconfirmedCase& c, std::ostream* out) { *out << c.name; }

// The fixture supplies the connection and WithParamInterface supplies GetParam. The leading :: is
// needed for GoogleTest's names, because plain testing:: means the project's own namespace here.
class BouncerServiceUnconfirmedDeliveryTest : public testing::BouncerServiceLiveFixture,
                                              public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(BouncerServiceUnconfirmedDeliveryTest, FailedWriteIsAnsweredAsUnconfirmed) {
    connect();
    // The server is gone before the line is written; the network still counts as connected.
    server.reset();
    const auto& c = GetParam();
    // config.id also stands in for the conversation, so the request passes the common checks
    // without a channel and gets as far as the write.
    EXPECT_TRUE(failsWith(settle(service->commandRoutes().command(CommandRequest{config.id, config.id, newID(), c.text})), 503,
                          c.sentence));
}

// Shared by the commands that are answered in general terms; the CTCP ones have a sentence of
// their own that points to the reply instead of the network status.
constexpr const char* rawUnconfirmed =
    "Command delivery could not be confirmed. Check network status before sending it again.";
constexpr const char* ctcpUnconfirmed = "CTCP delivery could not be confirmed. Check for a reply before sending it again.";

// Four commands expect the general sentence and two the CTCP one. They are chosen to take
// different roads to the socket, so a new road that can fail while writing deserves a case here.
// The closing lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(Commands, BouncerServiceUnconfirmedDeliveryTest,
                         ::testing::Values(UnconfirmedCase{"Raw", "/away :gone for lunch", rawUnconfirmed},
                                           UnconfirmedCase{"SetName", "/setname Velkin Bouncer", rawUnconfirmed},
                                           UnconfirmedCase{"TypedList", "/list >10", rawUnconfirmed},
                                           UnconfirmedCase{"TypedMonitor", "/monitor + maya", rawUnconfirmed},
                                           UnconfirmedCase{"CTCP", "/ctcp maya VERSION", ctcpUnconfirmed},
                                           UnconfirmedCase{"TimedCTCPPing", "/ctcp maya PING", ctcpUnconfirmed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::service
