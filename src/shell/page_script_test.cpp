// The shell's texts run through the real page-side bridge (js/bridge.js) in
// Node, so that a renamed entry point, a reordered argument or a field the
// bridge reads differently fails here and not only in a window.

#include "shell/page_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dorvan::shell {
namespace {

using json = nlohmann::json;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
auto read_file(const std::filesystem::path& path) -> std::string {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs one page scenario: writes the input with the keyed bridge script to a temporary file,
// starts Node on it and parses what it prints. Problems are recorded as non-fatal failures, so the
// caller still gets a value back, which may not be an object.
auto run_page(json input, std::string_view invoke_key = "test-key") -> json {
  const std::string node = DORVAN_NODE_EXECUTABLE;
  // CMake's program search leaves a value ending in NOTFOUND when it finds nothing.
  if (node.empty() || node.ends_with("NOTFOUND")) {
    ADD_FAILURE() << "Node is not installed";
    return {};
  }
  const std::filesystem::path source = DORVAN_SOURCE_DIR;
  input["bridge"] = page_script::bridge_with_key(read_file(source / "src/shell/js/bridge.js"), invoke_key);
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto file =
      std::filesystem::temp_directory_path() / ("dorvan_bridge_page_" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before Node
  // opens it.
  std::ofstream(file, std::ios::binary) << input.dump();
  // Single quotes let the paths contain spaces. Joining stderr to stdout puts Node's own error
  // text into the failure message below.
  const std::string command =
      "'" + node + "' '" + (source / "tests/shell/bridge_page.cjs").string() + "' '" + file.string() + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  // With exceptions off, malformed output parses to a discarded value, which the object check then
  // reports along with the raw text.
  json observed = json::parse(output, nullptr, false);
  if (!observed.is_object()) ADD_FAILURE() << "the page printed: " << output;
  return observed;
}

TEST(page_script, answers_settle_the_page_call_they_name) {
  struct row {
    const char* name;
    answer given;
    json seen;  // what the page's promise settles with
  };
  // 0xFF never occurs in valid UTF-8, so the last row expects U+FFFD (ef bf bd) in its place.
  const std::string bad_utf8 = "bad \xff byte";
  const std::vector<row> rows = {
      {"value",
       answer::value({{"x", json::array({1, "\xc3\xa9\xe2\x80\xa8"})}}),
       {{"value", {{"x", json::array({1, "\xc3\xa9\xe2\x80\xa8"})}}}}},
      {"null", answer::null(), {{"value", nullptr}}},
      {"no bytes", answer::raw({}), {{"bytes", json::array()}}},
      {"one byte", answer::raw({0xff}), {{"bytes", {255}}}},
      {"two bytes", answer::raw({0, 0x80}), {{"bytes", {0, 128}}}},
      {"three bytes", answer::raw({1, 2, 3}), {{"bytes", {1, 2, 3}}}},
      {"five bytes", answer::raw({0xfb, 0xff, 0xbf, 0x00, 0x3e}), {{"bytes", {251, 255, 191, 0, 62}}}},
      {"error with quotes and a line break",
       answer::error("no \"such\"\nthing</script>"),
       {{"error", "no \"such\"\nthing</script>"}}},
      {"error with a broken byte", answer::error(bad_utf8), {{"error", "bad \xef\xbf\xbd byte"}}},
  };
  json input = {{"calls", json::array()}, {"replies", json::object()}};
  // Calls are listed in row order while replies are built from the last row back. With nine rows,
  // i = 0 stores reply 9 from rows[8], so call id n is answered by rows[n - 1], ids counting from
  // 1.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    input["calls"].push_back(rows[i].name);
    input["replies"][std::to_string(rows.size() - i)] =
        page_script::reply(rows.size() - i, rows[rows.size() - 1 - i].given);
  }
  const json observed = run_page(input);
  // Fatal on a mismatch, because the loop below indexes results by row.
  ASSERT_EQ(observed["results"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(observed["results"][i], rows[i].seen) << rows[i].name;
}

TEST(page_script, events_and_channel_messages_reach_their_listeners_in_order) {
  const std::string event = "odd\"name\\</script>";
  const json payload = {{"text", "');alert(1);('\xe2\x80\xa8"}, {"n", 1}};
  // One character over the inline limit, yet sent with channel_call below: choosing between inline
  // and fetch is left to the caller of these functions.
  const std::string large(page_script::k_inline_channel_limit + 1, 'x');
  // Call 1 is the page's listen; call 2 fetches the message held back.
  const json input = {
      {"calls", json::array()},
      {"replies", {{"2", page_script::reply(2, answer::value("first"))}}},
      {"event", event},
      {"scripts",
       {page_script::channel_call(1, 1, json("second").dump()), page_script::channel_fetch_call(1, 0, 77),
        page_script::channel_call(1, 2, json(large).dump()), page_script::event_call(event, payload),
        page_script::event_call("other", payload)}},
  };
  const json observed = run_page(input);
  ASSERT_EQ(observed["channelId"], 1);
  // Index 1 was delivered before index 0, and index 0 had to be fetched first, so this order shows
  // the page holding later messages until the gap is filled.
  EXPECT_EQ(observed["channel"], json::array({"first", "second", large}));
  // Two events were sent, but the one named "other" must not reach this listener.
  EXPECT_EQ(observed["events"], json::array({payload}));
  ASSERT_EQ(observed["requests"].size(), 2u);
  EXPECT_EQ(observed["requests"][1]["cmd"], "plugin:__channel__|fetch");
  // The fetch has to name the held message by the 77 given to channel_fetch_call, not by its
  // channel or index.
  EXPECT_EQ(observed["requests"][1]["payload"], json({{"id", 77}}));
}

TEST(page_script, the_invoke_key_stays_data) {
  // Pasted in without escaping, the quote and parenthesis would end the string literal and run the
  // assignment; the key must instead come back unchanged.
  const std::string key = "k\"); globalThis.hijacked = (\"\\\n\xe2\x80\xa8";
  const json observed = run_page({{"calls", {"ping"}}, {"replies", json::object()}}, key);
  EXPECT_EQ(observed["key"], key);
  // No reply is supplied for the call, so its promise stays unsettled.
  EXPECT_EQ(observed["results"], json::array({"pending"}));
}

}  // namespace
}  // namespace dorvan::shell
