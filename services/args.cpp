/*
 * Turns the JSON arguments of a command call into C++ values, or into an error text that names the
 * command and the key. The readers first go through find_arg, which settles whether the value is
 * there, and the typed ones then check its JSON type before converting it. Failures come back as
 * the unexpected side of the result, worded through invalid_args. Nothing is kept between calls.
 */
#include "services/args.h"

#include <limits>

namespace dorvan::services {

// Scalars are shown with their value, while arrays and objects give only their kind, which keeps
// the message short. Strings get no backticks because dump() already adds the double quotes and
// escapes.
auto describe_json_type(const nlohmann::json& found) -> std::string {
  switch (found.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + found.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + found.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + found.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + found.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

auto mismatch(const nlohmann::json& found, std::string_view expected) -> std::string {
  return "invalid type: " + describe_json_type(found) + ", expected " + std::string(expected);
}

// The argument `key`, or the message for a missing one (nullptr when absent
// and `optional`).
auto find_arg(const shell::invoke& call, std::string_view key, bool optional)
    -> std::expected<const nlohmann::json*, std::string> {
  const std::string command = call.command;
  // Has to come before the std::get below, which throws when the variant holds bytes. A bytes
  // payload is an error even for an optional key.
  if (std::holds_alternative<shell::bytes>(call.args)) {
    return std::unexpected(invalid_args(command, key,
                                        "command " + command + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  const auto& args = std::get<nlohmann::json>(call.args);
  const auto it = args.is_object() ? args.find(key) : args.end();
  // Null counts as absent only for an optional key. A required key holding null is returned as
  // found, so string_arg reports "invalid type: null, expected a string" instead of a missing key.
  if (!args.is_object() || it == args.end() || (optional && it->is_null())) {
    if (optional) return nullptr;
    return std::unexpected(
        invalid_args(command, key, "command " + command + " missing required key " + std::string(key)));
  }
  // Points into call.args, so it is usable only while the call lives and its arguments stay
  // unchanged.
  return &*it;
}

}  // namespace

auto required_arg(const shell::invoke& call, std::string_view key)
    -> std::expected<const nlohmann::json*, std::string> {
  return find_arg(call, key, false);
}

auto invalid_args(std::string_view command, std::string_view key, std::string_view cause) -> std::string {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

auto string_arg(const shell::invoke& call, std::string_view key) -> std::expected<std::string, std::string> {
  auto found = find_arg(call, key, false);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_string()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a string")));
  return (*found)->get<std::string>();
}

auto optional_string_arg(const shell::invoke& call, std::string_view key)
    -> std::expected<std::optional<std::string>, std::string> {
  auto found = find_arg(call, key, true);
  if (!found) return std::unexpected(found.error());
  // Success with a null pointer means absent, so this test must precede the dereferences below.
  if (*found == nullptr) return std::nullopt;
  if (!(*found)->is_string()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a string")));
  return (*found)->get<std::string>();
}

auto string_list_arg(const shell::invoke& call, std::string_view key)
    -> std::expected<std::vector<std::string>, std::string> {
  auto found = find_arg(call, key, false);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_array()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **found) {
    // The first item of another type fails the whole list, and the message describes that item:
    // ["a", 3] gives "invalid type: integer `3`, expected a string".
    if (!item.is_string()) return std::unexpected(invalid_args(call.command, key, mismatch(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

auto int32_arg(const shell::invoke& call, std::string_view key) -> std::expected<std::int32_t, std::string> {
  auto found = find_arg(call, key, false);
  if (!found) return std::unexpected(found.error());
  const auto& v = **found;
  // True for signed and unsigned integers alike. A float is refused even when whole, so 3.0 ends
  // in the mismatch below.
  if (v.is_number_integer()) {
    // Read by its stored signedness: 18446744073709551615 taken as int64 would become -1 and pass
    // the range check.
    const auto wide = v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>())
                                             : static_cast<long double>(v.get<std::int64_t>());
    // Both limits are accepted: 2147483647 passes, 2147483648 is an invalid value rather than an
    // invalid type.
    if (wide >= std::numeric_limits<std::int32_t>::min() && wide <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(wide);
    return std::unexpected(invalid_args(call.command, key, "invalid value: integer `" + v.dump() + "`, expected i32"));
  }
  return std::unexpected(invalid_args(call.command, key, mismatch(v, "i32")));
}

auto object_arg(const shell::invoke& call, std::string_view key) -> std::expected<nlohmann::json, std::string> {
  auto found = find_arg(call, key, false);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_object()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a map")));
  // Returns a copy, which does not depend on the call's lifetime, unlike the pointer from
  // required_arg.
  return **found;
}

}  // namespace dorvan::services
