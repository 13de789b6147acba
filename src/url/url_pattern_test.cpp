#include "url/url_pattern.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "url/glob.h"
#include "url/regex.h"

namespace dorvan::url {
namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 8> k_components = {"protocol", "username", "password", "hostname",
                                                     "port",     "pathname", "search",   "hash"};

const std::string& pattern_component(const url_pattern& p, std::size_t i) {
  switch (i) {
    case 0: return p.protocol();
    case 1: return p.username();
    case 2: return p.password();
    case 3: return p.hostname();
    case 4: return p.port();
    case 5: return p.pathname();
    case 6: return p.search();
    default: return p.hash();
  }
}

const url_pattern_component_result& result_component(const url_pattern_result& r, std::size_t i) {
  const url_pattern_component_result* all[] = {&r.protocol, &r.username, &r.password, &r.hostname,
                                               &r.port,     &r.pathname, &r.search,   &r.hash};
  return *all[i];
}

url_pattern_init init_of(const json& j) {
  url_pattern_init i;
  auto get = [&](const char* key, std::optional<std::string>& out) {
    if (j.contains(key) && j[key].is_string()) out = j[key].get<std::string>();
  };
  get("protocol", i.protocol);
  get("username", i.username);
  get("password", i.password);
  get("hostname", i.hostname);
  get("port", i.port);
  get("pathname", i.pathname);
  get("search", i.search);
  get("hash", i.hash);
  get("baseURL", i.base_url);
  return i;
}

// Builds a pattern from the constructor arguments of the reference data.
std::expected<url_pattern, std::string> pattern_of(const json& args) {
  url_pattern_options opts;
  std::optional<std::string> base;
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (args[k].is_string()) base = args[k].get<std::string>();
    if (args[k].is_object()) opts.ignore_case = args[k].value("ignoreCase", false);
  }
  if (args.empty()) return url_pattern::create({}, opts);
  if (args[0].is_string()) {
    std::optional<std::string_view> b;
    if (base) b = *base;
    return url_pattern::parse(args[0].get<std::string>(), b, opts);
  }
  if (base) return std::unexpected("a base URL goes with a constructor string only");
  return url_pattern::create(init_of(args[0]), opts);
}

// Cases of the reference data that we do not pass, and why.
const std::map<std::string, std::string> k_skipped_pattern_cases = {
};

TEST(url_pattern, agrees_with_reference_test_data) {
  std::ifstream in(std::string(DORVAN_REFERENCE_DIR) + "/urlpatterntestdata.json");
  ASSERT_TRUE(in.good());
  const json data = json::parse(in);
  int skipped = 0;
  for (const auto& c : data) {
    const std::string label = c["pattern"].dump() + (c.contains("inputs") ? "  inputs " + c["inputs"].dump() : "");
    if (k_skipped_pattern_cases.contains(label)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE(label);
    auto p = pattern_of(c["pattern"]);
    if (c.contains("expected_obj") && c["expected_obj"] == "error") {
      EXPECT_FALSE(p.has_value()) << "compiled, pathname " << p->pathname();
      continue;
    }
    if (!p) {
      ADD_FAILURE() << "does not compile: " << p.error();
      continue;
    }
    if (c.contains("expected_obj")) {
      for (std::size_t i = 0; i < k_components.size(); ++i) {
        if (c["expected_obj"].contains(k_components[i]))
          EXPECT_EQ(pattern_component(*p, i), c["expected_obj"][k_components[i]].get<std::string>())
              << k_components[i];
      }
    }
    if (!c.contains("inputs")) continue;
    const json& inputs = c["inputs"];
    std::optional<url_pattern_result> r;
    bool threw = false;
    if (inputs.empty()) {
      r = p->exec(url_pattern_init{});
    } else if (inputs[0].is_string()) {
      std::optional<std::string> base;
      if (inputs.size() > 1) base = inputs[1].get<std::string>();
      std::optional<std::string_view> b;
      if (base) b = *base;
      r = p->exec(inputs[0].get<std::string>(), b);
    } else if (inputs.size() > 1) {
      threw = true;
    } else {
      r = p->exec(init_of(inputs[0]));
    }
    if (!c.contains("expected_match")) continue;
    const json& expected = c["expected_match"];
    if (expected.is_string()) {  // "error"
      EXPECT_TRUE(threw || !r.has_value());
      continue;
    }
    if (expected.is_null()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    if (!r) {
      ADD_FAILURE() << "does not match";
      continue;
    }
    for (std::size_t i = 0; i < k_components.size(); ++i) {
      const auto& got = result_component(*r, i);
      std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(), got.groups.end());
      std::map<std::string, std::optional<std::string>> want_groups;
      std::string want_input;
      if (expected.contains(k_components[i])) {
        const json& e = expected[k_components[i]];
        want_input = e["input"];
        for (const auto& [name, value] : e["groups"].items())
          want_groups[name] = value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
      } else {
        bool exactly_empty = false;
        if (c.contains("exactly_empty_components"))
          for (const auto& x : c["exactly_empty_components"]) exactly_empty |= x == k_components[i];
        if (!exactly_empty) want_groups["0"] = "";
      }
      EXPECT_EQ(got.input, want_input) << k_components[i];
      EXPECT_EQ(got_groups, want_groups) << k_components[i];
    }
  }
  EXPECT_EQ(skipped, static_cast<int>(k_skipped_pattern_cases.size()));
}

}  // namespace
}  // namespace dorvan::url
