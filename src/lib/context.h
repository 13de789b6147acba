#pragma once
// The application context: the one value built at start-up that holds the
// configuration, the package information, the asset store and the permission
// authority. Read-only once built.

#include <expected>
#include <string>

#include "bridge/acl/authority.h"
#include "lib/semver.h"
#include "shell/asset_store.h"
#include "shell/config.h"
#include "url/url.h"

namespace dorvan {

struct package_info {
  std::string name;
  semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct application_context {
  const shell::app_config& config;
  package_info package;
  url::url dev_url;
  shell::asset_store assets;
  acl::authority authority;
};

// Builds the context from the generated configuration, assets and permission
// tables. Fails with the reason when a built-in value does not parse (the
// version, the development URL, a URL pattern or label glob), which only a
// broken build can cause. Any thread; the start-up runs it on a thread of its
// own with a large stack.
auto create_context() -> std::expected<application_context, std::string>;

}  // namespace dorvan
