// Checksums, the customization check, and copying, deleting and making folders.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CLog.h"
#include "Checksum.h"
#include "FileOperations.h"
#include "InstallerTestSupport.h"
#include "SiteFiles.h"
#include "SolutionInfo.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/fault_env.h"

namespace qvinstall::test {
namespace {

// Known contents pin the exact text, including "0" for an empty file and for a missing one, whose
// read does not fail.
TEST(ChecksumTest, TextOfKnownContents) {
  TempDir dir;
  struct Case {
    std::string content, checksum;
  } cases[] = {{"123456789", "FEE8"}, {"abc", "CADB"}, {"A", "186"}, {"AB", "0789"}, {"", "0"}};
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "f";
    WriteFile(file, c.content);
    EXPECT_EQ(fileChecksum(file.string()), c.checksum) << c.content;
  }
  EXPECT_EQ(fileChecksum((dir.path() / "missing").string()), "0");
  // A Windows-form path below a native folder reads the same file.
  WriteFile(dir.path() / "QV11" / "Q-Vendo" / "a.asp", "abc");
  // A Windows-form tail joined to a native folder: its backslashes are converted before the file
  // is opened.
  EXPECT_EQ(fileChecksum(dir.str() + "\\QV11\\Q-Vendo\\a.asp"), "CADB");
}

TEST(ChecksumTest, TextForm) {
  struct Case {
    uint16_t crc;
    const char* text;
  } cases[] = {{0x0789, "0789"}, {0x0186, "186"}, {0, "0"}, {1, "0001"}, {0x10, "10"}, {0xFFFF, "FFFF"}, {0xA, "A"}};
  // The text form is pinned case by case, including where leading zeros are kept ("0789", "0001")
  // and where they are not ("186", "A").
  for (const Case& c : cases) EXPECT_EQ(ChecksumText(c.crc), c.text) << c.crc;
}

// The eight-bytes-at-a-time CRC agrees with the bit-by-bit definition at every
// length and alignment, also when fed in pieces.
TEST(ChecksumTest, AgreesWithTheBitwiseDefinition) {
  // The reference form takes each byte most significant bit first, shifts the register left and
  // XORs in 0x8005 when the incoming bit differs from the bit shifted out.
  auto bitwise = [](const unsigned char* p, size_t n) {
    uint16_t r = 0;
    for (size_t i = 0; i < n; ++i)
      for (int bit = 7; bit >= 0; --bit) {
        const bool b = ((p[i] >> bit) & 1) != ((r >> 15) & 1);
        r = static_cast<uint16_t>(r << 1);
        if (b) r ^= 0x8005;
      }
    return r;
  };
  std::vector<unsigned char> data(300);
  uint32_t x = 12345;
  // A fixed linear-congruential sequence, so the bytes, and any failure, repeat from run to run.
  for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
  // Start offsets 0 to 8 cover every alignment against an eight-byte step, and lengths growing by
  // 7 pass through every remainder modulo 8.
  for (size_t start = 0; start < 9; ++start)
    for (size_t n = 0; n + start <= data.size(); n += 7) {
      const uint16_t whole = Crc16(0, data.data() + start, n);
      EXPECT_EQ(whole, bitwise(data.data() + start, n)) << start << "+" << n;
      const size_t half = n / 3;
      // Feeding the CRC of the first third back in as the start value must give the CRC of the
      // whole, so pieces chain.
      EXPECT_EQ(Crc16(Crc16(0, data.data() + start, half), data.data() + start + half, n - half), whole);
    }
}

TEST(ChecksumTest, AnUnreadableFileFailsNamingIt) {
  TempDir dir;
  try {
    // A folder cannot be read as a file, and the error's description must carry its path.
    fileChecksum(dir.str());  // a folder
    FAIL() << "read a folder";
  } catch (const qv::ComError& e) {
    EXPECT_NE(e.description().find(dir.str()), std::string::npos) << e.description();
  }
}

TEST(CustomizationTest, Rules) {
  struct Case {
    const char *current, *metabase;
    bool customized;
  } cases[] = {{"1A2B", "1A2B", false}, {"1A2B", "0", false}, {"0", "1A2B", false},
               {"1A2C", "1A2B", true},  {"1A2C", "", false},  {"186", "0186", true}};
  // From the cases: a checksum of "0" on either side, or an empty metabase checksum, never counts,
  // and the checksums are compared as text, so "186" against "0186" is a change.
  for (const Case& c : cases) EXPECT_EQ(IsCustomized(c.current, c.metabase), c.customized) << c.current << "/" << c.metabase;
}

TEST(CustomizationTest, ChangedFilesAreFlaggedAndListedInTheLog) {
  RegistrySite site;
  const InstallerRun run = site.Run("/nonexistent");
  SolutionInfo info;
  // Preset so that clearing it is visible; checkCustomizations leaves it set only when some file
  // differs.
  info.customizationsFound = true;  // cleared unless a file is customized
  auto file = [](const char* path, const char* current, const char* metabase) {
    SolutionFile f;
    f.path = path;
    f.currentChecksum = current;
    f.metabaseChecksum = metabase;
    // Preset on every file, so the check must clear it for the three files that are not changed.
    f.customized = true;
    return f;
  };
  info.files = {file("QV11\\Q-Vendo\\same.asp", "1A2B", "1A2B"), file("QV11\\Q-Vendo\\changed.asp", "1A2C", "1A2B"),
                file("QV11\\Q-Vendo\\new.asp", "0", "1A2B"), file("Components\\QVendo\\norow.dll", "1A2B", "0")};
  checkCustomizations(run, info);
  EXPECT_TRUE(info.customizationsFound);
  EXPECT_EQ(std::vector<bool>({info.files[0].customized, info.files[1].customized, info.files[2].customized,
                               info.files[3].customized}),
            std::vector<bool>({false, true, false, false}));
  // Only changed.asp is listed: equal checksums, a "0" current checksum and a "0" metabase
  // checksum are all left out; columns are tab-separated and lines end in CR LF.
  EXPECT_EQ(ReadFile(site.LogFile(run.runName, "Customizations")),
            LogHeader("Customizations") +
                "  The following files are changed after the last installation.\r\n"
                "  Current checksum\tMetabase checksum\t\tFile\r\n"
                "  1A2C\t\t\t1A2B\t\t\tQV11\\Q-Vendo\\changed.asp\r\n");

  // Nothing changed: the log is written all the same and the flag cleared.
  const InstallerRun second = site.Run("/nonexistent", "second");
  // Dropping changed.asp leaves no file that differs.
  info.files.erase(info.files.begin() + 1);
  checkCustomizations(second, info);
  EXPECT_FALSE(info.customizationsFound);
  EXPECT_EQ(ReadFile(site.LogFile(second.runName, "Customizations")),
            LogHeader("Customizations") +
                "  The following files are changed after the last installation.\r\n"
                "  Current checksum\tMetabase checksum\t\tFile\r\n");
}

// A run whose site (the environment its files are written through) lives in `dir`.
InstallerRun RunIn(const TempDir& dir) {
  InstallerRun run;
  run.site = qv::Env::Open((dir.path() / "registry.reg").string());
  return run;
}

TEST(FileOperationsTest, CopyMakesFoldersAndReplacesAReadOnlyDestination) {
  ScriptedMessageBoxes boxes;
  TempDir dir;
  const InstallerRun run = Boxed(RunIn(dir));
  WriteFile(dir.path() / "src.dll", "new content");
  const std::string target = dir.str() + "\\Components\\QVendo\\x.dll";
  copyFile(run, dir.str() + "\\src.dll", target);
  EXPECT_EQ(ReadFile(dir.path() / "Components/QVendo/x.dll"), "new content");

  WriteFile(dir.path() / "src.dll", "newer");
  // The destination is read-only: the copy must still replace it and leave the new file writable.
  fs::permissions(dir.path() / "Components/QVendo/x.dll", fs::perms::owner_read | fs::perms::group_read);
  copyFile(run, dir.str() + "\\src.dll", target);
  EXPECT_EQ(ReadFile(dir.path() / "Components/QVendo/x.dll"), "newer");
  EXPECT_EQ(::access((dir.path() / "Components/QVendo/x.dll").c_str(), W_OK), 0);
  EXPECT_TRUE(boxes.shown.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "Components/QVendo")) left.push_back(e.path().filename());
  // The copy goes through a temporary file beside the destination, and none may remain.
  EXPECT_EQ(left, std::vector<std::string>{"x.dll"});  // no temporary file stays behind
}

