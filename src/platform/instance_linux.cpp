#include <gio/gio.h>

#include <cstdlib>

#include "platform/instance.h"

namespace dorvan::platform {
namespace {

// The object path the application object exports for `id`: "/" and the id
// with '.' as '/' and '-' as '_'.
auto object_path(std::string_view id) -> std::string {
  std::string path = "/";
  for (const char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// What lets the running instance's window take the focus: the desktop's
// start-up token, when it gave us one.
auto platform_data() -> GVariant* {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = std::getenv(name);
    if (token == nullptr || *token == '\0' || !g_utf8_validate(token, -1, nullptr)) continue;
    g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(token));
    g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(token));
    break;
  }
  return g_variant_builder_end(&data);
}

class session_instance_bus final : public instance_bus {
 public:
  ~session_instance_bus() override {
    if (m_bus != nullptr) g_object_unref(m_bus);
  }

  auto hand_over(std::string_view id, const std::vector<std::string>& links) -> bool override {
    if (m_bus == nullptr) m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (m_bus == nullptr) return false;
    const std::string name(id);
    if (!g_dbus_is_name(name.c_str())) return false;
    GVariant* parameters = nullptr;
    if (links.empty()) {
      parameters = g_variant_new("(@a{sv})", platform_data());
    } else {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
      for (const auto& link : links) {
        // A bus string must be UTF-8 without NUL; a link that is not cannot be handed over.
        if (!g_utf8_validate(link.data(), static_cast<gssize>(link.size()), nullptr)) {
          g_variant_builder_clear(&uris);
          return false;
        }
        g_variant_builder_add(&uris, "s", link.c_str());
      }
      parameters = g_variant_new("(ass@a{sv})", &uris, "", platform_data());
    }
    // No auto-start: only an instance that runs now may take the call; with
    // none, the bus answers at once that the name has no owner.
    GVariant* reply = g_dbus_connection_call_sync(m_bus, name.c_str(), object_path(id).c_str(), "org.gtk.Application",
                                                  links.empty() ? "Activate" : "Open", parameters, G_VARIANT_TYPE_UNIT,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  GDBusConnection* m_bus = nullptr;
};

}  // namespace

auto make_session_instance_bus() -> std::unique_ptr<instance_bus> {
  return std::make_unique<session_instance_bus>();
}

}  // namespace dorvan::platform
