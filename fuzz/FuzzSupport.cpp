#include "FuzzSupport.h"

#include <algorithm>

#include <rapidjson/document.h>

#include <ovkhost/OvkHost.h>  // the fuzz host supplies the ovk facilities to the plug-in
#include <ovkhost/PluginLoader.h>

namespace vulfix_fuzz {

IVulFixInterface& Worker() {
  static ovkhost::CPluginLoader* s_pLoader = [] {
    auto* pLoader = new ovkhost::CPluginLoader;  // kept for the life of the process
    std::string strError;
    if (!pLoader->Open(VULFIX_PLUGIN_PATH, &strError)) {
      std::fprintf(stderr, "%s\n", strError.c_str());
      std::abort();
    }
    return pLoader;
  }();
  return *s_pLoader->GetInterface();
}

TextShape ShapeOf(const std::string& strText) {
  TextShape shape;
  int nDepth = 0;
  bool bInString = false;
  for (std::size_t i = 0; i < strText.size() && strText[i] != '\0'; ++i) {
    const char c = strText[i];
    if (bInString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        bInString = false;
      }
      continue;
    }
    if (c == '"') {
      bInString = true;
    } else if (c == '[' || c == '{') {
      shape.nDepth = std::max(shape.nDepth, ++nDepth);
    } else if (c == ']' || c == '}') {
      --nDepth;
    } else if (c == 'e' || c == 'E') {
      std::size_t n = i + 1;
      if (n < strText.size() && (strText[n] == '+' || strText[n] == '-')) {
        ++n;
      }
      std::size_t nDigits = 0;
      while (n + nDigits < strText.size() && strText[n + nDigits] >= '0' &&
             strText[n + nDigits] <= '9') {
        ++nDigits;
      }
      shape.bHugeExponent = shape.bHugeExponent || nDigits >= 9;
    }
  }
  return shape;
}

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
