/*
 * Brings the service to life from its store, keeps each network record's shown state in step with
 * its saved configuration, and takes everything down again. `create()` constructs the object,
 * connects it to the journal and the store, loads the records, and only then starts the background
 * work, so that work finds the records in place. The records sit in one list of shared pointers,
 * which lookups reach by id and some callers check by address. What a network shows is derived
 * from its configuration, the default identity and the hosted ident, so a change to one of these
 * has to pass through `refreshIdentity()` again.
 */
#include <algorithm>
#include <cassert>

#include "core/account/HostedIRCIdent.h"
#include "core/dcc/DCCDownloads.h"
#include "core/irc/IRCStrictTransportSecurity.h"
#include "core/irc/IRCTransport.h"
#include "core/irc/IdentResponder.h"
#include "core/model/HighlightWords.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationIndex.h"
#include "core/service/DirectProfiles.h"
#include "core/service/FormattingRebuild.h"
#include "core/service/RemovedConversationEraser.h"
#include "core/service/HistoryExportSessions.h"
#include "core/service/BatchedHistoryRemover.h"
#include "core/service/PreviewedCleanup.h"
#include "core/service/InvitationExpiry.h"
#include "core/service/ChangesOnDisk.h"
#include "core/service/WriteTurns.h"
#include "core/service/LineGroupQueue.h"
#include "core/service/MessageActions.h"
#include "core/service/PushSource.h"
#include "core/service/ReadStateCounting.h"
#include "core/service/SearchIndexCatchUp.h"
#include "core/service/SlashCommands.h"
#include "core/service/Sending.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

// Must run on the loop. A step that fails returns its error and drops the half-built service,
// whose destructor takes the read-state observer and the write-turn rule off the store again.
Result<std::unique_ptr<BouncerService>> BouncerService::create(store::Store& store, platform::Loop& loop,
                                                               bool allowInsecureLoopback,
                                                               std::unique_ptr<NetworkDiscovery> discovery) {
    assert(loop.isOnLoop());
    // An in-memory database keeps its transport security policies in memory too.
    auto policies = store.path == ":memory:" ? Result<irc::IRCStrictTransportSecurity>{irc::IRCStrictTransportSecurity{}}
                                             : irc::IRCStrictTransportSecurity::open(store.path + ".sts.json");
    if (!policies) return policies.error();
    auto tls = TRY(irc::TLSClientContext::make());
    std::unique_ptr<BouncerService> service(new BouncerService(store, loop, allowInsecureLoopback, std::move(tls)));
    service->discovery =
        discovery ? std::move(discovery) : std::make_unique<NetworkDiscovery>(loop, service->tlsContext);
    service->downloads = TRY(dcc::DCCDownloads::open(loop, store.dccDirectory(), allowInsecureLoopback));
    service->strictTransportSecurity = std::make_shared<irc::IRCStrictTransportSecurity>(std::move(*policies));
    service->identTable = std::make_shared<irc::IdentConnections>(loop);
    // Owned by the service, it offers only while the service lives.
    service->changesOnDisk = std::make_unique<ChangesOnDisk>(
        *service->journal,
        [raw = service.get()](const push::PushCandidate& candidate) { raw->pushSource->offer(candidate); });
    // Gives the number of the newest written commit while some commit is not yet durable, and 0
    // once they all are: with 12 written and 10 durable it gives 12, with 12 and 12 it gives 0.
    service->journal->followCommits([&store] {
        return store.commitsDurable() < store.commitsWritten() ? store.commitsWritten() : 0;
    });
    // The store is only borrowed and may outlive the service. The callback therefore holds a weak
    // reference to the anchor and does nothing once the anchor is gone.
    store.observeDurability([weak = WeakAnchor(service->anchor)](std::uint64_t through, const Status& synced) {
        if (auto alive = weak.lock())
            (*alive)->changesOnDisk->onDisk(through, synced, (*alive)->store.commitsDurable());
    });
    store.observeGroupsResumed([weak = WeakAnchor(service->anchor)] {
        if (auto alive = weak.lock()) {
            (*alive)->writeTurns->resume();
            if (auto still = weak.lock()) (*still)->lineGroups->resume();
        }
    });
    // Loading comes before the store starts to require write turns, because `load()` itself saves
    // the invitations it has pruned.
    TRY(service->load());
    // From here on every write of the loop's outside a line group takes its turn here.
    store.requireWriteTurns(&loop);
    service->invitationExpiry->start();
    TRY(service->formattingRebuild->request());
    // A removal the last run did not finish goes on, and so does a purge it or an older
    // file left owed.
    service->scheduleConversationErasure();
    if (store.purgeOwing()) service->requestHistoryPurge();
    if (store.searchIndexBehind()) service->searchCatchUp->request();
    service->remover->startRetention();
    return service;
}

