// The file-backed registry: the .reg format, the Win32 calls with their buffer
// rules, line-preserving writes, access, locking between processes, the shell's
// RegRead and the qvreg tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "qv/variant.h"

using namespace qv::reg;
namespace fs = std::filesystem;

namespace {

// Openings of the two formats, header plus blank line. The cases below show a v5 file's hex(2) and
// hex(7) data as UTF-16LE and a REGEDIT4 file's as single bytes read as Windows-1252.
const std::string kV5 = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kV4 = "REGEDIT4\r\n\r\n";

// Reads a whole file in binary mode, so CR bytes and UTF-16 zero bytes arrive untouched; a file
// that cannot be opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file with exactly these bytes, truncating old content; binary mode keeps CRLF as
// written.
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Widens ASCII to UTF-16LE by following each byte with a zero byte, so "ab" becomes a,0,b,0; it
// adds no BOM and is only right for bytes below 0x80.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Turns a byte string into the BYTE vector form that Value::data is compared against.
std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// Gives every test its own temporary directory and registry path, with the file not yet created,
// so each test starts from a missing registry unless it writes one.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvreg-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the created directory; a failed
    // ASSERT here ends the test before anything else runs.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/registry.reg";
    // The environment is opened on a path that does not exist yet; reads then behave as for an
    // empty registry, as the missing-file test shows.
    site_ = qv::Env::Open(file_);
    scope_.emplace(site_);  // the root keys of this thread's calls
  }
  void TearDown() override {
    // The scope ends first, while the environment and its file still exist; the chmod after it
    // undoes the read-only mode that one test sets.
    scope_.reset();
    ::chmod(file_.c_str(), 0644);
    // Removes the directory with everything the tests left there, lock files, exports and tool
    // output included.
    fs::remove_all(dir_);
  }
  // Raw byte access to the registry file, bypassing the registry code, so tests can set exact
  // input and check exact output.
  void Write(const std::string& bytes) { Spit(file_, bytes); }
  std::string Read() const { return Slurp(file_); }

  std::string dir_;
  std::string file_;
  std::shared_ptr<qv::Env> site_;
  // Optional so SetUp can construct it once site_ is open and TearDown can end it before the
  // directory is removed.
  std::optional<qv::EnvScope> scope_;
};

// ---- the value forms of the format ----

struct FormCase {
  // "v5" selects the kV5 opening; anything else selects kV4.
  const char* header;
  const char* lines;  // the value line(s) of one key
  // Expected name of the parsed value; an empty string is the default value written as @.
  const char* name;
  DWORD type;
  // Expected raw bytes: string types end in one NUL and come back as UTF-8 whatever the file's
  // encoding.
  std::string data;
};

// Each case is written as the only value of one key in a fresh file and read back. For example,
// dword:0000001f gives the little-endian bytes 1f,00,00,00. In a v5 file, hex(2):e4,00,ac,20,00,00
// is UTF-16LE for two characters that come back as five UTF-8 bytes plus a NUL. A trailing
// backslash continues a value on the next line, and that line's leading spaces are dropped.
TEST_F(RegistryTest, ValueFormsAreParsed) {
  const std::vector<FormCase> cases = {
      {"v5", R"("S"="a\\b\"c")", "S", REG_SZ, std::string("a\\b\"c\0", 6)},
      {"v5", R"(@="default")", "", REG_SZ, std::string("default\0", 8)},
      {"v5", R"("Empty"="")", "Empty", REG_SZ, std::string("\0", 1)},
      {"v5", R"("D"=dword:0000001f)", "D", REG_DWORD, std::string("\x1f\0\0\0", 4)},
      {"v5", R"("Big"=dword:FFFFFFFE)", "Big", REG_DWORD, std::string("\xfe\xff\xff\xff", 4)},
      {"v5", R"("B"=hex:01,ff,0a)", "B", REG_BINARY, std::string("\x01\xff\x0a", 3)},
      {"v5", R"("None"=hex:)", "None", REG_BINARY, std::string()},
      {"v5", R"("E"=hex(2):25,00,41,00,25,00,00,00)", "E", REG_EXPAND_SZ, std::string("%A%\0", 4)},
      {"v5", R"("U"=hex(2):e4,00,ac,20,00,00)", "U", REG_EXPAND_SZ, std::string("\xc3\xa4\xe2\x82\xac\0", 6)},
      {"v5", R"("M"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00)", "M", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"v5", R"("Q"=hex(b):01,02,00,00,00,00,00,00)", "Q", REG_QWORD, std::string("\x01\x02\0\0\0\0\0\0", 8)},
      {"v5", "\"C\"=hex:01,02,\\\r\n  03,04\\\r\n  ,05", "C", REG_BINARY, std::string("\x01\x02\x03\x04\x05", 5)},
      {"v5", "  \"Spaced\" = \"x\"   ; comment", "Spaced", REG_SZ, std::string("x\0", 2)},
      {"v5", R"("Path"="C:\\")", "Path", REG_SZ, std::string("C:\\\0", 4)},
      {"v5", R"("a\\b\"c"="n")", "a\\b\"c", REG_SZ, std::string("n\0", 2)},
      {"v4", R"("E"=hex(2):25,41,25,00)", "E", REG_EXPAND_SZ, std::string("%A%\0", 4)},
      {"v4", R"("M"=hex(7):61,00,62,00,00)", "M", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"v4", R"("S"="plain")", "S", REG_SZ, std::string("plain\0", 6)},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.lines);
    // The file is rewritten for each case, so no earlier case's value can answer the lookup.
    Write((std::string(c.header) == "v5" ? kV5 : kV4) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n" +
          c.lines + "\r\n\r\n");
    // Names holding quotes and backslashes are looked up in their unescaped form, as with a\b"c.
    auto v = GetValue("HKLM\\SOFTWARE\\T", c.name);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->name, c.name);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, Bytes(c.data));
  }
}

