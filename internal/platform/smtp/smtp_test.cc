/*
 * Drives the SMTP client over loopback sockets against a scripted receiver and checks both ends:
 * the status or error text the client returns, and the lines and message bytes the receiver
 * recorded. A test fills in a Script, starts the receiver, dials it and gives the connected socket
 * to the client. Reading the record with First() waits for the session to end, so tests call Quit
 * before it. The receiver is declared before its client, so the client is destroyed first.
 */
#include "internal/platform/smtp/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "internal/platform/smtp/smtp_testing.h"
#include "internal/platform/testpki/testpki.h"

namespace quillfern::smtp {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;
using testing::Script;
using testing::Security;
using testing::Session;

// The test CA is the only root the clients of this binary trust.
class SMTPTest : public ::testing::Test {
 protected:
  // The CA is made once for the whole suite. release() leaves it in a raw static pointer, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    Result<std::unique_ptr<testpki::TrustedCA>> ca = testpki::TrustedCA::Make();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ = ca->release();
  }
  static void TearDownTestSuite() { delete ca_; }

  static std::unique_ptr<Receiver> receiver(Script script, std::string host = "127.0.0.1") {
    // A test that brings its own certificate sets script.pki first; a filled leaf_pem keeps it
    // from being replaced by the CA's leaf.
    if (script.security != Security::kPlain && script.pki.leaf_pem.empty()) script.pki = ca_->pki();
    Result<std::unique_ptr<Receiver>> rx = Receiver::Start(std::move(host), std::move(script));
    EXPECT_TRUE(rx) << rx.error().text();
    // ASSERT_* needs a function that returns void, and without a receiver there is nothing to
    // return, so the run stops here.
    if (!rx) std::abort();
    return std::move(*rx);
  }

  // A connected socket to the receiver.
  static int dial(const Receiver& rx, std::string_view host) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    // A colon can only occur in an IPv6 literal. inet_pton takes numeric addresses, not names, so
    // a client for "localhost" needs a separate dial_host.
    if (host.find(':') != std::string_view::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(rx.Port()));
      inet_pton(AF_INET6, std::string(host).c_str(), &a6->sin6_addr);
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(rx.Port()));
      inet_pton(AF_INET, std::string(host).c_str(), &a4->sin_addr);
      len = sizeof *a4;
    }
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    // The callers pass the descriptor straight to Client::Open and do not close it themselves.
    return fd;
  }

  // A client for o.host, connected to the receiver at dial_host (o.host when empty).
  static std::unique_ptr<Client> open(const Receiver& rx, Options o, bool tls = false,
                                      std::string_view dial_host = "") {
    // The address is read from o.host before o is moved into Client::Open.
    const int fd = dial(rx, dial_host.empty() ? o.host : dial_host);
    Result<std::unique_ptr<Client>> c = Client::Open(fd, std::move(o), tls);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) std::abort();
    return std::move(*c);
  }

  static Options local(std::string host = "127.0.0.1") {
    Options o;
    o.host = std::move(host);
    // A fixed point in time, not a span: the steps of a conversation share these ten seconds.
    o.deadline = std::chrono::steady_clock::now() + 10s;
    return o;
  }

  static testpki::TrustedCA* ca_;
};

testpki::TrustedCA* SMTPTest::ca_ = nullptr;

