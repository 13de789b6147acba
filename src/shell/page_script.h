#pragma once
// The texts the shell and the page-side bridge (js/bridge.js) exchange: the
// scripts that deliver events and channel messages into a page, the answer
// to one page call, and the names both halves share. page_script_test.cpp
// runs the bridge with these texts.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace dorvan::shell::page_script {

// Channel messages whose JSON text is longer than this are fetched by the
// page (`plugin:__channel__|fetch`) instead of being written into a script.
inline constexpr std::size_t k_inline_channel_limit = 8192;

// The bridge script with this window's invoke key in place of its
// placeholder, as a JSON string.
auto bridge_with_key(std::string_view bridge_js, std::string_view invoke_key) -> std::string;

// Hands `payload` to the page's listeners of `event`.
auto event_call(std::string_view event, const nlohmann::json& payload) -> std::string;

// Hands one message of `channel` to the page. `index` counts the channel's
// messages from 0; the page hands them on in that order. `message_json` is the
// message as JSON text; above k_inline_channel_limit bytes it is kept by the
// shell as `fetch_id` and the page fetches it.
auto channel_call(std::uint32_t channel, std::uint64_t index, std::string_view message_json) -> std::string;
auto channel_fetch_call(std::uint32_t channel, std::uint64_t index, std::uint64_t fetch_id) -> std::string;

// The answer to the page call `id`, as the bridge reads it:
// {"id":N,"ok":true,"value":<JSON>}, {"id":N,"ok":true,"bytes":"<base64>"}
// or {"id":N,"ok":false,"error":"<message>"}.
auto reply(std::uint64_t id, const answer& a) -> std::string;

// Standard base64 with padding (what the page's atob reads).
auto base64(const bytes& data) -> std::string;

}  // namespace dorvan::shell::page_script
