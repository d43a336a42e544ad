#pragma once
// What a request's target names: the status page, the metrics, a document of one of the
// two folders (in the first root that holds it, or in root n for /<n>/...), or nothing.
// A path reaches the site only as a folder and a number checked against the
// import's document-name rules and the range table: no text of it is ever joined to a
// root, so no path of a request can name a data file, Corvix.Ini or anything outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct TTarget {
  enum class TKind { StatusPage, Metrics, Document, NotFound, BadRequest };
  TKind Kind = TKind::NotFound;
  std::size_t Root = 0;      // Document: 1-based root named by /<n>/; 0: the first that holds it
  std::string Folder;        // Document: "OTHER/" or "ltd/", as the import names it
  std::uint32_t Number = 0;  // Document: its number, in a range of the range table
};

// origin-form "/OTHER/10000001.htm" (a query after '?' is ignored) or absolute-form
// "http://host/OTHER/10000001.htm". Only letters, digits, '.', '-', '_' and '/' may
// appear in a path: nothing is percent-decoded, so "%2e%2e", "%2f", "%00" and '\' never
// name anything (NotFound). A target that is neither form is a BadRequest.
TTarget ParseTarget(std::string_view target);

}  // namespace http
