/*
 * Takes WindowsGssClient through a Kerberos handshake against a KDC that is set up anew for each
 * test. A client is created for a service name, its initial token goes to acceptGssToken(), which
 * plays the server, and the answer returns through continueWith(), which throws unless it proves
 * the server. The failure tests change one step of this path and compare the exact error text.
 */
#include "net/gss_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "core/exceptions.h"
#include "support/failure_text.h"
#include "support/kdc/gss_acceptor.h"
#include "support/kdc/test_kdc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The mixed case shows up a conversion in either direction: in lower or upper case, this name is
// unknown to the KDC.
const std::string kMaster = "MiXeD-Master";
const std::string kOtherMaster = "MASTER01";

std::string principal(const std::string& name) { return name + "@" + TestKdc::kRealm; }

class GssClientTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string tool = TestKdc::missingTool(); !tool.empty()) {
      GTEST_SKIP() << "the Kerberos tool " << tool << " is not installed (run scripts/setup)";
    }
    kdc_.emplace(std::vector<std::string>{"vyr/" + kMaster, "vyr/" + kOtherMaster});
    // The ticket has to be there before a test calls create(), which fails without one.
    kdc_->obtainTicket();
  }

  // Filled by SetUp() once the tools are known to be there. A skipped test doesn't run its body,
  // so the tests use it unchecked.
  std::optional<TestKdc> kdc_;
};

TEST_F(GssClientTest, MutualAuthenticationCompletesForTheNameAsConfigured) {
  for (const std::string& name : {kMaster, kOtherMaster}) {
    SCOPED_TRACE(name);
    auto client = WindowsGssClient::create(name);
    AcceptedToken accepted = acceptGssToken(client->initialToken());

    EXPECT_EQ(accepted.target, principal("vyr/" + name));
    EXPECT_EQ(accepted.client, principal(TestKdc::kUser));
    const OM_uint32 required = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG |
                               GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
    // The mask ignores any further flags that the library sets of its own accord.
    EXPECT_EQ(accepted.flags & required, required);
    EXPECT_FALSE(accepted.answer.empty());
    EXPECT_NO_THROW(client->continueWith(accepted.answer));
  }
}

TEST_F(GssClientTest, AnotherInitialTokenStartsAFreshContext) {
  auto client = WindowsGssClient::create(kMaster);
  // This token is thrown away. The answer below belongs to the second one, so it is accepted only
  // if the second call replaced the first context.
  client->initialToken();
  AcceptedToken accepted = acceptGssToken(client->initialToken());
  EXPECT_NO_THROW(client->continueWith(accepted.answer));
}

TEST_F(GssClientTest, UnknownServiceFailsTheInitialToken) {
  // Names keep their case: the lower-case form of a known master is unknown.
  for (const std::string name : {"unknown", "mixed-master"}) {
    SCOPED_TRACE(name);
    auto client = WindowsGssClient::create(name);
    // create() succeeds for an unknown name too; the failure comes when the token, and with it the
    // service ticket, is asked for.
    EXPECT_EQ(thrownText<GssClientException>([&] { client->initialToken(); }),
              "InitializeSecurityContext failed: Unspecified GSS failure.  Minor code may "
              "provide more information: Server " +
                  principal("vyr/" + name) + " not found in Kerberos database");
  }
}

Bytes altered(Bytes token, std::size_t at) {
  // Flipping one bit surely changes the byte and keeps the length. `token` is a copy, so the
  // caller's stays as it was.
  token.at(at) ^= 0x80;
  return token;
}

TEST_F(GssClientTest, ServerTokenThatProvesNothingFails) {
  // Tokens that are malformed or of the wrong kind are invalid; well-formed ones with changed
  // contents fail the integrity check instead.
  const std::string invalid = "InitializeSecurityContext failed: Invalid token was supplied";
  const std::string forged =
      "InitializeSecurityContext failed: Unspecified GSS failure.  Minor code may provide more "
      "information: Decrypt integrity check failed";
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& answer, const Bytes& initial)> token;
    std::string failure;
  };
  const Case cases[] = {
      {"empty", [](auto&, auto&) { return Bytes(); }, invalid},
      {"truncated", [](auto& a, auto&) { return Bytes(a.begin(), a.end() - 1); }, invalid},
      {"client token echoed", [](auto&, auto& initial) { return initial; }, invalid},
      {"last byte altered", [](auto& a, auto&) { return altered(a, a.size() - 1); }, forged},
      {"middle byte altered", [](auto& a, auto&) { return altered(a, a.size() / 2); }, forged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a handshake of its own, so none depends on the state that a failure left
    // behind.
    auto client = WindowsGssClient::create(kMaster);
    Bytes initial = client->initialToken();
    Bytes answer = acceptGssToken(initial).answer;
    EXPECT_EQ(
        thrownText<GssClientException>([&] { client->continueWith(c.token(answer, initial)); }),
        c.failure);
  }
}

TEST_F(GssClientTest, NoTicketFailsTheCreation) {
  const std::string cache = "FILE:" + (kdc_->folder() / "no-ccache").string();
  // Points the library away from the ticket that SetUp() obtained.
  setenv("KRB5CCNAME", cache.c_str(), 1);
  EXPECT_EQ(thrownText<GssClientException>([] { WindowsGssClient::create(kMaster); }),
            "AcquireCredentialsHandle failed: No credentials were supplied, or the credentials "
            "were unavailable or inaccessible: No Kerberos credentials available (default cache: " +
                cache + ")");
}

}  // namespace
