// Slash commands on a recording context, a store in memory and the manual loop, without the
// service: what each command asks of the rest of the service, the refusals the commands
// decide themselves, and what a command left waiting on a connection does when it answers.

#include "core/service/SlashCommands.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "core/irc/IRCClient.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/SendRequest.h"
#include "core/platform/Crypto.h"
#include "core/store/Store.h"
#include "core/store/StoreMessageRecords.h"

namespace velkin::service {
namespace {

// A new id in the lowercase UUID form. The commands refuse a clientId that is no UUID, so ids made
// up by the tests go through here, apart from the deliberate "not-a-uuid" case.
std::string freshID() { return platform::UUID::random().lowercase(); }

// The rest of the service as slash commands see it: one network whose connection answers at
// once or when the test says, and a list of everything the commands asked to change.
class RecordingContext final : public SlashCommandsContext {
public:
    // Keeps only a reference to the loop, on which the promises below are made. `record` stays
    // null until the fixture's SetUp fills it.
    explicit RecordingContext(platform::Loop& loop) : loop(loop) {}

    platform::Loop& loop;
    // Null stands for a network that was removed. network() copes with that, while
    // joinedChannelID() (once `serving` is set), openDirect() and saveOwnNickname() read it
    // unchecked, so a test that takes it away must not lead a command into those.
    std::unique_ptr<NetworkRecord> record;
    // The connection serving the network; none while it has none.
    std::optional<ConnectionID> serving;
    std::map<std::string, std::string> joined;  // live channel names, as the connection folds them, to ids
    model::IdentityDefaults defaults;
    // The nickname the connection has now. It is kept apart from the saved one in
    // `record->config.nick` and from `registering`, so that a test can let the three drift apart.
    std::string nickname = "velkin";
    std::string registering = "velkin";
    bool ready = true;
    // One line for each request that would change or send something, in call order. The plain
    // queries leave no trace here, so an empty list means that a command did no more than look.
    std::vector<std::string> asked;
    std::map<std::string, std::string> directs;  // nickname to conversation id

    // What the connection, the channel management and the send road answer: success at once,
    // or kept here for the test to settle or drop.
    enum class Answer { atOnce, later } answer = Answer::atOnce;
    // Promises handed out while `answer` is `later`, one list per kind of answer. A test settles
    // the entry it finds here and then clears the list, since the tests count on exact sizes.
    std::vector<Promise<LineWriteOutcome>> writes;
    std::vector<Promise<void>> confirmations;  // nickname changes and invitations
    std::vector<Promise<ircext::WhoisResult>> lookups;

    // Null for an id other than the record's and after the record was taken away. The commands'
    // "Unknown network." refusal and their check after a wait both rest on this answer.
    const NetworkRecord* network(std::string_view networkId) const override {
        return record && record->config.id == networkId ? record.get() : nullptr;
    }
    const model::IdentityDefaults& identityDefaults() const override { return defaults; }
    // Gives the message back unchanged, so the text a test sees in an answer is the text that was
    // sent or stored.
    Result<model::ChatMessage> presented(model::ChatMessage message, const std::string&) override { return message; }
    std::optional<ConnectionID> connection(const std::string&) const override { return serving; }
    bool registered(const std::string&) const override { return ready; }
    bool replyTagsSupported(const std::string&) const override { return false; }
    std::string registeringNickname(const std::string&) const override { return registering; }
    // Folds the asked name with the network's case mapping before the lookup, so the keys of
    // `joined` must already be folded: "#ALIAS" finds the key "#alias", but a key written "#Alias"
    // would never be found. Without a serving connection there are no live names at all.
    std::optional<std::string> joinedChannelID(const std::string&, std::string_view name) const override {
        if (!serving) return std::nullopt;
        auto found = joined.find(model::ircFold(name, record->mapping));
        if (found == joined.end()) return std::nullopt;
        return found->second;
    }

