#include "Checksum.h"

#include <array>

namespace qvinstall {

namespace {

// kTables[k][b]: the CRC register after the byte b followed by k zero bytes,
// from a zero register. Eight bytes go through at once (slicing by eight): the
// register folds into the first two of them, and every byte's share is the
// table of the number of bytes that follow it.
struct Tables {
  std::array<std::array<uint16_t, 256>, 8> t{};
  Tables() {
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t r = static_cast<uint16_t>(b << 8);
      for (int bit = 0; bit < 8; ++bit) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1);
      t[0][b] = r;
    }
    for (size_t k = 1; k < t.size(); ++k)
      for (unsigned b = 0; b < 256; ++b) {
        const uint16_t prev = t[k - 1][b];
        t[k][b] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
      }
  }
};

const Tables& TheTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

uint16_t Crc16(uint16_t crc, const void* data, size_t size) {
  const auto& t = TheTables().t;
  const auto* p = static_cast<const unsigned char*>(data);
  while (size >= 8) {
    crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^
                                t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = static_cast<uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ *p++) & 0xFF]);
  return crc;
}

std::string ChecksumText(uint16_t crc) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(crc >> shift) & 0xF];
  if (crc % 2 == 0) {
    const size_t first = text.find_first_not_of('0');
    text = first == std::string::npos ? "0" : text.substr(first);
  }
  return text;
}

}  // namespace qvinstall
