#pragma once
// A service on a history file of its own, as the daemon runs it: for tests of what the next
// start finds in the file. Its networks are saved disabled, so nothing connects.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "service/ServiceInTurns.h"
#include "store/StoreTestSupport.h"
#include "support/TempDirectory.h"

namespace velkin::service::testing {

class ServiceOnFile {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::TempDirectory folder;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::testing::RawDatabase> raw;
    ServiceInTurns service;

    static std::string newID() { return platform::UUID::random().lowercase(); }

    static model::NetworkConfiguration network() {
        model::NetworkConfiguration config;
        config.id = newID();
        config.host = "irc.example.net";
        config.port = 6697;
        config.nick = "velkin";
        config.enabled = false;
        return config;
    }

    std::string path() const { return (folder / "history.sqlite3").string(); }

    void open() {
        auto opened = store::Store::open(path());
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path());
    }

    void start() {
        auto made = BouncerService::create(*store, loop, false);
        ASSERT_TRUE(made) << made.error().description;
        service = ServiceInTurns(std::move(*made), *store);
    }

    // The service stops as the daemon's does; the file stays open.
    void stop() {
        if (service) service->shutdown();
        service.reset();
        loop.runReady();
    }
};

}  // namespace velkin::service::testing
