// The template language: parsing and its errors, control structures, variables, pipelines,
// functions and comparisons, definitions and overrides, the text mode and its missing-field
// errors, and the set's lifecycle.
#include "internal/platform/tmpl/tmpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillfern::tmpl {
namespace {

using ::testing::HasSubstr;

// The fields cover the kinds of value the tests need: signed and unsigned integers, a string, a
// double and a list. Templates never see these C++ names, only the ones registered in
// TemplateMembers below.
struct Host {
  int64_t id = 0;
  std::string name;
  double cpu = 0;
  uint64_t disk_bytes = 0;
  std::vector<std::string> tags;

  // The one parameter can be written after the name or come from a pipe: both {{.Link "alerts"}}
  // and {{"disks" | .Link}} supply tab. For id 1 the first gives "/hosts/1/alerts".
  std::string Link(std::string_view tab) const {
    return "/hosts/" + std::to_string(id) + "/" + std::string(tab);
  }
};

// The quoted names are what a template writes, and the error messages quote them too, so renaming
// one breaks the expected strings below. {{.Disk}} reads disk_bytes, for example.
void TemplateMembers(Members<Host>& m) {
  m.Field("ID", &Host::id);
  m.Field("Name", &Host::name);
  m.Field("CPU", &Host::cpu);
  m.Field("Disk", &Host::disk_bytes);
  m.Field("Tags", &Host::tags);
  m.Method("Link", &Host::Link);
  // A method need not be a member function: a callable that takes the object first works as well.
  // Since it has no further parameter, templates write {{.Busy}} like a field. In the sample data
  // only web-01, at 95.5, reaches 90.
  m.Method("Busy", [](const Host& h) { return h.cpu >= 90; });
}

// The pointer first does not own its Host and is null by default, which the range test uses as a
// nil value. A test that sets it to an element of hosts must not grow that vector afterwards, or
// the pointer dangles.
struct Page {
  std::string title;
  std::vector<Host> hosts;
  std::map<std::string, int64_t> counts;
  const Host* first = nullptr;
};

void TemplateMembers(Members<Page>& m) {
  m.Field("Title", &Page::title);
  m.Field("Hosts", &Page::hosts);
  m.Field("Counts", &Page::counts);
  m.Field("First", &Page::first);
}

// The expected strings below depend on these exact values and on the order of hosts. 3221225472 is
// 3 * 2^30, too large for a signed 32-bit integer. The pointer first stays null; a test that needs
// it points it into its own Page.
Page samplePage() {
  Page p;
  p.title = "Fleet";
  p.hosts = {{1, "web-01", 95.5, 3221225472, {"prod", "web"}},
             {2, "db-01", 12.0, 1048576, {}},
             {3, "cache", 50, 0, {"prod"}}};
  p.counts = {{"open", 3}, {"acked", 1}, {"closed", 0}};
  return p;
}

// The function table that render and the parse tests share. Names are resolved while parsing, so
// it has to be passed to the Set before Parse. Parameters are plain C++ types, and the template's
// values have to convert to them.
FuncMap testFuncs() {
  FuncMap f;
  f["add"] = Fn([](int64_t a, int64_t b) { return a + b; });
  f["upper"] = Fn([](std::string s) {
    // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  });
  // Returns an error instead of a value, so a render that calls it must fail with "error calling
  // boom: it went boom". The and/or cases also use it to show that a skipped argument is never
  // evaluated.
  f["boom"] = Fn([]() -> Result<std::string> { return std::unexpected(Error("it went boom")); });
  f["join"] = Fn([](const std::vector<std::string>& parts) {
    std::string out;
    // The separator goes in front of a part once out has text, so {"prod", "web"} gives "prod,
    // web" with nothing trailing.
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
  });
  return f;
}

// Renders text as template "t"; errors come back as "ERROR: ...".
std::string render(std::string_view text, const Value& data, Options opts = {}) {
  // Each call builds a new Set, because a set refuses Parse once it has rendered. Folding both
  // kinds of error into the returned string lets a test compare success and failure with one
  // EXPECT_EQ.
  Set set(opts, testFuncs());
  if (auto st = set.Parse("t", text); !st) return "ERROR: " + st.error().text();
  auto out = set.Execute("t", data);
  if (!out) return "ERROR: " + out.error().text();
  return *out;
}

// Plain text with strict lookups: a missing map key is an error here, while render with default
// options prints nothing for it.
std::string renderText(std::string_view text, const Value& data) {
  return render(text, data, Options{.mode = Mode::kText, .missing_key_error = true});
}

TEST(Parse, ErrorsNameTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.X", "template: t:2: unclosed action"},
      {"{{if .X}}", "template: t:1: {{if}} is never closed: missing {{end}}"},
      {"one\ntwo\n{{range .}}\n{{end", "template: t:4: unclosed action"},
      {"line1\n\n{{end}}", "template: t:3: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"\n{{nosuch 1}}", "template: t:2: function \"nosuch\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"{{with $y := 1}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{range $v := .}}{{else}}{{$v}}{{end}}", "template: t:1: undefined variable \"$v\""},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{else}}{{continue}}{{end}}", "{{continue}} outside {{range}}"},
      {"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}",
       "template: t:2: template \"a\" is defined twice"},
      {"{{.X | }}", "template: t:1: missing value for command"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{/* c */ .X}}", "template: t:1: comment ends before closing delimiter"},
      {"{{/* c", "template: t:1: unclosed comment"},
      {"{{3x}}", "template: t:1: bad number syntax: \"3x\""},
      {"{{.X ) }}", "template: t:1: unexpected \")\" in operand"},
      {"{{(.X}}", "template: t:1: unexpected \"}}\" in parenthesized pipeline"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "more than one {{else}} in {{if}}"},
      {"{{if .A}}{{define \"x\"}}{{end}}{{end}}", "{{define}} is only allowed at the top level"},
      {"{{template .X}}", "{{template}} needs a quoted template name"},
      {"{{.A.B\"x\"}}", "missing space before string \"x\""},
      {"{{\"a\".B}}", "unexpected \".B\" after string \"a\""},
      {"{{ # }}", "unexpected character \"#\" in action"},
  };
  // Some expected strings leave out the "template: t:1:" prefix, so they are matched as
  // substrings. ASSERT_FALSE comes first because error() may only be read from a failed status; a
  // text that parses by mistake ends the test there.
  for (const auto& c : cases) {
    Set set(Options{}, testFuncs());
    auto st = set.Parse("t", c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_THAT(st.error().text(), HasSubstr(c.want)) << c.text;
  }
}

// The second text contains a complete new definition of x before its syntax error. Set::Parse
// stores trees only after the whole text has parsed, so x keeps its old body and y never appears.
// Execute comes last, since rendering closes the set to further parsing.
TEST(Parse, FailedParseAddsNothing) {
  Set set;
  ASSERT_TRUE(set.Parse("a", "{{define \"x\"}}old{{end}}"));
  EXPECT_FALSE(set.Parse("b", "{{define \"x\"}}new{{end}}{{define \"y\"}}{{.Broken"));
  EXPECT_FALSE(set.Has("y"));
  EXPECT_EQ(*set.Execute("x", Value()), "old");
}

// These errors appear only when the template runs with data, as the texts themselves parse. Each
// message names the template and line of the failing action, then the cause.
TEST(Exec, ErrorsNameTemplateAndLine) {
  Page p = samplePage();
  EXPECT_EQ(render("a\n{{.Nope}}", Ref(p)),
            "ERROR: template: t:2: can't evaluate field Nope in type Page");
  EXPECT_EQ(
      render("{{define \"row\"}}\n\n{{.Name.X}}{{end}}{{template \"row\" index .Hosts 0}}", Ref(p)),
      "ERROR: template: row:3: can't evaluate field X in type string");
  EXPECT_EQ(render("{{boom}}", Value()), "ERROR: template: t:1: error calling boom: it went boom");
  EXPECT_EQ(render("{{index .Hosts 9}}", Ref(p)),
            "ERROR: template: t:1: error calling index: index out of range: 9");
  EXPECT_EQ(render("{{.Title 1}}", Ref(p)),
            "ERROR: template: t:1: Title is a field of Page, not a method: it takes no arguments");
  EXPECT_EQ(render("{{range .Hosts}}{{.Link}}{{end}}", Ref(p)),
            "ERROR: template: t:1: wrong number of arguments for Link: want 1, got 0");
  EXPECT_EQ(render("{{range .Hosts}}{{.Link 5}}{{end}}", Ref(p)),
            "ERROR: template: t:1: error calling Link: argument 1: want string, got int");
  EXPECT_EQ(render("{{range .Title}}{{end}}", Ref(p)),
            "ERROR: template: t:1: range cannot iterate over a string");
  EXPECT_EQ(render("{{1 2}}", Value()),
            "ERROR: template: t:1: only a function or a method takes arguments");
  EXPECT_EQ(render("{{nil}}", Value()), "ERROR: template: t:1: nil is not a command");
}

// One template is rendered with two kinds of data. A map without the key gives nil, which prints
// as nothing under the default options; a Page has no member Nope, which always fails. In the
// second render the text before the action is dropped, and the caller gets only the error.
TEST(Exec, ErrorLeavesNoOutput) {
  Set set;
  ASSERT_TRUE(set.Parse("t", "lots of text before {{.Nope}}"));
  auto out = set.Execute("t", Value::Map({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "lots of text before ");
  Page p;
  auto bad = set.Execute("t", Ref(p));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "template: t:1: can't evaluate field Nope in type Page");
}

// A piped value becomes the last argument of the next command: {{add 2 3 | add 10}} calls add(10,
// 5) and prints 15. Strings are indexed by byte, so {{index "abc" 1}} is 98, the code of b, and
// {{slice .Title 1 3}} takes bytes 1 and 2 of "Fleet". print puts a space only between two
// neighbours that are both not strings, so 1 2 "x" 3 prints as "1 2x3".
TEST(Exec, FieldsMethodsAndPipelines) {
  Page p = samplePage();
  // The pointer leads into p's own vector, so p.hosts must keep its elements in place until the
  // last render.
  p.first = &p.hosts[0];
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.Title}}", "Fleet"},
      {"{{.First.Name}} {{.First.CPU}} {{.First.Disk}}", "web-01 95.5 3221225472"},
      {"{{with .First}}{{.Link \"alerts\"}}{{end}}", "/hosts/1/alerts"},
      {"{{with .First}}{{\"disks\" | .Link}}{{end}}", "/hosts/1/disks"},
      {"{{(index .Hosts 1).Name}}", "db-01"},
      {"{{(index .Hosts 1).Link \"x\" | upper}}", "/HOSTS/2/X"},
      {"{{.Title | upper | printf \"%s!\"}}", "FLEET!"},
      {"{{printf \"%s has %d\" .Title (len .Hosts)}}", "Fleet has 3"},
      {"{{range .Hosts}}{{if .Busy}}{{.Name}} is busy{{end}}{{end}}", "web-01 is busy"},
      {"{{with index .Hosts 0}}{{join .Tags}}{{end}}", "prod, web"},
      {"{{index .Counts \"open\"}} {{.Counts.acked}} [{{index .Counts \"nope\"}}]", "3 1 []"},
      {"{{range .Hosts}}{{$.Title}}:{{.ID}} {{end}}", "Fleet:1 Fleet:2 Fleet:3 "},
      {"{{$h := index .Hosts 2}}{{$h.Name}} {{$h.Link \"a\"}}", "cache /hosts/3/a"},
      {"{{len .Title}} {{len .Counts}} {{len (index .Hosts 0).Tags}}", "5 3 2"},
      {"{{slice .Title 1 3}} {{len (slice .Hosts 1)}}", "le 2"},
      {"{{index \"abc\" 1}}", "98"},
      {"{{add 2 3 | add 10}}", "15"},
      {"{{print 1 2 \"x\" 3}}|{{println \"a\" 1}}|", "1 2x3|a 1\n|"},
      {"{{html \"<a>\"}} {{js \"it's\"}} {{urlquery \"a b&c\"}}", "&lt;a&gt; it\\'s a+b%26c"},
  };
  // Text mode keeps the automatic escaping out of the comparison, so the results of html, js and
  // urlquery are seen exactly as those functions return them.
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, Ref(p), Options{.mode = Mode::kText}), c.want) << c.text;
  }
}

