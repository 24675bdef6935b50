// What the watch keeps of the tree's names, set against a plain set of paths through seeded
// sequences of what the walks and the loop tell it: paths found one by one and a batch at a
// time, forgotten alone, with everything below them, or only below; directories whose names
// share a prefix ("d", "d.r"), the root "/", paths with no '/', and directories past the size
// at which their names are indexed, with names removed until their bytes are copied together.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "watch/TreeView.h"

namespace {

std::set<std::string> Held(const vulfix_scan::CTreeView& view) {
  std::vector<std::string> vecPaths;
  view.Paths([](const std::string&) { return true; }, vecPaths);
  return {vecPaths.begin(), vecPaths.end()};
}

bool Below(const std::string& strPath, const std::string& strAbove) {
  const std::string strPrefix = strAbove == "/" ? "/" : strAbove + "/";
  return strPath.size() > strPrefix.size() && strPath.compare(0, strPrefix.size(), strPrefix) == 0;
}

TEST(TreeViewTest, HoldsWhatItWasToldAndNotForgotten) {
  const std::vector<std::string> vecDirectories = {"/",      "/t",  "/t/d", "/t/d.r",
                                                   "/t/d/e", "rel", ""};
  for (unsigned nSeed = 1; nSeed <= 40; ++nSeed) {
    std::mt19937 random(nSeed);
    const auto pick = [&random](std::size_t nCount) {
      return static_cast<std::size_t>(random() % nCount);
    };
    const auto anyPath = [&] {
      const std::string& strDirectory = vecDirectories[pick(vecDirectories.size())];
      // Up to 40 names in a directory: past the size at which they are indexed.
      const std::string strName = "n" + std::to_string(pick(40)) + (pick(4) == 0 ? ".long" : "");
      return strDirectory.empty()  ? strName
             : strDirectory == "/" ? "/" + strName
                                   : strDirectory + "/" + strName;
    };
    vulfix_scan::CTreeView view;
    std::set<std::string> reference;
    view.BeginWhole();
    for (int nStep = 0; nStep < 400; ++nStep) {
      switch (pick(6)) {
        case 0:
        case 1: {
          const std::string strPath = anyPath();
          view.Found(strPath);
          reference.insert(strPath);
          break;
        }
        case 2: {  // a walk's batch
          std::string strBatch;
          for (std::size_t n = 1 + pick(8); n > 0; --n) {
            const std::string strPath = anyPath();
            strBatch.append(strPath).push_back('\0');
            reference.insert(strPath);
          }
          view.FoundAll(strBatch);
          break;
        }
        case 3: {
          const std::string strPath = anyPath();
          view.Forget(strPath);
          reference.erase(strPath);
          break;
        }
        case 4: {
          const std::string& strDirectory = vecDirectories[pick(vecDirectories.size() - 1)];
          view.ForgetTree(strDirectory);
          for (auto it = reference.begin(); it != reference.end();) {
            it = *it == strDirectory || Below(*it, strDirectory) ? reference.erase(it) : ++it;
          }
          break;
        }
        default: {
          const std::string& strDirectory = vecDirectories[pick(vecDirectories.size() - 1)];
          view.ForgetBelow(strDirectory);
          for (auto it = reference.begin(); it != reference.end();) {
            it = Below(*it, strDirectory) ? reference.erase(it) : ++it;
          }
          break;
        }
      }
      ASSERT_EQ(Held(view), reference) << "seed " << nSeed << ", step " << nStep;
      ASSERT_EQ(view.Measure().nEntries, reference.size()) << "seed " << nSeed;
    }
  }
}

// Known only once a walk of everything has made it, to its end, and until what it cannot follow
// happens; a walk of everything makes it again from nothing.
TEST(TreeViewTest, IsKnownAfterAWholeWalkUntilItIsUnsure) {
  vulfix_scan::CTreeView view;
  view.Found("/t/before");
  EXPECT_FALSE(view.Known()) << "no walk of everything yet";
  view.BeginWhole();
  EXPECT_TRUE(Held(view).empty());
  view.Found("/t/a");
  EXPECT_FALSE(view.Known()) << "the walk under way";
  view.EndWhole(false);
  EXPECT_FALSE(view.Known()) << "a walk cut short";
  view.BeginWhole();
  view.Found("/t/a");
  view.EndWhole(true);
  EXPECT_TRUE(view.Known());
  view.Unsure();
  EXPECT_FALSE(view.Known());
  view.BeginWhole();
  view.EndWhole(true);
  EXPECT_TRUE(view.Known()) << "a whole walk since";
}

}  // namespace
