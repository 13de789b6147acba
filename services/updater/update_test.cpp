// The updater against a real HTTPS server on loopback: the check's endpoint
// loop and version decisions, downloads with their progress messages, and
// the plugin's commands with their handles.
#include "services/updater/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include "platform/disk_fake.h"
#include "platform/privileged_fake.h"
#include "services/updater/install_role.h"
#include "services/updater/test_support.h"
#include "services/updater/updater.h"
#include "shell/app_fake.h"

namespace dorvan::services::updater {
namespace {

using namespace ::testing;
using updater::testing::closed_port;
using updater::testing::https_server;
using updater::testing::key_pair;
using updater::testing::make_archive;
using updater::testing::read_file;
using updater::testing::tar_entry;
using updater::testing::temp_dir;
using updater::testing::write_file;
using json = nlohmann::json;
namespace fs = std::filesystem;

// One server, key pair and signed archive for the whole suite: making them
// costs more than the cases themselves.
class update_service : public Test {
 protected:
  // These objects are built at run time because the server and the keys need the path of the
  // temporary folder first. They are static, so the fixtures derived from this class share the
  // same pointers: SetUpTestSuite fills them and TearDownTestSuite deletes them. A test may read
  // them but must not replace or delete them.
  static inline temp_dir* dir = nullptr;
  static inline https_server* server = nullptr;
  static inline key_pair* key = nullptr;
  static inline key_pair* other_key = nullptr;
  static inline std::shared_ptr<platform::http_client> http;
  static inline std::string archive_signature;
  static inline std::string other_signature;
  static inline std::string flipped_signature;        // signature of the archive before one byte changed
  static inline std::string named_signature;          // trusted comment naming 6.2.0
  static inline std::string other_release_signature;  // trusted comment naming 6.1.3

  // GoogleTest runs this once for each test suite, and the derived fixtures inherit it. It
  // therefore runs again for update_decision and updater_plugin, after the previous suite's
  // teardown has deleted the old objects, and assigns fresh ones. The order inside matters: the
  // folder comes before the server and keys built on it, and a file is written before it is
  // signed.
  static void SetUpTestSuite() {
    dir = new temp_dir();
    server = new https_server(dir->path);
    key = new key_pair(dir->path, "release");
    other_key = new key_pair(dir->path, "other");
    // The client is made after the server because it has to be given the server's certificate as
    // an extra authority. Without that, the TLS handshake with the loopback server would be
    // refused.
    http = platform::make_http_client({.extra_ca_file = server->cert().string()});
    auto entries = updater::testing::release_bundle_entries("dorvan-builder", "6.2.0");
    // The top folder is inserted in front, so that an unpacker meets the folder before the files
    // that go into it.
    entries.insert(entries.begin(), {tar_entry::kind::dir, "dorvan-builder", "", 0755});
    // The marker tells which version lies on disk. The plugin tests write 6.1.4 into the installed
    // bundle's marker and the archive carries 6.2.0, so reading the file after a command shows
    // whether the bundle was replaced.
    entries.push_back({tar_entry::kind::file, "dorvan-builder/marker", "6.2.0", 0644});
    // Random bytes do not compress, so the packed archive stays near 300000 bytes. That is far
    // more than the 64 KiB file system and the 100 bytes of the stalled route used below; a block
    // of zeros would shrink to almost nothing and fit. The fixed seed gives the same bytes in
    // every run.
    std::string big(300000, '\0');
    std::mt19937 random(5);
    for (auto& c : big) c = static_cast<char>(random());
    entries.push_back({tar_entry::kind::file, "dorvan-builder/big", big, 0644});
    const auto archive = make_archive(entries);
    write_file(dir->path / "release.tar.gz", std::string(archive.begin(), archive.end()));
    archive_signature = key->sign(dir->path / "release.tar.gz");
    other_signature = other_key->sign(dir->path / "release.tar.gz");
    // The signature has to be made while the file is still intact, and the changed bytes are
    // written over it afterwards. Signing after the change would give a signature that matches,
    // and the flipped-byte case would test nothing.
    auto flipped = std::string(archive.begin(), archive.end());
    write_file(dir->path / "flipped.tar.gz", flipped);
    flipped_signature = key->sign(dir->path / "flipped.tar.gz");
    // XOR with 0x10 flips a single bit, for example 0x41 becomes 0x51. The length stays the same,
    // so the signature is what has to catch the change.
    flipped[flipped.size() / 2] ^= 0x10;
    write_file(dir->path / "flipped.tar.gz", flipped);
    write_file(dir->path / "empty", "");
    // The bundle's folder: downloads go into work folders beside the bundle.
    fs::create_directories(opt());
    // The same archive signed by the release tool's rule for trusted
    // comments, for this release and for another one.
    fs::copy_file(dir->path / "release.tar.gz", dir->path / "named.tar.gz");
    // This signature and the next cover the same bytes and differ in the trusted comment alone,
    // whose second word is the version. A difference in how the two are accepted can therefore
    // come from nothing but that version.
    named_signature = key->sign(dir->path / "named.tar.gz", false, "dorvan-builder 6.2.0 named.tar.gz");
    other_release_signature = key->sign(dir->path / "named.tar.gz", false, "dorvan-builder 6.1.3 named.tar.gz");
  }
  // The parent folder of the bundle, not the bundle itself. Downloads make their work folder next
  // to the bundle, so that is where leftovers would show.
  static auto opt() -> fs::path { return dir->path / "opt"; }
  // What lies beside the bundle: the bundle's folder holds nothing else.
  static auto beside_bundle() -> std::vector<std::string> {
    std::vector<std::string> out;
    // The update_service tests name opt()/dorvan-builder as the bundle but do not create it. An
    // empty list therefore means that no work folder is left; a test that creates the bundle here
    // would have to expect its name in the list.
    for (const auto& e : fs::directory_iterator(opt())) out.push_back(e.path().filename().string());
    return out;
  }
  // Objects go in reverse order of their making. The client goes before the server it talks to,
  // and the folder goes last because the keys and the server were set up with its path.
  static void TearDownTestSuite() {
    http.reset();
    delete other_key;
    delete key;
    delete server;
    delete dir;
  }
  // This empties the request log but leaves the routes of the previous test in place, so a test
  // that talks to the server sets its own routes first. With the log empty, requests().at(0) is
  // the first request of the running test.
  void SetUp() override { server->clear_requests(); }

