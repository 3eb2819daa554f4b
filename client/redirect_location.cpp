#include "client/redirect_location.h"

#include <algorithm>
#include <cctype>

namespace {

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

Result<RequestTarget> FromAuthority(std::string_view rest) {
  auto pathStart = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, pathStart);
  if (host.empty()) return Result<RequestTarget>::Fail("no host in redirect location");
  std::string path(pathStart == std::string_view::npos ? "" : rest.substr(pathStart));
  if (path.empty() || path[0] == '?') path.insert(0, "/");
  return Result<RequestTarget>::Ok({std::string(host), path, {}});
}

std::string RelativeTo(const std::string& basePath, std::string_view reference) {
  std::string_view base = basePath;
  base = base.substr(0, base.find('?'));
  if (reference[0] == '?') return std::string(base) + std::string(reference);
  return std::string(base.substr(0, base.rfind('/') + 1)) + std::string(reference);
}

}  // namespace

Result<RequestTarget> ResolveRedirect(const RequestTarget& from, std::string_view location) {
  if (HasUnsafeByte(location)) return Result<RequestTarget>::Fail("invalid redirect location");
  location = location.substr(0, location.find('#'));

  Result<RequestTarget> to = Result<RequestTarget>::Ok(from);
  if (std::string_view scheme = SchemeOf(location); !scheme.empty()) {
    if (Lowered(scheme) != "http") {
      return Result<RequestTarget>::Fail("unsupported protocol scheme \"" + std::string(scheme) + "\" in redirect");
    }
    location.remove_prefix(scheme.size() + 1);
    if (!location.starts_with("//")) return Result<RequestTarget>::Fail("invalid redirect location");
  }
  if (location.starts_with("//")) {
    to = FromAuthority(location.substr(2));
    if (!to.ok()) return to;
  } else if (location.starts_with("/")) {
    to.value->path = std::string(location);
  } else if (!location.empty()) {
    to.value->path = RelativeTo(from.path, location);
  }
  to.value->address = "http://" + to.value->host + to.value->path;
  return to;
}