// The file holds two sections for one key, differing only in case, with a deleted subkey between
// them. The later section overrides values of the earlier one, "y"=- removes y, and the [-...]
// line removes the subkey whose values came before it.
TEST_F(RegistryTest, DeletionsLaterSectionsAndCommentsInTheFile) {
  Write(kV5 +
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n\"x\"=\"1\"\r\n\"y\"=\"2\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Gone]\r\n\"z\"=\"3\"\r\n\r\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Gone]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\a]\r\n\"X\"=\"one\"\r\n\"y\"=-\r\n");
  // The result is "one", not "1": the later section's X replaces x, since value names compare
  // without case.
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "x"), "one");
  EXPECT_FALSE(GetValue("HKLM\\SOFTWARE\\A", "y"));
  // A subkey removed by a later [-key] line is gone even though its own section appears earlier in
  // the file.
  EXPECT_FALSE(KeyExists("HKLM\\SOFTWARE\\A\\Gone"));
  // A change of x goes to the line that decides it; the earlier one stays.
  SetString("HKLM\\SOFTWARE\\A", "x", "two");
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "x"), "two");
  EXPECT_NE(Read().find("\"x\"=\"1\"\r\n"), std::string::npos);
  // The stored spelling of the name stays.
  EXPECT_NE(Read().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\a]\r\n\"x\"=\"two\"\r\n\"y\"=-\r\n"), std::string::npos);
}

// ---- broken files ----

struct BrokenCase {
  // Whole file content, written as is; these files use bare LF line ends.
  std::string text;
  // One-based line the message must name; for a value continued over several lines, it is the line
  // where the value starts.
  int line;
  // Text the message must contain.
  const char* what;
};

// A file that fails to parse must make calls fail with ERROR_BADDB, explain itself with file name,
// line and reason but never a value's data, and never be rewritten.
TEST_F(RegistryTest, BrokenFileGivesClearErrorAndStaysUntouched) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n";
  const std::vector<BrokenCase> cases = {
      {"Windows Registry Editor Version 4.00\n" + key, 1, "not a registry file"},
      {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 3, "]"},
      {"Windows Registry Editor Version 5.00\n\n\"a\"=\"b\"\n", 3, "outside of any key"},
      {"Windows Registry Editor Version 5.00\n" + key + "\"a\"=\"open\n", 3, "unterminated"},
      {"Windows Registry Editor Version 5.00\n" + key + "\"a\"=dword:123456789\n", 3, "dword"},
      {"Windows Registry Editor Version 5.00\n" + key + "\"a\"=hex:01,zz\n", 3, "hex"},
      {"Windows Registry Editor Version 5.00\n" + key + "\"ok\"=\"1\"\n\"a\"=hex:01,\\\n  0g\n", 4, "hex"},
      {"Windows Registry Editor Version 5.00\n" + key + "\"PWD\"=s3cret\n", 3, "unrecognised data of value \"PWD\""},
      {"Windows Registry Editor Version 5.00\n" + key + "\"PWD\"=\"s3cret\" s3cret\n", 3, "unexpected text"},
      {"Windows Registry Editor Version 5.00\n" + key + "a=\"b\"\n", 3, "value name"},
      {"Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\X]\n", 2, "unknown root"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    HKEY h = nullptr;
    // Opening SOFTWARE fails even when the fault lies in another key or an unknown root: the
    // failure covers the whole file.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_QUERY_VALUE, &h), ERROR_BADDB);
    std::string why = LastRegistryError();
    EXPECT_NE(why.find(file_), std::string::npos) << why;
    EXPECT_NE(why.find("line " + std::to_string(c.line) + ":"), std::string::npos) << why;
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
    // The two cases with the sample password check that the offending data never reaches the
    // message.
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << "a value's data in the message: " << why;
    try {
      SetString("HKLM\\SOFTWARE\\T", "a", "new");
      ADD_FAILURE() << "a write to a broken file succeeded";
    } catch (const qv::ComError& e) {
      // The write fails with one fixed error number for every broken file, and its description
      // names the file.
      EXPECT_EQ(e.number(), static_cast<int32_t>(0x800703F1u));
      EXPECT_NE(std::string(e.description()).find(file_), std::string::npos);
    }
    // A write that fails must leave the file byte for byte as it was.
    EXPECT_EQ(Read(), c.text);
  }
}

// Line breaks are refused in key and value names, both by the helper functions and by the Win32
// calls.
TEST_F(RegistryTest, NamesWithLineBreaksAreRefused) {
  SetString("HKLM\\SOFTWARE\\T", "a", "multi\r\nline text");  // data may: it goes as hex(1)
  // The data comes back with its CRLF intact.
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\T", "a"), "multi\r\nline text");
  const std::string before = Read();
  // An LF in a value name makes the helper throw a ComError.
  EXPECT_THROW(SetString("HKLM\\SOFTWARE\\T", "a\nb", "x"), qv::ComError);
  EXPECT_THROW(SetString("HKLM\\SOFTWARE\\T\nU", "a", "x"), qv::ComError);
  HKEY h = nullptr;
  // A CR in a subkey path is refused through the Win32 call with ERROR_INVALID_PARAMETER rather
  // than an exception.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\x\ry", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // No refused call leaves a partial key or value behind.
  EXPECT_EQ(Read(), before);
}

// ---- a real regedit export: UTF-16LE with BOM and CRLF ----

