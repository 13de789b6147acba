#include "services/reporting/dsn.h"

#include <algorithm>
#include <cctype>

namespace dorvan::services::reporting {
namespace {

auto is_token_char(char c) -> bool {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

auto all_token_chars(std::string_view s) -> bool {
  return std::all_of(s.begin(), s.end(), is_token_char);
}

}  // namespace

auto dsn::envelope_url() const -> std::string {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

auto dsn::auth_header(std::string_view client_name) const -> std::string {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

auto dsn::text() const -> std::string {
  return scheme + "://" + public_key + "@" + host + path + "/" + project_id;
}

auto parse_dsn(std::string_view text) -> std::expected<dsn, std::string> {
  auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  dsn out;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("relative URL without a base");
  // The scheme in any letter case, kept in lower case.
  out.scheme = std::string(text.substr(0, sep));
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https") return fail("unsupported scheme");
  auto rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail("query and fragment are not allowed");
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  const auto userinfo = authority.substr(0, at);
  const auto host = authority.substr(at + 1);
  const auto colon = userinfo.find(':');
  out.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out.secret_key = std::string(userinfo.substr(colon + 1));
  if (out.public_key.empty()) return fail("missing public key");
  if (!all_token_chars(out.public_key) || !all_token_chars(out.secret_key)) return fail("invalid key");
  if (host.empty()) return fail("empty host");
  const bool host_ok = std::all_of(host.begin(), host.end(),
                                   [](char c) { return is_token_char(c) || c == ':' || c == '[' || c == ']'; });
  if (!host_ok) return fail("invalid host");
  out.host = std::string(host);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return fail("missing project id");
  out.project_id = std::string(path.substr(last + 1));
  out.path = std::string(path.substr(0, last));
  if (out.project_id.empty() || !all_token_chars(out.project_id)) return fail("invalid project id");
  const bool path_ok =
      std::all_of(out.path.begin(), out.path.end(), [](char c) { return is_token_char(c) || c == '/'; });
  if (!path_ok || out.path.find("//") != std::string::npos || out.path.ends_with('/')) return fail("invalid path");
  return out;
}

}  // namespace dorvan::services::reporting
