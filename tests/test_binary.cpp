// The binary contract of the built plug-in, read from its ELF file and checked with the loader.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Parses the plug-in's ELF image into a list of dynamic symbols and needed libraries, then holds
// the tests' expectations against that list. ReadDynamic does the parsing through At, which
// bounds-checks each view into the file's bytes, and the fixture stores the result once for its
// tests to share. The last fixture test and the LoaderTest cases turn from the file to the running
// process, opening, moving and closing the library through CPluginLoader. A file that can't be
// parsed leaves both lists empty and records a failure instead of stopping the run.
struct DynamicSymbol {
  std::string strName;
  // False for an import: the symbol's section index is SHN_UNDEF, so the loader has to find it
  // elsewhere.
  bool bDefined;
  unsigned char nBinding;
};

struct DynamicInfo {
  std::vector<DynamicSymbol> vecSymbols;
  std::vector<std::string> vecNeeded;
};

template <class T>
const T* At(const std::string& strImage, std::uint64_t nOffset, std::uint64_t nCount = 1) {
  // The offset is compared first so that the subtraction can't wrap. In a 100-byte image, 16 bytes
  // at offset 90 are refused, since 16 is more than the 10 left.
  if (nOffset > strImage.size() || nCount * sizeof(T) > strImage.size() - nOffset) {
    ADD_FAILURE() << "ELF offset out of range";
    return nullptr;
  }
  // The pointer aims into strImage, so it is valid only while that string lives unchanged.
  return reinterpret_cast<const T*>(strImage.data() + nOffset);
}

// Reads .dynsym and the DT_NEEDED entries of an ELF64 file.
DynamicInfo ReadDynamic(const std::string& strPath) {
  DynamicInfo info;
  const std::string strImage = vulfix_test::ReadFile(strPath);
  const Elf64_Ehdr* pHeader = At<Elf64_Ehdr>(strImage, 0);
  if (pHeader == nullptr || std::memcmp(pHeader->e_ident, ELFMAG, SELFMAG) != 0 ||
      pHeader->e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << strPath << " is not an ELF64 file";
    return info;
  }
  EXPECT_EQ(pHeader->e_machine, EM_X86_64);
  const Elf64_Shdr* pSections = At<Elf64_Shdr>(strImage, pHeader->e_shoff, pHeader->e_shnum);
  if (pSections == nullptr) {
    return info;
  }
  auto strings = [&](const Elf64_Shdr& section, std::uint64_t nIndex) {
    // Just the first character is bounds-checked. The copy runs to the next NUL, and std::string
    // keeps one after its last byte, so an unterminated name ends with the image.
    const char* pszText = At<char>(strImage, section.sh_offset + nIndex);
    return std::string(pszText != nullptr ? pszText : "");
  };
  for (unsigned i = 0; i < pHeader->e_shnum; ++i) {
    const Elf64_Shdr& section = pSections[i];
    if (section.sh_link >= pHeader->e_shnum) {
      continue;
    }
    // For both section types read below, sh_link is the index of the string table that holds their
    // names.
    const Elf64_Shdr& linked = pSections[section.sh_link];
    if (section.sh_type == SHT_DYNSYM) {
      const std::uint64_t nCount = section.sh_size / sizeof(Elf64_Sym);
      const Elf64_Sym* pSymbols = At<Elf64_Sym>(strImage, section.sh_offset, nCount);
      // Entry 0 of an ELF symbol table is a reserved null symbol, so counting starts at 1.
      for (std::uint64_t n = 1; pSymbols != nullptr && n < nCount; ++n) {
        const Elf64_Sym& symbol = pSymbols[n];
        if (ELF64_ST_TYPE(symbol.st_info) == STT_SECTION) {
          continue;
        }
        info.vecSymbols.push_back({strings(linked, symbol.st_name), symbol.st_shndx != SHN_UNDEF,
                                   static_cast<unsigned char>(ELF64_ST_BIND(symbol.st_info))});
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      const std::uint64_t nCount = section.sh_size / sizeof(Elf64_Dyn);
      const Elf64_Dyn* pEntries = At<Elf64_Dyn>(strImage, section.sh_offset, nCount);
      for (std::uint64_t n = 0; pEntries != nullptr && n < nCount; ++n) {
        if (pEntries[n].d_tag == DT_NEEDED) {
          // For DT_NEEDED, d_val is an offset into the linked string table, not the name itself.
          info.vecNeeded.push_back(strings(linked, pEntries[n].d_un.d_val));
        }
      }
    }
  }
  return info;
}

class BinaryContractTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, so the file is parsed once and the
  // tests just read s_info.
  static void SetUpTestSuite() { s_info = ReadDynamic(vulfix_test::kPluginPath); }
  static DynamicInfo s_info;
};