TEST_F(RegistryTest, Utf16ExportIsReadAndKeptByteForByte) {
  const std::string original = Slurp(std::string(QV_REGISTRY_TEST_DATA) + "/site-utf16.reg");
  // An unreadable data file gives an empty string, so this fails here rather than as confusing
  // lookups later.
  ASSERT_GT(original.size(), 100u);
  Write(original);
  const std::string suite = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";
  // Values of a UTF-16LE file come back as UTF-8 text.
  EXPECT_EQ(GetString(suite, "InstallDir"), "C:\\Program Files\\Morvik\\Q-Velora");
  // The value holds a quote and ü, returned as c3 bc in UTF-8.
  EXPECT_EQ(GetString(suite, "MemScriptCode"), "Sch\xc3\xbcssel\"42");
  auto path = GetValue(suite, "LogPath");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->type, REG_EXPAND_SZ);
  // text() gives the stored form; %SystemRoot% is not expanded here.
  EXPECT_EQ(path->text(), "%SystemRoot%\\System32\\LogFiles\\Q-Velora");
  auto flags = GetValue(suite, "Flags");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->data, Bytes(std::string("\x1f\0\0\0", 4)));
  EXPECT_EQ(GetString(suite + "\\ConfigTypes\\WebServerConfig", "hostname"), "www.m\xc3\xa4rkte.example");
  auto aliases = GetValue("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon", "Aliases");
  ASSERT_TRUE(aliases);
  // Multi-string data is two NUL-ended strings and a final NUL, 12 bytes.
  EXPECT_EQ(aliases->data, Bytes(std::string("QVC\0Common\0\0", 12)));

  // Subkeys in file order.
  HKEY modules = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig\\Modules", 0,
                          KEY_READ, &modules),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  // Enumerates by index until ERROR_NO_MORE_ITEMS. cch goes in as the buffer size in characters
  // and comes back as the name length without its NUL.
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD cch = sizeof name;
    LONG rc = RegEnumKeyExA(modules, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(cch, std::strlen(name));
    names.push_back(name);
  }
  // File order, not sorted order: Q-Vendo comes before Q-Acquire.
  EXPECT_EQ(names, (std::vector<std::string>{"Q-Vendo", "Q-Acquire"}));
  char small[4];
  DWORD cch = sizeof small;
  // A 4-character buffer cannot hold Q-Vendo and its NUL, so the call reports ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumKeyExA(modules, 0, small, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(modules);

  // One value changed as UpdateLogging does it (1 byte, no NUL): only that line differs.
  HKEY key = nullptr;
  // KEY_SET_VALUE is the access the following RegSetValueExA calls need.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\Morvik Q-Velora", 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  // A cb of 1 passes the text without a terminating NUL; the value is still written as an ordinary
  // quoted string.
  ASSERT_EQ(RegSetValueExA(key, "Logging", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 1), ERROR_SUCCESS);
  // The expected file is the original with one line replaced in UTF-16LE like the rest; the BOM
  // and all other bytes stay.
  std::string expected = original;
  const std::string before = Utf16("\"Logging\"=\"0\"\r\n");
  size_t at = expected.find(before);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, before.size(), Utf16("\"Logging\"=\"1\"\r\n"));
  EXPECT_EQ(Read(), expected);

  // A new value goes after the key's last value, in the file's encoding and line ends.
  ASSERT_EQ(RegSetValueExA(key, "Added", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("%X%"), 4),
            ERROR_SUCCESS);
  const std::string flagsLine = Utf16("\"Flags\"=dword:0000001f\r\n");
  at = expected.find(flagsLine);
  ASSERT_NE(at, std::string::npos);
  // Inserted right after the Flags line, which is therefore the key's last value in this data
  // file.
  expected.insert(at + flagsLine.size(), Utf16("\"Added\"=hex(2):25,00,58,00,25,00,00,00\r\n"));
  EXPECT_EQ(Read(), expected);
  RegCloseKey(key);

  // And a deleted value takes exactly its line(s) away.
  EXPECT_TRUE(DeleteValue(suite, "LogPath"));
  // The erased range runs from LogPath's first line up to the Flags line, so LogPath's lines must
  // sit right before Flags in the data file.
  size_t from = expected.find(Utf16("\"LogPath\"="));
  size_t to = expected.find(flagsLine);
  expected.erase(from, to - from);
  EXPECT_EQ(Read(), expected);
}

// A REGEDIT4 file is single-byte: its quoted strings and hex(2) bytes are Windows-1252, read as
// UTF-8 and written back in the file's own encoding with CRLF line ends.
TEST_F(RegistryTest, Regedit4AnsiFileRoundTrip) {
  const std::string original =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig]\r\n"
      "\"SiteName\"=\"M\xe4rkte\"\r\n"
      "\"Root\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,5c,e4,00\r\n"
      "\"Port\"=dword:00000050\r\n\r\n";
  Write(original);
  const std::string key = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig";
  // The byte e4 in the file is ä, which comes back as c3 a4.
  EXPECT_EQ(GetString(key, "SiteName"), "M\xc3\xa4rkte");
  EXPECT_EQ(GetString(key, "Root"), "%SystemRoot%\\\xc3\xa4");
  // A new expand string goes after the key's last value as single-byte hex(2): the euro sign
  // becomes 80, followed by %X% and a NUL.
  SetValue(key, Value::string("Extra", "\xe2\x82\xac%X%", REG_EXPAND_SZ));
  // Changed in place on its own line, with the UTF-8 ä re-encoded as a single e4.
  SetString(key, "SiteName", "M\xc3\xa4rkte neu");
  const std::string expected =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\WebServerConfig]\r\n"
      "\"SiteName\"=\"M\xe4rkte neu\"\r\n"
      "\"Root\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,5c,e4,00\r\n"
      "\"Port\"=dword:00000050\r\n"
      "\"Extra\"=hex(2):80,25,58,25,00\r\n\r\n";
  // The Root and Port lines and the closing blank line keep their bytes.
  EXPECT_EQ(Read(), expected);
  // A character Windows-1252 has no form for is refused, and nothing is lost.
  EXPECT_THROW(SetString(key, "Greek", "\xce\xa9"), qv::ComError);
  EXPECT_EQ(Read(), expected);
}

