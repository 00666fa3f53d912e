// The echoes a real InspIRCd rewrites, without labeled-response: a channel with +S strips the
// colours of what it echoes and one with +G censors words. Such an echo must not cost the lines
// after it their server ids, nor a refused line its "failed".

#include "core/service/BouncerService.h"

#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "core/irc/IRCWritePacer.h"
#include "core/store/Store.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using velkin::testing::IRCTestUser;

class BouncerServiceEchoRewritesInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    BouncerServiceEchoRewritesInspIRCdTest()
        : BouncerServiceInspIRCdFixture({.withoutModules = {"ircv3_labeledresponse"},
                                         .withModules = {"censor", "stripcolor"},
                                         // A word with a replacement is rewritten; one without
                                         // blocks the line with a 404.
                                         .configuration = {"<badword text=\"darn\" replace=\"d**n\">",
                                                           "<badword text=\"forbidden\" replace=\"\">"}}) {}

    void SetUp() override {
        BouncerServiceInspIRCdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        peer = connectPeer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->join("#filtered"));
        ASSERT_TRUE(setModes(*peer, "#filtered", "+SG"));
        networkId = addServerNetwork();
        ASSERT_FALSE(networkId.empty());
        auto joined = service->join(channels::JoinRequest{networkId, "#filtered", std::nullopt});
        ASSERT_TRUE(joined) << joined.error().description;
        ASSERT_TRUE(loop.runUntil([&] {
            for (const auto& channel : stateOf(networkId).channels)
                if (channel.name == "#filtered" && channel.status == model::MembershipStatus::joined) room = channel.id;
            return !room.empty();
        }));
    }

    // Sends a device's line; gives its stored row and the msgid the peer saw it with.
    std::pair<model::ChatMessage, std::string> send(const std::string& text, const std::string& heardAs) {
        // A device's lines go out at the connection's pace, on velkin's clock: one interval
        // between sends keeps each from waiting for its turn.
        loop.advance(irc::IRCWritePacer::interval);
        std::optional<Result<model::ChatMessage>> sent;
        sendMessage(model::SendRequest{platform::UUID::random().lowercase(), room, text})
            .onSettled([&](Result<model::ChatMessage> r) { sent = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return sent.has_value(); }));
        if (!sent || !*sent) {
            ADD_FAILURE() << "not sent: " << text;
            return {};
        }
        auto heard = peer->waitForMessage([&](const model::IRCMessage& m) {
            return m.command == "PRIVMSG" && m.sender() == "velkin" && m.parameters.back() == heardAs;
        });
        EXPECT_TRUE(heard && heard->tags.contains("msgid")) << heardAs;
        return {**sent, heard && heard->tags.contains("msgid") ? heard->tags.at("msgid") : ""};
    }

    // The stored row a server id was given to, once the echo is handled.
    bool tiedTo(const std::string& msgid, std::int64_t id) {
        return loop.runUntil([&] {
            auto found = store->referencedMessage(room, msgid);
            return found && *found && (*found)->messageId == id;
        });
    }

    std::optional<model::ChatMessage> storedLine(const std::function<bool(const model::ChatMessage&)>& match) {
        for (const auto& line : storedChat(room))
            if (match(line)) return line;
        return std::nullopt;
    }

    std::unique_ptr<IRCTestUser> peer;
    std::string networkId;
    std::string room;
};

TEST_F(BouncerServiceEchoRewritesInspIRCdTest, LinesAfterRewrittenEchoesKeepTheirIdsAndRefusals) {
    // The echoes of these come back rewritten.
    auto [coloured, colouredId] = send("\x03" "4red alert", "red alert");
    auto [censored, censoredId] = send("this darn line", "this d**n line");
    // Stripped colours still name their line; a wait that fails stops the test, so that the
    // waits after it do not add up to a hang.
    ASSERT_TRUE(tiedTo(colouredId, coloured.id)) << "the echo stripped of its colours was never tied to its line";

    std::map<int, std::pair<model::ChatMessage, std::string>> lines;
    for (int k = 1; k <= 10; ++k) lines[k] = send("line " + std::to_string(k), "line " + std::to_string(k));
    for (const auto& [k, line] : lines)
        ASSERT_TRUE(tiedTo(line.second, line.first.id)) << "the echo of line " << k << " was never tied to it";

    // The peer's reply to a line is linked to it; its reaction to another is shown on it.
    peer->send("@+reply=" + lines[10].second + " PRIVMSG #filtered :answer to ten");
    std::optional<model::ChatMessage> answer;
    ASSERT_TRUE(loop.runUntil([&] {
        answer = storedLine([](const model::ChatMessage& m) { return m.text == "answer to ten"; });
        return answer.has_value();
    }));
    ASSERT_TRUE(answer->reply);
    EXPECT_EQ(answer->reply->messageId, lines[10].first.id);
    peer->send("@+draft/react=🎉;+reply=" + lines[9].second + " TAGMSG #filtered");
    const auto nine = lines[9].first;
    ASSERT_TRUE(loop.runUntil([&] {
        auto shown = service->presented({store->messageForInteraction(room, nine.id).value_or(nine)}, room, false);
        return shown && shown->front().reactions && shown->front().reactions->size() == 1;
    }));

    // A line the channel blocks is refused with a 404, and shown so.
    std::optional<Result<model::ChatMessage>> blocked;
    sendMessage(model::SendRequest{platform::UUID::random().lowercase(), room, "a forbidden word"})
        .onSettled([&](Result<model::ChatMessage> r) { blocked = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return blocked.has_value(); }));
    ASSERT_TRUE(*blocked);
    const std::int64_t blockedId = (*blocked)->id;
    EXPECT_TRUE(loop.runUntil([&] {
        auto line = storedLine([&](const model::ChatMessage& m) { return m.id == blockedId; });
        return line && line->delivery == model::Delivery::failed;
    }));

    // Every delivered line stays delivered.
    std::vector<std::int64_t> delivered{coloured.id, censored.id};
    for (const auto& [k, line] : lines) delivered.push_back(line.first.id);
    for (std::int64_t id : delivered) {
        auto line = storedLine([&](const model::ChatMessage& m) { return m.id == id; });
        ASSERT_TRUE(line);
        EXPECT_EQ(line->delivery, model::Delivery::submitted) << line->text;
    }
}

}  // namespace
}  // namespace velkin::service