// With one variable, range assigns the element and not the index. A {{break}} leaves only the
// innermost range: the first host prints "prod;" and stops at "web", the second has no tags, and
// the third prints "prod;", which with a "|" after each host gives "prod;||prod;|".
TEST(Exec, RangeOverListsAndMaps) {
  Page p = samplePage();
  Page empty;
  // Case holds its page by reference, so p and empty must outlive the table. In p the pointer
  // first is null, and ranging over it takes the {{else}} branch.
  struct Case {
    const char* text;
    const Page& data;
    const char* want;
  } cases[] = {
      {"{{range .Hosts}}{{.Name}},{{end}}", p, "web-01,db-01,cache,"},
      {"{{range $i, $h := .Hosts}}{{$i}}={{$h.Name}} {{end}}", p, "0=web-01 1=db-01 2=cache "},
      {"{{range $h := .Hosts}}{{$h.ID}}{{end}}", p, "123"},
      {"{{range .Hosts}}x{{else}}no hosts{{end}}", empty, "no hosts"},
      {"{{range .Counts}}{{.}} {{end}}", p, "1 0 3 "},  // keys in order: acked closed open
      {"{{range $k, $v := .Counts}}{{$k}}:{{$v}} {{end}}", p, "acked:1 closed:0 open:3 "},
      {"{{range .Counts}}{{else}}empty{{end}}", empty, "empty"},
      {"{{range .First}}x{{else}}nil ranges as empty{{end}}", p, "nil ranges as empty"},
      {"{{range .Hosts}}{{if eq .ID 2}}{{continue}}{{end}}{{.ID}}{{end}}", p, "13"},
      {"{{range .Hosts}}{{if eq .ID 2}}{{break}}{{end}}{{.ID}}{{end}}", p, "1"},
      {"{{range .Hosts}}{{range .Tags}}{{if eq . \"web\"}}{{break}}{{end}}{{.}};{{end}}|{{end}}", p,
       "prod;||prod;|"},
      {"{{range .Hosts}}{{$n := .Name}}{{end}}{{$x := 1}}{{$x}}", p, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, Ref(c.data), Options{.mode = Mode::kText}), c.want) << c.text;
  }
}

