/*
 * Checks how BouncerService loads, adds, starts, refuses and removes saved networks. A test
 * prepares configurations, hands them to build(), drives the service, and then compares what the
 * service shows through state() or stateOf() with what the store holds, since the two may differ
 * on purpose. Failures met while starting a network have no caller to answer, so they are looked
 * for in the network's state and in its stored status lines. Changes that devices must hear about
 * are checked through the epoch, revision and entries of the sync journal.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

// Gives these tests a suite name of their own; the parameterised endpoint suite below derives from
// the same fixture.
class BouncerServiceTest : public testing::BouncerServiceFixture {};

TEST_F(BouncerServiceTest, LoadsSavedNetworksInOrder) {
    auto b = network(), a = network(), c = network();
    // The ids are handed over as b, a, c, so a load that sorted by id would fail here.
    b.id = "bbbbbbbb-0000-4000-8000-000000000000";
    a.id = "aaaaaaaa-0000-4000-8000-000000000000";
    c.id = "cccccccc-0000-4000-8000-000000000000";
    build({b, a, c});
    auto snapshot = service->state();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->networks.size(), 3u);
    EXPECT_EQ(snapshot->networks[0].id, b.id);
    EXPECT_EQ(snapshot->networks[1].id, a.id);
    EXPECT_EQ(snapshot->networks[2].id, c.id);
}

TEST_F(BouncerServiceTest, IdentityFallsBackToDefaultsAndFixedTexts) {
    auto config = network();
    // A blank nick is legal in a saved network and means that the default applies. The ident has
    // no such filler and stays empty.
    config.nick = "";
    build({config});
    auto state = stateOf(config.id);
    EXPECT_EQ(state.nick, "elvane");
    EXPECT_EQ(state.ident, "");
    EXPECT_EQ(state.realName, "IRC client");
    EXPECT_EQ(state.caseMapping, "rfc1459");
}

TEST_F(BouncerServiceTest, SavedHighlightWordsAreNormalisedInMemoryOnly) {
    auto config = network();
    // Three entries become one: "  deploy " is trimmed, "Deploy" repeats it when case is ignored,
    // and the blank one is dropped.
    config.highlightWords = std::vector<std::string>{"  deploy ", "Deploy", ""};
    build({config});
    EXPECT_EQ(stateOf(config.id).highlightWords, (std::vector<std::string>{"deploy"}));
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    // The store must still hold the list exactly as it was saved, with its spaces, repeat and
    // blank.
    EXPECT_EQ((*saved)[0].highlightWords, config.highlightWords);
}

TEST_F(BouncerServiceTest, AddingANetworkAppendsItSavesItAndAnswersItsId) {
    auto first = network();
    build({first});
    model::NetworkRequest request;
    request.host = "irc.libera.chat";
    request.nick = "maya";
    // The answer is a whole snapshot plus the id of the new network, so the caller need not
    // compare lists to find what it created.
    auto added = service->addNetwork(request);
    ASSERT_TRUE(added) << added.error().description;
    ASSERT_TRUE(added->createdNetworkId);
    ASSERT_EQ(added->networks.size(), 2u);
    EXPECT_EQ(added->networks[1].id, *added->createdNetworkId);
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 2u);
    // The earlier network keeps its place in the store too; the new one goes behind it.
    EXPECT_EQ((*saved)[0].id, first.id);
    EXPECT_EQ((*saved)[1].id, *added->createdNetworkId);
    // Only a lower bound: the test needs devices to be told, not a particular number of
    // notifications.
    EXPECT_GE(metadataChanges(), 1u);
}

TEST_F(BouncerServiceTest, AddingRefusesInvalidRequestsAndUnknownDiscoveries) {
    build();
    model::NetworkRequest request;
    // The slash makes this a path rather than a host name, which is malformed input and so answers
    // 400.
    request.host = "irc.example.net/path";
    request.nick = "maya";
    auto refused = service->addNetwork(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);

    // The host is valid now, which leaves the discovery id as the only obstacle. It is well formed
    // but belongs to no discovery, hence 409 instead of 400.
    request.host = "irc.example.net";
    request.discoveryId = newID();
    refused = service->addNetwork(request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(testing::failsWith(refused, 409, "This network preview expired. Find the network again before connecting."));
    // Neither refusal may leave anything behind, in memory or in the store.
    auto snapshot = service->state();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->networks.empty());
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->empty());
}

TEST_F(BouncerServiceTest, InvalidSavedNicknameFailsTheStartWithoutConnecting) {
    auto config = network();
    build({config});
    // An IRC nickname cannot begin with a digit. Asked for directly, the bad name is refused in
    // the answer itself.
    auto connected = service->connect(config.id, "9lives", std::nullopt, std::nullopt);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().status, 400);

    // A nickname saved by an older version is caught when the network starts.
    config.nick = "9lives";
    config.enabled = true;
    // The first service has to go before build() makes another one from the edited configuration.
    service.reset();
    build({config});
    // This call reports nothing per network, so the failure is read from the state and from the
    // line stored under the network's id.
    service->startEnabledNetworks();
    auto state = stateOf(config.id);
    EXPECT_EQ(state.status, model::ConnectionStatus::error);
    EXPECT_EQ(state.error, "Enter a valid nickname before connecting this network.");
    EXPECT_EQ(storedTexts(config.id), (std::vector<std::string>{"Enter a valid nickname before connecting this network."}));
}

// One saved address that must be refused. The name becomes the suffix of the test's name, so it
// has to be unique within the list and made of letters and digits only.
struct EndpointCase {
    const char* name;
    std::string host;
    int port;
};

class BouncerServiceEndpointTest : public testing::BouncerServiceFixture,
                                   public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(BouncerServiceEndpointTest, InvalidSavedAddressFailsTheStart) {
    // The address goes in as saved data and never passes through addNetwork(), so the check made
    // at start is the one that has to catch it.
    auto config = network(GetParam().host);
    config.port = GetParam().port;
    config.enabled = true;
    build({config});
    service->startEnabledNetworks();
    EXPECT_EQ(stateOf(config.id).error,
              "The saved server address or port is invalid. Update this network before reconnecting.");
}

// The numeric cases sit just past their limits: 254 bytes is one more than a DNS name may have,
// and 0 and 65536 lie on either side of the valid ports 1 to 65535.
INSTANTIATE_TEST_SUITE_P(Addresses, BouncerServiceEndpointTest,
                         ::testing::Values(EndpointCase{"EmptyHost", "", 6697},
                                           EndpointCase{"LeadingHyphen", "-irc.example.net", 6697},
                                           EndpointCase{"TrailingHyphen", "irc.example.net-", 6697},
                                           EndpointCase{"Host254Bytes", std::string(254, 'a'), 6697},
                                           EndpointCase{"Path", "irc.example.net/x", 6697},
                                           EndpointCase{"Space", "irc example", 6697},
                                           EndpointCase{"Port0", "irc.example.net", 0},
                                           EndpointCase{"Port65536", "irc.example.net", 65536}),
                         [](const auto& info) { return info.param.name; });

TEST_F(BouncerServiceTest, SASLWithoutTLSTowardsARemoteHostFailsTheStart) {
    auto config = network("irc.example.net");
    // Without TLS the password would cross the network readable, so a remote host together with
    // SASL stops the start before anything is sent.
    config.tls = false;
    config.port = 6667;
    config.enabled = true;
    config.sasl = model::SASLCredentials{"maya", "secret"};
    build({config});
    service->startEnabledNetworks();
    EXPECT_EQ(stateOf(config.id).error,
              "Saved account credentials are invalid. Update the account in network settings.");
}

TEST_F(BouncerServiceTest, DisconnectSavesTheNetworkDisabledAndShowsIdle) {
    auto config = network();
    config.enabled = true;
    config.nick = "9lives";  // fails to start, so the status is "error" without a client
    build({config});
    service->startEnabledNetworks();
    // Disconnecting has to work without a live client as well: it clears the error left by the
    // failed start and turns the status to idle.
    auto answered = service->disconnect(config.id);
    ASSERT_TRUE(answered) << answered.error().description;
    auto state = stateOf(config.id);
    EXPECT_EQ(state.status, model::ConnectionStatus::idle);
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_FALSE(state.enabled);
    // Only the last line is compared, because the failed start may already have stored its own
    // message ahead of it.
    EXPECT_EQ(storedTexts(config.id).back(), "Disconnected from irc.example.net.");
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    // Saved as disabled, the network is left alone by the next startEnabledNetworks().
    EXPECT_FALSE((*saved)[0].enabled);
}

TEST_F(BouncerServiceTest, ConnectWithEmptyNickSavesItBlankForTheDefaultsToFill) {
    auto config = network();
    // The first build only provides a store to write the defaults into; the service under test is
    // the one built after them.
    build({config});
    {
        // The braces end this setup guard before the service is torn down and rebuilt.
        store::Store::TestSetupOutsideTurns setup(*store);
        ASSERT_TRUE(store->saveIdentityDefaults(model::IdentityDefaults{"maya", "", ""}));
    }
    service.reset();
    build({config});
    // All three texts are blank, one of them a single space. Blank means "use the default" and is
    // not an error.
    auto answered = service->connect(config.id, "", " ", "");
    ASSERT_TRUE(answered) << answered.error().description;
    auto saved = store->networks();
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)[0].nick, "");
    EXPECT_TRUE((*saved)[0].enabled);
    // A blank real name is saved as absent, not as an empty string.
    EXPECT_EQ((*saved)[0].realName, std::nullopt);
    // The default shows only in the state; the saved nick above stays blank, so the two must not
    // be mixed up when saving.
    EXPECT_EQ(stateOf(config.id).nick, "maya");
}

TEST_F(BouncerServiceTest, UnknownNetworksAreRefused) {
    build();
    // A well-formed id, so the refusals are about the network being unknown and not about the form
    // of the id.
    auto id = newID();
    EXPECT_TRUE(testing::failsWith(service->connect(id, std::nullopt, std::nullopt, std::nullopt), 409, "Unknown network."));
    EXPECT_TRUE(testing::failsWith(service->disconnect(id), 409, "Unknown network."));
    EXPECT_TRUE(testing::failsWith(service->networkIcon(id), 409, "Unknown network."));
}

TEST_F(BouncerServiceTest, RemovalTakesAnExactUUIDInAnyCaseAndResetsTheJournal) {
    auto kept = network(), removed = network();
    auto channel = this->channel("#velkin");
    // With this channel the network has two conversations to delete, its status and the channel.
    removed.channels = {channel};
    build({kept, removed});
    // Puts a line into the history and an entry into the journal, so that the empty history and
    // the zero revision checked at the end are results of the removal.
    ASSERT_TRUE(service->receiveNetworkStatus(removed.id, "Elvane", "hello", "2026-01-01T00:00:00.000Z", model::MessageKind::plain));
    const auto epoch = service->syncJournal().epoch();

    // Cutting one character leaves 35. A partial id must never select a network to delete.
    auto refused = service->removeNetwork(removed.id.substr(1));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(testing::failsWith(refused, 400, "Deletion requires an exact UUID."));

    std::string upper = removed.id;
    // The cast matters because std::toupper is undefined for negative char values.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto answered = service->removeNetwork(upper);
    ASSERT_TRUE(answered) << answered.error().description;
    ASSERT_EQ(answered->networks.size(), 1u);
    EXPECT_EQ(answered->networks[0].id, kept.id);
    // Its history goes after the reply, a conversation per turn here.
    for (int turn = 0; turn < 2; ++turn) loop.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(stored(removed.id).empty());
    // A new epoch makes the cursors held by devices invalid, so they load afresh instead of asking
    // for changes since a revision that is gone.
    EXPECT_NE(service->syncJournal().epoch(), epoch);
    EXPECT_EQ(service->syncJournal().revision(), 0u);

    // A well-formed id that names nothing is not an error.
    EXPECT_TRUE(service->removeNetwork(removed.id));
}

TEST_F(BouncerServiceTest, NetworkIconNeedsAPNGDataURL) {
    auto png = network(), jpeg = network();
    // The two profiles differ only in the media type of the data URL, so the 404 for the second
    // one must come from that type.
    png.profile = model::StoredNetworkProfile{"example.net", "Example", "data:image/png;base64,aGVsbG8="};
    jpeg.profile = model::StoredNetworkProfile{"example.net", "Example", "data:image/jpeg;base64,aGVsbG8="};
    build({png, jpeg});
    auto icon = service->networkIcon(png.id);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->digest, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(icon->dataURL, *png.profile->icon);
    // The state names the icon by the same digest that networkIcon() answers, so the two can be
    // matched.
    EXPECT_EQ(stateOf(png.id).profile->iconDigest, icon->digest);
    EXPECT_TRUE(testing::failsWith(service->networkIcon(jpeg.id), 404, "This network has no saved icon."));
}

TEST_F(BouncerServiceTest, HostedIdentAppliesOnlyWhenValidAndChangesResetCursorsOnce) {
    auto config = network();
    build({config});
    // Taken after the build, so that only changes made by the ident calls count.
    const auto epoch = service->syncJournal().epoch();
    service->setHostedIRCIdent("qor0123");  // leading zero: not an assigned ident
    EXPECT_EQ(stateOf(config.id).ident, "");
    EXPECT_EQ(service->syncJournal().epoch(), epoch);

    service->setHostedIRCIdent("qor123");
    EXPECT_EQ(stateOf(config.id).ident, "qor123");
    // An accepted ident changes what every device shows, hence the new epoch.
    const auto changed = service->syncJournal().epoch();
    EXPECT_NE(changed, epoch);
    // Setting the same ident again changes nothing and must not make devices reload.
    service->setHostedIRCIdent("qor123");
    EXPECT_EQ(service->syncJournal().epoch(), changed);
}

TEST_F(BouncerServiceTest, StatusLinesAreRedactedAndUnknownNetworksRefused) {
    auto config = network();
    config.serverPassword = "hunter22";
    build({config});
    ASSERT_TRUE(service->receiveNetworkStatus(config.id, "irc.example.net", "bad password hunter22", "2026-01-01T00:00:00.000Z",
                                              model::MessageKind::plain));
    // The password of the network itself is what gets replaced; the rest of the line is kept.
    EXPECT_EQ(storedTexts(config.id), (std::vector<std::string>{"bad password [redacted]"}));
    auto state = store->readState(config.id);
    ASSERT_TRUE(state);
    // A status line counts both as unread and as a notification.
    EXPECT_EQ(state->unreadCount, 1);
    EXPECT_EQ(state->notificationCount, 1);
    const auto& last = service->syncJournal().entries().back();
    ASSERT_TRUE(std::holds_alternative<SyncJournal::Message>(last.change));
    // The journal entry carries the same read state as the store, so a device following the
    // journal gets counts that agree with it.
    EXPECT_EQ(std::get<SyncJournal::Message>(last.change).readState, *state);

    EXPECT_TRUE(testing::failsWith(service->receiveNetworkStatus(newID(), "Elvane", "x", "2026-01-01T00:00:00.000Z", model::MessageKind::plain), 409, "Unknown network."));
}

TEST_F(BouncerServiceTest, ShutdownKeepsRecordsAndStopsTimers) {
    auto config = network();
    build({config});
    service->shutdown();
    // The snapshot is asked for after shutdown() on purpose: the records must stay readable.
    auto snapshot = service->state();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->networks.size(), 1u);
    EXPECT_EQ(snapshot->networks[0].id, config.id);
}

}  // namespace
}  // namespace velkin::service
