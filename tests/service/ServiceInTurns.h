#pragma once
// A test's service, whose every call the test makes itself (`service->route(...)`) runs inside a
// write turn of the store's, as the HTTP handler runs a device's request and a line group runs a
// server's lines. What the service then does on its own (continuations, timers, background
// steps) runs outside it, as in the daemon, where a write of the loop that took no turn ends the
// tested build (store::Store::requireWriteTurns).
//
// While the store's thread starts its log over no turn is free: the call runs without one, and
// a write in it breaks the rule as the daemon's would. Such a test takes the daemon's road for
// its writes instead (`service->inWriteTurn`).

#include <cstddef>
#include <memory>
#include <utility>

#include "core/service/BouncerService.h"
#include "core/store/Store.h"

namespace velkin::service::testing {

class ServiceInTurns {
public:
    // Holds a turn for the full expression of one call.
    class Call {
    public:
        Call(BouncerService* service, store::Store* store)
            : service(service), store(store && store->tryWriteTurn() ? store : nullptr) {}
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() {
            if (store) store->endWriteTurn();
        }
        BouncerService* operator->() const { return service; }

    private:
        BouncerService* service;
        store::Store* store;
    };

    ServiceInTurns() = default;
    ServiceInTurns(std::nullptr_t) {}
    ServiceInTurns(std::unique_ptr<BouncerService> service, store::Store& store)
        : service(std::move(service)), store(&store) {}
    ServiceInTurns& operator=(std::nullptr_t) {
        service.reset();
        return *this;
    }

    Call operator->() const { return Call(service.get(), store); }
    BouncerService& operator*() const { return *service; }
    BouncerService* get() const { return service.get(); }
    explicit operator bool() const { return service != nullptr; }
    void reset() { service.reset(); }
    std::unique_ptr<BouncerService> release() { return std::move(service); }

private:
    std::unique_ptr<BouncerService> service;
    store::Store* store = nullptr;
};

}  // namespace velkin::service::testing
