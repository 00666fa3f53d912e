/*
 * Exercises the DCC download routes: the list, the accept or decline action, and reading a
 * finished file by offset. Offers are put straight into the service's inbox, and the routes then
 * show and change that same inbox. Content can be read only after a transfer completes, so the
 * last test also plays the sending peer, and then deletes the stored file to see how a storage
 * failure is answered.
 */
#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/dcc/DCCDownloads.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "api/ServiceRouteFixture.h"
#include "dcc/DCCTestPeer.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;

class HTTPHandlerDownloadRoutesTest : public testing::ServiceRouteFixture {
protected:
    // No network is saved under this random id; the inbox takes offers for it all the same.
    const std::string networkId = platform::UUID::random().lowercase();

    Result<std::unique_ptr<service::BouncerService>> makeService() override {
        return service::BouncerService::create(*store, loop, true);
    }
    dcc::DCCDownloads& inbox() { return bouncer->dccDownloads(); }
    // Puts an offer in the inbox as a sender's DCC text: name, address, port and size. The default
    // port serves tests that never accept the offer.
    std::string offer(std::int64_t size, int port = 5000) {
        auto transfer = inbox().receive(networkId, "ann",
                                        "SEND f.txt 127.0.0.1 " + std::to_string(port) + " " + std::to_string(size));
        // Both layers are checked, since receive() can fail or succeed without a transfer. Either
        // way the test goes on with an empty id.
        EXPECT_TRUE(transfer && *transfer);
        return transfer && *transfer ? (*transfer)->id : std::string();
    }
};

TEST_F(HTTPHandlerDownloadRoutesTest, ListIgnoresTheQueryAndShowsNewestFirst) {
    auto empty = answer("GET", "/v2/dcc?anything=1");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.body, R"({"apiVersion":2,"transfers":[]})");
    // Declarators are initialised from left to right, so the offer of 10 bytes is surely the older
    // one.
    auto first = offer(10), second = offer(20);
    auto reply = answer("GET", "/v2/dcc");
    ASSERT_EQ(reply.status, 200);
    auto transfers = json(reply).at("transfers").as_array();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].at("id").as_string(), second);
    EXPECT_EQ(transfers[1].at("id").as_string(), first);
    // A transfer without an error leaves the key out instead of sending null.
    EXPECT_FALSE(transfers[0].as_object().contains("error"));
}

TEST_F(HTTPHandlerDownloadRoutesTest, ActionAnswersTheListOrTheInboxSentence) {
    auto id = offer(10);
    auto declined = answer("POST", "/v2/dcc/action?ignored", R"({"transferId":")" + id + R"(","action":"decline"})");
    ASSERT_EQ(declined.status, 200) << declined.body;
    EXPECT_EQ(json(declined).at("transfers").as_array()[0].at("status").as_string(), "declined");
    // An unknown id gives 404, while a body without its action gives 400 even though the id is
    // known.
    auto unknown = answer("POST", "/v2/dcc/action", R"({"transferId":"x","action":"accept"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error(unknown), "This DCC download is no longer available.");
    auto missing = answer("POST", "/v2/dcc/action", R"({"transferId":")" + id + R"("})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error(missing), "Invalid JSON request or missing fields.");
}

TEST_F(HTTPHandlerDownloadRoutesTest, ContentQueryNeedsExactlyAnIdAndAnOffset) {
    auto id = offer(10);
    // Besides missing, repeated and extra names, these cover a negative offset, names without a
    // value, trailing text after a number, and 99999999999999999999, which is too large for 64
    // bits.
    for (const std::string& query : std::vector<std::string>{"", "?transferId=" + id, "?offset=0", "?transferId=" + id + "&offset=-1", "?transferId=" + id + "&offset",
          "?transferId&offset=0", "?transferId=" + id + "&offset=0&x=1", "?transferId=" + id + "&transferId=" + id,
          "?transferId=" + id + "&offset=1x", "?transferId=" + id + "&offset=99999999999999999999"}) {
        auto reply = answer("GET", "/v2/dcc/content" + query);
        EXPECT_EQ(reply.status, 400) << query;
        EXPECT_EQ(error(reply), "Specify a download UUID and byte offset.") << query;
    }
    // The names may come in either order; with the query accepted, the transfer's state is what
    // refuses it.
    auto unfinished = answer("GET", "/v2/dcc/content?offset=0&transferId=" + id);
    EXPECT_EQ(unfinished.status, 409);
    EXPECT_EQ(error(unfinished), "This download has not finished.");
}

TEST_F(HTTPHandlerDownloadRoutesTest, ContentComesBackInBase64AndStorageFailuresStayInternal) {
    velkin::testing::DCCTestPeer peer;
    // The offered size equals the length of "hello", so those five bytes complete the transfer.
    auto id = offer(5, peer.port());
    ASSERT_EQ(answer("POST", "/v2/dcc/action", R"({"transferId":")" + id + R"(","action":"accept"})").status, 200);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send("hello"));
    // The bytes arrive over a real socket, so the loop has to run until the inbox has taken them
    // in.
    ASSERT_TRUE(loop.runUntil([&] { return inbox().list().transfers[0].status == "complete"; }));
    auto reply = answer("GET", "/v2/dcc/content?transferId=" + id + "&offset=0");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Five bytes from offset 0 give nextOffset 5, the full size, hence complete is true. The whole
    // body is compared, so the order of the keys counts too.
    EXPECT_EQ(reply.body, R"({"apiVersion":2,"transferId":")" + id +
                              R"(","offset":0,"data":"aGVsbG8=","nextOffset":5,"complete":true})");
    // The inbox still lists the transfer as complete, so the read gets as far as the missing file.
    // The reply is a general sentence that does not give away the path.
    std::filesystem::remove(inbox().directory() / (id + ".bin"));
    auto lost = answer("GET", "/v2/dcc/content?transferId=" + id + "&offset=0");
    EXPECT_EQ(lost.status, 500);
    EXPECT_EQ(error(lost), "An internal bouncer error occurred.");
}

}  // namespace
}  // namespace velkin::api
