// quillfern's template engine: a set of named templates parsed once, rendered many times.
//
// The language: text with actions in "{{ }}" ("{{- " and " -}}" trim the white space beside
// them; "{{/* */}}" is a comment). Actions: {{pipeline}}, {{if p}} {{else if p}} {{else}}
// {{end}}, {{range p}} (over lists and maps, maps in key order; {{range $i, $v := p}};
// {{else}} when empty; {{break}}, {{continue}}), {{with p}} {{else with p}} {{else}} {{end}},
// {{define "name"}} {{end}}, {{template "name" p}}, {{block "name" p}} default {{end}}, and
// variables ($x := p, $x = p, $ for the data). A pipeline is commands joined by "|", each
// command's value passed as the last argument of the next; a command is a value (., .Field,
// $x.Field, a constant, (pipeline)), a method call (.Link "x") or a function call (fmtPct .CPU).
// Builtin functions: and or not eq ne lt le gt ge len index slice print printf println html
// js urlquery; numbers of different kinds (int, uint, float) compare by value.
//
// Two modes. kHTML escapes every value for the context it lands in: HTML text, attribute
// values (quoted or not), URL attributes (href, src, action, ...; a URL whose scheme is not
// http, https or mailto becomes "#unsafe"), <script> bodies and on* attributes (values become
// JSON that cannot close the script), <style> bodies and style attributes (values that are not
// plain CSS tokens become "unsafe"), and <textarea>/<title> text. Trusted values (tmpl::HTML,
// JS, URL, CSS, HTMLAttr) pass unescaped in their own context. kText writes values as they are,
// for plain-text messages.
//
// A render writes into memory and returns the whole output or an error, never a part.
// Errors read "template: NAME:LINE: ..." (NAME is the template, LINE its line in the parsed
// text), for parsing and for rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/platform/tmpl/value.h"

namespace quillfern::tmpl {

enum class Mode : uint8_t { kHTML, kText };

struct Options {
  Mode mode = Mode::kHTML;
  // A map key that is not there, or a field read from nil, fails the render instead of giving
  // nil (which prints as nothing). A field that an object does not have always fails.
  bool missing_key_error = false;
  // Output beyond this many bytes fails the render; 0 means no limit.
  size_t max_output = 0;
  // A render that walks more than this many template nodes fails (a template that calls
  // itself twice per level would otherwise run for ever); 0 means no limit. Large pages walk a
  // few hundred thousand.
  uint64_t max_steps = 10'000'000;
};

// A set of named templates that can call one another. Fill it (AddFuncs, Parse) before the
// first render; from then on it is read-only and Execute is safe from any number of threads.
// A render compiles the templates it needs on first use, under the set's lock. After a Prepare
// that succeeds with every template of the set compiled (as Prepare() does), the compiled
// templates are frozen: nothing is compiled again and Execute takes no lock.
class Set {
 public:
  explicit Set(Options opts = {}, FuncMap funcs = {});
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  const Options& options() const;

  // Adds functions to the table (a name given twice takes the later function). Templates parsed
  // afterwards may call them. Fails once the set has rendered.
  Status AddFuncs(FuncMap funcs);

  // Parses text: each {{define}} and {{block}} becomes a named template, and the text outside
  // them the template `name`. A later non-empty definition replaces an earlier one (so a second
  // Parse overrides a block's default); an empty one never replaces. Fails with "template:
  // NAME:LINE: ..." for a syntax error, an undefined variable, a function not in the table or a
  // template defined twice in one text, and then adds nothing. Fails once the set has rendered.
  Status Parse(std::string_view name, std::string_view text);

  bool Has(std::string_view name) const;
  // The names of the templates, sorted.
  std::vector<std::string> Names() const;

  // Prepares the named templates (every template when names is empty) for rendering as
  // Execute would, so that an escaping error (an action in an ambiguous place, branches that
  // end in different contexts, a call of a template that does not exist) shows at start.
  Status Prepare(const std::vector<std::string>& names = {}) const;

  // Renders template `name` with data as the dot. All or nothing: the output on success, else
  // the error ("template: NAME:LINE: ..."; "template: no template \"x\"" for a name the set
  // does not have).
  Result<std::string> Execute(std::string_view name, const Value& data) const;
  // The same with data shown in place (see Ref in convert.h); data must outlive the call.
  template <class T>
  Result<std::string> Execute(std::string_view name, const T& data) const {
    return Execute(name, Ref(data));
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfern::tmpl
