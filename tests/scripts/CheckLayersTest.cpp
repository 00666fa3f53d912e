// scripts/check-layers, run on small trees of its own: two folders, `low` beneath `high`.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

// Builds small source trees in temporary directories, runs the layer check on each, and compares
// its exit code and whole output with what is expected. Trees made of plain files are rows of one
// parameterized test, whose shared body writes a default README before the row's own files. Trees
// a row can't describe, one with no README and two with symbolic links, have tests of their own
// that build them step by step. In each test the tree has to be complete before the script starts,
// as the script reads it from disk, and no state passes from one test to the next.
constexpr std::string_view twoFolders =
    "# core/\n\n1. `low` — the ground.\n2. `high` — stands on low.\n";

// `high` reaches `low` only through an interface of two headers.
constexpr const char* narrowInterface =
    "\n- `high` reaches `low` only through `low/Interface.h` and `low/Record.h`: the rest is low's own.\n";

// Passes only the root and no further options, so a run depends on nothing but the files under it.
// The check reads text and needs no compiler: a header named in an include need not exist. Row
// Downward, for one, includes core/high/B.h and core/low/A.h, writes neither, and still expects
// exit code 0.
ScriptRun checkLayers(const std::filesystem::path& root) { return runScript("check-layers", root); }

// Holds no members, since the tree is a local of the test body and is new for each row. A row
// gives its name, its files as paths with their text, the expected exit code and the expected
// output, in that order. The name becomes the end of the GoogleTest name, so it must be unique
// among the rows and made of letters, digits and underscores only.
class CheckLayersTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CheckLayersTest, NamesEachIncludeAgainstTheOrder) {
    // GoogleTest keeps the row alive for as long as the test runs, so a reference is enough and
    // the file texts are not copied.
    const auto& c = GetParam();
    // A directory for this row alone: a file left from another row would add findings of its own
    // and break the exact comparison below. The expected messages name paths relative to the root,
    // such as core/low/A.h:3, so they hold wherever the directory lies.
    TempDirectory tree;
    // Makes core/ as well, which has to be there before the README is opened, because an output
    // file stream creates the file but not the folders above it.
    std::filesystem::create_directories(tree / "core/low");
    // Both folders of the default order exist in each tree, even where a row writes to only one of
    // them. In row Upward core/high stays empty, and the include of core/high/B.h is still
    // reported, from its path alone.
    std::filesystem::create_directories(tree / "core/high");
    std::ofstream(tree / "core/README.md") << twoFolders;
    // Comes after the default README so that the row's version wins. Folders the row names beyond
    // low and high are made here too, such as core/extra in UnlistedFolder. Rows write {root}
    // where the tree's own path belongs, because that path is not known until the test runs.
    writeTree(tree.path(), c.files);
    // Runs once, after the last file is written. The result is kept in a variable because the exit
    // code and the output are both compared, and they have to come from the same run.
    auto run = checkLayers(tree.path());
    // The rows keep three outcomes apart: 0 for a tree with nothing to report, 1 for files or
    // folders that go against the order, and 2 for a README whose order or rules can't be read as
    // written. A 2 comes without findings on the sources: RuleRewordedSolelyThrough also holds a
    // source file that includes core/low/Own.h, yet only the README line is expected. Neither
    // check ends the test, so a wrong exit code still lets the output be shown.
    EXPECT_EQ(run.exitCode, c.exitCode);
    // Compares the whole text, so a missing, extra or reordered line fails, as does a missing
    // newline at the end. Where a message quotes a README line, the line must come back unchanged:
    // RuleIndentedByATabAndQuoted expects the leading tab, and RuleBehindANoBreakSpace the
    // no-break space. A change to the wording of a message in the script has to be made in each
    // row that expects it.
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
        // A path of another form is refused, and judged first as the file of the tree it lands on.
        ScriptCase{"RelativePath",
                  {{"core/low/A.cpp", "#include \"../high/B.h\"\n#include \"../low/C.h\"\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:2: project headers are included as \"core/<folder>/<file>\"\n"},
        ScriptCase{"OutsideCoreIsFree", {{"tests/low/ATest.cpp", "#include \"core/high/B.h\"\n"}}, 0, ""},
        ScriptCase{"PastTheInterface",
                  {{"core/README.md", std::string(twoFolders) + narrowInterface},
                   {"core/high/B.cpp",
                    "#include \"core/low/Interface.h\"\n#include \"core/low/Record.h\"\n#include \"core/low/Own.h\"\n"}},
                  1,
                  "core/high/B.cpp:3: core/high may not include core/low/Own.h; core/README.md lets it reach core/low "
                  "only through its interface\n"},
        ScriptCase{"InterfaceHoldsOnlyItsFolder",
                  {{"core/README.md", std::string(twoFolders) + narrowInterface},
                   {"core/low/A.cpp", "#include \"core/low/Own.h\"\n"},
                   {"tests/high/BTest.cpp", "#include \"core/low/Own.h\"\n"}},
                  0,
                  ""},
        // Another folder above low is not held to the interface of high.
        ScriptCase{"InterfaceHoldsOnlyTheFolderItNames",
                  {{"core/README.md", std::string(twoFolders) + "3. `top` — stands on both.\n" + narrowInterface},
                   {"core/top/C.cpp", "#include \"core/low/Own.h\"\n"}},
                  0,
                  ""},
        ScriptCase{"NamespaceOfAFolderAbove",
                  {{"core/low/A.h", "namespace velkin::high {\nstruct B;\n}\nnamespace velkin::low {\n"
                                    "void use(const high::B& b);  // high::B\n}\n"}},
                  1,
                  "core/low/A.h:1: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.h:5: core/low may not name core/high, which sits above it in core/README.md\n"},
        ScriptCase{"NestedNamespaceAndFullName",
                  {{"core/low/A.cpp", "namespace velkin {\nnamespace high {\n}\nint n = sizeof(velkin::high::B);\n}\n"}},
                  1,
                  "core/low/A.cpp:2: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:4: core/low may not name core/high, which sits above it in core/README.md\n"},
        ScriptCase{"NamesBelowAndLookalikes",
                  {{"core/high/B.cpp", "namespace velkin::high {\nusing low::A;\nlow::A a;\n}\n"},
                   {"core/low/A.cpp", "// high::B is named in a comment only\nint highs::x, thigh::y;\nstd::high::z;\n"
                                      "namespace highway {\n}\n"}},
                  0,
                  ""},
        // The root is on the include path: <core/...> reaches the same headers as a quoted include.
        ScriptCase{"AngleBrackets",
                  {{"core/low/A.cpp", "#include <core/high/B.h>\n#include <core/low/C.h>\n#include <string>\n"
                                      "#include <boost/asio/ip/tcp.hpp>\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:2: project headers are included as \"core/<folder>/<file>\"\n"},
        ScriptCase{"ContinuedOverLines",
                  {{"core/low/A.cpp", "#include \\\n\"core/high/B.h\"\n#inc\\\nlude \"core/high/C.h\"\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:3: core/low may not include core/high, which sits above it in core/README.md\n"},
        // Comments are blanks, a block comment may carry a directive over lines, and %: is #.
        ScriptCase{"CommentsAndSpellingsOfTheDirective",
                  {{"core/low/A.cpp", "#/**/include \"core/high/B.h\"\n/*\n*/ # /*\n*/ include /* why */ \"core/high/C.h\"\n"
                                      "%:include \"core/high/D.h\"\n#include_next \"core/high/E.h\"\n#import \"core/high/F.h\"\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:4: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:5: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:6: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:7: core/low may not include core/high, which sits above it in core/README.md\n"},
        ScriptCase{"PathsThatLeaveTheirFolder",
                  {{"core/low/A.cpp", "#include \"core/low/../high/B.h\"\n#include \"core/./high/C.h\"\n"
                                      "#include \"core//high/D.h\"\n#include \"core/high/../low/E.h\"\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:2: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:3: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:4: project headers are included as \"core/<folder>/<file>\"\n"},
        ScriptCase{"HeaderNamedByAMacro",
                  {{"core/low/A.cpp", "#define UP \"core/high/B.h\"\n#include UP\n"}},
                  1,
                  "core/low/A.cpp:2: an include names its header by a macro; name it as \"core/<folder>/<file>\" or "
                  "<system header>\n"},
        // A .md file under a folder is read too: a .cpp may include it as well as a header.
        ScriptCase{"IncludeInAMarkdownFile",
                  {{"core/low/Notes.md", "#include \"core/high/B.h\"\n"}},
                  1,
                  "core/low/Notes.md:1: core/low may not include core/high, which sits above it in core/README.md\n"},
        // A rule reworded must fail the check rather than drop out of it.
        ScriptCase{"RuleRewordedSolelyThrough",
                  {{"core/README.md", std::string(twoFolders) + "\n- `high` reaches `low` solely through `low/Interface.h`.\n"},
                   {"core/high/B.cpp", "#include \"core/low/Own.h\"\n"}},
                  2,
                  "core/README.md:6: not a rule (\"- `folder` reaches `other` only through `other/File.h`, ...\" or "
                  "\"- `folder` stands only on `other`, ...: why\"): - `high` reaches `low` solely through `low/Interface.h`.\n"},
        ScriptCase{"RuleRewordedStandsOnAlone",
                  {{"core/README.md", std::string(twoFolders) + "3. `top` — apart.\n\n- `top` stands on `low` alone: why.\n"}},
                  2,
                  "core/README.md:7: not a rule (\"- `folder` reaches `other` only through `other/File.h`, ...\" or "
                  "\"- `folder` stands only on `other`, ...: why\"): - `top` stands on `low` alone: why.\n"},
        ScriptCase{"RuleNamingAHeaderOfAnotherFolder",
                  {{"core/README.md", std::string(twoFolders) + "\n- `high` reaches `low` only through `high/Interface.h`.\n"}},
                  2,
                  "core/README.md:6: not a rule (\"- `folder` reaches `other` only through `other/File.h`, ...\", folders "
                  "of the order, every name in backquotes a header of `other`): - `high` reaches `low` only through "
                  "`high/Interface.h`.\n"},
        ScriptCase{"FolderOfTheOrderReworded",
                  {{"core/README.md", std::string(twoFolders) + "3. The `top` folder — apart.\n"}},
                  2,
                  "core/README.md:5: not a folder of the order (\"3. `folder` — what it holds\"): 3. The `top` folder — "
                  "apart.\n"},
        // An included file of any name is code of its folder.
        ScriptCase{"AnyExtension",
                  {{"core/low/A.cpp", "#include \"core/low/Up.inc\"\n"}, {"core/low/Up.inc", "#include \"core/high/B.h\"\n"}},
                  1,
                  "core/low/Up.inc:1: core/low may not include core/high, which sits above it in core/README.md\n"},
        ScriptCase{"HiddenInStringsAndComments",
                  {{"core/low/A.cpp", "const char* s = \"#include \\\"core/high/B.h\\\"\", c = '\"';\n"
                                      "/* high::x */ int n = 1'000;\nauto r = R\"x(\n#include \"core/high/B.h\"\n)x\";\n"}},
                  0,
                  ""},
        ScriptCase{"NamespaceAliases",
                  {{"core/low/A.cpp", "namespace up = velkin::high;\nnamespace velkin {\nnamespace up2 = high;\n}\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:3: core/low may not name core/high, which sits above it in core/README.md\n"},
        ScriptCase{"NamesOverSpacesAndLines",
                  {{"core/low/A.cpp", "int n = sizeof(::velkin::high::B);\nvelkin :: high :: B b;\nnamespace velkin\n::\n"
                                      "high {\n}\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:2: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:5: core/low may not name core/high, which sits above it in core/README.md\n"},
        // A folder on top that stands only on low may neither include nor name high beneath it.
        ScriptCase{"StandsOnlyOn",
                  {{"core/README.md", std::string(twoFolders) + "3. `top` — apart.\n\n- `top` stands only on `low`: why.\n"},
                   {"core/top/C.cpp", "#include \"core/top/C.h\"\n#include \"core/low/A.h\"\n#include \"core/high/B.h\"\n"
                                      "namespace velkin::top {\nint n = sizeof(high::B) + sizeof(low::A);\n}\n"}},
                  1,
                  "core/top/C.cpp:3: core/top may not include core/high; core/README.md lets it stand only on core/low\n"
                  "core/top/C.cpp:5: core/top may not name core/high; core/README.md lets it stand only on core/low\n"},
        // A path from the root is a header of the tree under another name, not a system header.
        ScriptCase{"AbsolutePath",
                  {{"core/low/A.cpp", "#include <{root}/core/high/B.h>\n#include \"{root}/core/high/B.h\"\n"
                                      "#include <{root}/./core/low/../high/B.h>\n#include <{root}/core/low/C.h>\n"
                                      "#include </usr/include/stdio.h>\n"}},
                  1,
                  "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:2: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:3: core/low may not include core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:4: project headers are included as \"core/<folder>/<file>\"\n"},
        ScriptCase{"AbsolutePathPastTheInterface",
                  {{"core/README.md", std::string(twoFolders) + narrowInterface},
                   {"core/high/B.cpp", "#include <{root}/core/low/Own.h>\n"}},
                  1,
                  "core/high/B.cpp:1: core/high may not include core/low/Own.h; core/README.md lets it reach core/low "
                  "only through its interface\n"},
        // A #line gives the text after it another file's name in the compiler's view, which the
        // check of the preprocessed units reads.
        ScriptCase{"LineDirective",
                  {{"core/low/A.cpp", "#line 1 \"elsewhere.h\"\n# 7 \"core/high/B.h\"\n  %: line 3\nint line = 0;\n"}},
                  1,
                  "core/low/A.cpp:1: a #line directive renames the file for the checks that read the compiler's text; "
                  "core/ gives its files no other names\n"
                  "core/low/A.cpp:2: a #line directive renames the file for the checks that read the compiler's text; "
                  "core/ gives its files no other names\n"
                  "core/low/A.cpp:3: a #line directive renames the file for the checks that read the compiler's text; "
                  "core/ gives its files no other names\n"},
        // A C name carries no folder: a file gives C linkage only to a function it defines there.
        ScriptCase{"CLinkage",
                  {{"core/low/A.cpp", "extern \"C\" void velkinHighHook();\nextern \"C\" {\nvoid velkinHighStart(\nint);\n"
                                      "void ownHandler(int) { int n = 0; (void)n; }\n}\nextern \"C\" void ownStop(int) {}\n"
                                      "extern int count;\n#define C_NAME extern \"C\"\nextern \"C++\" void plain();\n"
                                      "void call() { velkinHighHook(); }\n"}},
                  1,
                  "core/low/A.cpp:1: core/low declares a name of C linkage but defines no function by it; a C name says "
                  "nothing of the folder that defines it, so core/ gives C linkage only to a function in the declaration "
                  "that defines it\n"
                  "core/low/A.cpp:4: core/low declares a name of C linkage but defines no function by it; a C name says "
                  "nothing of the folder that defines it, so core/ gives C linkage only to a function in the declaration "
                  "that defines it\n"},
        // Markdown shows an indented item as one of the list: a rule read by the eye must be read here.
        ScriptCase{"RuleIndented",
                  {{"core/README.md", std::string(twoFolders) + "\n  - `high` reaches `low` only through `low/Interface.h`.\n"},
                   {"core/high/B.cpp", "#include \"core/low/Own.h\"\n"}},
                  2,
                  "core/README.md:6: not a rule: a rule is a list item at the start of the line, \"- `folder` ...\": "
                  "  - `high` reaches `low` only through `low/Interface.h`.\n"},
        ScriptCase{"RuleIndentedByATabAndQuoted",
                  {{"core/README.md", std::string(twoFolders) + "\n\t* `high` stands only on `low`: why.\n"
                                                              "> + `high` stands only on `low`: why.\n"}},
                  2,
                  "core/README.md:6: not a rule: a rule is a list item at the start of the line, \"- `folder` ...\": "
                  "\t* `high` stands only on `low`: why.\n"
                  "core/README.md:7: not a rule: a rule is a list item at the start of the line, \"- `folder` ...\": "
                  "> + `high` stands only on `low`: why.\n"},
        // An autocorrecting editor retypes the hyphen as an en dash, or the space after it as a
        // no-break space; Markdown then shows a paragraph, and the rule must not drop out with it.
        ScriptCase{"RuleBehindAnEnDash",
                  {{"core/README.md", std::string(twoFolders) + "\n\u2013 `high` reaches `low` only through `low/Interface.h`.\n"},
                   {"core/high/B.cpp", "#include \"core/low/Own.h\"\n"}},
                  2,
                  "core/README.md:6: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): \u2013 `high` reaches `low` only through `low/Interface.h`.\n"},
        ScriptCase{"RuleBehindANoBreakSpace",
                  {{"core/README.md", std::string(twoFolders) + "\n-\u00a0`high` reaches `low` only through `low/Interface.h`.\n"},
                   {"core/high/B.cpp", "#include \"core/low/Own.h\"\n"}},
                  2,
                  "core/README.md:6: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): -\u00a0`high` reaches `low` only through `low/Interface.h`.\n"},
        // The em dash, the minus sign, a bullet, a thin space, a no-break space in front, no space at
        // all, and a folder of the order behind a no-break space; a plain line of prose that begins
        // with a folder's name, or names one further on, is prose.
        ScriptCase{"RuleBehindOtherMarks",
                  {{"core/README.md",
                    std::string(twoFolders) + "\n\u2014 `high` stands only on `low`: why.\n\u2212 `high` stands only on `low`: why.\n"
                                              "\u2022 `high` stands only on `low`: why.\n-\u2009`high` stands only on `low`: why.\n"
                                              "\u00a0- `high` stands only on `low`: why.\n-`high` stands only on `low`: why.\n"
                                              "3.\u00a0`top` \u2014 apart.\n`low` is the ground, and so is\n  `low`; in `high` too.\n"
                                              "(`dlsym`) is no folder.\n"}},
                  2,
                  "core/README.md:6: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): \u2014 `high` stands only on `low`: why.\n"
                  "core/README.md:7: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): \u2212 `high` stands only on `low`: why.\n"
                  "core/README.md:8: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): \u2022 `high` stands only on `low`: why.\n"
                  "core/README.md:9: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): -\u2009`high` stands only on `low`: why.\n"
                  "core/README.md:10: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): \u00a0- `high` stands only on `low`: why.\n"
                  "core/README.md:11: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): -`high` stands only on `low`: why.\n"
                  "core/README.md:12: begins with a folder's name but is no list item; a rule begins with a hyphen and a space, "
                  "\"- `folder` ...\", and a folder of the order with its number, a dot and a space (no dash or space of "
                  "another kind): 3.\u00a0`top` \u2014 apart.\n"},
        ScriptCase{"FolderOfTheOrderIndented",
                  {{"core/README.md", std::string(twoFolders) + "  3. `top` — apart.\n"}},
                  2,
                  "core/README.md:5: not a folder of the order: a folder is a numbered item at the start of the "
                  "line:   3. `top` — apart.\n"},
        ScriptCase{"FolderTwiceInTheOrder",
                  {{"core/README.md", std::string(twoFolders) + "3. `low` — again.\n"}},
                  2,
                  "core/README.md:5: `low` is in the order already, at line 3: 3. `low` — again.\n"},
        // Were the later of two rules to win, a line added below would undo the one above.
        ScriptCase{"TwoRulesOnOnePair",
                  {{"core/README.md", std::string(twoFolders) + narrowInterface +
                                          "- `high` reaches `low` only through `low/Own.h`: the rest is low's own.\n"}},
                  2,
                  "core/README.md:7: a second rule on `high` and `low` (the first at line 6); one line holds a pair's "
                  "rule: - `high` reaches `low` only through `low/Own.h`: the rest is low's own.\n"},
        ScriptCase{"TwoRulesOnWhatAFolderStandsOn",
                  {{"core/README.md", std::string(twoFolders) + "3. `top` — apart.\n\n- `top` stands only on `low`: why.\n"
                                                              "- `top` stands only on `high`: why.\n"}},
                  2,
                  "core/README.md:8: a second rule on what `top` stands on (the first at line 7); one line holds a "
                  "folder's rule: - `top` stands only on `high`: why.\n"},
        ScriptCase{"RuleStandingOnAFolderAbove",
                  {{"core/README.md", std::string(twoFolders) + "\n- `low` stands only on `high`: why.\n"}},
                  2,
                  "core/README.md:6: not a rule (\"- `folder` stands only on `other`, ...: why\", folders of the order "
                  "beneath it): - `low` stands only on `high`: why.\n"},
        ScriptCase{"RuleReachingAFolderAbove",
                  {{"core/README.md", std::string(twoFolders) + "\n- `low` reaches `high` only through `high/B.h`.\n"}},
                  2,
                  "core/README.md:6: `low` reaches only folders beneath it, and `high` is not: - `low` reaches `high` "
                  "only through `high/B.h`.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Can't be a row of the table above, since the shared body writes a README for each of them. The
// suite has a name of its own because GoogleTest does not let a plain TEST share a suite with a
// fixture class.
TEST(CheckLayersTreeTest, RefusesATreeWithoutItsOrder) {
    // Starts empty, and no README is ever written to it; that absence is the whole case.
    TempDirectory tree;
    // Gives the tree a core/ with a folder in it, so the refusal comes from the missing order and
    // not from a missing core/.
    std::filesystem::create_directories(tree / "core/low");
    // Expects 2, the same code as for a README that can't be read as an order, and not 0: without
    // an order there is nothing to judge by, and that must not pass for a tree in order. Only the
    // code is compared, so the wording of the message is free to change here.
    EXPECT_EQ(checkLayers(tree.path()).exitCode, 2);
}

// A link would make another folder's file one of this folder's under an allowed name.
TEST(CheckLayersTreeTest, RefusesALink) {
    // Built by hand because a row lists paths and texts, and a symbolic link is neither.
    TempDirectory tree;
    // This folder will hold the link. Creating a link does not create the folders above it, so the
    // folder has to be there first.
    std::filesystem::create_directories(tree / "core/low");
    // The folder of the real file, which the link in core/low will point to.
    std::filesystem::create_directories(tree / "core/high");
    // Uses the default order, in which low is beneath high, so a file of high that appears in low
    // is exactly what the order forbids.
    std::ofstream(tree / "core/README.md") << twoFolders;
    // The include in A.cpp is correct by its spelling: it names a header of its own folder in the
    // full form. Judged by paths alone this tree would have nothing to report, so the expected
    // finding can only come from the link.
    writeTree(tree.path(), {{"core/high/B.h", "#pragma once\n"}, {"core/low/A.cpp", "#include \"core/low/B.h\"\n"}});
    // The target is stored as text and resolved from the folder that holds the link, not from the
    // working directory of the test: core/low and ../high/B.h give core/high/B.h. The target
    // exists, so this is a working link and not a dangling one.
    std::filesystem::create_symlink("../high/B.h", tree / "core/low/B.h");
    // Runs after the link is made; before it, core/low/B.h would be just a header that doesn't
    // exist, which the check does not report.
    auto run = checkLayers(tree.path());
    // A link counts as a finding in the tree, so the code is 1; 2 is kept for trouble with the
    // README.
    EXPECT_EQ(run.exitCode, 1);
    // The message has no line number, as it concerns the file itself and not a line in it. It is
    // also the only line expected: A.cpp, which includes the link, gets no finding of its own.
    EXPECT_EQ(run.output, "core/low/B.h: a link; core/ holds files, each in the folder it belongs to\n");
}

// A path through a link outside core/ lands in the tree all the same.
TEST(CheckLayersTreeTest, JudgesAnAbsolutePathThroughALink) {
    // The root has to be a real directory here, since both the include and the link below are
    // resolved against it.
    TempDirectory tree;
    std::filesystem::create_directories(tree / "core/high");
    // States that low is beneath high, without which the include below would be no fault.
    std::ofstream(tree / "core/README.md") << twoFolders;
    // This also creates core/low, which no line above does. The path in the include begins with
    // the tree's root but goes on with elsewhere, not core, so comparing its beginning with the
    // root's core/ would miss it.
    writeTree(tree.path(), {{"core/low/A.cpp", "#include <{root}/elsewhere/core/high/B.h>\n"}});
    // The target is a dot, resolved from the folder the link is in, which is the root. So
    // elsewhere is the root under a second name, and elsewhere/core/high/B.h leads to
    // core/high/B.h. The link is outside core/, so it is not itself reported as the one in the
    // test above is.
    std::filesystem::create_directory_symlink(".", tree / "elsewhere");
    // Has to follow the creation of the link: the path in A.cpp can be traced to core/high only
    // while elsewhere exists.
    auto run = checkLayers(tree.path());
    // The include is an ordinary finding once its path is resolved, so the code is 1, as for a
    // quoted include of the same header.
    EXPECT_EQ(run.exitCode, 1);
    // The message names core/high, the folder the path lands in, and not elsewhere, the way it was
    // written. One line is expected, so reaching core/ by a second name must not report A.cpp
    // twice.
    EXPECT_EQ(run.output, "core/low/A.cpp:1: core/low may not include core/high, which sits above it in core/README.md\n");
}

}  // namespace
}  // namespace velkin::testing