TEST(Exec, UnorderedMapsRangeInKeyOrder) {
  struct Data {
    std::unordered_map<std::string, int> m;
    // A struct local to a function cannot have its TemplateMembers at namespace scope, so it is a
    // static member here; the engine accepts both forms.
    static void TemplateMembers(Members<Data>& mm) { mm.Field("M", &Data::m); }
  };
  Data d;
  // Counting from 100 makes all keys the same length, k100 to k119, so their text order is also
  // their numeric order. With k0 to k19, k10 would sort before k2 and the expected string would be
  // wrong.
  for (int i = 0; i < 20; ++i) d.m["k" + std::to_string(100 + i)] = i;
  std::string want;
  for (int i = 0; i < 20; ++i) want += std::to_string(i) + " ";
  EXPECT_EQ(render("{{range .M}}{{.}} {{end}}", Ref(d)), want);
}

// ":=" declares a variable in the current block and "=" changes the existing one. So {{$x := 2}}
// inside an if leaves the outer 1 alone and gives "21", while {{$n = add $n .}} in a range adds up
// 1, 2 and 3 to 6. A variable declared in an if condition is visible in its {{else}} too. The
// functions and/or return the deciding argument, not a bool: {{and 1 0 2}} is 0, {{and 1 2}} is 2,
// and {{or 0 ""}} is the empty string, hence the double space.
TEST(Exec, IfWithAndVariables) {
  struct Case {
    const char* text;
    Value data;
    const char* want;
  } cases[] = {
      {"{{if .}}yes{{else}}no{{end}}", Value(0), "no"},
      {"{{if .}}yes{{else}}no{{end}}", Value(0.5), "yes"},
      {"{{if .}}yes{{else}}no{{end}}", Value(""), "no"},
      {"{{if .}}yes{{else}}no{{end}}", Value::List({}), "no"},
      {"{{if .}}yes{{else}}no{{end}}", Value(), "no"},
      {"{{if eq . 1}}one{{else if eq . 2}}two{{else if eq . 3}}three{{else}}many{{end}}", Value(3),
       "three"},
      {"{{if eq . 1}}one{{else if eq . 2}}two{{else}}many{{end}}", Value(9), "many"},
      {"{{with .}}[{{.}}]{{else}}none{{end}}", Value("x"), "[x]"},
      {"{{with .}}[{{.}}]{{else}}none{{end}}", Value(""), "none"},
      {"{{with .a}}{{.}}{{else with .b}}b={{.}}{{else}}neither{{end}}",
       Value::Map({{"b", Value(2)}}), "b=2"},
      {"{{with $x := .}}{{$x}}{{$x}}{{end}}", Value("ab"), "abab"},
      {"{{if $x := .}}yes {{$x}}{{else}}no {{$x}}{{end}}", Value(0), "no 0"},
      {"{{$n := 0}}{{range .}}{{$n = add $n .}}{{end}}{{$n}}",
       Value::List({Value(1), Value(2), Value(3)}), "6"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", Value(), "21"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}}", Value(), "0 2 3  true"},
      {"{{if and . (boom)}}never{{else}}stopped{{end}}", Value(false), "stopped"},
      {"{{if or . (boom)}}stopped{{end}}", Value(true), "stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, c.data, Options{.mode = Mode::kText}), c.want) << c.text;
  }
}

// Numbers compare by value whatever their kind. With more than two arguments, eq is true when the
// first equals one of the others, so {{eq "a" "b" "a"}} holds. A missing key equals nil but not 0,
// and a trusted HTML value equals a plain string with the same text.
TEST(Exec, ComparisonsAcrossNumberKinds) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{eq 1 1.0}} {{eq 1 1.5}} {{ne 2 2.0}}", "true false false"},
      {"{{lt 1 1.5}} {{le 2 2.0}} {{gt 2.5 2}} {{ge -1 0}}", "true true true false"},
      {"{{eq .U 3}} {{lt .U 4.5}} {{gt .U -1}} {{eq .I .U}}", "true true true true"},
      {"{{gt .Big .I}} {{lt .Neg .Big}} {{eq .Big 18446744073709551615}}", "true true true"},
      {"{{eq \"a\" \"b\" \"a\"}} {{lt \"a\" \"b\"}} {{eq true true}}", "true true true"},
      {"{{eq nil nil}} {{eq .Missing nil}} {{eq .Missing 0}}", "true true false"},
      {"{{eq .H \"<b>\"}}", "true"},
  };
  // The values expose a comparison that merely casts. 3 > -1 would be false if -1 turned into a
  // uint64, and Big, the largest uint64, would be -1 as an int64 and so less than I.
  Value data = Value::Map({{"U", Value(uint64_t{3})},
                           {"I", Value(int64_t{3})},
                           {"Big", Value(uint64_t{18446744073709551615u})},
                           {"Neg", Value(int64_t{-5})},
                           {"H", Value(HTML{"<b>"})}});
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, data, Options{.mode = Mode::kText}), c.want) << c.text;
  }
  // Mixed types are an error and not simply unequal: 1 and "1" are never converted to one another.
  // Likewise bools have no order, and lists cannot be compared even with themselves.
  EXPECT_EQ(
      render("{{eq 1 \"1\"}}", Value()),
      "ERROR: template: t:1: error calling eq: incompatible types for comparison: int and string");
  EXPECT_EQ(render("{{lt true false}}", Value()),
            "ERROR: template: t:1: error calling lt: values of type bool cannot be ordered");
  EXPECT_EQ(render("{{eq . .}}", Value::List({})),
            "ERROR: template: t:1: error calling eq: values of type list cannot be compared");
}

