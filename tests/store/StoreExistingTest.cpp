/*
 * Checks what the store answers when a client id comes up again: the stored line for the same
 * send, a 409 for one that differs, and a 409 with its own text once the line's history was
 * erased. Each test first stores a line through `own` and then asks `existing` about its id.
 */
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::failure;

class StoreExistingTest : public testing::StoreMessageFixture {
protected:
    const std::string clientId = "0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f";

    // Every line stored here shares the one client id, so a test can call it once and then vary
    // the other arguments of the lookup.
    model::ChatMessage own(const std::string& text, std::optional<model::MessageReplyTarget> reply = std::nullopt) {
        auto sent = line(text);
        sent.clientId = clientId;
        sent.outgoing = true;
        sent.delivery = model::Delivery::uncertain;
        sent.replyTarget = std::move(reply);
        return append(sent);
    }
};

TEST_F(StoreExistingTest, AnswersTheSameSendAndRefusesAnyOther) {
    const auto question = append(line("question"));
    const auto sent = own("answer", model::MessageReplyTarget{question.id, "bob", "question", std::nullopt});

    // The lookup succeeds and holds nothing for an unknown id, hence the two levels checked below.
    EXPECT_FALSE(*store->existing("7c1d1f5b-0000-4000-8000-000000000000", channel, "answer", std::nullopt));
    auto again = store->existing(clientId, channel, "answer", question.id);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, sent.id);
    EXPECT_EQ((*again)->delivery, model::Delivery::uncertain);

    // The four lookups each change one thing: the conversation, the text, the reply left out, and
    // the reply's target.
    const testing::Failure different{409, "This clientId already belongs to a different message or conversation."};
    EXPECT_EQ(failure(store->existing(clientId, otherChannel, "answer", question.id)), different);
    EXPECT_EQ(failure(store->existing(clientId, channel, "other", question.id)), different);
    EXPECT_EQ(failure(store->existing(clientId, channel, "answer", std::nullopt)), different);
    EXPECT_EQ(failure(store->existing(clientId, channel, "answer", question.id + 1)), different);
}

TEST_F(StoreExistingTest, RemovedHistoryIsNeverSentAgain) {
    own("gone");
    ASSERT_TRUE(store->closeConversation(channel, {}, std::nullopt));
    // Runs until no erasure is left, so the refusal below cannot come from the line itself.
    while (store->eraseQueuedHistory(Store::erasureBatchLines).value()) {
    }
    EXPECT_EQ(failure(store->existing(clientId, channel, "gone", std::nullopt)),
              (testing::Failure{409, "This message was already sent and its history was removed. It will not be "
                                     "sent again."}));
}

}  // namespace
}  // namespace velkin::store