TEST_F(SMTPTest, ConversationLineByLine) {
  auto rx = receiver(Script{});
  auto c = open(*rx, local());
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  // Extension names match in any letter case: the receiver announces "8BITMIME". STARTTLS is
  // missing because this script is plain.
  EXPECT_TRUE(c->Extension("8bitmime"));
  EXPECT_FALSE(c->Extension("STARTTLS"));
  ASSERT_TRUE(c->AuthPlain("mailer", "s3cret"));  // to 127.0.0.1 without TLS
  ASSERT_TRUE(c->Mail("ops@example.org"));
  ASSERT_TRUE(c->Rcpt("a@example.org"));
  ASSERT_TRUE(c->Data());
  // Split writes: the transparency rules hold across them.
  ASSERT_TRUE(c->Write("Subject: x\r\n\r\n.leading dot\n"));
  // The bare LF must go out as CRLF. The final CR may be half of a CRLF, so the client can't yet
  // tell whether it stands alone.
  ASSERT_TRUE(c->Write("bare\nline\r"));
  // The LF completes the CR of the previous write, giving one line end and not two. The dot now
  // starts a line and must be doubled, although its line began in this write.
  ASSERT_TRUE(c->Write("\n."));
  // That line holds only the dot. Sent undoubled, it would end the message here and "end" would be
  // read as a command.
  ASSERT_TRUE(c->Write("\nend"));
  // The text stops without a line end, so EndData has to supply the CRLF before the terminating
  // dot; the expected data closes with "end\r\n".
  ASSERT_TRUE(c->EndData());
  ASSERT_TRUE(c->Quit());
  EXPECT_FALSE(c->TLS());

  const Session s = rx->First();
  // The Base64 text is NUL, "mailer", NUL, "s3cret". BODY=8BITMIME and SMTPUTF8 appear because the
  // EHLO answer offered both.
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "EHLO localhost",
                         "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=",
                         "MAIL FROM:<ops@example.org> BODY=8BITMIME SMTPUTF8",
                         "RCPT TO:<a@example.org>",
                         "DATA",
                         "QUIT",
                     }));
  // data keeps the doubled dots as they were sent; message has one leading dot taken off each such
  // line.
  EXPECT_EQ(s.data, "Subject: x\r\n\r\n..leading dot\r\nbare\r\nline\r\n..\r\nend\r\n");
  EXPECT_EQ(s.message, "Subject: x\r\n\r\n.leading dot\r\nbare\r\nline\r\n.\r\nend\r\n");
}

// A bare CR would let a body end the data early for a server that takes it for a line end.
TEST_F(SMTPTest, ABareCarriageReturnEndsALine) {
  auto rx = receiver(Script{});
  auto c = open(*rx, local());
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  ASSERT_TRUE(c->Mail("ops@example.org"));
  ASSERT_TRUE(c->Rcpt("a@example.org"));
  ASSERT_TRUE(c->Data());
  // Traced: the CR after "one" becomes CRLF, so the dot starts a line and is doubled. "\r\r\n" is
  // a bare CR and then a CRLF, which makes two line ends and an empty line. The last CR already
  // ends "two", so EndData adds no further line end.
  ASSERT_TRUE(c->Write("one\r.\r\nMAIL FROM:<x@y>\r\r\ntwo\r"));
  ASSERT_TRUE(c->EndData());
  ASSERT_TRUE(c->Quit());
  const Session s = rx->First();
  EXPECT_EQ(s.data, "one\r\n..\r\nMAIL FROM:<x@y>\r\n\r\ntwo\r\n");
  EXPECT_EQ(s.message, "one\r\n.\r\nMAIL FROM:<x@y>\r\n\r\ntwo\r\n");
}

TEST_F(SMTPTest, HeloWhenEhloIsRefused) {
  Script script;
  script.refuse_ehlo = true;
  auto rx = receiver(std::move(script));
  auto c = open(*rx, local());
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  // A HELO answer lists no extensions, so nothing counts as offered, whatever the script's
  // extensions say.
  EXPECT_FALSE(c->Extension("8BITMIME"));
  ASSERT_TRUE(c->Mail("ops@example.org"));  // no BODY= without the extension
  // The client refuses by itself: the recorded lines go from MAIL to QUIT with no AUTH between
  // them.
  Status auth = c->AuthPlain("mailer", "s3cret");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().text(), "the server does not offer AUTH");
  ASSERT_TRUE(c->Quit());
  EXPECT_EQ(rx->First().lines, (std::vector<std::string>{"EHLO localhost", "HELO localhost",
                                                         "MAIL FROM:<ops@example.org>", "QUIT"}));
}