// A character constant is a number ('a' prints 97), and an integer too large for int64 becomes
// unsigned. Floats switch to an exponent for large and small values: 100000.0 prints 100000 but
// 1e6 prints 1e+06. Ties round to even, so 2.5 with %.0f gives 2 and -2.25 with %.1f gives -2.2. A
// printf verb that does not fit its argument, or has none, is reported inside the output, and the
// render still succeeds.
TEST(Exec, ConstantsAndPrintf) {
  // One expected string is split before its "A" because C++ hex escapes take as many hex digits as
  // follow: written together, \xA9A would be read as a single escape.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{1.5}} {{1e6}} {{100000.0}} {{0.00001}} {{3.0}} {{-0.25}}",
       "1.5 1e+06 100000 1e-05 3 -0.25"},
      {"{{0x1F}} {{-7}} {{0b101}} {{0o17}} {{1_000}} {{'a'}} {{'\\n'}}", "31 -7 5 15 1000 97 10"},
      {"{{18446744073709551615}} {{-9223372036854775808}}",
       "18446744073709551615 -9223372036854775808"},
      {"{{\"tab\\there\"}} {{`raw\\n`}} {{\"\\u00e9\\x41\"}}",
       "tab\there raw\\n \xC3\xA9"
       "A"},
      {"{{printf \"%d|%5d|%-5d|%05d|%+d|%x|%X|%o|%b|%#x\" 42 42 42 42 42 255 255 8 5 255}}",
       "42|   42|42   |00042|+42|ff|FF|10|101|0xff"},
      {"{{printf \"%.1f|%6.2f|%e|%g|%g|%v|%.0f\" 3.14159 2.5 1234.5 0.5 1e21 2.5 2.5}}",
       "3.1|  2.50|1.234500e+03|0.5|1e+21|2.5|2"},
      {"{{printf \"%s|%5s|%-5s|%.2s|%q|%v|%t\" \"go\" \"ab\" \"ab\" \"abc\" \"a\\\"b\" true "
       "false}}",
       "go|   ab|ab   |ab|\"a\\\"b\"|true|false"},
      {"{{printf \"%.1f%%\" 12}} {{printf \"%d\" 2.0}} {{printf \"%c%c\" 72 105}}", "12.0% 2 Hi"},
      {"{{printf \"%d\" \"x\"}} {{printf \"%d %d\" 1}} {{printf \"%d\" 1 2}}",
       "%!d(string=x) 1 %!d(MISSING) 1%!(EXTRA int=2)"},
      {"{{printf \"%v %v %v\" nil (slice \"ab\" 0 1) 1.0}}", " a 1"},
      {"{{printf \"%x\" \"hi\"}} {{printf \"%U\" 233}} {{printf \"%5.1f|\" -2.25}}",
       "6869 U+00E9  -2.2|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, Value(), Options{.mode = Mode::kText}), c.want) << c.text;
  }
}

