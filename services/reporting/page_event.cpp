#include "services/reporting/page_event.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/reporting/envelope.h"

namespace dorvan::services::reporting {
namespace {

namespace od = simdjson::ondemand;

// A reader grown for one very large event is let go afterwards, so that it
// does not hold its memory for the rest of the run.
constexpr std::size_t k_kept_reader_bytes = 4 * 1024 * 1024;

auto iequals(std::string_view a, std::string_view b) -> bool {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

auto contains_icase(std::string_view text, std::string_view word) -> bool {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (iequals(text.substr(i, word.size()), word)) return true;
  return false;
}

auto trimmed(std::string_view raw) -> std::string_view {
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  return raw;
}

auto dump(const nlohmann::json& v) -> std::string {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether the value, and everything in it, is JSON as the client's JSON
// reader takes it. The on-demand reader checks only what it is asked for;
// this asks for everything once.
auto well_formed(od::value v) -> bool {
  od::json_type type{};
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) return false;
      for (auto member : o) {
        od::field f;
        std::string_view key;
        if (std::move(member).get(f) != simdjson::SUCCESS || f.unescaped_key().get(key) != simdjson::SUCCESS ||
            !well_formed(f.value()))
          return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return false;
      for (auto element : a) {
        od::value e;
        if (std::move(element).get(e) != simdjson::SUCCESS || !well_formed(e)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s) == simdjson::SUCCESS;
    }
    case od::json_type::number: {
      // As a double, integers beyond 64 bits read too, as the client's
      // reader takes them; what overflows a double does not.
      double d = 0;
      return v.get_double().get(d) == simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b) == simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool null = false;
      return v.is_null().get(null) == simdjson::SUCCESS && null;
    }
  }
  return false;
}

// The JSON text of a value as the page wrote it; consumes the value.
auto raw_of(od::value v) -> std::optional<std::string_view> {
  od::json_type type{};
  if (v.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  std::string_view raw;
  if (type == od::json_type::object) {
    od::object o;
    if (v.get_object().get(o) != simdjson::SUCCESS || o.raw_json().get(raw) != simdjson::SUCCESS) return std::nullopt;
  } else if (type == od::json_type::array) {
    od::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS || a.raw_json().get(raw) != simdjson::SUCCESS) return std::nullopt;
  } else {
    raw = v.raw_json_token();
  }
  return trimmed(raw);
}

// A member's key: as written, with its quotes, and as text.
struct key_text {
  std::string_view raw;
  std::string_view text;
};

auto key_of(od::field& f) -> std::optional<key_text> {
  // The raw key starts after its opening quote; it was checked whole before.
  const char* start = reinterpret_cast<const char*>(f.key().raw());
  std::size_t n = 0;
  bool escaped = false;
  while (start[n] != '"') {
    if (start[n] == '\\') {
      escaped = true;
      n += 2;
    } else {
      ++n;
    }
  }
  key_text key{{start - 1, n + 2}, {start, n}};
  if (escaped && f.unescaped_key().get(key.text) != simdjson::SUCCESS) return std::nullopt;
  return key;
}

// An object member the page wrote, copied as it is.
struct copied {
  std::string_view key;    // raw, with quotes
  std::string_view value;  // raw
};

// A member that the scope may add to (tags, extra, contexts): the page's
// last one, and its keys when it is an object.
struct mergeable {
  std::optional<std::string_view> raw;
  bool is_object = false;
  std::vector<std::string_view> keys;  // valid while the reader holds the text
};

auto read_mergeable(od::value v, mergeable& out) -> bool {
  out = {};
  od::json_type type{};
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type != od::json_type::object) {
    out.raw = raw_of(v);
    return out.raw.has_value();
  }
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto member : o) {
    od::field f;
    if (std::move(member).get(f) != simdjson::SUCCESS) return false;
    const auto key = key_of(f);
    if (!key) return false;
    out.keys.push_back(key->text);
  }
  if (o.reset().error() != simdjson::SUCCESS) return false;
  std::string_view raw;
  if (o.raw_json().get(raw) != simdjson::SUCCESS) return false;
  out.raw = trimmed(raw);
  out.is_object = true;
  return true;
}

// The objects of a breadcrumb list, as written; anything else in it goes.
auto read_crumb_list(od::value v, std::vector<std::string_view>& out) -> bool {
  od::array a;
  if (v.get_array().get(a) != simdjson::SUCCESS) return false;
  for (auto element : a) {
    od::value e;
    od::json_type type{};
    if (std::move(element).get(e) != simdjson::SUCCESS || e.type().get(type) != simdjson::SUCCESS) return false;
    if (type != od::json_type::object) continue;
    const auto raw = raw_of(e);
    if (!raw) return false;
    out.push_back(*raw);
  }
  return true;
}

