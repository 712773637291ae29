/*
 * Drives the HTTPS settings page through a handler and reads the outcome from the redirect target,
 * the rendered page, the stored rows, the audit entries and the certificate holder. The fixture
 * prepares an admin session, a self-signed pair that can be served and one that has expired.
 * Uploads are sent as hand-built multipart bodies, while the other forms go through the plain post
 * helper. The last test needs no server and checks only how the page model derives its address and
 * port.
 */
#include "internal/server/api/tls_pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/testpki/testpki.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/settings.h"
#include "internal/server/tlsconf/manager.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::Form;

// Used both in the Content-Type header and between the parts. The two must match, and no part may
// contain this text after two dashes at the start of a line.
constexpr std::string_view kBoundary = "qfboundary";

// One multipart/form-data body: the fields, then the files (name, content).
std::string multipart(const Form& fields, const Form& files) {
  std::string out;
  // A part is its headers, an empty line, the content and a line end. The format calls for \r\n
  // throughout.
  for (const auto& [k, v] : fields) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                       kBoundary, k, v);
  }
  // The filename is what marks a part as a file instead of a plain field.
  for (const auto& [k, v] : files) {
    out += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}.pem\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n{}\r\n",
        kBoundary, k, k, v);
  }
  // Two more dashes after the boundary close the body. The "broken multipart" case below leaves
  // this line out.
  return out + fmt::format("--{}--\r\n", kBoundary);
}

// Owns the certificate holder that the handler works on, so a test can ask it directly whether a
// certificate was swapped in.
class TLSPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    // Must run first, as the store and the account helper used below come from the base.
    PagesTest::SetUp();
    HandlerOptions o;
    o.templates = &testing::templates();
    // Passed by pointer: what a route sets is visible in certs_, and certs_ must live as long as
    // the handler does.
    o.certificates = &certs_;
    Result<std::unique_ptr<Handler>> h = NewHandler(*store_, std::move(o));
    ASSERT_TRUE(h) << h.error().text();
    handler_ = std::move(*h);
    admin_ = account("ada", "admin").token;
    Result<testpki::PKI> pki = testpki::MakeSelfSigned();
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on both
    // pairs being there.
    ASSERT_TRUE(pki) << pki.error().text();
    pki_ = *pki;
    // Expired ten days ago.
    Result<tlsconf::PEMPair> old = tlsconf::SelfSigned("old.example", std::chrono::hours(24),
                                                       std::chrono::system_clock::now() - kTenDays);
    ASSERT_TRUE(old);
    expired_ = *old;
  }
  // Sends multipart even when there are no files, so pasted text is tested on that branch of
  // tlsUpload too.
  Answer upload(const Form& fields, const Form& files = {}) {
    return serve("POST", "/settings/tls/certificate",
                 {testing::cookie(admin_),
                  {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                 multipart(fields, files));
  }
  // The settings as the server reads them, with defaults filled in; row() gives the raw text.
  store::TLSSettings stored() {
    Result<store::TLSSettings> t = store::StoredSettings(*store_).LoadTLS();
    // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
    // functions.
    EXPECT_TRUE(t);
    return t ? *t : store::TLSSettings{};
  }
  // Tells a key that was never written (nullopt) from one stored as an empty text, and shows a
  // value such as "abc" that LoadTLS replaces with a default.
  std::optional<std::string> row(const std::string& key) {
    Result<std::map<std::string, std::string>> r = store::StoredSettings(*store_).GetSettings();
    if (!r || !r->contains(key)) return std::nullopt;
    return r->at(key);
  }

  // 240 hours. Counted back from now as the start of a 24-hour validity, it puts the end of
  // expired_ well in the past.
  static constexpr auto kTenDays = std::chrono::hours(240);
  tlsconf::Manager certs_;
  std::string admin_;
  testpki::PKI pki_;
  tlsconf::PEMPair expired_;
};

TEST_F(TLSPagesTest, PageWithoutACertificate) {
  // An editor has a valid session, but the route asks for the admin role.
  EXPECT_EQ(get("/settings/tls", account("eve", "editor").token).status, 403);
  Answer a = get("/settings/tls", admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "No certificate is stored."));
  EXPECT_TRUE(contains(a.body, "name=\"tls_listen\" value=\":443\""));
  // Nothing is stored yet, so the page works with ":443", and 443 lies between 1 and 1023.
  EXPECT_TRUE(contains(a.body, "is privileged."));
  EXPECT_FALSE(contains(a.body, "this process is not serving it"));
}