// A trim marker needs a blank between the minus and the content; without it the minus belongs to
// the number. In "{{-3}} {{- -3 -}} x" the first action prints -3 and trims nothing, while the
// second removes the blanks on both sides, giving "-3-3x". Trimming takes newlines and tabs as
// well as spaces.
TEST(Exec, TrimMarkersAndComments) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a  {{- 1 -}}  b", "a1b"},
      {"a \n\t{{- 1}} \n b", "a1 \n b"},
      {"a {{1 -}}\n\n b", "a 1b"},
      {"{{-3}} {{- -3 -}} x", "-3-3x"},
      {"a{{/* a comment */}}b", "ab"},
      {"a {{- /* trimmed\n comment */ -}} b", "ab"},
      {"<ul>\n  {{- range .}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
       "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
      {"{{if true -}}\n  yes\n{{- end}}", "yes"},
  };
  for (const auto& c : cases) {
    // These render in the default HTML mode. The two-element list matters only to the case with a
    // range; the others ignore the data.
    EXPECT_EQ(render(c.text, Value::List({Value(1), Value(2)})), c.want) << c.text;
  }
}

// A block both defines a template and calls it in place, which is why a later text can replace
// "content" without touching the layout.
TEST(Set, DefineTemplateAndBlockOverride) {
  const char* base =
      "{{define \"layout\"}}<h1>{{.}}</h1>{{block \"content\" .}}default "
      "{{.}}{{end}}|{{template \"footer\"}}{{end}}"
      "{{define \"footer\"}}foot{{end}}";
  // The defaults are checked on a set of their own, as rendering it closes it to the second Parse
  // that the override needs.
  Set plain;
  ASSERT_TRUE(plain.Parse("base.html", base));
  auto out = plain.Execute("layout", Value("x"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "<h1>x</h1>default x|foot");
  // A later parse overrides the block's default; an empty definition changes nothing.
  Set set;
  ASSERT_TRUE(set.Parse("base.html", base));
  ASSERT_TRUE(set.Parse("page.html",
                        "{{define \"content\"}}page {{.}}{{end}}{{define \"footer\"}}  {{end}}"));
  out = set.Execute("layout", Value("y"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "<h1>y</h1>page y|foot");
  // base.html and page.html are listed although nothing stands outside their definitions: Parse
  // also stores the outer text under the name it was given. An empty tree is skipped only when
  // that name already exists, as with the blank footer.
  EXPECT_EQ(set.Names(),
            (std::vector<std::string>{"base.html", "content", "footer", "layout", "page.html"}));
  EXPECT_TRUE(set.Has("content"));
  EXPECT_FALSE(set.Has("nope"));
}

// {{template "a"}} without a pipeline does not hand on the caller's dot: inside a the dot is nil,
// so "ignored" is not printed.
TEST(Set, TemplateWithoutDataAndUnknownName) {
  Set set;
  ASSERT_TRUE(set.Parse("t", "{{define \"a\"}}[{{.}}]{{end}}{{template \"a\"}}"));
  EXPECT_EQ(*set.Execute("t", Value("ignored")), "[]");
  auto r = set.Execute("zzz", Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "template: no template \"zzz\"");
}

// The template calls itself once per level, so it reaches the depth limit of 100 long before the
// default budget of ten million steps.
TEST(Set, EndlessRecursionFails) {
  Set set;
  ASSERT_TRUE(set.Parse("t", "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}"));
  auto r = set.Execute("loop", Value());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("template: loop:1: template calls nest deeper than 100"));
}

TEST(Set, RunawayTemplatesAreStopped) {
  // Each level calls the next twice, 60 levels deep: 2^60 calls unless the budget stops it.
  Set set(Options{.mode = Mode::kText, .max_steps = 20000});
  ASSERT_TRUE(set.Parse("t",
                        "{{define \"a\"}}{{if lt (len .) 60}}{{template \"a\" (print . \"x\")}}"
                        "{{template \"a\" (print . \"x\")}}{{end}}{{end}}"));
  auto r = set.Execute("a", Value(""));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("the template ran more than 20000 steps"));

  // Nesting is bounded when parsing, so compiling and rendering cannot exhaust the stack.
  std::string deep;
  // None of the 5000 ifs is closed, yet the error is about depth: the parser gives up on the way
  // down, before it looks for a missing {{end}}. The run of opening parentheses below nests within
  // one action and must be refused too.
  for (int i = 0; i < 5000; ++i) deep += "{{if 1}}";
  Set nested;
  auto st = nested.Parse("t", deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "template: t:1: actions nest deeper than 100 levels");
  EXPECT_FALSE(nested.Parse("t", "{{" + std::string(5000, '(') + "1"));
}

