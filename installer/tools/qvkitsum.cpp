// qvkitsum SOLUTION_FOLDER: writes "configuration files/FileVersion.txt" of a
// solution package: for every file below its "Web" and "Components" folders a
// section named by the file's package path in Windows form
// (Components\Valtrane\libValtrane.so) with the key "Checksum".
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileOperations.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: qvkitsum SOLUTION_FOLDER\n");
    return 2;
  }
  const fs::path solution = argv[1];
  try {
    std::vector<std::string> lines;
    for (const char* top : {"Web", "Components"}) {
      std::error_code ec;
      if (!fs::is_directory(solution / top, ec)) continue;
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(solution / top))
        if (entry.is_regular_file() && entry.path().extension() != ".scc") files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) {
        std::string key = file.lexically_relative(solution).generic_string();
        std::replace(key.begin(), key.end(), '/', '\\');
        lines.push_back("[" + key + "]");
        lines.push_back("Checksum=" + qvinstall::fileChecksum(file.string()));
        lines.push_back("");
      }
    }
    const fs::path out = solution / "configuration files" / "FileVersion.txt";
    fs::create_directories(out.parent_path());
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) f << line << "\r\n";
    f.close();
    if (!f) throw std::runtime_error("cannot write " + out.string());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvkitsum: %s\n", e.what());
    return 1;
  }
}
