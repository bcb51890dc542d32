// qvreg: the administrator's tool for the site registry, in the manner of reg.exe.
//
//   qvreg query  KEY [/v NAME | /ve] [/s]
//   qvreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
//   qvreg delete KEY [/v NAME | /ve | /va] [/f]
//   qvreg import FILE
//   qvreg export KEY FILE [/y] [/utf16]
//
// The registry file is the one QVELORA_REGISTRY names (or --registry FILE).
// Exit status 0 on success, 1 on failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qv/error.h"
#include "qv/env.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace {

using namespace qv::reg;

// Printed whole for /?, -?, --help or -h anywhere on the line, and appended to the error when no
// command is given.
constexpr const char* kUsage = R"(Usage: qvreg [--registry FILE] COMMAND ...

  qvreg query  KEY [/v NAME | /ve] [/s]
      Lists the values of KEY and its subkeys (/s: everything below KEY);
      /v NAME shows one value, /ve the default value.
  qvreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
      Creates KEY, and sets a value when /v or /ve is given.
      TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_DWORD (decimal or 0x hex),
      REG_BINARY (hex digits, e.g. 0A1B), REG_MULTI_SZ (texts separated by SEP,
      default "\0"). /f overwrites an existing value without asking.
  qvreg delete KEY [/v NAME | /ve | /va] [/f]
      Deletes KEY with everything below it, or one value (/v, /ve), or all
      values of KEY (/va). /f deletes without asking.
  qvreg import FILE
      Merges a .reg file (REGEDIT4 or version 5, UTF-8 or UTF-16) into the registry.
  qvreg export KEY FILE [/y] [/utf16]
      Writes KEY and everything below it to FILE in the .reg format (UTF-8,
      /utf16 for regedit's UTF-16). /y overwrites FILE without asking.

KEY is ROOT\Path with ROOT one of HKLM, HKCU, HKCR, HKU or their long names
(HKEY_LOCAL_MACHINE ...). The registry file is $QVELORA_REGISTRY
(default /etc/qvelora/registry.reg), or FILE of --registry.
Exit status: 0 success, 1 failure.
)";

// Carries a message for the user. main prints it after "ERROR: " and exits with status 1, so
// commands throw it instead of printing errors themselves.
struct Failure {
  std::string message;
};

// Filled by Parse in one pass over argv. Each command reads only the fields it uses and rejects
// some of the rest.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> valueName;  // /v NAME, or "" for /ve
  bool allValues = false;                // /va
  bool recursive = false;                // /s (query)
  std::optional<std::string> type;
  std::optional<std::string> data;
  // The default is the two characters backslash and zero, not a NUL byte; MakeValue splits /d text
  // at that literal.
  std::string separator = "\\0";
  bool force = false;  // /f, /y
  bool utf16 = false;
  std::string registry;  // --registry FILE: the site to work on
};

// Accepts either '/' or '-' before the name and ignores case, so "/V", "-v" and "/v" all match
// "v". A lone "/" fails the length check.
bool IsOption(const std::string& a, const char* name) {
  if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
  return qv::text::EqualsNoCase(std::string_view(a).substr(1), name);
}

// Unknown type numbers print as REG_0x with uppercase hex, so 32 gives "REG_0x20".
std::string TypeName(DWORD t) {
  switch (t) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_0x" + [&] { char b[16]; std::snprintf(b, sizeof b, "%X", t); return std::string(b); }();
  }
}