TEST_F(SMTPTest, RefusalsCarryTheReply) {
  Script script;
  // Keys are prefixes of the command line, so b@ is refused while a@ gets the usual 250. In the
  // error text the code stands once, in front, and the further reply lines follow after "\n"
  // without it.
  script.replies["RCPT TO:<b@"] = "550-5.1.1 no such user\r\n550 5.1.1 try another";
  script.replies["MAIL FROM:<bounce@"] = "553 5.7.1 sender not allowed";
  auto rx = receiver(std::move(script));
  auto c = open(*rx, local());
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  Status mail = c->Mail("bounce@example.org");
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error().text(), "553 5.7.1 sender not allowed");
  // A refused MAIL leaves the conversation usable; the next sender is accepted on the same
  // connection.
  ASSERT_TRUE(c->Mail("ops@example.org"));
  ASSERT_TRUE(c->Rcpt("a@example.org"));
  Status rcpt = c->Rcpt("b@example.org");
  ASSERT_FALSE(rcpt);
  EXPECT_EQ(rcpt.error().text(), "550 5.1.1 no such user\n5.1.1 try another");
  Status auth = c->AuthPlain("mailer", "wrong");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().text(), "535 5.7.8 credentials invalid");
}

// Only a complete 220 reply passes as a greeting. Even "250 hello", a success code elsewhere, is
// returned as an error with its own text.
TEST_F(SMTPTest, GreetingsThatAreNotSMTP) {
  struct {
    const char* greeting;
    const char* want;
  } cases[] = {
      {"554 5.3.2 no service for you", "554 5.3.2 no service for you"},
      {"HTTP/1.1 400 Bad Request", "not an SMTP reply: \"HTTP/1.1 400 Bad Request\""},
      {"220-first", "i/o timeout"},  // then nothing: the reply never ends
      {"250 hello", "250 hello"},
  };
  for (const auto& tc : cases) {
    Script script;
    script.greeting = tc.greeting;
    script.replies[""] = "";  // and then silence
    auto rx = receiver(std::move(script));
    Options o = local();
    // Only "220-first" waits this out: the hyphen promises another line that never comes. The
    // other greetings fail as soon as they are read.
    o.deadline = std::chrono::steady_clock::now() + 300ms;
    {
      auto c = open(*rx, o);
      Status st = c->Greeting();
      ASSERT_FALSE(st) << tc.greeting;
      EXPECT_EQ(st.error().text(), tc.want);
    }
  }
}

TEST_F(SMTPTest, CommandLinesWithCRorLFAreNotSent) {
  auto rx = receiver(Script{});
  auto c = open(*rx, local());
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  // CRLF, a lone LF and a trailing CR are each refused, since any of them could start a second
  // command. The recorded lines show that no part of such a command was sent, and Quit still
  // works.
  for (const char* from : {"a@b\r\nRCPT TO:<x@y>", "a@b\nDATA", "a@b\r"}) {
    Status st = c->Mail(from);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "a command line must not hold CR or LF");
  }
  ASSERT_TRUE(c->Quit());
  EXPECT_EQ(rx->First().lines, (std::vector<std::string>{"EHLO localhost", "QUIT"}));
}

TEST_F(SMTPTest, PlainCredentialsOnlyOverTLSOrToLocalhost) {
  EXPECT_TRUE(IsLocalhost("localhost"));
  EXPECT_TRUE(IsLocalhost("127.0.0.1"));
  EXPECT_TRUE(IsLocalhost("::1"));
  // The match is on exact spellings: another loopback address, upper case or brackets around the
  // IPv6 address do not count.
  EXPECT_FALSE(IsLocalhost("127.0.0.2"));
  EXPECT_FALSE(IsLocalhost("LOCALHOST"));
  EXPECT_FALSE(IsLocalhost("[::1]"));

  // This receiver does offer AUTH PLAIN, so the refusal comes from the host rule alone, and no
  // AUTH line is recorded.
  auto rx = receiver(Script{}, "127.0.0.2");
  auto c = open(*rx, local("127.0.0.2"));
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  Status st = c->AuthPlain("mailer", "s3cret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unencrypted connection");
  ASSERT_TRUE(c->Quit());
  EXPECT_EQ(rx->First().lines, (std::vector<std::string>{"EHLO localhost", "QUIT"}));
}

