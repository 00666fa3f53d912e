// scripts/check-layers-preprocessed, run as the build runs it on a small tree of its own: each
// file compiled alone by scripts/compile-alone, then its units checked against the rules
// scripts/check-layers read. Two folders, `low` beneath `high`, and `high` reaches `low` only
// through two headers. Each row is a way past the check as written that only the compiler's
// view of the text shows.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

constexpr const char* readme =
    "# core/\n\n1. `low` — the ground.\n2. `high` — stands on low.\n\n"
    "- `high` reaches `low` only through `low/Interface.h` and `low/Record.h`: the rest is low's own.\n";

// A header of the system's, as far as the checks know: what the rows name has to exist for them
// to compile, and neither check judges it.
constexpr const char* declarations =
    "#pragma once\nnamespace velkin::high {\nstruct B {};\nvoid f();\n}\nnamespace velkin::low {\nstruct Own {};\n}\n";

constexpr const char* above = "core/low may not name core/high, which sits above it in core/README.md\n";
constexpr const char* cName =
    "core/low declares a name of C linkage but defines no function by it; a C name says nothing of the folder that "
    "defines it, so core/ gives C linkage only to a function in the declaration that defines it\n";
constexpr const char* held = "; core/README.md lets it reach core/low only through its interface\n";

ScriptRun checkPreprocessed(const TempDirectory& tree) {
    const auto build = tree / "build";
    std::filesystem::create_directories(build);
    // The rules are written whatever the check as written makes of the files.
    runScript("check-layers", tree.path(), "--rules '" + (build / "rules").string() + "'");
    std::string units;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree / "core")) {
        const auto& path = entry.path();
        auto source = path;
        source.replace_extension(".cpp");
        if (path.extension() != ".cpp" && (path.extension() != ".h" || std::filesystem::exists(source))) continue;
        const auto file = std::filesystem::relative(path, tree.path()).string();
        const auto out = build / file;
        auto compiled = runScript("compile-alone", tree.path(),
                                  file + " '" + out.string() + "' " + VELKIN_CXX_COMPILER + " -- -std=c++23 -I" +
                                      tree.path().string() + " -I" + (tree / "system").string());
        EXPECT_EQ(compiled.exitCode, 0) << file << " does not compile: " << compiled.output;
        units += " '" + out.string() + ".ii' '" + out.string() + ".header.ii'";
    }
    return runCommand(std::string(VELKIN_CHECK_LAYERS_PREPROCESSED) + " '" + (build / "rules").string() + "'" + units);
}

class CheckLayersPreprocessedTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CheckLayersPreprocessedTest, JudgesWhatTheCompilerSees) {
    const auto& c = GetParam();
    TempDirectory tree;
    writeTree(tree.path(), {{"core/README.md", readme}, {"system/Declarations.h", declarations}});
    writeTree(tree.path(), c.files);
    auto run = checkPreprocessed(tree);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CheckLayersPreprocessedTest,
    ::testing::Values(
        ScriptCase{"InterfaceAndNamesBelow",
                   {{"core/low/Interface.h", "#pragma once\nnamespace velkin::low {\nstruct Interface {};\n}\n"},
                    {"core/low/Record.h", "#pragma once\n#include \"core/low/Interface.h\"\nnamespace velkin::low {\n"
                                          "struct Record { Interface i; };\n}\n"},
                    {"core/high/B.h", "#pragma once\n#include \"core/low/Record.h\"\nnamespace velkin::low {\n"
                                      "struct Interface;\n}\nnamespace velkin::high {\nusing low::Record;\n"
                                      "inline const char* name = \"velkin::low::Own\";\n"
                                      "inline int n = sizeof(low::Record) + sizeof(velkin::low::Interface);\n}\n"}},
                   0, ""},
        // The rule is judged on what the file reaches, not only on its include lines.
        ScriptCase{"ReachedThroughTheInterface",
                   {{"core/low/Own.h", "#pragma once\nstruct Own {};\n"},
                    {"core/low/Inner.h", "#pragma once\n#include \"core/low/Own.h\"\n"},
                    {"core/low/Interface.h", "#pragma once\n\n#include \"core/low/Inner.h\"\n"},
                    {"core/high/B.cpp", "// B.\n#include \"core/low/Interface.h\"\n"}},
                   1,
                   std::string("core/high/B.cpp:2: core/high may not reach core/low/Inner.h through core/low/Interface.h") +
                       held +
                       "core/high/B.cpp:2: core/high may not reach core/low/Own.h through core/low/Interface.h and "
                       "core/low/Inner.h" +
                       held},
        // A name no header of the interface declares, declared by the file itself.
        ScriptCase{"ForwardDeclarationPastTheInterface",
                   {{"core/high/B.h", "#pragma once\nnamespace velkin::low {\nclass Interface;\nclass Own;\n}\n"}},
                   1,
                   std::string("core/high/B.h:4: core/high may declare in core/low only the classes its interface's "
                               "headers are named for") +
                       held},
        ScriptCase{"NamespaceSpelledByAMacro",
                   {{"core/low/A.h", "#pragma once\n#define LAYER(name) velkin::name\nnamespace LAYER(high) {\nstruct B;\n}\n"}},
                   1, std::string("core/low/A.h:3: ") + above},
        ScriptCase{"NamespacePastedFromTokens",
                   {{"core/low/A.h", "#pragma once\n#define JOIN(a, b) a##b\nnamespace velkin::JOIN(hi, gh) {\nstruct B;\n}\n"}},
                   1, std::string("core/low/A.h:3: ") + above},
        ScriptCase{"NamespaceWithAttributes",
                   {{"core/low/A.h", "#pragma once\nnamespace velkin {\nnamespace [[]] high {\nstruct B;\n}\n}\n"}},
                   1, std::string("core/low/A.h:3: ") + above},
        ScriptCase{"InlineNestedNamespace",
                   {{"core/low/A.h", "#pragma once\nnamespace velkin::inline high {\nstruct B;\n}\n"}},
                   1, std::string("core/low/A.h:2: ") + above},
        ScriptCase{"AliasOfTheRoot",
                   {{"core/low/A.cpp", "#include <Declarations.h>\nnamespace v = velkin;\nnamespace up = v::high;\n"
                                       "int n = sizeof(v::high::B);\n"}},
                   1, std::string("core/low/A.cpp:3: ") + above + "core/low/A.cpp:4: " + above},
        ScriptCase{"UsingDirectiveThroughAnAlias",
                   {{"core/low/A.cpp", "#include <Declarations.h>\nnamespace v = velkin;\nusing namespace v::high;\n"}},
                   1, std::string("core/low/A.cpp:3: ") + above},
        ScriptCase{"QualifierSpelledByAMacro",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\nnamespace velkin::low {\n"
                                       "int n = sizeof(UP::B);\n}\n"}},
                   1, std::string("core/low/A.cpp:4: ") + above},
        // A symbol of the folder above, declared under its mangled name.
        ScriptCase{"AsmLabel",
                   {{"core/low/A.cpp", "void up() asm(\"_ZN6velkin4high1fEv\");\nvoid call() { up(); }\n"}},
                   1, std::string("core/low/A.cpp:1: ") + above},
        ScriptCase{"AsmLabelSplitOverLiterals",
                   {{"core/low/A.cpp", "#define PART \"kin4high\"\nvoid up() asm(\"_ZN6vel\" PART \"1fEv\");\n"}},
                   1, std::string("core/low/A.cpp:2: ") + above},
        ScriptCase{"AsmLabelWithEscapes",
                   {{"core/low/A.cpp", "void up() asm(\"_ZN6velkin\\x34hi\\147h1fEv\");\n"}},
                   1, std::string("core/low/A.cpp:1: ") + above},
        // Once velkin is spelled out, a mangled name refers to it again by a substitution.
        ScriptCase{"MangledNameBySubstitution",
                   {{"core/low/A.cpp", "void take() asm(\"_ZN6velkin3low4takeERKNS_4high1BE\");\n"}},
                   1, std::string("core/low/A.cpp:1: ") + above},
        ScriptCase{"PragmaNamingASymbol",
                   {{"core/low/A.cpp", "extern \"C\" void up();\n#pragma redefine_extname up _ZN6velkin4high1fEv\n"}},
                   1, std::string("core/low/A.cpp:1: ") + cName + "core/low/A.cpp:2: " + above},
        ScriptCase{"MangledNamePastTheInterface",
                   {{"core/high/B.cpp", "void own() asm(\"_ZN6velkin3low3OwnEv\");\n"}},
                   1, std::string("core/high/B.cpp:1: core/high may not name core/low by a mangled name") + held},
        // A file that is no unit of its own is judged in the unit that includes it.
        ScriptCase{"MarkdownIncludedFromASource",
                   {{"core/low/A.cpp", "#include \"core/low/Notes.md\"\n"},
                    {"core/low/Notes.md", "namespace velkin::high {\nstruct B;\n}\n"}},
                   1, std::string("core/low/Notes.md:1: ") + above},
        // A header named by another path is the same header of the tree.
        ScriptCase{"ReachedByAnAbsolutePath",
                   {{"core/low/Own.h", "#pragma once\nstruct Own {};\n"},
                    {"core/high/B.cpp", "#include <{root}/core/low/Own.h>\n"}},
                   1, std::string("core/high/B.cpp:1: core/high may not include core/low/Own.h") + held},
        ScriptCase{"ReachedByADottedPath",
                   {{"core/low/Own.h", "#pragma once\nstruct Own {};\n"},
                    {"core/high/B.cpp", "#include \"core/high/../low/Own.h\"\n"}},
                   1, std::string("core/high/B.cpp:1: core/high may not include core/low/Own.h") + held},
        ScriptCase{"ReachedThroughAnAbsolutePath",
                   {{"core/low/Own.h", "#pragma once\nstruct Own {};\n"},
                    {"core/low/Interface.h", "#pragma once\n#include \"{root}/core/low/Own.h\"\n"},
                    {"core/high/B.cpp", "#include \"core/low/Interface.h\"\n"}},
                   1,
                   std::string("core/high/B.cpp:1: core/high may not reach core/low/Own.h through core/low/Interface.h") +
                       held},
        // A header outside core/ on an include path, included by <...> as the system's are, which
        // includes a header above the including file (and one beneath another, which may).
        ScriptCase{"ReachedThroughAHeaderOutsideCore",
                   {{"system/Outside.h", "#pragma once\n#include \"core/high/B.h\"\n"},
                    {"system/Beneath.h", "#pragma once\n#include \"core/low/Interface.h\"\n"},
                    {"core/high/B.h", "#pragma once\nnamespace velkin::high {\nstruct B {};\n}\n"},
                    {"core/low/Interface.h", "#pragma once\nnamespace velkin::low {\nstruct Interface {};\n}\n"},
                    {"core/high/C.cpp", "#include <Beneath.h>\n"},
                    {"core/low/A.cpp", "#include <Outside.h>\n"}},
                   1,
                   "core/low/A.cpp:1: core/low may not reach core/high/B.h through system/Outside.h, a header outside "
                   "core/; core/high sits above it in core/README.md\n"},
        // A #line renames the text after it for the compiler; it stays the text of the file it is in.
        ScriptCase{"LineDirectiveOutOfTheTree",
                   {{"core/low/A.h", "#pragma once\n#line 1 \"elsewhere.h\"\n#define UP high\nnamespace velkin::UP {\n"
                                     "struct B;\n}\n"}},
                   1, std::string("core/low/A.h:2: ") + above},
        ScriptCase{"LineDirectiveIntoAnotherFolder",
                   {{"core/low/A.h", "#pragma once\n# 1 \"core/high/B.h\"\n#define UP high\nnamespace velkin::UP {\n"
                                     "struct B;\n}\n"}},
                   1, std::string("core/low/A.h:2: ") + above},
        // A literal opens no brace: the namespace after it is not nested in the one before.
        ScriptCase{"BraceInACharacterLiteral",
                   {{"core/high/B.h", "#pragma once\nnamespace velkin::high {\ninline char brace = '{';\n}\n"
                                      "namespace velkin::low {\nclass Own;\n}\n"}},
                   1,
                   std::string("core/high/B.h:6: core/high may declare in core/low only the classes its interface's "
                               "headers are named for") +
                       held},
        ScriptCase{"BraceInAString",
                   {{"core/high/B.h", "#pragma once\nnamespace velkin::high {\ninline const char* brace = \"{\";\n}\n"
                                      "namespace velkin::low {\nclass Own;\n}\n"}},
                   1,
                   std::string("core/high/B.h:6: core/high may declare in core/low only the classes its interface's "
                               "headers are named for") +
                       held},
        ScriptCase{"BraceInARawString",
                   {{"core/high/B.h", "#pragma once\nnamespace velkin::high {\ninline const char* brace = R\"x({)x\";\n}\n"
                                      "namespace velkin::low {\nclass Own;\n}\n"}},
                   1,
                   std::string("core/high/B.h:6: core/high may declare in core/low only the classes its interface's "
                               "headers are named for") +
                       held},
        // A digraph is the brace it stands for: the namespace it opens is judged.
        ScriptCase{"NamespaceOpenedByADigraph",
                   {{"core/low/A.h", "#pragma once\n#define UP high\nnamespace velkin::UP <%\nstruct B;\n%>\n"}},
                   1, std::string("core/low/A.h:3: ") + above},
        ScriptCase{"HeldNamespaceOpenedByADigraph",
                   {{"core/high/B.h", "#pragma once\nnamespace velkin::low <%\nclass Own;\n%>\n"}},
                   1,
                   std::string("core/high/B.h:3: core/high may declare in core/low only the classes its interface's "
                               "headers are named for") +
                       held},
        // A function of C linkage that a folder above defines names no folder: only its own definition may.
        ScriptCase{"CLinkage",
                   {{"core/low/A.cpp", "#define C_NAME extern \"C\"\nC_NAME void velkinHighHook();\n"
                                       "extern \"C\" {\nint velkinHighCount;\nvoid velkinHighStart(\nint);\n"
                                       "void ownHandler(int) { int n = 0; (void)n; }\n}\n"
                                       "extern \"C\" void ownStop(int) {}\nextern \"C++\" void plain();\nextern int count;\n"
                                       "void call() { velkinHighHook(); }\n"}},
                   1,
                   std::string("core/low/A.cpp:2: ") + cName + "core/low/A.cpp:4: " + cName + "core/low/A.cpp:6: " + cName},
        // A `::` after a keyword starts a name of its own: the keyword is no part of it.
        ScriptCase{"QualifiedAfterConst",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\nconst ::velkin::UP::B b{};\n"}},
                   1, std::string("core/low/A.cpp:3: ") + above},
        ScriptCase{"QualifiedAfterReturn",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\nvoid g() {\nreturn ::velkin::UP::f();\n}\n"}},
                   1, std::string("core/low/A.cpp:4: ") + above},
        ScriptCase{"QualifiedAfterUsing",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\nusing ::velkin::UP::B;\n"}},
                   1, std::string("core/low/A.cpp:3: ") + above},
        ScriptCase{"QualifiedAfterTypedef",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\ntypedef ::velkin::UP::B Up;\n"}},
                   1, std::string("core/low/A.cpp:3: ") + above},
        ScriptCase{"QualifiedAfterFriend",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\nclass C {\nfriend void ::velkin::UP::f();\n};\n"}},
                   1, std::string("core/low/A.cpp:4: ") + above},
        ScriptCase{"QualifiedAfterInline",
                   {{"core/low/A.cpp", "#include <Declarations.h>\n#define UP high\ninline ::velkin::UP::B b;\n"}},
                   1, std::string("core/low/A.cpp:3: ") + above}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::testing
