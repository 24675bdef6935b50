// The baseline a watch keeps in its state directory: what is written is read back exactly,
// whatever bytes its paths and rules hold; anything else found there (a file damaged or cut
// short anywhere, one well summed but out of form, one from another machine or for other roots,
// a link, a FIFO, a file too large) is refused with why, never half trusted. Seeded.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SeededRuns.h"
#include "rules/Digest.h"
#include "watch/Baseline.h"

namespace {

namespace fs = std::filesystem;
using vulfix_scan::Baseline;
using vulfix_scan::BaselineEntry;

constexpr char kMachine[] = "0123456789abcdef0123456789abcdef";

// Bytes a path can hold (any but NUL and '/' in a name), the awkward ones often.
std::string RandomName(std::mt19937& random) {
  static const std::string kAwkward = "\t\n\r\\ x\x7f\xc2\x85\xff\x01";
  std::string strName;
  const std::size_t nLength = 1 + random() % 12;
  for (std::size_t n = 0; n < nLength; ++n) {
    const auto nPick = random() % 3;
    char c =
        nPick == 0 ? kAwkward[random() % kAwkward.size()] : static_cast<char>(1 + random() % 255);
    strName += c == '/' ? 'y' : c;
  }
  return strName;
}

Baseline RandomBaseline(std::mt19937& random) {
  Baseline baseline;
  baseline.strMachine = random() % 4 == 0 ? std::string() : kMachine;
  baseline.nGeneration = (static_cast<unsigned long long>(random()) << 32) | random();
  baseline.strInstance = vulfix_scan::Sha256Hex(std::to_string(random())).substr(0, 32);
  baseline.strWritten = "2027-01-05T02:08:49.744Z";
  baseline.strRulesDigest = vulfix_scan::Sha256Hex(std::to_string(random()));
  baseline.vecRoots = {"/srv/" + RandomName(random), "relative"};
  std::vector<std::string> vecRules = {"", "R", "a\nlong\ttext\\withdrawn"};
  vecRules.push_back(RandomName(random) + std::string(1, '\0') + RandomName(random));
  std::set<std::string> paths;
  const std::size_t nFiles = random() % 60;
  while (paths.size() < nFiles) {
    paths.insert(baseline.vecRoots[0] + "/" + RandomName(random) + "/" + RandomName(random));
  }
  for (const std::string& strPath : paths) {
    BaselineEntry entry;
    entry.strPath = strPath;
    entry.strRule = vecRules[random() % vecRules.size()];
    entry.facts.nMode = static_cast<mode_t>(S_IFREG | (random() % 07777));
    entry.facts.nDevice = random();
    entry.facts.nInode = (static_cast<unsigned long long>(random()) << 32) | random();
    entry.facts.nLinks = 1 + random() % 3;
    entry.facts.nUid = static_cast<unsigned>(random());
    entry.facts.nGid = random() % 2 == 0 ? 0 : 4294967295u;
    entry.facts.nSize = random() % 2 == 0 ? 0 : static_cast<long long>(random()) << 20;
    entry.facts.mtime = {static_cast<time_t>(random()), static_cast<long>(random() % 1000000000)};
    entry.facts.ctime = {0, 999999999};
    entry.strSha256 = random() % 2 == 0 ? std::string() : vulfix_scan::Sha256Hex(strPath);
    baseline.vecEntries.push_back(entry);
  }
  return baseline;
}

// Field by field, so that a failure says which.
void ExpectSame(const Baseline& left, const Baseline& right, int nSeed) {
  EXPECT_EQ(left.strMachine, right.strMachine) << nSeed;
  EXPECT_EQ(left.nGeneration, right.nGeneration) << nSeed;
  EXPECT_EQ(left.strInstance, right.strInstance) << nSeed;
  EXPECT_EQ(left.strWritten, right.strWritten) << nSeed;
  EXPECT_EQ(left.strRulesDigest, right.strRulesDigest) << nSeed;
  EXPECT_EQ(left.vecRoots, right.vecRoots) << nSeed;
  ASSERT_EQ(left.vecEntries.size(), right.vecEntries.size()) << nSeed;
  for (std::size_t n = 0; n < left.vecEntries.size(); ++n) {
    const BaselineEntry& a = left.vecEntries[n];
    const BaselineEntry& b = right.vecEntries[n];
    EXPECT_EQ(a.strPath, b.strPath) << nSeed;
    EXPECT_EQ(a.strRule, b.strRule) << nSeed;
    EXPECT_EQ(a.strSha256, b.strSha256) << nSeed;
    EXPECT_EQ(a.facts.nMode, b.facts.nMode) << nSeed;
    EXPECT_EQ(a.facts.nDevice, b.facts.nDevice) << nSeed;
    EXPECT_EQ(a.facts.nInode, b.facts.nInode) << nSeed;
    EXPECT_EQ(a.facts.nLinks, b.facts.nLinks) << nSeed;
    EXPECT_EQ(a.facts.nUid, b.facts.nUid) << nSeed;
    EXPECT_EQ(a.facts.nGid, b.facts.nGid) << nSeed;
    EXPECT_EQ(a.facts.nSize, b.facts.nSize) << nSeed;
    EXPECT_EQ(a.facts.mtime.tv_sec, b.facts.mtime.tv_sec) << nSeed;
    EXPECT_EQ(a.facts.mtime.tv_nsec, b.facts.mtime.tv_nsec) << nSeed;
    EXPECT_EQ(a.facts.ctime.tv_nsec, b.facts.ctime.tv_nsec) << nSeed;
  }
}

// `text` with its digest line made right again for what it holds now.
std::string Resummed(std::string text) {
  const std::size_t nDigest = text.rfind("\nsha256 ");
  text.resize(nDigest + 1);
  return text + "sha256 " + vulfix_scan::Sha256Hex(text) + "\n";
}

class BaselineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/vulfix-baseline.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_state = szDir;
    fs::permissions(m_state, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(m_state); }
  void Put(const std::string& strText) {
    std::ofstream(m_state / vulfix_scan::kBaselineFile, std::ios::binary | std::ios::trunc)
        << strText;
  }

