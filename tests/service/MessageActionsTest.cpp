#include "core/service/MessageActions.h"

#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/service/ConversationIndex.h"
#include "core/service/SyncJournal.h"
#include "core/store/ReadState.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::service {
namespace {

// These ids tie the parts together: the network and channel ids are the ones `SetUp` configures,
// and the channel id is also the scope that lines are stored under and the conversation that
// actions name.
constexpr const char* actionsNetwork = "3c1f0a52-6b1e-4e0a-9d55-1a2b3c4d5e01";
constexpr const char* actionsChannel = "3c1f0a52-6b1e-4e0a-9d55-1a2b3c4d5e02";
constexpr const char* firstClient = "0a6f4c1e-8a55-4a7b-9f2b-0c3d4e5f6a01";
// The label the stand-in connection writes on every line.
constexpr const char* standInLabel = "L";

using ActionOutcome = std::pair<int, std::string>;

// Folds a result into one comparable pair: 0 and the message text on success, otherwise the
// error's status and sentence. Comparing the pair checks both at once and prints both on a
// mismatch.
ActionOutcome outcomeOf(const Result<model::ChatMessage>& result) {
    if (result) return {0, result->text};
    return {result.error().status, result.error().description};
}

model::IRCUserIdentity userNamed(const std::string& nickname) {
    return {nickname, "u", "host.example", nickname};
}

// The service as message actions see it: a connection that writes lines to a list and
// waits until the test settles them, and every other request recorded with where the
// journal stood when it came.
class StandInHost final : public MessageActionsContext {
public:
    // Takes the journal's epoch now, so it must be built before a test changes the journal; `note`
    // compares against this value to tell whether a reset has happened since.
    StandInHost(platform::Loop& loop, store::Store& store, const SyncJournal& journal)
        : loop(loop), store(store), journal(journal), firstEpoch(journal.epoch()) {}

    // What the connection allows; none: the network has no connection.
    std::optional<model::MessageInteractionContext> connection;
    // The names of the connection's live channel memberships, as the server spells them.
    std::vector<std::string> memberships;
    // One entry per call of `sendInteraction`, in step with `waiting`: the promise at an index
    // belongs to the line at the same index.
    std::vector<std::string> sent;
    std::vector<platform::Promise<model::ChatMessage>> waiting;
    // "purge", "read state" or "rebuild", with the journal's entries when it was asked and
    // whether the journal had been reset by then.
    std::vector<std::string> requests;