// A long run of blanks inside an action (typed or pasted into a notification template) is read
// in one pass: scanning it again at every blank took minutes for 128 KiB.
TEST(Set, LongRunsOfBlanksInsideAnAction) {
  // 1 << 17 is 131072 blanks, or 128 KiB. One run stands before an argument and one before the
  // closing trim marker, which must still be recognised and remove the two blanks before y.
  const std::string blanks(1 << 17, ' ');
  Set set(Options{.mode = Mode::kText});
  ASSERT_TRUE(set.Parse("t", "{{print" + blanks + "\"x\"" + blanks + "-}}  y"));
  EXPECT_EQ(*set.Execute("t", Value()), "xy");
  Set unknown;
  // The blanks split the word in two, so the parser sees a function called temp with late as a
  // further word, and the error quotes only the first.
  auto st = unknown.Parse("t", "{{temp" + blanks + "late}}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "template: t:1: function \"temp\" not defined");
}

// The first Execute marks the set as rendered, and from then on both Parse and AddFuncs return an
// error, even for new names.
TEST(Set, NoChangesAfterRendering) {
  Set set;
  ASSERT_TRUE(set.Parse("t", "x"));
  ASSERT_TRUE(set.Execute("t", Value()));
  EXPECT_FALSE(set.Parse("u", "y"));
  EXPECT_FALSE(set.AddFuncs({{"f", Fn([] { return 1; })}}));
}

// Function names are checked while parsing, so the first Parse fails and stores nothing. A failed
// Parse does not count as a render, so the function can still be added and the same name parsed
// again.
TEST(Set, FunctionsAddedBeforeParse) {
  Set set;
  EXPECT_FALSE(set.Parse("t", "{{twice 2}}"));
  ASSERT_TRUE(set.AddFuncs({{"twice", Fn([](int64_t v) { return v * 2; })}}));
  ASSERT_TRUE(set.Parse("t", "{{twice 2}}"));
  EXPECT_EQ(*set.Execute("t", Value()), "4");
}

