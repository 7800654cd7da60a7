/*
 * Holds a constant description of each of fourteen highlighted languages and resolves a code
 * block's language tag to one of them. Each Lang is a constexpr table whose word lists are single
 * space-separated strings and whose other fields are boolean switches or a Mode; every field not
 * named in a table keeps its default. kAliases maps each accepted lowercase tag to one of these
 * tables, FindLang trims and lowercases a tag before scanning that list, and AllLangs hands out
 * kAll. Every non-null pointer handed out refers to one of these static tables, so callers never
 * own or free it.
 */
#include <array>
#include <cctype>
#include <string>

#include "base/highlight/lang.h"

namespace nuvrel::base::highlight {
namespace {

// The builtins list mixes shell builtins such as cd and trap with external commands such as grep
// and sed, so both groups are classed alike.
constexpr Lang kShell{
    .name = "shell",
    .keywords =
        "if then else elif fi case esac for while until do done in function select time "
        "return break continue local export readonly declare typeset unset shift",
    .constants = "true false",
    .builtins =
        "echo printf cd pwd test read exit source eval exec set trap wait kill alias "
        "cat grep sed awk ls mkdir rm cp mv find xargs sort head tail tr cut",
    .line_comment = "#",
    .multiline_strings = true,
    .single_quote_raw = true,
    .backtick_raw = true,
    .shebang = true,
    .hash_word_start = true,
    .dollar_vars = true,
};

constexpr Lang kPython{
    .name = "python",
    .keywords =
        "and as assert async await break continue def del elif else except finally for "
        "global if in is lambda nonlocal not or pass raise return try while with yield "
        "match case class",
    .namespaces = "import from",
    .types = "int float str bytes bool list dict set tuple object complex frozenset",
    .constants = "True False None",
    .builtins =
        "print len range open super isinstance enumerate zip map filter sorted min max "
        "sum abs repr type any all iter next self cls",
    .class_intro = "class",
    .line_comment = "#",
    .triple_quotes = true,
    .python_prefixes = true,
    .shebang = true,
    .decorators = true,
};

// The TypeScript aliases resolve to this table too, which is why TypeScript-only words such as
// interface, keyof and infer sit among its keywords and types.
constexpr Lang kJavaScript{
    .name = "javascript",
    .keywords =
        "break case catch class const continue debugger default delete do else export "
        "extends finally for function if in instanceof let new return super switch this "
        "throw try typeof var void while with yield async await of static get set as "
        "interface type enum implements declare readonly abstract keyof infer is",
    .reserved = "package private protected public",
    .namespaces = "import from namespace module",
    .types = "string number boolean any unknown never object symbol bigint void",
    .constants = "true false null undefined NaN Infinity",
    .builtins =
        "console window document Math JSON Object Array Promise Error Map Set String "
        "Number Date RegExp require",
    .class_intro = "class interface enum type",
    .line_comment = "//",
    .block_open = "/*",
    .block_close = "*/",
    .backtick_template = true,
    .shebang = true,
    .decorators = true,
    .dollar_ident = true,
};

// The only table here that sets quotes or keys; it also lists comment markers, which plain JSON
// lacks, so the jsonc alias can share it.
constexpr Lang kJson{
    .name = "json",
    .constants = "true false null",
    .line_comment = "//",
    .block_open = "/*",
    .block_close = "*/",
    .quotes = "\"",
    .keys = true,
};

constexpr Lang kGo{
    .name = "go",
    .keywords =
        "break case chan const continue default defer else fallthrough for func go goto "
        "if interface map range return select struct switch type var",
    .namespaces = "package import",
    .types =
        "bool byte complex64 complex128 error float32 float64 int int8 int16 int32 int64 "
        "rune string uint uint8 uint16 uint32 uint64 uintptr any",
    .constants = "true false nil iota",
    .builtins =
        "append cap close complex copy delete imag len make new panic print println "
        "real recover min max clear",
    .class_intro = "type",
    .line_comment = "//",
    .block_open = "/*",
    .block_close = "*/",
    .backtick_raw = true,
};

constexpr Lang kRust{
    .name = "rust",
    .keywords =
        "as async await break const continue dyn else enum extern fn for if impl in let "
        "loop match move mut pub ref return static struct trait type unsafe where while "
        "self Self super",
    .reserved = "abstract become box do final macro override priv typeof unsized virtual yield",
    .namespaces = "use mod crate",
    .types =
        "i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char str String "
        "Vec Option Result Box",
    .constants = "true false None Some Ok Err",
    .builtins = "println print format vec panic assert assert_eq eprintln write writeln todo",
    .class_intro = "struct enum trait type union impl",
    .line_comment = "//",
    .block_open = "/*",
    .block_close = "*/",
    .multiline_strings = true,
    .rust_raw = true,
};

// The c and h aliases resolve here as well, so C code is matched against these C++ word lists.
constexpr Lang kCpp{
    .name = "cpp",
    .keywords =
        "break case catch class const constexpr consteval constinit continue default "
        "delete do else enum explicit extern for friend goto if inline mutable new "
        "noexcept operator private protected public return sizeof static static_assert "
        "struct switch template this throw try typedef typename union virtual volatile "
        "while co_await co_return co_yield concept requires decltype override final "
        "static_cast dynamic_cast const_cast reinterpret_cast alignas alignof",
    .reserved = "register asm",
    .namespaces = "namespace using import module export",
    .types =
        "void bool char short int long float double signed unsigned auto wchar_t char8_t "
        "char16_t char32_t size_t int8_t int16_t int32_t int64_t uint8_t uint16_t "
        "uint32_t uint64_t",
    .constants = "true false nullptr NULL",
    .builtins = "std printf malloc free memcpy strlen",
    .class_intro = "class struct enum union",
    .line_comment = "//",
    .block_open = "/*",
    .block_close = "*/",
    .cpp_raw = true,
    .preproc_hash = true,
};

constexpr Lang kJava{
    .name = "java",
    .keywords =
        "abstract assert break case catch class continue default do else enum extends "
        "final finally for if implements instanceof interface native new private "
        "protected public return static strictfp super switch synchronized this throw "
        "throws transient try volatile while var record yield sealed permits",
    .reserved = "goto const",
    .namespaces = "package import",
    .types =
        "boolean byte char short int long float double void String Object Integer Long "
        "Boolean List Map",
    .constants = "true false null",
    .builtins = "System Math",
    .class_intro = "class interface enum record",
    .line_comment = "//",
    .block_open = "/*",
    .block_close = "*/",
    .decorators = true,
};

// Words are written in lowercase, and this is the only table here that sets case_insensitive.
constexpr Lang kSql{
    .name = "sql",
    .keywords =
        "select from where and or not insert into values update set delete create table "
        "drop alter add index on join left right inner outer full cross group by order "
        "having limit offset as distinct union all case when then else end primary key "
        "foreign references default unique check constraint in is like between exists "
        "begin commit rollback transaction view with returning asc desc if",
    .types =
        "int integer bigint smallint text varchar char boolean real float double numeric "
        "decimal date time timestamp blob serial json jsonb uuid",
    .constants = "true false null",
    .builtins = "count sum avg min max coalesce now lower upper length cast",
    .line_comment = "--",
    .block_open = "/*",
    .block_close = "*/",
    .multiline_strings = true,
    .single_quote_raw = true,
    .doubled_quote_escape = true,
    .case_insensitive = true,
};

// Capitalised True, False and Null are listed beside the lowercase forms because this table does
// not set case_insensitive.
constexpr Lang kYaml{
    .name = "yaml",
    .constants = "true false null yes no on off True False Null",
    .line_comment = "#",
    .hash_word_start = true,
    .line_keys = true,
};

constexpr Lang kToml{
    .name = "toml",
    .constants = "true false inf nan",
    .line_comment = "#",
    .triple_quotes = true,
    .line_keys = true,
    .toml_headers = true,
};

// Only the name and mode are set; the html, xml and svg aliases all resolve to this one table.
constexpr Lang kMarkup{.name = "html", .mode = Mode::kMarkup};

constexpr Lang kCss{
    .name = "css",
    .keywords = "important",
    .constants = "inherit initial unset none auto",
    .block_open = "/*",
    .block_close = "*/",
    .css = true,
};

// Like kMarkup, only the name and mode are set; the diff and patch aliases both lead here.
constexpr Lang kDiff{.name = "diff", .mode = Mode::kDiff};

// The size must equal the number of listed pointers: one pointer too many fails to compile, while
// a size raised without adding a pointer leaves nullptr entries that AllLangs would hand to
// callers.
constexpr std::array<const Lang*, 14> kAll{&kShell, &kPython, &kJavaScript, &kJson, &kGo,
                                           &kRust,  &kCpp,    &kJava,       &kSql,  &kYaml,
                                           &kToml,  &kMarkup, &kCss,        &kDiff};

// One accepted tag spelling paired with its table; several spellings may share a table.
struct Alias {
  // Must be lowercase, since FindLang lowercases its input before comparing; an entry with an
  // uppercase letter could never match.
  std::string_view name;
  // Points at one of the constexpr tables above, which live for the whole program.
  const Lang* lang;
};
// Scanned in order by FindLang and the first equal name wins, so a duplicate name further down
// would never be reached. A table missing from this list can still be listed through AllLangs but
// never found by name.
constexpr Alias kAliases[] = {
    {"sh", &kShell},
    {"bash", &kShell},
    {"zsh", &kShell},
    {"shell", &kShell},
    {"console", &kShell},
    {"python", &kPython},
    {"py", &kPython},
    {"python3", &kPython},
    {"javascript", &kJavaScript},
    {"js", &kJavaScript},
    {"jsx", &kJavaScript},
    {"mjs", &kJavaScript},
    {"typescript", &kJavaScript},
    {"ts", &kJavaScript},
    {"tsx", &kJavaScript},
    {"json", &kJson},
    {"jsonc", &kJson},
    {"go", &kGo},
    {"golang", &kGo},
    {"rust", &kRust},
    {"rs", &kRust},
    {"c", &kCpp},
    {"h", &kCpp},
    {"cpp", &kCpp},
    {"c++", &kCpp},
    {"cc", &kCpp},
    {"hpp", &kCpp},
    {"cxx", &kCpp},
    {"java", &kJava},
    {"sql", &kSql},
    {"yaml", &kYaml},
    {"yml", &kYaml},
    {"toml", &kToml},
    {"html", &kMarkup},
    {"xml", &kMarkup},
    {"svg", &kMarkup},
    {"css", &kCss},
    {"diff", &kDiff},
    {"patch", &kDiff},
};

}  // namespace

// Returns nullptr for an empty or unknown tag; matching is exact after trimming and lowercasing,
// with no prefix or fuzzy matching.
const Lang* FindLang(std::string_view language) {
  // Keeps only the text before the first space, tab, brace or comma, so extra attributes after the
  // tag are dropped: "C++ {.numberLines}" becomes "C++". With no such character, find_first_of
  // yields npos and substr keeps the whole string.
  language = language.substr(0, language.find_first_of(" \t{,"));
  // A copy is needed because the string_view cannot be changed in place.
  std::string lower(language);
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which is undefined; continuing the example, "C++" becomes "c++".
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Alias& a : kAliases) {
    // "c++" equals the alias entry pointing at kCpp, so that table is returned.
    if (a.name == lower) return a.lang;
  }
  // Reached for "" or for any tag not in kAliases, such as "kotlin".
  return nullptr;
}

// count must point to writable storage, since it is written without a null check; it receives 14
// and the returned array holds that many pointers.
const Lang* const* AllLangs(int* count) {
  *count = static_cast<int>(kAll.size());
  // Points into static storage, so the array stays valid for the life of the program.
  return kAll.data();
}

}  // namespace nuvrel::base::highlight
