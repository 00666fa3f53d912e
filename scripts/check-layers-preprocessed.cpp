// Checks the layers of core/ on the text the compiler sees: the preprocessed units that
// scripts/compile-alone writes, one per file of core/. scripts/check-layers reads the files as
// written, include by include; this sees past what it cannot:
//   - what a file reaches through the headers it includes: a folder held to a narrow interface
//     of another may reach no other header of it, however many headers lie between;
//   - the names of folders after macros and token pasting: a namespace of a folder it may not
//     name, opened (with attributes, `inline`, nested `a::b` forms), aliased, used as a
//     directive or as a qualifier (`velkin::service::X`, or `service::X` inside velkin), or
//     spelled as a mangled name (`_ZN6velkin7service...`) in a string such as an asm label, or
//     in a pragma;
//   - a declaration of its own in the namespace of a folder it reaches only through an
//     interface: it may declare there only the classes the interface's headers are named for;
//   - a name of C linkage it declares but does not define, which may be a folder above's.
// A text is judged for the file its line markers name as it was entered, in the unit that
// compiles that file alone (a #line renames it for the compiler, not here); a header reached
// from it is judged in its own unit. A file of core/ that is neither a
// header nor a .cpp has no unit of its own and is judged wherever it is reached.
//
// It is a program, not a script: a tokenizer with a stack of includes is clearer here than in
// awk, and it reads the megabytes of a unit in milliseconds. The build compiles it as a host
// tool; it needs nothing but the standard library.
//
// Usage: check-layers-preprocessed RULES UNIT.ii...
//   RULES  what scripts/check-layers read from core/README.md (written by its --rules option):
//          lines "rank folder n", "through folder other core/other/File.h...", "only folder others..."
// Prints one offence a line, "file:line: rule", and exits 1 when there is any; 2 when an input
// cannot be read.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

struct Rules {
    std::map<std::string, int, std::less<>> rank;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> through;  // (folder, other) -> headers
    std::map<std::string, std::set<std::string>, std::less<>> only;
};

bool readRules(const char* path, Rules& rules) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, folder, word;
        words >> kind >> folder;
        if (kind == "rank") {
            words >> rules.rank[folder];
        } else if (kind == "through") {
            std::string other;
            words >> other;
            auto& headers = rules.through[{folder, other}];
            while (words >> word) headers.insert(word);
        } else if (kind == "only") {
            auto& others = rules.only[folder];
            while (words >> word) others.insert(word);
        }
    }
    return !rules.rank.empty();
}

// "core/<folder>/..." -> folder, else "".
std::string folderOf(std::string_view path) {
    if (!path.starts_with("core/")) return "";
    path.remove_prefix(5);
    auto slash = path.find('/');
    return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// A path with its "." and ".." taken away: "core/high/../low/Own.h" is low's header, not high's.
std::string normal(const std::string& path) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start < path.size()) {
        auto end = std::min(path.find('/', start), path.size());
        auto piece = path.substr(start, end - start);
        if (piece == ".." && !kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (!piece.empty() && piece != ".")
            kept.push_back(std::move(piece));
        start = end + 1;
    }
    std::string out = path.starts_with("/") ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
    return out;
}

std::string stem(const std::string& header) {
    auto slash = header.rfind('/');
    auto name = header.substr(slash == std::string::npos ? 0 : slash + 1);
    auto dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// A character literal is Other, as a number is: `'{'` opens nothing, and a string "{" neither.
enum class Kind { Name, String, Punct, Other };

// The words of the language and its GNU extensions before which a `::` starts a name of its own
// (`const ::velkin::x`, `return ::velkin::x()`), where after any other name it goes on with it.
bool isKeyword(std::string_view name) {
    static const std::unordered_set<std::string_view> keywords = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
        "char", "char8_t", "char16_t", "char32_t", "class", "co_await", "co_return", "co_yield", "compl", "concept",
        "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "decltype", "default", "delete",
        "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
        "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
        "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
        "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
        "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
        "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
        "__attribute__", "__extension__", "__inline", "__inline__", "__restrict", "__restrict__", "__thread",
        "__typeof__", "__typeof", "__volatile__", "__const", "__signed__", "__int128", "__asm__", "__asm"};
    return keywords.contains(name);
}

