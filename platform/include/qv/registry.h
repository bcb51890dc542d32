// The site registry: a file in the .reg text format (the one regedit exports)
// named by QVELORA_REGISTRY (default /etc/qvelora/registry.reg), reached through
// the Win32 calls the kit's components use. Keys and value names are
// case-insensitive and case-preserving. Every call sees the file as it is on disk;
// every write is locked against other processes (flock), re-reads the file, and
// replaces it atomically, keeping its header and encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/variant.h"

namespace qv {
class Env;
}

namespace qv::reg {

using LONG = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using REGSAM = uint32_t;
struct KeyHandle;
using HKEY = KeyHandle*;

// Predefined roots, with their Win32 values.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));

// Result codes (Win32 numbers).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_WRITE_FAULT = 29;      // the registry file cannot be replaced
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_BADDB = 1009;          // the registry file cannot be read
constexpr LONG ERROR_KEY_DELETED = 1018;    // the open key was deleted meanwhile
constexpr LONG ERROR_KEY_HAS_CHILDREN = 1020;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Dispositions of RegCreateKeyExA.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

// The predefined roots are keys of the calling thread's current site (its
// innermost EnvScope, else the process default: see qv/env.h); a key opened
// below one holds that site, and every later call on its handle works on it
// whatever the thread's current site is by then.
//
// The ANSI calls. Text is UTF-8 (the "ANSI code page" of this platform).
// Opening a key for KEY_SET_VALUE or KEY_CREATE_SUB_KEY when the registry file
// cannot be written fails with ERROR_ACCESS_DENIED. "Cannot be written" means
// access(W_OK) fails on the file or its folder, or, for root (whom access() never
// refuses), the file has no write bit at all: chmod a-w makes a registry read-only
// for everybody. A broken file gives ERROR_BADDB (LastRegistryError() names the
// file and line) and is never rewritten.
LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD reserved, char* cls, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
// Buffer rules as Win32: *cbData is the buffer size in bytes on entry and the
// size of the value (text: with its terminating NUL) on return; a value that does
// not fit gives ERROR_MORE_DATA and leaves the buffer's contents unspecified; a
// null data pointer asks for the size only. *type, when given, receives the type.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* cbData);
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD cbData);
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD* reserved, char* cls,
                   DWORD* cchClass, FILETIME* lastWrite);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* cbData);
LONG RegDeleteValueA(HKEY key, const char* valueName);
LONG RegDeleteKeyA(HKEY key, const char* subKey);  // fails with children (ERROR_ACCESS_DENIED as Win32)
LONG RegCloseKey(HKEY key);

// Why the last Reg* call of this thread failed, naming the file (and the line of a
// broken file); empty after a success.
std::string LastRegistryError();

// ---- C++ layer over the same store, for tools and the kit's own code ----

struct Value {
  std::string name;  // "" is the default value (@)
  DWORD type = REG_SZ;
  std::vector<BYTE> data;  // raw bytes as RegQueryValueExA returns them

  std::string text() const;            // REG_SZ / REG_EXPAND_SZ without the NUL
  static Value string(std::string name, const std::string& text, DWORD type = REG_SZ);
  static Value dword(std::string name, uint32_t v);
};

// Path of the registry file of the root keys' site: $QVELORA_REGISTRY or
// /etc/qvelora/registry.reg unless a main() or an EnvScope chose another.
std::string RegistryPath();

// Splits "HKLM\SOFTWARE\X" or "HKEY_LOCAL_MACHINE\SOFTWARE\X" into root and rest;
// nullopt for an unknown root.
std::optional<std::pair<HKEY, std::string>> SplitRootPath(const std::string& fullPath);

// Convenience reads and writes on a full path ("HKLM\SOFTWARE\..."), in the
// registry of the site `env`. Each throws ComError with a clear description when
// the file cannot be read or written.
std::optional<Value> GetValue(const Env& env, const std::string& keyPath, const std::string& valueName);
// GetString: the text of a REG_SZ / REG_EXPAND_SZ value (unexpanded), the decimal
// text of a REG_DWORD; nullopt when the value is missing or of another type.
std::optional<std::string> GetString(const Env& env, const std::string& keyPath, const std::string& valueName);
void SetValue(const Env& env, const std::string& keyPath, const Value& value);  // creates the key
void SetString(const Env& env, const std::string& keyPath, const std::string& valueName, const std::string& text);
bool CreateKey(const Env& env, const std::string& keyPath);  // true when it did not exist before
bool DeleteValue(const Env& env, const std::string& keyPath, const std::string& valueName);
bool DeleteKeyTree(const Env& env, const std::string& keyPath);  // the key and everything below it
bool KeyExists(const Env& env, const std::string& keyPath);
std::vector<std::string> SubKeys(const Env& env, const std::string& keyPath);
std::vector<Value> Values(const Env& env, const std::string& keyPath);

// WScript.Shell's RegRead: the value at a full path
// ("HKLM\SOFTWARE\ODBC\ODBC.INI\QVCommon\UID"; a path ending in "\" reads the key's default value). REG_SZ and
// REG_EXPAND_SZ give text (expanded), REG_DWORD a 32-bit integer, REG_BINARY an
// array of bytes, REG_MULTI_SZ an array of texts. A missing key or value fails with
// ComError 0x80070002 and the shell's description ("Invalid root in registry key
// ..." / "Unable to open registry key ... for reading.").
Variant ShellRegRead(const Env& env, const std::string& fullPath);

// Export of a key (and everything below it) in the .reg format, "REGEDIT5" form,
// UTF-8 unless utf16 is set; import merges a .reg text into the registry
// ("-" keys and "=-" values delete, as regedit does).
std::string ExportKey(const Env& env, const std::string& keyPath, bool utf16 = false);
// sourceName names the text in error messages (the file it came from).
void ImportText(const Env& env, const std::string& regFileContents, const std::string& sourceName = "imported text");

// The same in the registry of the root keys' site, for the code of activated
// components.
std::optional<Value> GetValue(const std::string& keyPath, const std::string& valueName);
std::optional<std::string> GetString(const std::string& keyPath, const std::string& valueName);
void SetValue(const std::string& keyPath, const Value& value);
void SetString(const std::string& keyPath, const std::string& valueName, const std::string& text);
bool CreateKey(const std::string& keyPath);
bool DeleteValue(const std::string& keyPath, const std::string& valueName);
bool DeleteKeyTree(const std::string& keyPath);
bool KeyExists(const std::string& keyPath);
std::vector<std::string> SubKeys(const std::string& keyPath);
std::vector<Value> Values(const std::string& keyPath);
Variant ShellRegRead(const std::string& fullPath);
std::string ExportKey(const std::string& keyPath, bool utf16 = false);
void ImportText(const std::string& regFileContents, const std::string& sourceName = "imported text");

}  // namespace qv::reg
