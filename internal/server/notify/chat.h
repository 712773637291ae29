// The chat channel types: Slack, Microsoft Teams (through a Teams workflow) and Discord, each
// posting one JSON document per message to the service's incoming-webhook address through the
// shared verifying client. The address is the channel's credential: a secret field, and never
// part of an error or a description. The types are stateless: Send runs on every worker and
// request thread at once.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"

namespace quillfern::notify {

// text when it is at most n bytes, else its first n - 1 bytes and "…". The count is in bytes,
// so a cut can fall inside a character; the JSON writer then writes the broken bytes as U+FFFD.
std::string truncate(std::string_view text, size_t n);
// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;", in one pass (Slack's mrkdwn escapes).
std::string escapeSlack(std::string_view text);

// The payloads, compact JSON with every object's keys in ascending byte order. user and icon
// are left out when empty. Fail only on an encoding fault of the writer.
quillfern::Result<std::string> slackPayload(const Message& m, std::string_view username,
                                            std::string_view icon_emoji);
quillfern::Result<std::string> teamsPayload(const Message& m);
quillfern::Result<std::string> discordPayload(const Message& m, std::string_view username);

// What the three types share: the service's name in errors, the validation texts and the way
// an answer is judged; each type adds its identity, fields, payload and limit.
class ChatType : public Notifier, public Fielder, public RateLimited {
 public:
  // Posts the payload to webhook_url as stored. Fails without a result before an answer
  // ("could not build the request: %w", "could not reach %s: %w"); an answer of 400 or above
  // fails with its result: "%s answered %s: %s" (the status line and the first line of the
  // body), or the type's own text for 429.
  Status Send(std::stop_token stop, const Config& cfg, const Message& msg,
              Result& result) const override;
  // webhook_url trimmed: present, an https URL with a host, and what the type adds.
  Status Validate(const Config& cfg) const override;

 protected:
  // "Slack", "Microsoft Teams", "Discord".
  virtual std::string_view service() const = 0;
  virtual std::string_view missingText() const = 0;
  virtual std::string_view malformedText() const = 0;
  // Further refusals of an https address with a host; its host is given in lower case.
  virtual Status validateHost(std::string_view /*host*/) const { return {}; }
  virtual quillfern::Result<std::string> payload(const Config& cfg, const Message& m) const = 0;
  // The error of a 429 answer; the generic "answered" text when empty.
  virtual std::string tooManyRequests(std::string_view /*retry_after*/) const { return ""; }
};

// Type "slack": 1 send per "1s".
class Slack : public ChatType {
 public:
  std::string Describe(const Config& cfg) const override;
  std::string Label() const override { return "Slack"; }
  std::string Type() const override { return "slack"; }
  std::vector<Field> Fields() const override;
  Limit RateLimit() const override { return {1, "1s"}; }

 protected:
  std::string_view service() const override { return "Slack"; }
  std::string_view missingText() const override {
    return "a Slack channel needs an incoming webhook URL";
  }
  std::string_view malformedText() const override {
    return "that does not look like a Slack incoming webhook URL";
  }
  quillfern::Result<std::string> payload(const Config& cfg, const Message& m) const override;
};

// Type "teams": 4 sends per "1s". Refuses the addresses of the retired Office 365 connectors,
// which cannot render the card.
class Teams : public ChatType {
 public:
  std::string Describe(const Config& cfg) const override;
  std::string Label() const override { return "Microsoft Teams"; }
  std::string Type() const override { return "teams"; }
  std::vector<Field> Fields() const override;
  Limit RateLimit() const override { return {4, "1s"}; }

 protected:
  std::string_view service() const override { return "Microsoft Teams"; }
  std::string_view missingText() const override {
    return "a Microsoft Teams channel needs a workflow URL";
  }
  std::string_view malformedText() const override {
    return "that does not look like a Teams workflow URL";
  }
  Status validateHost(std::string_view host) const override;
  quillfern::Result<std::string> payload(const Config& cfg, const Message& m) const override;
  std::string tooManyRequests(std::string_view retry_after) const override;
};

// Type "discord": 5 sends per "2s".
class Discord : public ChatType {
 public:
  std::string Describe(const Config& cfg) const override;
  std::string Label() const override { return "Discord"; }
  std::string Type() const override { return "discord"; }
  std::vector<Field> Fields() const override;
  Limit RateLimit() const override { return {5, "2s"}; }

 protected:
  std::string_view service() const override { return "Discord"; }
  std::string_view missingText() const override { return "a Discord channel needs a webhook URL"; }
  std::string_view malformedText() const override {
    return "that does not look like a Discord webhook URL";
  }
  quillfern::Result<std::string> payload(const Config& cfg, const Message& m) const override;
  std::string tooManyRequests(std::string_view retry_after) const override;
};

}  // namespace quillfern::notify
