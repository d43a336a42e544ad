/*
 * Sorts a request target into the status page, the metrics, one document or a bad request.
 * ParseTarget reduces the target to a plain path, checks its characters, then splits it and lets
 * DocumentName decide whether folder and file name belong together. A target that fits none of
 * these comes back with the Kind a new TTarget has.
 */
#include "http/request_target.h"

#include <exception>
#include <vector>

#include "container/range_table.h"
#include "converter/core/document_name.h"

namespace http {
namespace {

// prefix must be in lower case: only text is folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A percent sign is not among them, so escaped paths are not decoded; ParseTarget gives them up.
bool PathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '/';
}

// "1".."999" without leading zeros: a root's place in the list.
bool RootIndex(std::string_view text, std::size_t& index) {
  if (text.empty() || text.size() > 3 || text[0] == '0') return false;
  index = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

// A document of folder named "NNNNNNNN.htm" exactly as the folder would hold it loose.
bool DocumentName(std::string_view folder, std::string_view name, TTarget& out) {
  const std::string text(name);
  const std::string part = converter::NamePart(text);
  // The name rebuilt from its part must equal the given one, so an extension in capitals does not
  // pass.
  if (part.size() != 8 || text != part + ".htm") return false;
  std::uint32_t number = 0;
  try {
    number = converter::ToDocNumber(part);
  } catch (const std::exception&) {
    return false;
  }
  const auto home = converter::FolderOfNumber(number);
  // The path segment has no slash, so one is added to match; a number asked for under another
  // folder than its own is refused.
  if (!home || std::string_view(home->Folder) != std::string(folder) + "/") return false;
  if (!container::FindRange(number)) return false;
  out.Folder = home->Folder;
  out.Number = number;
  return true;
}

}  // namespace

TTarget ParseTarget(std::string_view target) {
  TTarget result;
  // Absolute-form: the authority says nothing here, only the path counts.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (StartsWithNoCase(target, scheme)) {
      const auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target[0] != '/') {
    result.Kind = TTarget::TKind::BadRequest;
    return result;
  }
  if (const auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
  for (char c : target) {
    if (!PathCharacter(c)) return result;
  }
  if (target == "/") {
    result.Kind = TTarget::TKind::StatusPage;
    return result;
  }
  if (target == "/metrics") {
    result.Kind = TTarget::TKind::Metrics;
    return result;
  }
  std::vector<std::string_view> segments;
  // Starts after the leading slash; a trailing slash gives an empty last segment.
  for (std::size_t at = 1;;) {
    const auto slash = target.find('/', at);
    segments.push_back(target.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (segments.size() == 3) {
    // "/2/OTHER/x" names root 2; with two segments Root keeps its initial value.
    if (!RootIndex(segments[0], result.Root)) return result;
    segments.erase(segments.begin());
  }
  if (segments.size() != 2) return result;
  if (DocumentName(segments[0], segments[1], result)) {
    result.Kind = TTarget::TKind::Document;
  } else {
    // No document after all, so a root already read is taken back.
    result.Root = 0;
  }
  return result;
}

}  // namespace http
