/*
 * Checks ParseAddress against two tables: texts that must parse, with the display name and address
 * they must give, and texts that must be refused, with the exact reason. Each row is independent
 * of the others, and the loops print the input on failure so that the row can be found.
 */
#include "internal/platform/smtp/address.h"

#include <gtest/gtest.h>

namespace quillfern::smtp {
namespace {

// The rows fix what is stripped and what stays. Quotes and backslashes go from a display name, so
// "a \"b\"" in quotes gives a "b", but a quoted local part keeps its quotes. Blanks around the @
// vanish, while those inside a display name remain.
TEST(ParseAddress, Mailboxes) {
  struct {
    const char* in;
    const char* name;
    const char* address;
  } cases[] = {
      {"ops@example.org", "", "ops@example.org"},
      {"Ops <ops@example.org>", "Ops", "ops@example.org"},
      {"Ops Team<ops@example.org>", "Ops Team", "ops@example.org"},
      {"\"Ops, West\" <ops@example.org>", "Ops, West", "ops@example.org"},
      {"\"a \\\"b\\\"\" <ops@example.org>", "a \"b\"", "ops@example.org"},
      {"<ops@example.org>", "", "ops@example.org"},
      {"J. R. Ops <ops@example.org>", "J. R. Ops", "ops@example.org"},
      {"first.last+tag@sub.example.org", "", "first.last+tag@sub.example.org"},
      {"\"john doe\"@example.org", "", "\"john doe\"@example.org"},
      {"ops@[192.0.2.1]", "", "ops@[192.0.2.1]"},
      {"ops @ example.org", "", "ops@example.org"},
      {"ops@example.org (the ops team)", "", "ops@example.org"},
      {"Ops (on call) <ops@example.org>", "Ops", "ops@example.org"},
      {"Jörg <jörg@bücher.example>", "Jörg", "jörg@bücher.example"},
      {"\t Ops\t<ops@example.org> ", "Ops", "ops@example.org"},
  };
  for (const auto& c : cases) {
    Result<Address> a = ParseAddress(c.in);
    // This must be ASSERT, as the next lines dereference a. The message is only evaluated on
    // failure, so a.error() is not called on a success.
    ASSERT_TRUE(a) << c.in << ": " << a.error().text();
    EXPECT_EQ(a->name, c.name) << c.in;
    EXPECT_EQ(a->address, c.address) << c.in;
  }
}

// Reasons are compared whole, so rewording one in the parser fails here. The rows with CR LF
// matter most to callers: text after a line break must not pass as part of a mailbox.
TEST(ParseAddress, Refusals) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "no address"},
      {"   ", "no address"},
      {"ops", "missing @ in the address"},
      {"ops@", "the address has no domain"},
      {"@example.org", "the address has no local part"},
      {"ops@example.org, dev@example.org",
       "more than one address, or a display name without angle brackets"},
      {"Ops ops@example.org", "missing @ in the address"},
      {"Ops <ops@example.org", "missing > after the address"},
      {"Ops <ops@example.org> x", "more than one address"},
      {"Ops <ops>", "missing @ in the address"},
      {"\"Ops <ops@example.org>", "unclosed quoted string"},
      {"ops@example.org (note", "unclosed comment"},
      {"ops@[192.0.2.1", "the domain literal is not closed by ]"},
      {"ops@example.org\r\nBcc: all@example.org",
       "more than one address, or a display name without angle brackets"},
      {"Ops\r\n <ops@example.org>", "no address in angle brackets after the display name"},
      {"Ops: ops@example.org;", "missing @ in the address"},
      {"ops@exa\xffmple.org", "the address is not valid UTF-8"},
      {"ops..x@example.org", "missing @ in the address"},
  };
  for (const auto& c : cases) {
    Result<Address> a = ParseAddress(c.in);
    ASSERT_FALSE(a) << c.in;
    // Quote is used because some inputs hold line breaks or a byte that is not UTF-8.
    EXPECT_EQ(a.error().text(), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace quillfern::smtp