// The limit is inclusive: 5 + 5 bytes fill the 10 exactly and pass, while 5 + 6 = 11 fail. The
// count starts afresh with each render, since the same set is used for both.
TEST(Set, MaxOutput) {
  Set set(Options{.mode = Mode::kText, .max_output = 10});
  ASSERT_TRUE(set.Parse("t", "{{range .}}{{.}}{{end}}"));
  EXPECT_EQ(*set.Execute("t", Value::List({Value("12345"), Value("67890")})), "1234567890");
  auto r = set.Execute("t", Value::List({Value("12345"), Value("678901")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "template: t:1: the output is larger than 10 bytes");
}

// Values that grow from one another, or many wide arguments, are stopped near the output
// limit while they are built: each case would otherwise ask for gigabytes without writing a byte.
TEST(Set, ValuesBeyondTheOutputLimitFail) {
  // The variable starts with 16 bytes and doubles each time, so 15 rounds make 16 * 2^15 = 524288
  // bytes. The 17 further rounds would reach 64 GiB. The templates print only a length, so a check
  // on written output alone would never notice.
  std::string doubling = "{{$x := \"<<<<<<<<<<<<<<<<\"}}";
  for (int i = 0; i < 15; ++i) doubling += "{{$x = print $x $x}}";  // 512 KiB
  // This copy is taken before the later doublings. Its 512 KiB argument is within the 1 MiB limit,
  // but each "<" becomes the four bytes of "&lt;", so the result would be 2 MiB and it is html
  // that has to fail.
  const std::string escaping = doubling + "{{len (html $x)}}";
  for (int i = 0; i < 17; ++i) doubling += "{{$x = print $x $x}}";
  doubling += "{{len $x}}";
  std::string wide_format;
  std::string wide_args;
  // Every argument is a single digit, but each format verb pads to a million characters, so the
  // result would be about 4 GB. That is why printf must check its result as well as its arguments.
  for (int i = 0; i < 4000; ++i) {
    wide_format += "%1000000d";
    wide_args += " 1";
  }
  // The value has 1000000 bytes, just below the limit of 1048576, so it can be built. Passing it
  // twice already exceeds the limit, so the sum of the arguments must be counted and not each one
  // alone.
  std::string many_args = "{{$x := printf \"%1000000d\" 1}}{{len (print";
  for (int i = 0; i < 4000; ++i) many_args += " $x";
  many_args += ")}}";
  struct {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"a variable doubled", doubling, "the arguments are larger than 1048576 bytes"},
      {"wide printf arguments", "{{len (printf \"" + wide_format + "\"" + wide_args + ")}}",
       "error calling printf: the result is larger than"},
      {"one long value many times", many_args, "the arguments are larger than 1048576 bytes"},
      {"escaping a long value", escaping, "error calling html: the result is larger than"},
  };
  for (const auto& c : cases) {
    Set set(Options{.mode = Mode::kText, .max_output = 1 << 20});
    ASSERT_TRUE(set.Parse("t", c.text)) << c.name;
    auto r = set.Execute("t", Value());
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.name;
  }
  // Without a limit, and within one, the same functions work as before.
  Set set(Options{.mode = Mode::kText, .max_output = 64});
  ASSERT_TRUE(set.Parse("t", "{{$x := \"ab\"}}{{$x = print $x $x}}{{printf \"%4d|%s\" 7 $x}}"));
  EXPECT_EQ(*set.Execute("t", Value()), "   7|abab");
}

TEST(Set, ConcurrentRendersShareOneSet) {
  Set set;
  ASSERT_TRUE(set.Parse("t",
                        "{{define \"row\"}}<td title=\"{{.}}\">{{.}}</td>{{end}}"
                        "{{range .}}{{template \"row\" .}}{{end}}<script>x={{.}}</script>"));
  Value data = Value::List({Value("<a>"), Value(int64_t{2})});
  const std::string want =
      "<td title=\"&lt;a&gt;\">&lt;a&gt;</td><td "
      "title=\"2\">2</td><script>x=[\"\\u003ca\\u003e\",2]"
      "</script>";
  std::vector<std::string> got(8);
  {
    // The inner scope matters: a jthread joins when it is destroyed, so all of them have finished
    // before got is read. Each thread writes only its own string, and got is never resized, so the
    // results need no lock.
    std::vector<std::jthread> threads;
    threads.reserve(got.size());
    for (std::string& out : got) {
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          auto r = set.Execute("t", data);
          out = r ? *r : r.error().text();
          // Stopping at the first wrong result leaves that text in out, where the check after the
          // threads reports it; another round could overwrite it with a correct one.
          if (out != want) return;
        }
      });
    }
  }
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