// Formats data as the query output shows it. A DWORD or QWORD of the wrong size falls through to
// the hex dump at the end, like any other type.
std::string Display(const Value& v) {
  char buf[32];
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return v.text();
    case REG_DWORD:
      if (v.data.size() == 4) {
        // Little-endian: bytes 01 02 00 00 give 0x201. The top byte is widened to uint32_t before
        // the shift by 24, so the result stays unsigned.
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "0x%x", d);
        return buf;
      }
      break;
    case REG_QWORD:
      if (v.data.size() == 8) {
        unsigned long long q = 0;
        // Walks from the last byte down, so byte 0 ends in the lowest bits, again little-endian.
        for (int k = 7; k >= 0; --k) q = (q << 8) | v.data[static_cast<size_t>(k)];
        std::snprintf(buf, sizeof buf, "0x%llx", q);
        return buf;
      }
      break;
    case REG_MULTI_SZ: {
      // Trailing NULs are dropped and inner ones shown as \0: the bytes a, NUL, b, NUL, NUL print
      // as a\0b.
      std::string all(v.data.begin(), v.data.end());
      while (!all.empty() && all.back() == '\0') all.pop_back();
      std::string out;
      for (char c : all) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    default:
      break;
  }
  // Everything else, REG_BINARY included, prints as uppercase hex pairs without separators, so
  // bytes 0A FF give "0AFF".
  std::string out;
  for (BYTE b : v.data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

void PrintValue(const Value& v) {
  std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << TypeName(v.type) << "    "
            << Display(v) << "\n";
}

// The key path as reg writes it: the long root name, the rest as given.
std::string FullName(const std::string& key) {
  // The optional result is dereferenced unchecked, so callers run CheckKey first. Any root other
  // than the first three is named HKEY_USERS.
  auto split = SplitRootPath(key);
  std::string root = split->first == HKEY_LOCAL_MACHINE  ? "HKEY_LOCAL_MACHINE"
                     : split->first == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT"
                     : split->first == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER"
                                                         : "HKEY_USERS";
  std::string rest = split->second;
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  return rest.empty() ? root : root + "\\" + rest;
}

void CheckKey(const std::string& key) {
  if (!SplitRootPath(key)) {
    throw Failure{"Invalid key name \"" + key + "\": it must begin with HKLM, HKCU, HKCR, HKU or a long root name."};
  }
}

// Without a terminal on standard input it throws instead of waiting, so scripts must pass /f. Only
// an answer starting with y or Y counts as yes; an empty line or end of input is a no.
bool Confirm(const std::string& question) {
  if (!::isatty(STDIN_FILENO)) {
    throw Failure{question.substr(0, question.find(" (Yes/No)")) +
                  ": not confirmed (no terminal to ask); use /f to go ahead."};
  }
  std::cout << question << " " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// With recursive set, each subkey gets its own block, headed by its full name after a blank line,
// depth first. Otherwise the direct subkeys are only listed by name after the values. first
// suppresses the blank line before the top block.
void QueryKey(const std::string& name, bool recursive, bool first) {
  if (!first) std::cout << "\n";
  std::cout << name << "\n";
  for (const Value& v : Values(name)) PrintValue(v);
  std::vector<std::string> kids = SubKeys(name);
  if (recursive) {
    for (const std::string& k : kids) QueryKey(name + "\\" + k, true, false);
  } else {
    if (!kids.empty()) std::cout << "\n";
    for (const std::string& k : kids) std::cout << name << "\\" << k << "\n";
  }
}

int Query(const Args& a) {
  if (a.positional.size() != 1) throw Failure{"query needs exactly one KEY (see qvreg /?)."};
  const std::string& key = a.positional[0];
  CheckKey(key);
  // The key is checked before the value, so a missing key and a missing value give the same
  // message.
  if (!KeyExists(key)) throw Failure{"The system was unable to find the specified registry key or value."};
  std::string name = FullName(key);
  if (a.valueName) {
    auto v = GetValue(key, *a.valueName);
    if (!v) throw Failure{"The system was unable to find the specified registry key or value."};
    std::cout << "\n" << name << "\n";
    PrintValue(*v);
    std::cout << "\n";
    return 0;
  }
  std::cout << "\n";
  QueryKey(name, a.recursive, true);
  std::cout << "\n";
  return 0;
}

// Spaces and commas are removed first, so "0A,1B" and "0A 1B" both give the bytes 0A 1B. An odd
// digit count is refused.
std::vector<BYTE> HexData(const std::string& d) {
  std::string s;
  for (char c : d) {
    if (c != ' ' && c != ',') s += c;
  }
  if (s.size() % 2 != 0) throw Failure{"REG_BINARY data must be pairs of hex digits (e.g. 0A1BFF)."};
  std::vector<BYTE> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string pair = s.substr(i, 2);
    unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    // strtoul alone would accept "+1" or "-1" as a pair, so the first character of each pair must
    // itself be a hex digit.
    if (!end || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
      throw Failure{"Invalid hex digits \"" + pair + "\" in REG_BINARY data."};
    }
    out.push_back(static_cast<BYTE>(v));
  }
  return out;
}

// Expects valueName to be set, and Add calls it only then. The type is compared upper-cased, so
// reg_dword works, and a missing /t means REG_SZ.
Value MakeValue(const Args& a) {
  std::string type = qv::text::AsciiUpper(a.type.value_or("REG_SZ"));
  std::string data = a.data.value_or("");
  const std::string& name = *a.valueName;
  if (type == "REG_SZ") return Value::string(name, data, REG_SZ);
  if (type == "REG_EXPAND_SZ") return Value::string(name, data, REG_EXPAND_SZ);
  if (type == "REG_DWORD") {
    if (data.empty()) data = "0";
    errno = 0;
    char* end = nullptr;
    // Base 0 takes 0x as hex and a leading 0 as octal: "0x10" and "16" give 16, while "010" gives
    // 8.
    unsigned long long v = std::strtoull(data.c_str(), &end, 0);
    // A leading '-' is refused because strtoull would wrap it to a large value. Anything over
    // 0xFFFFFFFF is refused as too wide for four bytes.
    if (errno != 0 || !end || *end != '\0' || data[0] == '-' || v > 0xFFFFFFFFull) {
      throw Failure{"Invalid REG_DWORD data \"" + data + "\": give a number from 0 to 4294967295 (or 0x hex)."};
    }
    return Value::dword(name, static_cast<uint32_t>(v));
  }
  if (type == "REG_BINARY") {
    Value v;
    v.name = name;
    v.type = REG_BINARY;
    v.data = HexData(data);
    return v;
  }
  if (type == "REG_MULTI_SZ") {
    std::string sep = a.separator == "\\0" ? std::string("\\0") : a.separator;
    if (sep.empty()) throw Failure{"The separator of /s must not be empty."};
    std::string bytes;
    size_t p = 0;
    // Each piece between separators is followed by a NUL, and one more NUL ends the list. With the
    // default separator, a\0b gives a, NUL, b, NUL, NUL; empty data gives a single NUL.
    while (!data.empty()) {
      size_t q = data.find(sep, p);
      bytes += data.substr(p, q == std::string::npos ? std::string::npos : q - p);
      bytes += '\0';
      if (q == std::string::npos) break;
      p = q + sep.size();
    }
    bytes += '\0';
    Value v;
    v.name = name;
    v.type = REG_MULTI_SZ;
    v.data.assign(bytes.begin(), bytes.end());
    return v;
  }
  throw Failure{"Unknown type \"" + *a.type + "\" (REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ)."};
}

// Without /v or /ve only the key is created. MakeValue runs before the overwrite prompt, so bad /t
// or /d data fails without asking.
int Add(const Args& a) {
  if (a.positional.size() != 1) throw Failure{"add needs exactly one KEY (see qvreg /?)."};
  const std::string& key = a.positional[0];
  CheckKey(key);
  if (a.allValues) throw Failure{"/va is an option of delete, not of add."};
  if (!a.valueName) {
    if (a.type || a.data) throw Failure{"/t and /d need /v NAME or /ve."};
    CreateKey(key);
    std::cout << "The operation completed successfully.\n";
    return 0;
  }
  Value v = MakeValue(a);
  // The prompt appears only when the value already exists and /f is absent; a new value is written
  // directly.
  if (!a.force && GetValue(key, *a.valueName)) {
    std::string shown = a.valueName->empty() ? "(Default)" : *a.valueName;
    if (!Confirm("Value " + shown + " exists, overwrite(Yes/No)?")) {
      std::cout << "The operation was cancelled by the user.\n";
      return 0;
    }
  }
  SetValue(key, v);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Delete(const Args& a) {
  if (a.positional.size() != 1) throw Failure{"delete needs exactly one KEY (see qvreg /?)."};
  const std::string& key = a.positional[0];
  CheckKey(key);
  std::string name = FullName(key);
  // FullName of a bare root has no backslash. Deleting the root itself is refused, but its values
  // may still be deleted with /v, /ve or /va.
  if (name.find('\\') == std::string::npos && !a.valueName && !a.allValues) {
    throw Failure{"A root key cannot be deleted."};
  }
  if (!KeyExists(key)) throw Failure{"The system was unable to find the specified registry key or value."};
  if (a.valueName) {
    if (!GetValue(key, *a.valueName)) {
      throw Failure{"The system was unable to find the specified registry key or value."};
    }
    std::string shown = a.valueName->empty() ? "(Default)" : *a.valueName;
    if (!a.force && !Confirm("Delete the registry value " + shown + " (Yes/No)?")) {
      std::cout << "The operation was cancelled by the user.\n";
      return 0;
    }
    DeleteValue(key, *a.valueName);
  } else if (a.allValues) {
    if (!a.force && !Confirm("Delete all values under the registry key " + name + " (Yes/No)?")) {
      std::cout << "The operation was cancelled by the user.\n";
      return 0;
    }
    // Values are removed one at a time by name; subkeys are left as they are.
    for (const Value& v : Values(key)) DeleteValue(key, v.name);
  } else {
    if (!a.force && !Confirm("Permanently delete the registry key " + name + " (Yes/No)?")) {
      std::cout << "The operation was cancelled by the user.\n";
      return 0;
    }
    DeleteKeyTree(key);
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Import(const Args& a) {
  if (a.positional.size() != 1) throw Failure{"import needs exactly one FILE (see qvreg /?)."};
  // Read whole and in binary, so UTF-16 files reach ImportText byte for byte.
  std::ifstream in(a.positional[0], std::ios::binary);
  if (!in) throw Failure{"Cannot open \"" + a.positional[0] + "\": " + std::strerror(errno)};
  std::ostringstream ss;
  ss << in.rdbuf();
  ImportText(ss.str(), a.positional[0]);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Export(const Args& a) {
  if (a.positional.size() != 2) throw Failure{"export needs KEY and FILE (see qvreg /?)."};
  const std::string& key = a.positional[0];
  const std::string& file = a.positional[1];
  CheckKey(key);
  if (!KeyExists(key)) throw Failure{"The system was unable to find the specified registry key or value."};
  // The text is built before the prompt and before the file is opened, so a failure here leaves an
  // existing FILE as it was.
  std::string text = ExportKey(key, a.utf16);
  if (!a.force && ::access(file.c_str(), F_OK) == 0 &&
      !Confirm("File " + file + " already exists. Overwrite it (Yes/No)?")) {
    std::cout << "The operation was cancelled by the user.\n";
    return 0;
  }
  // The copy holds what the registry holds (passwords under ODBC.INI): only its
  // owner may read it, also when it replaces an older file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{"Cannot write \"" + file + "\": " + std::strerror(errno)};
  struct stat st {};
  // The 0600 given to open applies only when creating; an existing regular file keeps its mode.
  // Any bit in 0177 therefore forces fchmod: 0644 & 0177 is 0044, so the file becomes 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0177) != 0 && ::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    throw Failure{"Cannot make \"" + file + "\" readable by its owner only: " + std::strerror(e)};
  }
  qv::File out(fd, file);
  if (const int e = qv::Env::Default()->Write(out, text); e != 0)
    throw Failure{"Cannot write \"" + file + "\": " + std::strerror(e)};
  // Errors reported by reset count as write failures, so a late failure does not print success.
  if (const int e = out.reset(); e != 0) throw Failure{"Cannot write \"" + file + "\": " + std::strerror(e)};
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// The first argument that is not --registry becomes the command, upper-cased, and options may
// follow in any order. /s means the separator after ADD and recursion otherwise. A '/' word of
// letters and digits that matches no option is refused. Others, such as /tmp/x.reg with its second
// slash, pass as positional arguments, as does an unmatched word starting with '-'.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&](const char* opt) {
      if (i + 1 >= argc) throw Failure{std::string("Option ") + opt + " needs a value."};
      return std::string(argv[++i]);
    };
    if (s == "--registry") {
      a.registry = next("--registry");
    } else if (s.rfind("--registry=", 0) == 0) {
      // 11 is the length of "--registry=".
      a.registry = s.substr(11);
    } else if (a.command.empty()) {
      a.command = qv::text::AsciiUpper(s);
    } else if (IsOption(s, "v")) {
      a.valueName = next("/v");
    } else if (IsOption(s, "ve")) {
      a.valueName = "";
    } else if (IsOption(s, "va")) {
      a.allValues = true;
    } else if (IsOption(s, "s")) {
      if (a.command == "ADD") {
        a.separator = next("/s");
      } else {
        a.recursive = true;
      }
    } else if (IsOption(s, "t")) {
      a.type = next("/t");
    } else if (IsOption(s, "d")) {
      a.data = next("/d");
    } else if (IsOption(s, "f") || IsOption(s, "y")) {
      a.force = true;
    } else if (IsOption(s, "utf16")) {
      a.utf16 = true;
    } else if (s.size() > 1 && s[0] == '/' &&
               s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 1) ==
                   std::string::npos) {
      throw Failure{"Unknown option \"" + s + "\" (see qvreg /?)."};
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Help is looked for before parsing, so /? wins anywhere, even after an option that would
    // otherwise fail.
    if (s == "/?" || s == "-?" || s == "--help" || s == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  try {
    Args a = Parse(argc, argv);
    // The default site is replaced before any command runs, so each qv::reg call below works on
    // the site built from FILE.
    if (!a.registry.empty()) qv::Env::SetDefault(qv::Env::FromEnvironmentVariables(a.registry));
    if (a.command.empty()) throw Failure{"No command given.\n" + std::string(kUsage)};
    if (a.command == "QUERY") return Query(a);
    if (a.command == "ADD") return Add(a);
    if (a.command == "DELETE") return Delete(a);
    if (a.command == "IMPORT") return Import(a);
    if (a.command == "EXPORT") return Export(a);
    throw Failure{"Unknown command \"" + a.command + "\" (query, add, delete, import, export; see qvreg /?)."};
  } catch (const Failure& f) {
    std::cerr << "ERROR: " << f.message << "\n";
  } catch (const qv::ComError& e) {
    std::cerr << "ERROR: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
  }
  return 1;
}
