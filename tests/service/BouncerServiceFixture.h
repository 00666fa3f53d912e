/*
 * A test gets a fresh store from SetUp, but no service until it calls build() with the networks it
 * wants, so sendMessage, stateOf and metadataChanges need build() first. Calling build() again
 * over the same store acts out a restart. The helpers read two sides: the store for what was
 * saved, and the service's snapshot or journal for what it reports.
 */
#pragma once
// A service on an in-memory store and a manual-time loop, with helpers to look at what it
// stored and journalled.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "service/ServiceInTurns.h"

namespace velkin::service::testing {

// Status and sentence must both match exactly. On a mismatch the assertion prints what came back
// instead, so a failing EXPECT_TRUE shows the actual error.
template <class T>
::testing::AssertionResult failsWith(const Result<T>& result, int status, const std::string& sentence) {
    if (result) return ::testing::AssertionFailure() << "succeeded";
    if (result.error().status != status || result.error().description != sentence)
        return ::testing::AssertionFailure() << result.error().status << " " << result.error().description;
    return ::testing::AssertionSuccess();
}

class BouncerServiceFixture : public ::testing::Test {
protected:
    // The loop and the store are declared before the service, so both are destroyed after it.
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    ServiceInTurns service;

    void SetUp() override {
        auto opened = store::Store::open(":memory:");
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
    }

    void TearDown() override {
        // The service is empty when a test never called build() or build() failed. The loop runs
        // once more after the reset, so work that is ready by then still finds the loop and the
        // store alive.
        if (service) service->shutdown();
        service.reset();
        loop.runReady();
    }

    static std::string newID() { return platform::UUID::random().lowercase(); }

    static model::NetworkConfiguration network(std::string host = "irc.example.net") {
        model::NetworkConfiguration config;
        config.id = newID();
        config.host = std::move(host);
        config.port = 6697;
        config.nick = "velkin";
        config.enabled = false;  // nothing connects unless a test asks for it
        return config;
    }

    static model::ChannelConfiguration channel(std::string name) {
        return model::ChannelConfiguration{newID(), std::move(name), true, std::nullopt};
    }

    // Saves the networks, then builds the service on them.
    void build(const std::vector<model::NetworkConfiguration>& networks = {}) {
        {
            // A restart's networks, saved while the last service may still hold the store.
            store::Store::TestSetupOutsideTurns setup(*store);
            // A failed ASSERT returns from build() only; the calling test goes on, with the
            // service empty or still the earlier one.
            ASSERT_TRUE(store->saveNetworks(networks));
        }
        // The setup guard's scope has ended here. On a rebuild the earlier service lives on until
        // the assignment below replaces it.
        auto made = BouncerService::create(*store, loop, false);
        ASSERT_TRUE(made) << made.error().description;
        service = ServiceInTurns(std::move(*made), *store);
    }

    // A device's message on the send road, as the message route hands it over.
    Future<model::ChatMessage> sendMessage(const model::SendRequest& request,
                                           const std::optional<store::DirectCommandReceipt>& directCommand = std::nullopt,
                                           const std::optional<std::string>& principal = std::nullopt) {
        return service->sendRoutes().send(request, directCommand, principal);
    }

    // An unknown id records a failure and gives a state made from a default configuration, so the
    // caller can still read fields.
    NetworkState stateOf(const std::string& networkId) {
        auto snapshot = service->state();
        EXPECT_TRUE(snapshot);
        for (const auto& state : snapshot->networks)
            if (state.id == networkId) return state;
        ADD_FAILURE() << "no network " << networkId;
        return NetworkState(model::NetworkConfiguration{});
    }

    // Tests pass a channel's id or a network's id as the scope. A failed read records a failure
    // and gives an empty list.
    std::vector<model::ChatMessage> stored(const std::string& scope) {
        auto messages = store->messages(scope, 100);
        EXPECT_TRUE(messages);
        return messages ? *messages : std::vector<model::ChatMessage>{};
    }

    // The stored chat lines of a conversation, without its activity lines (joins, parts …).
    std::vector<model::ChatMessage> storedChat(const std::string& scope) {
        auto lines = stored(scope);
        std::erase_if(lines, [](const model::ChatMessage& line) { return line.activity.has_value(); });
        return lines;
    }

    // Unlike storedChat, this keeps the activity lines.
    std::vector<std::string> storedTexts(const std::string& scope) {
        std::vector<std::string> texts;
        for (const auto& message : stored(scope)) texts.push_back(message.text);
        return texts;
    }

    // Tests compare the count before and after a call: equal counts mean that no metadata change
    // was journalled in between.
    std::size_t metadataChanges() const {
        std::size_t count = 0;
        for (const auto& entry : service->syncJournal().entries())
            count += std::holds_alternative<SyncJournal::Metadata>(entry.change);
        return count;
    }
};

}  // namespace velkin::service::testing
