// The checksum that identifies an installed file's content: CRC-16 with the
// polynomial 0x8005, initial value 0, no reflection and no final XOR (the CRC
// catalogue's CRC-16/UMTS, also CRC-16/BUYPASS; "123456789" gives FEE8), over
// the file's bytes. Its text is stored data (the metabase, FileVersion.txt):
// upper-case hexadecimal, four digits when the value is odd, without leading
// zeros when it is even ("0789", "186", "0").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvinstall {

// Continues the CRC `crc` over `size` bytes.
uint16_t Crc16(uint16_t crc, const void* data, size_t size);
// The text form of a CRC value.
std::string ChecksumText(uint16_t crc);

}  // namespace qvinstall
