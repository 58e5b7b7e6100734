#include "sync/html.hpp"

// <myhtml/api.h> redefines what these headers declare: never include it here.
#include <myhtml/myhtml.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <modest/finder/finder.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "sync/html_bound.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::html {

namespace uc = util::unicode;

using Node = myhtml_tree_node_t;

namespace {

// Calls `fn` with each class name of a class attribute's value.
template <typename Fn>
void each_class(std::string_view value, Fn fn) {
  while (!value.empty()) {
    size_t start = 0;
    while (start < value.size() && uc::is_ascii_space(value[start])) ++start;
    size_t end = start;
    while (end < value.size() && !uc::is_ascii_space(value[end])) ++end;
    if (end > start) fn(value.substr(start, end - start));
    value.remove_prefix(end);
  }
}

// An id or class as the document's name set holds it: the mark ('#' or '.') and the name in
// lower case.
std::string name_key(char mark, std::string_view name) {
  std::string key(1, mark);
  key += uc::ascii_lower(name);
  return key;
}

// The simple selectors of a selector's first element ("div.x" of "div.x > p"), up to any
// pseudo-class or attribute test.
std::string_view first_compound(std::string_view css) { return css.substr(0, css.find_first_of(" \t\n>+~,:[(*")); }

}  // namespace

struct SelectorHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A selector made of one element's own tests ("td", "table#tablcont", ".publishInfo",
// "div.a.b"), or of descendant steps of them ("div.a table"), is matched by our walk, with the finder's rules: the tag, then the first id
// attribute equal to the id and the first class attribute listing every class, both
// without regard to ASCII case in quirks mode.
struct Own {
  myhtml_tag_id_t tag = MyHTML_TAG__UNDEF;  // none: any element
  std::string id;                           // empty: no id test
  std::vector<std::string> classes;
};

struct Compiled {
  mycss_selectors_list_t* list = nullptr;
  // Own tests of the element itself, and of the ancestors a descendant selector ("div.a table",
  // "#w div.b") names before it, left to right.
  std::optional<Own> own;
  std::vector<Own> ancestors;
  // Its first element names an id or a class.
  bool needs_names = false;
};

struct DocumentImpl {
  myhtml_t* myhtml = nullptr;
  myhtml_tree_t* tree = nullptr;
  mycss_t* css = nullptr;
  mycss_entry_t* css_entry = nullptr;
  modest_finder_t* finder = nullptr;
  // Each selector text is compiled once per document.
  std::unordered_map<std::string, Compiled, SelectorHash, std::equal_to<>> selectors;
  // The ids and classes the document names (ASCII lower case, as quirks mode matches them),
  // gathered in one walk the first time a selector asks: a selector whose first element
  // needs an id or class that no element has matches nothing, and no walk of the finder is
  // spent on it.
  std::optional<std::unordered_set<std::string, SelectorHash, std::equal_to<>>> names;

  DocumentImpl() = default;
  DocumentImpl(const DocumentImpl&) = delete;
  DocumentImpl& operator=(const DocumentImpl&) = delete;

  ~DocumentImpl() {
    if (css_entry) {
      for (auto& [text, compiled] : selectors)
        if (compiled.list) mycss_selectors_list_destroy(mycss_entry_selectors(css_entry), compiled.list, true);
      mycss_entry_destroy(css_entry, true);
    }
    if (css) mycss_destroy(css, true);
    if (finder) modest_finder_destroy(finder, true);
    if (tree) myhtml_tree_destroy(tree);
    if (myhtml) myhtml_destroy(myhtml);
  }

  void start_css() {
    if (css_entry) return;
    css = mycss_create();
    if (!css || mycss_init(css) != MyCORE_STATUS_OK) throw std::bad_alloc();
    css_entry = mycss_entry_create();
    if (!css_entry || mycss_entry_init(css, css_entry) != MyCORE_STATUS_OK) {
      if (css_entry) mycss_entry_destroy(css_entry, true);
      css_entry = nullptr;
      throw std::bad_alloc();
    }
    finder = modest_finder_create_simple();
    if (!finder) throw std::bad_alloc();
  }