    // Records the channel as the command passed it on, without folding, and adds the password only
    // when there is one: "/join #new key" leaves "join #new key".
    Status join(const channels::JoinRequest& request) override {
        asked.push_back("join " + request.channel + (request.password ? " " + *request.password : ""));
        return {};
    }
    Status leave(const std::string& channelId) override {
        asked.push_back("leave " + channelId);
        return {};
    }
    // Only records the receipt and does not store it, so a client id used for a close through this
    // context is not spent in the store. A test that needs a spent one calls the store's
    // closeConversation itself.
    Status close(const store::CloseCommandReceipt& receipt) override {
        asked.push_back("close " + receipt.targetId + " for " + receipt.text);
        return {};
    }
    Future<void> invite(const std::string&, const std::string& channelId, const std::string& nickname) override {
        asked.push_back("invite " + channelId + " " + nickname);
        return confirmed();
    }
    Status disconnect(const std::string& networkId) override {
        asked.push_back("disconnect " + networkId);
        return {};
    }
    // Opening the same nickname again gives the same id: the map entry starts out empty and is
    // filled once. The conversation is also added to the record, at most once. Nicknames are
    // compared as spelled here, so "maya" and "MAYA" would become two conversations.
    Result<std::string> openDirect(const std::string& networkId, const std::string& nickname) override {
        asked.push_back("open " + nickname);
        auto& id = directs[nickname];
        if (id.empty()) id = freshID();
        if (!record->directMessages.contains(id))
            record->directMessages.add(store::DirectConversation{id, networkId, nickname, false, std::nullopt});
        return id;
    }
    // Answers at once even while `answer` is `later`. The message it gives back carries the text
    // alone and is not stored. The receipt shows up only in the recorded line, which is how a test
    // tells a `/msg` from an ordinary send.
    Future<model::ChatMessage> send(const model::SendRequest& request,
                                    const std::optional<store::DirectCommandReceipt>& receipt) override {
        asked.push_back("send " + request.text + (receipt ? " with a receipt for " + receipt->recipient : ""));
        model::ChatMessage message;
        message.text = request.text;
        return makeReadyFuture<model::ChatMessage>(loop, std::move(message));
    }
    // The call names the network but no nickname, so what gets saved is the connection's current
    // one. After "/nick nova" the line reads "save nickname nova" only because `nickname` was
    // changed first.
    Status saveOwnNickname(const std::string&) override {
        asked.push_back("save nickname " + nickname);
        record->config.nick = nickname;
        return {};
    }
    // Runs the write before returning and takes no turn of the store's.
    void inWriteTurn(std::function<void()> write) override { write(); }
    Future<LineWriteOutcome> write(const std::string&, std::string line) override {
        asked.push_back("write " + line);
        return written();
    }
    // Recorded in other words than write(), so that a test can tell a line typed by the user from
    // one the commands composed.
    Future<LineWriteOutcome> writeTyped(const std::string&, std::string line) override {
        asked.push_back("write typed " + line);
        return written();
    }
    // Records the command as it arrives, without changing its case. The "VERSION" expected for a
    // typed "version" must therefore come from the commands, not from here.
    Future<LineWriteOutcome> sendCTCP(const std::string&, const model::CTCP::Request& request,
                                      const std::string& nickname) override {
        asked.push_back("ctcp " + request.command + " to " + nickname);
        return written();
    }
    // With an answer at once the connection's nickname changes before the future resolves, so a
    // following saveOwnNickname() finds the new one. With `later` the test has to set `nickname`
    // itself before it resolves the confirmation. The parameter hides the member, hence `this->`.
    Future<void> changeNickname(const std::string&, const std::string& nickname) override {
        asked.push_back("change nickname to " + nickname);
        if (answer == Answer::atOnce) this->nickname = nickname;
        return confirmed();
    }
    Future<ircext::WhoisResult> whois(const std::string&, const std::string& nickname) override {
        asked.push_back("whois " + nickname);
        return answered(lookups, ircext::WhoisResult{.nickname = nickname});
    }

private:
    // The void counterpart of answered(), for nickname changes and invitations, which share one
    // list. The promise that is kept and the returned future belong together: resolving the entry
    // in the list settles what the command waits on.
    Future<void> confirmed() {
        auto [promise, future] = makePromise<void>(loop);
        if (answer == Answer::atOnce)
            promise.resolve();
        else
            confirmations.push_back(promise);
        // The move is written out because a name from a structured binding is not moved implicitly
        // on return.
        return std::move(future);
    }
    Future<LineWriteOutcome> written() { return answered(writes, LineWriteOutcome::written); }
    template <class T>
    Future<T> answered(std::vector<Promise<T>>& waiting, T value) {
        // `value` is used only for an answer at once. With `later` it is dropped, and the test
        // chooses the value or the failure when it settles the promise.
        auto [promise, future] = makePromise<T>(loop);
        if (answer == Answer::atOnce)
            promise.resolve(std::move(value));
        else
            waiting.push_back(promise);
        return std::move(future);
    }
};

// One network with one saved channel, "#velkin", and a connection that counts as connected. The
// helpers turn answers and requests into single strings, so that the tests can be tables of text.
class SlashCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(":memory:");
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        model::NetworkConfiguration config;
        config.id = freshID();
        config.host = "irc.example.net";
        config.port = 6697;
        config.nick = "velkin";
        config.channels = {model::ChannelConfiguration{channelId, "#velkin", true, std::nullopt}};
        context.record = std::make_unique<NetworkRecord>(config, std::vector<store::DirectConversation>{},
                                                         model::IRCCaseMapping::rfc1459);
        // The commands that need the connection look at this status as well as at `serving`: with
        // an id but the status `connecting` they still refuse.
        context.record->state.status = ConnectionStatus::connected;
        context.serving = ConnectionID(&connection);
        // A live name that differs from the saved "#velkin" but leads to the same channel id. It
        // lets a test tell a channel found through the connection from one found in the
        // configuration.
        context.joined["#alias"] = channelId;
        commands = std::make_unique<SlashCommands>(loop, *store, context);
    }

