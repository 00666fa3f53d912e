/*
 * Sends channel management requests to the service and checks what the caller gets back: a
 * snapshot once the server confirms, or a status and description on refusal. In the live tests a
 * request leaves as an IRC line, the test plays the server's reply, and settling the future runs
 * the loop until the answer is there. The refusal, preview and reorder tests build the service
 * without connecting, so their answers rest on the configuration alone. Refusals of managed
 * actions are compared as one string holding status and wording.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/channels/ChannelRequests.h"
#include "core/platform/JSON.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

class BouncerServiceManageTest : public testing::BouncerServiceLiveFixture {
protected:
    // Joined with us as operator among two others.
    void connectAsOperator() {
        connect();
        server.send(":irc.test 353 velkin = #velkin :@velkin alice bob");
        server.send(":irc.test 366 velkin #velkin :End of NAMES");
        // Lines are handled in order, so the PONG proves the member list and our operator mark
        // were taken in before a test acts.
        server.send("PING :names");
        ASSERT_TRUE(server.expectLine("PONG :names"));
    }

    // A refusal reads as in "409 Unknown network."; the error is touched only when there is no
    // value.
    template <class T>
    static std::string failure(const Result<T>& answer) {
        return answer ? std::string("ok") : std::to_string(answer.error().status) + " " + answer.error().description;
    }

    // An action the server confirms only after `close` ran.
    void answersClosedWhenAwaited(const std::function<void()>& close) {
        connectAsOperator();
        auto future = service->manageChannel(request("moderated", R"("enabled":true)"));
        // Seeing the line on the wire first makes sure close() runs while the action is in flight,
        // not before it was sent.
        ASSERT_TRUE(server.expectLine("MODE #velkin +m"));
        close();
        server.send(":velkin!u@h MODE #velkin +m");
        EXPECT_EQ(failure(settle(std::move(future))), "409 The channel was closed while awaiting the action's result.");
    }

    // `fields` is raw JSON members without a leading comma: "enabled":true ends up after
    // "action":"moderated". It must already be valid JSON, since both parse results are
    // dereferenced unchecked.
    model::ChannelManagementRequest request(std::string action, std::string fields = "") {
        auto body = R"({"networkId":")" + config.id + R"(","conversationId":")" + channel.id + R"(","action":")" +
                    action + "\"" + (fields.empty() ? "" : "," + fields) + "}";
        return *model::ChannelManagementRequest::fromJSON(*platform::json::parse(body));
    }
};

TEST_F(BouncerServiceManageTest, ConfirmedActionAnswersTheChannelSelectedWithItsMembers) {
    connectAsOperator();
    auto future = service->manageChannel(request("topic", R"("text":"fresh")"));
    // The streamed text is evaluated only if the assertion fails, so the future is still whole for
    // the settle below.
    ASSERT_FALSE(future.settled()) << failure(settle(std::move(future)));
    ASSERT_TRUE(server.expectLine("TOPIC #velkin :fresh"));
    server.send(":velkin!u@h TOPIC #velkin :fresh");
    auto snapshot = settle(std::move(future));
    ASSERT_TRUE(snapshot) << snapshot.error().description;
    EXPECT_EQ(snapshot->conversationId, std::optional<std::string>(channel.id));
    ASSERT_TRUE(snapshot->members);
    auto members = snapshot->members->decoded();
    ASSERT_TRUE(members);
    ASSERT_EQ(members->items.size(), 3u);
    // Plain alphabetical order would put bob here; alice comes second because velkin, the
    // operator, is listed ahead of her.
    EXPECT_EQ(members->items[1].nickname, "alice");
    EXPECT_TRUE(members->items[1].actions);
    ASSERT_TRUE(snapshot->networks[0].channels[0].topic);
    EXPECT_EQ(snapshot->networks[0].channels[0].topic->text, "fresh");
}

// Removing the network stops its connection and closing the channel parts it, and each
// fails the action on the connection's side first; the answer still says what happened to
// the channel, not what happened to the link.
TEST_F(BouncerServiceManageTest, ChannelClosedWhileAwaitingTheServer) {
    answersClosedWhenAwaited([&] { ASSERT_TRUE(service->removeNetwork(config.id)); });
}

TEST_F(BouncerServiceManageTest, ChannelConversationClosedWhileAwaitingTheServer) {
    answersClosedWhenAwaited([&] { ASSERT_TRUE(service->closeConversation({config.id, channel.id})); });
}

TEST_F(BouncerServiceManageTest, RequestsAreResolvedBeforeAnythingIsSent) {
    config = network();
    config.channels = {channel};
    auto other = network();
    build({config, other});
    auto failure = [&](model::ChannelManagementRequest r) {
        auto answer = settle(service->manageChannel(r));
        return answer ? std::string("ok") : std::to_string(answer.error().status) + " " + answer.error().description;
    };
    // Valid except that nothing is connected; the cases below each spoil one id and are refused
    // for that instead.
    auto r = request("topic", R"("text":"x")");
    EXPECT_EQ(failure(r), "409 Connect this network before managing its channels.");
    r.conversationId = "not-a-uuid";
    EXPECT_EQ(failure(r), "400 Specify network and channel UUIDs.");
    // Built afresh to restore the valid conversation id, leaving the network as the only mismatch.
    r = request("topic", R"("text":"x")");
    r.networkId = other.id;
    EXPECT_EQ(failure(r), "409 This channel does not belong to that network.");
    r.networkId = newID();
    EXPECT_EQ(failure(r), "409 Unknown network.");

    // The preview needs no connection; upper-case ids are accepted.
    std::string upper = channel.id;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // The literals are split because b and A are hex digits and would otherwise be read as part of
    // the escape before them.
    auto preview = service->previewChannelTopic({config.id, upper, "\x02" "bold\x02 \x01" "ACTION waves\x01"});
    ASSERT_TRUE(preview) << preview.error().description;
    EXPECT_EQ(preview->formatting.plainText, "bold \x01" "ACTION waves\x01");
    auto plain = service->previewChannelTopic({config.id, channel.id, "plain"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->formatting.plainText, "plain");
    EXPECT_TRUE(testing::failsWith(service->previewChannelTopic({config.id, channel.id, "a\nb"}), 400,
                                   "The topic must fit one IRC line without NUL or line breaks."));
}

TEST_F(BouncerServiceManageTest, ReorderThatChangesNothingSavesAndJournalsNothing) {
    config = network();
    auto a = BouncerServiceFixture::channel("#a"), b = BouncerServiceFixture::channel("#b"),
         c = BouncerServiceFixture::channel("#c");
    config.channels = {a, b, c};
    build({config});
    const auto before = metadataChanges();
    // With the order a, b, c: b already stands before c, c is moved before itself, and c without a
    // destination is already last.
    for (auto [moved, destination] : {std::pair{b.id, std::optional(c.id)}, std::pair{c.id, std::optional(c.id)},
                                      std::pair{c.id, std::optional<std::string>()}}) {
        auto answer = service->reorderChannel(config.id, moved, destination);
        ASSERT_TRUE(answer) << answer.error().description;
        ASSERT_EQ(answer->networks[0].channels.size(), 3u);
        EXPECT_EQ(answer->networks[0].channels[2].name, "#c");
    }
    EXPECT_EQ(metadataChanges(), before);
    // No destination means the end, so the order becomes b, c, a and exactly one change is
    // journalled.
    auto answer = service->reorderChannel(config.id, a.id, std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->networks[0].channels[2].name, "#a");
    EXPECT_EQ(metadataChanges(), before + 1);
}

}  // namespace
}  // namespace velkin::service
