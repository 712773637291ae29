/*
 * Runs CertStates against a real store that holds one host, id 7. States are saved and read back
 * through the class, while raw SQL checks the stored text and plants list columns that the class
 * itself would not write. The fixture must insert the host before a test saves a state, and the
 * removal of that host is expected to take the state with it.
 */
#include "internal/server/store/cert_state.h"

#include <gtest/gtest.h>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::CertState;

class CertStateTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Store& s = open();
    store_ = &s;
    exec(
        "INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
        "(7, 'shop', 'k7', 'endpoint', 1)");
  }
  CertStates states() { return CertStates(*store_); }
  Store* store_ = nullptr;
};

// Fills each list and each optional field, so a column lost or swapped on the way shows up in the
// equality check. The error texts and self_signed keep their defaults.
CertState fullState() {
  CertState c;
  c.host_id = 7;
  c.subject = "CN=shop.test";
  c.issuer = "CN=Test CA";
  c.serial = "0A1B";
  c.not_before = 1'700'000'000'000;
  c.not_after = 1'800'000'000'000;
  c.sans = {"shop.test", "127.0.0.1"};
  c.sig_algorithm = "SHA256-RSA";
  c.key_bits = 2048;
  c.tls_version = "TLS 1.3";
  c.chain_valid = true;
  c.hostname_matches = true;
  model::Certificate ca;
  ca.subject = "CN=Test CA";
  ca.issuer = "CN=Test Root";
  // The chain's dates are time points in whole seconds, while the row's own dates above are plain
  // integers in milliseconds.
  ca.not_before = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  ca.not_after = std::chrono::sys_seconds(std::chrono::seconds(1'900'000'000));
  ca.is_ca = true;
  c.chain = {ca};
  c.chain_tier = "ok";
  c.tier = "warning";
  // 12.5 has an exact binary form, so it can be compared for equality after the round trip.
  c.days_left = 12.5;
  c.threshold = 14;
  c.reason = "expires in 12 days";
  c.weak = {"SHA-1 in the chain"};
  c.domain = "shop.test";
  c.domain_registrar = "Registrar";
  c.domain_expires = 1'900'000'000'000;
  c.domain_tier = "ok";
  c.domain_checked_at = 1'750'000'000'000;
  c.last_checked = 1'750'000'000'000;
  return c;
}

TEST_F(CertStateTest, NeverEvaluatedIsNone) {
  Result<std::optional<CertState>> got = states().CertState(7);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value());
}

TEST_F(CertStateTest, RoundTripAndWholeRowReplacement) {
  const CertState full = fullState();
  ASSERT_TRUE(states().SaveCertState(full));
  Result<std::optional<CertState>> got = states().CertState(7);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, full);

  // A failed handshake has no leaf facts: the next save empties them.
  CertState failed;
  failed.host_id = 7;
  failed.last_error = "connection refused";
  failed.last_checked = 1'760'000'000'000;
  ASSERT_TRUE(states().SaveCertState(failed));
  got = states().CertState(7);
  ASSERT_TRUE(got && got->has_value());
  // Equality with a nearly empty state shows that nothing of the full one survived the second
  // save.
  EXPECT_EQ(**got, failed);
  // Looks at the stored text directly, because a read through CertState gives an empty list for
  // 'null' and '[]' alike.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cert_state WHERE not_before IS NULL AND "
                  "not_after IS NULL AND days_left IS NULL AND subject = '' AND "
                  "chain_json = 'null' AND sans_json = 'null'"),
            1);
}

TEST_F(CertStateTest, ListColumnsThatDoNotDecodeReadEmpty) {
  // The first two rows are valid empty lists. The others hold broken JSON, numbers where texts
  // belong, and dates of the wrong form.
  const struct {
    const char* sans;
    const char* chain;
  } cases[] = {
      {"null", "null"},
      {"[]", "[]"},
      {"{broken", "[{\"not_before\": 5}]"},
      {"[1, 2]", "[{\"not_after\": \"yesterday\"}]"},
  };
  for (const auto& c : cases) {
    // REPLACE lets every case reuse host 7; the columns not named take the table's defaults.
    exec(
        fmt::format("INSERT OR REPLACE INTO cert_state (host_id, sans_json, chain_json, tier) "
                    "VALUES (7, '{}', '{}', 'ok')",
                    c.sans, c.chain));
    Result<std::optional<CertState>> got = states().CertState(7);
    ASSERT_TRUE(got && got->has_value()) << c.sans;
    EXPECT_TRUE((*got)->sans.empty()) << c.sans;
    EXPECT_TRUE((*got)->chain.empty()) << c.chain;
    // A list that does not decode must not cost the rest of the row.
    EXPECT_EQ((*got)->tier, "ok");
  }
}

TEST_F(CertStateTest, GoesWithItsHost) {
  ASSERT_TRUE(states().SaveCertState(fullState()));
  // Only the host is deleted; the state row has to go through the schema.
  exec("DELETE FROM host WHERE id = 7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cert_state"), 0);
}

}  // namespace
}  // namespace quillfern::store