// Members are initialised in the order the class declares them, not in the order written here.
// Many initialisers use earlier members: `writeTurns` goes into most of the background jobs,
// `scrubber` into `eraser` and `remover`, `conversationIndex` into `sending`, and each link into
// the part it serves. Each must stay declared ahead of its users. Discovery, downloads, transport
// security policies and the ident table are filled in later by `create()`.
BouncerService::BouncerService(store::Store& store, platform::Loop& loop, bool allowInsecureLoopback,
                               std::shared_ptr<irc::TLSClientContext> tlsContext)
    : BouncerRoutes(loop),
      loop(loop),
      store(store),
      tlsContext(std::move(tlsContext)),
      allowInsecureLoopback(allowInsecureLoopback),
      journal(std::make_unique<SyncJournal>(loop)),
      writeTurns(std::make_unique<WriteTurns>([&store] { return store.tryWriteTurn(); },
                                              [&store] { store.endWriteTurn(); })),
      invitationExpiry(std::make_unique<InvitationExpiry>(loop, *writeTurns, [this] { return expireInvitations(); })),
      formattingRebuild(std::make_unique<FormattingRebuild>(loop, store, *writeTurns, *journal)),
      historyExports(std::make_unique<HistoryExportSessions>()),
      scrubber(std::make_unique<RemovedTextScrubber>(loop, store, *writeTurns)),
      eraser(std::make_unique<RemovedConversationEraser>(loop, store, *writeTurns, *scrubber)),
      remover(std::make_unique<BatchedHistoryRemover>(loop, store, *writeTurns, *journal, *scrubber)),
      searchCatchUp(std::make_unique<SearchIndexCatchUp>(loop, store, *writeTurns)),
      lineGroups(std::make_unique<LineGroupQueue>(
          loop, [this](const std::function<void()>& deliver) { return storeLineGroup(deliver); })),
      anchor(std::make_shared<BouncerService*>(this)),
      conversationIndex(std::make_unique<ConversationIndex>([this](std::size_t slot) -> NetworkRecord* {
          // A slot beyond the end of the list reads as no record instead of reaching outside the
          // vector.
          return slot < networks.size() ? networks[slot].get() : nullptr;
      })),
      readStateCounting(std::make_unique<ReadStateCounting>(
          loop, store, [this](const std::string& scope) { return conversationNetwork(scope).has_value(); })),
      directProfiles(std::make_unique<DirectProfiles>(*this)),
      sendingLink(sendingContext()),
      sending(std::make_unique<Sending>(loop, store, *conversationIndex, *journal, *sendingLink)),
      typingLink(typingContext()),
      typing(std::make_unique<Typing>(*typingLink, loop, *conversationIndex, *journal)),
      slashCommandsLink(slashCommandsContext()),
      slashCommands(std::make_unique<SlashCommands>(loop, store, *slashCommandsLink)),
      messageActionsLink(messageActionsContext()),
      messageActions(std::make_unique<MessageActions>(*messageActionsLink, loop, store, *conversationIndex, *journal)),
      cleanup(std::make_unique<PreviewedCleanup>(*this)),
      pushSource(std::make_unique<PushSource>(*this)) {
    // This observer holds a bare pointer to `pushSource`, so it is valid only until the destructor
    // replaces it with an empty one.
    store.observeReadStates([source = pushSource.get()](const std::string& scope, const store::ReadState*,
                                                        const store::ReadState* after) {
        source->readStateChanged(scope, after);
    });
}

// What was set on the borrowed store is undone before any member goes. The durability and resume
// observers can stay, since they go through the weak anchor.
BouncerService::~BouncerService() {
    store.requireWriteTurns(nullptr);
    store.observeReadStates({});
    // Clients first: their last reports must still find the records they name.
    for (auto& network : networks) network->client.reset();
}

// Works in two passes: the first builds a record for each stored network, the second validates it
// and derives its shown state. The default identity is read first because `refreshIdentity()`
// resolves against it. Any error ends the load and makes `create()` fail.
Status BouncerService::load() {
    defaultIdentity = TRY(store.identityDefaults());

    auto configurations = TRY(store.networks());
    for (auto& config : configurations) {
        auto direct = TRY(store.directConversations(config.id));
        auto mapping = TRY(store.directMapping(config.id));
        networks.push_back(std::make_shared<Network>(std::move(config), std::move(direct), mapping));
        pushSource->trackChannels(*networks.back());
        pushSource->trackDirect(*networks.back());
    }

    // What the store holds and no longer validates is refused again at every start.
    for (auto& network : networks) {
        if (network->config.ignoreRules)
            TRY(lastingOnFailure(model::IgnoreRule::validate(*network->config.ignoreRules)));
        refreshIdentity(*network);
        if (network->config.highlightWords) {
            // Normalised in memory only; the stored form is rewritten when the network is next saved.
            auto words = TRY(lastingOnFailure(model::HighlightWords::normalized(network->config.highlightWords)));
            network->config.highlightWords = words;
            network->state.highlightWords = std::move(words);
        }
        refreshDirectStates(*network);
        auto inbox = TRY(store.channelInvitations(network->config.id));
        // The record keeps the inbox as stored while the working copy is pruned and reconciled
        // under the network's case mapping. The copy is then moved into `saveInvitations()`, so
        // the shown list is read from the record afterwards.
        network->invitations = inbox;
        inbox.prune(loop.wallNow());
        inbox.reconcile(network->mapping);
        TRY(saveInvitations(std::move(inbox), *network));
        network->state.channelInvitations = network->invitations.items;
    }
    return {};
}