struct Token {
    Kind kind;
    std::string text;  // a string's content, without quotes or prefix
    int line;
};

class Checker {
public:
    explicit Checker(const Rules& rules) : rules(rules) {}

    // Reads one unit; false when it cannot be read.
    bool unit(const char* path);
    bool any() const { return !offences.empty(); }

private:
    struct Include {
        std::string file;   // as it was entered, whose text this is
        std::string shown;  // as the line markers name it now: a #line may have renamed it
        int includedAt;     // the line of the parent that included it
    };
    // A brace a file opened: a namespace (its full path), or any other.
    struct Frame {
        bool isNamespace = false;
        std::vector<std::string> path;
        std::string held;  // the folder whose namespace this is, reached only through an interface
    };
    enum class Mode { None, Namespace, Attribute, AliasTarget };
    // What is read of each file of core/ in a unit: its tokens arrive between other files' text.
    struct FileState {
        std::string file;
        std::string folder;
        bool judged = false;
        std::string rawEnd;  // inside a raw string: what closes it
        std::string raw;
        int rawLine = 0;
        std::vector<Token> back;  // the tokens before, the last at the end
        std::vector<Frame> frames;
        Mode mode = Mode::None;
        int depth = 0;  // of an attribute's brackets or parentheses
        bool usingDirective = false;
        std::vector<std::string> names;  // of the namespace being declared, or an alias's target
        std::string aliasName;
        int modeLine = 0;
        std::vector<std::string> chain;  // a qualified name being read
        bool chainOpen = false;          // its last token was "::"
        bool chainAfterMember = false;   // it follows . or ->
        int chainLine = 0;
        std::vector<std::string> statement;  // in a held namespace
        int statementLine = 0;
        std::string literal;  // adjacent string literals, joined
        // A C name: extern "C" and what follows it, up to a declaration's end or a body.
        enum class Linkage { None, Extern, Specified, Declaration, Block } linkage = Linkage::None;
        int linkageLine = 0;
        size_t linkageFrames = 0;  // the braces open around an extern "C" { ... } block
        int literalLine = 0;
    };

    const Rules& rules;
    std::set<std::string> velkinNames;  // velkin and its aliases
    std::set<std::string> printed;
    std::vector<std::string> offences;
    std::map<std::string, FileState> files;

    bool isFolder(const std::string& name) const { return rules.rank.contains(name); }

    void complain(const std::string& file, int line, const std::string& text) {
        auto offence = file + ":" + std::to_string(line) + ": " + text;
        if (printed.insert(offence).second) {
            std::cout << offence << '\n';
            offences.push_back(offence);
        }
    }

    // Why a file of `own` may not name `other`, or "" when it may.
    std::string namingFault(const std::string& own, const std::string& other) const {
        if (other == own || !rules.rank.contains(own) || !rules.rank.contains(other)) return "";
        if (rules.rank.at(other) > rules.rank.at(own))
            return "core/" + own + " may not name core/" + other + ", which sits above it in core/README.md";
        auto only = rules.only.find(own);
        if (only != rules.only.end() && !only->second.contains(other)) {
            std::string text = "core/" + own + " may not name core/" + other + "; core/README.md lets it stand only on";
            for (const auto& folder : only->second) text += " core/" + folder;
            return text;
        }
        return "";
    }
    const std::set<std::string>* interfaceOf(const std::string& own, const std::string& other) const {
        auto found = rules.through.find({own, other});
        return found == rules.through.end() ? nullptr : &found->second;
    }
    std::string heldReason(const std::string& other) const {
        return "; core/README.md lets it reach core/" + other + " only through its interface";
    }

    void named(FileState& state, int line, const std::string& other) {
        if (!state.judged) return;
        if (auto fault = namingFault(state.folder, other); !fault.empty()) complain(state.file, line, fault);
    }

