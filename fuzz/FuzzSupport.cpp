#include "FuzzSupport.h"

#include <rapidjson/document.h>

#include <ovkhost/OvkHost.h>  // the fuzz host supplies the ovk facilities to the plug-in

namespace vulfix_fuzz {

bool PlainRules(const std::string& strText,
                std::vector<std::pair<std::string, std::string>>* pRules) {
  rapidjson::Document document;
  document.Parse(strText.data(), strText.size());
  if (document.HasParseError() || !document.IsObject()) {
    return false;
  }
  if (pRules != nullptr) {
    pRules->clear();
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
      if (!it->value.IsString()) {
        continue;
      }
      std::string strKey = it->name.GetString();  // both cut at the first NUL
      std::string strRule = it->value.GetString();
      if (!strKey.empty() && !strRule.empty()) {
        pRules->emplace_back(std::move(strKey), std::move(strRule));
      }
    }
  }
  return true;
}

}  // namespace vulfix_fuzz
