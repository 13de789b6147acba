#pragma once
// A page's error event, made ready for the native client from its JSON text.
//
// What the page sent stays as it wrote it, byte for byte: only the members
// the client adds or replaces are written anew. The event gets platform
// "javascript", the native release and environment (the page's release,
// dist and environment go), loses every "User-Agent" request header, and
// then what write_event gives every event: an id and a timestamp where it
// has none usable, level "error" and the client's SDK where it has none, the
// scope's tags, extra entries and contexts where the page's own lack them,
// the scope's breadcrumbs before the page's (only the newest
// fill.max_breadcrumbs), and no more than fill.max_bytes of text, the oldest
// breadcrumbs going first.
//
// Reporting thread; keeps a reader per thread, sized by the largest event
// read lately.

#include <expected>
#include <string_view>

#include "services/reporting/event.h"

namespace dorvan::services::reporting {

// Fails with unwritten::unreadable when the text is not one JSON object
// (a byte-order mark before it is allowed, a NUL byte ends it) or nests more than
// k_max_json_depth deep, and with unwritten::too_large when it does not fit
// without breadcrumbs.
auto write_page_event(std::string_view text, const scope& s, const event_fill& fill)
    -> std::expected<written_event, unwritten>;

}  // namespace dorvan::services::reporting
