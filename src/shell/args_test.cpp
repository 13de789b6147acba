/*
 * Checks the argument readers through one table of cases, comparing complete texts. Each case
 * pairs raw call arguments with a reader that turns its result into a string: "= " plus the value
 * on success, the error message otherwise. The single parameterized test builds a call around the
 * arguments, runs the reader and compares, so a new case needs only a new table row.
 */
#include "shell/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dorvan::shell {
namespace {

using json = nlohmann::json;

// Each reader's result as one text: "= <value>" or the error message.
using reader = std::function<std::string(const invoke&)>;

// Callers name T explicitly, because it cannot be deduced from a lambda passed where a
// std::function is expected.
template <class T>
auto shown(const std::expected<T, std::string>& result, std::function<std::string(const T&)> show) -> std::string {
  return result ? "= " + show(*result) : result.error();
}

const reader k_string = [](const invoke& c) {
  return shown<std::string>(string_arg(c, "k"), [](const std::string& v) { return v; });
};
const reader k_optional = [](const invoke& c) {
  return shown<std::optional<std::string>>(optional_string_arg(c, "k"),
                                           [](const std::optional<std::string>& v) { return v.value_or("<none>"); });
};
const reader k_list = [](const invoke& c) {
  return shown<std::vector<std::string>>(string_list_arg(c, "k"),
                                         [](const std::vector<std::string>& v) { return json(v).dump(); });
};
const reader k_int32 = [](const invoke& c) {
  return shown<std::int32_t>(int32_arg(c, "k"), [](const std::int32_t& v) { return std::to_string(v); });
};
const reader k_object = [](const invoke& c) {
  return shown<json>(object_arg(c, "k"), [](const json& v) { return v.dump(); });
};

struct arg_case {
  const char* name;
  std::variant<json, bytes> args;
  reader read;
  std::string expected;  // after "invalid args `k` for command `cmd`: " for errors
};

// googletest finds this by argument-dependent lookup and prints the case name in failures, not a
// dump of the object's bytes.
void PrintTo(const arg_case& c, std::ostream* os) {
  *os << c.name;
}

class argument_reader : public testing::TestWithParam<arg_case> {};

TEST_P(argument_reader, ReadsOrSaysWhy) {
  const auto& c = GetParam();
  // The readers use only the command and the arguments, so the other fields stay empty and the
  // responder has no target.
  const invoke call{.command = "cmd", .args = c.args, .invoke_key = {}, .origin = {}, .reply = responder(nullptr)};
  const auto got = c.read(call);
  // The "= " prefix picks the branch: a success is compared as it stands, while an error row lists
  // only the cause and gets the common lead-in added here.
  if (c.expected.starts_with("= "))
    EXPECT_EQ(got, c.expected);
  else
    EXPECT_EQ(got, "invalid args `k` for command `cmd`: " + c.expected);
}

const std::string k_missing = "command cmd missing required key k";
const std::string k_bytes = "command cmd expected a value for key k but the IPC call used a bytes payload";

// The two i32 rows sit on the edges and differ in storage: -2147483648 is held as signed and just
// fits, 2147483648 is held as unsigned and is one too large, so both conversions in int32_arg run.
INSTANTIATE_TEST_SUITE_P(
    Readers, argument_reader,
    testing::Values(
        arg_case{"StringPresent", json{{"k", "v"}}, k_string, "= v"},
        arg_case{"StringMissing", json::object(), k_string, k_missing},
        arg_case{"ArgumentsNotAMap", json::array({"k"}), k_string, k_missing},
        arg_case{"StringFromBytes", bytes{1, 2}, k_string, k_bytes},
        arg_case{"StringNull", json{{"k", nullptr}}, k_string, "invalid type: null, expected a string"},
        arg_case{"StringGivenInteger", json{{"k", 3}}, k_string, "invalid type: integer `3`, expected a string"},
        arg_case{"OptionalAbsent", json::object(), k_optional, "= <none>"},
        arg_case{"OptionalNull", json{{"k", nullptr}}, k_optional, "= <none>"},
        arg_case{"OptionalFromBytes", bytes{1}, k_optional, k_bytes},
        arg_case{"OptionalGivenBoolean", json{{"k", true}}, k_optional,
                 "invalid type: boolean `true`, expected a string"},
        arg_case{"ListOfStrings", json{{"k", {"a", "b"}}}, k_list, "= [\"a\",\"b\"]"},
        arg_case{"ListWithANumber", json{{"k", {"a", 1}}}, k_list, "invalid type: integer `1`, expected a string"},
        arg_case{"ListGivenString", json{{"k", "a"}}, k_list, "invalid type: string \"a\", expected a sequence"},
        arg_case{"Int32Lowest", json{{"k", -2147483648LL}}, k_int32, "= -2147483648"},
        arg_case{"Int32TooLarge", json{{"k", 2147483648ULL}}, k_int32,
                 "invalid value: integer `2147483648`, expected i32"},
        arg_case{"Int32GivenFloat", json{{"k", 1.5}}, k_int32, "invalid type: floating point `1.5`, expected i32"},
        arg_case{"ObjectGivenList", json{{"k", json::array()}}, k_object, "invalid type: sequence, expected a map"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dorvan::shell
