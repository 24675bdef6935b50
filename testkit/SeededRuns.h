// How many seeded runs a property test makes: a bounded number by default, so that the suite stays
// quick, or as many as VULFIX_TEST_SEEDED_RUNS says, to measure a goal with the full count.
#ifndef MORVILVULFIX_TESTKIT_SEEDEDRUNS_H_
#define MORVILVULFIX_TESTKIT_SEEDEDRUNS_H_

#include <cstdlib>

namespace vulfix_testkit {

inline int SeededRuns(int nBounded) {
  const char* pszRuns = std::getenv("VULFIX_TEST_SEEDED_RUNS");
  const int nRuns = pszRuns != nullptr ? std::atoi(pszRuns) : 0;
  return nRuns > 0 ? nRuns : nBounded;
}

}  // namespace vulfix_testkit

#endif  // MORVILVULFIX_TESTKIT_SEEDEDRUNS_H_
