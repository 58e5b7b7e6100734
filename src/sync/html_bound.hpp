#pragma once
// A bound on what a page's markup can cost the HTML5 tree builder. The builder's scope checks
// walk its stack of open elements, and its attribute check compares each attribute with the
// ones before it: a page nested 100,000 deep, or a tag with 100,000 attributes, costs minutes.
// Court pages come from the network and from files the user picked, so the bound is applied
// before every parse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dumvel::sync::html {

// Real court pages nest a few dozen levels and carry a handful of attributes per tag.
inline constexpr std::size_t kMaxNesting = 256;
inline constexpr std::size_t kMaxAttributes = 256;

// The markup with every start tag left out that would open an element past kMaxNesting
// levels (and the end tags that would close those), and every attribute of a tag past
// kMaxAttributes; the text between tags stays. None when the page is within both bounds
// (then nothing is copied). The open elements are followed with the tree builder's own
// closing rules, erring towards counting too deep, so the parsed tree never nests much
// deeper than the bound whatever the shape of the page.
std::optional<std::string> bounded_markup(std::string_view page);

}  // namespace dumvel::sync::html
