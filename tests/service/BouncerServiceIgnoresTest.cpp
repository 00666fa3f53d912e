// Ignore rules as devices edit them, and what they do to lines, invitations and CTCP
// requests arriving from the scripted server.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/store/Store.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

using testing::failsWith;

// The helpers work on the inherited config, so a test must either fill it and call build(), or
// call connect(), before using them.
class BouncerServiceIgnoresTest : public testing::BouncerServiceLiveFixture {
protected:
    // Each call takes a new snapshot, so a list kept from an earlier call still shows the rules as
    // they were then.
    std::vector<model::IgnoreRule> rules() { return stateOf(config.id).ignoreRules; }

    Result<BouncerState> add(model::IgnoreKind kind, std::string pattern, model::IgnoreAction action) {
        return service->addIgnoreRule({config.id, kind, std::move(pattern), action});
    }
};

// Letter case does not make a new rule. "Maya" is saved as "maya" with silence; "MAYA" then finds
// that rule, keeps its id and turns the action to hide, so the count stays at one.
TEST_F(BouncerServiceIgnoresTest, SamePatternChangesTheActionOfTheFirstRule) {
    config = network();
    build({config});
    ASSERT_TRUE(add(model::IgnoreKind::nickname, "Maya", model::IgnoreAction::silence));
    const auto first = rules();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].pattern, "maya");
    ASSERT_TRUE(add(model::IgnoreKind::nickname, "MAYA", model::IgnoreAction::hide));
    ASSERT_EQ(rules().size(), 1u);
    EXPECT_EQ(rules()[0].id, first[0].id);
    EXPECT_EQ(rules()[0].action, model::IgnoreAction::hide);
    // Another kind with the same text is a rule of its own.
    ASSERT_TRUE(add(model::IgnoreKind::account, "maya", model::IgnoreAction::hide));
    EXPECT_EQ(rules().size(), 2u);
    // Read from the store as well, because the snapshot alone would not show that both rules were
    // saved.
    auto networks = store->networks();
    ASSERT_TRUE(networks);
    EXPECT_EQ(networks->front().ignoreRules->size(), 2u);
}

// Some calls here are wrong in two ways at once, and the sentence that comes back shows which
// check runs first. The journal count taken before them must be the same afterwards.
TEST_F(BouncerServiceIgnoresTest, RefusalsComeInStepOrderAndChangeNothing) {
    config = network();
    auto other = network();
    build({config, other});
    ASSERT_TRUE(service->addIgnoreRule({other.id, model::IgnoreKind::nickname, "bob", model::IgnoreAction::hide}));
    const auto otherRule = stateOf(other.id).ignoreRules[0].id;
    const auto journalled = metadataChanges();

    // Both the braces around the network id and the space in the nickname are wrong. The answer is
    // about the id, so the id's form is checked before the pattern.
    EXPECT_TRUE(failsWith(service->addIgnoreRule({"{" + config.id + "}", model::IgnoreKind::nickname, "a b",
                                                  model::IgnoreAction::hide}),
                          400, "Deletion requires an exact UUID."));
    // The next call shows that this mask is refused on a known network. Getting 409 here instead
    // means the network is looked up before the mask is judged.
    EXPECT_TRUE(failsWith(service->addIgnoreRule({newID(), model::IgnoreKind::hostmask, "*!*@*", model::IgnoreAction::hide}),
                          409, "Unknown network."));
    EXPECT_TRUE(failsWith(add(model::IgnoreKind::hostmask, "*!*@*", model::IgnoreAction::hide), 400,
                          "Enter a hostmask such as *!username@hostname. A mask cannot match everyone."));
    EXPECT_TRUE(failsWith(service->setIgnoreAction({config.id, "not-a-uuid", model::IgnoreAction::hide}), 400,
                          "Deletion requires an exact UUID."));
    // The rule exists, but on the other network. Changing its action answers that it is no longer
    // saved here, while removing it names the other network as the reason, so the two calls have
    // different sentences for the same situation.
    EXPECT_TRUE(failsWith(service->setIgnoreAction({config.id, otherRule, model::IgnoreAction::silence}), 409,
                          "This ignore rule is no longer saved on this network."));
    EXPECT_TRUE(failsWith(service->removeIgnoreRule({config.id, otherRule}), 409,
                          "This ignore rule belongs to another network."));
    // Removing what nobody holds succeeds without a change.
    ASSERT_TRUE(service->removeIgnoreRule({config.id, newID()}));
    // Six refusals and one removal without effect have left the count where it was.
    EXPECT_EQ(metadataChanges(), journalled);

    // All earlier additions to this network were refused, so it starts empty and n0 to n127 fill
    // it to exactly 128.
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(add(model::IgnoreKind::nickname, "n" + std::to_string(i), model::IgnoreAction::hide));
    const auto full = metadataChanges();
    EXPECT_TRUE(failsWith(add(model::IgnoreKind::nickname, "extra", model::IgnoreAction::hide), 409,
                          "This network already has 128 ignore rules. Remove one before adding another."));
    EXPECT_EQ(metadataChanges(), full);
    // The same pattern still only changes its action.
    ASSERT_TRUE(add(model::IgnoreKind::nickname, "N0", model::IgnoreAction::silence));
    // "N0" matched n0, the first rule added, although the list is full: the limit holds back new
    // rules, not changes to saved ones.
    EXPECT_EQ(rules()[0].action, model::IgnoreAction::silence);

    // Removing the last rule stores an empty list.
    for (const auto& rule : rules()) ASSERT_TRUE(service->removeIgnoreRule({config.id, rule.id}));
    auto networks = store->networks();
    // The list is optional, so this asks for one that is present and empty, not for one that is
    // missing.
    ASSERT_TRUE(networks && networks->front().ignoreRules);
    EXPECT_TRUE(networks->front().ignoreRules->empty());
}

