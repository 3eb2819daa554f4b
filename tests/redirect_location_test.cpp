// SPDX-License-Identifier: Apache-2.0
#include "client/redirect_location.h"

#include <gtest/gtest.h>

namespace {

// The expected path includes the query, since both go into the request target together; a fragment
// does not appear in it.
struct Case {
  std::string location;
  std::string host;
  std::string path;
};

void ExpectResolved(const RequestTarget& from, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto to = ResolveRedirect(from, c.location);
    // A failed assertion leaves this function, so the value is not read when there is none. The
    // remaining cases of the list are then skipped.
    ASSERT_TRUE(to.ok()) << c.location << ": " << to.error;
    EXPECT_EQ(to.value->host, c.host) << c.location;
    EXPECT_EQ(to.value->path, c.path) << c.location;
    // The address has to agree with the two parts checked above, so it is built from them and not
    // listed in each case.
    EXPECT_EQ(to.value->address, "http://" + c.host + c.path) << c.location;
  }
}

TEST(RedirectLocationTest, ResolvesAgainstTheRequestItAnswered) {
  // A relative name replaces the last path segment, so "next" turns /jobs/run into /jobs/next. A
  // bare query keeps the path and replaces the query, and a bare fragment keeps both. The scheme
  // is matched without regard to case, and a location with a host but no path gets "/", also in
  // front of a query.
  ExpectResolved({"unix", "/jobs/run?x=1", "http://unix/jobs/run?x=1"},
                 {
                     {"/", "unix", "/"},
                     {"/other?q=2", "unix", "/other?q=2"},
                     {"next", "unix", "/jobs/next"},
                     {"?y=2", "unix", "/jobs/run?y=2"},
                     {"http://unix", "unix", "/"},
                     {"HTTP://elsewhere/a#frag", "elsewhere", "/a"},
                     {"//elsewhere?z", "elsewhere", "/?z"},
                     {"#only-fragment", "unix", "/jobs/run?x=1"},
                 });
}

// The examples of RFC 3986, section 5.4, from the base http://unix/a/b/c/d;p?q
// (there http://a/b/c/d;p?q). "g:h" and "http:g" are refused further down.
TEST(RedirectLocationTest, ResolvesReferencesAsTheUriStandardDoes) {
  // The reference is joined to the base path up to its last slash before dot segments are removed:
  // "../g" becomes /a/b/c/../g and then /a/b/g. Further ".." at the root are dropped, so
  // "../../../../g" gives /g. Dots in a query are plain text and stay, as in "g?y/../x".
  ExpectResolved({"unix", "/a/b/c/d;p?q", "http://unix/a/b/c/d;p?q"},
                 {
                     // normal examples
                     {"g", "unix", "/a/b/c/g"},
                     {"./g", "unix", "/a/b/c/g"},
                     {"g/", "unix", "/a/b/c/g/"},
                     {"/g", "unix", "/g"},
                     {"//g", "g", "/"},
                     {"?y", "unix", "/a/b/c/d;p?y"},
                     {"g?y", "unix", "/a/b/c/g?y"},
                     {"#s", "unix", "/a/b/c/d;p?q"},
                     {"g#s", "unix", "/a/b/c/g"},
                     {"g?y#s", "unix", "/a/b/c/g?y"},
                     {";x", "unix", "/a/b/c/;x"},
                     {"g;x", "unix", "/a/b/c/g;x"},
                     {"g;x?y#s", "unix", "/a/b/c/g;x?y"},
                     {"", "unix", "/a/b/c/d;p?q"},
                     {".", "unix", "/a/b/c/"},
                     {"./", "unix", "/a/b/c/"},
                     {"..", "unix", "/a/b/"},
                     {"../", "unix", "/a/b/"},
                     {"../g", "unix", "/a/b/g"},
                     {"../..", "unix", "/a/"},
                     {"../../", "unix", "/a/"},
                     {"../../g", "unix", "/a/g"},
                     // abnormal examples
                     {"../../../g", "unix", "/g"},
                     {"../../../../g", "unix", "/g"},
                     {"/./g", "unix", "/g"},
                     {"/../g", "unix", "/g"},
                     {"g.", "unix", "/a/b/c/g."},
                     {".g", "unix", "/a/b/c/.g"},
                     {"g..", "unix", "/a/b/c/g.."},
                     {"..g", "unix", "/a/b/c/..g"},
                     {"./../g", "unix", "/a/b/g"},
                     {"./g/.", "unix", "/a/b/c/g/"},
                     {"g/./h", "unix", "/a/b/c/g/h"},
                     {"g/../h", "unix", "/a/b/c/h"},
                     {"g;x=1/./y", "unix", "/a/b/c/g;x=1/y"},
                     {"g;x=1/../y", "unix", "/a/b/c/y"},
                     {"g?y/./x", "unix", "/a/b/c/g?y/./x"},
                     {"g?y/../x", "unix", "/a/b/c/g?y/../x"},
                     {"g#s/./x", "unix", "/a/b/c/g"},
                     {"g#s/../x", "unix", "/a/b/c/g"},
                     // dot segments in absolute and network-path locations
                     {"http://unix/x/../../y/./z", "unix", "/y/z"},
                     {"//other/x/..", "other", "/"},
                 });
}