    std::optional<model::MessageInteractionContext> connectionInteractions(const NetworkRecord&) const override {
        return connection;
    }
    // Both names are folded with the network's case mapping, so "#velkin" finds the membership
    // "#Velkin", and the server's spelling is what comes back. Without a connection there are no
    // live memberships, whatever the list holds.
    std::optional<std::string> membershipName(const NetworkRecord& network, std::string_view channel) const override {
        if (!connection) return std::nullopt;
        for (const auto& name : memberships)
            if (model::ircFold(name, network.mapping) == model::ircFold(channel, network.mapping)) return name;
        return std::nullopt;
    }
    // The server's STATUSMSG prefixes are "@" and "+"; one is taken off at a time.
    std::string withoutStatusPrefixes(const NetworkRecord&, std::string_view target) const override {
        // The size check keeps a target that is just a prefix from becoming empty. "@+#VELKIN"
        // takes two calls: the first gives "+#VELKIN", the second "#VELKIN", which then folds to
        // the configured channel.
        if (connection && target.size() > 1 && (target[0] == '@' || target[0] == '+'))
            return std::string(target.substr(1));
        return std::string(target);
    }
    Result<std::vector<model::ChatMessage>> presented(std::vector<model::ChatMessage> messages,
                                                      const std::string& conversationId) override {
        // Without a connection the lines are presented under a default context instead of failing,
        // so `shown` works in either state.
        return store.presentInteractions(std::move(messages), conversationId,
                                         connection.value_or(model::MessageInteractionContext{}));
    }
    // Returns a state holding nothing but the conversation's id, and never none. A journal entry
    // without a read state therefore means that the state was not passed on, not that the host had
    // none to give.
    std::optional<store::ReadState> journalReadState(const std::string& conversationId) override {
        note("read state");
        store::ReadState state;
        state.conversationId = conversationId;
        return state;
    }
    Future<model::ChatMessage> sendInteraction(NetworkRecord& network, const model::IRCMessageInteraction& action,
                                               const std::string& target, std::int64_t) override {
        EXPECT_EQ(network.config.id, actionsNetwork);
        // The fixed label makes the line predictable enough to compare as a whole. An action that
        // cannot be written is recorded as "unwritable", which fails that comparison instead of
        // vanishing from the list.
        sent.push_back(action.line(target, standInLabel).value_or("unwritable"));
        auto [promise, future] = platform::makePromise<model::ChatMessage>(loop);
        // The promise is kept unsettled, so the action stays in flight until `connectionAnswers`
        // settles it; this is what lets a test look at the state between writing and answer.
        waiting.push_back(std::move(promise));
        // The explicit move is needed because `return` does not implicitly move from a structured
        // binding.
        return std::move(future);
    }
    // Runs the write at once, so its effects are in place when the call under test returns.
    void inWriteTurn(std::function<void()> write) override { write(); }
    void requestHistoryPurge() override { note("purge"); }
    Status requestFormattingRebuild() override {
        note("rebuild");
        return {};
    }

private:
    // Records a request together with the journal's position, which turns the order of steps into
    // text that can be compared. "purge 0" means asked before an entry existed; "rebuild 1 reset"
    // means asked after a reset and with the new entry already in place.
    void note(const std::string& request) {
        requests.push_back(request + " " + std::to_string(journal.entries().size()) +
                           (journal.epoch() == firstEpoch ? "" : " reset"));
    }

    platform::Loop& loop;
    store::Store& store;
    const SyncJournal& journal;
    // A copy, while the journal itself is held by reference: the entry count and epoch are read
    // live, and this value stays as the point of comparison.
    const std::string firstEpoch;
};

// One network with the joined channel "#velkin", a connection logged in as "velkin" that
// allows every action, and the concern on a real store, without the service.
class MessageActionsTest : public ::testing::Test {
public:
    // Builds in order of dependence: the store is opened first, then the network, then the host
    // that refers to the store and journal, and last the actions that refer to them all. The fatal
    // assertion stops here if the store did not open, before it is dereferenced.
    void SetUp() override {
        auto opened = store::Store::open(folder.file("history.sqlite3"));
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        model::NetworkConfiguration config;
        config.id = actionsNetwork;
        config.channels.push_back({actionsChannel, "#velkin", true, {}});
        network = std::make_unique<NetworkRecord>(std::move(config), std::vector<store::DirectConversation>{},
                                                  model::IRCCaseMapping::rfc1459);
        // Being in the configuration is not enough: the refusal cases show that an edit needs this
        // status too.
        network->state.channels[0].status = MembershipStatus::joined;
        network->state.nick = "velkin";
        host = std::make_unique<StandInHost>(loop, *store, journal);
        host->connection = everythingAllowed();
        // Spelled differently from the configured "#velkin" on purpose of the comparison by folded
        // name; the lines written to the server are still expected to say "#velkin".
        host->memberships = {"#Velkin"};
        actions = std::make_unique<MessageActions>(*host, loop, *store, index, journal);
    }

    // The starting point in which no permission is missing. A refusal case takes away one thing
    // from it, so the refusal can be put down to that one change. The account and the actor both
    // match the connection's nickname.
    static model::MessageInteractionContext everythingAllowed() {
        model::MessageInteractionContext allowed;
        allowed.account = "velkin";
        allowed.actor = model::MessageReactionActor::of(userNamed("velkin"), model::IRCCaseMapping::rfc1459);
        allowed.canEdit = allowed.canReact = allowed.canUnreact = allowed.canRedact = true;
        return allowed;
    }