  static bool is_tag_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  }

  // A plain CSS name: letters, digits, '_' and '-', not starting with a digit or "-digit"
  // (anything else, escapes included, is left to the CSS parser).
  static bool is_plain_name(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    if (text[0] == '-' && (text.size() == 1 || (text[1] >= '0' && text[1] <= '9'))) return false;
    for (char c : text)
      if (!ascii_word(c) && c != '-') return false;
    return true;
  }
  static bool ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  // `text` as one element's own tests, or none when it is anything more.
  std::optional<Own> own_tests(std::string_view text) const {
    const size_t names_at = std::min(text.find_first_of("#."), text.size());
    Own own;
    if (names_at > 0) {
      const std::string_view tag = text.substr(0, names_at);
      if (!is_tag_name(tag)) return std::nullopt;
      own.tag = myhtml_tag_id_by_name(tree, tag.data(), tag.size());
      if (own.tag == MyHTML_TAG__UNDEF) return std::nullopt;
    }
    for (size_t at = names_at; at < text.size();) {
      const size_t end = std::min(text.find_first_of("#.", at + 1), text.size());
      const std::string_view name = text.substr(at + 1, end - at - 1);
      if (!is_plain_name(name)) return std::nullopt;
      if (text[at] == '.') {
        own.classes.emplace_back(name);
      } else {
        if (!own.id.empty()) return std::nullopt;
        own.id = name;
      }
      at = end;
    }
    return own;
  }

  // `text` as descendant steps of own tests ("td", "div.a table"), or none when it is more.
  std::optional<std::vector<Own>> own_chain(std::string_view text) const {
    std::vector<Own> chain;
    for (size_t at = 0; at <= text.size();) {
      const size_t end = std::min(text.find(' ', at), text.size());
      auto own = end > at ? own_tests(text.substr(at, end - at)) : std::nullopt;
      if (!own) return std::nullopt;
      chain.push_back(std::move(*own));
      at = end + 1;
    }
    return chain;
  }

  // Whether ancestors of `n` up to `scope` (the scope included, as the finder counts it) match
  // `chain` from its end: the nearest match of each step is taken, which loses nothing when
  // every step is a descendant step. The walk is bounded by the nesting bound.
  bool ancestors_match(Node* n, Node* scope, const std::vector<Own>& chain) const {
    size_t left = chain.size();
    for (Node* a = n; left > 0 && a != scope && a->parent;) {
      a = a->parent;
      if (matches(a, chain[left - 1])) --left;
    }
    return left == 0;
  }

  // Inlined into the walks: it is their inner loop, and a call per node shows.
  [[gnu::always_inline]] bool matches(Node* n, const Own& own) const {
    if (own.tag != MyHTML_TAG__UNDEF) {
      if (n->tag_id != own.tag) return false;
    } else if (!n->token) {
      return false;
    }
    if (own.id.empty() && own.classes.empty()) return true;
    const bool any_case = tree->compat_mode == MyHTML_TREE_COMPAT_MODE_QUIRKS;
    const auto same = [&](std::string_view a, std::string_view b) { return any_case ? uc::ascii_iequal(a, b) : a == b; };
    const NodeNames names = names_of(n);
    if (!own.id.empty() && !(names.id && same(*names.id, own.id))) return false;
    if (own.classes.empty()) return true;
    if (!names.classes) return false;
    for (const auto& wanted : own.classes) {
      bool found = false;
      each_class(*names.classes, [&](std::string_view c) { found = found || same(c, wanted); });
      if (!found) return false;
    }
    return true;
  }

  // The values of a node's first "id" and first "class" attributes, in one pass over them.
  struct NodeNames {
    std::optional<std::string_view> id, classes;
  };
  static NodeNames names_of(Node* n) {
    NodeNames out;
    if (!n->token) return out;
    for (const myhtml_token_attr_t* a = n->token->attr_first; a; a = a->next) {
      const auto text = [](const mycore_string_t& s) {
        return s.data ? std::string_view(s.data, s.length) : std::string_view();
      };
      const std::string_view key = text(a->key);
      if (!out.id && uc::ascii_iequal(key, "id"))
        out.id = text(a->value);
      else if (!out.classes && uc::ascii_iequal(key, "class"))
        out.classes = text(a->value);
    }
    return out;
  }

  const Compiled& compile(std::string_view text) {
    if (auto it = selectors.find(text); it != selectors.end()) return it->second;
    Compiled compiled;
    if (auto chain = own_chain(text)) {
      compiled.own = std::move(chain->back());
      chain->pop_back();
      compiled.ancestors = std::move(*chain);
    }
    compiled.needs_names = first_compound(text).find_first_of("#.") != std::string_view::npos;
    if (!compiled.own) {
      start_css();
      mystatus_t status = MyCORE_STATUS_OK;
      compiled.list = mycss_selectors_parse(mycss_entry_selectors(css_entry), MyENCODING_UTF_8, text.data(),
                                            text.size(), &status);
      if (!compiled.list || status != MyCORE_STATUS_OK ||
          (compiled.list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD)) {
        std::fputs("static selector\n", stderr);
        std::abort();
      }
    }
    return selectors.emplace(std::string(text), compiled).first->second;
  }

  void gather_names() {
    names.emplace();
    Node* root = myhtml_tree_get_document(tree);
    // A docket writes the same class on each of its thousands of cells: a class attribute
    // equal to the one before it adds no name.
    std::optional<std::string_view> last_classes;
    for (Node* n = next_in(root, root); n; n = next_in(n, root)) {
      const NodeNames found = names_of(n);
      if (found.id) names->insert(name_key('#', *found.id));
      if (!found.classes || found.classes == last_classes) continue;
      each_class(*found.classes, [&](std::string_view c) { names->insert(name_key('.', c)); });
      last_classes = found.classes;
    }
  }

  // Whether the first element of `css` needs an id or class the document does not have.
  bool cannot_match(std::string_view css) {
    const std::string_view first = first_compound(css);
    if (css.find(',') != std::string_view::npos) return false;
    if (!names) gather_names();
    for (size_t at = first.find_first_of("#."); at != std::string_view::npos;) {
      const size_t end = std::min(first.find_first_of("#.", at + 1), first.size());
      if (!names->contains(name_key(first[at], first.substr(at + 1, end - at - 1)))) return true;
      at = end < first.size() ? end : std::string_view::npos;
    }
    return false;
  }

  // The walk for an own selector with descendant steps, kept apart from find's one-step walk,
  // which every table cell of a docket goes through.
  [[gnu::noinline]] std::vector<Node*> find_descendants(Node* scope, const Compiled& compiled, bool first_only) const {
    std::vector<Node*> ordered;
    for (Node* n = next_in(scope, scope); n; n = next_in(n, scope)) {
      if (!matches(n, *compiled.own) || !ancestors_match(n, scope, compiled.ancestors)) continue;
      ordered.push_back(n);
      if (first_only) break;
    }
    return ordered;
  }

  // The nodes matching `css` in the subtree of `scope` (scope excluded), in document order.
  std::vector<Node*> find(Node* scope, std::string_view css, bool first_only) {
    const Compiled& compiled = compile(css);
    std::vector<Node*> ordered;
    if (compiled.own) {
      // The names, once gathered for the finder, answer a missing id or class without a walk.
      if (names && compiled.needs_names && cannot_match(css)) return ordered;
      if (!compiled.ancestors.empty()) return find_descendants(scope, compiled, first_only);
      for (Node* n = next_in(scope, scope); n; n = next_in(n, scope)) {
        if (!matches(n, *compiled.own)) continue;
        // Room for a row's cells at the first match, rather than growing one by one.
        if (ordered.empty() && !first_only) ordered.reserve(8);
        ordered.push_back(n);
        if (first_only) break;
      }
      return ordered;
    }
    if (compiled.needs_names && cannot_match(css)) return ordered;
    myhtml_collection_t* collection = nullptr;
    modest_finder_by_selectors_list(finder, scope, compiled.list, &collection);
    if (!collection) return ordered;
    // The finder may list a node twice or out of order (nested matches): the found nodes are
    // marked, and a walk of the subtree gives document order.
    static char mark;
    size_t marked = 0;
    for (size_t i = 0; i < collection->length; ++i) {
      Node* n = collection->list[i];
      if (n == scope || n->data == &mark) continue;
      n->data = &mark;
      ++marked;
    }
    myhtml_collection_destroy(collection);
    if (marked == 1 || first_only) ordered.reserve(1);
    for (Node* n = next_in(scope, scope); n && marked > 0; n = next_in(n, scope)) {
      if (n->data != &mark) continue;
      n->data = nullptr;
      --marked;
      if (ordered.empty() || !first_only) ordered.push_back(n);
    }
    return ordered;
  }

  // Pre-order successor of `n` within the subtree of `scope`, or null.
  static Node* next_in(Node* n, Node* scope) {
    if (n->child) return n->child;
    while (n && n != scope) {
      if (n->next) return n->next;
      n = n->parent;
    }
    return nullptr;
  }
};

