// The tested build runs the standard library's own precondition checks: without them `*` on an
// empty optional or `error()` of an expected holding a value reads whatever lies in its storage,
// and a test built on such a slip passes.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::platform {
namespace {

// Where a slip's value goes, so that no compiler drops the read.
volatile int slipSink = 0;

struct SlipCase {
    const char* name;
    std::function<void()> slip;
    const char* header;  // the libstdc++ header whose check names itself
};

class StandardLibraryCheckTest : public ::testing::TestWithParam<SlipCase> {};

TEST_P(StandardLibraryCheckTest, SlipAbortsNamingTheCheck) {
    const auto& c = GetParam();
    EXPECT_DEATH(c.slip(), std::string(c.header) + ":[0-9]+: .*Assertion '.+' failed");
}

std::optional<int> noNumber() { return std::nullopt; }
std::optional<std::string> noText() { return std::nullopt; }
std::expected<int, std::string> aNumber() { return 7; }
std::expected<int, std::string> aRefusal() { return std::unexpected("refused"); }
std::expected<void, std::string> doneNothing() { return {}; }

INSTANTIATE_TEST_SUITE_P(
    Slips, StandardLibraryCheckTest,
    ::testing::Values(
        SlipCase{"DereferenceEmptyOptional", [] { slipSink = *noNumber(); }, "optional"},
        SlipCase{"MemberOfEmptyOptional", [] { slipSink = static_cast<int>(noText()->size()); }, "optional"},
        SlipCase{"ErrorOfExpectedValue", [] { slipSink = static_cast<int>(aNumber().error().size()); }, "expected"},
        SlipCase{"ErrorOfExpectedVoidValue", [] { slipSink = static_cast<int>(doneNothing().error().size()); }, "expected"},
        SlipCase{"DereferenceExpectedError", [] { slipSink = *aRefusal(); }, "expected"},
        SlipCase{"VectorIndexAtSize",
                 [] {
                     std::vector<int> numbers{1, 2, 3};
                     numbers.reserve(8);
                     slipSink = numbers[numbers.size()];
                 },
                 "stl_vector\\.h"},
        SlipCase{"FrontOfEmptyVector", [] { slipSink = std::vector<int>{}.front(); }, "stl_vector\\.h"},
        SlipCase{"StringViewIndexAtSize",
                 [] {
                     const std::string text = "#velkin";
                     const std::string_view view = std::string_view(text).substr(0, 3);
                     slipSink = view[3];
                 },
                 "string_view"}),
    [](const auto& info) { return std::string(info.param.name); });

// libstdc++ keeps the checked and unchecked inline copies of a function ABI compatible, and the
// linker keeps one of them: a single unit compiled without the define can hand the whole program
// an unchecked copy. So every C++ compile of this build names it, not only the tests'.
TEST(StandardLibraryChecksTest, EveryCompileOfTheTestedBuildDefinesThem) {
    const auto commandsFile = std::filesystem::path(VELKIN_BINARY).parent_path() / "compile_commands.json";
    std::ifstream in(commandsFile);
    ASSERT_TRUE(in) << commandsFile;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto commands = boost::json::parse(text).as_array();
    int cxxUnits = 0;
    for (const auto& entry : commands) {
        const std::string file(entry.at("file").as_string());
        const std::string command(entry.at("command").as_string());
        if (!file.ends_with(".cpp") && !file.ends_with(".cxx"))
            continue;
        ++cxxUnits;
        EXPECT_NE(command.find("-D_GLIBCXX_ASSERTIONS"), std::string::npos) << file;
    }
    EXPECT_GT(cxxUnits, 0);
}

}  // namespace
}  // namespace velkin::platform
