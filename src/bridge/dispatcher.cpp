/*
 * Picks an operation by exact comparison of the call's name, runs it, and turns its expected-style
 * result into one reply. Each recognised branch replies before it returns true, even when state or
 * an argument is missing, so the caller can read false as a name nobody here has answered.
 */
#include "bridge/dispatcher.h"

#include "pointer_lock/pointer_lock.h"
#include "shell/args.h"
#include "storage_migration/storage_migration.h"

namespace dorvan::bridge {
namespace {

using shell::answer;

// Drops the value of a successful result, so T may be void; only the error text is passed on.
template <class T>
auto to_answer(const std::expected<T, std::string>& result) -> answer {
  if (!result) return answer::error(result.error());
  return answer::null();
}

}  // namespace

auto make_dispatcher(const platform::app_paths& paths) -> shell::command_handler {
  return [&paths](shell::app_handle& app, shell::invoke& call) -> bool {
    const std::string_view name = call.command;
    if (name == "lock_cursor" || name == "unlock_cursor" || name == "get_mouse_delta") {
      // Looked up on each call, so the handler can be built before the state is managed.
      auto* state = app.state<pointer_lock::PointerLockState>();
      if (state == nullptr) {
        call.reply.reject("pointer lock state is not managed");
        return true;
      }
      if (name == "lock_cursor") {
        call.reply.respond(to_answer(pointer_lock::lock_cursor(*state)));
      } else if (name == "unlock_cursor") {
        call.reply.respond(to_answer(pointer_lock::unlock_cursor(*state)));
      } else {
        const auto delta = pointer_lock::get_mouse_delta(*state);
        call.reply.respond(delta ? answer::json_text(pointer_lock::to_json(*delta)) : answer::error(delta.error()));
      }
      return true;
    }
    if (name == "load_web_storage_migration") {
      const auto stored = storage_migration::load_web_storage_migration(paths);
      // Two layers are unwrapped: the outer one holds a failure, the inner one is empty when
      // nothing is stored. Stored text goes out as a JSON string, not as the object it describes.
      if (!stored)
        call.reply.reject(stored.error());
      else if (!*stored)
        call.reply.respond(answer::null());
      else
        call.reply.resolve(nlohmann::json(std::move(**stored)));
      return true;
    }
    if (name == "save_web_storage_migration") {
      const auto payload = shell::string_arg(call, "payload");
      if (!payload) {
        call.reply.reject(payload.error());
        return true;
      }
      call.reply.respond(to_answer(storage_migration::save_web_storage_migration(paths, *payload)));
      return true;
    }
    if (name == "clear_web_storage_migration") {
      call.reply.respond(to_answer(storage_migration::clear_web_storage_migration(paths)));
      return true;
    }
    return false;
  };
}

}  // namespace dorvan::bridge