// The page's breadcrumbs: a list, or an object whose "values" is one.
auto read_crumbs(od::value v, std::vector<std::string_view>& out) -> bool {
  out.clear();
  od::json_type type{};
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::array) return read_crumb_list(v, out);
  if (type != od::json_type::object) return true;
  od::object o;
  if (v.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto member : o) {
    od::field f;
    if (std::move(member).get(f) != simdjson::SUCCESS) return false;
    const auto key = key_of(f);
    if (!key) return false;
    if (key->text != "values") continue;
    out.clear();
    od::json_type values_type{};
    if (f.value().type().get(values_type) != simdjson::SUCCESS) return false;
    if (values_type == od::json_type::array && !read_crumb_list(f.value(), out)) return false;
  }
  return true;
}

// The request without its "User-Agent" headers (headers as an object, or
// as a list of [name, value] pairs). Text that cannot name one is kept as
// it is; the rest is read and written again.
auto request_without_user_agent(std::string_view raw) -> std::optional<std::string> {
  if (raw.find('\\') == std::string_view::npos && !contains_icase(raw, "user-agent")) return std::string(raw);
  auto request = nlohmann::json::parse(raw, nullptr, false);
  if (request.is_discarded()) return std::nullopt;
  if (!request.is_object()) return std::string(raw);
  const auto headers = request.find("headers");
  if (headers != request.end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end();) {
      if (iequals(it.key(), "User-Agent"))
        it = headers->erase(it);
      else
        ++it;
    }
  } else if (headers != request.end() && headers->is_array()) {
    std::erase_if(headers->get_ref<nlohmann::json::array_t&>(), [](const nlohmann::json& pair) {
      return pair.is_array() && !pair.empty() && pair[0].is_string() &&
             iequals(pair[0].get_ref<const std::string&>(), "User-Agent");
    });
  }
  return dump(request);
}

// "null" and "" count as missing.
auto missing(const std::optional<std::string_view>& raw) -> bool {
  return !raw || *raw == "null" || *raw == "\"\"";
}

struct page_members {
  std::vector<copied> kept;
  std::optional<std::string> event_id;  // the last one, when usable
  std::optional<std::string_view> timestamp, level, sdk, request;
  mergeable tags, extra, contexts;
  std::vector<std::string_view> crumbs;
};

auto read_members(od::object root, page_members& out) -> bool {
  for (auto member : root) {
    od::field f;
    if (std::move(member).get(f) != simdjson::SUCCESS) return false;
    const auto key = key_of(f);
    if (!key) return false;
    const auto name = key->text;
    auto raw = [&](std::optional<std::string_view>& into) {
      into = raw_of(f.value());
      return into.has_value();
    };
    bool ok = true;
    if (name == "platform" || name == "release" || name == "dist" || name == "environment") {
      // Replaced by the client's.
    } else if (name == "event_id") {
      out.event_id.reset();
      std::string_view id;
      od::json_type type{};
      ok = f.value().type().get(type) == simdjson::SUCCESS;
      if (ok && type == od::json_type::string) {
        ok = f.value().get_string().get(id) == simdjson::SUCCESS;
        if (ok && is_event_id(id)) out.event_id = std::string(id);
      }
    } else if (name == "timestamp") {
      ok = raw(out.timestamp);
    } else if (name == "level") {
      ok = raw(out.level);
    } else if (name == "sdk") {
      ok = raw(out.sdk);
    } else if (name == "request") {
      ok = raw(out.request);
    } else if (name == "tags") {
      ok = read_mergeable(f.value(), out.tags);
    } else if (name == "extra") {
      ok = read_mergeable(f.value(), out.extra);
    } else if (name == "contexts") {
      ok = read_mergeable(f.value(), out.contexts);
    } else if (name == "breadcrumbs") {
      ok = read_crumbs(f.value(), out.crumbs);
    } else {
      std::optional<std::string_view> value;
      ok = raw(value);
      if (ok) out.kept.push_back({key->raw, *value});
    }
    if (!ok) return false;
  }
  return true;
}

struct reader {
  od::parser parser;
  std::string buffer;  // the text and the reader's padding after it
};

auto thread_reader() -> std::unique_ptr<reader>& {
  thread_local std::unique_ptr<reader> r;
  if (!r) r = std::make_unique<reader>();
  return r;
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  out += key;
  out += ':';
  out += value;
}

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += dump(nlohmann::json(value));
}

// The page's member merged with the scope's: the page's own entries win,
// and a member that is not an object gives way when the scope has any.
void append_merged(std::string& out, std::string_view key, const mergeable& page, const nlohmann::json& from) {
  if (from.empty()) {
    if (page.raw) append_member(out, "\"" + std::string(key) + "\"", *page.raw);
    return;
  }
  out += ",\"";
  out += key;
  out += "\":";
  bool first = true;
  if (page.is_object) {
    const auto body = page.raw->substr(0, page.raw->size() - 1);  // without its '}'
    out += body;
    first = page.keys.empty();
  } else {
    out += '{';
  }
  for (const auto& [k, v] : from.items()) {
    if (std::find(page.keys.begin(), page.keys.end(), k) != page.keys.end()) continue;
    if (!first) out += ',';
    first = false;
    out += dump(nlohmann::json(k));
    out += ':';
    out += dump(v);
  }
  out += '}';
}

