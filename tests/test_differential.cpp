// Every text of a public JSON conformance suite gets plain RapidJSON's verdict (an object root
// accepted, anything else rejected), except texts nested past the parser's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "JsonShape.h"
#include "TestSupport.h"

namespace {

using vulfix_test::PluginTest;

// Plain RapidJSON, default flags, all bytes; on a large stack since it recurses per level.
bool PlainVerdict(const std::string& strText) {
  bool bAccepted = false;
  vulfix_test::RunOnStack(512u << 20, [&] {
    rapidjson::Document document;
    document.Parse(strText.data(), strText.size());
    bAccepted = !document.HasParseError() && document.IsObject();
  });
  return bAccepted;
}

using DifferentialTest = PluginTest;

// The suite's folder: MORVIL_JSON_TEST_SUITE_DIR from the environment when the test runs, else
// the one the build was configured with (the copy in tests/data/ by default).
std::filesystem::path SuiteDir() {
  const char* pszDir = std::getenv("MORVIL_JSON_TEST_SUITE_DIR");
  return pszDir != nullptr && *pszDir != '\0' ? pszDir : MORVIL_JSON_TEST_SUITE_DIR;
}

TEST_F(DifferentialTest, ConformanceSuiteVerdictsMatchPlainRapidJson) {
  const std::filesystem::path dir = SuiteDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no conformance suite at " << dir;
  std::vector<std::filesystem::path> vecFiles;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") {
      vecFiles.push_back(entry.path());
    }
  }
  std::sort(vecFiles.begin(), vecFiles.end());
  ASSERT_GE(vecFiles.size(), 300u);

  int nAccepted = 0;
  int nTooDeep = 0;
  for (const auto& path : vecFiles) {
    const std::string strText = vulfix_test::ReadFile(path.string());
    const int nResult = m_pWorker->LoadScanRule(strText);
    if (vulfix_testkit::ShapeOf(strText).nDepth > 64) {
      ++nTooDeep;
      EXPECT_EQ(nResult, 0) << path.filename() << " is nested past the bound";
      continue;
    }
    EXPECT_EQ(nResult, PlainVerdict(strText) ? 1 : 0) << path.filename();
    nAccepted += nResult;
  }
  RecordProperty("files", static_cast<int>(vecFiles.size()));
  RecordProperty("accepted", nAccepted);
  RecordProperty("too_deep", nTooDeep);
  EXPECT_GT(nAccepted, 0);
}

}  // namespace