// A library that a running process has mapped keeps its old content in that
// process: the new file replaces the old one instead of overwriting it.
TEST(FileOperationsTest, CopyNeverWritesALoadedLibraryInPlace) {
  ScriptedMessageBoxes boxes;
  TempDir dir;
  const std::string old(8192, 'o');
  WriteFile(dir.path() / "lib.so", old);
  WriteFile(dir.path() / "new.so", std::string(8192, 'n'));
  const int fd = ::open((dir.path() / "lib.so").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A shared read-only mapping sees any in-place write to the file, so unchanged mapped bytes
  // after the copy show that a new file took the old one's name.
  void* map = ::mmap(nullptr, old.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  copyFile(Boxed(RunIn(dir)), (dir.path() / "new.so").string(), (dir.path() / "lib.so").string());
  EXPECT_EQ(std::string(static_cast<const char*>(map), old.size()), old);
  EXPECT_EQ(ReadFile(dir.path() / "lib.so"), std::string(8192, 'n'));
  ::munmap(map, old.size());
  ::close(fd);
}

TEST(FileOperationsTest, AFailedCopyIsShownRaisedAndLeavesTheDestination) {
  TempDir dir;
  WriteFile(dir.path() / "dest.asp", "kept");
  struct Case {
    std::string source, destination;
  } cases[] = {{dir.str() + "\\missing.asp", dir.str() + "\\dest.asp"},
               {dir.str() + "\\dest.asp", dir.str() + "\\sub\\..\\..\\dest.asp"}};
  // In the second case the destination's ".." parts climb out of the folder, and the copy fails
  // just as it does for a missing source.
  for (const Case& c : cases) {
    ScriptedMessageBoxes boxes;
    try {
      copyFile(Boxed(RunIn(dir)), c.source, c.destination);
      FAIL() << "copied " << c.source;
    } catch (const qv::ComError& e) {
      // The error carries number 210, "FileCopy" as its description and the shown message as its
      // source; the box shows the same text once, as critical.
      EXPECT_EQ(e.number(), 210);
      EXPECT_EQ(e.description(), "FileCopy");
      EXPECT_EQ(e.source(), "Error while Copying the file to: " + c.destination);
    }
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "Error while Copying the file to: " + c.destination);
    EXPECT_EQ(boxes.shown[0].icon, MsgIcon::Critical);
    // The existing destination keeps its content in both cases.
    EXPECT_EQ(ReadFile(dir.path() / "dest.asp"), "kept");
  }
}

TEST(FileOperationsTest, DeleteRemovesReadOnlyFilesAndReportsMissingOnes) {
  TempDir dir;
  WriteFile(dir.path() / "ro.asp", "x");
  fs::permissions(dir.path() / "ro.asp", fs::perms::owner_read);
  {
    ScriptedMessageBoxes boxes;
    // A read-only file is deleted with no box shown.
    deleteFile(Boxed(), dir.str() + "\\ro.asp");
    EXPECT_FALSE(fs::exists(dir.path() / "ro.asp"));
    EXPECT_TRUE(boxes.shown.empty());
  }
  ScriptedMessageBoxes boxes;
  const std::string missing = dir.str() + "\\QV11\\gone.asp";
  try {
    deleteFile(Boxed(), missing);
    FAIL() << "deleted a missing file";
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), 210);
    EXPECT_EQ(e.description(), "FileCopy");
    // The raised source and the shown box differ in wording, "deleting:" against "deleting the
    // file:", and the test pins both.
    EXPECT_EQ(e.source(), "Error while deleting: " + missing);
  }
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Error while deleting the file: " + missing);
}

