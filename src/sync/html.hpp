#pragma once
// One HTML layer for the court-page parsers: an HTML5 element tree with CSS selection
// in document order. The parser library stays behind this header.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dumvel::sync::html {

struct DocumentImpl;
class Element;

// A direct child of an element: a text node's text, or an element. Comments are left out.
using Child = std::variant<std::string, Element>;

// A handle on one node of a Document; valid while that Document lives.
class Element {
 public:
  // Lower-case tag name ("" for the document node).
  std::string name() const;
  // Attribute value as parsed (character references decoded), or none.
  std::optional<std::string> attr(std::string_view key) const;
  // Whether the class attribute lists `cls`, ignoring ASCII case.
  bool has_class(std::string_view cls) const;
  // Every text node below, concatenated in document order with nothing between them.
  std::string text() const;
  // Appends what text() answers to `out`: a reader of many cells reuses one buffer.
  void append_text(std::string& out) const;
  // Elements below this one (never itself) matching `css`, in document order, each once.
  // Selector texts are constants of the code: one that does not compile ends the process.
  std::vector<Element> select(std::string_view css) const;
  std::optional<Element> select_first(std::string_view css) const;
  std::vector<Child> children() const;
  // The first element child and the next element sibling: a walk over the element children
  // alone, which copies no text and builds no list.
  std::optional<Element> first_element_child() const;
  std::optional<Element> next_element_sibling() const;

  bool operator==(const Element& other) const { return node_ == other.node_; }

 private:
  friend struct DocumentImpl;
  friend class Document;
  Element(DocumentImpl* doc, void* node) : doc_(doc), node_(node) {}
  DocumentImpl* doc_;
  void* node_;
};

class Document {
 public:
  // Parses text that is already UTF-8 under the HTML5 rules; never fails on content. Nesting
  // and attributes past the bounds of sync/html_bound.hpp are left out first.
  static Document parse(std::string_view utf8);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Element root() const;
  std::vector<Element> select(std::string_view css) const { return root().select(css); }
  std::optional<Element> select_first(std::string_view css) const {
    return root().select_first(css);
  }

 private:
  explicit Document(std::unique_ptr<DocumentImpl> impl);
  std::unique_ptr<DocumentImpl> impl_;
};

}  // namespace dumvel::sync::html
