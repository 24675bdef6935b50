// What the tests share: the plug-in loaded as a host loads it, and a thread with a chosen stack.
#ifndef MORVILVULFIX_TESTS_TESTSUPPORT_H_
#define MORVILVULFIX_TESTS_TESTSUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include <morvilVulFix/IVulFixInterface.h>
#include <ovkhost/PluginLoader.h>

namespace vulfix_test {

// The plug-in this build made.
inline const char kPluginPath[] = VULFIX_PLUGIN_PATH;

// Opens the plug-in for the whole suite and closes it after; each test gets a fresh worker.
class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Loads `strDocument` and fails the test unless the result is `nExpected`.
  void Load(const std::string& strDocument, int nExpected = 1);
  // The rule text for `strPath`, or "<none>" when no rule applies.
  std::string Match(const std::string& strPath);

  static ovkhost::CPluginLoader& Loader();
  IVulFixInterface* m_pWorker = nullptr;
};

// Runs `fn` on a new thread whose stack is `nStackBytes` long, and waits for it.
void RunOnStack(std::size_t nStackBytes, const std::function<void()>& fn);

// Reads a whole file; fails the current test when it cannot.
std::string ReadFile(const std::string& strPath);

}  // namespace vulfix_test

#endif  // MORVILVULFIX_TESTS_TESTSUPPORT_H_
