// Contextual escaping of the HTML mode: one table of values per context, hostile inputs
// included, then contexts across template calls and branches, and the errors of ambiguous
// places.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/tmpl/tmpl.h"

namespace quillfern::tmpl {
namespace {

using ::testing::HasSubstr;

// Renders text (parsed as template "t") with data; an error comes back as "ERROR: ...".
std::string render(std::string_view text, const Value& data) {
  // Each call builds its own Set, so no template or compiled copy carries over from one row to the
  // next and they can all reuse the name "t". Error texts then start with that name, as in
  // "template: t:1:".
  Set set;
  // A parse failure returns in the same "ERROR: " form as an execution failure, so a row can
  // expect either one without knowing which stage reports it.
  if (auto st = set.Parse("t", text); !st) return "ERROR: " + st.error().text();
  // Prepare is not called here, so a template whose contexts do not work out parses without
  // complaint and is reported by Execute.
  auto out = set.Execute("t", data);
  if (!out) return "ERROR: " + out.error().text();
  return *out;
}

// Value lets one row type carry strings, numbers, lists, maps and the typed content kinds such as
// HTML or JS. The name only labels a failure; want is the complete output, literal text included.
struct Case {
  const char* name;
  const char* tmpl;
  Value data;
  const char* want;
};

// The template text fixes the context, and the value together with its content kind decides the
// form it takes there. JS{"var a = 1 < 2;"} goes into a script unchanged, while JS{"a<b"} in a
// <div> becomes a&lt;b. Position inside a URL matters too: "javascript:alert(1)" at the start of
// an href is replaced by #unsafe, but after "/x/" it is path text and keeps its colon.
TEST(Escape, ValuesPerContext) {
  // Some literals are split on purpose. A hex escape takes as many hex digits as follow, so "\xBD"
  // directly before "b" would be read as one longer escape; closing the literal first ends it. The
  // NUL row passes a length of 3 because a plain C string would stop after "a". Numbers in scripts
  // carry a space on both sides: x-{{.}} with -1 gives "x- -1 ", whereas "x--1" would be read as a
  // decrement.
  const Case cases[] = {
      // HTML text
      {"text script tag", "<p>{{.}}</p>", Value("<script>alert(1)</script>"),
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"text quotes and ampersand", "{{.}}", Value("a&b \"c\" 'd'"),
       "a&amp;b &#34;c&#34; &#39;d&#39;"},
      {"text NUL", "{{.}}", Value(std::string("a\0b", 3)),
       "a\xEF\xBF\xBD"
       "b"},
      {"text number", "<b>{{.}}</b>", Value(int64_t{-42}), "<b>-42</b>"},
      {"text nil", "[{{.}}]", Value(), "[]"},
      {"text trusted HTML", "<div>{{.}}</div>", Value(HTML{"<b>ok</b>"}), "<div><b>ok</b></div>"},
      {"text trusted JS is text here", "<div>{{.}}</div>", Value(JS{"a<b"}), "<div>a&lt;b</div>"},

      // attribute values
      {"quoted attr breakout", "<p title=\"{{.}}\">", Value("\" onmouseover=\"alert(1)"),
       "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"single quoted attr breakout", "<p title='{{.}}'>", Value("' onmouseover='x"),
       "<p title='&#39; onmouseover=&#39;x'>"},
      {"unquoted attr breakout", "<p title={{.}}>", Value("x onmouseover=alert(1)"),
       "<p title=x&#32;onmouseover&#61;alert(1)>"},
      {"value right after =", "<p title={{.}} class=a>", Value("a b"), "<p title=a&#32;b class=a>"},
      {"attr trusted HTML loses tags", "<p title=\"{{.}}\">", Value(HTML{"<b>a &amp; b</b>"}),
       "<p title=\"a &amp; b\">"},
      {"attr after other attrs", "<input type=\"text\" value=\"{{.}}\" required>",
       Value("</input><script>"),
       "<input type=\"text\" value=\"&lt;/input&gt;&lt;script&gt;\" required>"},

      // URL attributes
      {"href javascript", "<a href=\"{{.}}\">x</a>", Value("javascript:alert(1)"),
       "<a href=\"#unsafe\">x</a>"},
      {"href javascript upper case", "<a href=\"{{.}}\">x</a>", Value("JAVASCRIPT:alert(1)"),
       "<a href=\"#unsafe\">x</a>"},
      {"href javascript leading blank", "<a href=\"{{.}}\">x</a>", Value(" javascript:alert(1)"),
       "<a href=\"#unsafe\">x</a>"},
      {"href data scheme", "<a href='{{.}}'>x</a>", Value("data:text/html,<script>"),
       "<a href='#unsafe'>x</a>"},
      {"src vbscript", "<img src=\"{{.}}\">", Value("vbscript:msgbox"), "<img src=\"#unsafe\">"},
      {"form action", "<form action=\"{{.}}\">", Value("javascript:x"),
       "<form action=\"#unsafe\">"},
      {"data-href is a URL", "<a data-href=\"{{.}}\">", Value("javascript:x"),
       "<a data-href=\"#unsafe\">"},
      {"https normalised", "<a href=\"{{.}}\">", Value("https://example.com/a b?x=1&y=\"2\""),
       "<a href=\"https://example.com/a%20b?x=1&amp;y=%222%22\">"},
      {"mailto kept", "<a href=\"{{.}}\">", Value("mailto:ops@example.com"),
       "<a href=\"mailto:ops@example.com\">"},
      {"relative with colon later", "<a href=\"{{.}}\">", Value("/a:b"), "<a href=\"/a:b\">"},
      {"path part", "<a href=\"/hosts/{{.}}\">", Value("a b\"c<d>"),
       "<a href=\"/hosts/a%20b%22c%3Cd%3E\">"},
      {"path part keeps javascript text", "<a href=\"/x/{{.}}\">", Value("javascript:alert(1)"),
       "<a href=\"/x/javascript:alert%281%29\">"},
      {"query part", "<a href=\"/alerts?back={{.}}\">", Value("/x?a=1&b=<2> c"),
       "<a href=\"/alerts?back=%2Fx%3Fa%3D1%26b%3D%3C2%3E%20c\">"},
      {"fragment part", "<a href=\"#{{.}}\">", Value("a b"), "<a href=\"#a%20b\">"},
      {"urlquery not encoded twice", "<a href=\"/a?q={{urlquery .}}\">", Value("a b&c"),
       "<a href=\"/a?q=a+b%26c\">"},
      {"unquoted href", "<a href={{.}}>", Value("http://x/ y"), "<a href=http://x/%20y>"},
      {"trusted URL skips the scheme check", "<a href=\"{{.}}\">", Value(URL{"tel:+1-555"}),
       "<a href=\"tel:+1-555\">"},

      // scripts
      {"script string breakout", "<script>var x = {{.}};</script>",
       Value("</script><script>alert(1)</script>"),
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
       "</script>"},
      {"script comment opener", "<script>var x = {{.}};</script>", Value("<!--"),
       "<script>var x = \"\\u003c!--\";</script>"},
      {"script line separators", "<script>var x = {{.}};</script>",
       Value("a\xE2\x80\xA8"
             "b\xE2\x80\xA9"),
       "<script>var x = \"a\\u2028b\\u2029\";</script>"},
      {"script quotes and controls", "<script>f({{.}})</script>", Value("'\"\\\n\x01"),
       "<script>f(\"\\u0027\\\"\\\\\\n\\u0001\")</script>"},
      {"script invalid UTF-8", "<script>f({{.}})</script>", Value(std::string("a\xFF")),
       "<script>f(\"a\\ufffd\")</script>"},
      {"script number padded", "<script>var n = {{.}};</script>", Value(int64_t{5}),
       "<script>var n =  5 ;</script>"},
      {"script float", "<script>var n = {{.}};</script>", Value(0.5),
       "<script>var n =  0.5 ;</script>"},
      {"script negative padded", "<script>x-{{.}}</script>", Value(int64_t{-1}),
       "<script>x- -1 </script>"},
      {"script NaN", "<script>f({{.}})</script>", Value(std::nan("")),
       "<script>f( null )</script>"},
      {"script bool", "<script>f({{.}})</script>", Value(true), "<script>f( true )</script>"},
      {"script nil", "<script>f({{.}})</script>", Value(), "<script>f( null )</script>"},
      {"script list", "<script>f({{.}})</script>",
       Value::List({Value(int64_t{1}), Value("a<"), Value()}),
       "<script>f([1,\"a\\u003c\",null])</script>"},
      {"script map sorted", "<script>f({{.}})</script>",
       Value::Map({{"b", Value(true)}, {"a", Value(1.5)}}),
       "<script>f({\"a\":1.5,\"b\":true})</script>"},
      {"script trusted JS", "<script>{{.}}</script>", Value(JS{"var a = 1 < 2;"}),
       "<script>var a = 1 < 2;</script>"},
      {"script single quoted string", "<script>var s = '{{.}}';</script>", Value("'; alert(1); '"),
       "<script>var s = '\\u0027; alert(1); \\u0027';</script>"},
      {"script string end tag", "<script>var s = \"{{.}}\";</script>", Value("</script>"),
       "<script>var s = \"\\u003c\\/script\\u003e\";</script>"},
      {"script template literal", "<script>var t = `{{.}}`;</script>", Value("${alert(1)}`"),
       "<script>var t = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      {"script regexp", "<script>var r = /{{.}}/;</script>", Value("a.b/c"),
       "<script>var r = /a\\.b\\/c/;</script>"},
      {"script regexp empty", "<script>var r = /{{.}}/;</script>", Value(""),
       "<script>var r = /(?:)/;</script>"},
      {"script after division is a value", "<script>var a = b / {{.}};</script>", Value(int64_t{2}),
       "<script>var a = b /  2 ;</script>"},
      {"script line comment elides", "<script>// {{.}}\nx()</script>", Value("\nalert(1)"),
       "<script>// \nx()</script>"},
      {"script block comment elides", "<script>/* {{.}} */</script>", Value("*/alert(1)"),
       "<script>/*  */</script>"},
      {"onclick", "<button onclick=\"go({{.}})\">", Value("\"); alert(1); (\""),
       "<button onclick=\"go(&#34;\\&#34;); alert(1); (\\&#34;&#34;)\">"},
      {"onclick entity decoded string", "<a onclick=\"f(&#39;{{.}}&#39;)\">", Value("'x"),
       "<a onclick=\"f(&#39;\\u0027x&#39;)\">"},
      {"script type json", "<script type=\"application/json\">{{.}}</script>", Value("</script>"),
       "<script type=\"application/json\">\"\\u003c/script\\u003e\"</script>"},

      // styles
      {"style value ok", "<style>p { color: {{.}} }</style>", Value("red"),
       "<style>p { color: red }</style>"},
      {"style value breakout", "<style>p { color: {{.}} }</style>",
       Value("red; background: url(javascript:x)"), "<style>p { color: unsafe }</style>"},
      {"style end tag", "<style>p { color: {{.}} }</style>", Value("</style><script>"),
       "<style>p { color: unsafe }</style>"},
      {"style attr width", "<p style=\"width: {{.}}%\">", Value("45.0"),
       "<p style=\"width: 45.0%\">"},
      {"style attr expression", "<p style=\"width: {{.}}\">", Value("expression(alert(1))"),
       "<p style=\"width: unsafe\">"},
      {"style attr number", "<p style=\"width:{{.}}px\">", Value(12.5),
       "<p style=\"width:12.5px\">"},
      {"style string", "<style>p::after { content: \"{{.}}\" }</style>", Value("\"</style>"),
       "<style>p::after { content: \"\\22 \\3c \\2f style\\3e \" }</style>"},
      {"style url", "<div style=\"background: url('{{.}}')\">", Value("javascript:alert(1)"),
       "<div style=\"background: url('#unsafe')\">"},
      {"style url ok", "<div style=\"background: url({{.}})\">", Value("/i/a b.png"),
       "<div style=\"background: url(/i/a%20b.png)\">"},
      {"trusted CSS", "<p style=\"{{.}}\">", Value(CSS{"color: red; width: 2px"}),
       "<p style=\"color: red; width: 2px\">"},

      // element text
      {"textarea", "<textarea>{{.}}</textarea>", Value("</textarea><script>"),
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"title trusted HTML stays text", "<title>{{.}}</title>", Value(HTML{"<b>x</b> &amp;"}),
       "<title>&lt;b&gt;x&lt;/b&gt; &amp;</title>"},
      {"text after textarea", "<textarea>a</textarea>{{.}}", Value("<b>"),
       "<textarea>a</textarea>&lt;b&gt;"},

      // tags and comments
      {"attribute name plain", "<input {{.}}>", Value("disabled"), "<input disabled>"},
      {"attribute name event", "<input {{.}}>", Value("onclick"), "<input unsafe>"},
      {"attribute name with value", "<input {{.}}>", Value("onfocus=alert(1)"), "<input unsafe>"},
      {"attribute name style", "<p {{.}}=\"x\">", Value("style"), "<p unsafe=\"x\">"},
      {"trusted attributes", "<input {{.}}>", Value(HTMLAttr{"checked value=\"1\""}),
       "<input checked value=\"1\">"},
      {"comment stripped and value elided", "a<!-- {{.}} -->b", Value("--><script>"), "ab"},
      {"doctype kept", "<!DOCTYPE html><p>{{.}}", Value("x"), "<!DOCTYPE html><p>x"},
      {"less-than in text", "1 < 2 {{.}}", Value("<"), "1 < 2 &lt;"},
  };
  // Rows are independent, since each render starts from a new Set, so they can be added, removed
  // or reordered freely.
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. A row whose template
    // fails to compile shows its "ERROR: " text as the actual value.
    EXPECT_EQ(render(c.tmpl, c.data), c.want) << c.name;
  }
}

TEST(Escape, HtmlAndJsFunctionsAreNotEscapedTwice) {
  // A second pass would turn the &lt; made by html into &amp;lt;, so this exact match catches
  // double escaping.
  EXPECT_EQ(render("<p>{{html .}}</p>", Value("<a&b>")), "<p>&lt;a&amp;b&gt;</p>");
  // The piped form has to behave like the call form, here in an attribute where the escaped quotes
  // also keep the value inside its delimiters.
  EXPECT_EQ(render("<p title=\"{{. | html}}\">", Value("\"x\"")), "<p title=\"&#34;x&#34;\">");
  // js output is text like any other in an HTML text context.
  EXPECT_EQ(render("<p>{{js .}}</p>", Value("<")), "<p>\\u003C</p>");
}

// A map can be written into a script as a JSON object, but a type that exposes its fields through
// TemplateMembers cannot. It must end the render with an error rather than produce some text for
// the script.
TEST(Escape, ObjectInScriptFails) {
  struct Rec {
    static void TemplateMembers(Members<Rec>& m) { m.Field("A", &Rec::a); }
    int a = 1;
  };
  Rec r;
  std::string out = render("<script>var r = {{.}};</script>", Ref(r));
  // The message carries the template name, the line of the action and the C++ type name, which is
  // what a template author needs to find the value.
  EXPECT_THAT(out, HasSubstr("ERROR: template: t:1: cannot write a Rec into a script"));
}

// One template body is called from a quoted attribute, HTML text, a URL attribute and a script.
// Its single {{.}} needs different escaping steps in each, so one shared compiled copy could not
// satisfy all four calls.
TEST(Escape, ContextFlowsIntoCalledTemplates) {
  // The define block produces no output where it stands; what renders as "t" is the text after it.
  const char* text =
      "{{define \"v\"}}{{.}}{{end}}"
      "<p title=\"{{template \"v\" .}}\">{{template \"v\" .}}</p>"
      "<a href=\"{{template \"v\" .}}\">"
      "<script>var x = {{template \"v\" .}};</script>";
  EXPECT_EQ(render(text, Value("javascript:\"<x>")),
            "<p title=\"javascript:&#34;&lt;x&gt;\">javascript:&#34;&lt;x&gt;</p>"
            "<a href=\"#unsafe\">"
            "<script>var x = \"javascript:\\\"\\u003cx\\u003e\";</script>");
}

// Context must also flow back out of a call. "open" starts in HTML text and ends inside a
// double-quoted URL, past "/hosts/", and the caller has to go on from there.
TEST(Escape, CalledTemplateCanChangeContext) {
  // The called template opens an attribute value; the caller's text closes it.
  const char* text =
      "{{define \"open\"}}<a href=\"/hosts/{{end}}"
      "{{template \"open\"}}{{.}}\">x</a>";
  // The %20 is the proof: had the caller resumed in HTML text, "a b" would have come out with its
  // space unchanged.
  EXPECT_EQ(render(text, Value("a b")), "<a href=\"/hosts/a%20b\">x</a>");
}

// "node" calls itself, so the compiler meets the call before it knows in which context "node"
// ends. The result must still be consistent: the body starts and ends in HTML text, which makes
// the inner call fit.
TEST(Escape, RecursiveTemplate) {
  struct Tree {
    std::string name;
    std::vector<Tree> kids;
    // Templates reach the fields by the names registered here, .Name and .Kids, not by the C++
    // member names.
    static void TemplateMembers(Members<Tree>& m) {
      m.Field("Name", &Tree::name);
      m.Field("Kids", &Tree::kids);
    }
  };
  // Three levels: the root holds "a" and "b", and "b" holds "c". The leaves have empty kids, so
  // {{if .Kids}} is false for them and no empty <ul> is written.
  Tree t{"<root>", {{"a", {}}, {"b", {{"c", {}}}}}};
  const char* text =
      "{{define \"node\"}}<li>{{.Name}}{{if .Kids}}<ul>{{range .Kids}}{{template \"node\" .}}"
      "{{end}}</ul>{{end}}</li>{{end}}<ul>{{template \"node\" .}}</ul>";
  EXPECT_EQ(render(text, Ref(t)),
            "<ul><li>&lt;root&gt;<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul></li></ul>");
}

// Branches may end in different places as long as what follows can be read in one way. In <input
// {{if .}}checked{{end}}> one path ends in an attribute name and the other before one, and ">"
// closes the tag after both. In "/x{{if .}}?a=1{{end}}" the paths end in different URL parts,
// which does no harm because no value follows.
TEST(Escape, BranchesThatAgree) {
  // This local type hides the file's Case inside the test. It has no name field, so the template
  // text labels a failure.
  struct Case {
    const char* tmpl;
    Value data;
    const char* want;
  } cases[] = {
      {"<input {{if .}}checked{{end}}>", Value(true), "<input checked>"},
      {"<input {{if .}}checked{{end}}>", Value(false), "<input >"},
      {"<tr{{if .}} class=\"stale\"{{end}}><td>{{.}}</td></tr>", Value(true),
       "<tr class=\"stale\"><td>true</td></tr>"},
      {"<input {{if .}}checked{{end}} {{if .}}disabled{{end}} value=\"{{.}}\">", Value(true),
       "<input checked disabled value=\"true\">"},
      {"<p title={{if .}}{{.}}{{end}}>", Value("a b"), "<p title=a&#32;b>"},
      {"<a href=\"/x{{if .}}?a=1{{end}}\">", Value(true), "<a href=\"/x?a=1\">"},
      {"{{range .}}<a href=\"{{.}}\">{{.}}</a>{{else}}none{{end}}",
       Value::List({Value("javascript:x"), Value("/ok")}),
       "<a href=\"#unsafe\">javascript:x</a><a href=\"/ok\">/ok</a>"},
      {"<script>{{if .}}var a = 1;{{else}}var a = 2;{{end}} var b = {{.}};</script>", Value(false),
       "<script>var a = 2; var b =  false ;</script>"},
  };
  // Both outcomes of a condition matter: the first two rows share a template and differ only in
  // the value, which shows that the skipped branch leaves usable markup too.
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, c.data), c.want) << c.tmpl;
}