  // The values follow the field order of updater_settings, so a new field in that struct shifts
  // them. The running version is fixed at 6.1.4, which the version decisions below are measured
  // against. The identifier is left unset, so the check does not ask whether a release bundle is
  // really installed at the executable's path.
  static auto settings(std::vector<std::string> endpoints) -> updater_settings {
    return {std::move(endpoints),
            key->pub_base64,
            "6.1.4",
            {"linux", "x86_64", "app"},
            dir->path / "opt" / "dorvan-builder" / "dorvan-builder",
            {}};
  }
  // A manifest with a single entry under `platforms`. The default signature is read at the time of
  // the call, not when the class is defined, so it holds the value that SetUpTestSuite stored.
  static auto manifest(std::string version, std::string platform = "linux-x86_64",
                       const std::string& file = "/files/release.tar.gz", const std::string& sig = archive_signature)
      -> json {
    return {{"version", std::move(version)},
            {"notes", "notes"},
            {"pub_date", "2026-01-02T03:04:05+01:00"},
            {"platforms", {{std::move(platform), {{"url", server->url(file)}, {"signature", sig}}}}}};
  }
  // Adds the shared file routes to those a test brings, and replaces a test's route if it has the
  // same path. The special routes differ in how the bytes are sent: `no_length` withholds the
  // Content-Length, and `stall_after` sends that many bytes and then goes quiet with the
  // connection open.
  static auto routes_with(json routes) -> json {
    routes["/files/release.tar.gz"] = {{"body_file", (dir->path / "release.tar.gz").string()}};
    routes["/files/flipped.tar.gz"] = {{"body_file", (dir->path / "flipped.tar.gz").string()}};
    routes["/files/unsized.tar.gz"] = {{"body_file", (dir->path / "release.tar.gz").string()}, {"no_length", true}};
    routes["/files/empty"] = {{"body_file", (dir->path / "empty").string()}};
    routes["/files/named.tar.gz"] = {{"body_file", (dir->path / "named.tar.gz").string()}};
    // A common server setting: .gz files labelled as gzip-encoded.
    routes["/files/labelled.tar.gz"] = {{"body_file", (dir->path / "release.tar.gz").string()},
                                        {"headers", {{"Content-Encoding", "gzip"}}}};
    routes["/files/stalled.tar.gz"] = {{"body_file", (dir->path / "release.tar.gz").string()}, {"stall_after", 100}};
    // A status used in the reason-phrase test needs its route here. A path without a route is
    // answered with 404, as the /files/missing case shows, so a status left out of this list would
    // come back as "404 Not Found".
    for (const int status : {404, 425, 506, 507, 508, 510, 511})
      routes["/status/" + std::to_string(status)] = {{"status", status}, {"body", "no"}};
    return routes;
  }
  // The body is the manifest as text, since the route table is itself JSON and the server has to
  // send the inner document as a string.
  static auto ok(const json& body) -> json { return {{"status", 200}, {"body", body.dump()}}; }
  // The requested paths in the order the server logged them. Tests compare the whole list, so it
  // also shows which endpoints were not tried.
  static auto paths() -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r["path"]);
    return out;
  }
  // Header names are compared without regard to case, as HTTP requires, and repeated headers stay
  // separate values in the order they were sent. A request with X-Channel twice gives {"two",
  // "three"}, which lets a test tell a replaced header from an added one.
  static auto header_values(const json& request, std::string_view name) -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const auto& h : request["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0) out.push_back(h[1]);
    return out;
  }
};

// One row of the version table. The row's JSON is merged into an otherwise valid manifest, so it
// decides under which key the version stands as well as its value.
struct decision_case {
  const char* name;
  json manifest_version;  // {"version": ...} or {"name": ...}
  bool allow_downgrades;
  const char* expected;  // version offered, or "" for none
};

// A failing row names itself.
void PrintTo(const decision_case& c, std::ostream* os) {
  *os << c.name;
}

// Deriving from update_service gives the rows the same server and helpers, but as a suite of its
// own, with its own run of the suite setup.
class update_decision : public update_service, public WithParamInterface<decision_case> {};

TEST_P(update_decision, over_https) {
  const auto& c = GetParam();
  // The version given here is thrown away in the next step. Were it left in, the row that spells
  // the key `name` would send both keys and no longer test that spelling.
  auto m = manifest("0.0.0");
  m.erase("version");
  m.update(c.manifest_version);
  server->set_routes(routes_with({{"/latest/linux/x86_64/6.1.4", ok(m)}}));
  check_request req;
  req.allow_downgrades = c.allow_downgrades;
  // The placeholders are filled from the settings: target linux, arch x86_64 and version 6.1.4
  // give /latest/linux/x86_64/6.1.4, the one route registered for this manifest. A wrong
  // substitution would miss the route and fail the check.
  const auto found = check(*http, settings({server->url("/latest/{{target}}/{{arch}}/{{current_version}}")}), req);
  // The result has two levels. An error means that the check failed, while a value holding a null
  // pointer means that it succeeded and found nothing to offer.
  ASSERT_TRUE(found.has_value()) << found.error();
  if (std::string_view(c.expected).empty()) {
    EXPECT_EQ(*found, nullptr);
  } else {
    ASSERT_NE(*found, nullptr);
    EXPECT_EQ((*found)->version.to_string(), c.expected);
  }
  EXPECT_THAT(paths(), ElementsAre("/latest/linux/x86_64/6.1.4"));
}