    void reached(const std::vector<Include>& stack, const std::string& header);
    void line(FileState& state, std::string_view text, int number);
    void token(FileState& state, Token t);
    void endChain(FileState& state);
    void endLiteral(FileState& state);
    void mangled(FileState& state, int line, std::string_view text);
    void openNamespace(FileState& state);
    void linkage(FileState& state, const Token& t, const std::string& punct, const std::string& word);
    void endAlias(FileState& state);
    std::string folderNamed(const FileState& state, const std::vector<std::string>& names, bool lookup) const;
};

// A header of core/ entered: each file of core/ judged in this unit that includes it, directly
// or not, must be allowed to reach it.
void Checker::reached(const std::vector<Include>& stack, const std::string& header) {
    auto other = folderOf(header);
    if (other.empty()) return;
    for (size_t i = 0; i + 1 < stack.size(); ++i) {
        auto found = files.find(stack[i].file);
        if (found == files.end() || !found->second.judged) continue;
        const auto& state = found->second;
        const auto& child = stack[i + 1];
        std::string way;
        for (size_t j = i + 1; j + 1 < stack.size(); ++j) way += (way.empty() ? "" : " and ") + stack[j].file;
        // A header outside core/ (included by <...> from an include path, where check-layers
        // takes it for the system's) is judged by no check as written: what it includes is the
        // including file's to answer for. A header of core/ in between answers for its own.
        if (folderOf(child.file).empty()) {
            if (!namingFault(state.folder, other).empty()) {
                std::string why = "core/" + other + " sits above it in core/README.md";
                if (rules.rank.at(other) < rules.rank.at(state.folder)) {
                    why = "core/README.md lets it stand only on";
                    for (const auto& folder : rules.only.at(state.folder)) why += " core/" + folder;
                }
                complain(state.file, child.includedAt,
                         "core/" + state.folder + " may not reach " + header + " through " + way +
                             ", a header outside core/; " + why);
                continue;
            }
        }
        const auto* interface = interfaceOf(state.folder, other);
        if (!interface || interface->contains(header)) continue;
        if (child.file == header) {
            complain(state.file, child.includedAt,
                     "core/" + state.folder + " may not include " + header + heldReason(other));
            continue;
        }
        complain(state.file, child.includedAt,
                 "core/" + state.folder + " may not reach " + header + " through " + way + heldReason(other));
    }
}

bool Checker::unit(const char* path) {
    std::ifstream in(path);
    if (!in) return false;
    files.clear();
    velkinNames = {"velkin"};
    std::vector<Include> stack;
    std::string main;
    FileState* current = nullptr;
    int number = 0;
    std::string text;
    auto enter = [&](const std::string& file) -> FileState* {
        auto folder = folderOf(file);
        if (folder.empty()) return nullptr;
        auto [it, added] = files.try_emplace(file);
        if (added) {
            it->second.file = file;
            it->second.folder = folder;
            const bool ownUnit = file.ends_with(".h") || file.ends_with(".cpp");
            const bool fromCommandLine = stack.size() >= 2 && stack[stack.size() - 2].shown == "<command-line>";
            it->second.judged = file == main || fromCommandLine || !ownUnit;
        }
        return &it->second;
    };
    while (std::getline(in, text)) {
        if (text.starts_with("# ") && text.size() > 2 && text[2] >= '0' && text[2] <= '9') {
            // A line marker: # N "file" flags
            std::istringstream marker(text.substr(2));
            int next = 0;
            marker >> next;
            auto open = text.find('"');
            auto close = text.rfind('"');
            if (open == std::string::npos || close <= open) continue;
            std::string file;
            for (size_t i = open + 1; i < close; ++i) {
                if (text[i] == '\\' && i + 1 < close) ++i;
                file += text[i];
            }
            file = normal(file);
            std::istringstream rest(text.substr(close + 1));
            int flag = 0;
            rest >> flag;
            if (main.empty()) main = file;
            // A marker without a flag names the same file under a name a #line gave it, and its
            // text stays that file's: a #line may not move a file's text out of core/ or into
            // another folder. The text of the unit's first level is its main file's.
            if (flag == 1) {
                stack.push_back({file, file, number});
                current = enter(file);
                reached(stack, file);
            } else if (flag == 2) {
                if (stack.size() > 1) stack.pop_back();
                if (!stack.empty()) stack.back().shown = file;
                current = stack.empty() ? nullptr : enter(stack.back().file);
            } else {
                if (stack.empty()) stack.push_back({file, file, 0});
                else stack.back().shown = file;
                current = enter(stack.back().file);
            }
            number = next;
            continue;
        }
        if (current && text.starts_with("#") && current->rawEnd.empty())
            mangled(*current, number, text);  // a pragma, such as redefine_extname, may name a symbol too
        else if (current)
            line(*current, text, number);
        ++number;
    }
    for (auto& [file, state] : files) {
        endChain(state);
        endLiteral(state);
    }
    return true;
}

