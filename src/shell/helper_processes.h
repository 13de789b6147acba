#pragma once
// The webview's helper processes (web content, network, their sandboxes and
// bus proxies) end a moment after the objects that own them, on their own.
// A process that ends or restarts before they have ended leaves them behind
// with its standard streams and its bundle's files; so the shell waits for
// them and ends what does not end in time.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/process_table.h"

namespace dorvan::shell {

// The programs the webview starts as this process's children.
inline constexpr std::string_view k_webview_helper_programs[] = {"WebKitWebProcess", "WebKitNetworkProcess",
                                                                 "WebKitGPUProcess", "bwrap", "xdg-dbus-proxy"};

struct helpers_ended {
  std::size_t seen = 0;    // helper processes and their descendants
  std::size_t killed = 0;  // of those, the ones still running at the deadline
};

// Waits until no child of this process that runs one of `programs`, and no
// descendant of one, is running, calling `pause` between looks (it lets the
// caller's event loop run and sleeps a little); after `pauses` calls it kills
// what still runs (descendants that were orphaned included) and waits as long
// again for them to go. Other children (the crash reporter, a browser an
// opener started) are never touched.
auto end_helper_processes(platform::process_table& table, std::span<const std::string_view> programs,
                          const std::function<void()>& pause, int pauses) -> helpers_ended;

}  // namespace dorvan::shell