TEST_F(SMTPTest, StartTLSVerifiesAndGreetsAgain) {
  Script script;
  script.security = Security::kStartTLS;
  auto rx = receiver(std::move(script), "127.0.0.2");
  auto c = open(*rx, local("127.0.0.2"));
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  ASSERT_TRUE(c->Extension("STARTTLS"));
  // The leaf names 127.0.0.1, ::1 and localhost, not 127.0.0.2.
  Status wrong_name = c->StartTLS();
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().text(), "tls: certificate verify failed: IP address mismatch");

  Script again;
  again.security = Security::kStartTLS;
  auto rx2 = receiver(std::move(again));
  auto c2 = open(*rx2, local("localhost"), false, "127.0.0.1");
  ASSERT_TRUE(c2->Greeting());
  ASSERT_TRUE(c2->Hello("localhost"));
  ASSERT_TRUE(c2->StartTLS());
  EXPECT_TRUE(c2->TLS());
  EXPECT_FALSE(c2->Extension("STARTTLS"));  // the extensions of the EHLO after the upgrade
  EXPECT_TRUE(c2->Extension("AUTH"));
  ASSERT_TRUE(c2->AuthPlain("mailer", "s3cret"));
  ASSERT_TRUE(c2->Quit());
  const Session s = rx2->First();
  EXPECT_TRUE(s.tls);
  // The second EHLO is sent by StartTLS itself, as the test calls Hello only once.
  EXPECT_EQ(s.lines, (std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost",
                                               "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=", "QUIT"}));
}

TEST_F(SMTPTest, UntrustedCertificateUnlessVerificationIsOff) {
  Result<testpki::PKI> self = testpki::MakeSelfSigned();
  ASSERT_TRUE(self);
  for (const bool skip : {false, true}) {
    Script script;
    script.security = Security::kImplicitTLS;
    script.pki = *self;
    auto rx = receiver(std::move(script));
    Options o = local();
    o.insecure_skip_verify = skip;
    // Client::Open is called directly because open() aborts on failure. With TLS from the first
    // byte the handshake runs inside Open, so a bad certificate shows up here and not at Greeting.
    Result<std::unique_ptr<Client>> c = Client::Open(dial(*rx, o.host), o, true);
    if (!skip) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text(), "tls: certificate verify failed: self-signed certificate");
      continue;
    }
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Greeting());
    EXPECT_TRUE((*c)->TLS());
  }
}

TEST_F(SMTPTest, ImplicitTLSOverIPv6) {
  Script script;
  script.security = Security::kImplicitTLS;
  auto rx = receiver(std::move(script), "::1");
  auto c = open(*rx, local("::1"), true);
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  ASSERT_TRUE(c->Mail("ops@example.org"));
  ASSERT_TRUE(c->Quit());
  EXPECT_TRUE(rx->First().tls);
}

TEST_F(SMTPTest, RepliesSmuggledBeforeTheHandshakeAreRefused) {
  Script script;
  script.security = Security::kStartTLS;
  // The scripted reply replaces the handshake and puts a second reply behind the 220, still in
  // plain text. Kept in the client's buffer, that 250 would be taken as the answer to a later
  // command sent under TLS.
  script.replies["STARTTLS"] = "220 go ahead\r\n250 2.1.0 sender ok";
  auto rx = receiver(std::move(script));
  auto c = open(*rx, local());
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  Status st = c->StartTLS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the server sent more after its STARTTLS reply");
}

TEST_F(SMTPTest, ASilentServerIsGivenUpAtTheDeadline) {
  Script script;
  script.replies["MAIL"] = "";  // reads MAIL, then answers nothing more
  auto rx = receiver(std::move(script));
  Options o = local();
  o.deadline = std::chrono::steady_clock::now() + 2s;
  auto c = open(*rx, o);
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  const auto before = std::chrono::steady_clock::now();
  Status st = c->Mail("ops@example.org");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "i/o timeout");
  // Looser than the 2s deadline, to leave room for a slow machine while still catching a wait that
  // ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(SMTPTest, AStopEndsAWaitAtOnce) {
  Script script;
  script.replies["MAIL"] = "";
  auto rx = receiver(std::move(script));
  std::stop_source stop;
  Options o = local();
  // The deadline is far away, so only the stop can end the wait early; the error text tells the
  // two apart.
  o.deadline = std::chrono::steady_clock::now() + 60s;
  o.stop = stop.get_token();
  auto c = open(*rx, o);
  ASSERT_TRUE(c->Greeting());
  ASSERT_TRUE(c->Hello("localhost"));
  // The jthread is declared after stop and joins when the test ends, so the source it refers to
  // outlives it.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  Status st = c->Mail("ops@example.org");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace quillfern::smtp