    void TearDown() override {
        // The commands go first and the loop then runs what they left queued, while the store and
        // the context are still there for it. Resetting again does no harm in a test that already
        // let the commands go.
        commands.reset();
        loop.runReady();
    }

    const std::string& networkId() const { return context.record->config.id; }

    // The default client id is made anew on every call, so each call counts as a command of its
    // own. A test of a repeated command has to pass the id itself.
    Future<CommandAnswer> run(const std::string& text, std::optional<std::string> conversationId,
                              const std::string& clientId = freshID()) {
        return commands->command(CommandRequest{networkId(), std::move(conversationId), clientId, text});
    }

    // Runs what is ready on the loop and gives what the future settled with. Nothing here advances
    // the manual clock, so a future waiting on a timer or on an unsettled promise comes back as
    // the error "still waiting" with status 0, which matches no expected outcome.
    template <class T>
    Result<T> settle(Future<T> future) {
        std::optional<Result<T>> result;
        future.onSettled([&](Result<T> settled) { result = std::move(settled); });
        loop.runReady();
        if (!result) return APIError{0, "still waiting"};
        return std::move(*result);
    }

    // The outcome in one line: a refusal's status and sentence, or the parts of the answer.
    std::string outcome(const Result<CommandAnswer>& result) const {
        if (!result) return std::to_string(result.error().status) + " " + result.error().description;
        std::string text;
        // Joins the parts with "; " and puts nothing before the first: a snapshot and a lookup
        // give "state status; whois maya".
        auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
        if (result->snapshot) add("state " + named(result->snapshot->conversationId));
        if (result->message) add("message " + result->message->text);
        // Only the first line of a notice is compared, which keeps the many-line help text out of
        // the tables. Without a line break find() gives npos and the whole notice is taken.
        if (result->notice) add("notice " + result->notice->substr(0, result->notice->find('\n')));
        if (result->whois) add("whois " + result->whois->nickname);
        return text.empty() ? "done" : text;
    }
    // Conversation ids as the tables name them.
    std::string named(const std::optional<std::string>& id) const {
        // Ids are random in each run, so the expected texts use words instead: the network's own
        // id is "status", the saved channel "channel", an opened private conversation "direct"
        // with its nickname. An id that is none of these is given as it is and so fails the
        // comparison visibly.
        if (!id) return "none";
        if (*id == networkId()) return "status";
        if (*id == channelId) return "channel";
        for (const auto& [nickname, direct] : context.directs)
            if (*id == direct) return "direct " + nickname;
        return *id;
    }
    // All recorded requests in order, joined as "open maya; send hi with a receipt for maya". An
    // empty string means nothing was asked.
    std::string asked() const {
        std::string text;
        for (const auto& line : context.asked) text += (text.empty() ? "" : "; ") + line;
        return text;
    }