// These templates are rejected because of their structure, whatever the data. After {{if
// .}}/x?{{else}}/y{{end}} a value could sit in the query, where "/" becomes %2F, or in the path,
// where "/" stays. Likewise "/x/" is a division after "a" but a regular expression after "a +".
TEST(Escape, AmbiguousPlacesFail) {
  struct Case {
    const char* tmpl;
    const char* want;  // part of the error
  } cases[] = {
      {"<a {{if .}}href=\"{{else}}title=\"{{end}}x\">",
       "template: t:1: {{if}} branches end in different contexts"},
      {"<a href=\"{{if .}}/x?{{else}}/y{{end}}{{.}}\">",
       "cannot tell whether this value is in the query part of the URL"},
      {"{{range .}}<a href=\"{{end}}", "the {{range}} body ends in"},
      {"<div data-{{.}}=\"x\">", "a value cannot continue an attribute name"},
      {"<input {{.}}{{.}}>", "a value cannot follow another value in an attribute name"},
      {"<input {{.}}x>", "an attribute name written by an action must be followed by white space"},
      {"<{{.}}>", "so an action would name the tag"},
      {"<a href=\"{{.}}", "template: t: ends inside a URL"},
      {"<script>var a = {{.}}", "template: t: ends inside JavaScript in <script>"},
      {"{{template \"nope\" .}}", "template: t:1: no template \"nope\""},
      {"<script>{{if .}}a{{else}}a +{{end}}/x/</script>", "could start a division or a regular"},
      {"<p a\"b=1>", "unexpected \"\\\"\" in an attribute name"},
      {"<iframe srcdoc=\"{{.}}\">", "the srcdoc attribute is not supported"},
  };
  for (const auto& c : cases) {
    // One value serves all rows, even the {{range .}} one. That row expects the context error, so
    // compilation has to fail before the range looks at its data.
    std::string out = render(c.tmpl, Value(true));
    // Checked apart from the message, so that rendered output which happens to contain the
    // expected words cannot pass.
    EXPECT_THAT(out, HasSubstr("ERROR: ")) << c.tmpl;
    EXPECT_THAT(out, HasSubstr(c.want)) << c.tmpl;
  }
}