// Splits one line into tokens. Comments are gone; strings may run over lines only when raw.
void Checker::line(FileState& state, std::string_view s, int number) {
    size_t i = 0;
    if (!state.rawEnd.empty()) {
        auto end = s.find(state.rawEnd);
        if (end == std::string_view::npos) {
            state.raw.append(s).append("\n");
            return;
        }
        state.raw.append(s.substr(0, end));
        i = end + state.rawEnd.size();
        state.rawEnd.clear();
        token(state, {Kind::String, std::move(state.raw), state.rawLine});
        state.raw.clear();
    }
    auto isStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
    auto isName = [&](char c) { return isStart(c) || (c >= '0' && c <= '9'); };
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r') {
            ++i;
            continue;
        }
        if (isStart(c)) {
            size_t start = i;
            while (i < s.size() && isName(s[i])) ++i;
            std::string name(s.substr(start, i - start));
            if (i < s.size() && s[i] == '"' && (name == "R" || name == "u8R" || name == "uR" || name == "UR" || name == "LR")) {
                auto paren = s.find('(', i);
                if (paren == std::string_view::npos) return;
                state.rawEnd = ")" + std::string(s.substr(i + 1, paren - i - 1)) + "\"";
                state.rawLine = number;
                state.raw.clear();
                auto end = s.find(state.rawEnd, paren + 1);
                if (end == std::string_view::npos) {
                    state.raw.append(s.substr(paren + 1)).append("\n");
                    return;
                }
                std::string content(s.substr(paren + 1, end - paren - 1));
                i = end + state.rawEnd.size();
                state.rawEnd.clear();
                token(state, {Kind::String, std::move(content), number});
                continue;
            }
            if (i < s.size() && (s[i] == '"' || s[i] == '\'') &&
                (name == "u8" || name == "u" || name == "U" || name == "L"))
                continue;  // the prefix of a literal
            token(state, {Kind::Name, std::move(name), number});
            continue;
        }
        if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
            ++i;
            while (i < s.size()) {
                if ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E' || s[i - 1] == 'p' || s[i - 1] == 'P'))
                    ++i;
                else if (isName(s[i]) || s[i] == '.' || s[i] == '\'')
                    ++i;
                else
                    break;
            }
            token(state, {Kind::Other, "0", number});
            continue;
        }
        if (c == '"' || c == '\'') {
            size_t start = ++i;
            while (i < s.size() && s[i] != c) i += s[i] == '\\' ? 2 : 1;
            std::string content(s.substr(start, std::min(i, s.size()) - start));
            ++i;
            token(state, {c == '"' ? Kind::String : Kind::Other, std::move(content), number});
            continue;
        }
        // A digraph is the punctuator it stands for; "<::" is "<" and "::" unless ":" or ">" follows.
        if (auto two = s.substr(i, 2); two == "<%" || two == "%>" || two == ":>" ||
                                        (two == "<:" && !(s.substr(i, 3) == "<::" && s.substr(i + 3, 1) != ":" &&
                                                          s.substr(i + 3, 1) != ">"))) {
            token(state, {Kind::Punct, two == "<%" ? "{" : two == "%>" ? "}" : two == "<:" ? "[" : "]", number});
            i += 2;
            continue;
        }
        if (s.substr(i, 2) == "::" || s.substr(i, 2) == "->") {
            token(state, {Kind::Punct, std::string(s.substr(i, 2)), number});
            i += 2;
            continue;
        }
        token(state, {Kind::Punct, std::string(1, c), number});
        ++i;
    }
}