// Userinfo never reaches the Host header: the location is followed without it.
TEST(RedirectLocationTest, DropsUserinfoFromTheHost) {
  // The host starts after the last @, so "//a@b@c" leads to c, and an empty userinfo is dropped as
  // well. A port belongs to the host and is kept.
  ExpectResolved({}, {
                         {"//user:pw@other/p", "other", "/p"},
                         {"http://user@unix:8080/x", "unix:8080", "/x"},
                         {"//a@b@c/p?q", "c", "/p?q"},
                         {"//@unix", "unix", "/"},
                     });
}

// Bytes that may not stand in a request target are percent-encoded; escapes
// and the characters the URI syntax allows stay as they are.
TEST(RedirectLocationTest, EncodesBytesThatMayNotStandInARequestTarget) {
  // The empty braces stand for a default target, whose host is "unix", as the rows without a host
  // show. A percent sign stays only before two hex digits: "%2f" is kept with its letter case,
  // while "%zz" becomes "%25zz". Square brackets are encoded in path and query but kept in a host,
  // where they enclose an IPv6 address. The last call guards against encoding twice, which would
  // turn %C3 into %25C3.
  ExpectResolved({}, {
                         {"/caf\xc3\xa9?q=\xff", "unix", "/caf%C3%A9?q=%FF"},
                         {"/\"<>\\^`{|}", "unix", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
                         {"/[x]?[y]", "unix", "/%5Bx%5D?%5By%5D"},
                         {"/a%20b%2f?c=%C3%a9", "unix", "/a%20b%2f?c=%C3%a9"},
                         {"/100%?%zz%4", "unix", "/100%25?%25zz%254"},
                         {"/p;a=1,b!$&'()*+@:/-._~?q=/?:@", "unix", "/p;a=1,b!$&'()*+@:/-._~?q=/?:@"},
                         {"//h\xc3\xb6st/", "h%C3%B6st", "/"},
                         {"//[::1]:80/", "[::1]:80", "/"},
                         {"caf\xc3\xa9/../x", "unix", "/x"},
                     });
  // An encoded target resolves to itself.
  ExpectResolved({"unix", "/caf%C3%A9/x", "http://unix/caf%C3%A9/x"}, {{"", "unix", "/caf%C3%A9/x"}});
}

TEST(RedirectLocationTest, RefusesWhatItCannotFollow) {
  struct Refusal {
    std::string location;
    std::string error;
  };
  // Blanks and control bytes are refused and not encoded; a CR LF copied into the request would
  // end its line and begin a header of its own. A host that is empty once the userinfo is gone
  // counts as missing. "http:" without two slashes is invalid, even though RFC 3986 lets a lenient
  // parser read it as relative. The row with a NUL gives its length, or the string would end at
  // "/a".
  for (const Refusal& r : std::vector<Refusal>{
           {"https://unix/", "unsupported protocol scheme \"https\" in redirect"},
           {"ftp://x/", "unsupported protocol scheme \"ftp\" in redirect"},
           {"g:h", "unsupported protocol scheme \"g\" in redirect"},
           {"http:///path", "no host in redirect location"},
           {"//", "no host in redirect location"},
           {"//user:pw@/p", "no host in redirect location"},
           {"http:nohost", "invalid redirect location"},
           {"http:g", "invalid redirect location"},
           {"/a b", "invalid redirect location"},
           {"/a\r\nX-Evil: 1", "invalid redirect location"},
           {"/a\tb", "invalid redirect location"},
           {std::string("/a\0b", 4), "invalid redirect location"},
           {"\x7f", "invalid redirect location"},
       }) {
    // The default target is enough here, since each of these locations is refused for what it
    // contains itself.
    auto to = ResolveRedirect({}, r.location);
    EXPECT_FALSE(to.ok()) << r.location;
    EXPECT_EQ(to.error, r.error) << r.location;
  }
}

}  // namespace
