// The gate of change records on its own, on a clock the test moves: whatever the changes come
// as, no second holds more than kPerSecond records (a window that slides, not one that begins on
// a whole second), no file has two within kGap, none is lost, and the gate wakes the loop when
// the next is due, not later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "watch/ChangeGate.h"

namespace {

using vulfix_scan::CChangeGate;
using TimePoint = CChangeGate::TimePoint;
using std::chrono::milliseconds;

// Changes of `nFiles` files (named by number), each changed `nTimes` times, the next change of
// the same file `every` later, the first of file n at `start + n * spread`.
struct Burst {
  milliseconds start;
  std::size_t nFiles;
  std::size_t nTimes;
  milliseconds every;
  std::chrono::microseconds spread;
};

struct GateCase {
  const char* pszName;
  std::vector<Burst> vecBursts;
  // When the last record goes, at the latest (the gate holds nothing longer than it must).
  milliseconds lastBy;
};

struct Change {
  TimePoint at;
  std::string strPath;
};

class ChangeGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(ChangeGateTest, NoSecondHoldsMoreThanTheBoundAndNoChangeIsLost) {
  const TimePoint zero = TimePoint{} + std::chrono::hours(1);
  std::vector<Change> vecChanges;
  for (const Burst& burst : GetParam().vecBursts) {
    for (std::size_t nFile = 0; nFile < burst.nFiles; ++nFile) {
      for (std::size_t nTime = 0; nTime < burst.nTimes; ++nTime) {
        vecChanges.push_back({zero + burst.start + burst.spread * static_cast<int>(nFile) +
                                  burst.every * static_cast<int>(nTime),
                              "/f" + std::to_string(nFile)});
      }
    }
  }
  std::stable_sort(vecChanges.begin(), vecChanges.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });

  CChangeGate gate;
  const vulfix_scan::FileState before;
  std::vector<TimePoint> vecWritten;
  std::map<std::string, std::vector<TimePoint>> byPath;
  std::map<std::string, TimePoint> lastChange;
  const auto wrote = [&](const std::string& strPath, TimePoint now) {
    gate.Wrote(strPath, now);
    vecWritten.push_back(now);
    byPath[strPath].push_back(now);
  };
  std::size_t nNext = 0;
  TimePoint now = zero;
  std::vector<std::pair<std::string, CChangeGate::Held>> vecDue;
  for (int nTurn = 0; nNext < vecChanges.size() || gate.Waiting() > 0; ++nTurn) {
    ASSERT_LT(nTurn, 1000000) << "the gate does not drain";
    // The loop wakes at the next change or when the gate says the next record is due.
    const TimePoint nextChange =
        nNext < vecChanges.size() ? vecChanges[nNext].at : TimePoint::max();
    const TimePoint wake = std::min(nextChange, gate.NextDue());
    ASSERT_GE(wake, now);
    now = wake;
    for (; nNext < vecChanges.size() && vecChanges[nNext].at <= now; ++nNext) {
      const std::string& strPath = vecChanges[nNext].strPath;
      lastChange[strPath] = now;
      if (gate.Pass(strPath, now, before, nullptr, nullptr, false)) {
        wrote(strPath, now);
      }
    }
    const std::size_t nBefore = vecWritten.size();
    const bool bDueNow = gate.NextDue() <= now;
    gate.TakeDue(now, vecDue);
    for (const auto& [strPath, held] : vecDue) {
      wrote(strPath, now);
    }
    vecDue.clear();
    if (bDueNow && nextChange > now) {
      // A wake the gate asked for takes something: it does not spin.
      EXPECT_GT(vecWritten.size(), nBefore) << "woken for nothing";
    }
  }

  // Any one second, wherever it begins, holds kPerSecond records at most.
  for (std::size_t n = CChangeGate::kPerSecond; n < vecWritten.size(); ++n) {
    const milliseconds held = std::chrono::duration_cast<milliseconds>(
        vecWritten[n] - vecWritten[n - CChangeGate::kPerSecond]);
    ASSERT_GE(held.count(), 1000) << "record " << n << ": " << CChangeGate::kPerSecond + 1
                                  << " records within " << held.count() << " ms";
  }
  for (const auto& [strPath, vecTimes] : byPath) {
    for (std::size_t n = 1; n < vecTimes.size(); ++n) {
      ASSERT_GE(vecTimes[n] - vecTimes[n - 1], CChangeGate::kGap) << strPath;
    }
  }
  // Every file's last change is told: by a record at it or after it.
  for (const auto& [strPath, last] : lastChange) {
    ASSERT_GE(byPath[strPath].back(), last) << strPath;
  }
  EXPECT_LE(std::chrono::duration_cast<milliseconds>(vecWritten.back() - zero).count(),
            GetParam().lastBy.count());
  // The first records of a quiet gate go at once, as many as the bound allows.
  const long nAtOnce = std::count(vecWritten.begin(), vecWritten.end(), vecChanges.front().at);
  const long nFirst =
      std::count_if(vecChanges.begin(), vecChanges.end(),
                    [&](const Change& change) { return change.at == vecChanges.front().at; });
  EXPECT_EQ(nAtOnce, std::min(static_cast<long>(CChangeGate::kPerSecond), nFirst));
}

const GateCase kGateCases[] = {
    // 2,000 files at once: 1,000 go, the next 1,000 a second later, not at once.
    {"TwoThousandAtOnce",
     {{milliseconds(0), 2000, 1, milliseconds(0), milliseconds(0)}},
     milliseconds(1000)},
    // 1,000 at once, then 1,000 more half a second later: a bucket full again by then would let
    // them through within the same second.
    {"ABurstAfterABurst",
     {{milliseconds(0), 1000, 1, milliseconds(0), milliseconds(0)},
      {milliseconds(500), 1000, 1, milliseconds(0), milliseconds(0)}},
     milliseconds(1500)},
    // 1,500 files a second, spread, for two seconds: a steady stream over the bound.
    {"ASteadyStreamOverTheBound",
     {{milliseconds(0), 3000, 1, milliseconds(0), std::chrono::microseconds(667)}},
     milliseconds(3000)},
    // One file rewritten each millisecond for a second beside 900 others written once: the one
    // file goes once each gap, its changes joined.
    {"OneFileRewrittenWithoutEnd",
     {{milliseconds(0), 1, 1000, milliseconds(1), milliseconds(0)},
      {milliseconds(100), 900, 1, milliseconds(0), milliseconds(1)}},
     milliseconds(1250)},
    // Below the bound nothing waits but for each file's gap.
    {"BelowTheBound",
     {{milliseconds(0), 400, 3, milliseconds(100), milliseconds(2)}},
     milliseconds(1400)},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChangeGateTest, ::testing::ValuesIn(kGateCases),
                         [](const ::testing::TestParamInfo<GateCase>& param) {
                           return std::string(param.param.pszName);
                         });

}  // namespace