// Text of the A calls that is not UTF-8 is Windows-1252 ("M\xfcller"), as in a
// file that is not UTF-8: in a file of any encoding it is stored as that text,
// and the file's other values keep reading as they did.
TEST_F(RegistryTest, AnsiTextOfTheCallsKeepsTheFileReadable) {
  // One key holds "café" in each of three file encodings: é is c3 a9 in UTF-8, e9,00 in UTF-16LE
  // and e9 in Windows-1252.
  const std::string section = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n";
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"UTF-8", kV5 + section + "\"x\"=\"caf\xc3\xa9\"\r\n"},
      {"UTF-16", "\xFF\xFE" + Utf16(kV5 + section + "\"x\"=\"caf") + std::string("\xe9\0", 2) +
                     Utf16("\"\r\n")},
      {"Windows-1252", kV4 + section + "\"x\"=\"caf\xe9\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.file);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // The byte fc followed by l is not valid UTF-8, so the A call takes this text as Windows-1252,
    // where fc is ü.
    const std::string ansi = "M\xfcller";
    // cb counts the terminating NUL.
    EXPECT_EQ(RegSetValueExA(key, "Kunde", 0, REG_SZ, reinterpret_cast<const BYTE*>(ansi.c_str()),
                             static_cast<DWORD>(ansi.size() + 1)),
              ERROR_SUCCESS)
        << LastRegistryError();
    // The value name is ANSI as well, with df as ß in Windows-1252; the data is "1" with its NUL,
    // 2 bytes.
    EXPECT_EQ(RegSetValueExA(key, "Stra\xdf" "e", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_SUCCESS);
    char buffer[16] = {};
    DWORD size = sizeof buffer, type = REG_SZ;
    EXPECT_EQ(RegQueryValueExA(key, "Kunde", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    // RegQueryValueExA returns UTF-8, not the Windows-1252 it was given: ü comes back as c3 bc.
    EXPECT_STREQ(buffer, "M\xc3\xbcller");
    RegCloseKey(key);
    // The value already in the file still reads correctly after the ANSI writes, in each of the
    // three encodings.
    EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "x"), "caf\xc3\xa9");
    // The name written as ANSI is found by its uppercase UTF-8 spelling.
    EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "STRA\xc3\x9f" "E"), "1");
    SetString("HKLM\\SOFTWARE\\A", "y", "\xe2\x82\xac");  // the euro sign: in every one of the encodings
    EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "y"), "\xe2\x82\xac");
  }
}

TEST_F(RegistryTest, Utf8BomAndLineEndsAreKept) {
  // BOM, LF line ends and a last line without its line end.
  const std::string original = "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"Stra\xC3\x9F" "e\"=\"x\"";
  Write(original);
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "STRASSE"), std::nullopt);  // no folding beyond case
  // Differing case of ASCII letters is folded, and ß matches itself.
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\A", "stra\xC3\x9F" "e"), "x");
  SetString("HKLM\\SOFTWARE\\A", "b", "y");
  // The unterminated last line gets its LF first; the new value follows with an LF line end, and
  // the BOM stays.
  EXPECT_EQ(Read(), original + "\n\"b\"=\"y\"\n");
  SetString("HKLM\\SOFTWARE\\B", "c", "z");
  // A new key is appended as its own section after a blank line and ends with a blank line, in the
  // file's LF style.
  EXPECT_EQ(Read(), original + "\n\"b\"=\"y\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\n\"c\"=\"z\"\n\n");
}

// Without a registry file, opening SOFTWARE gives ERROR_FILE_NOT_FOUND and lookups return no
// value; the first write creates the file.
TEST_F(RegistryTest, MissingFileReadsEmptyAndFirstWriteCreatesIt) {
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetString("HKLM\\SOFTWARE\\X", "v"));
  DWORD disp = 0;
  // A key whose parents do not exist yet is created in one call.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // The data includes its NUL (cb 2); in the file it is written as "x", with the NUL left
  // implicit.
  ASSERT_EQ(RegSetValueExA(h, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("x\0"), 2), ERROR_SUCCESS);
  RegCloseKey(h);
  // A new file gets the v5 header, LF line ends and a section only for the created key; its
  // parents get none.
  EXPECT_EQ(Read(), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\New]\n"
                    "\"V\"=\"x\"\n\n");
  // The key just made, spelled in another case, is opened rather than created again.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\MORVIK", 0, nullptr, 0, KEY_READ, nullptr, &h, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(h);
}

// ---- buffer rules of the calls ----

