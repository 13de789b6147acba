#include "services/reporting/sentry_plugin.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "services/reporting/envelope.h"
#include "services/reporting/page_event.h"
#include "services/service_plugin.h"
#include "shell/args.h"

namespace dorvan::services::reporting {
namespace {

// Whether `v` written as JSON text would take more than `limit` bytes;
// stops counting as soon as it does.
auto larger_than(const nlohmann::json& v, std::size_t limit) -> bool {
  std::size_t total = 0;
  auto add = [&](std::size_t n) {
    total += n;
    return total > limit;
  };
  // Depth-first over an explicit stack: a page's nesting cannot reach the
  // thread's own stack.
  std::vector<const nlohmann::json*> todo{&v};
  while (!todo.empty()) {
    const auto* value = todo.back();
    todo.pop_back();
    if (value->is_string()) {
      if (add(value->get_ref<const std::string&>().size() + 2)) return true;
    } else if (value->is_object()) {
      if (add(2)) return true;
      for (const auto& [key, member] : value->items()) {
        if (add(key.size() + 4)) return true;
        todo.push_back(&member);
      }
    } else if (value->is_array()) {
      if (add(2 + value->size())) return true;
      for (const auto& element : *value) todo.push_back(&element);
    } else if (add(value->is_number() ? 8 : 5)) {
      return true;
    }
  }
  return false;
}

// The category the service counts a page envelope under, from its first
// item's header; read without parsing the rest.
auto first_item_category(std::string_view text) -> std::string {
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return "default";
  auto line = text.substr(first + 1, 4096);
  line = line.substr(0, line.find('\n'));
  const auto header = nlohmann::json::parse(line, nullptr, false);
  if (!header.is_object() || !header.contains("type") || !header["type"].is_string()) return "default";
  return item_category(header["type"].get<std::string>());
}

// The bytes of the top-level members named "breadcrumbs" in a JSON object's
// text (key, value and one comma each), read without parsing it. The client
// replaces that member and trims its breadcrumbs, so they do not count
// against the event's size. A key written with escapes is not recognised,
// which can only make the estimate larger.
auto breadcrumb_member_bytes(std::string_view text) -> std::size_t {
  std::size_t total = 0;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t string_start = 0;
  std::size_t member_start = std::string_view::npos;  // of the key at depth 1
  bool is_crumbs = false;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 1 && expect_key) {
          expect_key = false;
          member_start = string_start;
          is_crumbs = text.substr(string_start + 1, i - string_start - 1) == "breadcrumbs";
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      string_start = i;
    } else if (c == '{' || c == '[') {
      if (++depth == 1) expect_key = c == '{';
    } else if (c == '}' || c == ']' || (c == ',' && depth == 1)) {
      if (depth == 1 && is_crumbs && member_start != std::string_view::npos) total += i - member_start + 1;
      if (depth == 1) {
        is_crumbs = false;
        member_start = std::string_view::npos;
        expect_key = c == ',';
      }
      if (c != ',') --depth;
    }
  }
  return total;
}

// The size of the page's event, without its breadcrumbs, when the envelope
// holds one; read without copying the envelope's payloads. Nothing when
// there is no event or the envelope does not read (the transport thread
// then drops it).
auto page_event_bytes(std::string_view text) -> std::optional<std::size_t> {
  constexpr std::size_t k_max_header_line = 64 * 1024;
  auto next_line = [&](std::size_t pos) {
    const auto end = text.find('\n', pos);
    return end == std::string_view::npos ? text.size() : end;
  };
  std::size_t pos = next_line(0) + 1;
  while (pos < text.size()) {
    const auto end = next_line(pos);
    if (end - pos > k_max_header_line) return std::nullopt;
    const auto header = nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false);
    if (!header.is_object()) return std::nullopt;
    pos = end + 1;
    if (pos > text.size()) pos = text.size();
    std::size_t payload_end = 0;
    const auto length = header.find("length");
    if (length != header.end() && length->is_number_unsigned()) {
      const auto n = length->get<std::uint64_t>();
      if (n > text.size() - pos) return std::nullopt;
      payload_end = pos + static_cast<std::size_t>(n);
    } else {
      payload_end = next_line(pos);
    }
    const auto type = header.find("type");
    if (type != header.end() && type->is_string() && type->get_ref<const std::string&>() == "event") {
      const auto payload = text.substr(pos, payload_end - pos);
      return payload.size() - breadcrumb_member_bytes(payload);
    }
    pos = payload_end + 1;
  }
  return std::nullopt;
}

// A string, or an array of integers 0..255, as bytes.
auto envelope_text(const nlohmann::json& v) -> std::optional<std::string> {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_unsigned() && !b.is_number_integer()) return std::nullopt;
    const auto n = b.get<std::int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    out += static_cast<char>(static_cast<unsigned char>(n));
  }
  return out;
}