    // A stored own line spending `clientId`, optionally with a private-message receipt.
    // Gives the line's id; with `serverId` the line may be the aim of a message action.
    std::int64_t storeLine(const std::string& clientId, const std::string& scope, const std::string& text,
                           std::optional<store::DirectCommandReceipt> receipt = std::nullopt,
                           std::optional<std::string> serverId = std::nullopt) {
        store::MessageAppend line{.scope = scope, .clientId = clientId, .sender = "velkin", .text = text,
                                  .time = "2026-01-01T00:00:00.000Z", .outgoing = true,
                                  .delivery = model::Delivery::submitted};
        line.directCommandReceipt = std::move(receipt);
        if (serverId)
            line.reference = model::IRCMessageReference::validated(*serverId, std::nullopt, "velkin", "#velkin",
                                                                   std::nullopt);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this helper
        // has one to give. If the store refuses the line, the test fails and goes on with id 0.
        auto stored = store->appendMessage(line);
        EXPECT_TRUE(stored) << stored.error().description;
        return stored ? stored->id : 0;
    }

    // Declared before the context, which takes a reference to it. Members are destroyed in reverse
    // order, so the commands, declared last, go before the context, the store and the loop they
    // were given.
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    const std::string channelId = freshID();
    int connection = 0;  // stands for the connection object: only its address is used
    RecordingContext context{loop};
    std::unique_ptr<SlashCommands> commands;
};

// Runs every command down its successful road, with answers at once, and checks both what was
// asked of the service and which conversation the answer leads to. `shown` is the conversation on
// screen when the command was typed.
TEST_F(SlashCommandsTest, EachCommandAsksTheServiceForItsOwnWork) {
    enum class Shown { none, status, channel };
    struct Case {
        std::string text;
        Shown shown;
        std::string asked;
        std::string outcome;
    };
    // Names are looked up without regard to case but passed on as typed: "/join #VELKIN" asks for
    // "#VELKIN" and answers with the saved channel. "/whois" answers with the status conversation
    // even when typed in a channel. The \x01 literals are split because a hex escape takes in
    // every hex digit that follows, and the A and C of ACTION are such digits.
    const Case cases[] = {
        {"/join #new key", Shown::none, "join #new key", "state none"},
        {"/join #VELKIN", Shown::status, "join #VELKIN", "state channel"},
        {"/join", Shown::channel, "join #velkin", "state channel"},
        {"/part", Shown::channel, "leave " + channelId, "state channel"},
        {"/leave #velkin", Shown::status, "leave " + channelId, "state status"},
        // A name the connection knows the saved channel by.
        {"/part #ALIAS", Shown::status, "leave " + channelId, "state status"},
        {"/close", Shown::channel, "close " + channelId + " for /close", "state channel"},
        {"/close #alias", Shown::status, "close " + channelId + " for /close #alias", "state status"},
        {"/invite maya", Shown::channel, "invite " + channelId + " maya", "state channel; notice Invitation sent."},
        {"/invite maya #VELKIN", Shown::status, "invite " + channelId + " maya", "state status; notice Invitation sent."},
        {"/nick nova", Shown::status, "change nickname to nova; save nickname nova", "state status"},
        {"/whois maya", Shown::channel, "whois maya", "state status; whois maya"},
        {"/ctcp maya version", Shown::status, "ctcp VERSION to maya", "done"},
        {"/mode #velkin +i", Shown::status, "write typed MODE #velkin +i", "done"},
        {"/me waves", Shown::channel, "send \x01" "ACTION waves\x01", "message \x01" "ACTION waves\x01"},
        {"//shrug", Shown::status, "send /shrug", "message /shrug"},
        {"/msg maya hi", Shown::status, "open maya; send hi with a receipt for maya", "state direct maya; message hi"},
        {"/msg nova", Shown::none, "open nova", "state direct nova"},
        {"/disconnect", Shown::channel, "disconnect " + networkId(), "state channel"},
        {"/help", Shown::none, "", "notice /join [#channel [password]] \u2014 join this channel, or a named channel "
                                   "on this network"},
    };
    // The cases share one context. That works because it only records a join, leave, close or
    // disconnect: the channel stays saved and the network connected for the cases after them.
    for (const auto& c : cases) {
        context.asked.clear();
        // The "/nick" case changes both the current and the saved nickname. All three must be
        // equal again, since a new nickname is saved only when the connection registers with the
        // saved one.
        context.nickname = context.registering = context.record->config.nick = "velkin";
        std::optional<std::string> shown;
        if (c.shown == Shown::status) shown = networkId();
        if (c.shown == Shown::channel) shown = channelId;
        auto result = settle(run(c.text, shown));
        EXPECT_EQ(asked(), c.asked) << c.text;
        EXPECT_EQ(outcome(result), c.outcome) << c.text;
    }
}

