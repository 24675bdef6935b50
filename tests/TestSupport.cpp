/*
 * Shares one open plug-in among a suite's tests, and runs code on a thread of a given stack size.
 * The suite's set-up opens the loader, SetUp() takes a worker from it for each test, TearDown()
 * releases it, and the suite's end closes the plug-in.
 */
#include "TestSupport.h"

#include <pthread.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vulfix_test {

ovkhost::CPluginLoader& PluginTest::Loader() {
  static ovkhost::CPluginLoader loader;
  return loader;
}

void PluginTest::SetUpTestSuite() {
  std::string strError;
  ASSERT_TRUE(Loader().Open(kPluginPath, &strError)) << strError;
}

void PluginTest::TearDownTestSuite() {
  Loader().Close();
}

void PluginTest::SetUp() {
  ASSERT_TRUE(Loader().IsOpen());
  m_pWorker = Loader().GetInterface();
  ASSERT_NE(m_pWorker, nullptr);
}

void PluginTest::TearDown() {
  // A test may have closed the loader itself, leaving nothing to release.
  if (Loader().IsOpen()) {
    Loader().ReleaseInterface();
  }
}

void PluginTest::Load(const std::string& strDocument, int nExpected) {
  ASSERT_EQ(m_pWorker->LoadScanRule(strDocument), nExpected) << "document: " << strDocument;
}

std::string PluginTest::Match(const std::string& strPath) {
  std::string strRule = "<none>";
  const int nResult = m_pWorker->IsRuleMatch(strPath, strRule);
  // The preset text must change exactly when the result is 1; a result that disagrees with the
  // text fails the test.
  EXPECT_EQ(nResult == 1, strRule != "<none>") << "result " << nResult << " for " << strPath;
  return strRule;
}

void RunOnStack(std::size_t nStackBytes, const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* pFn;
    std::exception_ptr error;
  } call{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, nStackBytes), 0);
  pthread_t thread;
  const int nCreated = pthread_create(
      &thread, &attr,
      [](void* pArg) -> void* {
        Call* pCall = static_cast<Call*>(pArg);
        try {
          (*pCall->pFn)();
        } catch (...) {
          // An exception must not leave the thread's function, so it is kept and thrown again
          // after the join.
          pCall->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(nCreated, 0);
  pthread_join(thread, nullptr);
  if (call.error) {
    std::rethrow_exception(call.error);
  }
}

std::string ReadFile(const std::string& strPath) {
  std::ifstream file(strPath, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot read " << strPath;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace vulfix_test
