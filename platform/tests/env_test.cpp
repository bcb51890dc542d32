// Site environments: two sites open in one process, each read through its own
// object; the identity that keys a site's run lock and decision log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qv/db.h"
#include "qv/env.h"
#include "qv/registry.h"

namespace fs = std::filesystem;

namespace {

class TwoSites : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-envtest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"a", "b"}) {
      fs::create_directories(dir_ / name);
      std::ofstream(dir_ / name / "registry.reg")
          << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Site]\r\n\"Name\"=\""
          << name << "\"\r\n\r\n";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Registry(const char* site) const { return (dir_ / site / "registry.reg").string(); }

  fs::path dir_;
};

std::string SiteName() { return qv::reg::GetString("HKLM\\SOFTWARE\\Site", "Name").value_or("(none)"); }

TEST_F(TwoSites, EachEnvironmentReadsAndWritesItsOwnSite) {
  auto a = qv::Env::Open(Registry("a"));
  auto b = qv::Env::Open(Registry("b"));
  {
    qv::EnvScope scope(a);
    EXPECT_EQ(SiteName(), "a");
    {
      qv::EnvScope inner(b);
      EXPECT_EQ(SiteName(), "b");
      qv::reg::SetString("HKLM\\SOFTWARE\\Site", "Written", "in b");
    }
    EXPECT_EQ(SiteName(), "a");  // the outer scope is back
    EXPECT_FALSE(qv::reg::GetString("HKLM\\SOFTWARE\\Site", "Written"));
  }
  qv::EnvScope scope(b);
  EXPECT_EQ(qv::reg::GetString("HKLM\\SOFTWARE\\Site", "Written").value_or(""), "in b");
}

TEST_F(TwoSites, AScopeBelongsToItsThreadAndTheDefaultToTheProcess) {
  auto a = qv::Env::Open(Registry("a"));
  auto b = qv::Env::Open(Registry("b"));
  qv::Env::SetDefault(a);
  qv::EnvScope scope(b);
  std::string seenByOtherThread;
  std::thread([&] { seenByOtherThread = SiteName(); }).join();
  EXPECT_EQ(SiteName(), "b");
  EXPECT_EQ(seenByOtherThread, "a");
  qv::Env::SetDefault(nullptr);
}

TEST_F(TwoSites, EachSiteHasItsOwnClock) {
  qv::Env::Options o;
  o.registryPath = Registry("a");
  o.now = qv::Date::fromParts(2001, 2, 3, 4, 5, 6);
  auto a = qv::Env::Open(o);
  auto b = qv::Env::Open(Registry("b"));
  EXPECT_EQ(qv::db::DateText(a->Now()), "2001-02-03 04:05:06.000");
  EXPECT_GT(b->Now().serial, qv::Date::fromParts(2020, 1, 1).serial);
  qv::EnvScope scope(a);
  EXPECT_EQ(qv::db::DateText(qv::db::Now()), "2001-02-03 04:05:06.000");
}

TEST_F(TwoSites, ALinkOrARelativePathIsTheSameSite) {
  const std::string real = Registry("a");
  const std::string link = (dir_ / "link.reg").string();
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_ / "b");
  auto relative = qv::Env::Open("../a/registry.reg");
  fs::current_path(cwd);
  auto direct = qv::Env::Open(real);
  auto linked = qv::Env::Open(link);
  for (const auto& env : {linked, relative}) {
    EXPECT_EQ(env->identity(), direct->identity());
    EXPECT_EQ(env->runLock().path(), direct->runLock().path());
    EXPECT_EQ(env->decisionLog().path(), direct->decisionLog().path());
    EXPECT_EQ(env->siteFolder(), (dir_ / "a").string());
  }
  EXPECT_EQ(linked->registryPath(), link);  // as given
}

}  // namespace
