#include "Scanner.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace vulfix_scan {

std::string AbsolutePath(const std::string& strPath) {
  std::error_code error;
  fs::path path = fs::absolute(strPath, error);
  if (error) {
    path = strPath;
  }
  std::string strOut = path.lexically_normal().string();
  while (strOut.size() > 1 && strOut.back() == '/') {
    strOut.pop_back();
  }
  return strOut;
}

CScanner::CScanner(const Options& options, IVulFixInterface& worker, COutput& output,
                   const CRuleIndex* pColorIndex)
    : m_options(options),
      m_worker(worker),
      m_output(output),
      m_pColorIndex(pColorIndex),
      m_progress(isatty(STDERR_FILENO) == 1 && !options.bNoProgress) {
  for (const std::string& strGlob : options.vecExcludes) {
    m_excludes.Add(strGlob);
  }
  m_walk.bFollow = options.bFollow;
  m_walk.bOneFileSystem = options.bOneFileSystem;
  m_walk.nMaxDepth = options.nMaxDepth;
  m_walk.nTypes = options.nTypes;
  m_walk.pExcludes = &m_excludes;
}

void CScanner::Run() {
  if (m_options.vecPaths.empty()) {
    QueryStandardInput();
  } else {
    for (const std::string& strPath : m_options.vecPaths) {
      if (!QueryOperand(strPath)) {
        break;
      }
    }
  }
  m_progress.Clear();
  if (m_options.eFormat == OutputFormat::kCount && !m_output.Failed()) {
    m_output.Buffer() += std::to_string(m_nMatched) + "\n";
  }
  m_output.Flush();
}

bool CScanner::QueryOperand(const std::string& strGiven) {
  if (strGiven == "-") {
    return QueryStandardInput();
  }
  const std::string strPath = m_options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
  std::error_code error;
  const fs::file_status status = fs::status(strPath, error);  // follows a link given here
  if (error) {
    OnError(strGiven, error.message());
    return true;
  }
  return fs::is_directory(status) ? Walk(strPath, m_walk, *this) : Query(strPath);
}

bool CScanner::Query(const std::string& strPath) {
  ++m_nQueried;
  if (m_worker.IsRuleMatch(strPath, m_strRule) == 1) {
    ++m_nMatched;
    Write(strPath);
  }
  m_progress.Update(m_nQueried, m_nMatched);
  return !m_output.Failed() && !(m_nMatched > 0 && m_options.eFormat == OutputFormat::kQuiet);
}

void CScanner::Write(const std::string& strPath) {
  std::string& out = m_output.Buffer();
  std::size_t nMark = 0;
  std::size_t nMarkLength = 0;
  if (m_pColorIndex != nullptr) {
    const std::size_t nRule = m_pColorIndex->FirstContained(strPath);
    if (nRule < m_pColorIndex->Rules().size()) {
      const std::string& strKey = m_pColorIndex->Rules()[nRule].strKey;
      nMark = strPath.find(strKey);
      nMarkLength = strKey.size();
    }
  }
  const char cEnd = m_options.bNull ? '\0' : '\n';
  switch (m_options.eFormat) {
    case OutputFormat::kText:
      AppendEscapedMarked(out, strPath, nMark, nMarkLength);
      out += '\t';
      AppendEscaped(out, m_strRule);
      out += cEnd;
      break;
    case OutputFormat::kFilesWithMatches:
      if (m_options.bNull) {
        out += strPath;  // raw: NUL cannot stand in a path
      } else {
        AppendEscapedMarked(out, strPath, nMark, nMarkLength);
      }
      out += cEnd;
      break;
    case OutputFormat::kJson:
      AppendJsonRecord(out, strPath, m_strRule);
      break;
    case OutputFormat::kCount:
    case OutputFormat::kQuiet:
      return;
  }
  m_output.EndRecord();
}

void CScanner::OnError(const std::string& strPath, const std::string& strReason) {
  std::string strShown;
  AppendEscaped(strShown, strPath);
  Complain(strShown + ": " + strReason);
  m_bError = true;
}

// Path texts from standard input, split at newlines or NULs, answered as they arrive; empty
// ones are passed over. Read once: a second "-" finds it at its end.
bool CScanner::QueryStandardInput() {
  if (m_bStdinDone) {
    return true;
  }
  m_bStdinDone = true;
  const char cSeparator = m_options.bNull ? '\0' : '\n';
  std::string strPending;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t nRead = read(STDIN_FILENO, buffer, sizeof buffer);
    if (nRead < 0 && errno == EINTR) {
      continue;
    }
    if (nRead < 0) {
      Complain(std::string("(standard input): cannot read the paths: ") +
               std::generic_category().message(errno));
      m_bError = true;
      break;
    }
    if (nRead == 0) {
      break;
    }
    std::size_t nStart = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(nRead); ++i) {
      if (buffer[i] != cSeparator) {
        continue;
      }
      strPending.append(buffer + nStart, i - nStart);
      nStart = i + 1;
      if (!strPending.empty() && !Query(strPending)) {
        return false;
      }
      strPending.clear();
    }
    strPending.append(buffer + nStart, static_cast<std::size_t>(nRead) - nStart);
    if (!m_output.Flush()) {  // answer what has arrived before waiting for more
      return false;
    }
  }
  return strPending.empty() || Query(strPending);
}

}  // namespace vulfix_scan