// First spends client ids in four ways (an ordinary line, a message action, a close and a private
// message), then checks that each refusal comes before anything is asked of the service.
TEST_F(SlashCommandsTest, RefusalsAskNothing) {
    const std::string message = freshID();
    // The line gets a server id so that the action reserved below has a message it can aim at. Its
    // own client id, `message`, is spent by this as well.
    const auto aimed = storeLine(message, channelId, "hello", std::nullopt, "m1");
    const std::string action = freshID();
    auto reserved = store->reserveInteraction(model::MessageInteractionIntent{
        .clientId = action, .conversationId = channelId, .messageId = aimed,
        .kind = model::MessageInteractionIntent::Kind::reaction, .value = "+1", .active = true, .actorKey = "velkin"});
    ASSERT_TRUE(reserved) << reserved.error().description;
    const std::string closed = freshID();
    // The receipt is for a plain "/close" typed in the channel. The later cases rely on that exact
    // text: "/close #alias" names the same channel but is a different command under this id.
    ASSERT_TRUE(store->closeConversation(freshID(), {context.record->config},
                                         store::CloseCommandReceipt{closed, networkId(), channelId, "/close", channelId}));
    // Gives the receipt below a conversation the record knows. This leaves "open maya" in the
    // list, which the loop clears before its first case.
    auto direct = context.openDirect(networkId(), "maya");
    ASSERT_TRUE(direct);
    const std::string receipt = freshID();
    storeLine(receipt, *direct, "hi",
              store::DirectCommandReceipt{receipt, networkId(), "maya", model::IRCCaseMapping::rfc1459, "hi", *direct});

    struct Case {
        std::string text;
        std::optional<std::string> shown;
        std::string clientId;
        std::string outcome;
        std::string networkId;  // the network's own when empty
    };
    const std::string elsewhere = freshID();
    // A spent client id answers only to the same command. For `receipt`, which stands for "hi" to
    // maya, another text ("hello") and another recipient ("bob") are each refused. For `message`,
    // the same "/msg maya hi" is refused too, because that line was stored without a receipt.
    const Case cases[] = {
        {"/help", std::nullopt, "not-a-uuid", "400 clientId must be a UUID."},
        {"/help", std::nullopt, freshID(), "409 Unknown network.", freshID()},
        {"help", std::nullopt, freshID(), "400 Enter one slash command without control characters or line breaks."},
        {"/quit now", std::nullopt, freshID(), "400 This command does not take any arguments. Use /help for supported commands."},
        {"/4ever", std::nullopt, freshID(),
         "400 Use an IRC command name containing letters and one line of at most 510 UTF-8 bytes, without control "
         "characters."},
        {"/help", elsewhere, freshID(), "409 The selected conversation does not belong to this network."},
        {"/join", networkId(), freshID(), "400 Choose a channel or use /join #channel."},
        {"/part", networkId(), freshID(), "400 Choose a channel or use /part #channel."},
        {"/part #elsewhere", channelId, freshID(), "400 Choose a channel or use /part #channel."},
        {"/invite maya", networkId(), freshID(), "400 Choose a channel or use /invite #channel."},
        {"/invite maya #elsewhere", channelId, freshID(), "409 Join that channel before inviting someone to it."},
        {"/close", networkId(), freshID(), "400 Choose a channel or use /close #channel."},
        {"/close #elsewhere", channelId, freshID(), "409 That channel is not configured on this network."},
        {"/me waves", std::nullopt, freshID(), "400 Choose a conversation before sending a message."},
        // Client ids already spent by something else.
        {"/help", std::nullopt, action, "409 This clientId already belongs to a message action."},
        {"/help", std::nullopt, closed, "409 This clientId already belongs to a different close command."},
        {"/close #alias", channelId, closed, "409 This clientId already belongs to a different close command."},
        {"/close", channelId, message, "409 This clientId already belongs to a message."},
        {"/mode #velkin +i", std::nullopt, message, "409 This clientId already belongs to a message command."},
        {"/ctcp maya VERSION", std::nullopt, receipt, "409 This clientId already belongs to a message command."},
        {"/msg maya hello", std::nullopt, receipt,
         "409 This clientId already belongs to a different private-message command."},
        {"/msg bob hi", std::nullopt, receipt, "409 This clientId already belongs to a different private-message command."},
        {"/msg maya hi", std::nullopt, message,
         "409 This clientId already belongs to a message sent outside this private-message command."},
    };
    for (const auto& c : cases) {
        context.asked.clear();
        // Goes to the commands directly instead of through run(), which always uses the fixture's
        // own network.
        auto result = settle(commands->command(
            CommandRequest{c.networkId.empty() ? networkId() : c.networkId, c.shown, c.clientId, c.text}));
        EXPECT_EQ(outcome(result), c.outcome) << c.text;
        EXPECT_EQ(asked(), "") << c.text;
    }

    // A repeat of what was carried out is answered without carrying it out again.
    context.asked.clear();
    EXPECT_EQ(outcome(settle(run("/close", channelId, closed))), "state channel");
    // "MAYA" matches the receipt for "maya" because nicknames are compared under its case mapping.
    // The empty list below shows that the conversation was not opened again and that "hi" was not
    // sent a second time.
    EXPECT_EQ(outcome(settle(run("/msg MAYA hi", std::nullopt, receipt))), "state direct maya; message hi");
    EXPECT_EQ(asked(), "");
}