    // A line in the channel with its server id, sent by `from` under the account of that name.
    std::int64_t line(const std::string& serverId, const std::string& from, const std::string& text) {
        store::MessageAppend append;
        append.scope = actionsChannel;
        append.sender = from;
        append.text = text;
        append.time = "2026-03-01T10:00:00.000Z";
        // Whether a line is our own follows from the nickname alone: "velkin" gives an outgoing,
        // submitted line, and "bob" a received one. The edit cases depend on this difference.
        append.outgoing = from == network->state.nick;
        append.delivery = append.outgoing ? model::Delivery::submitted : model::Delivery::received;
        // Received actions name a line by this server id, while device actions use the store's id
        // that `line` returns.
        append.reference = model::IRCMessageReference::validated(serverId, std::nullopt, from, "#velkin", std::nullopt);
        auto stored = store->appendMessage(append);
        EXPECT_TRUE(stored) << stored.error().description;
        // A failed append has already been reported above; 0 just lets the caller carry on to its
        // own checks.
        return stored ? stored->id : 0;
    }

    // The stored line as a device would be shown it.
    model::ChatMessage shown(std::int64_t id) {
        // Reads the line from the store again, so a check on it proves what was saved and not just
        // what a call returned. On failure an empty message stands in, and the expectation reports
        // the cause.
        auto stored = store->messageForInteraction(actionsChannel, id);
        EXPECT_TRUE(stored) << stored.error().description;
        auto presented = host->presented({stored.value_or(model::ChatMessage{})}, actionsChannel);
        EXPECT_TRUE(presented && presented->size() == 1);
        return presented && !presented->empty() ? presented->front() : model::ChatMessage{};
    }

    // None means that nothing was reserved under this client id, which the refusal tests tell
    // apart from a pending or failed receipt.
    std::optional<model::MessageInteractionReceiptState> receipt(const std::string& clientId) {
        return store->interactionReceiptState(clientId).value();
    }

    // The future's outcome once it settled, on a later turn of the loop.
    std::shared_ptr<std::optional<Result<model::ChatMessage>>> watch(Future<model::ChatMessage> future) {
        // Shared with the callback because the future may settle long after this helper has
        // returned. The inner optional stays empty until then, which is how a test sees that an
        // action is still unanswered.
        auto outcome = std::make_shared<std::optional<Result<model::ChatMessage>>>();
        future.onSettled([outcome](Result<model::ChatMessage> result) { *outcome = std::move(result); });
        // Delivers outcomes that are already settled, such as refusals and repeats, before the
        // caller looks.
        loop.runReady();
        return outcome;
    }

    // The result has two layers. The outer error is a failure to process the action, such as one
    // in the store; the inner one is a refusal of the action's content. The counter gives each
    // received action an event id of its own: "event-1", "event-2" and so on.
    Result<irc::InteractionEffect> receiveEffect(const std::string& target, const std::string& from,
                                                 const model::IRCMessageInteraction& action) {
        return actions->receiveInteraction(*network, target, userNamed(from), action, "2026-03-01T10:00:05.000Z",
                                           "event-" + std::to_string(++events));
    }
    // What a received action changed; a refusal of its content fails the test.
    Result<std::optional<model::ChatMessage>> receive(const std::string& target, const std::string& from,
                                                      const model::IRCMessageInteraction& action) {
        // `TRY` hands an outer error on to the caller. What remains is a refusal, which is
        // reported here, or the changed line, which is none when the action changed nothing.
        auto effect = TRY(receiveEffect(target, from, action));
        if (!effect) {
            ADD_FAILURE() << "refused: " << effect.error().reason.description;
            return std::nullopt;
        }
        return std::move(*effect);
    }

