/*
 * Turns the generated configuration, assets and permission tables into one application_context.
 * The version, development URL and authority are checked in that order, and the first failure
 * returns its reason at once, so a caller never receives a partly built context.
 */
#include "lib/context.h"

#include <cstdlib>

#include "bridge/acl/generated_tables.h"

namespace dorvan {

auto create_context() -> std::expected<application_context, std::string> {
#ifdef DORVAN_TEST_HOOKS
  // Lets the harness check what a broken build does at start-up.
  if (const char* fail = std::getenv("DORVAN_TEST_FAIL_CONTEXT"); fail != nullptr && *fail != '\0') {
    return std::unexpected(std::string("forced failure: ") + fail);
  }
#endif
  const auto& config = generated::built_in_config();
  auto version = semver::parse(config.package_version);
  if (!version) return std::unexpected("invalid package version: " + version.error());
  auto dev_url = url::url::parse(config.dev_url);
  if (!dev_url) return std::unexpected("invalid development URL: " + dev_url.error());
  auto authority = acl::authority::create(acl::generated_tables());
  if (!authority) return std::unexpected(authority.error());
  // The package strings are copied, but config is kept as a reference, so the object behind
  // built_in_config() has to outlive the context.
  return application_context{
      .config = config,
      .package = {std::string(config.package_display_name), std::move(*version), std::string(config.authors),
                  std::string(config.description), std::string(config.package_name)},
      .dev_url = std::move(*dev_url),
      .assets = shell::asset_store(generated::built_in_assets()),
      .authority = std::move(*authority),
  };
}

}  // namespace dorvan
