#include "services/opener/scope.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "url/glob.h"
#include "url/url.h"
#include "url/url_pattern.h"

namespace dorvan::services::opener {
namespace {

using json = nlohmann::json;

// The target in the form the patterns see and the opener gets: a parsed URL,
// or a path with symbolic links and "." and ".." steps resolved, so that
// "/allowed/../secret" is matched as "/secret" and "/allowed/link" as the
// place the link leads to.
struct subject {
  target_kind kind;
  std::optional<url::url> parsed_url;
  std::string path;
};

enum class verdict { matches, no_match, broken };

// Compiled URL patterns by their text. The texts come from the permission
// tables built into the application, so the cache stays as small as they are;
// compiling one costs about a hundred times what parsing an address does.
auto compiled_url_pattern(const std::string& text) -> std::shared_ptr<const url::url_pattern> {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const url::url_pattern>> cache;
  {
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(text); it != cache.end()) return it->second;
  }
  auto pattern = url::url_pattern::parse(text);
  std::shared_ptr<const url::url_pattern> compiled =
      pattern ? std::make_shared<const url::url_pattern>(std::move(*pattern)) : nullptr;
  std::lock_guard lock(mutex);
  return cache.try_emplace(text, std::move(compiled)).first->second;
}

auto program_allows(const json& value, const std::optional<std::string>& with) -> bool {
  const auto it = value.find("app");
  if (it == value.end() || it->is_null()) return !with.has_value();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return with.has_value() && *with == it->get_ref<const std::string&>();
  return false;
}

auto test_value(const json& value, const subject& s, const std::optional<std::string>& with) -> verdict {
  if (!value.is_object()) return verdict::broken;
  const char* field = s.kind == target_kind::url ? "url" : "path";
  const auto it = value.find(field);
  if (it == value.end()) return verdict::no_match;  // an entry of the other kind
  if (!it->is_string()) return verdict::broken;
  const auto& text = it->get_ref<const std::string&>();
  bool hit = false;
  if (s.kind == target_kind::url) {
    const auto pattern = compiled_url_pattern(text);
    if (!pattern) return verdict::broken;
    hit = s.parsed_url.has_value() && pattern->test(*s.parsed_url);
  } else {
    auto pattern = url::glob::compile(text);
    if (!pattern) return verdict::broken;
    hit = pattern->matches(s.path);
  }
  return hit && program_allows(value, with) ? verdict::matches : verdict::no_match;
}

template <class F>
void for_each_list(const shell::call_grant& grant, bool deny, F&& f) {
  for (const auto& entry : grant.entries) {
    if (entry.scope) f(deny ? entry.scope->deny : entry.scope->allow);
  }
  f(deny ? grant.global.deny : grant.global.allow);
}

}  // namespace

auto check_scope(const shell::call_grant& grant, target_kind kind, std::string_view target,
                 const std::optional<std::string>& with) -> std::expected<std::string, std::string> {
  subject s{kind, std::nullopt, {}};
  if (kind == target_kind::url) {
    if (auto parsed = url::url::parse(target)) s.parsed_url = std::move(*parsed);
  } else {
    const std::filesystem::path given{std::string(target)};
    std::error_code ec;
    auto canonical = std::filesystem::canonical(given, ec);
    s.path = (ec ? given.lexically_normal() : canonical).string();
  }

  bool denied = false;
  bool allowed = false;
  // A deny value that cannot be read refuses, as a matching one would.
  for_each_list(grant, true, [&](const std::vector<json>& values) {
    for (const auto& v : values) denied = denied || test_value(v, s, with) != verdict::no_match;
  });
  if (!denied) {
    for_each_list(grant, false, [&](const std::vector<json>& values) {
      for (const auto& v : values) allowed = allowed || test_value(v, s, with) == verdict::matches;
    });
  }
  if (allowed) return kind == target_kind::url ? std::string(s.parsed_url->href()) : s.path;
  return std::unexpected(std::string("Not allowed to open ") + (kind == target_kind::url ? "url " : "path ") +
                         std::string(target) + (with ? " with " + *with : ""));
}

}  // namespace dorvan::services::opener