TEST_F(RegistryTest, QueryBufferRules) {
  // Raw is REG_SZ given as hex(1): UTF-16LE "AB" with no terminating NUL.
  Write(kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora]\r\n"
              "\"Nine\"=\"123456789\"\r\n\"Ten\"=\"1234567890\"\r\n\"Num\"=dword:00000007\r\n"
              "\"Raw\"=hex(1):41,00,42,00\r\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\Morvik Q-Velora", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  char buf[10];
  DWORD type = REG_SZ;
  DWORD cb = sizeof buf;
  std::memset(buf, 0, sizeof buf);
  // Nine is 9 characters plus a NUL, which exactly fills buf[10], and cb returns 10.
  EXPECT_EQ(RegQueryValueExA(key, "Nine", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 10u);
  EXPECT_STREQ(buf, "123456789");
  cb = sizeof buf;
  // Ten needs 11 bytes, so the call returns ERROR_MORE_DATA and sets cb to the size needed.
  EXPECT_EQ(RegQueryValueExA(key, "Ten", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 11u);
  cb = 0;
  // A null data pointer asks only for the size, which succeeds whatever cb held.
  EXPECT_EQ(RegQueryValueExA(key, "Ten", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 11u);
  // The type argument is an output.
  type = REG_SZ;
  uint32_t n = 0;
  cb = sizeof n;
  EXPECT_EQ(RegQueryValueExA(key, "Num", nullptr, &type, reinterpret_cast<BYTE*>(&n), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // The dword 00000007 arrives as the number 7 in the 4-byte buffer.
  EXPECT_EQ(n, 7u);
  // A string stored without its NUL comes back with one.
  cb = sizeof buf;
  // The NUL is added: cb is 3 for "AB" and its NUL, though the file holds the text as 4 bytes of
  // UTF-16.
  EXPECT_EQ(RegQueryValueExA(key, "Raw", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 3u);
  EXPECT_STREQ(buf, "AB");
  cb = sizeof buf;
  // A missing value gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_FILE_NOT_FOUND);
  // Values enumerate in file order, with the name buffer rules of RegEnumKeyExA.
  std::vector<std::string> names;
  // name[8] fits every name here. A null data pointer with cb 0 makes each call report the data
  // size, which is appended after a slash.
  for (DWORD i = 0;; ++i) {
    char name[8];
    DWORD cchName = sizeof name;
    cb = 0;
    LONG rc = RegEnumValueA(key, i, name, &cchName, nullptr, &type, nullptr, &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.push_back(std::string(name) + "/" + std::to_string(cb));
  }
  // Sizes match the query results: strings count their NUL, and the dword is 4.
  EXPECT_EQ(names, (std::vector<std::string>{"Nine/10", "Ten/11", "Num/4", "Raw/3"}));
  char tiny[3];
  DWORD cchTiny = sizeof tiny;
  // Three characters cannot hold Nine and its NUL.
  EXPECT_EQ(RegEnumValueA(key, 0, tiny, &cchTiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // A key opened for reading cannot set values.
  EXPECT_EQ(RegSetValueExA(key, "Nine", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The handle is gone after the first close, so a second close reports ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // Closing a predefined root key succeeds.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Opening an absent key gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
}

// Lookups ignore case in roots, keys and value names, while the spelling used at creation is kept.
TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  SetString("HKLM\\Software\\Acme", "MixedCase", "v1");
  // Both the abbreviation HKLM and the full root name in lowercase resolve.
  EXPECT_EQ(GetString("hkey_local_machine\\SOFTWARE\\ACME", "mixedcase"), "v1");
  // Writing through another spelling replaces the value, so only one value remains, under its
  // first name.
  SetString("HKLM\\SOFTWARE\\ACME", "MIXEDCASE", "v2");
  auto values = Values("HKLM\\software\\acme");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "MixedCase");
  EXPECT_EQ(values[0].text(), "v2");
  SetString("hklm\\SOFTWARE\\ACME\\Sub", "\xc3\x84rger", "x");
  // Case is folded for the non-ASCII Ä too: created as c3 84, it is found as lowercase c3 a4.
  EXPECT_EQ(GetString("HKLM\\Software\\Acme\\SUB", "\xc3\xa4RGER"), "x");
  // SubKeys lists Software as first spelled, though other spellings have been used since.
  EXPECT_EQ(SubKeys("HKLM"), std::vector<std::string>{"Software"});
  EXPECT_EQ(SubKeys("HKLM\\SOFTWARE\\acme"), std::vector<std::string>{"Sub"});
  // The file's section header carries the creation spelling of each part.
  EXPECT_NE(Read().find("[HKEY_LOCAL_MACHINE\\Software\\Acme\\Sub]"), std::string::npos);
}

// RegDeleteKeyA only removes keys without subkeys, while DeleteKeyTree takes a whole branch;
// parents without a section of their own remain keys.
TEST_F(RegistryTest, DeletingKeysKeepsTheirParents) {
  Write(kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\C]\r\n\"v\"=\"1\"\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"w\"=\"2\"\r\n\r\n");
  HKEY soft = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &soft), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(soft, "A\\B"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(soft, "A\\B\\C"), ERROR_SUCCESS);
  // Deleting again reports ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteKeyA(soft, "A\\B\\C"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(soft);
  // B had no section in the file, only C did, yet B still exists after C is gone.
  EXPECT_TRUE(KeyExists("HKLM\\SOFTWARE\\A\\B"));
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Other", "w"), "2");
  // DeleteKeyTree removes A together with B.
  EXPECT_TRUE(DeleteKeyTree("HKLM\\SOFTWARE\\A"));
  EXPECT_FALSE(KeyExists("HKLM\\SOFTWARE\\A"));
  // Only the Other section remains, its bytes and blank line unchanged.
  EXPECT_EQ(Read(), kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"w\"=\"2\"\r\n\r\n");
}

// ImportText applies a .reg text over the current registry: [-key] removes a key, "name"=- removes
// a value, other values merge in, and untouched values stay.
TEST_F(RegistryTest, ImportMergesAndDeletes) {
  SetString("HKLM\\SOFTWARE\\Site", "Keep", "k");
  SetString("HKLM\\SOFTWARE\\Site", "Drop", "d");
  SetString("HKLM\\SOFTWARE\\Site\\Old", "x", "o");
  // The imported text is UTF-16LE with BOM, while the existing file was made by SetString.
  ImportText(std::string("\xFF\xFE") + Utf16(kV5 +
                                             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Site\\Old]\r\n\r\n"
                                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Site]\r\n"
                                             "\"Drop\"=-\r\n\"New\"=hex(2):41,00,00,00\r\n"
                                             "\"Keep\"=\"k\"\r\n\r\n"));
  EXPECT_FALSE(KeyExists("HKLM\\SOFTWARE\\Site\\Old"));
  EXPECT_FALSE(GetValue("HKLM\\SOFTWARE\\Site", "Drop"));
  // hex(2):41,00,00,00 is UTF-16LE "A" and a NUL.
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Site", "New"), "A");
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Site", "Keep"), "k");
  // An export in regedit's UTF-16 brings the key back after it was deleted.
  SetValue("HKLM\\SOFTWARE\\Site\\Bin", Value{"b", REG_BINARY, Bytes(std::string(40, '\x7f'))});
  const std::vector<Value> values = Values("HKLM\\SOFTWARE\\Site");
  const std::string exported = ExportKey("HKLM\\SOFTWARE\\Site", true);
  // The export starts with the UTF-16LE BOM ff fe, then the "W" of the v5 header as W and a zero
  // byte.
  EXPECT_EQ(exported.substr(0, 4), std::string("\xFF\xFEW\0", 4));
  EXPECT_TRUE(DeleteKeyTree("HKLM\\SOFTWARE\\Site"));
  // Reimporting after the branch is deleted restores the values in the same order with the same
  // data, and the subkey too.
  ImportText(exported);
  ASSERT_EQ(Values("HKLM\\SOFTWARE\\Site").size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(Values("HKLM\\SOFTWARE\\Site")[i].name, values[i].name);
    EXPECT_EQ(Values("HKLM\\SOFTWARE\\Site")[i].data, values[i].data);
  }
  EXPECT_EQ(GetValue("HKLM\\SOFTWARE\\Site\\Bin", "b")->data, Bytes(std::string(40, '\x7f')));

  const std::string before = Read();
  try {
    ImportText(kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Site]\r\n\"Keep\"=broken\r\n", "site.reg");
    ADD_FAILURE() << "a broken import succeeded";
  } catch (const qv::ComError& e) {
    EXPECT_NE(std::string(e.description()).find("site.reg, line 4"), std::string::npos) << e.description();
  }
  // A failed import changes nothing, even for lines parsed before the error.
  EXPECT_EQ(Read(), before);
}

// ---- access ----

TEST_F(RegistryTest, ReadOnlyFileDeniesWriteOpensAndStaysUnchanged) {
  // As root, access() would allow the write; a file without write bits is
  // read-only for everybody, root included.
  Write(kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora]\r\n\"Logging\"=\"0\"\r\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0444), 0);
  const std::string before = Read();
  // Each access that implies writing is refused when the key is opened, not at a later write.
  for (REGSAM access : {KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_WRITE, KEY_ALL_ACCESS}) {
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\Morvik Q-Velora", 0, access, &h),
              ERROR_ACCESS_DENIED)
        << access;
  }
  HKEY h = nullptr;
  // Creating a key is refused even with KEY_READ, since it would write the file.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &h, nullptr),
            ERROR_ACCESS_DENIED);
  // Read access still opens the key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvik\\Morvik Q-Velora", 0, KEY_QUERY_VALUE, &h),
            ERROR_SUCCESS);
  RegCloseKey(h);
  try {
    SetString("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "Logging", "1");
    ADD_FAILURE() << "a write to a read-only file succeeded";
  } catch (const qv::ComError& e) {
    // The helper reports the refusal as a ComError carrying qv::err::AccessDenied.
    EXPECT_EQ(e.number(), qv::err::AccessDenied);
  }
  EXPECT_EQ(Read(), before);
}

// When the registry path is a symbolic link, writes go to the file it points to, and the link
// itself is kept.
TEST_F(RegistryTest, RegistryBehindASymbolicLinkStaysALink) {
  const std::string real = dir_ + "/real.reg";
  Spit(real, kV5);
  ASSERT_EQ(::symlink(real.c_str(), file_.c_str()), 0);
  SetString("HKLM\\SOFTWARE\\Linked", "v", "1");
  struct stat st {};
  ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
  // lstat looks at the link, not its target.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target gained the new section after its existing header.
  EXPECT_EQ(Slurp(real), kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Linked]\r\n\"v\"=\"1\"\r\n\r\n");
}

// ---- two processes at once ----

TEST_F(RegistryTest, ConcurrentWritersKeepEveryChange) {
  // One value is written first, so the file exists before the children start; the count below
  // includes it.
  SetString("HKLM\\SOFTWARE\\Race", "start", "1");
  constexpr int kWriters = 3;
  constexpr int kRounds = 40;
  std::vector<pid_t> kids;
  // Each forked writer adds a value of its own in every round and overwrites its own last value,
  // so a lost update shows as a missing wN_i or a stale lastN.
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int i = 0; i < kRounds; ++i) {
          SetString("HKLM\\SOFTWARE\\Race", "w" + std::to_string(w) + "_" + std::to_string(i), std::to_string(i));
          SetString("HKLM\\SOFTWARE\\Race", "last" + std::to_string(w), std::to_string(i));
        }
      } catch (...) {
        // Any exception marks the child as failed through its exit status.
        rc = 1;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Every writer must have exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Race", "w" + std::to_string(w) + "_" + std::to_string(i)),
                std::to_string(i));
    }
    EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Race", "last" + std::to_string(w)), std::to_string(kRounds - 1));
  }
  // 1 start value plus, for each writer, 40 values of its own and one last value: 1 + 3 × 41 =
  // 124.
  EXPECT_EQ(Values("HKLM\\SOFTWARE\\Race").size(), 1u + kWriters * (kRounds + 1));
  // Only the registry and its lock file may remain, with no copies of the file left by writes.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << "left behind: " << name;
  }
}