  fs::path m_state;
};

// Written through the state directory and read back: the same baseline, every byte of every
// path and rule; a start with no baseline yet finds none and no failure.
TEST_F(BaselineTest, WhatIsWrittenIsReadBackExactly) {
  Baseline none;
  bool bHave = true;
  ASSERT_TRUE(vulfix_scan::ReadBaseline(m_state.string(), kMachine, {}, none, bHave).Ok());
  EXPECT_FALSE(bHave);
  const int nSeeds = vulfix_testkit::SeededRuns(40);
  for (int nSeed = 1; nSeed <= nSeeds; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    const Baseline written = RandomBaseline(random);
    ASSERT_TRUE(vulfix_scan::WriteBaseline(m_state.string(), written).Ok()) << nSeed;
    Baseline read;
    const vulfix_scan::Status status =
        vulfix_scan::ReadBaseline(m_state.string(), kMachine, written.vecRoots, read, bHave);
    ASSERT_TRUE(status.Ok()) << nSeed << ": " << status.Why();
    EXPECT_TRUE(bHave);
    ExpectSame(written, read, nSeed);
    EXPECT_EQ(vulfix_scan::EncodeBaseline(read), vulfix_scan::EncodeBaseline(written));
  }
  // Nothing but the baseline itself is left in the directory: each write's file of a new name
  // was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_state), fs::directory_iterator()), 1);
}