// Answers the call with the message; the call counts as handled.
auto refuse(shell::invoke& call, std::string message) -> bool {
  call.reply.reject(std::move(message));
  return true;
}

class plugin final : public service_plugin {
 public:
  explicit plugin(plugin_options options) : service_plugin("sentry"), m_options(std::move(options)) {}

  auto handle(shell::app_handle&, shell::invoke& call) -> bool override {
    // The call path hands over the command name without its "plugin:sentry|".
    const std::string_view command = call.command;
    if (command == "breadcrumb") {
      auto arg = shell::required_arg(call, "breadcrumb");
      if (!arg) return refuse(call, arg.error());
      if (!(*arg)->is_object())
        return refuse(call, shell::invalid_args(
                                command, "breadcrumb",
                                "invalid type: " + shell::describe_json_type(**arg) + ", expected struct Breadcrumb"));
      if (larger_than(**arg, k_max_breadcrumb_bytes))
        return refuse(call, shell::invalid_args(
                                command, "breadcrumb",
                                "breadcrumb is larger than " + std::to_string(k_max_breadcrumb_bytes) + " bytes"));
      if (m_options.reporting) m_options.reporting->add_breadcrumb(**arg);
      call.reply.respond(shell::answer::null());
      return true;
    }
    if (command == "envelope") {
      auto arg = shell::required_arg(call, "envelope");
      if (!arg) return refuse(call, arg.error());
      // Measured before anything is copied: a string by its bytes, an array
      // by its count of byte values.
      const auto& value = **arg;
      if ((value.is_string() && value.get_ref<const std::string&>().size() > k_max_envelope_bytes) ||
          (value.is_array() && value.size() > k_max_envelope_bytes))
        return refuse(
            call, shell::invalid_args(command, "envelope",
                                      "envelope is larger than " + std::to_string(k_max_envelope_bytes) + " bytes"));
      // A string is taken out of the call's arguments, not copied: the
      // call is answered here and reads them no more.
      auto text =
          value.is_string()
              ? std::optional<std::string>(std::move(const_cast<nlohmann::json&>(value).get_ref<std::string&>()))
              : envelope_text(value);
      if (!text)
        return refuse(call, shell::invalid_args(command, "envelope",
                                                "invalid type: " + shell::describe_json_type(**arg) +
                                                    ", expected a string or a sequence of bytes"));
      // The service takes no event larger than k_max_event_bytes; the
      // client makes room by dropping breadcrumbs, and what is too large
      // without them is the page's mistake to hear of. An envelope no
      // larger than that holds no such event, and is not read here.
      if (const auto event_bytes = text->size() > k_max_event_bytes ? page_event_bytes(*text) : std::nullopt;
          event_bytes && *event_bytes > k_max_event_bytes)
        return refuse(call,
                      shell::invalid_args(command, "envelope",
                                          "the envelope's event is larger than " + std::to_string(k_max_event_bytes) +
                                              " bytes without its breadcrumbs"));
      // Parsing and rewriting happen on the client's transport thread, so
      // that the page's call answers as soon as the text is queued.
      // The queue is bounded by count and bytes: an envelope beyond it is
      // dropped and counted, and the count reaches the service as a client
      // report.
      if (m_options.reporting && m_options.reporting->enabled()) {
        auto category = first_item_category(*text);
        const auto bytes = text->size();
        const bool queued = m_options.reporting->defer(
            [weak = std::weak_ptr<client>(m_options.reporting), envelope = std::move(*text)]() mutable {
              if (auto c = weak.lock()) handle_page_envelope(*c, std::move(envelope));
            },
            bytes);
        if (!queued) m_options.reporting->count_discarded("queue_overflow", category);
      }
      call.reply.respond(shell::answer::null());
      return true;
    }
    return false;
  }

 private:
  plugin_options m_options;
};

}  // namespace

void handle_page_envelope(client& c, std::string text) {
  // The headers only: the payloads stay in the text, and an envelope without
  // an event goes on as it is.
  auto parsed = parse_envelope(text, false);
  if (!parsed) return;
  const auto* event = parsed->event_item();
  if (event == nullptr) {
    c.send_envelope(std::move(text));
    return;
  }
  const std::string_view whole = text;
  std::vector<attachment> attachments;
  for (const auto& i : parsed->items) {
    if (i.type() != "attachment") continue;
    auto field = [&](const char* key) {
      const auto it = i.header.find(key);
      return it != i.header.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    attachments.push_back({field("filename"), field("content_type"), field("attachment_type"),
                           std::string(whole.substr(i.payload_at, i.payload_size))});
  }
  const auto payload = whole.substr(event->payload_at, event->payload_size);
  c.capture_written_event(
      [payload](const scope& s, const event_fill& fill) { return write_page_event(payload, s, fill); },
      std::move(attachments));
}

auto make_plugin(plugin_options options) -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>(std::move(options));
}

}  // namespace dorvan::services::reporting
