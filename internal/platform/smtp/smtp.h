// A small SMTP client over a connected socket, in plain TCP, TLS from the first byte or TLS
// after STARTTLS (OpenSSL). The caller runs the conversation step by step, so that it knows
// which step failed and what the server answered to it. Every read and write ends at the
// client's deadline or at once when its stop token is stopped, so a server that stops
// answering cannot hold the caller.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::smtp {

// The names PLAIN credentials may go to over a connection without TLS.
bool IsLocalhost(std::string_view host);

struct Options {
  // The server's name as the caller dialled it: the TLS server name (sent as SNI unless it is
  // an IP address, and what the certificate must name) and the name PLAIN judges locality by.
  std::string host;
  // Switches verification of the server's certificate off, for implicit TLS and STARTTLS.
  bool insecure_skip_verify = false;
  // The end of the whole conversation; every read and write fails with "i/o timeout" after it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Ends whatever is under way with "operation was canceled".
  std::stop_token stop;
};

// One conversation. The steps follow RFC 5321 in the order a sender takes them: Greeting, Hello,
// then optionally StartTLS and AuthPlain, Mail, Rcpt for each recipient, Data, Write, EndData,
// Quit. A refusal fails with the server's reply as "%03d %s" (lines joined by "\n"). Not
// thread-safe; the socket is closed when the client goes.
class Client {
 public:
  // Takes over fd, a connected stream socket. With tls the TLS handshake runs at once and must
  // end by handshake_by as well as by the deadline; it fails with OpenSSL's reason ("certificate
  // verify failed: self-signed certificate").
  static Result<std::unique_ptr<Client>> Open(int fd, Options opts, bool tls,
                                              std::chrono::steady_clock::time_point handshake_by =
                                                  std::chrono::steady_clock::time_point::max());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the server's greeting; anything but a 220 reply fails.
  Status Greeting();
  // EHLO with name, and HELO with name when the server refuses EHLO; the extensions of an EHLO
  // answer are kept for Extension. Fails with "EHLO: %s" when EHLO got no answer, and with
  // "HELO: %s" when HELO failed.
  Status Hello(std::string_view name);
  // Whether the last EHLO answer announced ext (letter case ignored).
  bool Extension(std::string_view ext) const;
  // STARTTLS, the handshake (as in Open) and EHLO again with the name of the last Hello.
  // Fails when the server sent anything after its go-ahead before the handshake.
  Status StartTLS();
  // AUTH PLAIN with an empty authorisation identity. Only over TLS or to a host of IsLocalhost;
  // otherwise "unencrypted connection" and nothing is sent. "the server does not offer AUTH"
  // when the last EHLO did not announce it.
  Status AuthPlain(std::string_view user, std::string_view password);
  // MAIL FROM:<from>, with BODY=8BITMIME and SMTPUTF8 when the server announced them.
  Status Mail(std::string_view from);
  // RCPT TO:<to>.
  Status Rcpt(std::string_view to);
  // DATA; the server must answer 354.
  Status Data();
  // Message bytes after Data, with the data transparency rules: a line that begins with "."
  // gets a second "."; a line feed without a carriage return before it, and a carriage return
  // without a line feed after it, are sent as CRLF.
  Status Write(std::string_view bytes);
  // Ends the message (a line break when it did not end with one, then "."), and reads the
  // server's verdict.
  Status EndData();
  // QUIT, and the reply.
  Status Quit();

  // Whether the connection is encrypted now.
  bool TLS() const;

  class Conn;

 private:
  Client(std::unique_ptr<Conn> conn, Options opts);
  // One command line; a line holding CR or LF fails before anything is sent.
  Status send(std::string_view line);
  struct Reply {
    int code = 0;
    std::string text;  // the lines' texts joined by "\n"
  };
  Result<Reply> read();
  // The reply as an error: "%03d %s".
  static Error refusal(const Reply& r);
  // send, then read; a reply whose code is not want (or, for want 25, not 250 or 251) fails.
  Status command(std::string_view line, int want);
  Status expect(int want);
  Status ehlo(std::string_view name);

  std::unique_ptr<Conn> conn_;
  Options opts_;
  std::string hello_name_;
  std::map<std::string, std::string> ext_;  // upper-cased keyword to its parameters
  // The state of the data transparency rules across Write calls.
  bool at_line_start_ = true;
  bool after_cr_ = false;
};

}  // namespace quillfern::smtp