// Damage of every kind at a seeded place: a byte changed, the file cut short, a byte put in or
// taken out. Each is refused, and says so; the baseline handed back is empty.
TEST_F(BaselineTest, AnyDamageIsRefusedWhole) {
  const int nSeeds = vulfix_testkit::SeededRuns(200);
  for (int nSeed = 1; nSeed <= nSeeds; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    const Baseline written = RandomBaseline(random);
    std::string strText = vulfix_scan::EncodeBaseline(written);
    const std::size_t nAt = random() % strText.size();
    switch (nSeed % 4) {
      case 0:
        strText[nAt] = static_cast<char>(strText[nAt] ^ static_cast<char>(1 + random() % 255));
        break;
      case 1:
        strText.resize(nAt);
        break;
      case 2:
        strText.insert(nAt, 1, static_cast<char>(random()));
        break;
      default:
        strText.erase(nAt, 1);
        break;
    }
    Baseline read = written;
    const vulfix_scan::Status status = vulfix_scan::DecodeBaseline(strText, read);
    EXPECT_FALSE(status.Ok()) << nSeed;
    EXPECT_FALSE(status.Why().empty()) << nSeed;
    EXPECT_TRUE(read.vecEntries.empty() && read.vecRoots.empty()) << nSeed;
  }
}

// Summed right, but not a baseline as one is written: each is refused by what it says, not only
// by its digest.
TEST_F(BaselineTest, AWellSummedFileOutOfFormIsRefused) {
  std::mt19937 random(7);
  Baseline written = RandomBaseline(random);
  while (written.vecEntries.size() < 2) {
    written = RandomBaseline(random);
  }
  const std::string strGood = vulfix_scan::EncodeBaseline(written);
  const std::size_t nFiles = strGood.find("\nfiles ") + 1;
  const std::size_t nFirst = strGood.find('\n', nFiles) + 1;
  const std::size_t nSecond = strGood.find('\n', nFirst) + 1;
  const std::string strFirst = strGood.substr(nFirst, nSecond - nFirst);
  const std::string strSecond = strGood.substr(nSecond, strGood.find('\n', nSecond) + 1 - nSecond);
  const auto replaced = [&](const std::string& strOld, const std::string& strNew) {
    std::string strText = strGood;
    strText.replace(strText.find(strOld), strOld.size(), strNew);
    return strText;
  };
  const std::vector<std::pair<const char*, std::string>> vecCases = {
      {"another version", replaced("vulfix-baseline 1", "vulfix-baseline 2")},
      {"a count too large", replaced("\nfiles ", "\nfiles 9")},
      {"paths out of order", replaced(strFirst + strSecond, strSecond + strFirst)},
      {"a path twice", replaced(strSecond, strFirst)},
      {"a rule text past the texts",
       replaced(strFirst.substr(strFirst.find('\t')),
                "\t99" + strFirst.substr(strFirst.find('\t', strFirst.find('\t') + 1)))},
      {"a number with a sign", replaced("\ngeneration ", "\ngeneration +")},
      {"an escape not written so", replaced("root relative", "root rel\\x61tive")},
      {"a line more", replaced("\nsha256 ", "\nextra\nsha256 ")},
      {"no machine id", replaced("machine ", "machine x")},
      {"an instance of 31 digits", replaced("\ninstance ", "\ninstance x")},
  };
  for (const auto& [pszWhat, strText] : vecCases) {
    Baseline read;
    const vulfix_scan::Status status = vulfix_scan::DecodeBaseline(Resummed(strText), read);
    EXPECT_FALSE(status.Ok()) << pszWhat;
    EXPECT_TRUE(read.vecEntries.empty()) << pszWhat;
  }
  Baseline read;
  EXPECT_TRUE(vulfix_scan::DecodeBaseline(Resummed(strGood), read).Ok());
}

// A baseline that is not this watch's: from a state directory copied off another machine (a
// cloned image), or kept by a watch of other roots. Refused with why, the caller to start afresh.
TEST_F(BaselineTest, AForeignBaselineIsRefused) {
  std::mt19937 random(3);
  Baseline written = RandomBaseline(random);
  written.strMachine = kMachine;
  ASSERT_TRUE(vulfix_scan::WriteBaseline(m_state.string(), written).Ok());
  Baseline read;
  bool bHave = true;
  const vulfix_scan::Status other = vulfix_scan::ReadBaseline(
      m_state.string(), "ffffffffffffffffffffffffffffffff", written.vecRoots, read, bHave);
  EXPECT_NE(other.Why().find("another machine"), std::string::npos) << other.Why();
  EXPECT_FALSE(bHave);
  const vulfix_scan::Status roots =
      vulfix_scan::ReadBaseline(m_state.string(), kMachine, {"/elsewhere"}, read, bHave);
  EXPECT_NE(roots.Why().find("other roots"), std::string::npos) << roots.Why();
  EXPECT_FALSE(bHave);
  EXPECT_TRUE(read.vecEntries.empty());
}