TEST_F(TLSPagesTest, UploadThatCannotBeReadRendersTheMessage) {
  const std::string multipart_type = "multipart/form-data; boundary=" + std::string(kBoundary);
  struct {
    const char* name;
    std::string type;
    std::string body;
    const char* want;
  } cases[] = {
      {"nothing chosen", multipart_type,
       multipart({{"hostname", ""}, {"certificate", " "}, {"private_key", ""}, {"apply", "1"}}, {}),
       "choose a certificate and a key, or paste them below"},
      {"nothing pasted", "application/x-www-form-urlencoded", "certificate=&apply=1",
       "choose a certificate and a key, or paste them below"},
      {"broken multipart", multipart_type, "--qfboundary\r\nno end", "could not read the upload: "},
  };
  // The first case has a single space as its certificate, which must count as blank.
  for (const auto& c : cases) {
    Answer a = serve("POST", "/settings/tls/certificate",
                     {testing::cookie(admin_), {"Content-Type", c.type}}, c.body);
    // A failed upload is answered with the page itself, not with a redirect.
    ASSERT_EQ(a.status, 200) << c.name;
    EXPECT_TRUE(contains(a.body, c.want)) << c.name;
    EXPECT_TRUE(contains(a.body, "banner-error")) << c.name;
  }
  // The first two cases asked for "apply", yet they were turned away before anything was written.
  EXPECT_EQ(row("tls_certificate"), std::nullopt);
}

// The same pair is sent twice, first only to be checked and then with "apply", to show that the
// findings appear both times and that neither request stores it.
TEST_F(TLSPagesTest, ExpiredCertificateIsPreviewedAndNeverStored) {
  Answer check = upload(
      {{"certificate", expired_.certificate_pem}, {"private_key", expired_.private_key_pem}});
  ASSERT_EQ(check.status, 200);
  EXPECT_TRUE(contains(check.body, "This cannot be served with."));
  EXPECT_TRUE(contains(check.body, "<li class=\"tls-error\">"));
  // A check reports through its findings alone; the banner is kept for a refused "apply" or an
  // upload that cannot be read.
  EXPECT_FALSE(contains(check.body, "banner-error"));
  // The certificate goes back into its box; the key never does.
  EXPECT_TRUE(contains(check.body, "-----BEGIN CERTIFICATE-----"));
  // Matched with its dashes and line end, as in real key text, so a mere mention of the words on
  // the page does not count.
  EXPECT_FALSE(contains(check.body, "PRIVATE KEY-----\n"));

  Answer store = upload({{"certificate", expired_.certificate_pem},
                         {"private_key", expired_.private_key_pem},
                         {"apply", "1"}});
  ASSERT_EQ(store.status, 200);
  EXPECT_TRUE(contains(store.body, "This certificate was not stored — see below."));
  EXPECT_TRUE(contains(store.body, "This cannot be served with."));
  EXPECT_EQ(row("tls_certificate"), std::nullopt);
  // The handler returned before the swap, so the holder is still empty.
  EXPECT_FALSE(certs_.Loaded());
}

TEST_F(TLSPagesTest, CombinedTextInTheCertificateBoxIsStoredAndServed) {
  // The key box is empty and the certificate box holds both texts, so the inspection has to find
  // the key there.
  Answer a = upload({{"hostname", "localhost"},
                     {"certificate", pki_.leaf_pem + pki_.leaf_key_pem},
                     {"private_key", ""},
                     {"apply", "1"}});
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.header.Get("Location"), "/settings/tls?ok=Certificate+stored.");
  store::TLSSettings t = stored();
  EXPECT_TRUE(t.Configured());
  EXPECT_EQ(t.hostname, "localhost");
  // The key is sealed at rest.
  EXPECT_FALSE(contains(*row("tls_private_key"), "PRIVATE KEY"));
  EXPECT_TRUE(certs_.Loaded());
  std::optional<store::SettingChange> c = audited("tls.certificate");
  ASSERT_TRUE(c);
  // Only the words before the date are matched, as the day depends on the generated certificate.
  EXPECT_TRUE(contains(c->new_value, ", expires ")) << c->new_value;
  EXPECT_EQ(c->changed_by, "ada");

  Answer page = get("/settings/tls", admin_);
  EXPECT_TRUE(contains(page.body, "<th>Chain</th><td>self-signed</td>")) << page.body;
  EXPECT_FALSE(contains(page.body, "PRIVATE KEY-----\n"));
}

TEST_F(TLSPagesTest, FileWinsOverThePastedText) {
  // The pasted pair has expired and would be refused with a 200 page, so the 303 below already
  // shows that the files were used.
  Answer a = upload({{"certificate", expired_.certificate_pem},
                     {"private_key", expired_.private_key_pem},
                     {"hostname", "localhost"},
                     {"apply", "1"}},
                    {{"cert_file", pki_.leaf_pem}, {"key_file", pki_.leaf_key_pem}});
  ASSERT_EQ(a.status, 303) << a.body;
  // Only the beginning is compared, because the stored text is the normalised one and may differ
  // from the file elsewhere.
  EXPECT_EQ(stored().certificate_pem.substr(0, 100), pki_.leaf_pem.substr(0, 100));
}

