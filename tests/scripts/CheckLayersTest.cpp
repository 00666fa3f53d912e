// scripts/check-layers, run on small trees of its own: two folders, `low` beneath `high`.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

constexpr std::string_view twoFolders =
    "# core/\n\n1. `low` — the ground.\n2. `high` — stands on low.\n";

// Headers of `low` that `high` reaches only through an interface.
constexpr const char* keptHeaders = "\n- `high` never includes `low/Kept.h` or `low/Other.h`: an interface.\n";

ScriptRun checkLayers(const std::filesystem::path& root) { return runScript("check-layers", root); }

class CheckLayersTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CheckLayersTest, NamesEachIncludeAgainstTheOrder) {
    const auto& c = GetParam();
    TempDirectory tree;
    std::filesystem::create_directories(tree / "core/low");
    std::filesystem::create_directories(tree / "core/high");
    std::ofstream(tree / "core/README.md") << twoFolders;
    writeTree(tree.path(), c.files);
    auto run = checkLayers(tree.path());
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, CheckLayersTest,
    ::testing::Values(
        ScriptCase{"Downward", {{"core/high/B.cpp", "#include \"core/high/B.h\"\n#include \"core/low/A.h\"\n"}}, 0, ""},
        ScriptCase{"OwnFolderAndSystem", {{"core/low/A.cpp", "#include \"core/low/A.h\"\n#include <string>\n"}}, 0, ""},
        ScriptCase{"Upward",
                  {{"core/low/A.h", "#pragma once\n\n#include \"core/high/B.h\"\n"}},
                  1,
                  "core/low/A.h:3: core/low may not include core/high, which sits above it in core/README.md\n"},
        ScriptCase{"IndentedUpward",
                  {{"core/low/A.cpp", "#if X\n  #  include \"core/high/B.h\"\n#endif\n"}},
                  1,
                  "core/low/A.cpp:2: core/low may not include core/high, which sits above it in core/README.md\n"},
        ScriptCase{"UnknownTarget",
                  {{"core/high/B.cpp", "#include \"core/nowhere/C.h\"\n"}},
                  1,
                  "core/high/B.cpp:1: includes core/nowhere, which is not in the order of core/README.md\n"},
        ScriptCase{"UnlistedFolder",
                  {{"core/extra/C.h", "#include \"core/low/A.h\"\n"}},
                  1,
                  "core/extra: not in the order of core/README.md; add it there\n"},
        ScriptCase{"RelativePath",
                  {{"core/low/A.cpp", "#include \"../high/B.h\"\n"}},
                  1,
                  "core/low/A.cpp:1: project headers are included as \"core/<folder>/<file>\"\n"},
        ScriptCase{"OutsideCoreIsFree", {{"tests/low/ATest.cpp", "#include \"core/high/B.h\"\n"}}, 0, ""},
        ScriptCase{"KeptHeader",
                  {{"core/README.md", std::string(twoFolders) + keptHeaders},
                   {"core/high/B.cpp", "#include \"core/low/A.h\"\n#include \"core/low/Other.h\"\n"}},
                  1,
                  "core/high/B.cpp:2: core/high may not include core/low/Other.h, which core/README.md keeps out of it\n"},
        ScriptCase{"KeptHeaderOnlyOutOfItsFolder",
                  {{"core/README.md", std::string(twoFolders) + keptHeaders},
                   {"core/low/A.cpp", "#include \"core/low/Kept.h\"\n#include \"core/low/Other.h\"\n"},
                   {"tests/high/BTest.cpp", "#include \"core/low/Kept.h\"\n"}},
                  0,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckLayersTreeTest, RefusesATreeWithoutItsOrder) {
    TempDirectory tree;
    std::filesystem::create_directories(tree / "core/low");
    EXPECT_EQ(checkLayers(tree.path()).exitCode, 2);
}

}  // namespace
}  // namespace velkin::testing