TEST(FileOperationsTest, FolderPaths) {
  TempDir dir;
  ScriptedMessageBoxes boxes;
  createFolderPath(Boxed(), dir.str() + "\\a\\b\\c");
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
  createFolderPath(Boxed(), dir.str() + "\\a\\b\\c");  // already there
  EXPECT_TRUE(boxes.shown.empty());
  // An empty path shows the box "Empty Path" and returns without raising.
  createFolderPath(Boxed(), "");
  ASSERT_EQ(boxes.texts(), std::vector<std::string>{"Empty Path"});
  WriteFile(dir.path() / "file", "");
  // A path below an existing file cannot be made and raises.
  EXPECT_THROW(createFolderPath(Boxed(), dir.str() + "\\file\\sub"), qv::ComError);
}

TEST(FileOperationsTest, JavaClassesGoBelowTheSitesWindowsFolder) {
  RegistrySite site;
  const InstallerRun run = site.Run("/nonexistent");
  // Without WindowsDir the site's own folder is used; a native WindowsDir is joined with the
  // Windows-form "\java\" tail as it stands.
  EXPECT_EQ(javaClassesFolder(run), run.site->siteFolder() + "\\java\\");
  site.Set("HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora", "WindowsDir", "/srv/windows");
  EXPECT_EQ(javaClassesFolder(run), "/srv/windows\\java\\");
}