// The rule enters through the saved configuration instead of addIgnoreRule, so its id reaches the
// service in upper case. The snapshot must show that spelling unchanged, and the same spelling
// must work when it is sent back.
TEST_F(BouncerServiceIgnoresTest, SavedRuleWithUpperCaseIdIsChangedAndRemovedByTheIdDevicesAreShown) {
    std::string upper = newID();
    std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
    config = network();
    config.ignoreRules = std::vector<model::IgnoreRule>{
        {upper, model::IgnoreKind::nickname, "maya", model::IgnoreAction::silence}};
    auto other = network();
    build({config, other});
    // at() throws on an empty list, which fails the test cleanly where [] would be undefined.
    ASSERT_EQ(rules().at(0).id, upper);

    ASSERT_TRUE(service->setIgnoreAction({config.id, upper, model::IgnoreAction::hide}));
    EXPECT_EQ(rules().at(0).action, model::IgnoreAction::hide);
    // Another network is told the rule is not its own.
    EXPECT_TRUE(failsWith(service->removeIgnoreRule({other.id, upper}), 409,
                          "This ignore rule belongs to another network."));

    ASSERT_TRUE(service->removeIgnoreRule({config.id, upper}));
    EXPECT_TRUE(rules().empty());
    auto networks = store->networks();
    ASSERT_TRUE(networks && networks->front().ignoreRules);
    EXPECT_TRUE(networks->front().ignoreRules->empty());
}

// With one id on both networks, the id alone cannot tell which rule is meant; the network in the
// request decides. This differs from the 409 above, where the named network did not hold the rule
// at all.
TEST_F(BouncerServiceIgnoresTest, RuleIdSavedOnTwoNetworksIsRemovedFromTheNetworkNamed) {
    const model::IgnoreRule rule{newID(), model::IgnoreKind::nickname, "maya", model::IgnoreAction::hide};
    config = network();
    config.ignoreRules = std::vector{rule};
    auto other = network();
    other.ignoreRules = std::vector{rule};
    build({config, other});

    ASSERT_TRUE(service->removeIgnoreRule({config.id, rule.id}));
    EXPECT_TRUE(rules().empty());
    // The first removal must leave the other network's copy in place, or the second removal would
    // have nothing to remove.
    EXPECT_EQ(stateOf(other.id).ignoreRules, std::vector{rule});
    ASSERT_TRUE(service->removeIgnoreRule({other.id, rule.id}));
    EXPECT_TRUE(stateOf(other.id).ignoreRules.empty());
}