TEST_F(TLSPagesTest, Options) {
  // No pair yet: switching HTTPS on is refused and nothing is written.
  Answer a = post("/settings/tls/options", {{"tls_enabled", "1"}, {"hostname", "h"}}, admin_);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/tls?err=there+is+no+certificate+to+serve+with+yet");
  // The certificate check comes before the writes, so even the host name sent along is not saved.
  EXPECT_EQ(row("tls_hostname"), std::nullopt);

  // Without a colon the text does not split into host and port.
  a = post("/settings/tls/options", {{"tls_listen", "8443"}}, admin_);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/tls?err=%228443%22+is+not+an+address+to+listen+on%3B+it+should+look+like+"
            "%3A443");

  // Leaves out "tls_enabled", which means off, so no certificate is needed and the other values
  // are saved. The spaces around the host name are trimmed, and the empty address becomes ":443".
  a = post("/settings/tls/options",
           {{"hostname", " mon.example "}, {"tls_listen", ""}, {"tls_hsts_max_age_seconds", "abc"}},
           admin_);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/tls?ok=HTTPS+switched+off.+Restart+the+server+to+stop+the+TLS+listener.");
  store::TLSSettings t = stored();
  EXPECT_EQ(t.hostname, "mon.example");
  EXPECT_EQ(t.listen, ":443");
  EXPECT_EQ(row("tls_listen"), ":443");
  EXPECT_EQ(row("tls_hsts_max_age_seconds"), "abc");
  // The row keeps "abc" as typed, while reading it gives the default.
  EXPECT_EQ(t.hsts_max_age, 86400);
  EXPECT_FALSE(t.redirect_http);
  EXPECT_EQ(audited("tls.options")->new_value, "https off on :443");

  // An empty max-age keeps the stored one.
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("tls_hsts_max_age_seconds", "600"));
  // Sends neither a max-age nor a host name. The two differ: a missing max-age leaves its row
  // alone, while a missing host name is written as empty.
  a = post("/settings/tls/options", {{"tls_listen", ":8443"}, {"tls_hsts", "1"}}, admin_);
  EXPECT_EQ(row("tls_hsts_max_age_seconds"), "600");
  EXPECT_EQ(row("tls_hostname"), "");  // an empty host name clears it
}

TEST_F(TLSPagesTest, OptionsSetThePolicyOnceACertificateIsServed) {
  // Puts a certificate into the holder, which is the first of the two things serving() asks for.
  ASSERT_EQ(post("/settings/tls/generate", {{"hostname", "localhost"}}, admin_).status, 303);
  // Without a running HTTPS listener, the held certificate is not served: no redirect to it.
  Form on = {{"hostname", "localhost"},
             {"tls_listen", ":8443"},
             {"tls_enabled", "1"},
             {"tls_redirect_http", "1"}};
  ASSERT_EQ(post("/settings/tls/options", on, admin_).status, 303);
  // The redirect option was saved as on, but the policy holds it back while serving() is false.
  EXPECT_FALSE(handler_->Policy().redirect);
  EXPECT_TRUE(contains(get("/settings/tls", admin_).body, "this process is not serving it"));

  // The second thing serving() asks for. With it set, posting the same options again with HSTS
  // added turns the redirect on.
  handler_->SetHTTPSListening(true);
  Answer a = post("/settings/tls/options",
                  {{"hostname", "localhost"},
                   {"tls_listen", ":8443"},
                   {"tls_enabled", "1"},
                   {"tls_redirect_http", "1"},
                   {"tls_hsts", "1"},
                   {"tls_hsts_max_age_seconds", "3600"}},
                  admin_);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/tls?ok=Saved.+Restart+the+server+for+a+listen-address+change+to+take+"
            "effect.");
  HTTPSPolicy p = handler_->Policy();
  EXPECT_TRUE(p.redirect);
  EXPECT_TRUE(p.hsts);
  // The posted number reaches the policy as it is, not as the 86400 default.
  EXPECT_EQ(p.hsts_max_age, 3600);
  EXPECT_EQ(p.listen, ":8443");
  // The first "on" is the switch and the second belongs to the sentence, as in "https off on
  // :443".
  EXPECT_EQ(audited("tls.options")->new_value, "https on on :8443");
  // Serving now: the page links to the HTTPS address.
  EXPECT_TRUE(contains(get("/settings/tls", admin_).body, "Open https://localhost:8443/"));
}

