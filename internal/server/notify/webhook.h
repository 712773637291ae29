// The generic webhook channel type: each notification as the Message JSON, sent with the method
// and header lines the users chose (one header's value kept as a secret) to an HTTP or HTTPS
// address of their own, often on an internal network, through the shared clients.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"

namespace quillfern::notify {

// Header lines "Name: value", one per line, names and values trimmed; empty lines are skipped
// and a later line with exactly the same name replaces the earlier value. The pairs come in the
// order their names first appeared. Fails at the first bad line with "header line %d is not
// \"Name: value\": %q" or "header line %d has no name" (lines counted from 1, empty ones too).
quillfern::Result<std::vector<std::pair<std::string, std::string>>> parseHeaders(
    std::string_view text);

// Type "webhook". Not rate limited. Stateless: Send runs on every worker and request thread at
// once.
class Webhook : public Notifier, public Fielder {
 public:
  // Scheme, host with port, and path of the address; the stored text when it has no host.
  std::string Describe(const Config& cfg) const override;
  std::string Label() const override { return "Webhook"; }
  // Sends msg's JSON with the configured method ("POST" when empty) to the configured url as
  // stored. Fails without a result before an answer ("could not build the request: %w", the
  // header lines' error, "could not reach it: %w"); an answer of 400 or above fails with its
  // result: "it answered %s: %s", the status line and the first line of its body.
  Status Send(std::stop_token stop, const Config& cfg, const Message& msg,
              Result& result) const override;
  std::string Type() const override { return "webhook"; }
  // An http or https address with a host, and header lines that parse.
  Status Validate(const Config& cfg) const override;
  std::vector<Field> Fields() const override;
};

}  // namespace quillfern::notify
