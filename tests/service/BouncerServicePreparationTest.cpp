/*
 * Exercises prepareMessage, which turns multiline text into chunks or refuses it with a status and
 * a message. The first test sends calls that each get past the check before them, so the errors
 * show the order in which conditions are examined. The other two connect first and differ in what
 * the server offers for batches. Journal revision, server transcript and stored chat are compared
 * around the calls, because preparing must neither send nor store anything.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

class BouncerServicePreparationTest : public testing::BouncerServiceLiveFixture {};

TEST_F(BouncerServicePreparationTest, ChecksRunInOrderOnAnIdleNetwork) {
    config = network();
    config.channels = {channel};
    auto direct = store::DirectConversation{newID(), config.id, "maya", false, std::nullopt};
    ASSERT_TRUE(store->saveDirectConversation(direct));
    build({config});
    const auto revision = service->syncJournal().revision();

    EXPECT_TRUE(testing::failsWith(service->prepareMessage({"nowhere", "hi"}), 409,
                                   "Unknown conversation. Refresh before using this conversation."));
    // The text is checked before the conversation's kind.
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({config.id, " \n "}), 400,
                                   "Multiline messages must contain text, without NUL or carriage returns, up to 64 KiB."));
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({config.id, "a\nb"}), 400,
                                   "Network status is read-only. Choose a channel or person to send a message."));
    // The network is idle, yet the answer is 400 and not 503: reply IDs are examined before the
    // channel's join state.
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({channel.id, "a\nb", 0}), 400,
                                   "Reply message IDs must be positive."));
    // 42 is positive, so it passes the previous check, but nothing was ever stored in this channel
    // for it to refer to.
    EXPECT_TRUE(testing::failsWith(
        service->prepareMessage({channel.id, "a\nb", 42}), 409,
        "The original message is unavailable in this conversation. Cancel the reply to send a new message."));
    // A channel that is not joined is refused before the connection is looked at.
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({channel.id, "a\nb"}), 503,
                                   "The IRC channel is not joined."));
    // A direct conversation has no join state to fail on, so this call gets as far as the
    // connection check.
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({direct.id, "a\nb"}), 503,
                                   "Connect this network before sending a message."));
    EXPECT_EQ(service->syncJournal().revision(), revision);
    EXPECT_TRUE(storedChat(channel.id).empty());
}

TEST_F(BouncerServicePreparationTest, ANetworkWithoutBatchesRefusesAndNothingIsWritten) {
    connect();
    const auto written = server.transcript().size();
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({channel.id, "one\ntwo"}), 409,
                                   "This network no longer supports multiline messages. Send the lines separately."));
    EXPECT_EQ(server.transcript().size(), written);
    EXPECT_TRUE(storedChat(channel.id).empty());
}

TEST_F(BouncerServicePreparationTest, ANetworkWithBatchesAnswersTheChunks) {
    // Set before connect, since capabilities are negotiated while connecting.
    offeredCapabilities = "draft/multiline=max-bytes=8 batch message-tags";
    connect();
    const auto written = server.transcript().size();
    auto prepared = service->prepareMessage({channel.id, "one\ntwo\nthree"});
    ASSERT_TRUE(prepared) << prepared.error().description;
    // The number beside each chunk is where it ends in the original text, counting the newline
    // dropped between chunks. "one\ntwo" takes 7 of the 8 allowed bytes, and adding "\nthree"
    // would make 13, so a new chunk starts. The first ends at 7 + 1 = 8, the second at 8 + 5 = 13.
    EXPECT_EQ(prepared->chunks, (std::vector<PreparedMessageChunk>{{"one\ntwo", 8}, {"three", 13}}));
    // "long line" has 9 bytes against a limit of 8. The whole message is refused, although its
    // first line would fit.
    EXPECT_TRUE(testing::failsWith(service->prepareMessage({channel.id, "a\nlong line"}), 400,
                                   "Line 2 is too large for this server's multiline limit. Shorten that line before "
                                   "sending; it will not be split across messages."));
    EXPECT_EQ(server.transcript().size(), written);
    EXPECT_TRUE(storedChat(channel.id).empty());
}

}  // namespace
}  // namespace velkin::service
