#pragma once
// A scripted IRC server speaking TLS on 127.0.0.1 with a certificate from a throw-away
// authority, and a client TLS context that trusts only that authority.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/irc/IRCTransport.h"
#include "support/FakeIRCServer.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace velkin::irc {

class IRCTLSFixture : public ::testing::Test {
protected:
    IRCTLSFixture() {
        certificates = velkin::testing::makeTestCertificates(folder.path());
        ::setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
        auto made = TLSClientContext::make();
        ::unsetenv("SSL_CERT_FILE");
        if (made) tls = *made;
        secure = std::make_unique<velkin::testing::FakeIRCServer>(
            loop, velkin::testing::FakeIRCServer::TLS{(folder / "cert.pem").string(), (folder / "key.pem").string()});
    }

    void SetUp() override {
        ASSERT_TRUE(certificates);
        ASSERT_TRUE(tls);
    }

    velkin::testing::TempDirectory folder;
    bool certificates = false;
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<velkin::testing::FakeIRCServer> secure;
    std::shared_ptr<TLSClientContext> tls;
};

}  // namespace velkin::irc