DynamicInfo BinaryContractTest::s_info;

TEST_F(BinaryContractTest, DefinesExactlyTheTwoEntryPoints) {
  std::set<std::string> setDefined;
  for (const DynamicSymbol& symbol : s_info.vecSymbols) {
    if (symbol.bDefined) {
      setDefined.insert(symbol.strName);
    }
  }
  EXPECT_EQ(setDefined,
            (std::set<std::string>{kGetVulFixInterfaceSymbol, kReleaseVulFixInterfaceSymbol}));
}

TEST_F(BinaryContractTest, ImportsExactlyTheEightHostFacilities) {
  std::set<std::string> setImported;
  for (const DynamicSymbol& symbol : s_info.vecSymbols) {
    // rfind with position 0 can match at the start alone, which makes this a prefix test. _ZN3ovk
    // begins the mangled name of a member of namespace ovk.
    if (!symbol.bDefined && symbol.strName.rfind("_ZN3ovk", 0) == 0) {
      setImported.insert(symbol.strName);
    }
  }
  // Mangled names spell out parameter types, so a changed signature or another std::string ABI
  // fails here even if the function keeps its name.
  const std::set<std::string> setExpected = {
      "_ZN3ovk10CMutexUtilC1Ev",                      // CMutexUtil::CMutexUtil()
      "_ZN3ovk10CMutexUtilD1Ev",                      // CMutexUtil::~CMutexUtil()
      "_ZN3ovk14CMutexLockUtilC1EPNS_10CMutexUtilE",  // CMutexLockUtil(CMutexUtil*)
      "_ZN3ovk14CMutexLockUtilD1Ev",                  // ~CMutexLockUtil()
      "_ZN3ovk9CFileInfoC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
      "_ZN3ovk9CFileInfo8fileNameB5cxx11Ev",  // std::string fileName()
      "_ZN3ovk9CFileInfoD1Ev",                // ~CFileInfo()
      "_ZN3ovk11CStringUtil14stringContainsERKNSt7__cxx1112basic_stringIcSt11char_"
      "traitsIcESaIcEEES8_",
  };
  EXPECT_EQ(setImported, setExpected);
}

TEST_F(BinaryContractTest, NeedsNoLibraryThatCouldSupplyTheFacilities) {
  const std::set<std::string> setRuntime = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                            "libc.so.6", "ld-linux-x86-64.so.2"};
  // Without this, an empty list would let the loop below pass without checking anything.
  EXPECT_FALSE(s_info.vecNeeded.empty());
  for (const std::string& strNeeded : s_info.vecNeeded) {
    // Sanitizer runtimes are matched by prefix because a version follows in their file names.
    const bool bSanitizerRuntime = strNeeded.rfind("libasan", 0) == 0 ||
                                   strNeeded.rfind("libubsan", 0) == 0 ||
                                   strNeeded.rfind("libtsan", 0) == 0;
    EXPECT_TRUE(setRuntime.count(strNeeded) == 1 || bSanitizerRuntime)
        << "unexpected DT_NEEDED " << strNeeded;
  }
}

