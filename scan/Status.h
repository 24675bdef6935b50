// The one way scan/ tells a failure: on the lowest floor, which every folder may include.
#ifndef MORVILVULFIX_SCAN_STATUS_H_
#define MORVILVULFIX_SCAN_STATUS_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ErrorText.h"

namespace vulfix_scan {

// Ok, or a failure: why, in words ready to follow the name of what was at stake ("PATH: WHY"),
// and the errno value behind it when there is one. An ok status holds nothing and costs nothing
// to make, copy or pass back; a failure is shared, never changed, by its copies.
class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status Failure(std::string strWhy, int nErrno = 0) {
    Status status;
    status.m_pFailure = std::make_shared<const Detail>(Detail{std::move(strWhy), nErrno});
    return status;
  }
  // The failure `nErrno` stands for, in the C library's words; with `strWhat`, "WHAT: " first.
  static Status FromErrno(int nErrno, std::string_view strWhat = {}) {
    std::string strWhy(strWhat);
    strWhy += strWhat.empty() ? "" : ": ";
    return Failure(strWhy + ErrorText(nErrno), nErrno);
  }

  bool Ok() const { return m_pFailure == nullptr; }
  // Why it failed; empty when ok.
  const std::string& Why() const { return Ok() ? Empty() : m_pFailure->strWhy; }
  // The errno value behind the failure, or 0 (ok, or a failure of no system call).
  int Errno() const { return Ok() ? 0 : m_pFailure->nErrno; }
  // The same failure with "WHAT: " before its words; ok stays ok.
  Status Within(std::string_view strWhat) const {
    return Ok() ? Status() : Failure(std::string(strWhat) + ": " + Why(), Errno());
  }

 private:
  struct Detail {
    std::string strWhy;
    int nErrno;
  };
  static const std::string& Empty() {
    static const std::string s_strEmpty;
    return s_strEmpty;
  }

  std::shared_ptr<const Detail> m_pFailure;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_STATUS_H_
