// The rules' pieces on their own: the file-name filter against the plug-in, the digest.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ProcessPlugin.h"
#include "rules/Digest.h"
#include "rules/NameFilter.h"
#include "rules/RuleIndex.h"

namespace {

using namespace std::string_literals;

// Seeded: random documents, loaded into the plug-in and read into a filter, and random paths.
// A path the filter refuses is one the plug-in answers "no rule" for; a document the filter
// cannot be made from is one the plug-in rejects; a union refuses only what both refuse.
TEST(NameFilterTest, RefusesOnlyWhatThePluginWouldNotMatch) {
  IVulFixInterface& worker = vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
  const char* const pieces[] = {"a", "b", "/", ".conf", "\\u0000", "\\/", "\\n", "x/"};
  std::mt19937 random(1223);
  const auto text = [&](int nMaxPieces) {
    std::string strText;
    for (auto i = random() % static_cast<unsigned>(nMaxPieces); i > 0; --i) {
      strText += pieces[random() % std::size(pieces)];
    }
    return strText;
  };
  std::shared_ptr<const vulfix_scan::CNameFilter> pPrevious;
  for (int nDocument = 0; nDocument < 400; ++nDocument) {
    std::string strDocument = "{";
    for (int i = static_cast<int>(random() % 6); i > 0; --i) {
      strDocument += "\"" + text(4) + "\":" + (random() % 5 == 0 ? "7" : "\"" + text(3) + "\"");
      strDocument += i > 1 ? "," : "";
    }
    strDocument += random() % 20 == 0 ? "" : "}";  // now and then cut short: rejected
    const auto pFilter = vulfix_scan::CNameFilter::FromDocument(strDocument);
    const bool bTaken = worker.LoadScanRule(strDocument) == 1;
    ASSERT_EQ(pFilter != nullptr, bTaken) << strDocument;
    if (!bTaken) {
      continue;
    }
    const auto pUnion =
        pPrevious != nullptr ? vulfix_scan::CNameFilter::Union(pPrevious, pFilter) : nullptr;
    // The same filter from the document read for its keys' places, and the plug-in's count.
    vulfix_scan::CRuleIndex index;
    ASSERT_TRUE(index.Read(strDocument));
    const auto pFromIndex = vulfix_scan::CNameFilter::FromIndex(index);
    // The names alone, with the key search of a filter of the same keys: this document's own,
    // and the previous one's only where its keys are these, in this order.
    const auto pNames = vulfix_scan::CNameFilter::FromDocument(strDocument, false, true);
    ASSERT_TRUE(pNames->KeepsRules());
    const auto pShared = vulfix_scan::CNameFilter::WithKeySearchOf(pNames, pFilter);
    ASSERT_NE(pShared, nullptr) << strDocument;
    bool bSameKeys = pPrevious != nullptr && pPrevious->Rules() == pFilter->Rules();
    for (std::size_t n = 0; bSameKeys && n < pFilter->Rules(); ++n) {
      bSameKeys = pPrevious->Key(n) == pFilter->Key(n);
    }
    const auto pFromPrevious = vulfix_scan::CNameFilter::WithKeySearchOf(pNames, pPrevious);
    EXPECT_EQ(pFromPrevious != nullptr, bSameKeys) << strDocument;
    EXPECT_EQ(pFromIndex->Rules(), pFilter->Rules());
    EXPECT_EQ(pFromIndex->Size(), pFilter->Size());
    for (int nPath = 0; nPath < 50; ++nPath) {
      std::string strPath = text(6);
      for (const char* pszEscape : {"\\u0000", "\\/", "\\n"}) {  // paths hold the bytes
        for (std::size_t n; (n = strPath.find(pszEscape)) != std::string::npos;) {
          strPath.replace(n, std::strlen(pszEscape), pszEscape[1] == '/' ? "/" : "n");
        }
      }
      std::string strRule;
      if (!pFilter->Passes(strPath)) {
        EXPECT_EQ(worker.IsRuleMatch(strPath, strRule), 0) << strDocument << " ~ " << strPath;
      }
      if (pUnion != nullptr) {
        EXPECT_EQ(pUnion->Passes(strPath), pFilter->Passes(strPath) || pPrevious->Passes(strPath));
      }
      EXPECT_EQ(pFromIndex->Passes(strPath), pFilter->Passes(strPath));
      EXPECT_EQ(pShared->Passes(strPath), pFilter->Passes(strPath));
      if (pFromPrevious != nullptr) {
        EXPECT_EQ(pFromPrevious->Passes(strPath), pFilter->Passes(strPath));
      }
    }
    pPrevious = pFilter;
  }
  worker.FreeScanRule();
}

TEST(DigestTest, IsSha256) {
  const struct {
    std::string strData;
    const char* pszDigest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  using Way = vulfix_scan::CSha256::Way;
  for (const auto& test : cases) {
    EXPECT_EQ(vulfix_scan::Sha256Hex(test.strData), test.pszDigest) << test.strData.size();
    // The same handed over in pieces that fall across the blocks every way, by the processor's
    // instructions where it has them and by the portable code.
    for (const Way eWay : {Way::kFastest, Way::kPortable}) {
      for (const std::size_t nPiece : std::vector<std::size_t>{1, 7, 63, 64, 65, 1000, 4096}) {
        vulfix_scan::CSha256 digest(eWay);
        for (std::size_t nAt = 0; nAt < test.strData.size(); nAt += nPiece) {
          digest.Update(std::string_view(test.strData).substr(nAt, nPiece));
        }
        EXPECT_EQ(digest.Hex(), test.pszDigest) << test.strData.size() << " in " << nPiece
                                                << (eWay == Way::kPortable ? ", portable" : "");
      }
    }
  }
  // Either way gives the other's digest for every length across a few blocks, and starts afresh
  // after each.
  std::string strData;
  vulfix_scan::CSha256 fastest(Way::kFastest);
  vulfix_scan::CSha256 portable(Way::kPortable);
  for (int n = 0; n < 300; ++n) {
    strData.push_back(static_cast<char>(n * 131 + 7));
    fastest.Update(strData);
    portable.Update(strData);
    ASSERT_EQ(fastest.Hex(), portable.Hex()) << n;
  }
}

}  // namespace