TEST(Escape, ErrorsNameTheLine) {
  std::string out = render("<p>\n\n<a {{if .}}href=\"{{end}}\">", Value(true));
  EXPECT_THAT(out, HasSubstr("template: t:3: {{if}} branches end in different contexts"));
}

// Prepare brings context errors forward to a point where no data is needed, and it can be limited
// to named templates.
TEST(Escape, PrepareFindsEscapingErrorsBeforeRendering) {
  Set set;
  // Parsing succeeds although "bad" cannot be compiled: its {{.}} follows an optional "?", so it
  // may or may not be in the query.
  ASSERT_TRUE(set.Parse("page.html",
                        "{{define \"good\"}}<p>{{.}}</p>{{end}}"
                        "{{define \"bad\"}}<a href=\"{{if .}}?{{end}}{{.}}\">{{end}}"));
  // Only "good" is asked for, so the error in "bad" must not show up yet.
  EXPECT_TRUE(set.Prepare({"good"}));
  // Without names the call covers the whole set and so reaches "bad".
  auto st = set.Prepare();
  ASSERT_FALSE(st);
  // The error names the define block that holds the action, not "page.html", the name given to
  // Parse.
  EXPECT_THAT(st.error().text(), HasSubstr("template: bad:1:"));
  // A failed preparation leaves the good template usable.
  auto out = set.Execute("good", Value("<"));
  // ASSERT stops the test here, because the next line dereferences out.
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "<p>&lt;</p>");
}

