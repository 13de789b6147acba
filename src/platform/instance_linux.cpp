#include <gio/gio.h>

#include <cstdlib>
#include <deque>

#include "platform/instance.h"

namespace dorvan::platform {
namespace {

// How long a later start waits for the running instance's answer. A call
// that times out has still reached the instance's queue and is taken when
// the instance answers: it is never sent twice.
constexpr int k_hand_over_timeout_ms = 25000;

// The bus's own replies to RequestName.
constexpr guint32 k_primary_owner = 1;
constexpr guint32 k_already_owner = 4;
constexpr guint32 k_do_not_queue = 4;

// The object path of the hand-over method for `id`: "/" and the id with '.'
// as '/' and '-' as '_', then "/handover".
auto object_path(std::string_view id) -> std::string {
  std::string path = "/";
  for (const char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path + "/handover";
}

auto interface_name(std::string_view id) -> std::string {
  return std::string(id) + ".Handover";
}

// Open(aay links, s hand_over_id, a{sv} platform_data): links as byte
// strings, exactly as the later start was given them.
auto interface_xml(std::string_view id) -> std::string {
  return "<node><interface name='" + interface_name(id) +
         "'><method name='Open'>"
         "<arg type='aay' name='links' direction='in'/>"
         "<arg type='s' name='hand_over_id' direction='in'/>"
         "<arg type='a{sv}' name='platform_data' direction='in'/>"
         "</method></interface></node>";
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
    break;
  }
  return g_variant_builder_end(&data);
}

auto classify(const GError* error) -> hand_over_result {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return hand_over_result::busy;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return hand_over_result::busy;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      // The owner left the bus without answering: it ended before it took
      // the call, so nothing was delivered.
      case G_DBUS_ERROR_NO_REPLY:
        return hand_over_result::no_instance;
      default:
        break;
    }
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) return hand_over_result::no_bus;
  // An unknown method, object or interface, a refusal: the name's owner is
  // not this application.
  return hand_over_result::unavailable;
}

class session_instance_bus final : public instance_bus {
 public:
  ~session_instance_bus() override {
    for (auto* invocation : m_held) g_object_unref(invocation);
    if (m_bus != nullptr) {
      if (m_registration != 0) g_dbus_connection_unregister_object(m_bus, m_registration);
      g_object_unref(m_bus);
    }
  }

  auto hand_over(std::string_view id, const std::vector<std::string>& links, std::string_view hand_over_id)
      -> hand_over_result override {
    const std::string name(id);
    if (!connect() || !g_dbus_is_name(name.c_str()) || !g_dbus_is_interface_name(interface_name(id).c_str()))
      return hand_over_result::no_bus;
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("aay"));
    for (const auto& link : links) {
      g_variant_builder_add_value(
          &bytes, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, link.data(), link.size(), sizeof(char)));
    }
    const std::string token(hand_over_id);
    GError* error = nullptr;
    // No auto-start: only an instance that runs now may take the call; with
    // none, the bus answers at once that the name has no owner.
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, name.c_str(), object_path(id).c_str(), interface_name(id).c_str(), "Open",
        g_variant_new("(aays@a{sv})", &bytes, g_utf8_validate(token.c_str(), -1, nullptr) ? token.c_str() : "",
                      platform_data()),
        G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START, k_hand_over_timeout_ms, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return hand_over_result::delivered;
    }
    const auto result = classify(error);
    g_error_free(error);
    return result;
  }

  auto claim(std::string_view id) -> claim_result override {
    const std::string name(id);
    if (!connect() || !g_dbus_is_name(name.c_str()) || !g_dbus_is_interface_name(interface_name(id).c_str()))
      return claim_result::no_bus;
    // The method first, so that a call routed to us as soon as we own the
    // name finds it.
    if (m_registration == 0) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml(id).c_str(), nullptr);
      if (node == nullptr) return claim_result::no_bus;
      static const GDBusInterfaceVTable vtable{&session_instance_bus::on_call, nullptr, nullptr, {}};
      m_registration = g_dbus_connection_register_object(m_bus, object_path(id).c_str(), node->interfaces[0], &vtable,
                                                         this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      if (m_registration == 0) return claim_result::no_bus;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", name.c_str(), k_do_not_queue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    if (answer == k_primary_owner || answer == k_already_owner) {
      m_name = name;
      return claim_result::claimed;
    }
    g_dbus_connection_unregister_object(m_bus, m_registration);
    m_registration = 0;
    return reply != nullptr ? claim_result::taken : claim_result::no_bus;
  }

  void receive(std::function<void(hand_over_request)> receiver) override {
    m_receiver = std::move(receiver);
    while (!m_kept.empty() && m_receiver) {
      auto request = std::move(m_kept.front());
      m_kept.pop_front();
      m_receiver(std::move(request));
    }
  }

  void hold() override { m_holding = true; }

  void release() override {
    if (m_bus == nullptr || m_name.empty()) return;
    if (m_registration != 0) {
      g_dbus_connection_unregister_object(m_bus, m_registration);
      m_registration = 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", m_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    m_name.clear();
  }

 private:
  auto connect() -> bool {
    if (m_bus == nullptr) m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return m_bus != nullptr;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<session_instance_bus*>(data);
    if (g_strcmp0(method, "Open") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "no such method");
      return;
    }
    if (self->m_holding) {
      // Unanswered until the process ends: an answer would tell the caller
      // that its links were taken.
      self->m_held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    hand_over_request request;
    GVariant* links = nullptr;
    const gchar* id = nullptr;
    GVariant* data_dict = nullptr;
    g_variant_get(parameters, "(@aay&s@a{sv})", &links, &id, &data_dict);
    const std::string hand_over_id = id;
    GVariantIter iter;
    g_variant_iter_init(&iter, links);
    while (GVariant* link = g_variant_iter_next_value(&iter)) {
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(link, &size, sizeof(char)));
      request.links.emplace_back(bytes != nullptr ? std::string(bytes, size) : std::string());
      g_variant_unref(link);
    }
    const gchar* token = nullptr;
    if (g_variant_lookup(data_dict, "activation-token", "&s", &token)) request.activation_token = token;
    g_variant_unref(links);
    g_variant_unref(data_dict);
    // The answer goes out first: the later start ends as soon as it has it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!self->m_ledger.first_time(hand_over_id)) return;
    if (self->m_receiver)
      self->m_receiver(std::move(request));
    else
      self->m_kept.push_back(std::move(request));
  }

  GDBusConnection* m_bus = nullptr;
  guint m_registration = 0;
  std::string m_name;  // owned by us once claimed
  hand_over_ledger m_ledger;
  std::deque<hand_over_request> m_kept;
  std::function<void(hand_over_request)> m_receiver;
  bool m_holding = false;
  std::vector<GDBusMethodInvocation*> m_held;
};

}  // namespace

auto make_session_instance_bus() -> std::unique_ptr<instance_bus> {
  return std::make_unique<session_instance_bus>();
}

}  // namespace dorvan::platform
