#include "report/CheckReport.h"

#include <ovk/FileInfo.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "report/Output.h"

namespace vulfix_scan {

namespace {

// `strText` between double quotes, escaped as records are, and a double quote in it as \".
std::string Quoted(const std::string& strText) {
  std::string strEscaped;
  AppendEscaped(strEscaped, strText);  // writes no '"' of its own
  std::string strOut = "\"";
  // A second pass, after the escaping, so that AppendEscaped never sees a backslash the text did
  // not have: a"b comes out as "a\"b".
  for (const char c : strEscaped) {
    if (c == '"') {
      strOut += '\\';
    }
    strOut += c;
  }
  return strOut + "\"";
}

std::string Place(const RulePlace& place) {
  return std::to_string(place.nLine) + ":" + std::to_string(place.nColumn);
}

const char kDormantWhy[] =
    "its file name is empty: it fires only on paths whose file name another rule names";
const char kDormantNever[] = "its file name is empty and no rule names one: it never fires";
const char kUnmetWhy[] = "no path under the roots ends with it: it fires on none of them";

// Why an unmet key is, with what would have it met, when something would (-a).
std::string UnmetWhy(const RuleReport::Finding& finding) {
  return finding.strWhy.empty() ? kUnmetWhy : std::string(kUnmetWhy) + "; " + finding.strWhy;
}

// "N things", the noun in the plural unless N is 1.
std::string Counted(std::size_t nCount, const char* pszOne, const char* pszMany) {
  return std::to_string(nCount) + " " + (nCount == 1 ? pszOne : pszMany);
}

// One finding in gcc's form, which editors and CI problem matchers read:
// "FILE:LINE:COLUMN: warning: KIND "KEY": message".
void AppendFinding(std::string& strOut, const std::string& strLabel, const char* pszKind,
                   const RuleReport::Finding& finding, const std::string& strMessage) {
  // strMessage goes in as it is, so a caller that puts a key into it must pass the key through
  // Quoted first. A line reads: rules.json:3:5: warning: duplicate key "a": same key as 2:5, never
  // wins.
  strOut += strLabel + ":" + Place(finding.place) + ": warning: " + pszKind + " " +
            Quoted(finding.strKey) + ": " + strMessage + "\n";
}

// The findings past those listed, as a note.
void AppendMore(std::string& strOut, const std::string& strLabel,
                const RuleReport::Findings& findings, const char* pszOne, const char* pszMany) {
  // nCount covers all findings, vecListed perhaps only some: 120 found and 100 listed give "20
  // more". The test also keeps the unsigned subtraction from wrapping.
  if (findings.nCount > findings.vecListed.size()) {
    const std::size_t nMore = findings.nCount - findings.vecListed.size();
    strOut += strLabel + ": note: " + std::to_string(nMore) + " more " +
              (nMore == 1 ? pszOne : pszMany) + ", not listed\n";
  }
}

// Writes neither braces nor a comma, so that it can stand inside a finding, an "earlier" object or
// a rule.
void AppendJsonPlace(std::string& strOut, const RulePlace& place) {
  strOut +=
      "\"line\":" + std::to_string(place.nLine) + ",\"column\":" + std::to_string(place.nColumn);
}

// "name":{"count":N,"members":[...]} with each finding as `member` writes it.
template <class WriteMember>
void AppendJsonFindings(std::string& strOut, const char* pszName,
                        const RuleReport::Findings& findings, WriteMember writeMember) {
  // Begins with a comma, so it must follow another field of the object. "count" may exceed the
  // length of "members" when some findings are not listed.
  strOut += std::string(",\"") + pszName + "\":{\"count\":" + std::to_string(findings.nCount) +
            ",\"members\":[";
  for (std::size_t i = 0; i < findings.vecListed.size(); ++i) {
    const RuleReport::Finding& finding = findings.vecListed[i];
    strOut += i == 0 ? "{" : ",{";
    AppendJsonField(strOut, "key", finding.strKey);
    strOut += ',';
    AppendJsonPlace(strOut, finding.place);
    // `writeMember` is given only the finding: it must append to this same string, by its own
    // capture, and begin with a comma.
    writeMember(finding);
    strOut += '}';
  }
  strOut += "]}";
}

}  // namespace

std::string CheckReportText(const std::string& strLabel, const RuleReport& report) {
  std::string strOut =
      strLabel + ": valid rule document, " + Counted(report.nRules, "rule", "rules") + "; " +
      Counted(report.skipped.nCount, "skipped member", "skipped members") + ", " +
      Counted(report.duplicates.nCount, "duplicate key", "duplicate keys") + ", " +
      Counted(report.shadowed.nCount, "shadowed rule", "shadowed rules") + ", " +
      Counted(report.dormant.nCount, "dormant rule", "dormant rules") +
      (report.suspect.nCount == 0
           ? ""
           : ", " + Counted(report.suspect.nCount, "suspect key", "suspect keys")) +
      (report.bRoots
           ? ", " + Counted(report.unmet.nCount, "key", "keys") + " met by no path under the roots"
           : "") +
      "\n";
  // The findings listed, in the order they stand in the document, then what was left unlisted.
  struct Line {
    const RuleReport::Finding* pFinding;
    const char* pszKind;
    std::string strMessage;
  };
  std::vector<Line> vecLines;
  for (const RuleReport::Finding& finding : report.skipped.vecListed) {
    vecLines.push_back({&finding, "skipped member", DescribeSkipReason(finding.eReason)});
  }
  for (const RuleReport::Finding& finding : report.duplicates.vecListed) {
    vecLines.push_back(
        {&finding, "duplicate key", "same key as " + Place(finding.earlierPlace) + ", never wins"});
  }
  for (const RuleReport::Finding& finding : report.shadowed.vecListed) {
    vecLines.push_back({&finding, "shadowed rule",
                        "contains the key of " + Place(finding.earlierPlace) + " " +
                            Quoted(finding.strEarlierKey) + ", never wins"});
  }
  for (const RuleReport::Finding& finding : report.dormant.vecListed) {
    vecLines.push_back(
        {&finding, "dormant rule", report.bNoFileNames ? kDormantNever : kDormantWhy});
  }
  for (const RuleReport::Finding& finding : report.suspect.vecListed) {
    vecLines.push_back({&finding, "suspect key", finding.strWhy});
  }
  for (const RuleReport::Finding& finding : report.unmet.vecListed) {
    vecLines.push_back({&finding, "unmet key", UnmetWhy(finding)});
  }
  std::stable_sort(vecLines.begin(), vecLines.end(), [](const Line& a, const Line& b) {
    return std::tie(a.pFinding->place.nLine, a.pFinding->place.nColumn) <
           std::tie(b.pFinding->place.nLine, b.pFinding->place.nColumn);
  });
  for (const Line& line : vecLines) {
    AppendFinding(strOut, strLabel, line.pszKind, *line.pFinding, line.strMessage);
  }
  AppendMore(strOut, strLabel, report.skipped, "skipped member", "skipped members");
  AppendMore(strOut, strLabel, report.duplicates, "duplicate key", "duplicate keys");
  AppendMore(strOut, strLabel, report.shadowed, "shadowed rule", "shadowed rules");
  AppendMore(strOut, strLabel, report.dormant, "dormant rule", "dormant rules");
  AppendMore(strOut, strLabel, report.suspect, "suspect key", "suspect keys");
  AppendMore(strOut, strLabel, report.unmet, "unmet key", "unmet keys");
  return strOut;
}

std::string CheckReportJson(const std::string& strLabel, const RuleReport& report) {
  std::string strOut = "{";
  AppendJsonField(strOut, "document", strLabel);
  strOut += ",\"valid\":true,\"rules\":" + std::to_string(report.nRules) +
            ",\"clean\":" + (report.Clean() ? "true" : "false");
  AppendJsonFindings(strOut, "skipped", report.skipped, [&](const RuleReport::Finding& f) {
    strOut += ",\"reason\":";
    AppendJsonString(strOut, DescribeSkipReason(f.eReason));
  });
  auto earlier = [&](const RuleReport::Finding& f) {
    strOut += ",\"earlier\":{";
    AppendJsonField(strOut, "key", f.strEarlierKey);
    strOut += ',';
    AppendJsonPlace(strOut, f.earlierPlace);
    strOut += '}';
  };
  AppendJsonFindings(strOut, "duplicates", report.duplicates, earlier);
  AppendJsonFindings(strOut, "shadowed", report.shadowed, earlier);
  AppendJsonFindings(strOut, "dormant", report.dormant, [&](const RuleReport::Finding&) {
    strOut += ",\"reason\":";
    AppendJsonString(strOut, report.bNoFileNames ? kDormantNever : kDormantWhy);
  });
  AppendJsonFindings(strOut, "suspect", report.suspect, [&](const RuleReport::Finding& f) {
    strOut += ",\"reason\":";
    AppendJsonString(strOut, f.strWhy);
  });
  if (report.bRoots) {
    AppendJsonFindings(strOut, "unmet", report.unmet, [&](const RuleReport::Finding& f) {
      strOut += ",\"reason\":";
      AppendJsonString(strOut, UnmetWhy(f));
    });
  }
  strOut += "}\n";
  return strOut;
}

std::string RejectionText(const std::string& strLabel, const Rejection& rejection) {
  std::string strOut = strLabel + ":";
  if (rejection.nLine != 0) {
    strOut += std::to_string(rejection.nLine) + ":" + std::to_string(rejection.nColumn) + ":";
  }
  return strOut + " error: " + rejection.strMessage + "\n";
}

std::string UnreadJson(const std::string& strLabel, const std::string& strReason) {
  std::string strOut = "{";
  AppendJsonField(strOut, "document", strLabel);
  // "read":false sets this apart from RejectionJson, which has no such member. The reason is
  // written as both "error" and "message", so that a reader finds the same two members in either
  // object.
  strOut += ",\"valid\":false,\"read\":false,";
  AppendJsonField(strOut, "error", strReason);
  strOut += ',';
  AppendJsonField(strOut, "message", strReason);
  return strOut + "}\n";
}

std::string RejectionJson(const std::string& strLabel, const Rejection& rejection) {
  std::string strOut = "{";
  AppendJsonField(strOut, "document", strLabel);
  strOut += ",\"valid\":false,";
  AppendJsonField(strOut, "error", DescribeRejection(rejection));
  // Without a place the two members are left out, not written as 0.
  if (rejection.nLine != 0) {
    strOut += ",\"line\":" + std::to_string(rejection.nLine) +
              ",\"column\":" + std::to_string(rejection.nColumn);
  }
  strOut += ',';
  AppendJsonField(strOut, "message", rejection.strMessage);
  strOut += "}\n";
  return strOut;
}

namespace {

// What --explain finds for one path.
struct Explanation {
  std::string strFileName;
  bool bPasses = false;
  // Has no default: Explain sets it before returning. Equal to the count it means no rule, so
  // compare before indexing with it.
  std::size_t nWinner;  // index into the rules, or their count
  // The later rules whose keys also occur, in rule order, without the winner.
  std::vector<std::size_t> vecAlso;
};

// Looks for the winner even when the file name fails the filter, so that the report can say what
// would have won; callers must read nWinner together with bPasses.
Explanation Explain(const CRuleIndex& index, const std::string& strPath) {
  Explanation explanation;
  explanation.strFileName = ovk::CFileInfo(strPath).fileName();
  explanation.bPasses = index.PassesFilter(explanation.strFileName);
  const std::size_t nRules = index.Rules().size();
  explanation.nWinner = index.FirstContained(strPath);
  // Each search resumes just after the last hit, and a result equal to the rule count ends the
  // loop. With 5 rules of which 1 and 3 occur, nWinner is 1, then 3 is added, then 5 stops it.
  // With no hit at all the body never runs.
  for (std::size_t i = explanation.nWinner; i < nRules;) {
    i = index.FirstContained(strPath, i + 1);
    if (i < nRules) {
      explanation.vecAlso.push_back(i);
    }
  }
  return explanation;
}

}  // namespace

namespace {

// What the scan's filter makes of a path, before any plug-in is asked.
const char* FilterVerdict(const CNameFilter& filter, const std::string& strPath) {
  // Only the first refusal is told: a path that fails by name is not tested for keys.
  if (!filter.NamePasses(strPath)) {
    return "refuses, by the file name: a scan does not ask the plug-in";
  }
  if (!filter.KeyOccursIn(strPath)) {
    return "refuses, no key occurs in the path: a scan does not ask the plug-in";
  }
  return "passes: a scan asks the plug-in";
}

}  // namespace

// `pPluginRule` is null when the plug-in found no match. Its answer is printed next to the index's
// own and not compared with it, so a difference between them is left for the reader to see.
std::string ExplainText(const CRuleIndex& index, const CNameFilter& filter,
                        const std::string& strPath, const std::string* pPluginRule) {
  const Explanation explanation = Explain(index, strPath);
  const auto& vecRules = index.Rules();
  std::string strOut = Quoted(strPath) + "\n  file name: " + Quoted(explanation.strFileName) +
                       "\n  file-name filter: ";
  strOut += explanation.bPasses ? "passes, some rule's key has this file name\n"
                                : "does not pass, no rule's key has this file name\n";
  // Rules keep an offset into the document; PlaceOf turns it into the line and column shown.
  auto rule = [&](std::size_t i) {
    return Place(index.PlaceOf(vecRules[i].nOffset)) + " " + Quoted(vecRules[i].strKey);
  };
  // Must be tested first, since nWinner is then one past the last rule.
  if (explanation.nWinner == vecRules.size()) {
    strOut += "  no rule's key occurs in the path\n";
  } else {
    strOut += std::string("  ") + (explanation.bPasses ? "wins: " : "would win past the filter: ") +
              rule(explanation.nWinner) + " -> " + Quoted(vecRules[explanation.nWinner].strRule) +
              "\n";
    for (const std::size_t i : explanation.vecAlso) {
      strOut += "  also occurs, never reached: " + rule(i) + "\n";
    }
  }
  // A separate test from the file-name filter above: that one is the rule index's, this one is the
  // CNameFilter a scan applies before asking the plug-in.
  strOut += std::string("  scan's filter: ") + FilterVerdict(filter, strPath) + "\n";
  strOut += "  plug-in: " + (pPluginRule != nullptr ? Quoted(*pPluginRule) : "no match") + "\n";
  return strOut;
}

std::string ExplainJson(const CRuleIndex& index, const CNameFilter& filter,
                        const std::string& strPath, const std::string* pPluginRule) {
  const Explanation explanation = Explain(index, strPath);
  const auto& vecRules = index.Rules();
  auto rule = [&](std::string& strOut, std::size_t i) {
    strOut += '{';
    AppendJsonField(strOut, "key", vecRules[i].strKey);
    strOut += ',';
    AppendJsonField(strOut, "rule", vecRules[i].strRule);
    strOut += ',';
    AppendJsonPlace(strOut, index.PlaceOf(vecRules[i].nOffset));
    strOut += '}';
  };
  std::string strOut = "{";
  AppendJsonField(strOut, "path", strPath);
  strOut += ',';
  AppendJsonField(strOut, "file_name", explanation.strFileName);
  // "first_contained" is filled in even when "passes_filter" is false, so a reader needs both to
  // know whether the rule wins; the text form says it in words instead.
  strOut += std::string(",\"passes_filter\":") + (explanation.bPasses ? "true" : "false") +
            ",\"first_contained\":";
  if (explanation.nWinner == vecRules.size()) {
    strOut += "null";
  } else {
    rule(strOut, explanation.nWinner);
  }
  strOut += ",\"also_contained\":[";
  for (std::size_t n = 0; n < explanation.vecAlso.size(); ++n) {
    if (n > 0) {
      strOut += ',';
    }
    rule(strOut, explanation.vecAlso[n]);
  }
  // Unlike the text form, this gives the key test by itself, so "key_occurs" can be true while
  // "scan_asks" is false, when the file name is what the filter refuses.
  strOut += std::string("],\"key_occurs\":") + (filter.KeyOccursIn(strPath) ? "true" : "false") +
            ",\"scan_asks\":" + (filter.Passes(strPath) ? "true" : "false") + ",";
  if (pPluginRule != nullptr) {
    AppendJsonField(strOut, "plugin_rule", *pPluginRule);
  } else {
    // The member is written as null, not left out, which keeps "no match" distinct from a match
    // whose rule is an empty string.
    strOut += "\"plugin_rule\":null";
  }
  // The line break closes the object, so the results for several paths can be written one after
  // another, one to a line.
  strOut += "}\n";
  return strOut;
}

std::string NulWarningText(const std::string& strLabel, const std::string& strText,
                           std::size_t nNul) {
  const std::size_t nLineStart = strText.rfind('\n', nNul);
  const std::size_t nLine =
      1 + static_cast<std::size_t>(
              std::count(strText.begin(), strText.begin() + static_cast<long>(nNul), '\n'));
  const std::size_t nColumn = nLineStart == std::string::npos ? nNul + 1 : nNul - nLineStart;
  return strLabel + ":" + std::to_string(nLine) + ":" + std::to_string(nColumn) +
         ": warning: byte " + std::to_string(nNul) +
         " is a NUL: the plug-in reads nothing after it\n";
}

}  // namespace vulfix_scan
