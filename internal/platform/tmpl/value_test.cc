// Showing C++ data to templates: scalar, optional, pointer, container and record conversions,
// methods, ownership of values made by methods, and the typed function adapter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/tmpl/tmpl.h"

namespace quillfern::tmpl {
namespace {

using ::testing::HasSubstr;

// Checks how C++ data reaches template text. Each record type lists its fields and methods in a
// TemplateMembers overload, Ref or ToValue turns an instance into a Value, and render runs a
// one-off template over it. Most record cases share the server built by sample, and their tables
// pair template text with the exact output. Failures come back from render as text too, so errors
// are compared in the same way as results.
enum class Role { kViewer = 1, kAdmin = 4 };

struct Volume {
  std::string mount;
  // An empty optional prints as nothing, so the /var volume renders as "/var=;".
  std::optional<double> used_pct;
};

// No Name is set here, and error messages then call the type "Volume", as in "want Volume, got
// server".
void TemplateMembers(Members<Volume>& m) {
  m.Field("Mount", &Volume::mount);
  m.Field("Used", &Volume::used_pct);
}

struct Server {
  std::string name;
  bool up = false;
  // An enum is shown as its number: kAdmin prints as 4.
  Role role = Role::kViewer;
  std::vector<Volume> volumes;
  std::map<std::string, std::string> labels;
  std::shared_ptr<Volume> root;
  // Stays null in sample, to show that both .Boot and .Boot.Mount render as empty text instead of
  // failing.
  const Volume* boot = nullptr;
  HTML note;

