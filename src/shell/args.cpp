/*
 * Turns one named argument of a page call into a C++ value, or into an error text that names the
 * argument and the command. Most typed readers go through required_arg, which looks the key up
 * with find_arg and arg_map, and they check the JSON type before converting, so a wrong type
 * becomes an error text and not an exception. optional_string_arg looks the key up itself, because
 * absence is a normal result there. A non-null pointer returned here points into the call's own
 * arguments, so the call must outlive it.
 */
#include "shell/args.h"

#include <limits>

namespace dorvan::shell {
namespace {

using json = nlohmann::json;

auto mismatch(const json& found, std::string_view expected) -> std::string {
  return "invalid type: " + describe_json_type(found) + ", expected " + std::string(expected);
}

}  // namespace

auto describe_json_type(const json& found) -> std::string {
  switch (found.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + found.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + found.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + found.dump() + "`";
    case json::value_t::string:
      // dump() already writes the double quotes and escapes, so the backticks of the other scalar
      // cases are left out here.
      return "string " + found.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

auto invalid_args(std::string_view command, std::string_view key, std::string_view cause) -> std::string {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

auto arg_map(const invoke& call) -> const json& {
  // Static because the function returns a reference: a local empty object would be gone by the
  // time the caller reads it.
  static const json k_empty = json::object();
  if (const auto* j = std::get_if<json>(&call.args); j != nullptr && j->is_object()) return *j;
  return k_empty;
}

auto find_arg(const invoke& call, std::string_view key) -> const json* {
  const auto& args = arg_map(call);
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

auto missing_arg(const invoke& call, std::string_view key) -> std::string {
  const std::string& command = call.command;
  // Only a bytes payload gets its own text; a JSON array or scalar in place of the map reads as a
  // missing key.
  if (std::holds_alternative<bytes>(call.args)) {
    return invalid_args(command, key,
                        "command " + command + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  return invalid_args(command, key, "command " + command + " missing required key " + std::string(key));
}

auto required_arg(const invoke& call, std::string_view key) -> std::expected<const json*, std::string> {
  if (const auto* found = find_arg(call, key)) return found;
  return std::unexpected(missing_arg(call, key));
}

auto string_arg(const invoke& call, std::string_view key) -> std::expected<std::string, std::string> {
  auto found = required_arg(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_string()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a string")));
  return (*found)->get<std::string>();
}

auto optional_string_arg(const invoke& call, std::string_view key)
    -> std::expected<std::optional<std::string>, std::string> {
  // Must come before the lookup: arg_map shows bytes as an empty map, so find_arg would report the
  // key absent and the call would pass as nullopt.
  if (std::holds_alternative<bytes>(call.args)) return std::unexpected(missing_arg(call, key));
  const auto* found = find_arg(call, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(invalid_args(call.command, key, mismatch(*found, "a string")));
  return found->get<std::string>();
}

auto string_list_arg(const invoke& call, std::string_view key) -> std::expected<std::vector<std::string>, std::string> {
  auto found = required_arg(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_array()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **found) {
    // One bad item fails the whole list, and the error describes that item without its index:
    // ["a", 1] gives "integer `1`, expected a string".
    if (!item.is_string()) return std::unexpected(invalid_args(call.command, key, mismatch(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

auto int32_arg(const invoke& call, std::string_view key) -> std::expected<std::int32_t, std::string> {
  auto found = required_arg(call, key);
  if (!found) return std::unexpected(found.error());
  const auto& v = **found;
  if (v.is_number_integer()) {
    // The library stores non-negative parsed integers as unsigned and negative ones as signed.
    // Widening both to one floating type lets a single range check cover them without a
    // signed/unsigned comparison: 2147483648 exceeds the i32 maximum of 2147483647 and is refused.
    const auto wide = v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>())
                                             : static_cast<long double>(v.get<std::int64_t>());
    if (wide >= std::numeric_limits<std::int32_t>::min() && wide <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(wide);
    return std::unexpected(invalid_args(call.command, key, "invalid value: integer `" + v.dump() + "`, expected i32"));
  }
  // Floats end up here even when whole: 3.0 is refused as a floating point value, not rounded to
  // 3.
  return std::unexpected(invalid_args(call.command, key, mismatch(v, "i32")));
}

auto object_arg(const invoke& call, std::string_view key) -> std::expected<json, std::string> {
  auto found = required_arg(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_object()) return std::unexpected(invalid_args(call.command, key, mismatch(**found, "a map")));
  return **found;
}

}  // namespace dorvan::shell