TEST_F(BouncerServiceIgnoresTest, HiddenUsersLeaveNoTraceAndSilencedOnesDoNotNotify) {
    connect();
    ASSERT_TRUE(add(model::IgnoreKind::nickname, "maya", model::IgnoreAction::hide));
    // This mask matches on the username only, so sam is silenced through "quiet", whatever his
    // nickname or host.
    ASSERT_TRUE(add(model::IgnoreKind::hostmask, "*!quiet@*", model::IgnoreAction::silence));

    // Maya is hidden on every road tried here: channel line, private message, notice, invitation
    // and CTCP request. Sam's line comes last on the same connection, so once it is stored the
    // lines before it have been handled and their absence means something.
    server.send(":maya!m@h PRIVMSG #velkin :hidden line");
    server.send(":maya!m@h PRIVMSG velkin :hidden private");
    server.send(":maya!m@h NOTICE velkin :hidden notice");
    server.send(":maya!m@h INVITE velkin #secret");
    // The \x01 bytes around the text make it a CTCP request, which is answered with a NOTICE.
    server.send(":maya!m@h PRIVMSG velkin :\x01VERSION\x01");
    server.send(":sam!quiet@h PRIVMSG #velkin :silenced line");
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(channel.id).empty(); }));
    // Bob matches no rule and asks the same thing later, so his answer marks the point by which
    // one to maya would have been sent.
    server.send(":bob!b@h PRIVMSG velkin :\x01VERSION\x01");
    auto reply = server.expectPrefix("NOTICE bob :\x01VERSION");
    ASSERT_TRUE(reply);
    // Nothing was answered to maya before bob's reply.
    for (const auto& line : server.transcript()) EXPECT_EQ(line.find("NOTICE maya"), std::string::npos) << line;

    auto chat = storedChat(channel.id);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].text, "silenced line");
    auto read = store->readState(channel.id);
    ASSERT_TRUE(read);
    // Silence lets the line count as unread but not as a notification. A missing notification
    // count is taken as zero.
    EXPECT_EQ(read->unreadCount, 1);
    EXPECT_EQ(read->notificationCount.value_or(0), 0);
    // Neither the hidden private message nor the hidden notice may open a direct conversation.
    EXPECT_TRUE(stateOf(config.id).directMessages.empty());
    EXPECT_TRUE(stateOf(config.id).channelInvitations.empty());
    // The network's own lines are searched too, since an invitation could leave a line there
    // naming the channel.
    for (const auto& line : stored(config.id)) EXPECT_EQ(line.text.find("#secret"), std::string::npos) << line.text;
}

TEST_F(BouncerServiceIgnoresTest, NewRuleEndsTheIgnoredUsersTypingAtOnce) {
    // This has to be set before connect(), because capabilities are negotiated while connecting
    // and TAGMSG depends on message-tags.
    offeredCapabilities = "message-tags";
    connect();
    server.send("@+typing=active :amy!a@h TAGMSG #velkin");
    server.send("@+typing=active :bob!b@h TAGMSG #velkin");
    // A snapshot without typing records a failure and counts as nobody typing.
    auto typers = [&] {
        auto snapshot = service->state(channel.id);
        EXPECT_TRUE(snapshot && snapshot->typing);
        std::vector<std::string> names;
        if (snapshot && snapshot->typing)
            for (const auto& user : snapshot->typing->users) names.push_back(user.nickname);
        return names;
    };
    ASSERT_TRUE(loop.runUntil([&] { return typers().size() == 2; }));
    ASSERT_TRUE(add(model::IgnoreKind::nickname, "AMY", model::IgnoreAction::silence));
    // The loop does not run between adding the rule and this check, so amy must be gone by the
    // time addIgnoreRule returns.
    EXPECT_EQ(typers(), std::vector<std::string>{"bob"});

    // Later tags of an ignored user are not shown either; the others still are.
    server.send("@+typing=active :amy!a@h TAGMSG #velkin");
    // Cat's tag follows amy's, so when cat shows up amy's has already been handled. Waiting for
    // amy to stay away would prove nothing by itself.
    server.send("@+typing=active :cat!c@h TAGMSG #velkin");
    ASSERT_TRUE(loop.runUntil([&] { return typers().size() == 2; }));
    EXPECT_EQ(typers(), (std::vector<std::string>{"bob", "cat"}));
}

