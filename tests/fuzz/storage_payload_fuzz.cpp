// Web storage migration payload: validate_payload decides with simdjson and
// falls back to the nlohmann reader. Whatever it decides must agree with the
// nlohmann reader alone: accepted exactly when the text is one JSON object
// followed by nothing but whitespace, and a refusal must give the right
// reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage_migration/storage_migration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (payload.size() > dorvan::storage_migration::k_max_payload_bytes) return 0;

  const auto verdict = dorvan::storage_migration::validate_payload(payload);
  const bool reader_accepts = nlohmann::json::parse(payload, nullptr, false).is_object();
  if (verdict.has_value() != reader_accepts) {
    std::fprintf(stderr, "validate_payload %s what the JSON reader %s (%s)\n", verdict ? "accepts" : "refuses",
                 reader_accepts ? "accepts" : "refuses", verdict ? "" : verdict.error().c_str());
    std::abort();
  }
  // A refusal names the reason: the reader's description of the syntax error,
  // or the object rule for well-formed JSON of another kind.
  if (!verdict) {
    const bool well_formed = nlohmann::json::accept(payload);
    const bool object_rule = verdict.error() == "Web storage migration must be an object";
    if (verdict.error().empty() || well_formed != object_rule) {
      std::fprintf(stderr, "wrong message for %s JSON: %s\n", well_formed ? "well-formed" : "malformed",
                   verdict.error().c_str());
      std::abort();
    }
  }
  return 0;
}
