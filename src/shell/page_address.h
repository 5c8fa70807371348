#pragma once
// The addresses of the embedded page. Every file of the page is served from
// one origin, nimbrel://localhost; of those files, only the page itself (its
// HTML document) is ever shown in the view: its script, stylesheet and icon
// are loaded by it and never become the document. Pure functions.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

inline constexpr std::string_view kPageScheme = "nimbrel";
inline constexpr std::string_view kPageOrigin = "nimbrel://localhost";
// The paths of the page itself: "/" is served as "/index.html".
inline constexpr std::array<std::string_view, 2> kPageDocumentPaths = {"/", "/index.html"};

// Whether uri names a file of the page's origin, which the view may load
// (whether such a file exists is the page table's business).
bool is_page_file_address(std::string_view uri);

// Whether uri is the page itself: nimbrel://localhost/ or
// nimbrel://localhost/index.html, with any query or fragment.
bool is_page_document_address(std::string_view uri);

// The same addresses as WebKit's URL patterns, for a user script that must
// run in the page's document and in no other.
std::vector<std::string> page_document_patterns();

}  // namespace nimbrel