    // Members are destroyed in reverse order, so the actions go before the host, index, network,
    // journal, store and loop they work with, and the folder goes after the store whose file it
    // contains.
    store::testing::TemporaryFolder folder;
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    SyncJournal journal{loop};
    std::unique_ptr<NetworkRecord> network;
    // The network is looked up at each call, since it does not exist until `SetUp` creates it. It
    // sits in slot 0; other slots are empty.
    ConversationIndex index{[this](std::size_t slot) { return slot == 0 ? network.get() : nullptr; }};
    std::unique_ptr<StandInHost> host;
    std::unique_ptr<MessageActions> actions;
    int events = 0;
};

using Interaction = model::IRCMessageInteraction;
using Ask = std::function<Future<model::ChatMessage>(MessageActions&, std::int64_t id, const std::string& clientId)>;

// A device's action on the line with server id "s1", by its author.
struct DeviceCase {
    // Also becomes the suffix of the generated test name, so it must be unique and hold letters
    // and digits only.
    std::string name;
    std::string author;
    Ask ask;
    Ask askOtherwise;  // the same action with other content
    // The complete line expected in `StandInHost::sent`, label included.
    std::string wire;
    Interaction echo;
    // Tells whether a line shows the action's effect; used on the first answer and again on the
    // repeat's.
    std::function<bool(const model::ChatMessage&)> applied;
};

// The edit acts on our own line because editing another user's is refused; the reaction and the
// deletion act on bob's. In each case `wire` and `echo` describe the same action that `ask`
// requests, and `askOtherwise` changes just the text, the emoji or the reason, so only the content
// differs under the same client id.
const std::vector<DeviceCase> deviceCases = {
    {"Edit", "velkin",
     [](MessageActions& actions, std::int64_t id, const std::string& clientId) {
         return actions.editMessage({actionsChannel, id, clientId, "first"});
     },
     [](MessageActions& actions, std::int64_t id, const std::string& clientId) {
         return actions.editMessage({actionsChannel, id, clientId, "second"});
     },
     "@+draft/edit=s1;+draft/edit-text=first;label=L TAGMSG #velkin", Interaction{Interaction::Edit{"s1", "first"}},
     [](const model::ChatMessage& line) { return line.text == "first" && line.editedAt.has_value(); }},
    {"Reaction", "bob",
     [](MessageActions& actions, std::int64_t id, const std::string& clientId) {
         return actions.reactToMessage({actionsChannel, id, clientId, "👍", true});
     },
     [](MessageActions& actions, std::int64_t id, const std::string& clientId) {
         return actions.reactToMessage({actionsChannel, id, clientId, "👎", true});
     },
     "@+draft/react=👍;+reply=s1;label=L TAGMSG #velkin", Interaction{Interaction::Reaction{"s1", "👍", true}},
     [](const model::ChatMessage& line) {
         // `reacted` marks the reaction as our own, which needs the echo's sender to match the
         // actor in the connection's context.
         return line.reactions && line.reactions->size() == 1 && line.reactions->front().reacted;
     }},
    {"Deletion", "bob",
     [](MessageActions& actions, std::int64_t id, const std::string& clientId) {
         return actions.redactMessage({actionsChannel, id, clientId, "spam"});
     },
     [](MessageActions& actions, std::int64_t id, const std::string& clientId) {
         return actions.redactMessage({actionsChannel, id, clientId, "rude"});
     },
     "@label=L REDACT #velkin s1 :spam", Interaction{Interaction::Redact{"s1", "spam"}},
     [](const model::ChatMessage& line) { return line.kind == model::MessageKind::redacted; }},
};

void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }

class MessageActionsDeviceTest : public MessageActionsTest, public ::testing::WithParamInterface<DeviceCase> {
public:
    using Answer = std::shared_ptr<std::optional<Result<model::ChatMessage>>>;

    // Stores "s1" from the case's author and asks for the case's action on it: reserved,
    // written once, and not answered before the server's.
    Answer sendFirst() {
        const auto& c = GetParam();
        id = line("s1", c.author, "hello there");
        auto answer = watch(c.ask(*actions, id, firstClient));
        // Compares the whole list, so an extra line fails as surely as a wrong one.
        EXPECT_EQ(host->sent, std::vector<std::string>{c.wire});
        EXPECT_FALSE(answer->has_value());
        EXPECT_EQ(receipt(firstClient), model::MessageInteractionReceiptState::pending);
        return answer;
    }
    // Settles the written action as the connection would, on this turn.
    void connectionAnswers(Result<model::ChatMessage> outcome) {
        // Checked before `front`, which must not be called on an empty list.
        ASSERT_EQ(host->waiting.size(), 1u);
        host->waiting.front().settle(std::move(outcome));
        // The answer travels through the loop to the callback set in `watch`; without this turn
        // the outcome would still be empty.
        loop.runReady();
    }

