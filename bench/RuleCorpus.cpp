/*
 * Generates a JSON document of path-to-text rules from one seeded random stream, along with the
 * unescaped keys and texts it encodes. For each index one loop draws a key, then a text, stores
 * both and writes the pair into the document, so position i agrees in all three. The helpers share
 * the generator by reference, so adding or reordering a draw changes what is drawn after it.
 */
#include "RuleCorpus.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace vulfix_bench {

namespace {

// xorshift64*: small, fast and the same everywhere.
class CRandom {
 public:
  explicit CRandom(std::uint64_t nSeed) : m_nState(nSeed) {}
  std::uint64_t Next() {
    // A zero state would stay zero for good, so the seed must not be zero.
    m_nState ^= m_nState >> 12;
    m_nState ^= m_nState << 25;
    m_nState ^= m_nState >> 27;
    return m_nState * 0x2545F4914F6CDD1DULL;
  }
  std::size_t Below(std::size_t nBound) { return static_cast<std::size_t>(Next() % nBound); }

 private:
  std::uint64_t m_nState;
};

const char* const kRoots[] = {"/usr/lib", "/usr/share", "/opt", "/srv/www", "/var/lib", "/etc"};
const char* const kSharedNames[] = {"config.ini",    "index.php",  "web.config", "settings.xml",
                                    "libssl.so.1.1", "httpd.conf", "app.js",     "Global.asax"};
const char* const kWords[] = {"replace", "patched", "build",    "advisory", "upgrade", "package",
                              "disable", "module",  "restrict", "access",   "rotate",  "secret"};

std::string MakeKey(CRandom& random, std::size_t nIndex) {
  std::string strName;
  if (random.Below(5) == 0) {
    strName = kSharedNames[random.Below(sizeof kSharedNames / sizeof *kSharedNames)];
  } else {
    strName = "component-" + std::to_string(nIndex) + (random.Below(2) == 0 ? ".so" : ".dll");
  }
  std::string strKey = kRoots[random.Below(sizeof kRoots / sizeof *kRoots)];
  // The index in the directory keeps keys distinct even when two share a file name.
  strKey += "/vendor" + std::to_string(random.Below(300)) + "/pkg" + std::to_string(nIndex);
  const std::size_t nTarget = 40 + random.Below(41);
  const std::size_t nFixed = strKey.size() + 1 + strName.size();
  // Filler brings the key to exactly nTarget: with 34 fixed bytes and a target of 60, "/lib" and
  // 22 letters are added. With fewer than five bytes missing, the key keeps its own length.
  if (nFixed + 4 < nTarget) {
    strKey += "/lib";
    strKey.append(nTarget - nFixed - 4, static_cast<char>('a' + random.Below(26)));
  }
  return strKey + "/" + strName;
}

std::string MakeRule(CRandom& random, std::size_t nIndex) {
  std::string strRule = "fix-" + std::to_string(nIndex) + ":";
  const std::size_t nTarget = 30 + random.Below(171);
  while (strRule.size() < nTarget) {
    strRule += ' ';
    strRule += kWords[random.Below(sizeof kWords / sizeof *kWords)];
  }
  // The loop has reached nTarget, so this only cuts, perhaps in mid-word.
  strRule.resize(nTarget);
  return strRule;
}

// A JSON object of about 300 bytes describing the fix.
std::string MakeJsonRule(CRandom& random, std::size_t nIndex) {
  std::string strRule = "{\"advisory\":\"VF-2026-" + std::to_string(10000 + nIndex) +
                        "\",\"action\":\"" + kWords[random.Below(sizeof kWords / sizeof *kWords)] +
                        "\",\"package\":\"vendor" + std::to_string(random.Below(300)) + "/pkg" +
                        std::to_string(nIndex) + "\",\"fixed_in\":\"" +
                        std::to_string(random.Below(10)) + "." + std::to_string(random.Below(40)) +
                        "." + std::to_string(random.Below(100)) + "\",\"note\":\"";
  // The limit is drawn anew at each check, between 270 and 329.
  while (strRule.size() < 270 + random.Below(60)) {
    strRule += kWords[random.Below(sizeof kWords / sizeof *kWords)];
    strRule += ' ';
  }
  // The loop leaves a trailing space, which becomes the note's closing quote.
  strRule.back() = '"';
  return strRule + "}";
}

// `strText` as a JSON string's content: quotes and backslashes escaped.
std::string Escaped(const std::string& strText) {
  std::string strOut;
  for (const char c : strText) {
    if (c == '"' || c == '\\') {
      strOut += '\\';
    }
    strOut += c;
  }
  return strOut;
}

}  // namespace

const RuleCorpus& CorpusOf(std::size_t nRules, RuleTexts eTexts) {
  static std::map<std::pair<std::size_t, RuleTexts>, std::unique_ptr<RuleCorpus>> s_corpora;
  // Map entries do not move, so references returned earlier stay valid as other sizes are added.
  // No lock is taken here.
  std::unique_ptr<RuleCorpus>& pCorpus = s_corpora[{nRules, eTexts}];
  if (pCorpus == nullptr) {
    pCorpus = std::make_unique<RuleCorpus>();
    CRandom random(0x9E3779B97F4A7C15ULL ^ nRules);
    std::string& strDocument = pCorpus->strDocument;
    strDocument = "{\n";
    for (std::size_t i = 0; i < nRules; ++i) {
      pCorpus->vecKeys.push_back(MakeKey(random, i));
      pCorpus->vecRules.push_back(eTexts == RuleTexts::kJson ? MakeJsonRule(random, i)
                                                             : MakeRule(random, i));
      // Keys hold no quote or backslash and go in unescaped. The last rule gets no comma.
      strDocument += "  \"" + pCorpus->vecKeys.back() + "\": \"" +
                     Escaped(pCorpus->vecRules.back()) + (i + 1 < nRules ? "\",\n" : "\"\n");
    }
    strDocument += "}\n";
  }
  return *pCorpus;
}

}  // namespace vulfix_bench
