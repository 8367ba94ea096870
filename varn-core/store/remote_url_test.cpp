#include "varn-core/store/remote_url.hpp"

#include <gtest/gtest.h>

namespace varn::core {
namespace {

TEST(CanonicalRemoteUrl, Forms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"HTTPS://Relay.Example.COM/Path/Repo/", "https://relay.example.com/Path/Repo"},
      {"  https://h.example///  \n", "https://h.example"},
      // A password is never kept; the user name is.
      {"https://User:PW@Host:8443/X", "https://user@host:8443/X"},
      {"https://:PW@Host/X", "https://@host/X"},
      {"https://User@Host/a@b", "https://user@host/a@b"},
      {"FILE:///Srv/Repo", "file:///Srv/Repo"},
      {"Relay.Example/Some/PATH", "relay.example/some/path"},
      {"HTTPS://", "https:"},
      {"///", ""},
      {"https://Host?Q=UPPER", "https://host?q=upper"},
      {"https://Host/p?Q=UPPER", "https://host/p?Q=UPPER"},
      {"", ""},
      // White space bared by a trailing "/" goes too, so the form is its own canonical form.
      {"https://h.example/ /", "https://h.example"},
      {"Relay.Example\xc2\xa0/", "relay.example"},
      {"x\xff /", "x\xff "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_remote_url(c.in), c.out) << c.in;
    EXPECT_EQ(canonical_remote_url(c.out), c.out) << c.out;
  }
}

}  // namespace
}  // namespace varn::core
