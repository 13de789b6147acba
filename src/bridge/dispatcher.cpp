#include "bridge/dispatcher.h"

#include "pointer_lock/pointer_lock.h"
#include "storage_migration/storage_migration.h"

namespace dorvan::bridge {
namespace {

using shell::answer;

template <class T>
auto to_answer(const std::expected<T, std::string>& result) -> answer {
  if (!result) return answer::error(result.error());
  return answer::null();
}

// Reads the string argument `key`, or says why it cannot.
auto string_arg(const shell::invoke& call, std::string_view command, std::string_view key)
    -> std::expected<std::string_view, std::string> {
  if (std::holds_alternative<shell::bytes>(call.args)) {
    return std::unexpected(invalid_args_message(command, key,
                                                "command " + std::string(command) + " expected a value for key " +
                                                    std::string(key) + " but the IPC call used a bytes payload"));
  }
  const auto& args = std::get<nlohmann::json>(call.args);
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    return std::unexpected(invalid_args_message(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  if (!it->is_string()) return std::unexpected(invalid_args_message(command, key, describe_type_mismatch(*it)));
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

auto invalid_args_message(std::string_view command, std::string_view key, std::string_view cause) -> std::string {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

auto describe_type_mismatch(const nlohmann::json& found) -> std::string {
  std::string what;
  switch (found.type()) {
    case nlohmann::json::value_t::null:
      what = "null";
      break;
    case nlohmann::json::value_t::boolean:
      what = "boolean `" + found.dump() + "`";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      what = "integer `" + found.dump() + "`";
      break;
    case nlohmann::json::value_t::number_float:
      what = "floating point `" + found.dump() + "`";
      break;
    case nlohmann::json::value_t::array:
      what = "sequence";
      break;
    case nlohmann::json::value_t::object:
      what = "map";
      break;
    default:
      what = "value";
      break;
  }
  return "invalid type: " + what + ", expected a string";
}

auto make_dispatcher(const platform::app_paths& paths) -> shell::command_handler {
  return [&paths](shell::app_handle& app, shell::invoke& call) -> bool {
    const std::string_view name = call.command;
    if (name == "lock_cursor" || name == "unlock_cursor" || name == "get_mouse_delta") {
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
      if (!stored)
        call.reply.reject(stored.error());
      else if (!*stored)
        call.reply.respond(answer::null());
      else
        call.reply.resolve(nlohmann::json(std::move(**stored)));
      return true;
    }
    if (name == "save_web_storage_migration") {
      const auto payload = string_arg(call, name, "payload");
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