// The folder a namespace name denotes: `velkin::F...` (or through an alias of velkin), or a
// folder's name written first inside velkin. A lookup (an alias's target, a using-directive)
// starts where the file is; a definition extends the namespaces it is written in.
std::string Checker::folderNamed(const FileState& state, const std::vector<std::string>& names, bool lookup) const {
    if (names.empty()) return "";
    std::vector<std::string> path;
    if (!lookup || !velkinNames.contains(names[0])) {
        for (auto it = state.frames.rbegin(); it != state.frames.rend(); ++it) {
            if (it->isNamespace) {
                path = it->path;
                break;
            }
        }
    }
    if (lookup && velkinNames.contains(names[0])) path.push_back("velkin");
    for (size_t i = lookup && velkinNames.contains(names[0]) ? 1 : 0; i < names.size(); ++i) path.push_back(names[i]);
    if (path.size() >= 2 && path[0] == "velkin" && isFolder(path[1])) return path[1];
    if (isFolder(names[0])) return names[0];  // a folder's name as a namespace of its own
    return "";
}

void Checker::openNamespace(FileState& state) {
    Frame frame{.isNamespace = true};
    for (auto it = state.frames.rbegin(); it != state.frames.rend(); ++it) {
        if (it->isNamespace) {
            frame.path = it->path;
            frame.held = it->held;
            break;
        }
    }
    for (const auto& name : state.names) frame.path.push_back(name);
    if (auto other = folderNamed(state, state.names, false); !other.empty() && state.judged) {
        if (auto fault = namingFault(state.folder, other); !fault.empty())
            complain(state.file, state.modeLine, fault);
        else if (interfaceOf(state.folder, other))
            frame.held = other;
    }
    state.frames.push_back(std::move(frame));
    state.statement.clear();
}

void Checker::endAlias(FileState& state) {
    auto other = folderNamed(state, state.names, true);
    if (!other.empty()) {
        named(state, state.modeLine, other);
    } else if (state.names.size() == 1 && velkinNames.contains(state.names[0]) && !state.aliasName.empty()) {
        velkinNames.insert(state.aliasName);
    }
}

// A qualified name read to its end: `velkin::F::...` or `F::...` names the folder F.
void Checker::endChain(FileState& state) {
    auto chain = std::move(state.chain);
    state.chain.clear();
    state.chainOpen = false;
    if (chain.size() < 2 || state.chainAfterMember) return;
    if (velkinNames.contains(chain[0]) && isFolder(chain[1]))
        named(state, state.chainLine, chain[1]);
    else if (isFolder(chain[0]))
        named(state, state.chainLine, chain[0]);
}

// A name of C linkage carries no namespace, so nothing tells whose it is: a file may give C
// linkage only to a function it defines there. One it declares alone may be a folder above's.
void Checker::linkage(FileState& state, const Token& t, const std::string& punct, const std::string& word) {
    using Linkage = FileState::Linkage;
    auto declared = [&](int line) {
        if (state.judged)
            complain(state.file, line,
                     "core/" + state.folder + " declares a name of C linkage but defines no function by it; a C "
                     "name says nothing of the folder that defines it, so core/ gives C linkage only to a function "
                     "in the declaration that defines it");
    };
    switch (state.linkage) {
    case Linkage::None:
        if (word == "extern") {
            state.linkage = Linkage::Extern;
            state.linkageLine = t.line;
        }
        return;
    case Linkage::Extern:
        state.linkage = t.kind == Kind::String && t.text != "C++" ? Linkage::Specified : Linkage::None;
        return;
    case Linkage::Specified:
        if (punct == "{") {
            state.linkage = Linkage::Block;
            state.linkageFrames = state.frames.size();
            return;
        }
        state.linkage = Linkage::Declaration;
        [[fallthrough]];
    case Linkage::Declaration:
        if (punct == ";") declared(state.linkageLine);
        if (punct == ";" || punct == "{") state.linkage = Linkage::None;
        return;
    case Linkage::Block:
        // Directly in the block: a declaration ends with ";", a definition opens a body.
        if (state.frames.size() == state.linkageFrames + 1 && punct == ";") declared(t.line);
        if (state.frames.size() == state.linkageFrames + 1 && punct == "}") state.linkage = Linkage::None;
        return;
    }
}

