// Runs the built vulfix-scan as a user would and collects what it prints.
#ifndef MORVILVULFIX_TESTS_SCANRUNNER_H_
#define MORVILVULFIX_TESTS_SCANRUNNER_H_

#include <string>
#include <vector>

namespace vulfix_test {

struct RunResult {
  int nExit = -1;  // the exit status, or 128 + the signal that ended it
  std::string strOut;
  std::string strErr;
};

// Runs vulfix-scan with `vecArgs`, feeding `strInput` to its standard input (closed at once when
// empty, closed early when the program stops reading), and waits for it to end.
RunResult RunScan(const std::vector<std::string>& vecArgs, const std::string& strInput = "");

}  // namespace vulfix_test

#endif  // MORVILVULFIX_TESTS_SCANRUNNER_H_
