// "/" of `karbex http`: how each root's folders and data files stand, for a person in a
// browser. One self-contained page: inline CSS, the block maps as inline SVG, no script.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "container/block_map.h"
#include "container/format.h"
#include "http/site_status.h"
#include "http/status.h"
#include "http/status_format.h"

namespace http {
namespace {

using container::TBlockState;

// Pixels of a cell in the map, gap included, as `karbex map --png` draws them.
constexpr int kCellPixels = 8;

// Goes into the page as it stands. The words of StateClass select the .file and .badge rules, so a
// class renamed here must be renamed there. Sound has no rule of its own and keeps the green of
// the plain .badge.
constexpr const char* kStyle = R"(
:root{color-scheme:light;--ink:#1d232a;--muted:#5d6873;--line:#d5dbe1;--card:#fff;--bg:#f3f5f7;--bad:#b3261e;--warn:#9a5b00}
*{box-sizing:border-box}
body{margin:0;padding:24px 32px 48px;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif;color:var(--ink);background:var(--bg)}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:18px;margin:28px 0 10px;padding-bottom:6px;border-bottom:2px solid var(--line)}
h3{font-size:15px;margin:0 0 8px}
h4{font-size:14px;margin:0 0 4px;display:flex;gap:8px;align-items:center}
code{font:13px ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;background:#e9edf1;padding:1px 4px;border-radius:3px;overflow-wrap:anywhere}
.meta,.muted{color:var(--muted)}
.legend{display:flex;flex-wrap:wrap;gap:6px 18px;margin:12px 0 4px;padding:10px 14px;background:var(--card);border:1px solid var(--line);border-radius:6px}
.legend span{display:inline-flex;align-items:center;gap:6px}
.sw{display:inline-block;width:12px;height:12px;border-radius:2px;vertical-align:-1px;flex:none}
.folder{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:14px 18px;margin:0 0 16px}
.folder .kind{font-weight:normal;color:var(--muted)}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;margin:0 0 12px}
dl.facts dt{color:var(--muted)}
dl.facts dd{margin:0}
.files{display:grid;grid-template-columns:repeat(auto-fill,minmax(540px,1fr));gap:12px}
.file{border:1px solid var(--line);border-radius:6px;padding:10px 12px;background:#fbfcfd}
.file.damaged,.file.unreadable{border-color:var(--bad);background:#fff6f5}
.file.worn{border-color:#e2b36b}
.badge{font-size:12px;font-weight:600;padding:1px 8px;border-radius:10px;background:#e3f1e6;color:#1e6b34}
.badge.worn{background:#fdf0d9;color:var(--warn)}
.badge.damaged,.badge.unreadable{background:#fbe0de;color:var(--bad)}
.figures{margin:0 0 6px}
.counts{display:flex;flex-wrap:wrap;gap:2px 14px;margin:0 0 8px;font-variant-numeric:tabular-nums}
.counts span{display:inline-flex;align-items:center;gap:5px}
svg.map{display:block;max-width:100%;height:auto;background:#fff}
.note{font-size:12px;color:var(--muted);margin:4px 0 0}
ul.findings{margin:8px 0 0;padding-left:18px}
ul.findings li.danger{color:var(--bad)}
.bad{color:var(--bad)}
.warn{color:var(--warn)}
)";

// The mask leaves at most six hex digits, so "#", the digits and the terminating zero fill the
// eight bytes exactly. With a higher byte set and no mask, snprintf would cut off the last digits.
std::string Colour(TBlockState state) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06" PRIX32, container::BlockLook(state).Colour & 0xFFFFFFu);
  return text;
}

std::string Swatch(TBlockState state) { return "<i class=\"sw\" style=\"background:" + Colour(state) + "\"></i>"; }

// The order of the legend, of the counts and of the map's paths. A state left out here would
// vanish from all three, although BlockMapSvg still collects its runs.
constexpr TBlockState kStates[] = {TBlockState::Free, TBlockState::Header, TBlockState::Used, TBlockState::Leaked,
                                   TBlockState::Damaged};

// The words a person reads on the badge. They may change freely, unlike those of StateClass. The
// return after the switch is reached only by a value outside the enum.
const char* StateWord(TDataFileState state) {
  switch (state) {
    case TDataFileState::Missing:
      return "not there";
    case TDataFileState::Unreadable:
      return "unreadable";
    case TDataFileState::Damaged:
      return "damaged";
    case TDataFileState::Worn:
      return "to mend";
    case TDataFileState::Sound:
      return "sound";
  }
  return "";
}

// CSS class names, used for both the file's card and its badge; they have to match the selectors
// in kStyle.
const char* StateClass(TDataFileState state) {
  switch (state) {
    case TDataFileState::Missing:
      return "missing";
    case TDataFileState::Unreadable:
      return "unreadable";
    case TDataFileState::Damaged:
      return "damaged";
    case TDataFileState::Worn:
      return "worn";
    case TDataFileState::Sound:
      return "sound";
  }
  return "";
}

// The cells as SVG: one path per state, each row's runs of one state as one rectangle,
// and a pattern of white lines over all for the gap between cells, so that the size of
// the page grows with the runs, not with the cells.
std::string BlockMapSvg(const TDataFileStatus& file, std::uint32_t width, int serial) {
  const auto& cells = file.Cells;
  // Cells is empty when the reading was made without block maps, and a width of 0 would divide by
  // zero below.
  if (cells.empty() || width == 0) return {};
  const std::size_t columns = std::min<std::size_t>(width, cells.size());
  // Rounded up, so a last row that is only partly filled counts: 130 cells at width 64 make (130 +
  // 63) / 64 = 3 rows. Fewer cells than one row narrow the picture instead: 10 cells give 10
  // columns, 80 pixels.
  const std::size_t rows = (cells.size() + width - 1) / width;
  const std::size_t w = columns * kCellPixels, h = rows * kCellPixels;
  std::string paths[container::kBlockStateCount];
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t first = row * width;
    const std::size_t end = std::min(first + width, cells.size());
    // A run ends at the end of its row even if the next row goes on in the same state, since each
    // run is drawn as one rectangle.
    for (std::size_t i = first; i < end;) {
      std::size_t j = i + 1;
      while (j < end && cells[j] == cells[i]) ++j;
      // Cells 3 to 5 of the second row become "M24 8h24v8h-24z": start at x 24, y 8, go 24 right,
      // 8 down, 24 back, and close. The 8 in "v8", like the sizes in the pattern below, is
      // kCellPixels written out, so they must change together.
      paths[static_cast<std::size_t>(cells[i])] +=
          "M" + std::to_string((i - first) * kCellPixels) + " " + std::to_string(row * kCellPixels) + "h" +
          std::to_string((j - i) * kCellPixels) + "v8h-" + std::to_string((j - i) * kCellPixels) + "z";
      i = j;
    }
  }
  // url(#...) finds the pattern by its id in the whole HTML document, so each map on the page
  // needs a serial of its own.
  const std::string id = "gap" + std::to_string(serial);
  std::string svg = "<svg class=\"map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) +
                    "\" height=\"" + std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " +
                    std::to_string(h) + "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"block map of " +
                    Html(file.Name) + "\">";
  // Each 8 by 8 tile has its last column and last row white, which leaves 7 by 7 pixels of the
  // cell's colour visible.
  svg += "<defs><pattern id=\"" + id +
         "\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\"><path d=\"M7 0h1v8h-1zM0 7h8v1h-8z\" "
         "fill=\"#fff\"/></pattern></defs>";
  for (TBlockState state : kStates) {
    const auto& d = paths[static_cast<std::size_t>(state)];
    if (!d.empty()) svg += "<path fill=\"" + Colour(state) + "\" d=\"" + d + "\"/>";
  }
  // Has to come after the paths: SVG paints later elements over earlier ones, and the gaps must
  // lie on top of the colours.
  svg += "<rect width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" fill=\"url(#" + id + ")\"/>";
  svg += "</svg>";
  return svg;
}

// Appends one card to out. The file's state chooses its look and whether there are figures to
// show; now is the moment that ages are counted back from, and serial makes the map's pattern id
// unique. RenderFolder does not pass missing files here.
void RenderDataFile(std::string& out, const TDataFileStatus& file, const TStatusOptions& options, std::int64_t now,
                    int serial) {
  out += "<article class=\"file " + std::string(StateClass(file.State)) + "\"><h4><code>" + Html(file.Name) +
         "</code><span class=\"badge " + StateClass(file.State) + "\">" + StateWord(file.State) + "</span></h4>";
  // An unreadable file was not examined, so its document and block counts are mere defaults. The
  // card shows the reason instead, closes its own article and returns.
  if (file.State == TDataFileState::Unreadable) {
    out += "<p class=\"bad\">" + Html(file.Reason) + "</p>";
    // Both stay 0 when the file's stamp could not be read either; the line is then left out rather
    // than showing "0 bytes".
    if (file.Bytes > 0 || file.ModifiedNs != 0) {
      out += "<p class=\"figures muted\">" + ByteSize(file.Bytes) +
             (file.ModifiedNs != 0 ? " · last written " + TimeAndAge(file.ModifiedNs, now) : std::string()) + "</p>";
    }
    out += "</article>";
    return;
  }
  // The base number goes through to_string, not Count, so that it reads without commas, as
  // document numbers do in file names. A file that holds no document yet also comes this way, as
  // sound, with 0 blocks and base number 0.
  out += "<p class=\"figures\"><b>" + Count(file.Documents) + "</b> documents of " + Count(container::kMaxSlot + 1) +
         " slots · " + ByteSize(file.Bytes) + " · " + Count(file.Blocks) + " blocks · base number " +
         std::to_string(file.BaseNumber) + " · last written " + TimeAndAge(file.ModifiedNs, now) + "</p>";
  out += "<div class=\"counts\">";
  // These counts are taken over single blocks, not over cells, so they stay exact when a cell
  // stands for several blocks. Meaning is put in without Html, so it must hold no markup
  // characters.
  for (TBlockState state : kStates) {
    out += "<span>" + Swatch(state) + container::BlockLook(state).Meaning + ": <b>" + Count(file.BlocksIn(state)) +
           "</b></span>";
  }
  out += "</div>";
  out += BlockMapSvg(file, options.MapWidth, serial);
  if (!file.Cells.empty()) {
    out += "<p class=\"note\">" + std::to_string(options.MapWidth) + " cells a row, " +
           (file.Group == 1 ? std::string("one block a cell")
                            : std::to_string(file.Group) + " blocks a cell: a cell shows the worst of its blocks") +
           ".</p>";
  }
  if (!file.Findings.empty()) {
    out += "<ul class=\"findings\">";
    // Each finding is coloured by its own flag, so a damaged file can list benign findings beside
    // the dangerous ones. The note after the list goes by the state of the whole file.
    for (const auto& finding : file.Findings) {
      out += std::string("<li") + (finding.Dangerous ? " class=\"danger\"" : "") + ">" + Html(finding.Text) + "</li>";
    }
    out += "</ul>";
    out += file.State == TDataFileState::Damaged
               ? "<p class=\"note bad\">Stores refuse this file until <code>karbex repair</code> mends it.</p>"
               : "<p class=\"note\">What a crash may leave; the next import mends it.</p>";
  }
  out += "</article>";
}

// Appends one folder: its facts, a card for each data file that is there, then the names of those
// that are not. serial is taken by reference, so the numbering runs on over the folders and roots
// of the page.
void RenderFolder(std::string& out, const TFolderStatus& folder, const TStatusOptions& options, std::int64_t now,
                  int& serial) {
  // Compared with the exact spelling that ReadSiteStatus puts into Folder, slash included; any
  // other folder is labelled as company texts.
  const bool plain = folder.Folder == "OTHER/";
  out += "<div class=\"folder\"><h3><code>" + Html(folder.Path) + "</code> <span class=\"kind\">" +
         (plain ? "plain texts" : "company texts") + ", " + Html(folder.Pattern) + "</span></h3>";
  if (folder.State == TFolderState::Missing) {
    out += "<p class=\"muted\">The folder is not there.</p></div>";
    return;
  }
  // No return here: the data files are read even when the listing fails, and matches found before
  // it broke off are still worth showing.
  if (folder.State == TFolderState::Unreadable) out += "<p class=\"bad\">" + Html(folder.Reason) + "</p>";

  out += "<dl class=\"facts\"><dt>Loose documents</dt><dd>";
  // A listing that breaks off midway has at least one match, so 0 here means that it failed at the
  // start. "none" would then claim something nobody could see.
  if (folder.State == TFolderState::Unreadable && folder.Loose == 0) {
    out += "unknown: the folder cannot be listed";
  } else if (folder.Loose == 0) {
    out += "none";
  } else {
    out += "<b>" + Count(folder.Loose) + "</b>: " + Count(folder.LooseWaiting) + " waiting for the next import";
    // LooseWaiting counts distinct numbers among the matches, so it is never above Loose and the
    // subtraction cannot wrap. With 12 matches and 9 waiting, the page says that the import leaves
    // 3.
    if (folder.Loose > folder.LooseWaiting) {
      out += ", " + Count(folder.Loose - folder.LooseWaiting) +
             " it leaves (no eight-digit name, a number outside every range, or a second file of one number)";
    }
    out += ". First by name: ";
    for (std::size_t i = 0; i < folder.LooseSample.size(); ++i)
      out += (i > 0 ? ", <code>" : "<code>") + Html(folder.LooseSample[i]) + "</code>";
    // The sample is shorter than the count when the folder has more matches than SampleNames: with
    // 8 matches and the default of 5, five names and the ellipsis appear.
    if (folder.Loose > folder.LooseSample.size()) out += ", …";
  }
  out += "</dd><dt>Last run, as the files show it</dt><dd>";
  // No run is recorded as such: the time is the newest last write among the folder's data files,
  // and LastWritten names that file.
  if (folder.LastWriteNs != 0) {
    out += "a data file last written " + TimeAndAge(folder.LastWriteNs, now) + " (<code>" + Html(folder.LastWritten) +
           "</code>); ";
  } else {
    out += "no data file written yet; ";
  }
  // Stored adds up examined data files only, so the documents of an unreadable one are not in this
  // number. Loose counts every match, including those an import leaves.
  out += Count(folder.Stored) + " documents stored, " + Count(folder.Loose) + " loose files left";
  if (folder.ModifiedNs != 0) out += "; the folder last changed " + TimeAndAge(folder.ModifiedNs, now);
  out += ".</dd></dl>";

  // Missing files get no card; their names are gathered here and go into one line below the grid,
  // in table order.
  std::vector<std::string> missing;
  out += "<div class=\"files\">";
  for (const auto& file : folder.DataFiles) {
    if (file.State == TDataFileState::Missing) {
      missing.push_back(file.Name);
      continue;
    }
    RenderDataFile(out, file, options, now, serial++);
  }
  out += "</div>";
  if (!missing.empty()) {
    out += "<p class=\"muted\">Not there yet (made by the first store into their range): ";
    for (std::size_t i = 0; i < missing.size(); ++i) out += (i > 0 ? ", " : "") + Html(missing[i]);
    out += ".</p>";
  }
  out += "</div>";
}

}  // namespace

// Draws a reading that is already made and touches no file itself. Ages are counted from ReadAtNs,
// not from the clock, so the same reading gives the same page each time. The options should be
// those the site was read with: MapWidth shaped the grouping of the cells and here breaks them
// into rows.
std::string RenderStatusPage(const TSiteStatus& site, const TStatusOptions& options) {
  const std::int64_t now = site.ReadAtNs;
  std::string out;
  out.reserve(64 * 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Karbex site status</title><style>";
  // Not passed through Html: a browser does not decode entities inside a style element, so escaped
  // quotes would break the font names.
  out += kStyle;
  out += "</style></head><body><h1>Karbex site status</h1><p class=\"meta\">Read " + TimeText(site.ReadAtNs) + " in " +
         Milliseconds(site.ReadTime) + " · " + Count(site.Roots.size()) +
         (site.Roots.size() == 1 ? " root" : " roots") + " · reload the page to read again</p>";
  out += "<div class=\"legend\" aria-label=\"legend of the block maps\">";
  for (TBlockState state : kStates) {
    const auto& look = container::BlockLook(state);
    // The glyph is a single character, made into a string for Html, so that one such as "<" would
    // still show as text.
    out += "<span>" + Swatch(state) + "<b>" + Html(std::string(1, look.Glyph)) + "</b> " + look.Meaning + "</span>";
  }
  out += "</div>";
  if (site.Roots.empty())
    out += "<p class=\"warn\">No roots are configured ([VIRTUAL_PATH_1] Paths in Corvix.Ini).</p>";
  // One counter for the whole page, as the pattern ids must differ between roots too.
  int serial = 0;
  for (const auto& root : site.Roots) {
    out += "<section class=\"root\"><h2>Root <code>" + Html(root.Root) + "</code></h2>";
    // The folders are still rendered below, each saying that it is not there. The hint about the
    // slash matters because paths are joined as they stand: a root "/srv/site" would be searched
    // for "/srv/siteOTHER/".
    if (!root.Found) {
      out +=
          "<p class=\"warn\">Neither <code>OTHER/</code> nor <code>ltd/</code> is there: an import counts this root "
          "as missing (a root ends with <code>/</code>).</p>";
    }
    for (const auto& folder : root.Folders) RenderFolder(out, folder, options, now, serial);
    out += "</section>";
  }
  out += "</body></html>\n";
  return out;
}

// Reads the site afresh on each call and hands the same options to the reading and the drawing, so
// the row width of the maps fits their cells.
std::string RenderStatusPage(const std::vector<std::string>& roots) {
  const TStatusOptions options;
  return RenderStatusPage(ReadSiteStatus(roots, options), options);
}

}  // namespace http