TEST_F(SlashCommandsTest, CommandsForTheConnectionNeedOne) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    const Case cases[] = {
        {"/nick nova", "503 Connect this network before changing your nickname."},
        {"/whois maya", "503 Connect this network before looking up a nickname."},
        {"/ctcp maya VERSION", "503 Connect this network before sending a CTCP query."},
        {"/mode #velkin +i", "503 Connect this network before sending an IRC command."},
    };
    // A network without a connection, and one whose connection has not reported itself
    // connected yet.
    for (bool hasConnection : {false, true}) {
        // The first pass has no connection at all. The second has one, but the status set below
        // says it is still connecting. Both have to be right before a line may go out.
        context.serving = hasConnection ? std::optional(ConnectionID(&connection)) : std::nullopt;
        context.record->state.status = ConnectionStatus::connecting;
        for (const auto& c : cases) {
            auto result = settle(run(c.text, networkId()));
            EXPECT_EQ(outcome(result), c.outcome) << c.text << (hasConnection ? " while connecting" : "");
        }
    }
    EXPECT_EQ(asked(), "");
    // Without a connection no live name finds a saved channel.
    context.serving.reset();
    // "#alias" exists only among the live names; the configuration knows the channel as "#velkin".
    EXPECT_EQ(outcome(settle(run("/part #alias", networkId()))), "400 Choose a channel or use /part #channel.");
}

// A line that may have reached the server is never reported as refused with the socket's
// reason: whoever typed it is told to check before sending it again. A line that found no
// connection to go to never went out, and is not reported as one that may have.
TEST_F(SlashCommandsTest, AWriteThatNeitherSucceededNorFailedIsUnconfirmed) {
    context.answer = RecordingContext::Answer::later;
    // Three of the endings are values the write resolves with, while `refused` is a failure of the
    // future. The commands have to turn `unconfirmed` and `noConnection` into refusals themselves,
    // though the future succeeded.
    enum class Ending { written, refused, unconfirmed, noConnection };
    struct Case {
        std::string text;
        Ending ending;
        std::string outcome;
    };
    const Case cases[] = {
        {"/mode #velkin +i", Ending::written, "done"},
        {"/mode #velkin +i", Ending::refused, "400 The server refused it."},
        {"/mode #velkin +i", Ending::unconfirmed, "503 " + std::string(irc::IRCClient::rawDeliveryUnconfirmedText)},
        {"/mode #velkin +i", Ending::noConnection, "503 Connect this network before sending an IRC command."},
        {"/ctcp maya PING", Ending::written, "done"},
        {"/ctcp maya PING", Ending::refused, "400 The server refused it."},
        {"/ctcp maya PING", Ending::unconfirmed, "503 " + std::string(irc::IRCClient::ctcpDeliveryUnconfirmedText)},
        {"/ctcp maya PING", Ending::noConnection, "503 Connect this network before sending a CTCP query."},
    };
    for (const auto& c : cases) {
        auto future = run(c.text, networkId());
        loop.runReady();
        // Stops the test here if the command wrote nothing, since front() on an empty list would
        // be undefined.
        ASSERT_EQ(context.writes.size(), 1u) << c.text;
        if (c.ending == Ending::written) context.writes.front().resolve(LineWriteOutcome::written);
        // The server's refusal reaches the user with its own status and sentence, unlike the two
        // endings below, whose sentences depend on the command that was typed.
        if (c.ending == Ending::refused) context.writes.front().fail(APIError{400, "The server refused it."});
        if (c.ending == Ending::unconfirmed) context.writes.front().resolve(LineWriteOutcome::unconfirmed);
        if (c.ending == Ending::noConnection) context.writes.front().resolve(LineWriteOutcome::noConnection);
        // Emptied for each case, so that the size check of the next one counts only its own write.
        context.writes.clear();
        EXPECT_EQ(outcome(settle(std::move(future))), c.outcome) << c.text;
    }
}

