#pragma once
// Which addresses and paths the opener may open, from the scope values that
// came with the call: the command scopes of the entries that granted it and
// the opener's global scope.
//
// A scope value is a JSON object: {"url": <URL pattern constructor string>}
// or {"path": <path glob>}, with an optional program constraint "app":
// absent (only calls without a program), true (any program or none), false
// (no call) or a program name (only calls naming exactly that program).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.h"

namespace dorvan::services::opener {

enum class target_kind { url, path };

// Deny values first: one that matches refuses. Then one allow value must
// match. On success, the operand to open, which is exactly what was matched:
// for a URL its serialization; for a path its canonical form (symbolic links
// and ".." resolved) when it resolves, else its lexically normal form. Fails
// with "Not allowed to open url {target}{suffix}" (or "path"), the target as
// given and the suffix being " with " and the program when `with` is given.
// Any thread; a path check reads the file system.
auto check_scope(const shell::call_grant& grant, target_kind kind, std::string_view target,
                 const std::optional<std::string>& with) -> std::expected<std::string, std::string>;

}  // namespace dorvan::services::opener
