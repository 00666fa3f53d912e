#include "core/runtime/ServiceManagerNotice.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/ServiceManagerSocket.h"
#include "support/TempDirectory.h"

namespace {

using velkin::runtime::Environment;
using velkin::runtime::ServiceManagerNotice;
using velkin::testing::ServiceManagerSocket;

Environment notifying(const ServiceManagerSocket& manager) { return {{"NOTIFY_SOCKET", manager.socketName()}}; }

// A manager's socket may be a file or a name in the abstract namespace ("@…"); either way
// each word is one datagram, and a sentence of several lines arrives on one.
TEST(ServiceManagerNoticeTest, EachWordIsOneDatagramToTheNamedSocket) {
    velkin::testing::TempDirectory folder;
    std::unique_ptr<ServiceManagerSocket> managers[] = {std::make_unique<ServiceManagerSocket>(folder / "notify"),
                                                        std::make_unique<ServiceManagerSocket>()};
    for (const auto& manager : managers) {
        SCOPED_TRACE(manager->socketName());
        ASSERT_TRUE(manager->bound());
        const ServiceManagerNotice notice(notifying(*manager));
        EXPECT_TRUE(notice.expected());
        notice.ready();
        EXPECT_EQ(manager->next(), "READY=1");
        notice.stopped("Enter a public hostname.\nOr an address.");
        EXPECT_EQ(manager->next(), "STATUS=Enter a public hostname. Or an address.");
        EXPECT_EQ(manager->pending(), "");
    }
}

// Outside a service (a terminal, `make run`), or beside a manager of a kind it does not speak,
// the daemon sends nothing, and a manager that is gone holds nothing up.
TEST(ServiceManagerNoticeTest, WithoutASocketItSpeaksToNobody) {
    velkin::testing::TempDirectory folder;
    for (const auto* name : {"", "vsock:2:1234", "relative/notify", "@"}) {
        SCOPED_TRACE(name);
        const ServiceManagerNotice notice(Environment{{"NOTIFY_SOCKET", name}});
        EXPECT_FALSE(notice.expected());
        notice.ready();
    }
    EXPECT_FALSE(ServiceManagerNotice(Environment{}).expected());
    const ServiceManagerNotice gone(Environment{{"NOTIFY_SOCKET", (folder / "gone").string()}});
    EXPECT_TRUE(gone.expected());
    gone.ready();
    gone.stopped("The daemon stopped.");
}

}  // namespace