// ---- WScript.Shell's RegRead ----

TEST_F(RegistryTest, ShellRegRead) {
  // ShellRegRead takes one path whose last part is the value name; a trailing backslash reads the
  // key's default value.
  Write(Slurp(std::string(QV_REGISTRY_TEST_DATA) + "/site-utf16.reg"));
  EXPECT_EQ(ShellRegRead("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\UID").toString(), "qvadmin");
  // The full root name works as well as HKLM, and an empty string value returns an empty string.
  EXPECT_EQ(ShellRegRead("HKEY_LOCAL_MACHINE\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\PWD").toString(), "");
  // A dword comes back as a 32-bit integer, so 0x1f reads as 31.
  qv::Variant flags = ShellRegRead("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\Flags");
  ASSERT_TRUE(std::holds_alternative<int32_t>(flags.storage()));
  EXPECT_EQ(std::get<int32_t>(flags.storage()), 31);
  // %SystemRoot% is the site's setting of it.
  qv::Env::Options windows;
  windows.registryPath = file_;
  windows.environment = {"SystemRoot=/srv/win"};
  EXPECT_EQ(std::get<std::string>(
                ShellRegRead(*qv::Env::Open(windows), "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\LogPath").storage()),
            "/srv/win\\System32\\LogFiles\\Q-Velora");
  // Multi-string data comes back as an array with one string per item.
  qv::Variant aliases = ShellRegRead("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\Aliases");
  ASSERT_TRUE(aliases.isArray());
  const auto& items = std::get<std::shared_ptr<qv::SafeArray>>(aliases.storage())->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<std::string>(items[1].storage()), "Common");
  qv::Variant user = ShellRegRead("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\LastUser");
  ASSERT_TRUE(user.isArray());
  EXPECT_EQ(std::get<std::shared_ptr<qv::SafeArray>>(user.storage())->size(), 8u);
  // An empty value name writes the default value, which the trailing-backslash path below reads.
  SetString("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon", "", "dflt");
  EXPECT_EQ(std::get<std::string>(ShellRegRead("HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\").storage()), "dflt");

  struct Bad {
    std::string path;
    std::string description;
  };
  // A missing value and a missing key give the same open failure text; an unknown root, or a path
  // with no backslash, gives the invalid-root text.
  const std::vector<Bad> bad = {
      {"HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\NOPE",
       "Unable to open registry key \"HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\NOPE\" for reading."},
      {"HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\Missing\\UID",
       "Unable to open registry key \"HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\Missing\\UID\" for reading."},
      {"HKXX\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\UID",
       "Invalid root in registry key \"HKXX\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\UID\"."},
      {"UID", "Invalid root in registry key \"UID\"."},
  };
  for (const Bad& b : bad) {
    try {
      ShellRegRead(b.path);
      ADD_FAILURE() << b.path;
    } catch (const qv::ComError& e) {
      // All four share one error number and the source WshShell.RegRead; only the description
      // differs.
      EXPECT_EQ(e.number(), static_cast<int32_t>(0x80070002u));
      EXPECT_EQ(e.source(), "WshShell.RegRead");
      EXPECT_EQ(e.description(), b.description);
    }
  }
}

// ---- the qvreg tool ----

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the qvreg tool built beside the test binary, pointed at the fixture's registry file.
class QvregTest : public RegistryTest {
 protected:
  ToolRun Tool(const std::string& args) {
    char self[4096];
    // readlink writes no NUL, so one byte is kept free and the end is set by hand; on failure the
    // path becomes empty.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::string tool = fs::path(self).parent_path() / "qvreg";
    std::string out = dir_ + "/out.txt";
    std::string err = dir_ + "/err.txt";
    // The tool is told the site's registry file in its own environment.
    std::string cmd = "QVELORA_REGISTRY='" + file_ + "' '" + tool + "' " + args + " >'" + out + "' 2>'" + err +
                      "' </dev/null";
    // args go to the shell unquoted, so callers quote paths with single quotes; stdin from
    // /dev/null gives the tool no terminal to ask on.
    int rc = std::system(cmd.c_str());
    // A run killed by a signal gets status -1.
    ToolRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
    fs::remove(out);
    fs::remove(err);
    return r;
  }
};

// Adds values through the tool, checks its query output, then exports, deletes and imports the key
// back.
TEST_F(QvregTest, AddQueryDeleteExportImportRoundTrip) {
  const std::string key = "'HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora'";
  // Without /t the value is REG_SZ.
  EXPECT_EQ(Tool("add " + key + " /v Logging /d 1").status, 0);
  EXPECT_EQ(Tool("add " + key + " /v IISVirtId /t REG_DWORD /d 0x1f").status, 0);
  // '\Sub' joins the quoted key in the shell. /ve sets the default value, and the literal
  // backslash-zero in a\0b separates the two strings.
  EXPECT_EQ(Tool("add " + key + "'\\Sub' /ve /t REG_MULTI_SZ /d 'a\\0b'").status, 0);
  EXPECT_EQ(Tool("add " + key + " /v Bin /t REG_BINARY /d 0AFF").status, 0);

  ToolRun q = Tool("query " + key);
  EXPECT_EQ(q.status, 0) << q.err;
  // Query prints a blank line and the key with its full root name. It then prints each value,
  // indented four spaces with four-space gaps, in insertion order, and finally a blank line and
  // each subkey.
  EXPECT_EQ(q.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora\n"
            "    Logging    REG_SZ    1\n"
            "    IISVirtId    REG_DWORD    0x1f\n"
            "    Bin    REG_BINARY    0AFF\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora\\Sub\n\n");
  // /s also lists the subkey's values, with its default shown as (Default).
  q = Tool("query " + key + " /s");
  EXPECT_NE(q.out.find("Sub\n    (Default)    REG_MULTI_SZ    a\\0b\n"), std::string::npos) << q.out;
  // /v finds Logging regardless of case; the key line echoes the spelling given, and the value
  // line the stored name.
  q = Tool("query 'hklm\\software\\morvik\\morvik q-velora' /v logging");
  EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\software\\morvik\\morvik q-velora\n    Logging    REG_SZ    1\n\n");

  // Overwriting without /f and no terminal to ask: refused, value unchanged.
  ToolRun refused = Tool("add " + key + " /v Logging /d 0");
  // The refusal gives status 1 and a message naming /f.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("/f"), std::string::npos);
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "Logging"), "1");

  const std::string exported = dir_ + "/suite.reg";
  EXPECT_EQ(Tool("export " + key + " '" + exported + "'").status, 0);
  EXPECT_EQ(Tool("delete " + key + " /v Logging /f").status, 0);
  ToolRun missing = Tool("query " + key + " /v Logging");
  // A missing value makes query exit with 1 and report "unable to find".
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("unable to find"), std::string::npos);
  EXPECT_EQ(Tool("delete " + key + " /f").status, 0);
  EXPECT_FALSE(KeyExists("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora"));

  EXPECT_EQ(Tool("import '" + exported + "'").status, 0);
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "Logging"), "1");
  // The dword reads as decimal text: 0x1f gives "31".
  EXPECT_EQ(GetString("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "IISVirtId"), "31");
  auto multi = GetValue("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\Sub", "");
  ASSERT_TRUE(multi);
  // The multi-string survived export and import as a, b and the final NUL.
  EXPECT_EQ(multi->data, Bytes(std::string("a\0b\0\0", 5)));

  // --registry names another file.
  const std::string other = dir_ + "/other.reg";
  // --registry points the tool at another file, which is created with LF line ends.
  EXPECT_EQ(Tool("--registry '" + other + "' add 'HKCR\\Qv.Test' /ve /d hello").status, 0);
  EXPECT_NE(Slurp(other).find("[HKEY_CLASSES_ROOT\\Qv.Test]\n@=\"hello\""), std::string::npos);
  // The fixture's registry does not get the key.
  EXPECT_FALSE(KeyExists("HKCR\\Qv.Test"));
}

// Registry and export files holding passwords are created owner-only, leftover temporary copies
// are removed, and a mode set by hand is kept.
TEST_F(QvregTest, PasswordsStayWithTheOwner) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    // Returns the permission bits, or -1 if the file is missing.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  // With umask 022 a plain new file would be 0644, so the 0600 checked below comes from the tool
  // itself.
  const mode_t saved = ::umask(022);
  // A registry made by its first write holds passwords: owner only.
  const std::string key = "'HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon'";
  EXPECT_EQ(Tool("add " + key + " /v PWD /d s3cret").status, 0);
  EXPECT_EQ(mode(file_), 0600);
  // An export of it, new or replacing a readable file, is as private.
  const std::string exported = dir_ + "/odbc.reg";
  EXPECT_EQ(Tool("export " + key + " '" + exported + "'").status, 0);
  EXPECT_EQ(mode(exported), 0600);
  ::chmod(exported.c_str(), 0644);
  // /y replaces the export that was made readable, and the new file is owner-only again.
  EXPECT_EQ(Tool("export " + key + " '" + exported + "' /y").status, 0);
  EXPECT_EQ(mode(exported), 0600);
  // The export is complete, password data included, which is why its mode matters.
  EXPECT_NE(Slurp(exported).find("s3cret"), std::string::npos);
  // A copy left by a writer killed before its rename goes with the next write;
  // other files beside the registry stay.
  const std::string leftOver = dir_ + "/.registry.reg.Xy12Zq";
  const std::string other = dir_ + "/.registry.reg.notes";
  Spit(leftOver, "\"PWD\"=\"s3cret\"\n");
  Spit(other, "mine\n");
  // The next write removes the first of the two files beside the registry and leaves the second.
  EXPECT_EQ(Tool("add " + key + " /v UID /d sa").status, 0);
  EXPECT_FALSE(fs::exists(leftOver));
  EXPECT_TRUE(fs::exists(other));
  // A registry made readable by its administrator keeps that mode.
  ::chmod(file_.c_str(), 0640);
  // /f allows UID to be overwritten.
  EXPECT_EQ(Tool("add " + key + " /v UID /d sb /f").status, 0);
  // A mode set by the administrator stays after the rewrite.
  EXPECT_EQ(mode(file_), 0640);
  ::umask(saved);
}

// Help exits with 0 and usage text; every bad command line exits with 1 and stderr starting
// "ERROR: ".
TEST_F(QvregTest, UsageAndErrors) {
  ToolRun help = Tool("/?");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("qvreg query"), std::string::npos);
  EXPECT_EQ(Tool("--help").status, 0);
  const std::vector<std::string> failing = {
      "",
      "frobnicate HKLM\\SOFTWARE",
      "query 'HKXX\\SOFTWARE'",
      "add 'HKLM\\SOFTWARE\\X' /v N /t REG_DWORD /d 12ab",
      "add 'HKLM\\SOFTWARE\\X' /v N /t REG_WHATEVER /d 1",
      "delete 'HKLM\\SOFTWARE\\Nowhere' /f",
      "import /nonexistent/file.reg",
  };
  for (const std::string& args : failing) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 1) << args;
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << args << ": " << r.err;
  }
  Write("not a registry\n");
  // Unquoted, the two backslashes become one in the shell, giving HKLM\SOFTWARE.
  ToolRun broken = Tool("query HKLM\\\\SOFTWARE");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find(file_ + ", line 1"), std::string::npos) << broken.err;
}

}  // namespace
