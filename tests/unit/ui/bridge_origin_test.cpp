// Which pages may call the bridge.
#include "ui/bridge_origin.h"

#include <gtest/gtest.h>

namespace {

using tessaly::ui::BridgeOriginPolicy;
using tessaly::ui::OriginOf;

// An origin is scheme, host and port in lower case. Default ports 80 and 443 are dropped, user
// info before @ is removed, and IPv6 brackets are kept. An address with no network host, such as
// about:, data:, file:, blob: or javascript:, gives an empty string.
TEST(OriginOf, SchemeHostAndPortOnlyInLowerCaseWithoutDefaultPorts) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"tessaly://app/tessaly/web/20241205/index.html?lang=en", "tessaly://app"},
      {"TESSALY://APP/x", "tessaly://app"},
      {"http://127.0.0.1:8080/tessaly/web/20241205/index.html", "http://127.0.0.1:8080"},
      {"http://Example.com:80/a", "http://example.com"},
      {"https://example.com:443/a#frag", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://user:pw@example.com/", "http://example.com"},
      {"http://app@evil.example/", "http://evil.example"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"about:blank", ""},
      {"data:text/html,<p>x</p>", ""},
      {"file:///etc/passwd", ""},
      {"blob:http://example.com/uuid", ""},
      {"javascript:alert(1)", ""},
      {"", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OriginOf(c.url), c.origin);
  }
}

// Allows needs the origins of both the sending page and the page the view shows to be in the
// allowed set. An empty origin never matches, which is why nothing passes before Allow is called.
TEST(BridgeOriginPolicy, OnlyTheConfiguredFrontEndSendingAndShownIsAllowed) {
  BridgeOriginPolicy p;
  const std::string front = "tessaly://app/tessaly/web/20241205/index.html";
  EXPECT_FALSE(p.Allows(front, front)) << "nothing is allowed before the front end is known";
  p.Allow(front);
  // about:blank has an empty origin, so there is nothing to add.
  p.Allow("about:blank");  // adds nothing
  struct Case {
    const char* sender;
    const char* view;
    bool allowed;
  };
  const Case cases[] = {
      {"tessaly://app/tessaly/web/20241205/index.html", "tessaly://app/tessaly/web/20241205/index.html", true},
      {"tessaly://app/other.html#x", "tessaly://app/tessaly/web/20241205/index.html?lang=en", true},
      // Another page of the scheme's other hosts, or another site, is not the front end.
      {"tessaly://other/index.html", "tessaly://app/index.html", false},
      {"http://127.0.0.1:8080/evil.html", "tessaly://app/index.html", false},
      // The front end sending while the view already shows another page.
      {"tessaly://app/index.html", "http://127.0.0.1:8080/evil.html", false},
      {"about:blank", "about:blank", false},
      {"", "tessaly://app/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " in " + c.view);
    EXPECT_EQ(p.Allows(c.sender, c.view), c.allowed);
  }
  // Allowing a second origin admits every page of it, but port 8081 makes a different origin from
  // 8080.
  p.Allow("http://127.0.0.1:8080/debug.html");
  EXPECT_TRUE(p.Allows("http://127.0.0.1:8080/evil.html", "http://127.0.0.1:8080/x"));
  EXPECT_FALSE(p.Allows("http://127.0.0.1:8081/x", "http://127.0.0.1:8081/x"));
}

// The flag picks which address is named: false the sender, true the view. An address without an
// origin is reported without its query, and an empty one as "(none)".
TEST(BridgeOriginPolicy, TheRefusalNamesTheOriginThatWasNotAllowed) {
  EXPECT_EQ(BridgeOriginPolicy::RefusedOrigin("http://a.example/x?k=1", "tessaly://app/", false), "http://a.example");
  EXPECT_EQ(BridgeOriginPolicy::RefusedOrigin("tessaly://app/", "http://b.example:81/", true), "http://b.example:81");
  EXPECT_EQ(BridgeOriginPolicy::RefusedOrigin("about:blank?x", "tessaly://app/", false), "about:blank");
  EXPECT_EQ(BridgeOriginPolicy::RefusedOrigin("", "tessaly://app/", false), "(none)");
}

}  // namespace