    std::int64_t id = 0;
};

// Answered only once the server's echo is applied; a repeat is answered from the store and
// never written again.
TEST_P(MessageActionsDeviceTest, IsSentOnceAndAnsweredOnceConfirmed) {
    const auto& c = GetParam();
    auto answer = sendFirst();
    // The echo, as the connection reports it before it settles what it sent.
    auto echoed = receive("#velkin", "velkin", c.echo);
    ASSERT_TRUE(echoed && *echoed) << (echoed ? "nothing applied" : echoed.error().description);
    // Settled with the line that the echo changed, the same value the device should receive.
    connectionAnswers(**echoed);
    ASSERT_TRUE(answer->has_value());
    ASSERT_TRUE(**answer) << (**answer).error().description;
    EXPECT_EQ((**answer)->id, id);
    EXPECT_TRUE(c.applied(***answer));
    EXPECT_EQ(receipt(firstClient), model::MessageInteractionReceiptState::applied);

    // Same client id and same content: the applied receipt is enough to answer, and no promise has
    // to be settled.
    auto repeat = watch(c.ask(*actions, id, firstClient));
    ASSERT_TRUE(repeat->has_value() && **repeat);
    EXPECT_EQ((**repeat)->id, id);
    EXPECT_TRUE(c.applied(***repeat));
    // Same client id, other content: refused instead of being answered with the first action's
    // result.
    auto changed = watch(c.askOtherwise(*actions, id, firstClient));
    ASSERT_TRUE(changed->has_value());
    EXPECT_EQ(outcomeOf(**changed),
              (ActionOutcome{409, "This clientId already belongs to a different message action."}));
    // Three requests were made under this client id and one line was written.
    EXPECT_EQ(host->sent.size(), 1u);
}

// Refused by the server: the receipt says so and a second try is not written.
TEST_P(MessageActionsDeviceTest, ARefusalByTheServerIsFinal) {
    const auto& c = GetParam();
    auto answer = sendFirst();
    connectionAnswers(APIError{409, "The IRC server rejected this message action."});
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(outcomeOf(**answer), (ActionOutcome{409, "The IRC server rejected this message action."}));
    EXPECT_EQ(receipt(firstClient), model::MessageInteractionReceiptState::failed);

    // The request is identical to the first, yet the sentence differs: this answer comes from the
    // failed receipt and not from the server.
    auto again = watch(c.ask(*actions, id, firstClient));
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ(outcomeOf(**again), (ActionOutcome{409, "This message action was already attempted and will not be "
                                                      "sent again. Refresh to check its outcome."}));
    EXPECT_EQ(host->sent.size(), 1u);
}

// The connection answers after the concern went away (the service shutting down): the
// answer fails and nothing is touched.
TEST_P(MessageActionsDeviceTest, AnAnswerAfterTheConcernIsGoneTouchesNothing) {
    auto answer = sendFirst();
    // The written action is still in flight here. Its promise lives in the host, which outlives
    // the actions, so it can be settled afterwards.
    actions.reset();
    connectionAnswers(APIError{503, "The connection changed before confirming this message action. Refresh before "
                                    "trying again."});
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((**answer).error().status, 503);
    // Still pending, not failed: with the actions gone, nobody records the outcome.
    EXPECT_EQ(receipt(firstClient), model::MessageInteractionReceiptState::pending);
}

INSTANTIATE_TEST_SUITE_P(Actions, MessageActionsDeviceTest, ::testing::ValuesIn(deviceCases),
                         [](const auto& info) { return info.param.name; });

// A refusal before anything is reserved: no receipt, nothing written.
struct ActionRefusal {
    std::string name;
    // Runs after both lines are stored and before the request, so it can change the connection or
    // the network but not the ids.
    std::function<void(MessageActionsTest&)> prepare;
    std::function<Future<model::ChatMessage>(MessageActionsTest&)> ask;
    ActionOutcome expected;
};

