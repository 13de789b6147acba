#pragma once
// The tables that the build resolves from permissions/ (tools/resolve_permissions.py).

#include "bridge/acl/tables.h"

namespace dorvan::acl {

// Static data; safe to call from any thread.
auto generated_tables() -> const resolved_tables&;

}  // namespace dorvan::acl