TEST_F(BinaryContractTest, HasNoUniqueSymbolsAndReallyUnloads) {
  for (const DynamicSymbol& symbol : s_info.vecSymbols) {
    // glibc keeps a library loaded for good once one of its unique symbols has been bound,
    // whatever dlclose is told.
    EXPECT_NE(symbol.nBinding, STB_GNU_UNIQUE) << symbol.strName << " pins the library";
  }
  // RTLD_NOLOAD yields a handle only for a library already in the process. An earlier reference
  // would keep it loaded after Close and spoil the check below.
  ASSERT_EQ(dlopen(vulfix_test::kPluginPath, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the plug-in is already loaded in this process";
  ovkhost::CPluginLoader loader;
  std::string strError;
  ASSERT_TRUE(loader.Open(vulfix_test::kPluginPath, &strError)) << strError;
  IVulFixInterface* pWorker = loader.GetInterface();
  // Puts the plug-in to work first, so that the unload is tried on a library that has been used.
  // pWorker must not be touched after Close.
  ASSERT_EQ(pWorker->LoadScanRule(R"({"/a/b":"R"})"), 1);
  loader.Close();
  void* pStillThere = dlopen(vulfix_test::kPluginPath, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(pStillThere, nullptr) << "dlclose did not unload the plug-in";
  if (pStillThere != nullptr) {
    // A successful dlopen adds a reference even with RTLD_NOLOAD, so it is given back.
    dlclose(pStillThere);
  }
}

TEST(LoaderTest, ReportsAMissingFileAndAMissingEntryPoint) {
  ovkhost::CPluginLoader loader;
  std::string strError;
  EXPECT_FALSE(loader.Open("/nonexistent/libmorvilVulFix.so", &strError));
  EXPECT_NE(strError.find("/nonexistent/libmorvilVulFix.so"), std::string::npos) << strError;
  EXPECT_FALSE(loader.IsOpen());
  // libc opens without trouble but lacks the first entry point, so this failure comes from the
  // symbol lookup, not from dlopen.
  EXPECT_FALSE(loader.Open("libc.so.6", &strError));
  EXPECT_NE(strError.find("missing entry point _Z18GetVulFixInterfacev"), std::string::npos)
      << strError;
  EXPECT_FALSE(loader.Open(VULFIX_HALF_PLUGIN_PATH, &strError));
  // The error names the release function, which shows that the lookup of the get function had
  // succeeded.
  EXPECT_NE(strError.find("missing entry point _Z22ReleaseVulFixInterfacev"), std::string::npos)
      << strError;
  EXPECT_FALSE(loader.IsOpen());
  EXPECT_FALSE(loader.Open("/nonexistent/libmorvilVulFix.so", nullptr)) << "no message wanted";
  EXPECT_FALSE(loader.Open(VULFIX_HALF_PLUGIN_PATH, nullptr));
}

TEST(LoaderTest, MovingHandsOverTheLibrary) {
  ovkhost::CPluginLoader first;
  std::string strError;
  ASSERT_TRUE(first.Open(vulfix_test::kPluginPath, &strError)) << strError;
  ovkhost::CPluginLoader second(std::move(first));
  // Reading the moved-from loader is intended: it must report closed, or two loaders would own one
  // library.
  EXPECT_FALSE(first.IsOpen());
  ASSERT_TRUE(second.IsOpen());
  EXPECT_EQ(second.GetInterface()->LoadScanRule("{}"), 1);

  ovkhost::CPluginLoader third;
  third = std::move(second);
  EXPECT_FALSE(second.IsOpen());
  ASSERT_TRUE(third.IsOpen());
  // Through a reference, as a self-move reaches the operator in real code (spelled out, it is
  // warned of).
  ovkhost::CPluginLoader& itself = third;
  third = std::move(itself);
  EXPECT_TRUE(third.IsOpen()) << "self-assignment keeps the library";
  third.Close();
  EXPECT_FALSE(third.IsOpen());
  // Closing a closed loader must do nothing. There is no expectation to fail, so a crash is what
  // would show a second release.
  third.Close();
}

}  // namespace