TEST_F(TLSPagesTest, GenerateCoversTheNamesItShould) {
  struct {
    const char* host;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  } cases[] = {
      {"localhost", {"localhost"}, {}},
      {"10.0.0.5", {"localhost"}, {"10.0.0.5", "127.0.0.1", "::1"}},
  };
  // Both rows run against one store, so the second also shows that a new pair and host name
  // replace the earlier ones.
  for (const auto& c : cases) {
    Answer a = post("/settings/tls/generate", {{"hostname", c.host}}, admin_);
    ASSERT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"),
              "/settings/tls?ok=" + http::QueryEscape("Generated a self-signed certificate for " +
                                                      std::string(c.host) + "."));
    store::TLSSettings t = stored();
    EXPECT_EQ(t.hostname, c.host);
    tlsconf::Inspection in = tlsconf::Inspect(t.certificate_pem, t.private_key_pem, t.hostname,
                                              std::chrono::system_clock::now());
    EXPECT_EQ(in.dns_names, c.dns) << c.host;
    EXPECT_EQ(in.ips, c.ips) << c.host;
    // The pair is made for 825 days and a moment has passed since, so the test asks for more than
    // 824.
    EXPECT_GT(in.DaysRemaining(std::chrono::system_clock::now()), 824.0);
    EXPECT_EQ(audited("tls.certificate")->new_value,
              "generated a self-signed certificate for " + std::string(c.host));
  }
  EXPECT_TRUE(certs_.Loaded());
  // Two spaces are trimmed to nothing, which counts as no host name.
  Answer a = post("/settings/tls/generate", {{"hostname", "  "}}, admin_);
  EXPECT_TRUE(contains(a.header.Get("Location"), "err=a+hostname+is+needed"));
}

TEST_F(TLSPagesTest, WatchTheOwnCertificateOnce) {
  // No host name has been stored at this point, so there is nothing to watch.
  Answer a = post("/settings/tls/watch", {}, admin_);
  EXPECT_EQ(a.header.Get("Location"), "/settings/tls?err=set+a+hostname+first");

  ASSERT_EQ(post("/settings/tls/generate", {{"hostname", "mon.example"}}, admin_).status, 303);
  // Written straight to the store, as the options form would also rewrite the other settings. The
  // port must then appear in the endpoint's URL.
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("tls_listen", ":8443"));
  a = post("/settings/tls/watch", {}, admin_);
  EXPECT_EQ(a.header.Get("Location"),
            "/settings/tls?ok=Quillfern+is+now+watching+its+own+certificate.");
  Result<std::vector<model::Endpoint>> all = store::Endpoints(*store_).ListEndpoints();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const model::Endpoint& e = all->front();
  EXPECT_EQ(e.hostname, "mon.example");
  EXPECT_EQ(e.url, "https://mon.example:8443/");
  EXPECT_TRUE(e.check_http && e.check_tls && !e.check_tcp);
  EXPECT_EQ(e.interval_seconds, 60);
  EXPECT_EQ(e.cert_interval_seconds, 3600);
  // The stored certificate is self-signed: verified it would never pass.
  EXPECT_FALSE(e.verify_tls);
  EXPECT_TRUE(e.allow_self_signed);

  // The endpoint's name is taken now.
  a = post("/settings/tls/watch", {}, admin_);
  const std::string loc(a.header.Get("Location"));
  // Only the prefix is checked, since the wording of the error comes from the store.
  EXPECT_TRUE(loc.starts_with("/settings/tls?err=")) << loc;
  // The refused second request left the first endpoint as the only one.
  EXPECT_EQ(store::Endpoints(*store_).ListEndpoints()->size(), 1u);
}

// The rows with 1023, 1024 and 0 mark the edges of the privileged range. "8443" does not split and
// "host:" splits with an empty port; both give a URL without a port and count as not privileged.
TEST(TLSPageData, AddressAndPrivilegedPort) {
  struct {
    const char* host;
    const char* listen;
    const char* url;
    bool privileged;
  } cases[] = {
      {"", ":443", "https://this-server/", true},
      {"::1", ":8443", "https://[::1]:8443/", false},
      {"10.0.0.5", ":8443", "https://10.0.0.5:8443/", false},
      {"mon", "0.0.0.0:1023", "https://mon:1023/", true},
      {"mon", ":1024", "https://mon:1024/", false},
      {"mon", ":0", "https://mon:0/", false},
      {"mon", "8443", "https://mon/", false},
      {"mon", "host:", "https://mon/", false},
  };
  for (const auto& c : cases) {
    TLSPageData d;
    d.settings.hostname = c.host;
    d.settings.listen = c.listen;
    EXPECT_EQ(d.HTTPSURL(), c.url) << c.host << " " << c.listen;
    EXPECT_EQ(d.Privileged(), c.privileged) << c.listen;
  }
}

}  // namespace
}  // namespace quillfern::api
