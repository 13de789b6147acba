// The local asset origin as the webview's custom URI scheme: the request
// line goes to shell/asset_protocol.h, its answer back as the response.

#include "platform/entropy.h"
#include "shell/asset_protocol.h"
#include "shell/gtk/shell_gtk.h"

namespace dorvan::shell::gtk {

void gtk_shell::register_asset_scheme() {
  const std::string scheme(k_asset_scheme);
  webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(), on_asset_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void gtk_shell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<gtk_shell*>(self);
  // Every request is finished exactly once, with its asset or an error.
  bool finished = false;
  auto fail = [&](const std::string& message) {
    owned<GError, &g_error_free> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    finished = true;
    webkit_uri_scheme_request_finish_error(request, error.get());
  };
  guarded(
      "asset request",
      [&] {
        // Only the request line is read: a request body (which the page
        // controls) is never touched.
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        owned<GUri, &g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
        const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
        // The local asset origin has no port; another port is another origin.
        const bool local_host = host != nullptr && k_asset_host == host && g_uri_get_port(parsed.get()) == -1;
        const std::string path = parsed ? g_uri_get_path(parsed.get()) : "";
        if (!local_host) return fail("asset not found: " + path);
        // A page of another origin that asks for a built-in asset (a script,
        // an image, a fetch) names itself in one of these; the local pages and
        // the window's own navigations pass.
        SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
        for (const char* name : {"Origin", "Referer"}) {
          const char* requester =
              request_headers != nullptr ? soup_message_headers_get_one(request_headers, name) : nullptr;
          if (requester != nullptr && !is_local_requester(requester)) return fail("asset not found: " + path);
        }

        auto served = serve_asset(shell->m_inputs.assets, shell->m_inputs.config.csp, path, platform::system_entropy());
        if (!served) return fail(served.error());

        auto* body = new std::string(std::move(served->body));
        owned<GBytes, &g_bytes_unref> data(g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
        owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
        owned<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data.get()))));
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The built-in pages run as the window's top document only, and pages
        // of other origins cannot embed any built-in asset.
        soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "same-origin");
        if (served->content_security_policy) {
          std::string policy = std::move(*served->content_security_policy);
          if (policy.find("frame-ancestors") == std::string::npos) policy += "; frame-ancestors 'none'";
          soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
        finished = true;
        webkit_uri_scheme_request_finish_with_response(request, response.get());
      },
      [&] {
        if (!finished) fail("asset not served: internal error");
      });
}

}  // namespace dorvan::shell::gtk
