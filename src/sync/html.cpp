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

struct DocumentImpl {
  myhtml_t* myhtml = nullptr;
  myhtml_tree_t* tree = nullptr;
  mycss_t* css = nullptr;
  mycss_entry_t* css_entry = nullptr;
  modest_finder_t* finder = nullptr;
  // Each selector text is compiled once per document.
  std::unordered_map<std::string, mycss_selectors_list_t*> selectors;

  DocumentImpl() = default;
  DocumentImpl(const DocumentImpl&) = delete;
  DocumentImpl& operator=(const DocumentImpl&) = delete;

  ~DocumentImpl() {
    if (css_entry) {
      for (auto& [text, list] : selectors)
        mycss_selectors_list_destroy(mycss_entry_selectors(css_entry), list, true);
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

  mycss_selectors_list_t* compile(std::string_view text) {
    start_css();
    std::string key(text);
    if (auto it = selectors.find(key); it != selectors.end()) return it->second;
    mystatus_t status = MyCORE_STATUS_OK;
    mycss_selectors_list_t* list = mycss_selectors_parse(
        mycss_entry_selectors(css_entry), MyENCODING_UTF_8, key.data(), key.size(), &status);
    if (!list || status != MyCORE_STATUS_OK || (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD)) {
      std::fputs("static selector\n", stderr);
      std::abort();
    }
    selectors.emplace(std::move(key), list);
    return list;
  }

  // The nodes matching `css` in the subtree of `scope` (scope excluded), in document order.
  std::vector<Node*> find(Node* scope, std::string_view css, bool first_only) {
    mycss_selectors_list_t* list = compile(css);
    myhtml_collection_t* collection = nullptr;
    modest_finder_by_selectors_list(finder, scope, list, &collection);
    std::unordered_set<Node*> found;
    if (collection) {
      for (size_t i = 0; i < collection->length; ++i) found.insert(collection->list[i]);
      myhtml_collection_destroy(collection);
    }
    found.erase(scope);
    std::vector<Node*> ordered;
    if (found.empty()) return ordered;
    // The finder may list a node twice or out of order (nested matches); a walk of the
    // subtree gives document order.
    for (Node* n = next_in(scope, scope); n; n = next_in(n, scope)) {
      if (found.contains(n)) {
        ordered.push_back(n);
        if (first_only || ordered.size() == found.size()) break;
      }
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
  std::string_view rest = *value;
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && uc::is_ascii_space(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !uc::is_ascii_space(rest[end])) ++end;
    if (end > start && uc::ascii_iequal(rest.substr(start, end - start), cls)) return true;
    rest.remove_prefix(end);
  }
  return false;
}

std::string Element::text() const {
  Node* scope = as_node(node_);
  std::string out;
  for (Node* n = DocumentImpl::next_in(scope, scope); n; n = DocumentImpl::next_in(n, scope))
    if (n->tag_id == MyHTML_TAG__TEXT) out.append(node_text(n));
  return out;
}

std::vector<Element> Element::select(std::string_view css) const {
  std::vector<Element> out;
  for (Node* n : doc_->find(as_node(node_), css, false)) out.push_back(Element(doc_, n));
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
