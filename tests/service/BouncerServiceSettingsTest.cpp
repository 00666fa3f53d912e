// Identity defaults, network settings and SASL: validation, what is saved, and which
// networks restart.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/irc/NetworkSASLRequest.h"
#include "service/BouncerServiceFixture.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

using testing::failsWith;

// Each test builds a service over a store without starting its networks, changes settings through
// the service, then compares the saved configuration with the reported state. A restart is
// recognised by a status that differs from the one noted at build time, so networks must go
// through buildWith before restarted() means anything.
class BouncerServiceSettingsTest : public testing::BouncerServiceFixture {
protected:
    // An enabled network that is never started by the test itself: any status other than
    // the first one shows that a restart was issued.
    model::NetworkConfiguration enabledNetwork() {
        auto config = network("127.0.0.1");
        config.port = 1;
        config.tls = false;
        config.enabled = true;
        return config;
    }

    // Read straight after the call under test, with no loop turn between, so a restart has to show
    // in the status before that call returns. It cannot tell one restart from two: once the status
    // has moved, later checks in the same build stay true.
    bool restarted(const std::string& networkId) { return stateOf(networkId).status != initialStatus; }

    model::ConnectionStatus initialStatus = model::ConnectionStatus::idle;
    // Takes the starting status from the first network alone, so the list must not be empty, and
    // restarted() only suits networks that begin in that same status.
    void buildWith(const std::vector<model::NetworkConfiguration>& networks) {
        build(networks);
        initialStatus = stateOf(networks.front().id).status;
    }

    // Reads the store, not the service's state. An unknown id gives a default configuration, whose
    // empty id callers can test for.
    model::NetworkConfiguration saved(const std::string& networkId) {
        auto networks = store->networks();
        EXPECT_TRUE(networks);
        for (const auto& config : *networks)
            if (config.id == networkId) return config;
        return {};
    }
};

TEST_F(BouncerServiceSettingsTest, IdentityDefaultsRestartOnlyWhenAskedAndOnlyNetworksThatFollowThem) {
    auto follows = enabledNetwork();
    auto own = enabledNetwork();
    // With an ident and real name of its own, this network is untouched by a change of the default
    // real name.
    own.ident = "own";
    own.realName = "Own Name";
    buildWith({follows, own});

    const auto journalled = metadataChanges();
    // The restart choice is left unset here: the new name shows at once in the state of the
    // network that follows it, but nothing reconnects.
    auto quiet = service->setIdentityDefaults({model::IdentityDefaults{"", "", "New Name"}, std::nullopt});
    ASSERT_TRUE(quiet) << quiet.error().description;
    EXPECT_FALSE(restarted(follows.id));
    EXPECT_EQ(stateOf(follows.id).realName, "New Name");
    EXPECT_EQ(stateOf(own.id).realName, "Own Name");
    // One call adds one journal entry, even with two networks configured.
    EXPECT_EQ(metadataChanges(), journalled + 1);
    EXPECT_EQ(store->identityDefaults()->realName, "New Name");

    ASSERT_TRUE(service->setIdentityDefaults({model::IdentityDefaults{"", "", "Newer"}, true}));
    EXPECT_TRUE(restarted(follows.id));
    EXPECT_FALSE(restarted(own.id));

    // The space makes the nick invalid. The refusal leaves "Newer" from the previous call in
    // place, although a restart was asked for.
    EXPECT_FALSE(service->setIdentityDefaults({model::IdentityDefaults{"bad nick", "", ""}, true}));
    EXPECT_EQ(service->identityDefaults().realName, "Newer");
}

TEST_F(BouncerServiceSettingsTest, NetworkSettingsRestartByTheirOwnRule) {
    struct Case {
        const char* name;
        model::NetworkSettingsRequest request;
        bool restarts;
    };
    std::vector<Case> cases;
    // Fields a case does not set stay unset in the request, so each case tests only its own
    // change.
    auto base = [](std::string id) { model::NetworkSettingsRequest r; r.networkId = std::move(id); return r; };
    auto config = enabledNetwork();
    buildWith({config});
    {
        auto r = base(config.id);
        r.displayName = "Home";
        cases.push_back({"display name alone", r, false});
    }
    {
        auto r = base(config.id);
        r.serverPassword = "secret";
        cases.push_back({"server password", r, true});
    }
    {
        // An explicit reconnect value decides the outcome; the two cases above leave it unset and
        // get the rule of the changed field.
        auto r = base(config.id);
        r.realName = "Someone";
        r.reconnect = false;
        cases.push_back({"reconnect false", r, false});
    }
    {
        auto r = base(config.id);
        r.highlightWords = std::vector<std::string>{"velkin"};
        r.reconnect = true;
        cases.push_back({"reconnect true", r, true});
    }
    for (const auto& c : cases) {
        // A fresh service per case resets the status, or the restart caused by the password would
        // still show in the next case. The old service is shut down and destroyed before the loop
        // runs what it left queued.
        service->shutdown();
        service.reset();
        loop.runReady();
        // Starts from what the earlier cases saved, so the changes add up, and the checks after
        // the loop find the values of all four cases together.
        buildWith({saved(config.id).id.empty() ? config : saved(config.id)});
        auto answer = service->setNetworkSettings(c.request);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().description;
        EXPECT_EQ(restarted(config.id), c.restarts) << c.name;
    }
    auto settings = service->networkSettings(config.id, true);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->displayName, "Home");
    EXPECT_TRUE(settings->hasServerPassword);
    EXPECT_EQ(settings->realName, "Someone");
    EXPECT_EQ(settings->highlightWords, std::vector<std::string>{"velkin"});
}