// A copy into the site over an administrator's file, with the disk failing at
// each step of the replacement: the copy is refused with an error, the file is
// either wholly the old one or (once renamed) wholly the new one, and no new
// file is left beside it.
TEST(FileOperationsTest, ACopyThatTheDiskFailsLeavesTheFileWholeAndNothingBeside) {
  using qv::testing::Fault;
  using qv::testing::Op;
  struct Case {
    Fault fault;
    const char* content;  // of the destination afterwards
  } cases[] = {
      {Fault(Op::Open, "", 1, ENOSPC, "/.dest.asp."), "kept"},
      {Fault(Op::Write, "", 1, ENOSPC, "/.dest.asp."), "kept"},
      {Fault(Op::Sync, "", 1, EIO, "/.dest.asp."), "kept"},
      {Fault(Op::Rename, "dest.asp", 1, EIO), "kept"},
      {Fault(Op::SyncFolder, "", 1, EIO), "new content"},
  };
  // Faults on opening, writing or syncing the temporary file (its name holds "/.dest.asp.") or on
  // the rename leave the old file. A failed sync of the folder comes after the rename, so the new
  // content is already in place, yet the copy still raises.
  for (const Case& c : cases) {
    SCOPED_TRACE(qv::testing::OpName(c.fault.op));
    TempDir dir;
    WriteFile(dir.path() / "QV11" / "Q-Vendo" / "dest.asp", "kept");
    WriteFile(dir.path() / "package" / "dest.asp", "new content");
    const auto env = qv::testing::FaultEnv::Open((dir.path() / "registry.reg").string());
    env->Fail(c.fault);
    std::string error;
    try {
      CopyIntoBelow(*env, (dir.path() / "package" / "dest.asp").string(), dir.str(), "QV11\\Q-Vendo\\dest.asp");
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The error names the destination in native form, followed by a quote.
    EXPECT_NE(error.find("/QV11/Q-Vendo/dest.asp\""), std::string::npos) << error;
    // struck() must be 1: the fault was met exactly once on each path.
    EXPECT_EQ(env->struck(), 1);
    EXPECT_EQ(ReadFile(dir.path() / "QV11" / "Q-Vendo" / "dest.asp"), c.content);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path() / "QV11" / "Q-Vendo"))
      beside.push_back(e.path().filename().string());
    // Only dest.asp remains in the folder, so the temporary file is gone after every failure.
    EXPECT_EQ(beside, std::vector<std::string>{"dest.asp"});
  }
}

}  // namespace
}  // namespace qvinstall::test