namespace {

Node* as_node(void* p) { return static_cast<Node*>(p); }

std::string_view node_text(Node* n) {
  size_t len = 0;
  const char* s = myhtml_node_text(n, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

inline void append_text_below(Node* scope, std::string& out) {
  for (Node* n = DocumentImpl::next_in(scope, scope); n; n = DocumentImpl::next_in(n, scope))
    if (n->tag_id == MyHTML_TAG__TEXT) out.append(node_text(n));
}

bool is_element(Node* n) {
  return n->tag_id != MyHTML_TAG__TEXT && n->tag_id != MyHTML_TAG__COMMENT &&
         n->tag_id != MyHTML_TAG__DOCTYPE;
}

}  // namespace

std::string Element::name() const {
  Node* n = as_node(node_);
  if (n->tag_id == MyHTML_TAG__UNDEF) return {};
  size_t len = 0;
  const char* s = myhtml_tag_name_by_id(n->tree, n->tag_id, &len);
  return s ? std::string(s, len) : std::string();
}

std::optional<std::string> Element::attr(std::string_view key) const {
  myhtml_tree_attr_t* a = myhtml_attribute_by_key(as_node(node_), key.data(), key.size());
  if (!a) return std::nullopt;
  size_t len = 0;
  const char* v = myhtml_attribute_value(a, &len);
  return v ? std::string(v, len) : std::string();
}

bool Element::has_class(std::string_view cls) const {
  auto value = attr("class");
  if (!value) return false;
  bool found = false;
  each_class(*value, [&](std::string_view c) { found = found || uc::ascii_iequal(c, cls); });
  return found;
}

std::string Element::text() const {
  std::string out;
  append_text_below(as_node(node_), out);
  return out;
}

void Element::append_text(std::string& out) const { append_text_below(as_node(node_), out); }

std::vector<Element> Element::select(std::string_view css) const {
  const auto found = doc_->find(as_node(node_), css, false);
  std::vector<Element> out;
  out.reserve(found.size());
  for (Node* n : found) out.push_back(Element(doc_, n));
  return out;
}

std::optional<Element> Element::select_first(std::string_view css) const {
  auto found = doc_->find(as_node(node_), css, true);
  if (found.empty()) return std::nullopt;
  return Element(doc_, found.front());
}

std::vector<Child> Element::children() const {
  std::vector<Child> out;
  for (Node* n = as_node(node_)->child; n; n = n->next) {
    if (n->tag_id == MyHTML_TAG__TEXT)
      out.emplace_back(std::string(node_text(n)));
    else if (is_element(n))
      out.emplace_back(Element(doc_, n));
  }
  return out;
}

std::optional<Element> Element::first_element_child() const {
  for (Node* n = as_node(node_)->child; n; n = n->next)
    if (is_element(n)) return Element(doc_, n);
  return std::nullopt;
}

std::optional<Element> Element::next_element_sibling() const {
  for (Node* n = as_node(node_)->next; n; n = n->next)
    if (is_element(n)) return Element(doc_, n);
  return std::nullopt;
}

Document::Document(std::unique_ptr<DocumentImpl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view utf8) {
  auto impl = std::make_unique<DocumentImpl>();
  impl->myhtml = myhtml_create();
  // Single-thread mode: the library starts no threads of its own.
  if (!impl->myhtml ||
      myhtml_init(impl->myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyCORE_STATUS_OK) {
    throw std::bad_alloc();
  }
  impl->tree = myhtml_tree_create();
  if (!impl->tree || myhtml_tree_init(impl->tree, impl->myhtml) != MyCORE_STATUS_OK) {
    throw std::bad_alloc();
  }
  // The text is decoded already: the explicit encoding keeps a <meta charset> from
  // re-decoding it. A failed parse leaves whatever tree was built so far.
  const std::optional<std::string> bounded = bounded_markup(utf8);
  const std::string_view text = bounded ? std::string_view(*bounded) : utf8;
  static const char kEmpty[] = "";
  const char* data = text.empty() ? kEmpty : text.data();
  myhtml_parse(impl->tree, MyENCODING_UTF_8, data, text.size());
  return Document(std::move(impl));
}

Element Document::root() const {
  return Element(impl_.get(), myhtml_tree_get_document(impl_->tree));
}

}  // namespace dumvel::sync::html
