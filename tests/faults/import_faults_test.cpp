// An I/O error at every write and sync position of an import run over a small site, and
// a power cut at every mutating call of a run. After either, and after the "reboot"
// that follows (the child runs with the power-cut model and loses power at its end),
// every document is loose or stored whole with its exact bytes, the data files show at
// most the accepted leak, and one clean run then stores everything that is loose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "converter/core/import_runner.h"
#include "fault_site.h"
#include "platform/fault_injection.h"
#include "site_fixture.h"

namespace {

namespace faults = platform::faults;
using faultsite::TDoc;

// "开始转换普通文本..." and "开始转换公司文本..." in GBK: the folders' start lines.
const std::string kPlainStart = "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xC6\xD5\xCD\xA8\xCE\xC4\xB1\xBE...";
const std::string kFirmStart = "\xBF\xAA\xCA\xBC\xD7\xAA\xBB\xBB\xB9\xAB\xCB\xBE\xCE\xC4\xB1\xBE...";

// Sends the run's log lines to the parent as "log:<text>".
class TForwardingReporter : public converter::TRunReporter {
public:
  explicit TForwardingReporter(const faultsite::TReport& report) : FReport(report) {}
  void Log(const std::string& text) override { FReport("log:" + text); }
  void Step() override {}
  void ResetProgress() override {}

private:
  const faultsite::TReport& FReport;
};

// What a data file opened again after a failed write says it mended: a note, no failure.
bool IsMendLine(const std::string& text) {
  for (const char* mend : {": cut the file from ", ": reclaimed ", ": cleared the unused last directory entry"}) {
    if (text.find(mend) != std::string::npos) return true;
  }
  return false;
}

// The log lines that are neither a folder's start, the closing lines nor a mend.
std::vector<std::string> FailureLines(const std::vector<std::string>& lines) {
  std::vector<std::string> failures;
  for (const auto& line : lines) {
    if (line.rfind("log:", 0) != 0) continue;
    const std::string text = line.substr(4);
    if (text != kPlainStart && text != kFirmStart && text != converter::kRunSucceeded && !IsMendLine(text) &&
        text.rfind("Import run: ", 0) != 0) {
      failures.push_back(text);
    }
  }
  return failures;
}

// The value of the line "key:value", or "".
std::string Value(const std::vector<std::string>& lines, const std::string& key) {
  for (const auto& line : lines) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// A reboot may lose the name changes no folder sync covered, or find them written
// ahead of the data: the tables run with both.
constexpr faults::TNames kNameOutcomes[] = {faults::TNames::Lose, faults::TNames::Keep};
std::string NamesText(faults::TNames names) {
  return names == faults::TNames::Lose ? "unsynced names lost" : "unsynced names kept";
}

void CleanRunStoresEverything(const std::string& root, const std::vector<TDoc>& docs) {
  converter::TImportRunner runner(root);
  testsite::TRecordingReporter reporter;
  runner.RunImport(reporter);
  EXPECT_EQ(faultsite::LooseCount(root, docs), 0u) << "a clean run after the fault leaves documents loose";
  EXPECT_EQ(faultsite::SiteViolations(root, docs), std::vector<std::string>{}) << "after the clean run";
}

// Plain texts into a data file that already holds an old copy of one of them, company
// texts into a data file the run creates; sizes around the block size.
struct TSite {
  std::vector<TDoc> Docs;
  std::vector<TDoc> OldCopies;
};

TSite SmallSite() {
  TSite site;
  const std::size_t sizes[] = {3000, 13000, 9000, 100, 4094, 8188, 50};
  const std::uint32_t numbers[] = {10000001, 10000002, 10000003, 10000004, 20000001, 20000002, 20000003};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    site.Docs.push_back(
        {numbers[i], numbers[i] < 20000000 ? "OTHER" : "ltd", faultsite::DocBytes(numbers[i], sizes[i])});
  }
  site.OldCopies.push_back({10000002, "OTHER", faultsite::DocBytes(7, 5000)});
  return site;
}

TSite TwelveDocuments() {
  TSite site;
  for (std::uint32_t i = 1; i <= 6; ++i) {
    site.Docs.push_back({10000000 + i, "OTHER", faultsite::DocBytes(i, 700 * i * i)});
    site.Docs.push_back({20000000 + i, "ltd", faultsite::DocBytes(100 + i, 5000 - 600 * i)});
  }
  site.OldCopies.push_back({10000003, "OTHER", faultsite::DocBytes(55, 6000)});
  site.OldCopies.push_back({10000005, "OTHER", faultsite::DocBytes(56, 20)});
  return site;
}

// The run of an error table's case, with its rule: the run's log lines ("log:..."), then
// how often the rule fired ("fired:N") and at which call ("at:...").
void RunFailing(const std::string& root, std::uint64_t position, const faultsite::TFaultMode& mode,
                const faultsite::TReport& report) {
  const int rule = faults::AddRule({.Calls = faultsite::kWriteAndSync,
                                    .Nth = position,
                                    .FromThenOn = mode.FromThenOn,
                                    .Error = mode.Error,
                                    .Path = root});
  converter::TImportRunner runner(root);
  TForwardingReporter reporter(report);
  runner.RunImport(reporter);
  report("fired:" + std::to_string(faults::Fired(rule)));
  report("at:" + faults::FirstFired(rule));
}

// Whether the log line names the file; the seam names Windows paths in lower case.
bool NamesFile(std::string line, std::string name) {
#ifdef _WIN32
  for (std::string* text : {&line, &name}) {
    std::transform(text->begin(), text->end(), text->begin(), [](unsigned char c) { return std::tolower(c); });
  }
#endif
  return line.find(name) != std::string::npos;
}

// Runs one case of the table over the site below root; gives the lines RunFailing reported.
using TCaseRunner = std::function<std::vector<std::string>(const std::string& root, std::uint64_t position,
                                                           const faultsite::TFaultMode& mode)>;

// The I/O-error table: every write and sync position of a run, in each fault mode, until a
// run gets past the last one. After a failed run the site shows no violation, a repair
// leaves every data file sound, and one clean run stores everything.
void ErrorAtEveryWriteAndSyncPosition(const TCaseRunner& runCase) {
  const TSite site = SmallSite();
  for (const auto& mode : faultsite::kFaultModes) {
    std::uint64_t position = 1;
    for (;; ++position) {
      SCOPED_TRACE(std::string(mode.Name) + " at write/sync position " + std::to_string(position));
      testsite::TTempDir dir;
      const std::string root = dir.Root();
      faultsite::MakeSite(root, site.Docs, site.OldCopies);
      const auto lines = runCase(root, position, mode);
      const std::string fired = Value(lines, "fired");
      ASSERT_NE(fired, "") << "the run reported nothing";
      const auto failures = FailureLines(lines);
      if (fired == "0") {
        // Past the last position: a clean run (whose deletes may be lost with the power).
        EXPECT_EQ(failures, std::vector<std::string>{});
        EXPECT_EQ(faultsite::SiteViolations(root, site.Docs), std::vector<std::string>{});
        break;
      }
      const std::string at = Value(lines, "at");
      SCOPED_TRACE("failed: " + at);
      // One failure, one log line; a full disk may fail more. The first names the file
      // or folder where the fault began.
      if (!mode.FromThenOn) {
        EXPECT_EQ(failures.size(), 1u) << "one failure, one log line: " << ::testing::PrintToString(failures);
      }
      ASSERT_GE(failures.size(), 1u) << "a failure without a log line";
      EXPECT_TRUE(NamesFile(failures[0], at.substr(at.find_last_of('/') + 1))) << failures[0];
      EXPECT_EQ(faultsite::SiteViolations(root, site.Docs), std::vector<std::string>{}) << "after the failed run";
      EXPECT_EQ(faultsite::RepairAndCheck(root), std::vector<std::string>{}) << "after the repair";
      CleanRunStoresEverything(root, site.Docs);
    }
    EXPECT_GT(position, 1u) << "no write or sync of the run was failed";
  }
}

// Each case in a forked child that loses power at the end of its run, with either
// outcome for the names no folder sync covered.
TEST(ImportFaults, AnErrorAtEveryWriteAndSyncPositionOfARun) {
#ifdef _WIN32
  GTEST_SKIP() << "the power-cut model needs a forked child: not on Windows, which runs the table in this process";
#endif
  for (const auto names : kNameOutcomes) {
    SCOPED_TRACE(NamesText(names));
    ErrorAtEveryWriteAndSyncPosition(
        [&](const std::string& root, std::uint64_t position, const faultsite::TFaultMode& mode) {
          return faultsite::RunInChildAndCut([&](const faultsite::TReport& report) {
            faults::StartPowerCutModel(root, names);
            RunFailing(root, position, mode, report);
          });
        });
  }
}

// Each case in this process, with no power cut after the failed run: what Windows can
// run of the table, and on POSIX the same run as it stands on the disk before any reboot.
TEST(ImportFaults, AnErrorAtEveryWriteAndSyncPositionOfARunInThisProcess) {
  ErrorAtEveryWriteAndSyncPosition(
      [](const std::string& root, std::uint64_t position, const faultsite::TFaultMode& mode) {
        std::vector<std::string> lines;
        struct TResetAtEnd {
          ~TResetAtEnd() { faults::Reset(); }
        } reset;
        RunFailing(root, position, mode, [&](const std::string& line) { lines.push_back(line); });
        return lines;
      });
}

TEST(ImportFaults, APowerCutAtEveryMutatingCallOfARun) {
#ifdef _WIN32
  GTEST_SKIP() << "the power-cut model needs a forked child: not on Windows";
#endif
  const TSite site = TwelveDocuments();
  for (const auto names : kNameOutcomes) {
    std::uint64_t position = 1;
    for (;; ++position) {
      SCOPED_TRACE("power cut at mutating call " + std::to_string(position) + ", " + NamesText(names));
      testsite::TTempDir dir;
      const std::string root = dir.Root();
      faultsite::MakeSite(root, site.Docs, site.OldCopies);
      const auto lines = faultsite::RunInChildAndCut([&](const faultsite::TReport& report) {
        faults::StartPowerCutModel(root, names);
        faults::AddRule(
            {.Calls = faults::kMutating, .Nth = position, .Path = root, .Action = faults::TAction::PowerCut});
        converter::TImportRunner runner(root);
        TForwardingReporter reporter(report);
        runner.RunImport(reporter);
        report("finished:");
      });
      EXPECT_EQ(FailureLines(lines), std::vector<std::string>{});
      EXPECT_EQ(faultsite::SiteViolations(root, site.Docs), std::vector<std::string>{}) << "after the reboot";
      EXPECT_EQ(faultsite::RepairAndCheck(root), std::vector<std::string>{}) << "after the repair";
      CleanRunStoresEverything(root, site.Docs);
      // A run that got past every position lost power only after its end.
      if (std::find(lines.begin(), lines.end(), "finished:") != lines.end()) break;
    }
    EXPECT_GT(position, 1u) << "no mutating call of the run was cut";
  }
}

}  // namespace