TEST_F(BouncerServiceSettingsTest, RefusedSettingsChangeNothing) {
    auto config = network();
    buildWith({config});
    const auto journalled = metadataChanges();
    model::NetworkSettingsRequest request;
    request.networkId = config.id;
    // A valid field beside an invalid one: the display name must not be saved when the nick is
    // refused.
    request.displayName = "Fine";
    request.nick = "bad nick";
    EXPECT_FALSE(service->setNetworkSettings(request));
    EXPECT_FALSE(saved(config.id).displayName);
    EXPECT_EQ(metadataChanges(), journalled);
    // The request still carries the bad nick, so the 409 shows that the network is looked up
    // before the nick is judged.
    request.networkId = newID();
    EXPECT_TRUE(failsWith(service->setNetworkSettings(request), 409, "Unknown network."));
    EXPECT_TRUE(failsWith(service->networkSettings(newID(), true), 409, "Unknown network."));
}

TEST_F(BouncerServiceSettingsTest, SettingsOfANetworkWithoutItsOwnIdentity) {
    auto config = network();
    config.nick = "";
    buildWith({config});
    auto settings = service->networkSettings(config.id, true);
    ASSERT_TRUE(settings) << settings.error().description;
    ASSERT_TRUE(settings->identityOverrides);
    EXPECT_EQ(*settings->identityOverrides, (model::IdentityDefaults{"", "", ""}));
    // Neither the network nor the defaults give a real name, so the built-in one is reported.
    EXPECT_EQ(settings->realName, "IRC client");
    EXPECT_FALSE(service->networkSettings(config.id, false)->identityDefaults);
    EXPECT_FALSE(service->networkSettingsCapabilities().managedIdentity);
}

TEST_F(BouncerServiceSettingsTest, SASLNeedsTLSAndRestartsUnlessAskedNot) {
    auto plain = enabledNetwork();
    // A host that is not loopback, so no exception for a local server can let the password go over
    // plain text.
    plain.host = "irc.example.net";
    auto secure = enabledNetwork();
    secure.tls = true;
    auto disabled = network();
    disabled.tls = true;
    buildWith({plain, secure, disabled});

    const model::SASLCredentials login{"maya", "password"};
    EXPECT_TRUE(failsWith(service->setSASL({plain.id, login, std::nullopt}), 400,
                          "SASL PLAIN authentication requires a verified TLS connection."));
    EXPECT_FALSE(saved(plain.id).sasl);
    EXPECT_FALSE(restarted(plain.id));

    // The call that declines a restart comes first, because after the restart below restarted()
    // could no longer show that none happened.
    ASSERT_TRUE(service->setSASL({secure.id, login, false}));
    EXPECT_FALSE(restarted(secure.id));
    EXPECT_EQ(stateOf(secure.id).saslUsername, "maya");
    ASSERT_TRUE(service->setSASL({secure.id, login, std::nullopt}));
    EXPECT_TRUE(restarted(secure.id));

    // Compared with its own earlier status, as initialStatus came from an enabled network. Even an
    // explicit request to restart must not start a disabled one.
    const auto before = stateOf(disabled.id).status;
    ASSERT_TRUE(service->setSASL({disabled.id, login, true}));
    EXPECT_EQ(stateOf(disabled.id).status, before);
    // No credentials means removal: both the saved login and the username shown in the state go.
    ASSERT_TRUE(service->setSASL({disabled.id, std::nullopt, true}));
    EXPECT_FALSE(saved(disabled.id).sasl);
    EXPECT_FALSE(stateOf(disabled.id).saslUsername);
}

class BouncerServiceLiveSettingsTest : public testing::BouncerServiceLiveFixture {};

TEST_F(BouncerServiceLiveSettingsTest, ASavedSecretThatContainsOneOfTheRunningConnectionIsHiddenWhole) {
    // The old secret is the tail of the new one. Hiding only "hunter22" would turn the line into
    // "tried open[redacted]" and give away the rest of the saved password, so the longer match has
    // to win.
    serverPassword = "hunter22";
    connect();
    // The running connection keeps its settings until it reconnects; the saved ones change now.
    ASSERT_TRUE(service->setNetworkSettings(
        {.networkId = config.id, .serverPassword = "openhunter22", .reconnect = false}));
    ASSERT_TRUE(service->receiveNetworkStatus(config.id, "irc.test", "tried openhunter22", "2026-01-01T00:00:00.000Z",
                                              model::MessageKind::plain));
    EXPECT_EQ(storedTexts(config.id).back(), "tried [redacted]");
}

}  // namespace
}  // namespace velkin::service
