// Which thread takes a connection: the CPU's own, by turns where the CPU is not known,
// and the least busy one when the CPU's own holds far more.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "http/worker_choice.h"

namespace {

using http::ChooseWorker;

TEST(WorkerChoice, FollowsTheIncomingCpuUnlessItsThreadHoldsFarMore) {
  struct TCase {
    const char* Name;
    std::optional<unsigned> Cpu;
    std::vector<std::size_t> Open;
    std::size_t Expected;
  };
  const TCase cases[] = {
      {"the CPU's own thread", 1, {3, 3}, 1},
      {"CPUs beyond the threads wrap", 5, {0, 0}, 1},
      {"CPU 0 of four threads", 0, {0, 9, 9, 9}, 0},
      {"as busy as allowed: still its own", 0, {8, 2}, 0},
      {"one more than allowed: the least busy", 0, {9, 2}, 1},
      {"the least busy of several", 2, {5, 1, 13, 4}, 1},
      {"an idle server: few connections stay local", 0, {4, 0}, 0},
      {"one thread takes all", 7, {1000}, 0},
  };
  for (const TCase& c : cases) {
    std::size_t turn = 0;
    EXPECT_EQ(ChooseWorker(c.Cpu, c.Open, turn), c.Expected) << c.Name;
    EXPECT_EQ(turn, 0u) << c.Name << ": a known CPU takes no turn";
  }
}

TEST(WorkerChoice, TakesTurnsWhereTheCpuIsNotKnown) {
  std::vector<std::size_t> open{0, 0, 0};
  std::size_t turn = 0;
  std::vector<std::size_t> chosen;
  for (int i = 0; i < 7; ++i) {
    const std::size_t w = ChooseWorker(std::nullopt, open, turn);
    chosen.push_back(w);
    ++open[w];
  }
  EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
}

// All connections of a client coming in on one CPU: the threads still share them, none
// holding more than twice another's plus the spare.
TEST(WorkerChoice, OneCpuStillSpreadsOverEveryThread) {
  std::vector<std::size_t> open{0, 0};
  std::size_t turn = 0;
  for (int i = 0; i < 64; ++i) ++open[ChooseWorker(0u, open, turn)];
  EXPECT_EQ(open[0] + open[1], 64u);
  EXPECT_GT(open[1], 15u);
  EXPECT_LE(open[0], 2 * open[1] + http::kWorkerSpareConnections + 1);
}

}  // namespace