// "s1" is our own line, "s2" bob's; ids 1 and 2.
constexpr std::int64_t ownLine = 1;
// Ids follow the order of storing, so the test stores our line first and bob's second, and asserts
// both ids before it goes on.
constexpr std::int64_t bobsLine = 2;
// These outcomes are copied into `refusalCases` while that vector is initialised, so they must
// stay defined above it.
const ActionOutcome editRefused{409,
                          "Editing requires your authenticated IRC account and server support in a joined channel."};
const ActionOutcome reactionRefused{409, "Reactions require server support and a confirmed IRC identity."};
const ActionOutcome deletionRefused{409, "This network does not support message deletion."};
const ActionOutcome noSuchTarget{409, "This message does not have an unambiguous server ID for this action."};
const ActionOutcome conversationGone{409, "Unknown conversation. Refresh before using this conversation."};

auto edit(std::int64_t id) {
    return [id](MessageActionsTest& t) { return t.actions->editMessage({actionsChannel, id, firstClient, "fixed"}); };
}
// `active` set to false asks for the reaction to be withdrawn, which is governed by `canUnreact`
// and not by `canReact`.
auto react(std::int64_t id, bool active = true) {
    return [id, active](MessageActionsTest& t) {
        return t.actions->reactToMessage({actionsChannel, id, firstClient, "👍", active});
    };
}
auto redact(std::int64_t id) {
    return [id](MessageActionsTest& t) { return t.actions->redactMessage({actionsChannel, id, firstClient, {}}); };
}
const auto asIs = [](MessageActionsTest&) {};
// What the connection allows, changed.
auto allowing(std::function<void(model::MessageInteractionContext&)> change) {
    // Dereferences the connection, so it suits cases that keep the one from `SetUp`; those without
    // a connection reset it directly.
    return [change](MessageActionsTest& t) { change(*t.host->connection); };
}

// Id 99 is never stored, which gives the unknown message. The cases also fix which refusal wins:
// with no connection, each action gives its own sentence about missing support and not one about
// the connection.
const std::vector<ActionRefusal> refusalCases = {
    {"EditOfAnUnknownMessage", asIs, edit(99), noSuchTarget},
    {"ReactionToAnUnknownMessage", asIs, react(99), noSuchTarget},
    {"DeletionOfAnUnknownMessage", asIs, redact(99), noSuchTarget},
    {"EditOfAnotherUsersLine", asIs, edit(bobsLine), editRefused},
    {"EditUnderAnotherAccount", allowing([](auto& allowed) { allowed.account = "someone"; }), edit(ownLine),
     editRefused},
    {"EditWithoutServerSupport", allowing([](auto& allowed) { allowed.canEdit = false; }), edit(ownLine),
     editRefused},
    {"ReactionWithoutServerSupport", allowing([](auto& allowed) { allowed.canReact = false; }), react(bobsLine),
     reactionRefused},
    {"WithdrawalWithoutServerSupport", allowing([](auto& allowed) { allowed.canUnreact = false; }),
     react(bobsLine, false), reactionRefused},
    {"ReactionWithoutAConfirmedIdentity", allowing([](auto& allowed) { allowed.actor.reset(); }), react(bobsLine),
     reactionRefused},
    {"DeletionWithoutServerSupport", allowing([](auto& allowed) { allowed.canRedact = false; }), redact(bobsLine),
     deletionRefused},
    {"EditWithoutAConnection", [](MessageActionsTest& t) { t.host->connection.reset(); }, edit(ownLine),
     editRefused},
    {"ReactionWithoutAConnection", [](MessageActionsTest& t) { t.host->connection.reset(); }, react(bobsLine),
     reactionRefused},
    {"DeletionWithoutAConnection", [](MessageActionsTest& t) { t.host->connection.reset(); }, redact(bobsLine),
     deletionRefused},
    {"EditInAChannelNoLongerJoined",
     [](MessageActionsTest& t) { t.network->state.channels[0].status = MembershipStatus::left; }, edit(ownLine),
     editRefused},
    {"ActionInAConversationThatWasClosed",
     [](MessageActionsTest& t) {
         // Removes the channel from configuration and state alike. A channel that was merely left
         // still exists and gives the edit refusal, whereas this one is no longer a known
         // conversation.
         t.network->config.channels.clear();
         t.network->state.channels.clear();
     },
     react(bobsLine), conversationGone},
};

