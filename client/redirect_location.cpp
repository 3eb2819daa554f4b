// SPDX-License-Identifier: Apache-2.0
#include "client/redirect_location.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

using R = Result<RequestTarget>;

// A Location split into the parts of a URI reference (RFC 3986, appendix B).
// The fragment is dropped: it never goes out in a request.
struct Reference {
  std::string_view scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute location, or empty for a reference.
std::string_view SchemeOf(std::string_view location) {
  auto colon = location.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  std::string_view scheme = location.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  if (!std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) return {};
  return scheme;
}

Reference Split(std::string_view location) {
  Reference ref;
  location = location.substr(0, location.find('#'));
  ref.scheme = SchemeOf(location);
  if (!ref.scheme.empty()) location.remove_prefix(ref.scheme.size() + 1);
  if (location.starts_with("//")) {
    location.remove_prefix(2);
    auto end = std::min(location.find_first_of("/?"), location.size());
    ref.authority = location.substr(0, end);
    location.remove_prefix(end);
  }
  auto question = location.find('?');
  ref.path = location.substr(0, question);
  if (question != std::string_view::npos) ref.query = location.substr(question + 1);
  return ref;
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasUnsafeByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

// A location with userinfo is followed without it: the host is what follows
// the last '@', and the userinfo is never sent.
std::string_view HostOf(std::string_view authority) {
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

void DropLastSegment(std::string& path) {
  auto slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      DropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// RFC 3986, section 5.2.3, for a base that has an authority.
std::string Merge(std::string_view basePath, std::string_view reference) {
  auto slash = basePath.rfind('/');
  std::string merged(slash == std::string_view::npos ? std::string_view("/") : basePath.substr(0, slash + 1));
  merged.append(reference);
  return merged;
}

bool IsUnreservedOrSubDelim(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(b)) != std::string_view::npos;
}

// What may stand in a path and a query.
bool IsTargetChar(unsigned char b) { return IsUnreservedOrSubDelim(b) || b == ':' || b == '@' || b == '/' || b == '?'; }

// What may stand in a host and port, an IP literal's brackets included.
bool IsHostChar(unsigned char b) { return IsUnreservedOrSubDelim(b) || b == ':' || b == '[' || b == ']'; }

bool StartsWithEscape(std::string_view text) {
  return text.size() >= 3 && text[0] == '%' && std::isxdigit(static_cast<unsigned char>(text[1])) &&
         std::isxdigit(static_cast<unsigned char>(text[2]));
}

// Every byte outside allowed as %XX. Existing escapes stay as they are, so
// encoding an encoded text changes nothing; a '%' that starts no escape is
// encoded itself.
std::string PercentEncoded(std::string_view text, bool (*allowed)(unsigned char)) {
  constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (allowed(b) || StartsWithEscape(text.substr(i))) {
      out.push_back(text[i]);
    } else {
      out.push_back('%');
      out.push_back(Hex[b >> 4]);
      out.push_back(Hex[b & 0xf]);
    }
  }
  return out;
}

// The request target of a path and a query, as RFC 3986, section 5.2.2,
// leaves them: an empty path is "/".
std::string TargetOf(std::string_view path, std::optional<std::string_view> query) {
  std::string target = path.empty() ? "/" : PercentEncoded(path, IsTargetChar);
  if (query) {
    target.push_back('?');
    target.append(PercentEncoded(*query, IsTargetChar));
  }
  return target;
}

}  // namespace

Result<RequestTarget> ResolveRedirect(const RequestTarget& from, std::string_view location) {
  if (HasUnsafeByte(location)) return R::Fail("invalid redirect location");
  Reference ref = Split(location);
  if (!ref.scheme.empty()) {
    if (Lowered(ref.scheme) != "http") {
      return R::Fail("unsupported protocol scheme \"" + std::string(ref.scheme) + "\" in redirect");
    }
    if (!ref.authority) return R::Fail("invalid redirect location");
  }

  std::string_view basePath = from.path;
  std::optional<std::string_view> baseQuery;
  if (auto question = basePath.find('?'); question != std::string_view::npos) {
    baseQuery = basePath.substr(question + 1);
    basePath = basePath.substr(0, question);
  }

  RequestTarget to;
  to.host = from.host;
  if (ref.authority) {
    std::string_view host = HostOf(*ref.authority);
    if (host.empty()) return R::Fail("no host in redirect location");
    to.host = PercentEncoded(host, IsHostChar);
    to.path = TargetOf(RemoveDotSegments(ref.path), ref.query);
  } else if (ref.path.empty()) {
    to.path = TargetOf(basePath, ref.query ? ref.query : baseQuery);
  } else if (ref.path.starts_with('/')) {
    to.path = TargetOf(RemoveDotSegments(ref.path), ref.query);
  } else {
    to.path = TargetOf(RemoveDotSegments(Merge(basePath, ref.path)), ref.query);
  }
  to.address = "http://" + to.host + to.path;
  return R::Ok(std::move(to));
}
