// The router: a tree of path segments searched literal-first, so the most specific pattern
// wins whatever the order of registration; registration refuses patterns of equal precedence.
#include "internal/platform/http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillfern::http {
namespace {

// A literal text is empty in one case only, the last segment that "{$}" leaves behind. Wildcards
// do not match an empty segment, and the relations below depend on that.
struct Segment {
  bool wild = false;
  std::string text;  // the literal (unescaped), or the wildcard's name
};

// "/a/b/" is stored as segments a, b with subtree set; "/" has no segments and subtree set; "/{$}"
// has one empty literal and subtree unset.
struct Pattern {
  std::string text;
  std::string method;  // "" matches every method
  std::vector<Segment> segs;
  bool subtree = false;  // the path ended in "/": every path below matches
};

// True when b matches each text that a matches. A wildcard b covers another wildcard and any
// literal except the empty one.
bool segSubset(const Segment& a, const Segment& b) {
  if (b.wild) return a.wild || !a.text.empty();
  return !a.wild && a.text == b.text;
}

// True when at least one text matches both, which is weaker than segSubset and symmetric.
bool segOverlap(const Segment& a, const Segment& b) {
  if (a.wild && b.wild) return true;
  if (a.wild) return !b.text.empty();
  if (b.wild) return !a.text.empty();
  return a.text == b.text;
}

// Compares the first n segments pairwise; n must not exceed the length of either pattern.
bool prefixRelation(const Pattern& p, const Pattern& q, size_t n,
                    bool (*rel)(const Segment&, const Segment&)) {
  for (size_t i = 0; i < n; ++i)
    if (!rel(p.segs[i], q.segs[i])) return false;
  return true;
}

// Every path p matches, q matches too.
bool pathSubset(const Pattern& p, const Pattern& q) {
  size_t np = p.segs.size(), nq = q.segs.size();
  if (!p.subtree && !q.subtree) return np == nq && prefixRelation(p, q, np, segSubset);
  // A subtree needs at least one segment beyond its own, because "/static/" as a path splits into
  // "static" and "". So "/static/{$}" with 2 segments lies inside "/static/" with 1, while
  // "/static" does not.
  if (!p.subtree && q.subtree) return np > nq && prefixRelation(p, q, nq, segSubset);
  // A subtree matches paths of unlimited depth, which a pattern of fixed length cannot contain.
  if (p.subtree && !q.subtree) return false;
  return np >= nq && prefixRelation(p, q, nq, segSubset);
}

bool pathOverlap(const Pattern& p, const Pattern& q) {
  size_t np = p.segs.size(), nq = q.segs.size();
  if (!p.subtree && !q.subtree) return np == nq && prefixRelation(p, q, np, segOverlap);
  if (!p.subtree) return np > nq && prefixRelation(p, q, nq, segOverlap);
  if (!q.subtree) return nq > np && prefixRelation(p, q, np, segOverlap);
  // Two subtrees meet whenever their common length agrees, since the shorter one also takes the
  // longer one's paths: "/a/" and "/a/b/" overlap.
  return prefixRelation(p, q, std::min(np, nq), segOverlap);
}

// HEAD counts as part of GET because a GET route also answers HEAD; pickMethod applies the same
// rule when dispatching.
bool methodSubset(const std::string& p, const std::string& q) {
  if (q.empty()) return true;
  if (p.empty()) return false;
  return p == q || (p == "HEAD" && q == "GET");
}

bool methodOverlap(const std::string& p, const std::string& q) {
  return p.empty() || q.empty() || p == q || (p == "HEAD" && q == "GET") ||
         (p == "GET" && q == "HEAD");
}

bool validName(std::string_view s) {
  // The casts to unsigned char are needed because the ctype functions are undefined for negative
  // char values.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

Result<Pattern> parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("pattern {}: {}", Quote(text), why));
  };
  std::string_view rest = text;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("the path must begin with \"/\"");
  if (slash > 0) {
    std::string_view method = rest.substr(0, slash);
    while (!method.empty() && (method.back() == ' ' || method.back() == '\t'))
      method.remove_suffix(1);
    // If trimming removed nothing, the method ran straight into the path, as in "GET/hosts".
    if (method.size() == slash) return fail("a method must be followed by a blank");
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
          return std::isalpha(static_cast<unsigned char>(c));
        }))
      return fail("bad method");
    p.method = std::string(method);
    rest = rest.substr(slash);
  }
  rest.remove_prefix(1);  // the leading "/"
  // A bare "/" becomes a subtree with no segments, which matches any path.
  if (rest.empty()) {
    p.subtree = true;
    return p;
  }
  std::vector<std::string_view> pieces;
  while (true) {
    size_t s = rest.find('/');
    pieces.push_back(rest.substr(0, s));
    if (s == std::string_view::npos) break;
    rest.remove_prefix(s + 1);
  }
  // A trailing "/" leaves an empty last piece, which turns into the subtree flag; "{$}" instead
  // turns into a real empty segment, so only the path ending in "/" matches.
  if (pieces.back().empty()) {
    p.subtree = true;
    pieces.pop_back();
  } else if (pieces.back() == "{$}") {
    pieces.pop_back();
    pieces.emplace_back("");  // the empty last segment of a path ending in "/"
  }
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    Segment seg;
    // The one empty piece allowed is the one put there for "{$}". Testing subtree keeps "//" out:
    // it leaves a single empty piece with subtree set and fails as an empty segment.
    bool last_empty = piece.empty() && i + 1 == pieces.size() && !p.subtree;
    if (piece.empty() && !last_empty) return fail("empty segment");
    if (!piece.empty() && piece.front() == '{') {
      // This also stops a lone "{", so the piece has at least two characters when size() - 2 is
      // computed.
      if (piece.back() != '}') return fail("bad wildcard segment");
      std::string_view name = piece.substr(1, piece.size() - 2);
      if (name == "$") return fail("{$} must be the last segment");
      if (!validName(name)) return fail(fmt::format("bad wildcard name {}", Quote(name)));
      // Values are stored by name through SetPathValue, so a second wildcard of the same name
      // would overwrite the first.
      if (names.contains(name)) return fail(fmt::format("duplicate wildcard name {}", Quote(name)));
      names.insert(std::string(name));
      seg.wild = true;
      seg.text = std::string(name);
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos) return fail("bad wildcard segment");
      // Literals are unescaped after splitting, just as splitPath does for requests, so both sides
      // compare decoded text and an escaped "/" stays within its segment.
      QF_ASSIGN_OR_RETURN(seg.text, PathUnescape(piece), fmt::format("pattern {}", Quote(text)));
    }
    p.segs.push_back(std::move(seg));
  }
  return p;
}