void PrintTo(const ActionRefusal& c, std::ostream* out) { *out << c.name; }

class MessageActionsRefusalTest : public MessageActionsTest, public ::testing::WithParamInterface<ActionRefusal> {};

TEST_P(MessageActionsRefusalTest, LeavesNoReceiptAndWritesNothing) {
    const auto& c = GetParam();
    ASSERT_EQ(line("s1", "velkin", "mine"), ownLine);
    ASSERT_EQ(line("s2", "bob", "theirs"), bobsLine);
    c.prepare(*this);
    auto answer = watch(c.ask(*this));
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(outcomeOf(**answer), c.expected);
    // No receipt at all, so the client id is not used up by a refused request.
    EXPECT_EQ(receipt(firstClient), std::nullopt);
    EXPECT_TRUE(host->sent.empty());
}

INSTANTIATE_TEST_SUITE_P(Actions, MessageActionsRefusalTest, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) { return info.param.name; });

// An action received from the connection, on bob's line "s1" in "#velkin".
struct ReceivedCase {
    std::string name;
    std::string target;
    std::string from;
    Interaction action;
    std::function<bool(const model::ChatMessage&)> applied;
    // What it asked of the service, in order, and where the journal then stood (see
    // `StandInHost::requests`).
    std::vector<std::string> requests;
    // True for deletions alone among these cases; the edit and the reaction leave the read state
    // out of the entry.
    bool readState = false;  // journalled beside the changed line
};

// The request strings fix the order of steps. A deletion asks for the purge first, resets the
// journal, fetches the read state, adds the entry and then asks for the rebuild. An edit also
// resets the journal, but a reaction does not: its "rebuild 1" carries no "reset".
const std::vector<ReceivedCase> receivedCases = {
    {"EditByItsAuthor", "#velkin", "bob", Interaction{Interaction::Edit{"s1", "better words"}},
     [](const model::ChatMessage& line) { return line.text == "better words" && line.editedAt.has_value(); },
     {"rebuild 1 reset"}},
    {"Reaction", "#velkin", "carol", Interaction{Interaction::Reaction{"s1", "🎉", true}},
     [](const model::ChatMessage& line) { return line.reactions && line.reactions->size() == 1; },
     {"rebuild 1"}},
    {"Deletion", "#velkin", "op", Interaction{Interaction::Redact{"s1", "rude"}},
     [](const model::ChatMessage& line) {
         return line.kind == model::MessageKind::redacted && line.redaction && line.redaction->sender == "op";
     },
     {"purge 0", "read state 0 reset", "rebuild 1 reset"}, true},
    // Addressed to the channel's operators: the target is the channel once the prefixes are off.
    {"DeletionForTheChannelsOperators", "@+#VELKIN", "op", Interaction{Interaction::Redact{"s1", std::nullopt}},
     [](const model::ChatMessage& line) { return line.kind == model::MessageKind::redacted; },
     {"purge 0", "read state 0 reset", "rebuild 1 reset"}, true},
};

void PrintTo(const ReceivedCase& c, std::ostream* out) { *out << c.name; }

class MessageActionsReceivedTest : public MessageActionsTest, public ::testing::WithParamInterface<ReceivedCase> {};

TEST_P(MessageActionsReceivedTest, ChangesTheStoredLineAndJournalsIt) {
    const auto& c = GetParam();
    const auto id = line("s1", "bob", "original words");
    auto changed = receive(c.target, c.from, c.action);
    ASSERT_TRUE(changed) << changed.error().description;
    ASSERT_TRUE(*changed);
    EXPECT_EQ((*changed)->id, id);
    // Looks at the stored line and not at the returned one, so the change must have reached the
    // store.
    EXPECT_TRUE(c.applied(shown(id)));
    EXPECT_EQ(host->requests, c.requests);

    // One entry holds even for the cases that reset the journal: the changed line is recorded
    // after the reset, so it is not lost with the old entries.
    ASSERT_EQ(journal.entries().size(), 1u);
    // Gives null if the entry holds another kind of change, hence the check before it is used.
    const auto* journalled = std::get_if<SyncJournal::Message>(&journal.entries().back().change);
    ASSERT_TRUE(journalled);
    EXPECT_EQ(journalled->conversationId, actionsChannel);
    EXPECT_EQ(journalled->message.id, id);
    EXPECT_EQ(journalled->readState.has_value(), c.readState);
}

