/*
 * Lists a folder's matches and settles what becomes of each before any source is read. The names
 * from ListMatches go to PlanFolder, whose results are tied to them by index, so the list must
 * keep its order while the plan is in use.
 */
#include "converter/core/import_plan.h"

#include <exception>

#include "converter/core/document_name.h"
#include "converter/core/import_common.h"
#include "platform/dir_search.h"
#include "platform/error.h"

namespace converter {

// The folders and patterns are the document-name rules' (converter/core/document_name.h);
// the start messages "开始转换普通文本..." and "开始转换公司文本..." in GBK.
const std::vector<TImportFolder>& ImportFolders() {
  static const std::vector<TImportFolder> folders = {
      {DocumentFolders()[0].Folder, DocumentFolders()[0].Pattern,
       "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE..."},
      {DocumentFolders()[1].Folder, DocumentFolders()[1].Pattern,
       "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE..."},
  };
  return folders;
}

std::vector<std::string> ListMatches(const std::string& pattern, int& error) {
  std::vector<std::string> names;
  platform::TDirSearch search;
  std::string name;
  const platform::TSearchStart start = search.First(pattern, name);
  if (!start) {
    // Only an unreadable folder is an error here; any other failed start gives an empty list and
    // kErrNone.
    error = start.Outcome == platform::TSearchStart::Unreadable ? start.Error : platform::kErrNone;
    return names;
  }
  do names.push_back(name);
  while (search.Next(name));
  // A listing that broke off.
  error = search.LastError();
  if (error == platform::kErrPathNotFound || error == platform::kErrFileNotFound) error = platform::kErrNone;
  return names;
}

std::string UnreadableFolderMessage(const std::string& dir, int err) {
  return WithReason(Shown(dir) + ": the folder cannot be read, its documents wait", err);
}

TFolderPlan PlanFolder(const std::string& dir, const std::vector<std::string>& names) {
  std::map<std::string, std::size_t> lastOf;
  // A later index overwrites an earlier one: with 10000007.htm at 0 and 10000007.old.htm at 1 the
  // entry is 1, so match 0 becomes a Duplicate and match 1 is stored.
  for (std::size_t i = 0; i < names.size(); ++i) lastOf[NamePart(names[i])] = i;
  TFolderPlan plan;
  plan.Matches.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    TMatchPlan& match = plan.Matches[i];
    const std::string part = NamePart(names[i]);
    // The match keeps its default fate, BadName.
    if (part.size() != 8) continue;
    try {
      match.DocNumber = ToDocNumber(part);
    } catch (const std::exception& e) {
      match.Fate = TFate::Invalid;
      // The conversion's text names the name part only: the path says where it lies.
      match.Error = std::string(e.what()) + " (" + dir + names[i] + ")";
      continue;
    }
    match.Row = container::FindRange(match.DocNumber);
    match.StoredInstead = lastOf[part];
    // The range is tested first, so files that share a number outside every range are all
    // OutOfRange and none is a Duplicate.
    match.Fate = !match.Row ? TFate::OutOfRange : match.StoredInstead != i ? TFate::Duplicate : TFate::Store;
    if (match.Fate == TFate::Store) plan.Reads.emplace_back(i, dir + names[i]);
  }
  return plan;
}

}  // namespace converter
