/*
 * Checks the text of the page's security policy, in which the backend port opens one address for
 * connections, and the place where the policy's meta tag is put into a page.
 */
#include "content_security_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(ContentSecurityPolicyTest, AllowsConnectionsToTheBackendPortOnly) {
  EXPECT_EQ(content_security_policy(40123),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src http://127.0.0.1:40123; object-src 'none'; "
            "frame-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST(ContentSecurityPolicyTest, ThePolicyComesBeforeEverythingThePageBrings) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           content_security_policy(8765) + "\">";
  struct Case {
    std::string page;
    std::string expected;
  };
  // The tag goes right after <head>, else after <html>, else after the doctype, else in front of
  // everything. Upper case and attributes do not matter, but an unclosed <head is no tag. A
  // browser applies a meta policy only to what follows it, so a script placed earlier would run
  // without it.
  const std::vector<Case> cases = {
      {"<!doctype html><html><head><script src=/a.js></script></head></html>",
       "<!doctype html><html><head>" + meta + "<script src=/a.js></script></head></html>"},
      {"<HTML lang=en><HEAD data-x='1'><title>t</title>",
       "<HTML lang=en><HEAD data-x='1'>" + meta + "<title>t</title>"},
      // <header> is not <head>.
      {"<html><body><header>x</header></body></html>",
       "<html>" + meta + "<body><header>x</header></body></html>"},
      {"<!DOCTYPE html>\n<script>x()</script>",
       "<!DOCTYPE html>" + meta + "\n<script>x()</script>"},
      {"<script>x()</script>", meta + "<script>x()</script>"},
      {"<head", meta + "<head"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_content_security_policy(c.page, 8765), c.expected) << c.page;
  }
}

}  // namespace
}  // namespace tavrin