INSTANTIATE_TEST_SUITE_P(Actions, MessageActionsReceivedTest, ::testing::ValuesIn(receivedCases),
                         [](const auto& info) { return info.param.name; });

// Received actions that change nothing: no journal entry, no purge, no rebuild.
TEST_F(MessageActionsTest, AReceivedActionOnAnUnknownLineIsIgnored) {
    const auto id = line("s1", "bob", "original words");
    // A copy taken before the actions, because a reset shows as a different epoch even when the
    // list of entries is empty again.
    const std::string epoch = journal.epoch();
    const std::vector<std::pair<std::string, Interaction>> cases = {
        {"edit", Interaction{Interaction::Edit{"nope", "hijacked"}}},
        {"reaction", Interaction{Interaction::Reaction{"nope", "🎉", true}}},
        {"deletion", Interaction{Interaction::Redact{"nope", "rude"}}},
    };
    for (const auto& [name, action] : cases) {
        auto changed = receive("#velkin", "bob", action);
        // An unknown target is not an error: the call succeeds and returns no changed line.
        ASSERT_TRUE(changed) << name << ": " << changed.error().description;
        EXPECT_EQ(*changed, std::nullopt) << name;
    }
    // Nor an edit by anyone but the line's author, nor one in a conversation not joined.
    auto foreign = receive("#velkin", "eve", Interaction{Interaction::Edit{"s1", "hijacked"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(*foreign, std::nullopt);
    // The next edit comes from the line's real author, so the membership is the one thing that can
    // stop it.
    network->state.channels[0].status = MembershipStatus::left;
    auto elsewhere = receive("#velkin", "bob", Interaction{Interaction::Edit{"s1", "later"}});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(*elsewhere, std::nullopt);

    EXPECT_EQ(shown(id).text, "original words");
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(journal.epoch(), epoch);
    EXPECT_TRUE(host->requests.empty());
}

// Content no device could have sent is refused with the sentence a device's own would get,
// apart from a failure to store it; nothing changes.
TEST_F(MessageActionsTest, AReceivedActionWithContentNoDeviceCouldSendIsRefused) {
    const auto id = line("s1", "bob", "original words");
    // The blank reaction is a single space: well within 16 characters and 64 bytes, yet still
    // refused. The long edit has 4001 characters.
    const std::vector<std::tuple<std::string, Interaction, std::string>> cases = {
        {"empty edit", Interaction{Interaction::Edit{"s1", ""}},
         "Message must contain text without NUL or line breaks."},
        {"long edit", Interaction{Interaction::Edit{"s1", std::string(4001, 'x')}}, "The edited message is too long."},
        {"blank reaction", Interaction{Interaction::Reaction{"s1", " ", true}},
         "Choose a reaction of up to 16 characters and 64 bytes without control characters."},
    };
    for (const auto& [name, action, sentence] : cases) {
        // Uses `receiveEffect` directly because `receive` would report the expected refusal as a
        // test failure.
        auto effect = receiveEffect("#velkin", "bob", action);
        ASSERT_TRUE(effect) << name << ": " << effect.error().description;
        // The outer result succeeded and the inner one holds the refusal, so bad content is kept
        // apart from a failure to process.
        ASSERT_FALSE(*effect) << name;
        EXPECT_EQ(effect->error().reason.status, 400) << name;
        EXPECT_EQ(effect->error().reason.description, sentence) << name;
    }
    EXPECT_EQ(shown(id).text, "original words");
    // No list of reactions and an empty list both count as unchanged.
    EXPECT_FALSE(shown(id).reactions && !shown(id).reactions->empty());
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_TRUE(host->requests.empty());
}

}  // namespace
}  // namespace velkin::service
