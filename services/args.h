#pragma once
// Reading a service command's arguments. A missing or mistyped argument
// fails with the same text as the application's own commands:
//   "invalid args `<key>` for command `<command>`: <cause>"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ipc.h"

namespace dorvan::services {

// How an argument error names the type of the value it found: "null",
// "boolean `true`", "integer `3`", "string \"x\"", "sequence", "map", ...
auto describe_json_type(const nlohmann::json& found) -> std::string;

auto invalid_args(std::string_view command, std::string_view key, std::string_view cause) -> std::string;

// The argument `key` as it came, of any type, or the error for a missing one.
auto required_arg(const shell::invoke& call, std::string_view key) -> std::expected<const nlohmann::json*, std::string>;
auto string_arg(const shell::invoke& call, std::string_view key) -> std::expected<std::string, std::string>;
// Absent or null: nullopt.
auto optional_string_arg(const shell::invoke& call, std::string_view key)
    -> std::expected<std::optional<std::string>, std::string>;
auto string_list_arg(const shell::invoke& call, std::string_view key)
    -> std::expected<std::vector<std::string>, std::string>;
auto int32_arg(const shell::invoke& call, std::string_view key) -> std::expected<std::int32_t, std::string>;
auto object_arg(const shell::invoke& call, std::string_view key) -> std::expected<nlohmann::json, std::string>;

}  // namespace dorvan::services