// After Prepare the renders read the frozen cache without the lock (the tsan preset checks for
// races); they give what the locked path gives, errors included.
TEST(Set, PreparedSetRendersTheSameFromManyThreads) {
  // cell is called both inside an attribute and in element text, so it needs a compiled form for
  // more than one context. The others place the data in a script and in a URL query.
  constexpr std::string_view kText =
      "{{define \"cell\"}}{{.}}{{end}}"
      "{{define \"row\"}}<td title=\"{{template \"cell\" .}}\">{{template \"cell\" .}}</td>{{end}}"
      "{{define \"table\"}}<table>{{range .}}{{template \"row\" .}}{{end}}</table>{{end}}"
      "{{define \"script\"}}<script>var rows = {{.}};</script>{{end}}"
      "{{define \"link\"}}<a href=\"/hosts?q={{index . 0}}\">{{len .}}</a>{{end}}";
  // want and every round use the positions of this list. The last name is not in the set, so the
  // error for an unknown template is compared as well.
  const std::vector<std::string> names = {"cell", "row", "table", "script", "link", "zzz"};
  Value data = Value::List({Value("<a&b>"), Value(int64_t{2}), Value("x y")});
  auto render = [&](const Set& set, const std::string& name) {
    Result<std::string> r = set.Execute(name, data);
    return r ? *r : "error: " + r.error().text();
  };

  // This set is never prepared, so its renders take the lock and compile as needed. Its results
  // are the standard for the prepared set; two of them are also checked against literal text, so
  // that both sets being wrong in the same way does not go unnoticed.
  Set reference;
  ASSERT_TRUE(reference.Parse("page", kText));
  std::vector<std::string> want;
  want.reserve(names.size());
  for (const std::string& n : names) want.push_back(render(reference, n));
  EXPECT_EQ(want[2],
            "<table><td title=\"&lt;a&amp;b&gt;\">&lt;a&amp;b&gt;</td><td title=\"2\">2</td>"
            "<td title=\"x y\">x y</td></table>");
  EXPECT_EQ(want.back(), "error: template: no template \"zzz\"");

  Set prepared;
  ASSERT_TRUE(prepared.Parse("page", kText));
  // Without names Prepare compiles every template from the start of a document, which is the
  // condition for freezing the cache. It must finish before the threads start.
  ASSERT_TRUE(prepared.Prepare());
  std::vector<std::vector<std::string>> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run; by
      // reference, a thread could write to another's slot.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 50; ++k) {
          std::vector<std::string> round(names.size());
          for (size_t j = 0; j < names.size(); ++j) {
            // The index wraps round, so each thread renders all six names whatever its start:
            // thread 2 takes 2, 3, 4, 5, 0, 1. Results go to round[n], which keeps them in the
            // order of names for the comparison with want.
            size_t n = (i + j) % names.size();  // each thread starts at another name
            round[n] = render(prepared, names[n]);
          }
          got[i] = std::move(round);
          if (got[i] != want) return;
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// The text mode as the notification templates use it: a record of text variables, a missing
// field is an error, and values are written as they are.
struct TemplateVars {
  std::string hostname, severity, value;
  int64_t alert_id = 0;
};

// value is registered as text and alert_id as a number, so "94.2" is printed exactly as stored
// while the ID is formatted by the engine.
void TemplateMembers(Members<TemplateVars>& m) {
  m.Field("Hostname", &TemplateVars::hostname);
  m.Field("Severity", &TemplateVars::severity);
  m.Field("Value", &TemplateVars::value);
  m.Field("AlertID", &TemplateVars::alert_id);
}

TEST(TextMode, MissingFieldsAreErrors) {
  // The initialiser follows the order of declaration: hostname, severity, value, alert_id. The
  // angle brackets in the host name would show at once if text mode escaped anything.
  TemplateVars v{"web-01 <prod>", "critical", "94.2", 4711};
  EXPECT_EQ(renderText("[{{.Severity}}] {{.Hostname}} = {{.Value}} (#{{.AlertID}})", Ref(v)),
            "[critical] web-01 <prod> = 94.2 (#4711)");
  EXPECT_EQ(renderText("{{if eq .Severity \"critical\"}}PAGE{{else}}mail{{end}}", Ref(v)), "PAGE");
  EXPECT_EQ(renderText("ok\n{{.Nope}}", Ref(v)),
            "ERROR: template: t:2: can't evaluate field Nope in type TemplateVars");
  // Maps: a missing key fails in the text mode with missing_key_error, gives nil otherwise.
  Value m = Value::Map({{"a", Value(1)}});
  // The same map gives an error or nothing depending on missing_key_error. Reading a field of a
  // nil value follows the same rule, as the last pair shows: .a exists but is nil, so .a.b fails
  // in strict mode and prints as nothing otherwise.
  EXPECT_EQ(renderText("{{.a}}{{.b}}", m), "ERROR: template: t:1: map has no entry for key \"b\"");
  EXPECT_EQ(render("{{.a}}[{{.b}}]", m), "1[]");
  EXPECT_EQ(renderText("{{.a.b}}", Value::Map({{"a", Value()}})),
            "ERROR: template: t:1: can't evaluate field b of nil");
  EXPECT_EQ(render("[{{.a.b}}]", Value::Map({{"a", Value()}})), "[]");
}

TEST(TextMode, NoEscaping) {
  // HTML mode would treat the three places differently and replace the javascript: link with
  // "#unsafe"; here the same text must appear unchanged in all of them.
  EXPECT_EQ(
      renderText("<a href=\"{{.}}\">{{.}}</a><script>{{.}}</script>", Value("javascript:\"<x>\"")),
      "<a href=\"javascript:\"<x>\"\">javascript:\"<x>\"</a><script>javascript:\"<x>\"</script>");
  // An unfinished tag is fine in plain text.
  EXPECT_EQ(renderText("a <{{.}}", Value("b")), "a <b");
}

}  // namespace
}  // namespace quillfern::tmpl