struct Route {
  Pattern pattern;
  Handler handler;
  RouteOptions options;
};

// All wildcards at one place share a single child whatever their names; the names stay in each
// route's pattern. The route pointers are not owned here but by Impl::routes.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wild;
  std::vector<const Route*> exact;    // patterns that end here
  std::vector<const Route*> subtree;  // patterns that match everything below here
};

// The route among those ending at one node that serves method.
const Route* pickMethod(const std::vector<const Route*>& routes, std::string_view method) {
  const Route* any = nullptr;
  const Route* get = nullptr;
  for (const Route* r : routes) {
    // An exact method wins, then GET for a HEAD request, then a route without a method. Handle
    // refuses two routes with the same path and method, so the order within the list does not
    // matter.
    if (r->pattern.method == method) return r;
    if (r->pattern.method.empty()) any = r;
    if (r->pattern.method == "GET") get = r;
  }
  if (method == "HEAD" && get) return get;
  return any;
}

// The unescaped segments of an absolute raw path; fails on a broken escape. An escaped "/"
// stays inside its segment.
Result<std::vector<std::string>> splitPath(std::string_view raw_path) {
  std::vector<std::string> segs;
  // The caller must have checked the leading "/". The path "/" gives one empty segment and "/a/"
  // gives "a" and "".
  std::string_view rest = raw_path.substr(1);
  while (true) {
    size_t s = rest.find('/');
    QF_ASSIGN_OR_RETURN(std::string seg, PathUnescape(rest.substr(0, s)));
    segs.push_back(std::move(seg));
    if (s == std::string_view::npos) break;
    rest.remove_prefix(s + 1);
  }
  return segs;
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<Route>> routes;
  Node root;

  // Depth-first search that tries the literal child, then the wildcard, then this node's subtree
  // routes, and backtracks when a branch has no route for the method. With "GET /a/b" and "POST
  // /a/{x}", POST /a/b enters the literal "b", finds nothing and goes on to the wildcard. Captures
  // are views into segs, which must stay unchanged while they are used.
  const Route* match(const Node& n, const std::vector<std::string>& segs, size_t i,
                     std::string_view method, std::vector<std::string_view>& captures) const {
    if (i == segs.size()) return pickMethod(n.exact, method);
    if (auto it = n.literal.find(segs[i]); it != n.literal.end()) {
      if (const Route* r = match(*it->second, segs, i + 1, method, captures)) return r;
    }
    if (n.wild && !segs[i].empty()) {
      captures.push_back(segs[i]);
      if (const Route* r = match(*n.wild, segs, i + 1, method, captures)) return r;
      // Undoes the capture of a failed branch, so on success captures holds one value for each
      // wildcard of the chosen route, in order.
      captures.pop_back();
    }
    return pickMethod(n.subtree, method);
  }

  // The methods of every pattern whose path matches, for "Allow".
  void methods(const Node& n, const std::vector<std::string>& segs, size_t i,
               std::set<std::string>& out) const {
    auto add = [&](const std::vector<const Route*>& routes) {
      for (const Route* r : routes) out.insert(r->pattern.method);
    };
    // Takes the same branches as match but does not stop at a hit, because each matching pattern
    // adds its method. As in match, subtree routes do not count when the path ends at their own
    // node.
    if (i == segs.size()) {
      add(n.exact);
      return;
    }
    if (auto it = n.literal.find(segs[i]); it != n.literal.end())
      methods(*it->second, segs, i + 1, out);
    if (n.wild && !segs[i].empty()) methods(*n.wild, segs, i + 1, out);
    add(n.subtree);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// Compares the new pattern with each registered one and changes the tree only after all checks
// pass, so a refused pattern leaves the router as it was.
Status Router::Handle(std::string_view text, Handler handler, RouteOptions options) {
  QF_ASSIGN_OR_RETURN(Pattern p, parsePattern(text));
  if (!handler) return Fail(fmt::format("pattern {}: no handler", Quote(text)));
  for (const auto& r : impl_->routes) {
    const Pattern& q = r->pattern;
    if (!methodOverlap(p.method, q.method) || !pathOverlap(p, q)) continue;
    // Being more specific takes both method and path. "GET /a/{x}" is narrower than "/a/b" by
    // method but wider by path, so neither contains the other and the pair is refused.
    bool p_in_q = methodSubset(p.method, q.method) && pathSubset(p, q);
    bool q_in_p = methodSubset(q.method, p.method) && pathSubset(q, p);
    if (p_in_q && q_in_p)
      return Fail(
          fmt::format("pattern {} matches the same requests as {}", Quote(text), Quote(q.text)));
    if (!p_in_q && !q_in_p)
      return Fail(fmt::format(
          "pattern {} conflicts with {}: both match some requests and neither is more specific",
          Quote(text), Quote(q.text)));
  }
  auto route = std::make_unique<Route>(Route{std::move(p), std::move(handler), std::move(options)});
  Node* n = &impl_->root;
  for (const Segment& s : route->pattern.segs) {
    // Indexing the map creates an empty entry for a new literal, and the reference lets the next
    // line fill it or the wildcard slot alike.
    std::unique_ptr<Node>& next = s.wild ? n->wild : n->literal[s.text];
    if (!next) next = std::make_unique<Node>();
    n = next.get();
  }
  (route->pattern.subtree ? n->subtree : n->exact).push_back(route.get());
  // Moving the unique_ptr changes the owner but not the Route's address, so the pointer just
  // stored in the node stays valid.
  impl_->routes.push_back(std::move(route));
  return {};
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.raw_path.empty() || r.raw_path.front() != '/') return NotFound(w, r);
  std::string clean = CleanPath(r.raw_path);
  // Cleaning is decided before any route lookup, so an unclean path is redirected even if nothing
  // is registered for its clean form. The query is carried over.
  if (clean != r.raw_path) {
    if (!r.raw_query.empty()) clean += "?" + r.raw_query;
    return Redirect(w, r, clean, 301);
  }
  Result<std::vector<std::string>> split = splitPath(r.raw_path);
  if (!split) return PlainError(w, 400, "Bad Request");
  std::vector<std::string>& segs = *split;

  std::vector<std::string_view> captures;
  if (const Route* route = impl_->match(impl_->root, segs, 0, r.method, captures)) {
    // Walks the wildcards in pattern order alongside captures, which match filled in the same
    // order.
    size_t k = 0;
    for (const Segment& s : route->pattern.segs)
      if (s.wild && k < captures.size()) r.SetPathValue(s.text, captures[k++]);
    route->handler(w, r);
    return;
  }

  // A route without a method would already have been found by match, so no empty name can appear
  // here. The set also sorts the names and removes duplicates.
  std::set<std::string> allowed;
  impl_->methods(impl_->root, segs, 0, allowed);
  if (!allowed.empty()) {
    if (allowed.contains("GET")) allowed.insert("HEAD");
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().Set("Allow", allow);
    return PlainError(w, 405, "Method Not Allowed");
  }

  // "/static" when only "/static/" is registered: send the client to the subtree.
  if (!segs.back().empty()) {
    // An extra empty segment makes "/static" look like "/static/". Growing the vector may move the
    // strings that captures refers to, hence the clear before the second search.
    segs.emplace_back("");
    captures.clear();
    const Route* route = impl_->match(impl_->root, segs, 0, r.method, captures);
    // Accepts only a subtree whose own path is the requested one. A "/hosts/{$}" route does not
    // qualify, so "/hosts" stays a 404 when that is the only route.
    if (route && route->pattern.subtree && route->pattern.segs.size() + 1 == segs.size()) {
      std::string target = r.raw_path + "/";
      if (!r.raw_query.empty()) target += "?" + r.raw_query;
      return Redirect(w, r, target, 301);
    }
  }
  NotFound(w, r);
}

RouteOptions Router::Classify(const Request& r) const {
  // The paths that ServeHTTP answers 404 or redirects without a route.
  if (r.raw_path.empty() || r.raw_path.front() != '/' || CleanPath(r.raw_path) != r.raw_path)
    return {};
  Result<std::vector<std::string>> segs = splitPath(r.raw_path);
  if (!segs) return {};
  std::vector<std::string_view> captures;
  // Uses the same search as ServeHTTP, so both settle on the same route; the captures are
  // discarded because r is const. No route covers the 405 case and the redirect to a subtree as
  // well.
  const Route* route = impl_->match(impl_->root, *segs, 0, r.method, captures);
  if (!route) return {};
  return route->options;
}

}  // namespace quillfern::http