  // A fresh record on every call, as a computed view would be.
  Volume Biggest() const { return volumes.empty() ? Volume{} : volumes.back(); }
  // The volumes field itself is not registered, so .Volumes in a template is a call of this
  // method.
  const std::vector<Volume>& Volumes() const { return volumes; }
  // A returned Error ends the template's execution, and its text follows "error calling Check:".
  // Arguments are converted to int64_t before the body runs, so "x" and 1.5 never get this far.
  Result<std::string> Check(int64_t limit) const {
    if (limit < 0) return std::unexpected(Error("limit must not be negative"));
    return name + " ok up to " + std::to_string(limit);
  }
  // The trailing span takes whatever arguments follow sep, possibly none. The separator goes in
  // only once out has text, so 1, "a" and nil with "," give "int,string,nil".
  std::string Join(std::string_view sep, std::span<const Value> rest) const {
    std::string out;
    for (const Value& v : rest) out += (out.empty() ? "" : std::string(sep)) + v.TypeName();
    return out;
  }
};

void TemplateMembers(Members<Server>& m) {
  // Sets the name that TypeName and error messages report, lower case here unlike the C++ type.
  m.Name("server");
  m.Field("Name", &Server::name);
  m.Field("Up", &Server::up);
  m.Field("Role", &Server::role);
  m.Field("Labels", &Server::labels);
  m.Field("Root", &Server::root);
  m.Field("Boot", &Server::boot);
  m.Field("Note", &Server::note);
  m.Method("Biggest", &Server::Biggest);
  m.Method("Volumes", &Server::Volumes);
  m.Method("Check", &Server::Check);
  m.Method("Join", &Server::Join);
  // A callable whose first parameter is the record works as a method. A piped value becomes the
  // last argument, so "?" | .Shout gives "web-01?".
  m.Method("Shout",
           [](const Server& s, std::string_view suffix) { return s.name + std::string(suffix); });
}

Server sample() {
  Server s;
  s.name = "web-01";
  s.up = true;
  s.role = Role::kAdmin;
  // Biggest returns the last element, so the order matters: /var must stay second.
  s.volumes = {{"/", 40.5}, {"/var", std::nullopt}};
  // Listed out of key order; std::map sorts them, so templates see env before zone.
  s.labels = {{"zone", "b"}, {"env", "prod"}};
  s.root = std::make_shared<Volume>(Volume{"/", 12});
  s.note = HTML{"<em>fine</em>"};
  return s;
}

// Builds a new Set for each call, so no template or function carries over between cases. Parse and
// execution errors both come back with the prefix "ERROR: ".
std::string render(std::string_view text, const Value& data, Mode mode = Mode::kText,
                   FuncMap funcs = {}) {
  Set set(Options{.mode = mode}, std::move(funcs));
  if (auto st = set.Parse("t", text); !st) return "ERROR: " + st.error().text();
  auto out = set.Execute("t", data);
  if (!out) return "ERROR: " + out.error().text();
  return *out;
}

// Zero, empty text and empty containers are false, but a list holding one null is true because it
// has an element.
TEST(Value, KindsTruthAndTypeNames) {
  struct Case {
    Value v;
    Value::Kind kind;
    bool truth;
    const char* type;
  } cases[] = {
      {Value(), Value::Kind::kNull, false, "nil"},
      {Value(false), Value::Kind::kBool, false, "bool"},
      {Value(7), Value::Kind::kInt, true, "int"},
      {Value(0u), Value::Kind::kUint, false, "uint"},
      {Value(0.0), Value::Kind::kFloat, false, "float"},
      {Value("x"), Value::Kind::kString, true, "string"},
      {Value(HTML{""}), Value::Kind::kString, false, "string"},
      {Value::List({Value()}), Value::Kind::kList, true, "list"},
      {Value::Map({}), Value::Kind::kMap, false, "map"},
      {Ref(sample()), Value::Kind::kObject, true, "server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.type;
    EXPECT_EQ(c.v.Truth(), c.truth) << c.type;
    EXPECT_EQ(c.v.TypeName(), c.type);
  }
  // The content kind is separate from the value kind: HTML is still a kString, with a mark saying
  // what sort of text it holds.
  EXPECT_EQ(Value(HTML{"<b>"}).content_kind(), ContentKind::kHTML);
  EXPECT_EQ(Value::Content(ContentKind::kJS, "x").content_kind(), ContentKind::kJS);
}

TEST(Value, RecordsFieldsAndMethods) {
  Server s = sample();
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.Name}} {{.Up}} {{.Role}}", "web-01 true 4"},
      {"{{range .Volumes}}{{.Mount}}={{.Used}};{{end}}", "/=40.5;/var=;"},
      {"{{range $k, $v := .Labels}}{{$k}}:{{$v}} {{end}}", "env:prod zone:b "},
      {"{{.Root.Mount}} {{.Root.Used}} [{{.Boot}}] [{{.Boot.Mount}}]", "/ 12 [] []"},
      {"{{.Biggest.Mount}} {{(.Biggest).Mount}}", "/var /var"},
      {"{{.Check 5}}", "web-01 ok up to 5"},
      {"{{.Shout \"!\"}} {{\"?\" | .Shout}}", "web-01! web-01?"},
      {"{{.Join \",\" 1 \"a\" nil}}|{{.Join \"-\"}}", "int,string,nil|"},
      {"{{with .Root}}{{if .Used}}used {{.Used}}{{end}}{{end}}", "used 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, Ref(s)), c.want) << c.text;
  EXPECT_EQ(render("{{.Check -1}}", Ref(s)),
            "ERROR: template: t:1: error calling Check: limit must not be negative");
  // Only sep is required, so the minimum is 1 even though Join has two parameters.
  EXPECT_EQ(render("{{.Join}}", Ref(s)),
            "ERROR: template: t:1: wrong number of arguments for Join: want at least 1, got 0");
  EXPECT_EQ(render("{{.Check \"x\"}}", Ref(s)),
            "ERROR: template: t:1: error calling Check: argument 1: want integer, got string");
  // A float with a fraction is refused for an integer parameter, not truncated to 1.
  EXPECT_EQ(render("{{.Check 1.5}}", Ref(s)),
            "ERROR: template: t:1: error calling Check: argument 1: want integer, got float");
  // A trusted field is shown as it is in the HTML mode.
  EXPECT_EQ(render("<p>{{.Note}}</p>", Ref(s), Mode::kHTML), "<p><em>fine</em></p>");
}

TEST(Value, ValuesMadeByMethodsOutliveTheirExpression) {
  // The record Biggest returns exists only inside the expression; the variable and the list
  // element must keep it alive (run under AddressSanitizer).
  Server s = sample();
  // Setting $v to 0 drops the variable that held the record, while $m, taken from its mount, must
  // still read "/var".
  EXPECT_EQ(render("{{$v := .Biggest}}{{$m := $v.Mount}}{{$v = 0}}{{$m}}", Ref(s)), "/var");
  // The expected "//var" is the two mounts "/" and "/var" run together.
  EXPECT_EQ(render("{{$vols := .Volumes}}{{range $vols}}{{.Mount}}{{end}}", Ref(s)), "//var");
}

TEST(Value, OwnedValues) {
  Value v = ToValue(sample());  // the temporary is moved into the value
  EXPECT_EQ(render("{{.Name}} {{len .Volumes}} {{(index .Volumes 1).Mount}}", v), "web-01 2 /var");
  Value list = ToValue(std::vector<std::string>{"b", "a"});
  // The range keeps the vector's order and gives "ba"; index counts from 0, so index 1 is "a".
  EXPECT_EQ(render("{{range .}}{{.}}{{end}} {{index . 1}}", list), "ba a");
  // An optional leaves no wrapper behind: empty becomes null, and a full one becomes the value
  // inside.
  Value opt = ToValue(std::optional<int>());
  EXPECT_TRUE(opt.is_null());
  EXPECT_EQ(ToValue(std::optional<int>(3)).int_value(), 3);
  // std::vector<bool> packs its elements and has no bool objects to refer to, so it needs a case
  // of its own.
  std::vector<bool> bits = {true, false};
  EXPECT_EQ(render("{{range .}}{{.}} {{end}}", Ref(bits)), "true false ");
}

TEST(Value, MapOfValues) {
  // Built with b before a, while both the range and the printed map come out in key order.
  Value m = Value::Map({{"b", Value(2)}, {"a", Value::List({Value("x"), Value("y")})}});
  EXPECT_EQ(render("{{range $k, $v := .}}{{$k}}={{$v}} {{end}}{{index .a 1}}", m), "a=[x y] b=2 y");
  EXPECT_EQ(render("{{.}}", m), "map[a:[x y] b:2]");
}

TEST(Fn, TypedAdapters) {
  FuncMap f;
  // Integers are accepted for a double, and the cast truncates: 4 gives 40, and 4.25 gives 42.5,
  // shown as 42.
  f["pct"] = Fn([](double v) { return std::to_string(static_cast<int>(v * 10)); });
  // An optional parameter accepts nil as well as an empty optional field, such as the used_pct of
  // /var.
  f["opt"] = Fn([](std::optional<double> v) -> std::string { return v ? "some" : "—"; });
  // A whole float such as 4096.0 is accepted for an integer parameter. A negative number is
  // refused for this unsigned one, with a message that names only the argument's type.
  f["kb"] = Fn([](uint64_t b) { return b / 1024; });
  f["count"] = Fn([](std::span<const Value> rest) { return rest.size(); });
  f["pair"] = Fn([](std::string_view a, std::span<const Value> rest) {
    return std::string(a) + ":" + std::to_string(rest.size());
  });
  // The list is converted element by element, so a single 1 among strings fails the whole argument
  // before the body runs.
  f["join"] = Fn([](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s;
    return out;
  });
  // Accepts .Root, a shared_ptr, because the adapter passes the Volume it points to.
  f["mount"] = Fn([](const Volume& v) { return v.mount; });
  f["flag"] = Fn([](bool b) { return b ? "on" : "off"; });
  // A function returning void yields a value that prints as nothing.
  f["nothing"] = Fn([] {});
  f["fails"] = Fn([](int64_t) -> Result<int64_t> { return std::unexpected(Error("bad")); });
  f["script"] = Fn([] { return JS{"go()"}; });
  Server s = sample();
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{pct 4}} {{pct 4.25}}", "40 42"},
      {"{{opt nil}} {{opt 1}} {{opt .Root.Used}} {{opt (index .Volumes 1).Used}}", "— some some —"},
      {"{{kb 2048}} {{kb 4096.0}}", "2 4"},
      {"{{count}} {{count 1 2 3}} {{pair \"x\"}} {{pair \"x\" 1 2}}", "0 3 x:0 x:2"},
      {"{{mount .Root}} {{flag .Up}} [{{nothing}}]", "/ on []"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text, Ref(s), Mode::kText, f), c.want) << c.text;
  }
  EXPECT_EQ(render("{{pct \"x\"}}", Value(), Mode::kText, f),
            "ERROR: template: t:1: error calling pct: argument 1: want number, got string");
  // Functions report a wrong count after "error calling pct:", whereas a method such as Join
  // reports it without that prefix.
  EXPECT_EQ(render("{{pct}}", Value(), Mode::kText, f),
            "ERROR: template: t:1: error calling pct: wrong number of arguments: want 1, got 0");
  EXPECT_EQ(render("{{kb -1}}", Value(), Mode::kText, f),
            "ERROR: template: t:1: error calling kb: argument 1: want integer, got int");
  EXPECT_EQ(render("{{mount .}}", Ref(s), Mode::kText, f),
            "ERROR: template: t:1: error calling mount: argument 1: want Volume, got server");
  EXPECT_EQ(render("{{fails 1}}", Value(), Mode::kText, f),
            "ERROR: template: t:1: error calling fails: bad");
  EXPECT_EQ(render("{{join .}}", Value::List({Value("a"), Value(1)}), Mode::kText, f),
            "ERROR: template: t:1: error calling join: argument 1: want string, got int");
  // JS content goes into a script element unchanged, without being quoted as a string.
  EXPECT_EQ(render("<script>{{script}}</script>", Value(), Mode::kHTML, f),
            "<script>go()</script>");
}

}  // namespace
}  // namespace quillfern::tmpl
