// Runs a fuzz target over saved inputs, for builds without libFuzzer: every file named on the
// command line, and every regular file inside each folder named there.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> vecFiles;
  for (int i = 1; i < argc; ++i) {
    std::error_code error;
    if (fs::is_directory(argv[i], error)) {
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) {
          vecFiles.push_back(entry.path());
        }
      }
    } else if (fs::is_regular_file(argv[i], error)) {
      vecFiles.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "replay: no input at %s\n", argv[i]);
      return 2;
    }
  }
  for (const fs::path& path : vecFiles) {
    std::ifstream file(path, std::ios::binary);
    const std::string strData((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(strData.data()), strData.size());
  }
  std::printf("replayed %zu inputs\n", vecFiles.size());
  return vecFiles.empty() ? 2 : 0;
}