// While the server decides, the network may change under the command. A saved nickname edited
// meanwhile, or a connection registering with another one, only stops the save: the change itself
// succeeded. Another connection or a removed network makes the whole command a refusal.
TEST_F(SlashCommandsTest, ANicknameIsSavedOnlyWhenNothingChangedWhileTheServerDecided) {
    context.answer = RecordingContext::Answer::later;
    enum class Meanwhile { nothing, savedNicknameEdited, registeringWithAnother, reconnected, networkRemoved };
    struct Case {
        Meanwhile meanwhile;
        std::string asked;
        std::string outcome;
    };
    const Case cases[] = {
        {Meanwhile::nothing, "change nickname to nova; save nickname nova", "state status"},
        {Meanwhile::savedNicknameEdited, "change nickname to nova", "state status"},
        {Meanwhile::registeringWithAnother, "change nickname to nova", "state status"},
        {Meanwhile::reconnected, "change nickname to nova",
         "409 The network connection changed. Refresh before trying again."},
        {Meanwhile::networkRemoved, "change nickname to nova",
         "409 The network connection changed. Refresh before trying again."},
    };
    // A second object whose address gives a connection id different from the first one's.
    int replacement = 0;
    for (const auto& c : cases) {
        context.asked.clear();
        context.serving = ConnectionID(&connection);
        context.nickname = context.record->config.nick = "velkin";
        // The connection registering with another nickname than the saved one: a nickname
        // the user chose for this connection only.
        context.registering = c.meanwhile == Meanwhile::registeringWithAnother ? "other" : "velkin";
        auto future = run("/nick nova", networkId());
        loop.runReady();
        ASSERT_EQ(context.confirmations.size(), 1u);
        // The server has accepted the nickname. With `later` the context does not do this itself,
        // and the save would otherwise record the old nickname.
        context.nickname = "nova";
        if (c.meanwhile == Meanwhile::savedNicknameEdited) context.record->config.nick = "edited";
        if (c.meanwhile == Meanwhile::reconnected) context.serving = ConnectionID(&replacement);
        std::unique_ptr<NetworkRecord> removed;
        // The record is moved aside, not destroyed, so that it can be put back after the case.
        // Meanwhile networkId() must not be called; outcome() gets by because it turns a refusal
        // into text without looking at the record.
        if (c.meanwhile == Meanwhile::networkRemoved) removed = std::move(context.record);
        context.confirmations.front().resolve();
        context.confirmations.clear();
        EXPECT_EQ(outcome(settle(std::move(future))), c.outcome) << int(c.meanwhile);
        EXPECT_EQ(asked(), c.asked) << int(c.meanwhile);
        if (removed) context.record = std::move(removed);
    }
}

// What waits on a connection holds the commands weakly: the service, and the commands with
// it, may be gone when the connection answers.
TEST_F(SlashCommandsTest, AnAnswerAfterTheCommandsWentIsRefusedWithoutTouchingThem) {
    context.answer = RecordingContext::Answer::later;
    // The nickname change and the invitation both wait in `confirmations` and the lookup waits in
    // `lookups`, hence the two and the one counted below.
    auto nick = run("/nick nova", networkId());
    auto whois = run("/whois maya", networkId());
    auto invite = run("/invite maya", channelId);
    loop.runReady();
    ASSERT_EQ(context.confirmations.size(), 2u);
    ASSERT_EQ(context.lookups.size(), 1u);
    // The promises are still held by the context, so the continuations outlive the commands and
    // run when the answers come.
    commands.reset();
    context.asked.clear();
    for (auto& confirmation : context.confirmations) confirmation.resolve();
    context.lookups.front().resolve(ircext::WhoisResult{.nickname = "maya"});
    const std::string gone = std::to_string(APIError::internal().status) + " " + APIError::internal().description;
    EXPECT_EQ(outcome(settle(std::move(nick))), gone);
    EXPECT_EQ(outcome(settle(std::move(whois))), gone);
    EXPECT_EQ(outcome(settle(std::move(invite))), gone);
    // In particular there is no "save nickname nova", which a living "/nick" would ask for after
    // its confirmation.
    EXPECT_EQ(asked(), "");
}