// A literal's characters with its escapes decoded: "\x34high" hides nothing.
std::string decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        int value = 0, digits = 0;
        if (c == 'x') {
            while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) && digits < 8) {
                char h = text[++i];
                value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++digits;
            }
            out += static_cast<char>(value);
        } else if (c >= '0' && c <= '7') {
            value = c - '0';
            while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' && ++digits < 3)
                value = value * 8 + (text[++i] - '0');
            out += static_cast<char>(value);
        } else {
            out += c;
        }
    }
    return out;
}

// A mangled name in a text: velkin's <length><name> followed by a folder's, or a folder's after
// a substitution of velkin (`NS_4high`) once velkin has been spelled out.
void Checker::mangled(FileState& state, int line, std::string_view text) {
    if (!state.judged) return;
    const auto velkin = text.find("6velkin");
    if (velkin == std::string_view::npos) return;
    auto judge = [&](size_t i) {
        size_t length = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') length = length * 10 + (text[i++] - '0');
        if (length == 0 || i + length > text.size()) return;
        std::string other(text.substr(i, length));
        if (!isFolder(other) || other == state.folder) return;
        if (auto fault = namingFault(state.folder, other); !fault.empty())
            complain(state.file, line, fault);
        else if (interfaceOf(state.folder, other))
            complain(state.file, line,
                     "core/" + state.folder + " may not name core/" + other + " by a mangled name" + heldReason(other));
    };
    for (auto at = velkin; at != std::string_view::npos; at = text.find("6velkin", at + 1)) judge(at + 7);
    for (size_t at = velkin; (at = text.find('S', at + 1)) != std::string_view::npos;) {
        size_t i = at + 1;
        while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
        if (i < text.size() && text[i] == '_') judge(i + 1);
    }
}

// Adjacent literals are one string: a mangled name of a folder's namespace may not be split to hide.
void Checker::endLiteral(FileState& state) {
    if (state.literal.empty()) return;
    auto text = decoded(state.literal);
    state.literal.clear();
    mangled(state, state.literalLine, text);
}