// Background jobs stop first, then the clients, then the downloads. The journal closes last, after
// the remover and the formatting rebuild that were handed it.
void BouncerService::shutdown() {
    remover->shutdown();
    formattingRebuild->shutdown();
    eraser->shutdown();
    searchCatchUp->shutdown();
    scrubber->shutdown();
    discovery->shutdown();
    invitationExpiry->shutdown();
    checkLoop();
    for (auto& network : networks) {
        // A pending retry is cancelled even for a network without a client, hence before the skip
        // below.
        if (network->storageRetry) network->storageRetry->cancel();
        if (!network->client) continue;
        // The client leaves the record before it is stopped, so anything `stop()` sets off already
        // sees a network without one.
        auto client = std::move(network->client);
        client->stop();
    }
    downloads->shutdown();
    journal->shutdown();
}

// An ident that does not validate counts as none. Going from a valid ident to an invalid one is
// thus a change and restarts the enabled networks, while passing the same ident again only
// refreshes the shown identities.
void BouncerService::setHostedIRCIdent(const std::optional<std::string>& ident) {
    checkLoop();
    std::optional<std::string> next;
    if (ident && account::HostedIRCIdent::valid(*ident)) next = ident;
    const bool changed = next != hostedIRCIdent;
    hostedIRCIdent = std::move(next);
    // A restart may replace the list's records' clients but never the list itself.
    for (auto network : networks) {
        refreshIdentity(*network);
        if (changed && network->config.enabled) start(*network);
    }
    if (changed) journal->invalidate();
}

void BouncerService::refreshIdentity(Network& network) {
    auto resolved = network.config.resolvingIdentity(defaultIdentity);
    // While a client runs, the nickname shown is the one the connection last reported.
    if (!network.client) network.state.nick = resolved.nick;
    // The hosted ident wins over the one saved for the network; with neither, an empty one is
    // shown.
    network.state.ident = hostedIRCIdent ? *hostedIRCIdent : resolved.ident.value_or("");
    network.state.realName = resolved.realName.value_or("IRC client");
}

// Writes the whole list with `config` in place of this record's own, then updates memory. A failed
// write leaves the record as it was. The record is matched by address, so it must be one that the
// list holds.
Status BouncerService::save(model::NetworkConfiguration config, Network& network) {
    std::vector<model::NetworkConfiguration> list;
    list.reserve(networks.size());
    for (const auto& record : networks) list.push_back(record.get() == &network ? config : record->config);
    TRY(store.saveNetworks(list));

    // The new configuration goes in first, because the calls below read it from the record.
    network.config = std::move(config);
    pushSource->trackChannels(network);
    if (network.client) network.client->setSavedConnectionSettings(network.config.resolvingIdentity(defaultIdentity));
    refreshIdentity(network);
    auto& state = network.state;
    state.enabled = network.config.enabled;
    state.displayName = network.config.displayName;
    // The shown state tells only whether a password is set and how many connect commands there
    // are, not their text.
    state.hasServerPassword = network.config.serverPassword.has_value();
    state.connectCommandCount =
        network.config.connectCommands ? std::int64_t(network.config.connectCommands->size()) : 0;
    state.highlightWords = network.config.highlightWords.value_or(std::vector<std::string>{});
    return {};
}

// The pointer is borrowed: it is good only while the list, or a handle, keeps the record. An
// unknown id gives a position past the end and so null.
BouncerService::Network* BouncerService::findNetwork(std::string_view networkId) const {
    auto position = networkPositions.find(networkId, networks);
    return position < networks.size() ? networks[position].get() : nullptr;
}

BouncerService::NetworkHandle BouncerService::handleOf(const Network& network) const {
    auto position = networkPositions.find(network.config.id, networks);
    // The id alone is not enough. If two records share an id and the lookup lands on the other
    // one, the addresses differ and the scan below finds the right one.
    if (position < networks.size() && networks[position].get() == &network) return networks[position];
    // A record that left the list, or one that shares its id with a newer record.
    for (const auto& record : networks)
        if (record.get() == &network) return record;
    return nullptr;
}

bool BouncerService::holds(const Network& network) const { return handleOf(network) != nullptr; }

// The assertion disappears in builds with `NDEBUG`, so it documents the threading rule and does
// not enforce it there.
void BouncerService::checkLoop() const { assert(loop.isOnLoop()); }

// Stops the client at once but leaves its destruction to a task on the loop, so a client whose own
// callback led here is not destroyed beneath it. The shared pointer keeps the lambda copyable,
// which a captured unique pointer would not.
void BouncerService::retire(std::unique_ptr<irc::IRCClient> client) {
    if (!client) return;
    client->stop();
    std::shared_ptr<irc::IRCClient> released(std::move(client));
    loop.execute([released] {});
}

}  // namespace velkin::service
