#include "core/access/LocalNetworkDiscovery.h"

#include <mutex>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace velkin::access {

namespace {

constexpr const char* discoveryServiceType = "_elvane._tcp";
constexpr const char* discoveryDomain = "local";
// How often a client is tried again while none can be made (no D-Bus yet): a few seconds
// keeps a late start of the system's services from going unnoticed for long.
constexpr unsigned reconnectSeconds = 5;

struct DiscoveryPublication {
    std::optional<std::string> serverName;
    int port = 0;
};

}  // namespace

struct LocalNetworkDiscovery::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* reconnect = nullptr;  // armed while the client is missing or failed
    int wakeup = -1;  // eventfd: the loop's only way to reach the publisher's thread

    // Handed over from any thread; read on the publisher's thread.
    std::mutex handOver;
    std::optional<DiscoveryPublication> pending;

    // The publisher's thread only.
    DiscoveryPublication current;

    void withdraw() {
        if (!group) return;
        avahi_entry_group_free(group);
        group = nullptr;
    }

    // Every publication registers again, even an unchanged one; a name collision is left
    // as it is, since the server name is the identity and renaming would hide it.
    void apply() {
        withdraw();
        if (!current.serverName || !client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        group = avahi_entry_group_new(client, nullptr, nullptr);
        if (!group) return;
        auto identity = "identity=" + *current.serverName;
        auto instance = LocalNetworkDiscovery::instanceName(*current.serverName);
        if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), instance.c_str(),
                                          discoveryServiceType, discoveryDomain, nullptr,
                                          static_cast<std::uint16_t>(current.port), identity.c_str(), "version=3",
                                          nullptr) < 0 ||
            avahi_entry_group_commit(group) < 0)
            withdraw();
    }

    // The publisher's thread, or the constructing one before that thread starts.
    void connect() {
        int error = 0;
        // Without the Avahi daemon the client waits for it; without D-Bus it cannot be made.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &State::clientChanged, this,
                                  &error);
        if (!client) reconnectIn(reconnectSeconds);
    }

    void reconnectIn(unsigned seconds) {
        timeval when{};
        avahi_elapse_time(&when, seconds * 1000, 0);
        avahi_threaded_poll_get(poll)->timeout_update(reconnect, &when);
    }

    static void clientChanged(AvahiClient* client, AvahiClientState clientState, void* context) {
        auto* self = static_cast<State*>(context);
        // Called from avahi_client_new before `client` is stored.
        self->client = client;
        if (clientState == AVAHI_CLIENT_S_RUNNING) {
            self->apply();
        } else if (clientState == AVAHI_CLIENT_FAILURE) {
            // A failed client never recovers, even one that was told to wait for the daemon:
            // when avahi-daemon or D-Bus goes away it lands here, and our entries went with
            // the daemon. It is replaced on the poll's next turn rather than here, as this may
            // run inside avahi_client_new or the client's own D-Bus dispatch. A lost daemon is
            // waited for at once; any other failure is retried after a pause, so a client that
            // fails as soon as it is made cannot spin.
            self->reconnectIn(avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED ? 0 : reconnectSeconds);
        }
    }

    static void reconnectDue(AvahiTimeout*, void* context) {
        auto* self = static_cast<State*>(context);
        if (self->client && avahi_client_get_state(self->client) == AVAHI_CLIENT_FAILURE) {
            // Freeing the client frees its group.
            self->group = nullptr;
            avahi_client_free(self->client);
            self->client = nullptr;
        }
        // The new client announces the current publication once its daemon runs.
        if (!self->client) self->connect();
    }

    static void woken(AvahiWatch*, int fd, AvahiWatchEvent, void* context) {
        auto* self = static_cast<State*>(context);
        eventfd_t count;
        (void)eventfd_read(fd, &count);
        std::optional<DiscoveryPublication> next;
        {
            std::lock_guard lock(self->handOver);
            next.swap(self->pending);
        }
        if (!next) return;
        self->current = std::move(*next);
        self->apply();
    }

    static void nameThread(AvahiTimeout* timeout, void* context) {
        pthread_setname_np(pthread_self(), "velkin.discover");
        auto* self = static_cast<State*>(context);
        avahi_threaded_poll_get(self->poll)->timeout_free(timeout);
    }
};

LocalNetworkDiscovery::LocalNetworkDiscovery() : state(std::make_unique<State>()) {
    state->wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state->poll = avahi_threaded_poll_new();
    if (!state->poll || state->wakeup < 0) return;
    const AvahiPoll* api = avahi_threaded_poll_get(state->poll);
    api->watch_new(api, state->wakeup, AVAHI_WATCH_IN, &State::woken, state.get());
    timeval now{};
    api->timeout_new(api, avahi_elapse_time(&now, 0, 0), &State::nameThread, state.get());
    state->reconnect = api->timeout_new(api, nullptr, &State::reconnectDue, state.get());
    state->connect();
    avahi_threaded_poll_start(state->poll);
}

LocalNetworkDiscovery::~LocalNetworkDiscovery() {
    if (state->poll) {
        avahi_threaded_poll_stop(state->poll);
        // Freeing the client withdraws what it registered.
        state->group = nullptr;
        if (state->client) avahi_client_free(state->client);
        avahi_threaded_poll_free(state->poll);
    }
    if (state->wakeup >= 0) ::close(state->wakeup);
}

void LocalNetworkDiscovery::publish(const std::optional<std::string>& serverName, int port) {
    if (!state->poll || state->wakeup < 0) return;
    {
        std::lock_guard lock(state->handOver);
        // Only the latest publication matters: each one replaces the previous entirely.
        state->pending = DiscoveryPublication{serverName, port};
    }
    (void)eventfd_write(state->wakeup, 1);
}

std::string LocalNetworkDiscovery::instanceName(const std::string& serverName) {
    constexpr std::string_view suffix = ".local";
    if (serverName.ends_with(suffix)) return serverName.substr(0, serverName.size() - suffix.size());
    return serverName;
}

}  // namespace velkin::access