// The page renderer's two passes: the content renders on its own, then goes into the frame as
// trusted HTML.
TEST(Escape, ContentRenderedIntoFrame) {
  // The types of the fields decide their treatment: title is a plain string and is escaped where
  // it lands, while content has the HTML kind and goes into <main> as markup.
  struct Frame {
    std::string title;
    HTML content;
    int64_t open_alerts = 0;
    static void TemplateMembers(Members<Frame>& m) {
      m.Field("Title", &Frame::title);
      m.Field("Content", &Frame::content);
      m.Field("OpenAlerts", &Frame::open_alerts);
    }
  };
  Set set;
  ASSERT_TRUE(set.Parse("quillfern.html",
                        "{{define \"layout\"}}<title>Quillfern{{if .Title}} — {{.Title}}{{end}}"
                        "</title><nav>{{if gt .OpenAlerts 0}}<b>{{.OpenAlerts}}</b>{{end}}</nav>"
                        "<main>{{.Content}}</main>{{end}}\n"
                        "{{define \"hosts_content\"}}<h1>{{.}}</h1>{{end}}\n"));
  ASSERT_TRUE(set.Prepare());
  // The value is escaped in this first pass, giving <h1>&lt;web&gt;</h1>. The second pass must
  // leave that as it is.
  auto content = set.Execute("hosts_content", Value("<web>"));
  ASSERT_TRUE(content) << content.error().text();
  // The rendered text is moved into the frame, so content must not be read after this line. The
  // initialisers follow the field order: title, content, open_alerts.
  Frame f{"Hosts & more", HTML{std::move(*content)}, 3};
  auto page = set.Execute("layout", f);
  ASSERT_TRUE(page) << page.error().text();
  // The title's "&" is escaped once, 3 passes the gt test and brings in the <b> element, and the
  // heading keeps its tags. As a plain string the content would have shown up as &lt;h1&gt;.
  EXPECT_EQ(*page,
            "<title>Quillfern — Hosts &amp; more</title><nav><b>3</b></nav>"
            "<main><h1>&lt;web&gt;</h1></main>");
}

}  // namespace
}  // namespace quillfern::tmpl
