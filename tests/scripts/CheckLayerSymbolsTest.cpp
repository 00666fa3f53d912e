// scripts/check-layer-symbols, run as the build runs it on a small tree of its own: each folder's
// files compiled to objects under the build's compiler, then what each folder needs checked
// against the rules scripts/check-layers read. Three folders: `low` beneath `high`, which reaches
// it only through an interface, and `top` above both, which stands only on `low`. Each row is a
// call that names no folder.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

constexpr const char* orderOfThree =
    "# core/\n\n1. `low` — the ground.\n2. `high` — stands on low.\n3. `top` — apart.\n\n"
    "- `high` reaches `low` only through `low/Interface.h`: why.\n- `top` stands only on `low`: why.\n";

constexpr const char* rule = "; core/README.md lets a folder use only what it and the folders it stands on define\n";

ScriptRun checkSymbols(const TempDirectory& tree) {
    const auto build = tree / "build";
    std::filesystem::create_directories(build);
    runScript("check-layers", tree.path(), "--rules '" + (build / "rules").string() + "'");
    std::string arguments;
    for (const char* folder : {"low", "high", "top"}) {
        if (!std::filesystem::exists(tree / "core" / folder)) continue;
        arguments += std::string(" ") + folder;
        for (const auto& entry : std::filesystem::directory_iterator(tree / "core" / folder)) {
            if (entry.path().extension() != ".cpp") continue;
            const auto object = build / (std::string(folder) + "-" + entry.path().stem().string() + ".o");
            auto compiled = runCommand(std::string(VELKIN_CXX_COMPILER) + " -std=c++23 -c -o '" + object.string() +
                                       "' '" + entry.path().string() + "'");
            EXPECT_EQ(compiled.exitCode, 0) << entry.path() << " does not compile";
            arguments += " '" + object.string() + "'";
        }
    }
    return runScript("check-layer-symbols", build / "rules", arguments);
}

class CheckLayerSymbolsTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CheckLayerSymbolsTest, RefusesWhatOnlyAFolderAboveDefines) {
    const auto& c = GetParam();
    TempDirectory tree;
    writeTree(tree.path(), {{"core/README.md", orderOfThree}});
    writeTree(tree.path(), c.files);
    auto run = checkSymbols(tree);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CheckLayerSymbolsTest,
    ::testing::Values(
        // Downward, into the system's libraries, and into an inline function both folders compile.
        ScriptCase{"DownwardAndShared",
                   {{"core/low/A.cpp", "#include <string>\nnamespace velkin::low {\nint size(const std::string& s) "
                                       "{ return int(s.size()); }\ninline int twice(int n) { return 2 * n; }\n"
                                       "int own() { return twice(1); }\n}\n"},
                    {"core/high/B.cpp", "#include <string>\nnamespace velkin::low {\nint size(const std::string& s);\n"
                                        "inline int twice(int n) { return 2 * n; }\n}\n"
                                        "int call() { return velkin::low::size(\"x\") + velkin::low::twice(2); }\n"}},
                   0, ""},
        // A folder above may define in the namespace of one beneath; that one's call names nothing above.
        ScriptCase{"FunctionOfItsOwnNamespaceDefinedAbove",
                   {{"core/low/A.cpp", "namespace velkin::low {\nint hook();\nint call() { return hook(); }\n}\n"},
                    {"core/high/B.cpp", "namespace velkin::low {\nint hook() { return 1; }\n}\n"}},
                   1, std::string("core/low: needs velkin::low::hook(), which only core/high defines") + rule},
        ScriptCase{"CLinkage",
                   {{"core/low/A.cpp", "extern \"C\" int velkinHighHook();\nint call() { return velkinHighHook(); }\n"},
                    {"core/high/B.cpp", "extern \"C\" int velkinHighHook() { return 1; }\n"}},
                   1, std::string("core/low: needs velkinHighHook, which only core/high defines") + rule},
        ScriptCase{"AsmLabel",
                   {{"core/low/A.cpp", "int up() asm(\"velkin_high_up\");\nint call() { return up(); }\n"},
                    {"core/high/B.cpp", "int up() asm(\"velkin_high_up\");\nint up() { return 1; }\n"}},
                   1, std::string("core/low: needs velkin_high_up, which only core/high defines") + rule},
        // Beneath it in the order, but not among the folders it stands on.
        ScriptCase{"PastWhatItStandsOn",
                   {{"core/top/C.cpp", "namespace velkin::top {\nint hook();\nint call() { return hook(); }\n}\n"},
                    {"core/high/B.cpp", "namespace velkin::top {\nint hook() { return 1; }\n}\n"}},
                   1, std::string("core/top: needs velkin::top::hook(), which only core/high defines") + rule},
        // A weak reference calls what another folder defines, when one does.
        ScriptCase{"WeakReferenceDefinedAbove",
                   {{"core/low/A.cpp", "namespace velkin::low {\n__attribute__((weak)) int hook();\n"
                                       "int call() { return hook ? hook() : 0; }\n}\n"},
                    {"core/high/B.cpp", "namespace velkin::low {\nint hook() { return 1; }\n}\n"}},
                   1, std::string("core/low: needs velkin::low::hook(), which only core/high defines") + rule},
        // A weak definition is a default: the strong one of a folder above takes its calls.
        ScriptCase{"WeakDefaultOverriddenAbove",
                   {{"core/low/A.cpp", "namespace velkin::low {\n__attribute__((weak)) int hook() { return 0; }\n"
                                       "int call() { return hook(); }\n}\n"},
                    {"core/high/B.cpp", "namespace velkin::low {\nint hook() { return 1; }\n}\n"}},
                   1, std::string("core/low: defines velkin::low::hook() only weakly, and core/high overrides it") + rule},
        // Downward, a weak reference and a weak default overridden beneath are calls like any other.
        ScriptCase{"WeakDownward",
                   {{"core/low/A.cpp", "namespace velkin::low {\nint base() { return 1; }\nint other() { return 2; }\n}\n"},
                    {"core/high/B.cpp", "namespace velkin::low {\n__attribute__((weak)) int base() { return 0; }\n"
                                        "__attribute__((weak)) int other();\n}\n"
                                        "int call() { return velkin::low::base() + (velkin::low::other ? "
                                        "velkin::low::other() : 0); }\n"}},
                   0, ""},
        // What an interface's headers declare is in its folder's namespace: a function of the
        // global namespace reaches past it. A folder not held to an interface may call it.
        ScriptCase{"GlobalFunctionPastTheInterface",
                   {{"core/low/A.cpp", "int lowHelper() { return 1; }\n"},
                    {"core/high/B.cpp", "int lowHelper();\nint call() { return lowHelper(); }\n"},
                    {"core/top/C.cpp", "int lowHelper();\nint other() { return lowHelper(); }\n"}},
                   1,
                   "core/high: needs lowHelper(), which core/low defines outside its namespace; core/README.md lets "
                   "core/high reach core/low only through its interface\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::testing
