// "/metrics" of `karbex http`: the site's folders and data files and the server's
// requests in the Prometheus text format, version 0.0.4.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "http/site_status.h"
#include "http/status.h"
#include "http/status_format.h"

namespace http {
namespace {

using container::TBlockState;

// One metric family: its HELP and TYPE lines and its samples, kept together as the
// format asks.
class TFamily {
public:
  // Writes the HELP and TYPE lines at once, so a family that gets no sample still appears on the
  // page. They carry the bare name, also for a histogram whose samples have suffixes.
  TFamily(std::string name, const char* type, const char* help) : FName(std::move(name)) {
    FText = "# HELP " + FName + " " + help + "\n# TYPE " + FName + " " + type + "\n";
  }
  // labels: name="value" pairs, values already escaped.
  void Add(const std::string& labels, double value, const std::string& suffix = "") {
    // The suffix goes between the family's name and the labels, as in name_bucket{le=...}; empty
    // labels leave the braces out altogether.
    FText += FName + suffix;
    if (!labels.empty()) FText += "{" + labels + "}";
    FText += " " + SampleValue(value) + "\n";
  }
  const std::string& Text() const { return FText; }

private:
  std::string FName;
  std::string FText;
};

// The value passes through LabelValue here, which is what lets Add paste its labels in unchanged;
// name is written as it is, so it must be a valid label name.
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

double Seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// Fills the families side by side in one walk over the roots, because a folder or data file gives
// samples to several of them, and joins their texts only at the end. Writing samples straight to
// the output would scatter a family's lines.
std::string RenderMetrics(const TSiteStatus& site, const TRequestStatsSnapshot& requests) {
  TFamily stored("karbex_documents_stored", "gauge", "Documents stored in the data files of a folder.");
  TFamily loose("karbex_documents_loose", "gauge",
                "Loose documents in a folder (matches of its pattern): waiting for an import, or left by one.");
  TFamily waiting("karbex_documents_waiting", "gauge",
                  "Of the loose documents, those the next import stores (eight-digit number in a range).");
  TFamily folderUp("karbex_folder_readable", "gauge", "1 when the folder is there and can be listed, else 0.");
  TFamily fileDocuments("karbex_data_file_documents", "gauge", "Documents stored in a data file.");
  TFamily fileBytes("karbex_data_file_bytes", "gauge", "Length of a data file in bytes.");
  TFamily blocksUsed("karbex_data_file_blocks_used", "gauge",
                     "Blocks of a data file in sound documents' chains (the header's block not counted).");
  TFamily blocksFree("karbex_data_file_blocks_free", "gauge", "Blocks of a data file's area marked free.");
  TFamily blocksLeaked("karbex_data_file_blocks_leaked", "gauge",
                       "Blocks marked used but in no document (left by a crash; the next import reclaims them).");
  TFamily blocksDamaged("karbex_data_file_blocks_damaged", "gauge",
                        "Blocks in a broken chain, or in a document but marked free.");
  TFamily fileDamaged("karbex_data_file_damaged", "gauge",
                      "1 when a data file cannot be read or has a finding that makes stores refuse it, else 0.");
  TFamily fileWritten("karbex_data_file_last_write_seconds", "gauge",
                      "When a data file was last written, in seconds since 1970.");
  for (const auto& root : site.Roots) {
    for (const auto& folder : root.Folders) {
      // Without the root, equal folder names under two roots would give duplicate series.
      const std::string folderLabels = Label("root", root.Root) + "," + Label("folder", folder.Folder);
      const bool listed = folder.State == TFolderState::Listed;
      // Comes before the skip below, so that a missing folder still reports 0 instead of vanishing
      // from the page.
      folderUp.Add(folderLabels, listed ? 1 : 0);
      if (folder.State == TFolderState::Missing) continue;
      stored.Add(folderLabels, static_cast<double>(folder.Stored));
      // A listing that failed knows nothing of the loose files: no sample rather than a 0.
      if (listed || folder.Loose > 0) {
        loose.Add(folderLabels, static_cast<double>(folder.Loose));
        waiting.Add(folderLabels, static_cast<double>(folder.LooseWaiting));
      }
      for (const auto& file : folder.DataFiles) {
        if (!file.Present()) continue;
        const std::string fileLabels = Label("root", root.Root) + "," + Label("file", folder.Folder + file.Name);
        fileBytes.Add(fileLabels, static_cast<double>(file.Bytes));
        // Only a file that was examined and is not Damaged gets 0; one that was not examined
        // counts as damaged too.
        fileDamaged.Add(fileLabels, file.Examined() && file.State != TDataFileState::Damaged ? 0 : 1);
        // A time of 0 gives no sample, since it would read as a write in 1970.
        if (file.ModifiedNs != 0) fileWritten.Add(fileLabels, Seconds(file.ModifiedNs));
        // A file that is present but not examined stops here, with its length, the damaged flag at
        // 1 and, if known, its write time; the counts below would have nothing behind them.
        if (!file.Examined()) continue;
        fileDocuments.Add(fileLabels, static_cast<double>(file.Documents));
        blocksUsed.Add(fileLabels, static_cast<double>(file.BlocksIn(TBlockState::Used)));
        blocksFree.Add(fileLabels, static_cast<double>(file.BlocksIn(TBlockState::Free)));
        blocksLeaked.Add(fileLabels, static_cast<double>(file.BlocksIn(TBlockState::Leaked)));
        blocksDamaged.Add(fileLabels, static_cast<double>(file.BlocksIn(TBlockState::Damaged)));
      }
    }
  }
  TFamily readTime("karbex_status_read_seconds", "gauge",
                   "How long reading the folders and data files for this page took.");
  readTime.Add("", std::chrono::duration<double>(site.ReadTime).count());

  TFamily requestsTotal("karbex_http_requests_total", "counter", "Requests answered, by status code.");
  // Snapshot leaves out codes with no requests, so a code's series begins with its first response.
  for (const auto& [code, count] : requests.RequestsByStatus)
    requestsTotal.Add(Label("code", std::to_string(code)), static_cast<double>(count));

  TFamily latency("karbex_http_read_seconds", "histogram",
                  "Time a document read took, from the request's parse to the body in memory.");
  const std::size_t buckets = std::min(requests.LatencyBounds.size(), requests.LatencyBuckets.size());
  bool infinite = false;
  for (std::size_t i = 0; i < buckets; ++i) {
    const double bound = requests.LatencyBounds[i];
    // Remembers whether the bounds bring their own +Inf, which must not be written a second time
    // below. The bounds of TRequestStats end at 1.0, so there the extra bucket is added.
    infinite = infinite || (std::isinf(bound) && bound > 0);
    latency.Add(Label("le", SampleValue(bound)), static_cast<double>(requests.LatencyBuckets[i]), "_bucket");
  }
  // The +Inf bucket holds every read; the format wants it even when the bounds stop short.
  if (!infinite) latency.Add("le=\"+Inf\"", static_cast<double>(requests.LatencyCount), "_bucket");
  // With a snapshot from TRequestStats the count equals the +Inf bucket written above.
  latency.Add("", requests.LatencySum, "_sum");
  latency.Add("", static_cast<double>(requests.LatencyCount), "_count");

  std::string out;
  // The order here is the order on the page; a family left out of this list would be filled but
  // never shown.
  for (const TFamily* family :
       {&stored, &loose, &waiting, &folderUp, &fileDocuments, &fileBytes, &blocksUsed, &blocksFree, &blocksLeaked,
        &blocksDamaged, &fileDamaged, &fileWritten, &readTime, &requestsTotal, &latency}) {
    out += family->Text();
  }
  return out;
}

// Calls ReadSiteStatus each time, with the parts the metrics do not use switched off, and passes
// the result to the overload above.
std::string RenderMetrics(const std::vector<std::string>& roots, const TRequestStatsSnapshot& requests) {
  TStatusOptions options;
  options.BlockMaps = false;  // counts only: no cells to group
  options.SampleNames = 0;
  return RenderMetrics(ReadSiteStatus(roots, options), requests);
}

}  // namespace http
