// bench_checksum [MiB]: the installer's file checksum over a large file (default
// 1024 MiB, written to a temporary file first) against a baseline in the same
// run: the same CRC one byte at a time through one table, over the same bytes
// already in memory. Three passes each; prints the medians, their ratio, and as
// its last line "checksum GB/s: X" (10^9 bytes per second, from the file, with
// its reads).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileOperations.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t BytewiseCrc(uint16_t crc, const unsigned char* p, size_t n) {
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t r = static_cast<uint16_t>(b << 8);
      for (int bit = 0; bit < 8; ++bit) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
      t[b] = r;
    }
    return t;
  }();
  while (n-- > 0) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ *p++) & 0xFF]);
  return crc;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: bench_checksum [MiB]\n");
    return 2;
  }
  const size_t bytes = static_cast<size_t>(mib) << 20;
  const fs::path file = fs::temp_directory_path() / ("qv-checksum-bench-" + std::to_string(getpid()));

  std::vector<unsigned char> chunk(1 << 20);
  uint32_t x = 2463534242u;
  for (auto& b : chunk) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < bytes; done += chunk.size())
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }

  std::vector<double> kit, baseline;
  std::string kitText;
  uint16_t base = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto t0 = Clock::now();
    kitText = qvinstall::fileChecksum(file.string());
    kit.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    base = 0;
    for (size_t done = 0; done < bytes; done += chunk.size()) base = BytewiseCrc(base, chunk.data(), chunk.size());
    baseline.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  fs::remove(file);

  char baseText[8];
  std::snprintf(baseText, sizeof baseText, base % 2 ? "%04X" : "%X", base);
  if (kitText != baseText) {
    std::fprintf(stderr, "checksums differ: %s against %s\n", kitText.c_str(), baseText);
    return 1;
  }
  const double kitS = Median(kit), baseS = Median(baseline);
  std::printf("file                 %ld MiB, checksum %s\n", mib, kitText.c_str());
  std::printf("fileChecksum         %.3f s (from the file)\n", kitS);
  std::printf("byte-table baseline  %.3f s (in memory)\n", baseS);
  std::printf("ratio baseline/kit   %.2f\n", baseS / kitS);
  std::printf("checksum GB/s: %.2f\n", static_cast<double>(bytes) / kitS / 1e9);
  return 0;
}