// Silence differs from hide here: the hidden inviter above left no invitation, while this one is
// kept. The result holds a bool of its own, so success and the value inside are checked
// separately.
TEST_F(BouncerServiceIgnoresTest, SilencedInviterIsStillRecorded) {
    connect();
    ASSERT_TRUE(add(model::IgnoreKind::nickname, "maya", model::IgnoreAction::silence));
    auto shown = service->receiveChannelInvitation(config.id, "#open", model::IRCUserIdentity{"maya"});
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    EXPECT_EQ(stateOf(config.id).channelInvitations.size(), 1u);
}

TEST_F(BouncerServiceIgnoresTest, InvitationsAreJoinedOrDismissed) {
    connect();
    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#Open", model::IRCUserIdentity{"maya"}));
    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#gone", model::IRCUserIdentity{"maya"}));
    // This copy is in order of arrival, #Open then #gone, and its ids stay usable below while the
    // service's list shrinks.
    auto invitations = stateOf(config.id).channelInvitations;
    ASSERT_EQ(invitations.size(), 2u);

    // An id sent back in upper case must still find its invitation.
    std::string upper = invitations[1].id;
    std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
    ASSERT_TRUE(service->respondChannelInvitation({config.id, upper, "dismiss"}));
    EXPECT_EQ(stateOf(config.id).channelInvitations.size(), 1u);
    // The same bad answer, "bogus", gets 409 for the dismissed invitation and 400 for the open
    // one, so the invitation is looked up before the answer is judged.
    EXPECT_TRUE(failsWith(service->respondChannelInvitation({config.id, invitations[1].id, "bogus"}), 409,
                          "This invitation was already handled or has expired. Refresh your invitations."));
    EXPECT_TRUE(failsWith(service->respondChannelInvitation({config.id, invitations[0].id, "bogus"}), 400,
                          "Choose join or dismiss for this invitation."));
    EXPECT_TRUE(failsWith(service->respondChannelInvitation({config.id, "{" + invitations[0].id + "}", "join"}), 400,
                          "Deletion requires an exact UUID."));

    // Joining sends JOIN with the channel spelled as in the invitation. The scripted server then
    // has to send velkin's own JOIN back before the test waits for the invitation to go.
    ASSERT_TRUE(service->respondChannelInvitation({config.id, invitations[0].id, "join"}));
    ASSERT_TRUE(server.expectLine("JOIN #Open"));
    server.send(":velkin!u@h JOIN #Open");
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).channelInvitations.empty(); }));

    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#later", model::IRCUserIdentity{"maya"}));
    const auto later = stateOf(config.id).channelInvitations[0].id;
    ASSERT_TRUE(service->disconnect(config.id));
    EXPECT_TRUE(failsWith(service->respondChannelInvitation({config.id, later, "join"}), 409,
                          "Connect this network before accepting its invitation."));
    // A refused join must not use up the invitation; it stays there to be answered.
    EXPECT_EQ(stateOf(config.id).channelInvitations.size(), 1u);
}

TEST_F(BouncerServiceIgnoresTest, ClosingRefusalsAndRepeats) {
    connect();
    // This network is never given to the service. Only its id is used, at the end, as one the
    // service does not know.
    auto other = network();
    // Dropping the first character leaves an id one short of a UUID.
    EXPECT_TRUE(failsWith(service->closeConversation({config.id, channel.id.substr(1)}), 400,
                          "Deletion requires an exact UUID."));
    // A network's own id stands for its status conversation, which goes only with the network.
    EXPECT_TRUE(failsWith(service->closeConversation({config.id, config.id}), 400,
                          "Network status cannot be closed. Delete the network to remove it."));
    // The channel is real but the network id is new, so the conversation is found and refused as
    // another network's. When neither id is known, as in the last call, closing succeeds.
    EXPECT_TRUE(failsWith(service->closeConversation({newID(), channel.id}), 409,
                          "This conversation belongs to another network."));
    EXPECT_EQ(stateOf(config.id).channels.size(), 1u);

    std::string upper = channel.id;
    std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
    ASSERT_TRUE(service->closeConversation({config.id, upper}));
    // Closing a joined channel also leaves it on the server, besides removing it from the
    // snapshot.
    EXPECT_TRUE(server.expectLine("PART #velkin :Leaving channel"));
    EXPECT_TRUE(stateOf(config.id).channels.empty());
    // Closed before, or never known: the snapshot again.
    EXPECT_TRUE(service->closeConversation({config.id, channel.id}));
    EXPECT_TRUE(service->closeConversation({other.id, newID()}));
}

}  // namespace
}  // namespace velkin::service