// What others may have planted in the state directory: a link at the baseline's name (its target
// neither read nor written), a FIFO (never waited on), a directory, a file past the bound. The
// writer replaces the link with a file of its own, and the target is as it was.
TEST_F(BaselineTest, WhatIsPlantedAtItsNameIsNeitherFollowedNorWaitedOn) {
  const fs::path target = m_state.parent_path() / (m_state.filename().string() + ".target");
  std::mt19937 random(5);
  const Baseline written = RandomBaseline(random);
  std::ofstream(target) << vulfix_scan::EncodeBaseline(written);
  const fs::path file = m_state / vulfix_scan::kBaselineFile;
  fs::create_symlink(target, file);
  Baseline read;
  bool bHave = true;
  const vulfix_scan::Status link =
      vulfix_scan::ReadBaseline(m_state.string(), kMachine, written.vecRoots, read, bHave);
  EXPECT_NE(link.Why().find("a symbolic link"), std::string::npos) << link.Why();
  ASSERT_TRUE(vulfix_scan::WriteBaseline(m_state.string(), RandomBaseline(random)).Ok());
  EXPECT_FALSE(fs::is_symlink(file));
  std::ifstream kept(target);
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), vulfix_scan::EncodeBaseline(written));
  fs::remove(target);
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_NE(
      vulfix_scan::ReadBaseline(m_state.string(), kMachine, {}, read, bHave).Why().find("a FIFO"),
      std::string::npos);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(vulfix_scan::ReadBaseline(m_state.string(), kMachine, {}, read, bHave).Ok());
  fs::remove(file);
  Put(vulfix_scan::EncodeBaseline(written));
  const vulfix_scan::Status large =
      vulfix_scan::ReadBaseline(m_state.string(), kMachine, written.vecRoots, read, bHave, 100);
  EXPECT_NE(large.Why().find("larger than"), std::string::npos) << large.Why();
  EXPECT_FALSE(vulfix_scan::WriteBaseline(m_state.string(), written, 100).Ok());
  EXPECT_FALSE(bHave);
}

// A reader's comparison of a baseline with the files as they are now: each change a user makes
// while no watch runs, told as what it is.
TEST_F(BaselineTest, WhatDiffersNowIsToldByWhatItIs) {
  const fs::path tree = m_state / "tree";
  fs::create_directory(tree);
  Baseline baseline;
  for (const char* pszName : {"a-same", "b-gone", "c-modified", "d-chmod", "e-replaced"}) {
    std::ofstream(tree / pszName) << "data";
  }
  for (const char* pszName : {"a-same", "b-gone", "c-modified", "d-chmod", "e-replaced"}) {
    struct stat info {};
    ASSERT_EQ(lstat((tree / pszName).c_str(), &info), 0);
    baseline.vecEntries.push_back({(tree / pszName).string(), "R", vulfix_scan::FactsOf(info), ""});
  }
  fs::remove(tree / "b-gone");
  std::ofstream(tree / "c-modified", std::ios::app) << "more";
  fs::permissions(tree / "d-chmod", fs::perms::owner_read);
  std::ofstream(tree / "new") << "data";
  fs::create_hard_link(tree / "e-replaced", tree / "e-kept");  // its inode not to be reused
  fs::rename(tree / "new", tree / "e-replaced");
  const std::vector<std::pair<std::string, std::string>> vecExpected = {
      {(tree / "b-gone").string(), "gone"},
      {(tree / "c-modified").string(), "modified"},
      {(tree / "d-chmod").string(), "attributes"},
      {(tree / "e-replaced").string(), "replaced"}};
  EXPECT_EQ(vulfix_scan::DifferencesNow(baseline), vecExpected);
}

}  // namespace