void Checker::token(FileState& state, Token t) {
    if (t.kind == Kind::String) {
        if (state.literal.empty()) state.literalLine = t.line;
        state.literal += t.text;
    } else {
        endLiteral(state);
    }
    // What a token is, as the grammar reads it: a literal is neither a word nor a punctuator.
    const std::string none;
    const std::string& punct = t.kind == Kind::Punct ? t.text : none;
    const std::string& word = t.kind == Kind::Name ? t.text : none;
    const std::string previous =
        state.back.empty() || state.back.back().kind == Kind::String || state.back.back().kind == Kind::Other
            ? ""
            : state.back.back().text;
    const bool previousWasWord = !state.back.empty() && state.back.back().kind == Kind::Name;
    auto previousIsName = [&] { return previousWasWord && !isKeyword(previous); };
    state.back.push_back(t);
    if (state.back.size() > 4) state.back.erase(state.back.begin());

    switch (state.mode) {
    case Mode::Attribute:
        if (punct == "[" || punct == "(") ++state.depth;
        if (punct == "]" || punct == ")") --state.depth;
        if (state.depth <= 0) state.mode = Mode::Namespace;
        return;
    case Mode::Namespace:
        if (word == "inline" || punct == "::") return;
        if (punct == "[" || word == "__attribute__" || word == "__declspec" || word == "alignas") {
            state.mode = Mode::Attribute;
            state.depth = punct == "[" ? 1 : 0;
            return;
        }
        if (t.kind == Kind::Name) {
            state.names.push_back(t.text);
            return;
        }
        state.mode = Mode::None;
        if (punct == "{") {
            openNamespace(state);
            return;
        }
        if (punct == "=" && !state.usingDirective) {
            state.aliasName = state.names.empty() ? "" : state.names.back();
            state.names.clear();
            state.mode = Mode::AliasTarget;
            return;
        }
        if (punct == ";" && state.usingDirective) {
            state.aliasName.clear();
            endAlias(state);
            return;
        }
        break;
    case Mode::AliasTarget:
        if (punct == "::") return;
        if (t.kind == Kind::Name) {
            state.names.push_back(t.text);
            return;
        }
        state.mode = Mode::None;
        endAlias(state);
        break;
    case Mode::None:
        break;
    }

    // A qualified name: names joined by ::, a keyword before them no part of it
    if (punct == "::") {
        if (!state.chain.empty() && !state.chainOpen && previousIsName()) {
            state.chainOpen = true;
        } else if (state.chain.empty()) {
            state.chainOpen = true;  // ::velkin
            state.chainAfterMember = previousIsName();  // a::b already ended; this cannot start a name
            state.chainLine = t.line;
        }
    } else if (t.kind == Kind::Name && state.chainOpen) {
        state.chain.push_back(t.text);
        state.chainOpen = false;
    } else {
        endChain(state);
        if (t.kind == Kind::Name && !isKeyword(t.text)) {
            state.chain.push_back(t.text);
            state.chainAfterMember = previous == "." || previous == "->";
            state.chainLine = t.line;
        }
    }

    linkage(state, t, punct, word);

    if (word == "namespace") {
        state.mode = Mode::Namespace;
        state.usingDirective = previous == "using";
        state.names.clear();
        state.modeLine = t.line;
        return;
    }

    // Directly in a namespace held to an interface: only `class Name;` of the interface's names.
    const std::string held = !state.frames.empty() ? state.frames.back().held : "";
    const bool directly = !state.frames.empty() && state.frames.back().isNamespace;
    if (state.judged && !held.empty() && directly && punct != "}") {
        if (state.statement.empty()) state.statementLine = t.line;
        state.statement.push_back(t.kind == Kind::Name || t.kind == Kind::Punct ? t.text : "\"\"");
        if (state.statement.size() == 1 && punct == ";") {
            state.statement.clear();  // the end of a class's body
        } else if (punct == ";" || punct == "{") {
            const auto* interface = interfaceOf(state.folder, held);
            bool allowed = punct == ";" && state.statement.size() == 3 &&
                           (state.statement[0] == "class" || state.statement[0] == "struct" || state.statement[0] == "union");
            if (allowed) {
                allowed = false;
                for (const auto& header : *interface) allowed = allowed || stem(header) == state.statement[1];
            }
            if (!allowed)
                complain(state.file, state.statementLine,
                         "core/" + state.folder + " may declare in core/" + held +
                             " only the classes its interface's headers are named for" + heldReason(held));
            state.statement.clear();
        }
    }

    if (punct == "{") {
        Frame frame;
        if (!state.frames.empty()) frame.path = state.frames.back().path;
        state.frames.push_back(std::move(frame));
    } else if (punct == "}" && !state.frames.empty()) {
        state.frames.pop_back();
        state.statement.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Usage: " << argv[0] << " RULES UNIT.ii...\n";
        return 2;
    }
    Rules rules;
    if (!readRules(argv[1], rules)) {
        std::cerr << argv[1] << ": no rules to read\n";
        return 2;
    }
    Checker checker(rules);
    for (int i = 2; i < argc; ++i) {
        if (!checker.unit(argv[i])) {
            std::cerr << argv[i] << ": cannot be read\n";
            return 2;
        }
    }
    return checker.any() ? 1 : 0;
}
