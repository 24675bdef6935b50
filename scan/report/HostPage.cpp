/*
 * Turns a filled HostView into a complete HTML page in one string, appended from top to bottom.
 * Text from the view, such as paths, rule titles and names, goes through AppendHtml before it
 * reaches the output, while literal markup, counts and digests of rules are added directly.
 * HostPage puts the page together from the tables that Row and Changes write, and regroups the
 * live matches from path order to rule order on the way. Helper tables hold pointers into the
 * view, so it must not change until the page is returned.
 */
#include "report/HostPage.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "report/Messages.h"
#include "report/TextForms.h"
#include "rules/Digest.h"

namespace vulfix_scan {

namespace {

// Written into the page unescaped, so it must not hold a closing style tag. The policy in the
// page's head allows inline style but no sheet loaded from elsewhere.
constexpr char kStyle[] =
    "body{font-family:system-ui,sans-serif;margin:2em;color:#222}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:2em}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "td,th{border:1px solid #ccc;padding:.2em .6em;text-align:left;vertical-align:top}"
    "th{background:#f3f3f3}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "code{font-family:ui-monospace,monospace;word-break:break-all}"
    ".ok{color:#176b2c;font-weight:bold}.bad{color:#a11;font-weight:bold}"
    ".muted{color:#777}";

// Appends one code point's bytes as they are when `text` at `n` starts a valid UTF-8 sequence
// other than a control; returns how many bytes it took (0: none).
std::size_t Utf8Length(std::string_view text, std::size_t n) {
  // Shortest length first: a two-byte character followed by a letter is also valid as three bytes,
  // yet must be taken as two. For the same reason the byte at `n` must not be ASCII, since two
  // letters would pass at length 2.
  for (std::size_t nLength = 2; nLength <= 4 && n + nLength <= text.size(); ++nLength) {
    if (IsValidUtf8(text.substr(n, nLength))) {
      return nLength;
    }
  }
  return 0;
}

void Html(std::string& out, std::string_view text) {
  AppendHtml(out, text);
}

// The rule's first line, at most `nMax` bytes (on a character's boundary), for a heading.
std::string RuleTitle(const std::string& strRule, std::size_t nMax) {
  std::string strTitle = strRule.substr(0, strRule.find('\n'));
  if (strTitle.size() > nMax) {
    // Steps back over continuation bytes. With nMax 60 and a two-byte character at bytes 59 and
    // 60, the cut moves from 60 to 59 and drops that character whole. The index is in range
    // because the title is longer than nMax.
    std::size_t nCut = nMax;
    while (nCut > 0 && (static_cast<unsigned char>(strTitle[nCut]) & 0xC0) == 0x80) {
      --nCut;
    }
    strTitle = strTitle.substr(0, nCut) + "…";
  }
  return strTitle.empty() ? "(an empty rule text)" : strTitle;
}

// Only strValue is escaped. The name, figure and class go out as they are, so pass fixed strings
// without quotes or markup; a null figure or class leaves its attribute out.
void Row(std::string& out, const char* pszName, const std::string& strValue,
         const char* pszFigure = nullptr, const char* pszClass = nullptr) {
  out += "<tr><th>";
  out += pszName;
  out += "</th><td";
  if (pszFigure != nullptr) {
    out += std::string(" data-figure=\"") + pszFigure + '"';
  }
  if (pszClass != nullptr) {
    out += std::string(" class=\"") + pszClass + '"';
  }
  out += '>';
  Html(out, strValue);
  out += "</td></tr>\n";
}

// Takes pointers so that the vector of changes found at a start and the deque of recent ones can
// share one table writer without copies. The changes must outlive the call.
void Changes(std::string& out, const std::vector<const HostChange*>& vecChanges) {
  out +=
      "<table><tr><th>time</th><th>record</th><th>path</th><th>rule</th><th>who</th>"
      "<th>content</th></tr>\n";
  for (const HostChange* pChange : vecChanges) {
    out += "<tr><td>";
    Html(out, pChange->strTime);
    out += "</td><td>";
    Html(out, pChange->strEvent);
    if (!pChange->strReason.empty()) {
      out += ": ";
      Html(out, pChange->strReason);
    }
    if (!pChange->strFound.empty()) {
      out += " (";
      Html(out, pChange->strFound);
      out += ')';
    }
    out += "</td><td><code>";
    Html(out, pChange->strPath);
    out += "</code>";
    if (!pChange->strOldPath.empty()) {
      out += "<br><span class=\"muted\">from</span> <code>";
      Html(out, pChange->strOldPath);
      out += "</code>";
    }
    out += "</td><td>";
    Html(out, RuleTitle(pChange->strRule, 60));
    out += "</td><td>";
    Html(out, pChange->strWho.empty() ? std::string("—") : pChange->strWho);
    out += "</td><td><code>";
    Html(out, pChange->strSha256);
    out += "</code></td></tr>\n";
  }
  out += "</table>\n";
}

}  // namespace

// Two passes: the first makes strShown valid UTF-8 with its controls escaped, the second replaces
// the five markup characters. The second looks at each character of strShown once, so the
// ampersand of an entity just written is not escaped again.
void AppendHtml(std::string& out, std::string_view text) {
  std::string strShown;
  // Controls escaped as a text record has them, bytes that are not UTF-8 as \xHH.
  for (std::size_t n = 0; n < text.size();) {
    const auto byte = static_cast<unsigned char>(text[n]);
    if (byte < 0x80) {
      AppendEscaped(strShown, text.substr(n, 1));
      ++n;
      continue;
    }
    const std::size_t nLength = Utf8Length(text, n);
    // U+0080 to U+009F are controls, encoded as C2 and then 80 to 9F. U+0085 gives \xc2 here, and
    // its second byte, which starts no valid sequence, gives \x85 on the next turn. Testing
    // nLength first ensures that text[n + 1] exists.
    if (nLength == 0 || (byte == 0xC2 && static_cast<unsigned char>(text[n + 1]) < 0xA0)) {
      char szByte[8];
      std::snprintf(szByte, sizeof szByte, "\\x%02x", byte);
      strShown += szByte;
      ++n;
      continue;
    }
    strShown.append(text.substr(n, nLength));
    n += nLength;
  }
  for (const char c : strShown) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string HostPage(const HostView& view) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>";
  const std::string strHost = view.strHost.empty() ? std::string("(no host named)") : view.strHost;
  Html(out, "vulfix-scan: " + strHost);
  out += std::string("</title>\n<style>") + kStyle + "</style></head><body>\n<h1>";
  Html(out, strHost);
  out += "</h1>\n<p class=\"muted\">From ";
  Html(out, view.strSource);
  out += ", written " + UtcTimestamp() + ".</p>\n<table>\n";
  const bool bInStep = view.bSync && view.bSyncAgrees && !view.bSyncNewer;
  // bSync has to be asked first: a start resets it but not the other two flags, which may still
  // describe a sync of the run before.
  const std::string strState =
      !view.bSync         ? "no sync since the start: the first walk has not ended"
      : !view.bSyncAgrees ? "the last sync does not agree with the records before it"
      : view.bSyncNewer   ? "matches came or went since the last sync"
                          : "in step: the last sync agreed, and nothing came since";
  Row(out, "state", strState, nullptr, bInStep ? "ok" : "bad");
  Row(out, "in step", bInStep ? "yes" : "no", "in-step");
  Row(out, "live matches", std::to_string(view.live.size()), "live");
  Row(out, "last sync",
      view.bSync ? std::to_string(view.nSyncLive) + " live at " + view.strSyncTime : "none",
      nullptr);
  // Without a sync the figure is present but empty, which keeps it apart from a sync that counted
  // 0 matches.
  Row(out, "live at the last sync", view.bSync ? std::to_string(view.nSyncLive) : "", "sync-live");
  Row(out, "machine", view.strMachine);
  Row(out, "run",
      view.strInstance + ", generation " + std::to_string(view.nGeneration) + ", started " +
          view.strStarted);
  std::string strRoots;
  for (const std::string& strRoot : view.vecRoots) {
    strRoots += (strRoots.empty() ? "" : ", ") + strRoot;
  }
  Row(out, "roots", strRoots);
  Row(out, "rules", std::to_string(view.nRules) + ", document sha256 " + view.strRulesDigest);
  Row(out, "ended",
      view.strStopReason.empty() ? std::string("not yet (or killed)")
                                 : view.strStopReason + " at " + view.strStopTime);
  Row(out, "last record", view.strLastRecord);
  Row(out, "records read", std::to_string(view.nRecords), "records");
  Row(out, "records lost or repeated", std::to_string(view.nGaps), "gaps");
  Row(out, "changes since the start", std::to_string(view.nChanges), "changes");
  if (view.nUnread > 0) {
    Row(out, "lines that are no record", std::to_string(view.nUnread));
  }
  out += "</table>\n";

  // The live matches by rule, the most matched first.
  std::map<std::string, std::vector<const std::string*>> byRule;
  // Inverts path-to-rule into rule-to-paths. The pointers are to keys inside view.live, so the
  // loop must bind by reference; a copied pair would leave them dangling. As the live map is
  // ordered by path, each rule's list is too.
  for (const auto& [strPath, strRule] : view.live) {
    byRule[strRule].push_back(&strPath);
  }
  std::vector<std::pair<const std::string*, const std::vector<const std::string*>*>> vecRules;
  for (const auto& [strRule, vecPaths] : byRule) {
    vecRules.emplace_back(&strRule, &vecPaths);
  }
  // The map supplies the rules in text order and a stable sort keeps that order among equal
  // counts. With A on 1 file, B on 3 and C on 1, the result is B, A, C.
  std::stable_sort(vecRules.begin(), vecRules.end(), [](const auto& left, const auto& right) {
    return left.second->size() > right.second->size();
  });
  out +=
      "<h2>Live matches by rule</h2>\n<table><tr><th>rule</th><th>files</th><th>paths</th></tr>\n";
  for (const auto& [pRule, pPaths] : vecRules) {
    out += "<tr><td title=\"";
    Html(out, RuleTitle(*pRule, 4096));
    out += "\">";
    Html(out, RuleTitle(*pRule, 80));
    // The digest covers the whole rule text, not the shortened title, so rules that share a first
    // line can still be told apart.
    out += "</td><td class=\"n\" data-rule-count=\"" + Sha256Hex(*pRule) + "\">" +
           std::to_string(pPaths->size()) + "</td><td><details><summary>" +
           std::to_string(pPaths->size()) + (pPaths->size() == 1 ? " path" : " paths") +
           "</summary>";
    // Only the listing is cut, not the count above it: 503 paths show the first 500 and then "and
    // 3 more".
    for (std::size_t n = 0; n < pPaths->size() && n < HostView::kPathsPerRule; ++n) {
      out += "<code>";
      Html(out, *(*pPaths)[n]);
      out += "</code><br>";
    }
    if (pPaths->size() > HostView::kPathsPerRule) {
      out += "<span class=\"muted\">and " +
             std::to_string(pPaths->size() - HostView::kPathsPerRule) + " more</span>";
    }
    out += "</details></td></tr>\n";
  }
  out += "</table>\n";

  out += "<h2>Changed while the watch was stopped</h2>\n<p data-figure=\"stopped\">" +
         std::to_string(view.vecStopped.size()) + "</p>\n";
  if (!view.vecStopped.empty()) {
    std::vector<const HostChange*> vecShown;
    for (const HostChange& change : view.vecStopped) {
      vecShown.push_back(&change);
    }
    Changes(out, vecShown);
  }
  out += "<h2>Recent changes</h2>\n<p class=\"muted\">The last " +
         std::to_string(view.recent.size()) + " of " + std::to_string(view.nChanges) +
         " since the start, the most recent first.</p>\n";
  std::vector<const HostChange*> vecRecent;
  for (const HostChange& change : view.recent) {
    vecRecent.push_back(&change);
  }
  Changes(out, vecRecent);

  const BaselineView& baseline = view.baseline;
  // An empty directory name means that no baseline was set, and the section is left out. With a
  // directory whose baseline was not read, the reason takes the place of the figures.
  if (!baseline.strDirectory.empty()) {
    out += "<h2>Baseline</h2>\n<table>\n";
    Row(out, "state directory", baseline.strDirectory);
    if (!baseline.bRead) {
      Row(out, "not used", baseline.strRefused, nullptr, "bad");
    } else {
      Row(out, "written",
          baseline.strWritten + ", generation " + std::to_string(baseline.nGeneration));
      Row(out, "files", std::to_string(baseline.nFiles), "baseline-files");
      Row(out, "not as they were now", std::to_string(baseline.vecDiffers.size()),
          "baseline-differs");
    }
    out += "</table>\n";
    if (!baseline.vecDiffers.empty()) {
      out += "<table><tr><th>path</th><th>now</th></tr>\n";
      for (const auto& [strPath, strWhat] : baseline.vecDiffers) {
        out += "<tr><td><code>";
        Html(out, strPath);
        out += "</code></td><td>";
        Html(out, strWhat);
        out += "</td></tr>\n";
      }
      out += "</table>\n";
    }
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace vulfix_scan
