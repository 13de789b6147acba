#pragma once
// Web authentication: `authenticate` checks its request and answers that this
// platform has no web-authentication session.

#include <memory>

#include "shell/app.h"

namespace dorvan::services::web_auth {

auto make_plugin() -> std::unique_ptr<shell::plugin>;

}  // namespace dorvan::services::web_auth
