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

struct DiscoveryPublication {
    std::optional<std::string> serverName;
    int port = 0;
};

}  // namespace

struct LocalNetworkDiscovery::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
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

    static void clientChanged(AvahiClient* client, AvahiClientState clientState, void* context) {
        auto* self = static_cast<State*>(context);
        // Called from avahi_client_new before `client` is stored.
        self->client = client;
        if (clientState == AVAHI_CLIENT_S_RUNNING) {
            self->apply();
        } else if (clientState == AVAHI_CLIENT_CONNECTING || clientState == AVAHI_CLIENT_FAILURE) {
            // The daemon went away; its entries went with it. Announce again once it is back.
            self->group = nullptr;
        }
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
    int error = 0;
    // Without the daemon the client waits for it instead of failing.
    state->client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &State::clientChanged, state.get(), &error);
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
