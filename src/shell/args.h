#pragma once
// Reading a page call's arguments, for the shell's own commands, the call
// path and the services alike. A missing or mistyped argument fails with one
// text:
//   "invalid args `<key>` for command `<command>`: <cause>"
// where a missing key reads "command <command> missing required key <key>",
// a call that carries bytes instead of a map reads "command <command>
// expected a value for key <key> but the IPC call used a bytes payload", and
// a value of the wrong type reads "invalid type: <found>, expected <what>".
// Any thread.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"

namespace dorvan::shell {

// How an argument error names the type of the value it found: "null",
// "boolean `true`", "integer `3`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
auto describe_json_type(const nlohmann::json& found) -> std::string;

auto invalid_args(std::string_view command, std::string_view key, std::string_view cause) -> std::string;

// The call's arguments as a map: empty when they are bytes or not a map.
auto arg_map(const invoke& call) -> const nlohmann::json&;
// The argument `key` as it came (null included); nullptr when it is absent.
auto find_arg(const invoke& call, std::string_view key) -> const nlohmann::json*;
// The error for a required argument that is not there (the bytes text when
// the call carries bytes).
auto missing_arg(const invoke& call, std::string_view key) -> std::string;

// The argument `key` as it came, of any type (null included).
auto required_arg(const invoke& call, std::string_view key) -> std::expected<const nlohmann::json*, std::string>;
auto string_arg(const invoke& call, std::string_view key) -> std::expected<std::string, std::string>;
// Absent or null: nullopt (a call that carries bytes still fails).
auto optional_string_arg(const invoke& call, std::string_view key)
    -> std::expected<std::optional<std::string>, std::string>;
auto string_list_arg(const invoke& call, std::string_view key) -> std::expected<std::vector<std::string>, std::string>;
auto int32_arg(const invoke& call, std::string_view key) -> std::expected<std::int32_t, std::string>;
auto object_arg(const invoke& call, std::string_view key) -> std::expected<nlohmann::json, std::string>;

}  // namespace dorvan::shell
