/*
 * Gives the inbox tests one set-up and one way to talk to it. A test may first write
 * downloads.json with stateText() and writeText(), then calls open(), and from there works through
 * offer(), act() and the status helpers, which all use the shared inbox member. answered() folds
 * the inbox's two-layer answers into one Result, so that tests compare refusals directly and
 * storage failures show up by themselves. Time moves only as the test moves the loop's clock.
 */
#pragma once
// An inbox on a temporary folder and the manual clock, with a settable free-space answer and
// helpers that write a state file the way an earlier run would have left it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/dcc/DCCDownloads.h"
#include "core/platform/Crypto.h"
#include "support/TempDirectory.h"

namespace velkin::dcc::test {

inline const std::string networkA = "11111111-1111-4111-8111-111111111111";
inline const std::string networkB = "22222222-2222-4222-8222-222222222222";

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One stored record as JSON text; `created` in seconds since 2001-01-01.
struct StoredRecord {
    // Each newly made record gets its own id, but a copy keeps the id of its source.
    std::string id = platform::UUID::random().lowercase();
    std::string networkId = networkA;
    std::string status = "offered";
    std::int64_t size = 10;
    // Age is measured from this value against the loop's clock, so a record meant to be new needs
    // nowReference() here.
    double created = 0;
    int port = 5000;

    std::string json() const {
        // The strings go in unescaped, so they must not hold quotes or backslashes. createdAt is
        // fixed text and does not follow created.
        return R"({"transfer":{"id":")" + id + R"(","networkId":")" + networkId +
               R"(","sender":"ann","fileName":"f.txt","size":)" + std::to_string(size) +
               R"(,"received":0,"status":")" + status +
               R"(","createdAt":"2026-01-01T00:00:00Z"},"offer":{"fileName":"f.txt","address":"127.0.0.1","port":)" +
               std::to_string(port) + R"(,"size":)" + std::to_string(size) + R"(},"created":)" +
               std::to_string(created) + "}";
    }
};

inline std::string stateText(const std::vector<StoredRecord>& records) {
    std::string text = "[";
    // Before the first record the text is just "[", one character long, so the comma appears from
    // the second record on.
    for (const auto& record : records) text += (text.size() > 1 ? "," : "") + record.json();
    return text + "]";
}

class DCCDownloadsFixture : public ::testing::Test {
protected:
    Result<std::unique_ptr<DCCDownloads>> openInbox() {
        // The callback reads the member each time it is called, so a test can change freeSpace
        // after the inbox is open.
        return DCCDownloads::open(loop, folder, true, [this](const std::filesystem::path&) { return freeSpace; });
    }
    DCCDownloads& open() {
        auto opened = openInbox();
        if (!opened) ADD_FAILURE() << opened.error().description;
        // An inbox already held here is destroyed only after the new one has opened the same
        // folder, so a test that reopens resets inbox first.
        inbox = std::move(*opened);
        return *inbox;
    }
    // Seconds since 2001 of the loop's wall clock now.
    double nowReference() const {
        // 978,307,200 is the number of seconds from 1970-01-01 to 2001-01-01 UTC.
        return std::chrono::duration<double>(loop.wallNow().time_since_epoch()).count() - 978'307'200;
    }
    std::string offerLine(std::int64_t size, int port = 5000) const {
        return "SEND f.txt 127.0.0.1 " + std::to_string(port) + " " + std::to_string(size);
    }
    DCCTransfer offer(std::int64_t size = 10, int port = 5000, const std::string& network = networkA) {
        auto transfer = answered(inbox->receive(network, "ann", offerLine(size, port)));
        if (!transfer) ADD_FAILURE() << transfer.error().description;
        // After a failure the test continues with an empty transfer, whose id matches no record.
        return transfer ? *transfer : DCCTransfer{};
    }
    Result<DCCTransferList> act(const std::string& id, const std::string& action) {
        return answered(inbox->action(DCCActionRequest{id, action}));
    }
    // The inbox's answer with its refusal as the error; a storage failure fails the test.
    template <class T>
    static Result<T> answered(Result<DCCAnswer<T>> answer) {
        // The outer result fails for storage errors; the inner answer holds either the value or a
        // refusal, whose reason becomes the error returned.
        if (!answer) {
            ADD_FAILURE() << "storage failure: " << answer.error().description;
            return answer.error();
        }
        if (!*answer) return std::move(answer->error().reason);
        return std::move(**answer);
    }
    const DCCTransfer* find(const std::string& id) const {
        // Static, so the returned pointer outlives the call. The next find(), also one made
        // through statusOf() or waitForStatus(), replaces the list, so copy what must last.
        static DCCTransferList last;
        last = inbox->list();
        for (const auto& transfer : last.transfers)
            if (transfer.id == id) return &transfer;
        return nullptr;
    }
    std::string statusOf(const std::string& id) const {
        auto* transfer = find(id);
        return transfer ? transfer->status : "gone";
    }
    bool waitForStatus(const std::string& id, std::string_view status) {
        return loop.runUntil([&] { return statusOf(id) == status; });
    }

    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::TempDirectory temporary;
    std::filesystem::path folder = temporary / "downloads";
    // 1 << 40 bytes is 1 TiB, enough that the free-space check does not get in the way unless a
    // test lowers it.
    Result<std::optional<std::int64_t>> freeSpace = std::optional<std::int64_t>(std::int64_t{1} << 40);
    // Declared last, so it is destroyed first, while the loop and the temporary folder it uses
    // still exist.
    std::unique_ptr<DCCDownloads> inbox;
};

}  // namespace velkin::dcc::test