constexpr std::string_view k_crumbs_open = ",\"breadcrumbs\":{\"values\":[";
constexpr std::string_view k_crumbs_close = "]}";

}  // namespace

auto write_page_event(std::string_view text, const scope& s, const event_fill& fill)
    -> std::expected<written_event, unwritten> {
  if (!json_depth_within(text, k_max_json_depth)) return std::unexpected(unwritten::unreadable);
  // As the client's JSON reader has always read a page's event: a
  // byte-order mark before it is skipped, and a NUL byte (which JSON text
  // holds nowhere) ends it.
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  text = text.substr(0, text.find('\0'));

  auto& r = thread_reader();
  struct let_go_if_large {
    std::unique_ptr<reader>& r;
    ~let_go_if_large() {
      if (r->parser.capacity() > k_kept_reader_bytes || r->buffer.capacity() > k_kept_reader_bytes) r.reset();
    }
  } release_large{r};
  r->buffer.assign(text);
  r->buffer.append(simdjson::SIMDJSON_PADDING, ' ');
  od::document doc;
  if (r->parser.iterate(r->buffer.data(), text.size(), r->buffer.size()).get(doc) != simdjson::SUCCESS)
    return std::unexpected(unwritten::unreadable);

  // First the whole text is checked, then read again for what it holds.
  {
    od::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) return std::unexpected(unwritten::unreadable);
    for (auto member : root) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f) != simdjson::SUCCESS || f.unescaped_key().get(key) != simdjson::SUCCESS ||
          !well_formed(f.value()))
        return std::unexpected(unwritten::unreadable);
    }
    const char* after = nullptr;
    if (doc.current_location().get(after) != simdjson::OUT_OF_BOUNDS) return std::unexpected(unwritten::unreadable);
  }
  doc.rewind();
  page_members page;
  {
    od::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS || !read_members(root, page))
      return std::unexpected(unwritten::unreadable);
  }

  written_event out;
  out.event_id = page.event_id ? std::move(*page.event_id) : fill.new_event_id();
  std::string& json = out.json;
  json.reserve(text.size() + 512);
  json += "{\"platform\":\"javascript\",\"event_id\":\"";
  json += out.event_id;
  json += '"';
  for (const auto& m : page.kept) append_member(json, m.key, m.value);
  if (missing(page.timestamp))
    append_string_member(json, "timestamp", fill.now());
  else
    append_member(json, "\"timestamp\"", *page.timestamp);
  if (missing(page.level))
    append_string_member(json, "level", "error");
  else
    append_member(json, "\"level\"", *page.level);
  append_string_member(json, "release", fill.release);
  append_string_member(json, "environment", fill.environment);
  if (page.sdk)
    append_member(json, "\"sdk\"", *page.sdk);
  else
    append_member(json, "\"sdk\"", dump(sdk_info()));
  if (page.request) {
    const auto request = request_without_user_agent(*page.request);
    if (!request) return std::unexpected(unwritten::unreadable);
    append_member(json, "\"request\"", *request);
  }
  append_merged(json, "tags", page.tags, s.tags);
  append_merged(json, "extra", page.extra, s.extra);
  append_merged(json, "contexts", page.contexts, s.contexts);

  // The scope's breadcrumbs, then the page's; the newest stay.
  const std::size_t total = s.breadcrumbs.size() + page.crumbs.size();
  const std::size_t first = total > fill.max_breadcrumbs ? total - fill.max_breadcrumbs : 0;
  std::vector<std::string> scope_texts;
  std::vector<std::string_view> crumbs;
  crumbs.reserve(total - first);
  scope_texts.reserve(s.breadcrumbs.size() > first ? s.breadcrumbs.size() - first : 0);
  for (std::size_t i = first; i < s.breadcrumbs.size(); ++i) scope_texts.push_back(dump(s.breadcrumbs[i]));
  for (const auto& t : scope_texts) crumbs.push_back(t);
  for (std::size_t i = first > s.breadcrumbs.size() ? first - s.breadcrumbs.size() : 0; i < page.crumbs.size(); ++i)
    crumbs.push_back(page.crumbs[i]);

  // Fits the service's limit: the fewest oldest breadcrumbs go.
  std::size_t crumb_bytes = 0;
  for (const auto c : crumbs) crumb_bytes += c.size();
  std::size_t cut = 0;
  auto size_with = [&](std::size_t kept) {
    std::size_t n = json.size() + 1;
    if (kept > 0) n += k_crumbs_open.size() + crumb_bytes + (kept - 1) + k_crumbs_close.size();
    return n;
  };
  while (cut < crumbs.size() && size_with(crumbs.size() - cut) > fill.max_bytes) crumb_bytes -= crumbs[cut++].size();
  if (size_with(crumbs.size() - cut) > fill.max_bytes) return std::unexpected(unwritten::too_large);
  if (cut < crumbs.size()) {
    json += k_crumbs_open;
    for (std::size_t i = cut; i < crumbs.size(); ++i) {
      if (i > cut) json += ',';
      json += crumbs[i];
    }
    json += k_crumbs_close;
  }
  json += '}';
  return out;
}

}  // namespace dorvan::services::reporting
