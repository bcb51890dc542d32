// The decision log file as a contract: what each form of the file reads as,
// what the next record makes of it, and that a file it does not know is
// refused with its name and line, read or written, and left as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qv/env.h"
#include "qv/error.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "Q-Velora transaction log 2\n";

std::string FileText(const fs::path& path) {
  std::string text;
  EXPECT_EQ(qv::Env::Open(path.string())->ReadFile(path.string(), text), 0) << path;
  return text;
}

class DecisionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvtxlogtest.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "registry.reg.txlog").string();
    site_ = qv::Env::Open((dir_ / "registry.reg").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }

  // The description of the error `act` raises, or nullopt.
  static std::optional<std::string> ErrorOf(const std::function<void()>& act) {
    try {
      act();
    } catch (const qv::ComError& e) {
      return e.description();
    }
    return std::nullopt;
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<qv::Env> site_;
};

TEST_F(DecisionLogTest, EachFormOfTheFileReadsAsItsRecordsOrIsRefusedWithItsLine) {
  enum class At { Text, LinkToText, DanglingLink, Folder, Nothing };
  struct Case {
    const char* name;
    At at;
    std::string text;                   // the file's text (or the link target's)
    std::vector<std::string> pending;   // decisions waiting for recovery
    std::string afterCommit;            // the text once "COMMIT {N}" is recorded
    std::vector<std::string> refusal;   // words of the error; empty: readable
  } cases[] = {
      {"no file", At::Nothing, "", {}, kHeader + "COMMIT {N}\n", {}},
      {"empty file (every decision done)", At::Text, "", {}, kHeader + "COMMIT {N}\n", {}},
      {"version 2", At::Text, kHeader + "COMMIT {A}\nCOMMIT {B}\nDONE {A}\n", {"{B}"},
       kHeader + "COMMIT {A}\nCOMMIT {B}\nDONE {A}\nCOMMIT {N}\n", {}},
      {"no header: version 1", At::Text, "COMMIT {A}\nABORT {A}\nCOMMIT {B}\n", {"{B}"},
       "COMMIT {A}\nABORT {A}\nCOMMIT {B}\nCOMMIT {N}\n", {}},
      {"lines ending in CR LF", At::Text, "Q-Velora transaction log 2\r\nCOMMIT {A}\r\nCOMMIT {B}\r\nDONE {B}\r\n",
       {"{A}"}, "Q-Velora transaction log 2\r\nCOMMIT {A}\r\nCOMMIT {B}\r\nDONE {B}\r\nCOMMIT {N}\n", {}},
      // A crash cut the last append short: that record was never synced, so no
      // participant was told to commit; the next append takes its place.
      {"torn last line", At::Text, kHeader + "COMMIT {A}\nCOMMIT {B", {"{A}"},
       kHeader + "COMMIT {A}\nCOMMIT {N}\n", {}},
      {"torn last line without its LF only", At::Text, kHeader + "COMMIT {A}\nCOMMIT {B}", {"{A}"},
       kHeader + "COMMIT {A}\nCOMMIT {N}\n", {}},
      {"torn header", At::Text, "Q-Velora transac", {}, kHeader + "COMMIT {N}\n", {}},
      {"torn record after the header", At::Text, kHeader + "DON", {}, kHeader + "COMMIT {N}\n", {}},
      // Text without a line feed that no append writes is no torn record.
      {"last line no append writes", At::Text, kHeader + "COMMIT {A}\nPREPARE {B}", {}, "",
       {"last line", "PREPARE {B}", "has no line feed"}},
      {"a file of something else", At::Text, "\x89PNG\r\n", {}, "", {"line 1"}},
      {"a file of something else without a line feed", At::Text, "GIF89a", {}, "", {"last line", "GIF89a"}},
      {"unknown version", At::Text, "Q-Velora transaction log 3\nCOMMIT {A}\n", {}, "",
       {"first line", "Q-Velora transaction log 3", "version"}},
      {"header without a version", At::Text, "Q-Velora transaction log\nCOMMIT {A}\n", {}, "",
       {"first line", "version"}},
      {"unknown verb", At::Text, kHeader + "COMMIT {A}\nPREPARE {B}\nCOMMIT {C}\n", {}, "",
       {"line 3", "PREPARE {B}", "no COMMIT, ABORT or DONE record"}},
      {"verb in lower case", At::Text, "commit {A}\n", {}, "", {"line 1", "commit {A}"}},
      {"verb without a transaction", At::Text, kHeader + "COMMIT\n", {}, "", {"line 2", "names no transaction"}},
      {"two spaces", At::Text, kHeader + "COMMIT  {A}\n", {}, "", {"line 2", "names no transaction"}},
      {"empty line", At::Text, kHeader + "COMMIT {A}\n\nCOMMIT {B}\n", {}, "", {"line 3"}},
      {"header after the first line", At::Text, "COMMIT {A}\n" + kHeader, {}, "",
       {"line 2", "Q-Velora transaction log 2"}},
      {"control characters shown as escapes", At::Text, kHeader + "\x1b[2J\n", {}, "", {"line 2", "\\x1b[2J"}},
      {"symbolic link to a log", At::LinkToText, kHeader + "COMMIT {A}\n", {}, "", {"no regular file"}},
      {"dangling symbolic link", At::DanglingLink, "", {}, "", {"no regular file"}},
      {"folder", At::Folder, "", {}, "", {"no regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(path_, ec);
    const fs::path target = dir_ / "elsewhere.txlog";
    fs::remove(target, ec);
    switch (c.at) {
      case At::Text: Write(c.text); break;
      case At::LinkToText:
        std::ofstream(target, std::ios::binary) << c.text;
        fs::create_symlink(target, path_);
        break;
      case At::DanglingLink: fs::create_symlink(target, path_); break;
      case At::Folder: fs::create_directory(path_); break;
      case At::Nothing: break;
    }
    const qv::DecisionLog log(*site_, path_);

    if (!c.refusal.empty()) {
      // Read or written, the log is refused with its name and what is wrong,
      // and nothing changes: no file appears behind a link, none is rewritten.
      const std::vector<std::pair<const char*, std::function<void()>>> uses = {
          {"pending", [&] { log.Pending(); }},
          {"is committed", [&] { log.IsCommitted("{A}"); }},
          {"record commit", [&] { log.RecordCommit("{N}"); }},
          {"record abort", [&] { log.RecordAbort("{N}"); }},
          {"record done", [&] { log.RecordDone("{A}"); }},
      };
      for (const auto& [use, act] : uses) {
        const std::optional<std::string> error = ErrorOf(act);
        ASSERT_TRUE(error) << use;
        EXPECT_NE(error->find("The transaction log \"" + path_ + "\" cannot be read: "), std::string::npos)
            << use << ": " << *error;
        for (const std::string& word : c.refusal) EXPECT_NE(error->find(word), std::string::npos) << use << ": " << *error;
      }
      if (c.at == At::Text) {
        EXPECT_EQ(FileText(path_), c.text);
      }
      if (c.at == At::LinkToText) {
        EXPECT_EQ(FileText(target), c.text);
      }
      EXPECT_EQ(fs::exists(target), c.at == At::LinkToText);
      continue;
    }

    EXPECT_EQ(log.Pending(), c.pending);
    for (const std::string& id : c.pending) EXPECT_TRUE(log.IsCommitted(id)) << id;
    EXPECT_FALSE(log.IsCommitted("{N}"));
    log.RecordCommit("{N}");
    EXPECT_EQ(FileText(path_), c.afterCommit);
    EXPECT_TRUE(log.IsCommitted("{N}"));
    std::vector<std::string> pending = c.pending;
    pending.push_back("{N}");
    EXPECT_EQ(log.Pending(), pending);
  }
}

// A decision is done once recovery or its run finished every participant; the
// log is emptied when no decision waits any more, and starts again with its
// header.
TEST_F(DecisionLogTest, DoneDecisionsEmptyTheLogWhichStartsAgainWithItsHeader) {
  const qv::DecisionLog log(*site_, path_);
  log.RecordCommit("{A}");
  log.RecordCommit("{B}");
  log.RecordAbort("{C}");
  log.RecordDone("{A}");
  EXPECT_EQ(FileText(path_), kHeader + "COMMIT {A}\nCOMMIT {B}\nABORT {C}\nDONE {A}\n");
  EXPECT_EQ(log.Pending(), std::vector<std::string>{"{B}"});
  log.RecordDone("{B}");
  EXPECT_EQ(FileText(path_), "");
  EXPECT_TRUE(log.Pending().empty());
  log.RecordCommit("{D}");
  EXPECT_EQ(FileText(path_), kHeader + "COMMIT {D}\n");

  // A log of version 1 that an earlier kit left goes on in its own form until
  // it is emptied.
  Write("COMMIT {E}\n");
  log.RecordDone("{X}");
  EXPECT_EQ(FileText(path_), "COMMIT {E}\nDONE {X}\n");
  log.RecordDone("{E}");
  EXPECT_EQ(FileText(path_), "");
}

}  // namespace