INSTANTIATE_TEST_SUITE_P(release, update_decision,
                         Values(decision_case{"v_prefix", {{"version", "v6.2.0"}}, false, "6.2.0"},
                                decision_case{"name_spelling", {{"name", "6.2.0"}}, false, "6.2.0"},
                                decision_case{"build_metadata", {{"version", "6.1.4+2"}}, false, "6.1.4+2"},
                                decision_case{"build_metadata_downgrades", {{"version", "6.1.4+2"}}, true, "6.1.4+2"},
                                decision_case{"same", {{"version", "6.1.4"}}, false, ""},
                                decision_case{"same_downgrades", {{"version", "6.1.4"}}, true, ""},
                                decision_case{"newer_beta", {{"version", "6.2.0-beta.1"}}, false, "6.2.0-beta.1"},
                                decision_case{"current_beta", {{"version", "6.1.4-beta.1"}}, false, ""},
                                decision_case{
                                    "current_beta_downgrades", {{"version", "6.1.4-beta.1"}}, true, "6.1.4-beta.1"},
                                decision_case{"older", {{"version", "6.0.0"}}, false, ""},
                                decision_case{"older_downgrades", {{"version", "6.0.0"}}, true, "6.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(update_service, endpoint_loop) {
  // Nothing is expected to listen on this port, so the connection is refused at once and no
  // time-out has to be waited for.
  const auto refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/m";
  server->set_routes(routes_with({{"/204", {{"status", 204}}},
                                  {"/500", {{"status", 500}, {"body", "oops"}}},
                                  {"/html", {{"status", 200}, {"body", "<html>not json</html>"}}},
                                  {"/invalid", ok({{"version", "6.2.0"}, {"url", "https://x.example/a"}})},
                                  {"/good", ok(manifest("6.2.0"))}}));
  // The log is cleared on each run, so paths() shows the requests of the latest check and not
  // those of the earlier ones in this test.
  const auto run = [&](std::vector<std::string> endpoints) {
    server->clear_requests();
    return check(*http, settings(std::move(endpoints)), {});
  };
  // 204 ends the check with nothing, later endpoints untried.
  auto r = run({server->url("/204"), server->url("/good")});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_THAT(paths(), ElementsAre("/204"));
  // A failed connection is remembered and reported.
  r = run({server->url("/500"), refused});
  ASSERT_FALSE(r.has_value());
  // The first letter is left out so that "Connect" and "connect" both match; the exact wording is
  // not part of what is tested.
  EXPECT_THAT(r.error(), HasSubstr("onnect"));
  // An error status moves the loop on to the next endpoint without leaving an error of its own.
  // When the list ends and nothing more specific was remembered, the general message is returned.
  // The /invalid then /500 case below shows the other half: a later 500 does not wipe out an error
  // remembered earlier.
  r = run({server->url("/500"), server->url("/500")});
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
  // A body that is not JSON ends the check at once.
  r = run({server->url("/html"), server->url("/good")});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("error decoding response body"));
  EXPECT_THAT(paths(), ElementsAre("/html"));
  // An invalid manifest is remembered, and forgotten when a later one is valid.
  r = run({server->url("/invalid"), server->url("/500")});
  EXPECT_EQ(r.error(), "the `signature` field was not set on the updater response");
  r = run({server->url("/invalid"), server->url("/good")});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ((*r)->date, "2026-01-02T03:04:05+01:00");
  // An empty endpoint list is an error, not "no update", so a missing configuration cannot pass
  // for an up-to-date application.
  EXPECT_EQ(check(*http, settings({}), {}).error(), "Updater does not have any endpoints set.");
}

TEST_F(update_service, platform_keys) {
  server->set_routes(
      routes_with({{"/short", ok(manifest("6.2.0", "linux-x86_64"))},
                   {"/mac-older", ok(manifest("6.0.0", "darwin-aarch64"))},
                   {"/flat", ok({{"version", "6.2.0"}, {"url", server->url("/files/release.tar.gz")}})}}));
  // The settings describe linux, x86_64 and app, which gives two keys to look for:
  // linux-x86_64-app first, then linux-x86_64. This manifest has the second one, so the fallback
  // has to find it.
  auto r = check(*http, settings({server->url("/short")}), {});
  ASSERT_TRUE(r.has_value() && *r != nullptr);
  EXPECT_EQ((*r)->asset.url, server->url("/files/release.tar.gz"));
  // The offered 6.0.0 is older than 6.1.4, which would normally mean "no update". The error is
  // expected all the same, because the platform entry is looked up before the versions are
  // compared.
  r = check(*http, settings({server->url("/mac-older")}), {});
  EXPECT_EQ(r.error(),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
  // A target named by the caller is looked up exactly as given. The same manifest that satisfied
  // the fallback above now fails, since linux-x86_64 is not tried in its place.
  check_request with_target;
  with_target.target = "linux-x86_64-app";
  r = check(*http, settings({server->url("/short")}), with_target);
  EXPECT_EQ(r.error(), "the platform `linux-x86_64-app` was not found in the response `platforms` object");
  // Without a `platforms` object the url and signature are read from the top level of the
  // manifest. This one has the url but no signature, and the error names the missing field.
  r = check(*http, settings({server->url("/flat")}), {});
  EXPECT_EQ(r.error(), "the `signature` field was not set on the updater response");
}

TEST_F(update_service, request_headers) {
  server->set_routes(routes_with({{"/m", ok(manifest("6.2.0"))}}));
  check_request req;
  // The first two names differ in case alone, so they are the same header, and the later value
  // replaces the earlier one within a check.
  req.headers = {{"X-Channel", "one"}, {"x-channel", "two"}, {"Authorization", "Bearer t"}};
  auto found = check(*http, settings({server->url("/m")}), req);
  ASSERT_TRUE(found.has_value() && *found != nullptr) << (found ? "" : found.error());
  auto sent = server->requests().at(0);
  EXPECT_THAT(header_values(sent, "X-Channel"), ElementsAre("two"));
  EXPECT_THAT(header_values(sent, "Accept"), ElementsAre("application/json"));
  EXPECT_THAT(header_values(sent, "User-Agent").at(0), StartsWith("dorvan-builder-updater/"));

  server->clear_requests();
  // The update carries the headers of its check into the download. The extra headers are added to
  // them and do not replace them, so X-Channel is sent twice here, with "two" before "three".
  // Accept, on the other hand, changes from JSON to a byte stream. Passing null for `progress` is
  // allowed and means that no messages are delivered.
  auto bytes = download(*http, **found, {{"X-Channel", "three"}}, std::nullopt, nullptr);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  sent = server->requests().at(0);
  EXPECT_THAT(header_values(sent, "X-Channel"), ElementsAre("two", "three"));
  EXPECT_THAT(header_values(sent, "Authorization"), ElementsAre("Bearer t"));
  EXPECT_THAT(header_values(sent, "Accept"), ElementsAre("application/octet-stream"));
  // The archive is asked for as published, never compressed for transfer.
  EXPECT_THAT(header_values(sent, "Accept-Encoding"), IsEmpty());

  // A caller's own Accept stays as given.
  server->clear_requests();
  // The lower-case spelling matters: the default Accept must be held back for a header of the same
  // name in another case, or both would be sent.
  req.headers = {{"accept", "application/vnd.release+json"}};
  found = check(*http, settings({server->url("/m")}), req);
  EXPECT_THAT(header_values(server->requests().at(0), "Accept"), ElementsAre("application/vnd.release+json"));
  req.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(check(*http, settings({server->url("/m")}), req).error(), "invalid HTTP header name");
  // A carriage return and line feed end a header line in HTTP/1.1, so this value would put a
  // second header into the request. It has to be refused as a value.
  req.headers = {{"X-Ok", "line\r\nInjected: 1"}};
  EXPECT_EQ(check(*http, settings({server->url("/m")}), req).error(), "failed to parse header value");
}

TEST_F(update_service, download_progress_messages) {
  const auto archive_size = fs::file_size(dir->path / "release.tar.gz");
  server->set_routes(routes_with({}));
  // The update is filled in by hand, without a check, with the fields that these downloads need.
  // Its version stays at the default, which does no harm here because these signatures carry no
  // release version in their trusted comment.
  update u;
  u.pubkey = key->pub_base64;
  u.bundle = opt() / "dorvan-builder";
  // The closure changes the asset of the shared `u` on each call, so the cases differ in file and
  // signature alone. Messages are added to the caller's list, which must be empty beforehand if
  // the whole list is compared.
  const auto fetch = [&](const std::string& file, const std::string& sig, std::vector<json>& messages) {
    u.asset = {server->url(file), sig};
    return download(*http, u, {}, std::nullopt, [&](const json& m) { messages.push_back(m); });
  };
  // A Content-Encoding label changes nothing: the bytes as published are
  // what was signed, and progress counts the bytes received.
  for (const auto* file : {"/files/release.tar.gz", "/files/unsized.tar.gz", "/files/labelled.tar.gz"}) {
    std::vector<json> messages;
    const auto bytes = fetch(file, archive_signature, messages);
    ASSERT_TRUE(bytes.has_value()) << file << ": " << bytes.error();
    EXPECT_EQ(read_file((*bytes)->file), read_file(dir->path / "release.tar.gz")) << file;
    // The first parent is the work folder, the second the folder that holds it. Being beside the
    // bundle puts the download on the file system whose free space is measured.
    EXPECT_EQ((*bytes)->file.parent_path().parent_path(), opt()) << "not downloaded beside the bundle";
    // One Started, at least one Progress and one Finished. How many Progress messages arrive
    // depends on how the network splits the data, so the count has just a lower bound.
    ASSERT_GE(messages.size(), 3u);
    // Without a Content-Length the total is unknown, and the page is told null, not zero or a
    // guess.
    const json expected_length =
        std::string(file).find("unsized") != std::string::npos ? json(nullptr) : json(archive_size);
    EXPECT_EQ(messages.front(), (json{{"event", "Started"}, {"data", {{"contentLength", expected_length}}}})) << file;
    EXPECT_EQ(messages.back(), (json{{"event", "Finished"}}));
    std::uint64_t total = 0;
    // Skips the first and last message. Writing the bound as i + 1 < size avoids size - 1, which
    // would wrap around to a huge number for an empty list. The chunk sizes may vary, but their
    // sum has to equal the file size.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["event"], "Progress");
      total += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, archive_size);
  }
  std::vector<json> messages;
  // An empty file has a valid signature of its own and is accepted. As no data arrives, there is
  // neither a Started nor a Progress message, so a listener cannot count on Started coming before
  // Finished.
  auto bytes = fetch("/files/empty", key->sign(dir->path / "empty"), messages);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_THAT(messages, ElementsAre(json{{"event", "Finished"}}));

  messages.clear();
  // An error status ends the download before the first message, so the page does not see a
  // transfer begin that has no archive behind it.
  EXPECT_EQ(fetch("/files/missing", archive_signature, messages).error(),
            "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(messages.empty());
  // `bytes` still owns the archive from the empty-file case, and its work folder lives as long as
  // the handle. Assigning an empty result destroys it; without this step the folder would rightly
  // still be there and the next line would fail. The archives from the loop went at the end of
  // their iterations.
  bytes = {};
  EXPECT_THAT(beside_bundle(), IsEmpty()) << "a download left its work folder";
}

TEST_F(update_service, failed_downloads_name_the_status_with_its_reason_phrase) {
  server->set_routes(routes_with({}));
  update u;
  u.pubkey = key->pub_base64;
  u.bundle = opt() / "dorvan-builder";
  const std::pair<int, const char*> cases[] = {{404, "Not Found"},
                                               {425, "Too Early"},
                                               {506, "Variant Also Negotiates"},
                                               {507, "Insufficient Storage"},
                                               {508, "Loop Detected"},
                                               {510, "Not Extended"},
                                               {511, "Network Authentication Required"}};
  // The reason phrase has to come from the client's own table to be the same for any server, so
  // the rows include statuses that such tables often lack.
  for (const auto& [status, phrase] : cases) {
    u.asset = {server->url("/status/" + std::to_string(status)), archive_signature};
    EXPECT_EQ(download(*http, u, {}, std::nullopt, nullptr).error(),
              "`Download request failed with status: " + std::to_string(status) + " " + phrase + "`");
  }
  EXPECT_THAT(beside_bundle(), IsEmpty());
}

// The release tool names the version in the signed trusted comment: an
// archive signed for another release is refused under this manifest; a
// comment of another form (the signing tool's own) names none.
TEST_F(update_service, a_signed_version_must_be_the_offered_one) {
  server->set_routes(routes_with({}));
  update u;
  u.pubkey = key->pub_base64;
  u.bundle = opt() / "dorvan-builder";
  u.version = *semver::parse("6.2.0");
  u.asset = {server->url("/files/named.tar.gz"), named_signature};
  // The returned archive is a temporary that is destroyed at the end of this statement, and its
  // work folder goes with it. That is why the final check can expect an empty folder even after
  // two successful downloads.
  EXPECT_TRUE(download(*http, u, {}, std::nullopt, nullptr).has_value());
  u.asset = {server->url("/files/release.tar.gz"), archive_signature};
  EXPECT_TRUE(download(*http, u, {}, std::nullopt, nullptr).has_value());
  u.asset = {server->url("/files/named.tar.gz"), other_release_signature};
  EXPECT_EQ(download(*http, u, {}, std::nullopt, nullptr).error(),
            "The update archive is signed as version 6.1.3, but the update service offers 6.2.0");
  // The two versions have to agree in full, build metadata included. 6.2.0 and 6.2.0+7 count as
  // different releases, just as the version table above treats 6.1.4+2 as different from 6.1.4.
  u.version = *semver::parse("6.2.0+7");
  u.asset = {server->url("/files/named.tar.gz"), named_signature};
  EXPECT_EQ(download(*http, u, {}, std::nullopt, nullptr).error(),
            "The update archive is signed as version 6.2.0, but the update service offers 6.2.0+7");
  EXPECT_THAT(beside_bundle(), IsEmpty());
}

// A server that sends part of the archive and then nothing: the stall
// time-out ends the download, and so does a stop request, at once.
TEST_F(update_service, a_stalled_download_times_out_or_stops_on_request) {
  server->set_routes(routes_with({}));
  update u;
  u.pubkey = key->pub_base64;
  u.bundle = opt() / "dorvan-builder";
  u.asset = {server->url("/files/stalled.tar.gz"), archive_signature};
  std::uint64_t received = 0;
  const auto count = [&](const json& m) {
    if (m["event"] == "Progress") received += m["data"]["chunkLength"].get<std::uint64_t>();
  };
  auto start = std::chrono::steady_clock::now();
  // The overall time-out is left unset, so the stall limit of one second is what ends this
  // transfer. The limit of three seconds below leaves room for a slow machine and is still far
  // from the default of 30 s.
  auto r = download(*http, u, {}, std::nullopt, count, {.stall_timeout = std::chrono::seconds(1)});
  ASSERT_FALSE(r.has_value()) << fs::file_size((*r)->file);
  EXPECT_EQ(r.error(), "the server sent no data for 1 s");
  // The route sends 100 bytes before it goes quiet, and those have to be reported although the
  // download fails afterwards.
  EXPECT_EQ(received, 100u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  std::stop_source stop;
  // The stop comes after half a second, when the transfer is expected to be waiting for data. The
  // stall limit is left at its default of 30 s here, so an end within two seconds can only come
  // from the stop request.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  r = download(*http, u, {}, std::nullopt, nullptr, {.stop = stop.get_token()});
  // Joined before the results are examined, because a std::thread that is still joinable when it
  // is destroyed ends the whole program.
  stopper.join();
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(beside_bundle(), IsEmpty());
}

// What the disk and the service may fill is bounded: a manifest is read up
// to 1 MiB, an archive must fit the space free beside the bundle (by its
// length, or as it arrives without one), and a check waits 30 s at most for
// the next byte (here shortened).
TEST_F(update_service, sizes_and_stalls_are_bounded) {
  json huge = manifest("6.2.0");
  // The notes alone are 1048576 bytes, exactly the limit, so the other fields and the JSON
  // punctuation push the answer over it.
  huge["notes"] = std::string(k_max_manifest_bytes, 'n');
  server->set_routes(
      routes_with({{"/m", ok(huge)}, {"/s", {{"body", manifest("6.2.0").dump()}, {"stall_after", 10}}}}));
  auto checked = check(*http, settings({server->url("/m")}), {});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "the update service's answer is larger than 1 MiB");
  const auto start = std::chrono::steady_clock::now();
  check_request quick;
  quick.stall_timeout = std::chrono::milliseconds(700);
  checked = check(*http, settings({server->url("/s")}), quick);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error(), HasSubstr("no data"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The case above shortens the limit to keep the test quick, so the default is checked separately
  // here.
  EXPECT_EQ(check_request{}.stall_timeout, std::chrono::seconds(30));

  server->set_routes(routes_with({{"/m", ok(manifest("6.2.0"))}}));
  auto u = check(*http, settings({server->url("/m")}), {});
  ASSERT_TRUE(u.has_value() && *u) << (u ? "no update" : u.error());
  const auto size = fs::file_size(dir->path / "release.tar.gz");
  for (const char* file : {"/files/release.tar.gz", "/files/unsized.tar.gz"}) {
    SCOPED_TRACE(file);
    (*u)->asset.url = server->url(file);
    platform::fake_disk disk;
    // One byte too few is the tightest case. For the sized route the shortage is known from the
    // Content-Length; for the unsized one it shows as the data arrives. Both have to give the same
    // message and leave nothing behind.
    disk.set_free_space(size - 1);
    const auto r = download(*http, **u, {}, std::nullopt, nullptr, {.disk = &disk});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), StartsWith("not enough disk space: the update needs 1 MiB"));
    // The archive is smaller than 1 MiB, so the needed and the free space both round up to 1 MiB
    // and look equal. The exact byte count in brackets is what makes the message understandable.
    EXPECT_THAT(r.error(), HasSubstr("but only 1 MiB (" + std::to_string(size - 1) + " bytes) are free"));
    EXPECT_THAT(beside_bundle(), IsEmpty());
  }
  // A real small file system: a tmpfs of 64 KiB beside the bundle.
  temp_dir small;
  // Mounting needs root, and even root may be denied it in a container. The skip comes last on
  // purpose: the cases above have already run by then.
  if (::geteuid() != 0 || ::mount("tmpfs", small.path.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here; the free space was injected above";
  // Created after the mount, so that the folder lies inside the small file system. Made earlier,
  // it would be hidden underneath it.
  fs::create_directories(small.path / "dorvan-builder");
  (*u)->bundle = small.path / "dorvan-builder";
  (*u)->asset.url = server->url("/files/release.tar.gz");
  const auto r = download(*http, **u, {}, std::nullopt, nullptr);
  // The folder is listed while the tmpfs is still mounted, and the assertions wait until after the
  // unmount. A failing ASSERT returns at once and would otherwise leave the mount in place under a
  // temporary folder that is about to be removed.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(small.path)) left.push_back(e.path().filename().string());
  ::umount(small.path.c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("not enough disk space: "));
  EXPECT_THAT(left, ElementsAre("dorvan-builder"));
}

// The plugin's commands, answered from the task pool, with their handles in
// the calling webview's resource table.
class updater_plugin : public update_service {
 protected:
  // The order of the members matters. `bundle` is computed from `bundle_root`, so it has to follow
  // it. Members are destroyed from last to first, so the plugin goes before the runner, the app
  // and the folders it works with.
  temp_dir bundle_root;
  fs::path bundle = bundle_root.path / "dorvan-builder";
  shell::recording_app app;
  // With this outcome the runner records the command and refuses it, as if the administrator had
  // closed the prompt. Tests that need the privileged step to succeed bring their own runner.
  std::shared_ptr<platform::fake_privileged_runner> admin =
      std::make_shared<platform::fake_privileged_runner>(platform::fake_privileged_runner::outcome::cancel);
  std::unique_ptr<shell::plugin> plugin;

  // An override replaces the base version, so the base setup is called by hand. Unlike in the
  // tests above, the identifier is set here, which turns on the test for a genuine release bundle;
  // the bundle is therefore written out in full before the plugin starts.
  void SetUp() override {
    update_service::SetUp();
    fs::create_directories(bundle);
    updater::testing::write_release_bundle(bundle, "6.1.4");
    write_file(bundle / "marker", "6.1.4");
    app.mutable_config().version = "6.1.4";
    app.mutable_config().identifier = updater::testing::k_identifier;
    plugin = make_plugin({http, admin, [this] { return bundle / "dorvan-builder"; }});
    const json block = {{"endpoints", {server->url("/latest/{{target}}/{{arch}}/{{current_version}}")}},
                        {"pubkey", key->pub_base64}};
    ASSERT_TRUE(plugin->initialize(app, &block).has_value());
  }

  // Sends one command as the page would and blocks until it is answered from the task pool. The
  // promise is shared with the responder, so it stays alive even if this function returns while
  // the pool thread is still finishing set_value.
  auto call(const std::string& command, const json& args) -> shell::answer {
    auto done = std::make_shared<std::promise<shell::answer>>();
    auto result = done->get_future();
    shell::invoke inv{
        command, args, "key", {"main", "main", "https://vantoro.app/"}, shell::responder([done](shell::answer a) {
          done->set_value(std::move(a));
        })};
    EXPECT_TRUE(plugin->handle(app, inv));
    return result.get();
  }
  // The path contains the running version, so it has to change together with the 6.1.4 set in
  // SetUp.
  auto serve(const json& m) { server->set_routes(routes_with({{"/latest/linux/x86_64/6.1.4", ok(m)}})); }
  // The id the table gives next: a command that made no handle leaves it unused.
  auto next_id() -> shell::resource_table::id {
    // Finds the next id by using one up: a dummy is added and closed, and closed ids are not given
    // out again. If the dummy gets 5, the result is 6. With no handle made in between, the next
    // call gets 6 and returns 7, which is the earlier result plus one; a handle made in between
    // would turn it into 8.
    auto table = app.resources("main");
    const auto id = table->add(std::make_shared<shell::resource>());
    (void)table->close(id);
    return id + 1;
  }
};

TEST_F(updater_plugin, check_download_install) {
  auto m = manifest("v6.2.0");
  // Two fields that the updater does not know, given out of order. They have to reach the page in
  // `rawJson`, where the keys come out sorted because nlohmann::json keeps objects in a sorted
  // map.
  m["zeta"] = 1;
  m["alpha"] = {{"b", 1}, {"a", 2}};
  serve(m);
  const auto checked = call("check", json::object());
  ASSERT_EQ(checked.kind, shell::answer::kind::json) << checked.text;
  const auto meta = json::parse(checked.text);
  EXPECT_EQ(meta["currentVersion"], "6.1.4");
  EXPECT_EQ(meta["version"], "6.2.0");
  EXPECT_EQ(meta["body"], "notes");
  EXPECT_EQ(meta["date"], "2026-01-02T03:04:05+01:00");
  EXPECT_THAT(checked.text, HasSubstr(R"("rawJson":{"alpha":{"a":2,"b":1},"notes")"));
  const auto rid = meta["rid"].get<std::uint32_t>();

  // The page passes a channel as text with its number at the end, so the messages for this command
  // are expected on channel 7.
  const auto downloaded = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_EQ(downloaded.kind, shell::answer::kind::json) << downloaded.text;
  const auto bytes_rid = json::parse(downloaded.text).get<std::uint32_t>();
  ASSERT_FALSE(app.posted.empty());
  EXPECT_EQ(app.posted.front().channel, 7u);
  EXPECT_EQ(app.posted.front().message["event"], "Started");
  EXPECT_EQ(app.posted.back().message["event"], "Finished");

  // A successful install uses up the bytes handle, which is why the same call fails the second
  // time. The error names the bytes id and not the update id, since the update handle stays open
  // and is used again below.
  const auto installed = call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  ASSERT_EQ(installed.kind, shell::answer::kind::json) << installed.text;
  EXPECT_EQ(read_file(bundle / "marker"), "6.2.0");
  EXPECT_EQ(call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}).text,
            "The resource id " + std::to_string(bytes_rid) + " is invalid.");

  // The update handle can be downloaded again, and installed in one go.
  write_file(bundle / "marker", "6.1.4");
  // The marker was set back to 6.1.4 first, so finding 6.2.0 afterwards proves that this command
  // installed the archive and not the earlier one.
  const auto again = call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:8"}});
  ASSERT_EQ(again.kind, shell::answer::kind::json) << again.text;
  EXPECT_EQ(read_file(bundle / "marker"), "6.2.0");
}

TEST_F(updater_plugin, bad_signatures_make_no_bytes_handle) {
  struct bad {
    const char* name;
    std::string file;
    std::string signature;
    std::string error;
  };
  const bad cases[] = {
      {"other_key", "/files/release.tar.gz", other_signature,
       "The signature was created with a different key than the one provided"},
      {"flipped_byte", "/files/flipped.tar.gz", flipped_signature, "The signature verification failed"},
      {"bad_base64", "/files/release.tar.gz", "%%%not-base64", ""},
  };
  for (const auto& c : cases) {
    serve(manifest("6.2.0", "linux-x86_64", c.file, c.signature));
    // The check succeeds even with a bad signature, because the signature is first verified
    // against the downloaded archive. The refusal has to come from the two download commands.
    const auto checked = call("check", json::object());
    ASSERT_EQ(checked.kind, shell::answer::kind::json) << checked.text;
    const auto rid = json::parse(checked.text)["rid"].get<std::uint32_t>();
    // Taken after the check, so the update handle already has its id and a bytes handle is the one
    // thing left that could use up another.
    const auto unused = next_id();
    for (const char* command : {"download", "download_and_install"}) {
      const auto answer = call(command, {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
      ASSERT_EQ(answer.kind, shell::answer::kind::error) << c.name;
      if (!c.error.empty())
        EXPECT_EQ(answer.text, c.error) << c.name;
      else
        EXPECT_THAT(answer.text, StartsWith("Invalid")) << c.name;
    }
    EXPECT_EQ(next_id(), unused + 1) << c.name << ": a bytes handle was made";
    EXPECT_EQ(read_file(bundle / "marker"), "6.1.4") << c.name;
  }
}

// The privileged step is handed to the main thread and its outcome waited
// for. An immutable parent folder refuses the move even to root, so the step
// is asked for in any case; the runner's refusal is the cancelled prompt.
TEST_F(updater_plugin, a_cancelled_privileged_step_keeps_the_bundle) {
  serve(manifest("6.2.0"));
  const auto checked = call("check", json::object());
  ASSERT_EQ(checked.kind, shell::answer::kind::json) << checked.text;
  const auto rid = json::parse(checked.text)["rid"].get<std::uint32_t>();
  // The download has to come before the parent folder is locked, because its work folder is
  // created in that same parent.
  const auto downloaded = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:2"}});
  ASSERT_EQ(downloaded.kind, shell::answer::kind::json) << downloaded.text;
  const auto bytes_rid = json::parse(downloaded.text).get<std::uint32_t>();
  // Root is not held back by permission bits, so the immutable attribute is used for it. For
  // another user, taking away the write permission is enough to make the rename fail.
  if (::geteuid() == 0) {
    if (updater::testing::run({"chattr", "+i", bundle_root.path.string()}) != 0)
      GTEST_SKIP() << "this file system has no immutable attribute";
  } else {
    fs::permissions(bundle_root.path, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto installed = call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  // The lock is lifted before the results are examined. A failing ASSERT would return early, and
  // the temporary folder could then not be cleaned up.
  if (::geteuid() == 0)
    updater::testing::run({"chattr", "-i", bundle_root.path.string()});
  else
    fs::permissions(bundle_root.path, fs::perms::owner_all);
  EXPECT_EQ(installed.text, "Failed to move the new app into place");
  // The privileged step is asked for once; a refusal is final for this install and is not followed
  // by a second prompt. The third argument, the unpacked folder, is not compared below because the
  // test does not know its name.
  ASSERT_EQ(admin->commands().size(), 1u);
  // The executable's install role, handed the unpacked folder and the bundle.
  const auto asked = admin->commands()[0];
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], (bundle / "dorvan-builder").string());
  EXPECT_EQ(asked[1], "--install-update");
  EXPECT_EQ(asked[3], bundle.string());
  EXPECT_EQ(read_file(bundle / "marker"), "6.1.4");
  // A failed install leaves the bytes handle open for another try.
  EXPECT_TRUE(app.resources("main")->get(bytes_rid).has_value());
}

// Quitting ends a stalled download at once: the shell stops its pool before
// it destroys what the tasks use, and the stop reaches the transfer.
TEST_F(updater_plugin, a_stalled_download_ends_when_the_pool_stops) {
  server->set_routes(
      routes_with({{"/latest/linux/x86_64/6.1.4", ok(manifest("6.2.0", "linux-x86_64", "/files/stalled.tar.gz"))}}));
  const auto checked = call("check", json::object());
  ASSERT_EQ(checked.kind, shell::answer::kind::json) << checked.text;
  const auto rid = json::parse(checked.text)["rid"].get<std::uint32_t>();
  shell::invoke inv{"download_and_install",
                    json{{"rid", rid}, {"onEvent", "__CHANNEL__:3"}},
                    "key",
                    {"main", "main", "https://vantoro.app/"},
                    shell::responder([](shell::answer) {})};
  ASSERT_TRUE(plugin->handle(app, inv));
  // Gives the task time to take in the first 100 bytes and settle into waiting, so that the stop
  // meets a transfer in progress and not one still queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto start = std::chrono::steady_clock::now();
  // The stall limit is not shortened here, so a pool that waited for it would need far longer than
  // the 500 ms allowed. The disk is examined straight afterwards, which means the task has to be
  // done, cleanup included, when this returns.
  app.tasks().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(read_file(bundle / "marker"), "6.1.4");
  // The one entry left is the bundle itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle_root.path), fs::directory_iterator()), 1)
      << "the download left its work folder";
}

// A check whose service stalls ends at once too.
TEST_F(updater_plugin, a_stalled_check_ends_when_the_pool_stops) {
  server->set_routes(
      routes_with({{"/latest/linux/x86_64/6.1.4", {{"body", manifest("6.2.0").dump()}, {"stall_after", 10}}}}));
  shell::invoke inv{
      "check", json::object(), "key", {"main", "main", "https://vantoro.app/"}, shell::responder([](shell::answer) {})};
  ASSERT_TRUE(plugin->handle(app, inv));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  // The answer broke off after 10 bytes, so the check is waiting for the rest of the manifest. It
  // has to react to the stop in the same way as a download does.
  app.tasks().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The webview goes away while its install runs (here: while the privileged
// step runs): the task keeps the table it holds and closes the bytes handle
// there; an AddressSanitizer build reports any use of a destroyed table.
TEST_F(updater_plugin, the_webview_may_go_away_during_an_install) {
  // Returns false just when root cannot set or clear the immutable attribute, which the test takes
  // as a reason to skip. On the other path a failure throws, so true is returned.
  const auto lock_parent = [&](bool locked) {
    if (::geteuid() == 0)
      return updater::testing::run({"chattr", locked ? "+i" : "-i", bundle_root.path.string()}) == 0;
    fs::permissions(bundle_root.path, locked ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
    return true;
  };
  // The administrator's side: the window closes while it asks, then the
  // install role runs (here in this process) with the arguments it was given.
  struct closing_runner final : platform::privileged_runner {
    // Run at the start of the privileged step, at the moment when the install task is waiting for
    // its outcome. It is filled in after the runner exists because it refers to variables of the
    // test.
    std::function<void()> before;
    auto run_as_admin(const std::vector<std::string>& program, std::stop_token)
        -> std::expected<void, std::string> override {
      before();
      if (program.empty()) return std::unexpected(std::string("no program"));
      // The first element is the executable's path, so the role receives what follows it. It runs
      // with the rights of the test process and can succeed because `before` has already unlocked
      // the parent folder.
      if (install_role_main({program.begin() + 1, program.end()}) != 0)
        return std::unexpected(std::string("the install role failed"));
      return {};
    }
  };
  auto runner = std::make_shared<closing_runner>();
  runner->before = [&] {
    app.close_webview("main");
    lock_parent(false);
  };
  plugin = make_plugin({http, runner, [this] { return bundle / "dorvan-builder"; }});
  const json block = {{"endpoints", {server->url("/latest/{{target}}/{{arch}}/{{current_version}}")}},
                      {"pubkey", key->pub_base64}};
  ASSERT_TRUE(plugin->initialize(app, &block).has_value());
  serve(manifest("6.2.0"));
  const auto rid = json::parse(call("check", json::object()).text)["rid"].get<std::uint32_t>();
  const auto bytes_rid =
      json::parse(call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:4"}}).text).get<std::uint32_t>();
  // The lock is what forces the install into the privileged step. Without it the move would
  // succeed directly, the runner would not be called and the window would stay open.
  if (!lock_parent(true)) GTEST_SKIP() << "this file system has no immutable attribute";
  auto done = std::make_shared<std::promise<shell::answer>>();
  auto result = done->get_future();
  shell::invoke inv{"install",
                    json{{"updateRid", rid}, {"bytesRid", bytes_rid}},
                    "key",
                    {"main", "main", "https://vantoro.app/"},
                    shell::responder([done](shell::answer a) { done->set_value(std::move(a)); })};
  ASSERT_TRUE(plugin->handle(app, inv));
  const auto answer = result.get();
  // Harmless if the runner has already unlocked the folder, and needed if the install failed
  // before it got that far, since the temporary folder could not be removed otherwise.
  lock_parent(false);
  EXPECT_EQ(answer.kind, shell::answer::kind::json) << answer.text;
  EXPECT_EQ(read_file(bundle / "marker"), "6.2.0");
  // The download's folder is gone by the time the page hears of the install.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bundle_root.path)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{bundle.filename().string()});
}

// Work folders that a killed process left beside the bundle are removed at
// the next start; one that a running instance holds, and other names, are
// not touched.
TEST_F(updater_plugin, leftover_work_folders_go_at_the_next_start) {
  const auto beside = bundle_root.path;
  for (const char* name :
       {".dorvan-builder.update-a1b2c3", ".dorvan-builder.old-a1b2c3", ".dorvan-builder.new-a1b2c3"}) {
    // A subfolder and a lock file that nobody holds make this look like the remains of a killed
    // process. The folders are not empty, so removing them takes a recursive delete.
    fs::create_directories(beside / name / "lib");
    write_file(beside / name / ".lock", "");
  }
  // This name starts like a work folder's but has none of the three endings, so a cleanup that
  // matched the prefix alone would delete it.
  fs::create_directories(beside / ".dorvan-builder.settings");
  // The folder's lock is held for as long as `held` lives, which stands for a second running
  // instance. It must stay in scope until the names have been compared.
  auto held = make_work_folder(bundle);
  ASSERT_TRUE(held.has_value()) << held.error();
  auto restarted = make_plugin({http, admin, [this] { return bundle / "dorvan-builder"; }});
  const json block = {{"endpoints", {server->url("/m")}}, {"pubkey", key->pub_base64}};
  ASSERT_TRUE(restarted->initialize(app, &block).has_value());
  std::vector<std::string> names;
  // The cleanup may still be running when initialize returns, so the folder is polled for up to
  // 200 times 50 ms, about 10 s. It starts with six entries, and three should remain: the bundle,
  // the settings folder and the held work folder.
  for (int i = 0; i < 200; ++i) {
    names.clear();
    for (const auto& e : fs::directory_iterator(beside)) names.push_back(e.path().filename().string());
    if (names.size() <= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(names,
              UnorderedElementsAre("dorvan-builder", ".dorvan-builder.settings", held->path.filename().string()));
}

// Installations that a package manager owns, or a folder that merely holds
// the executable among other files: no update is offered, and every command
// that would write refuses with the message, touching nothing.
TEST_F(updater_plugin, only_a_release_bundle_updates_itself) {
  serve(manifest("6.2.0"));
  // Maps relative paths to the content of regular files and to the permission bits of other
  // entries. Comparing two such maps finds files that were added, removed or rewritten, not just
  // changes to the executable.
  const auto snapshot = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      out[e.path().lexically_relative(root).string()] =
          e.is_regular_file() ? read_file(e.path()) : std::to_string(static_cast<int>(e.status().permissions()));
    return out;
  };
  temp_dir prefix;
  fs::create_directories(prefix.path / "bin");
  fs::create_directories(prefix.path / "lib" / "dorvan-builder");
  fs::create_directories(prefix.path / "share" / "doc" / "other");
  write_file(prefix.path / "bin" / "dorvan-builder", "exe");
  fs::permissions(prefix.path / "bin" / "dorvan-builder", fs::perms(0755));
  write_file(prefix.path / "bin" / "other-tool", "other");
  write_file(prefix.path / "lib" / "dorvan-builder" / "libdorvan-builder.so", "module");
  write_file(prefix.path / "share" / "doc" / "other" / "README", "other");
  temp_dir downloads;
  updater::testing::write_release_bundle(downloads.path, "6.1.4");
  // What remains is a complete bundle without its record, plus a photo. The executable and its
  // neighbours are thus not enough to count as a release bundle, and the photo is what replacing
  // the folder would destroy.
  fs::remove(downloads.path / ".dorvan-bundle");
  write_file(downloads.path / "holiday.jpg", "photo");
  // A record of another application, and one beside another executable.
  temp_dir foreign;
  updater::testing::write_release_bundle(foreign.path, "6.1.4");
  write_file(foreign.path / ".dorvan-bundle", updater::testing::bundle_record_text("6.1.4", "com.example.other"));
  for (const auto& [root, executable] : {std::pair(prefix.path, prefix.path / "bin" / "dorvan-builder"),
                                         std::pair(downloads.path, downloads.path / "dorvan-builder"),
                                         std::pair(foreign.path, foreign.path / "dorvan-builder")}) {
    SCOPED_TRACE(executable.string());
    const auto before = snapshot(root);
    // The path is copied into the closure because the plugin is a member of the fixture and
    // outlives the list this loop runs over.
    plugin = make_plugin({http, admin, [executable = executable] { return executable; }});
    const json block = {{"endpoints", {server->url("/latest/{{target}}/{{arch}}/{{current_version}}")}},
                        {"pubkey", key->pub_base64}};
    ASSERT_TRUE(plugin->initialize(app, &block).has_value());
    EXPECT_EQ(call("check", json::object()).text, "null");
    // No handle with id 1 was made for this plugin, yet the expected answer is about the bundle
    // and not about the id. The installation is therefore examined before the handles are looked
    // up.
    EXPECT_EQ(call("download_and_install", {{"rid", 1}, {"onEvent", "__CHANNEL__:1"}}).text, not_a_release_bundle());
    EXPECT_EQ(call("download", {{"rid", 1}, {"onEvent", "__CHANNEL__:1"}}).text, not_a_release_bundle());
    EXPECT_EQ(call("install", {{"updateRid", 1}, {"bytesRid", 2}}).text, not_a_release_bundle());
    EXPECT_EQ(snapshot(root), before);
  }
}

TEST_F(updater_plugin, arguments_and_handles_are_checked) {
  EXPECT_EQ(call("download", {{"rid", 999}, {"onEvent", "__CHANNEL__:1"}}).text, "The resource id 999 is invalid.");
  // Handle 1 does not exist either, but the malformed channel is reported first: arguments are
  // parsed before a handle is looked up.
  EXPECT_THAT(call("download", {{"rid", 1}, {"onEvent", "channel"}}).text,
              AllOf(StartsWith("invalid args `onEvent` for command `download`: "), HasSubstr("invalid channel value")));
  EXPECT_EQ(call("download", {{"onEvent", "__CHANNEL__:1"}}).text,
            "invalid args `rid` for command `download`: command download missing required key rid");
  EXPECT_THAT(call("check", {{"proxy", "not a url"}}).text, HasSubstr("Invalid URL"));
  // Everything but the date is complete, so the date is what fails. A date that cannot be parsed
  // fails the check; it is not dropped or passed on as text.
  serve({{"version", "6.2.0"}, {"pub_date", "yesterday"}, {"url", "https://x.example/a"}, {"signature", "s"}});
  EXPECT_THAT(call("check", json::object()).text, StartsWith("invalid value for `pub_date`: "));
}

TEST(updater_config, endpoints_must_use_https_unless_allowed) {
  const auto plain = json::parse(R"({"endpoints":["http://updates.example/x"],"pubkey":"k"})");
  EXPECT_EQ(parse_config(&plain).error(), "The configured updater endpoint must use a secure protocol like `https`.");
  // Both spellings of the flag are accepted, camel case and with hyphens. Each is set in a fresh
  // copy of the configuration, so that neither can pass because of the other.
  for (const char* flag : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
    auto allowed = plain;
    allowed[flag] = true;
    EXPECT_TRUE(parse_config(&allowed).has_value()) << flag;
  }
  // The placeholder is still in the address when the configuration is read, so the braces must not
  // make it count as an invalid URL.
  const auto secure = json::parse(R"({"endpoints":["https://updates.example/{{target}}"],"pubkey":"k"})");
  EXPECT_TRUE(parse_config(&secure).has_value());
}

}  // namespace
}  // namespace dorvan::services::updater
