#include <memory>

#include "services/service_plugin.h"
#include "services/web_auth/web_auth.h"
#include "shell/args.h"

namespace dorvan::services::web_auth {
namespace {

constexpr std::string_view k_unsupported = "This platform is not supported by this library";

// `authenticate` reads its request ({url, callbackScheme}, both strings) and
// then fails: this platform has no web-authentication session.
class plugin final : public service_plugin {
 public:
  plugin() : service_plugin("web-auth") {}
  auto handle(shell::app_handle& app, shell::invoke& call) -> bool override {
    if (call.command != "authenticate") return false;
    auto request = read_request(call);
    app.tasks().spawn([reply = call.reply, request = std::move(request)] {
      reply.reject(request ? std::string(k_unsupported) : request.error());
    });
    return true;
  }

 private:
  static auto read_request(const shell::invoke& call) -> std::expected<void, std::string> {
    auto payload = shell::object_arg(call, "payload");
    if (!payload) return std::unexpected(payload.error());
    for (const char* field : {"url", "callbackScheme"}) {
      const auto it = payload->find(field);
      if (it == payload->end())
        return std::unexpected(
            shell::invalid_args(call.command, "payload", "missing field `" + std::string(field) + "`"));
      if (!it->is_string())
        return std::unexpected(shell::invalid_args(call.command, "payload",
                                                   "invalid type for `" + std::string(field) + "`: expected a string"));
    }
    return {};
  }
};

}  // namespace

auto make_plugin() -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>();
}

}  // namespace dorvan::services::web_auth