TEST_F(SlashCommandsTest, AWhoisAnsweredOnAnotherConnectionIsRefused) {
    context.answer = RecordingContext::Answer::later;
    auto whois = run("/whois maya", networkId());
    loop.runReady();
    ASSERT_EQ(context.lookups.size(), 1u);
    int replacement = 0;
    // Changed only after the lookup has started, so the command began on one connection and gets
    // its answer on another. The lookup itself succeeds; the refusal comes from comparing the two.
    context.serving = ConnectionID(&replacement);
    context.lookups.front().resolve(ircext::WhoisResult{.nickname = "maya"});
    EXPECT_EQ(outcome(settle(std::move(whois))), "409 The network connection changed. Refresh before trying again.");
}

TEST_F(SlashCommandsTest, ConnectCommandsRunForTheConnectionThatAsked) {
    // Gives the result and, after a colon, what was asked: "done: join #new". A refusal without a
    // colon and a list therefore also shows that nothing was asked.
    auto ran = [&](const std::string& text, ConnectionID asking) {
        context.asked.clear();
        Status result = settle(commands->runConnectCommand(text, *context.record, asking));
        return (result ? std::string("done") : std::to_string(result.error().status) + " " + result.error().description) +
               (context.asked.empty() ? "" : ": " + asked());
    };
    const ConnectionID asking(&connection);
    // A private message is written as is, never sent (and stored) as a device's line.
    EXPECT_EQ(ran("msg NickServ IDENTIFY secret", asking), "done: write PRIVMSG NickServ :IDENTIFY secret");
    // Anything else runs as the slash command it spells, without a conversation.
    EXPECT_EQ(ran("JOIN #new", asking), "done: join #new");
    EXPECT_EQ(ran("/mode velkin +x", asking), "done: write typed MODE velkin +x");
    // The parser's own sentence would speak of a command typed now.
    EXPECT_EQ(ran("/part", asking), "400 The saved connect command is invalid.");
    EXPECT_EQ(ran("/4ever", asking), "400 The saved connect command is invalid.");

    // A connection that is no longer the network's does nothing.
    int replacement = 0;
    // The network is still served by `connection`; here the one asking is the other. A saved
    // command may hold a password for the server, so it must not go out on behalf of a connection
    // that was replaced.
    for (const auto& text : {"msg NickServ IDENTIFY secret", "JOIN #new", "/mode velkin +x"})
        EXPECT_EQ(ran(text, ConnectionID(&replacement)), "409 The network connection changed.") << text;

    // The connection is still the network's own, but it now says it has not registered, which
    // alone is enough to refuse the private message.
    context.ready = false;
    EXPECT_EQ(ran("msg NickServ IDENTIFY secret", asking), "503 The IRC network is not connected.");

    // A private message that found no connection to go to is refused as one that went
    // nowhere; one whose connection went away may have gone out.
    context.ready = true;
    context.answer = RecordingContext::Answer::later;
    const std::pair<LineWriteOutcome, std::string> endings[] = {
        {LineWriteOutcome::noConnection, "503 The IRC network is not connected."},
        {LineWriteOutcome::unconfirmed, "503 " + std::string(irc::IRCClient::rawDeliveryUnconfirmedText)},
    };
    for (const auto& [ending, expected] : endings) {
        auto running = commands->runConnectCommand("msg NickServ IDENTIFY secret", *context.record, asking);
        // The loop has not run since the call, so the write must have been asked for within
        // runConnectCommand() itself. The slash command tests above run the loop before they look.
        ASSERT_EQ(context.writes.size(), 1u);
        context.writes.front().resolve(ending);
        context.writes.clear();
        Status result = settle(std::move(running));
        EXPECT_EQ(result ? std::string("done") : std::to_string(result.error().status) + " " + result.error().description,
                  expected);
    }
}

}  // namespace
}  // namespace velkin::service
