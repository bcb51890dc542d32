// Site environments: two sites open in one process, each read through its own
// object; the identity that keys a site's run lock and decision log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "qv/db.h"
#include "qv/env.h"
#include "qv/error.h"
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
  qv::EnvScope scope(b);
  std::string seenInItsScope, seenAfterIt;
  std::thread([&] {
    {
      qv::EnvScope own(a);
      seenInItsScope = SiteName();
    }
    try {
      seenAfterIt = SiteName();  // the process default's, neither a nor b
    } catch (const qv::ComError&) {
      seenAfterIt = "(unreadable)";
    }
  }).join();
  EXPECT_EQ(SiteName(), "b");
  EXPECT_EQ(seenInItsScope, "a");
  EXPECT_NE(seenAfterIt, "a");
  EXPECT_NE(seenAfterIt, "b");
}

// A key opened below a root key belongs to the site it was opened in: every
// later call on its handle reads and writes that site, whatever scope the
// thread is in by then, and the handle outlives the scope.
TEST_F(TwoSites, AnOpenedKeyStaysInItsSite) {
  using namespace qv::reg;
  auto a = qv::Env::Open(Registry("a"));
  auto b = qv::Env::Open(Registry("b"));
  HKEY key = nullptr;
  {
    qv::EnvScope scope(a);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Site", 0, KEY_READ | KEY_SET_VALUE, &key), ERROR_SUCCESS);
  }
  qv::EnvScope scope(b);
  char buf[16] = {};
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "a");
  const std::string text = "through a";
  ASSERT_EQ(RegSetValueExA(key, "Written", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  HKEY below = nullptr;
  ASSERT_EQ(RegCreateKeyExA(key, "Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &below, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(below), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(GetString(*a, "HKLM\\SOFTWARE\\Site", "Written").value_or(""), "through a");
  EXPECT_TRUE(KeyExists(*a, "HKLM\\SOFTWARE\\Site\\Below"));
  EXPECT_FALSE(GetString(*b, "HKLM\\SOFTWARE\\Site", "Written"));
  EXPECT_FALSE(KeyExists(*b, "HKLM\\SOFTWARE\\Site\\Below"));
}

// A program started through a site's environment is told the site (its
// registry, its named decision log, its fixed clock) and the site's own
// settings; what the caller sets itself wins.
TEST_F(TwoSites, AProgramOfTheSiteIsToldItsSite) {
  qv::Env::Options o;
  o.registryPath = Registry("a");
  o.decisionLogPath = (dir_ / "decisions.txlog").string();
  o.now = qv::Date::fromParts(2001, 2, 3, 4, 5, 6);
  o.environment = {"QV_SITE_SETTING=from the site"};
  auto a = qv::Env::Open(o);
  auto plain = qv::Env::Open(Registry("b"));
  struct Case {
    const qv::Env* site;
    std::vector<std::string> given;  // the caller's own settings
    const char* variable;
    const char* expected;  // "(unset)" when the program does not have it
  } cases[] = {
      {a.get(), {}, "QVELORA_REGISTRY", nullptr},
      {a.get(), {}, "QVELORA_TXLOG", nullptr},
      {a.get(), {}, "QVELORA_NOW", "2001-02-03 04:05:06.000"},
      {a.get(), {}, "QV_SITE_SETTING", "from the site"},
      {a.get(), {"QVELORA_REGISTRY=/elsewhere/registry.reg"}, "QVELORA_REGISTRY", "/elsewhere/registry.reg"},
      {a.get(), {"QV_SITE_SETTING=the caller's"}, "QV_SITE_SETTING", "the caller's"},
      {plain.get(), {}, "QVELORA_TXLOG", "(unset)"},
      {plain.get(), {}, "QVELORA_NOW", "(unset)"},
  };
  const std::map<std::string, std::string> named = {{"QVELORA_REGISTRY", Registry("a")},
                                                    {"QVELORA_TXLOG", (dir_ / "decisions.txlog").string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + (c.given.empty() ? "" : " given " + c.given[0]));
    qv::process::Options options;
    options.environment = c.given;
    const std::string script = std::string("printf %s \"${") + c.variable + "-(unset)}\"";
    const qv::process::Result r = c.site->Spawn({"/bin/sh", "-c", script}, options);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, c.expected ? std::string(c.expected) : named.at(c.variable));
  }
  EXPECT_EQ(a->Variable("QV_SITE_SETTING").value_or(""), "from the site");
  EXPECT_FALSE(plain->Variable("QV_SITE_SETTING"));
}

TEST_F(TwoSites, EachSiteHasItsOwnClock) {
  qv::Env::Options o;
  o.registryPath = Registry("a");
  o.now = qv::Date::fromParts(2001, 2, 3, 4, 5, 6);
  auto a = qv::Env::Open(o);
  auto b = qv::Env::Open(Registry("b"));
  EXPECT_EQ(qv::db::DateText(a->Now()), "2001-02-03 04:05:06.000");
  EXPECT_GT(b->Now().serial, qv::Date::fromParts(2020, 1, 1).serial);
  // GETDATE() of a connection is its site's clock.
  std::ofstream(dir_ / "clock.db").flush();  // an empty file is an empty database
  const std::string database = "driver={SQL Server};server=sqlite;uid=;pwd=;database=" + (dir_ / "clock.db").string();
  for (const auto& [site, expected] : {std::pair{a, true}, std::pair{b, false}}) {
    qv::db::Connection c(site);
    c.Open(database);
    const std::string now = c.Query("SELECT GETDATE() AS NOW")->Value("NOW").toString();
    EXPECT_EQ(now == "2001-02-03 04:05:06", expected) << now;
    c.Close();
  }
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
