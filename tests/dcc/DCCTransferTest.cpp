/*
 * Pins the exact JSON bytes written for transfer lists and for chunks of file content. The
 * writer's output is compared with literal text and, for single transfers, with a Boost.JSON value
 * built field by field, with slashes both plain and escaped. Key order therefore counts as much as
 * the values.
 */
#include "core/dcc/DCCTransfer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::dcc {
namespace {

namespace json = platform::json;

// The slash in the sender and the quotation marks in the file name make the escaping rules show in
// the output.
DCCTransfer transfer(std::optional<std::string> error) {
    return DCCTransfer{"0b0e6f1c-4a43-4c59-9d3f-2f5c8a7e1b2d", "n1", "ali/ce", "a \"b\".txt", 2048, 1024,
                       std::string(DCCStatus::failed), std::move(error), "2026-12-16T18:00:00Z"};
}

// A transfer as a Boost.JSON value: the reference its writer's bytes are held to.
boost::json::value reference(const DCCTransfer& t) {
    boost::json::object object{{"id", t.id},         {"networkId", t.networkId}, {"sender", t.sender},
                               {"fileName", t.fileName}, {"size", t.size},      {"received", t.received},
                               {"status", t.status}};
    // Boost.JSON keeps insertion order, so the error has to be added between status and createdAt.
    // Without an error the key is left out, not written as null.
    if (t.error) object["error"] = *t.error;
    object["createdAt"] = t.createdAt;
    return object;
}

// The list a device reads, and the transfer as the inbox's state file keeps it: the same bytes.
TEST(DCCTransferTest, ListWritesEachTransferAsTheStateFileDoes) {
    EXPECT_EQ(json::written(DCCTransferList{}), R"({"apiVersion":2,"transfers":[]})");
    const DCCTransferList list{{transfer(std::nullopt), transfer("The sender closed the connection.")}};
    const std::string row = R"({"id":"0b0e6f1c-4a43-4c59-9d3f-2f5c8a7e1b2d","networkId":"n1","sender":"ali/ce",)"
                            R"("fileName":"a \"b\".txt","size":2048,"received":1024,"status":"failed",)";
    // The shared row text stops after status because the second transfer has its error there,
    // ahead of createdAt.
    const std::string rows = row + R"("createdAt":"2026-12-16T18:00:00Z"},)" + row +
                             R"("error":"The sender closed the connection.","createdAt":"2026-12-16T18:00:00Z"})";
    EXPECT_EQ(json::written(list), R"({"apiVersion":2,"transfers":[)" + rows + "]}");
    EXPECT_EQ(json::written(list, json::Slash::escaped), json::escapeSlashes(R"({"apiVersion":2,"transfers":[)" + rows + "]}"));
    for (const auto& each : list.transfers) {
        for (auto slash : {json::Slash::plain, json::Slash::escaped})
            EXPECT_EQ(json::written(each, slash), json::serialize(reference(each), slash));
    }
}

// A chunk's bytes go out in Base64, whatever they hold.
TEST(DCCTransferTest, ContentWritesTheChunkInBase64) {
    // The explicit length of 4 keeps the leading zero byte, which would otherwise end the string.
    // Bytes 00 FF 2F become AP8v and the remaining 3F becomes Pw==; the next offset is 131072 + 4.
    const DCCContent chunk{"t1", 131072, std::string("\0\xff/?", 4), 131076, true};
    EXPECT_EQ(json::written(chunk),
              R"({"apiVersion":2,"transferId":"t1","offset":131072,"data":"AP8vPw==","nextOffset":131076,"complete":true})");
    EXPECT_EQ(json::written(DCCContent{"t/2"}, json::Slash::escaped),
              R"({"apiVersion":2,"transferId":"t\/2","offset":0,"data":"","nextOffset":0,"complete":false})");
}

}  // namespace
}  // namespace velkin::dcc
