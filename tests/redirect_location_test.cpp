#include "client/redirect_location.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* location;
  std::string host;
  std::string path;
  std::string address;
};

TEST(RedirectLocationTest, ResolvesAgainstTheRequestItAnswered) {
  RequestTarget from{"unix", "/jobs/run?x=1", "http://unix/jobs/run?x=1"};
  for (const Case& c : std::vector<Case>{
           {"/", "unix", "/", "http://unix/"},
           {"/other?q=2", "unix", "/other?q=2", "http://unix/other?q=2"},
           {"next", "unix", "/jobs/next", "http://unix/jobs/next"},
           {"?y=2", "unix", "/jobs/run?y=2", "http://unix/jobs/run?y=2"},
           {"http://unix", "unix", "/", "http://unix/"},
           {"HTTP://elsewhere/a#frag", "elsewhere", "/a", "http://elsewhere/a"},
           {"//elsewhere?z", "elsewhere", "/?z", "http://elsewhere/?z"},
           {"#only-fragment", "unix", "/jobs/run?x=1", "http://unix/jobs/run?x=1"},
       }) {
    auto to = ResolveRedirect(from, c.location);
    ASSERT_TRUE(to.ok()) << c.location << ": " << to.error;
    EXPECT_EQ(to.value->host, c.host) << c.location;
    EXPECT_EQ(to.value->path, c.path) << c.location;
    EXPECT_EQ(to.value->address, c.address) << c.location;
  }
}

TEST(RedirectLocationTest, RefusesWhatItCannotFollow) {
  for (const char* location : {"https://unix/", "ftp://x/", "http:///path", "http:nohost", "/a b", "/a\r\nX-Evil: 1",
                               "//", "\x7f"}) {
    auto to = ResolveRedirect({}, location);
    EXPECT_FALSE(to.ok()) << location;
    EXPECT_FALSE(to.error.empty()) << location;
  }
}

}  // namespace
