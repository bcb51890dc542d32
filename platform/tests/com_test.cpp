// Component registration with the qvregsvr tool, creation by ProgID and class id
// in a separate process, the catalog's effect on creation, and creation errors.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "qv/com.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "testcomponent.h"
#include "testenv.h"

namespace {

using qvtest::RunProgram;

// Each test gets its own TempRegistry, and every child process is started with registry_.site().
// The tests read back through qv::reg and qv::mts::catalog what those children wrote, so the tool,
// the helper and this process all work on that one registry.
class ComTest : public ::testing::Test {
 protected:
  qvtest::TempRegistry registry_;
  // Members initialize in declaration order, so registry_ exists before these paths are computed;
  // lib_ is the first test component library, which the tests expect to hold seven classes.
  const std::string lib_ = qvtest::ComponentLibrary();
  const std::string regsvr_ = qvtest::ToolPath("qvregsvr");
  const std::string helper_ = qvtest::ToolPath("qvcomhelper");

  // Runs qvcomhelper in a new process with how ("progid" or "clsid") and the name. As the tests
  // expect, it prints "name=<class> context=<kind>" after a creation and "error=<number>
  // description=<text>" after a failure, and it exits with 2 when the registry file is broken.
  qvtest::RunResult Create(const std::string& how, const std::string& name) {
    return RunProgram(*registry_.site(), {helper_, how, name});
  }
  // Registers lib_ through the tool and checks both the exit code and the success line that names
  // the library.
  void RegisterWithTool() {
    const auto r = RunProgram(*registry_.site(), {regsvr_, lib_});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_NE(r.output.find("DllRegisterServer in " + lib_ + " succeeded."), std::string::npos) << r.output;
  }
};

// Reads back each key and value the tool wrote: the ProgID with its description and CLSID, the
// class key with its InprocServer32 path and Apartment threading model, the ProgID back-link, and
// the type library's version 1.0 win32 path.
TEST_F(ComTest, ToolRegistersTheLibraryAsWindowsLaysItOut) {
  RegisterWithTool();
  const std::string root = std::string("HKCR\\CLSID\\") + qvtest::kClsidRoot;
  const std::string typeLib = std::string("HKCR\\TypeLib\\") + qvtest::kTypeLibId + "\\1.0";
  struct Case {
    std::string key, value, expected;
  } cases[] = {
      {"HKCR\\QvTest.Root", "", "QvTest root worker"},
      {"HKCR\\QvTest.Root\\CLSID", "", qvtest::kClsidRoot},
      {root, "", "QvTest root worker"},
      {root + "\\InprocServer32", "", lib_},
      {root + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {root + "\\ProgID", "", "QvTest.Root"},
      {typeLib, "", "QvTest 1.0 Type Library"},
      {typeLib + "\\0\\win32", "", lib_},
      {std::string("HKCR\\CLSID\\") + qvtest::kClsidHidden + "\\InprocServer32", "", lib_},
  };
  // value_or("<missing>") turns an absent key into a readable mismatch instead of an empty
  // optional, and the key and value name printed on failure tell which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(qv::reg::GetString(c.key, c.value).value_or("<missing>"), c.expected) << c.key << " " << c.value;
  // The Hidden class gets an InprocServer32 key but no ProgID key, so it can only be reached by
  // class id.
  EXPECT_FALSE(qv::reg::KeyExists(std::string("HKCR\\CLSID\\") + qvtest::kClsidHidden + "\\ProgID"));
}

// Each creation runs in a fresh helper process, so it succeeds only through what the tool left in
// the shared registry; the output says "context=none" because no class is installed in a package
// yet.
TEST_F(ComTest, AnotherProcessCreatesByProgIdAndByClassId) {
  RegisterWithTool();
  struct Case {
    std::string how, name, expected;
  } cases[] = {
      {"progid", "QvTest.Root", "name=Root context=none\n"},
      {"progid", "qvtest.child", "name=Child context=none\n"},  // ProgIDs ignore case
      {"clsid", qvtest::kClsidRoot, "name=Root context=none\n"},
      {"clsid", "{8d7e5c41-2b3a-4f19-a6d0-5e4c3b2a1f05}", "name=Hidden context=none\n"},  // any case
  };
  for (const auto& c : cases) {
    const auto r = Create(c.how, c.name);
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.output;
    EXPECT_EQ(r.output, c.expected) << c.name;
  }
}

// The steps build on each other. Plain registration gives no context. Installing into "Q-Velora"
// gives Root (Required) a transaction and the Supported classes a context without one. /list
// reports the package and each class's attribute. Uninstalling returns Root to no context while
// the package, now empty, remains.
TEST_F(ComTest, ClassRunsInATransactionOnlyWhileInstalledInAPackage) {
  RegisterWithTool();
  EXPECT_EQ(Create("progid", "QvTest.Root").output, "name=Root context=none\n");

  auto r = RunProgram(*registry_.site(), {regsvr_, "/package", "Q-Velora", lib_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The helper's context now follows each class's attribute in the catalog: Required gives
  // "transaction".
  EXPECT_EQ(Create("progid", "QvTest.Root").output, "name=Root context=transaction\n");
  // Supported, created by a client without context: a context, but no transaction.
  EXPECT_EQ(Create("progid", "QvTest.Child").output, "name=Child context=plain\n");
  EXPECT_EQ(Create("clsid", qvtest::kClsidPlain).output, "name=Plain context=plain\n");

  r = RunProgram(*registry_.site(), {regsvr_, "/list"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Package \"Q-Velora\""), std::string::npos) << r.output;
  // A /list line holds the class id, ProgID, attribute and library path, separated by two blanks.
  EXPECT_NE(r.output.find(std::string(qvtest::kClsidRoot) + "  QvTest.Root  Required  " + lib_), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("QvTest.Child  Supported"), std::string::npos) << r.output;

  // /s silences the tool even on success, so the output must be empty; /u with /package removes
  // the library's classes from that package.
  r = RunProgram(*registry_.site(), {regsvr_, "/s", "/package", "Q-Velora", "/u", lib_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "");  // silent
  EXPECT_EQ(Create("progid", "QvTest.Root").output, "name=Root context=none\n");
  EXPECT_TRUE(qv::mts::catalog::FindPackage("Q-Velora").has_value());  // the package stays
  EXPECT_TRUE(qv::mts::catalog::Components("Q-Velora").empty());
}

// There is no plain registration here. /package alone makes the classes creatable by ProgID and by
// class id, though HKCR has no ProgID key. Once the library is uninstalled from the package, the
// ProgID fails exactly like a name that was never registered.
TEST_F(ComTest, ClassInstalledInAPackageIsCreatableWithoutCOMRegistration) {
  auto r = RunProgram(*registry_.site(), {regsvr_, "/package", "Q-Velora", lib_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(qv::reg::KeyExists("HKCR\\QvTest.Root"));
  EXPECT_EQ(Create("progid", "QvTest.Root").output, "name=Root context=transaction\n");
  EXPECT_EQ(Create("clsid", qvtest::kClsidIsolated).output, "name=Isolated context=transaction\n");
  r = RunProgram(*registry_.site(), {regsvr_, "/package", "Q-Velora", "/u", lib_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Create("progid", "QvTest.Root").output, "error=800401F3 description=Invalid class string\n");
}

// /packageid installs into exactly that package, also when another package has
// the same name; an id the catalog does not have changes nothing.
TEST_F(ComTest, ToolInstallsIntoThePackageOfAnId) {
  // Two package keys with different ids but the same Name are written straight into the catalog's
  // registry area, so a choice by name could not tell them apart.
  const std::string first = "{0A0A0A0A-0000-0000-0000-000000000001}";
  const std::string second = "{0A0A0A0A-0000-0000-0000-000000000002}";
  qv::reg::SetString("HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\Packages\\" + first, "Name", "Q-Velora");
  qv::reg::SetString("HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\Packages\\" + second, "Name", "Q-Velora");
  // Installing by first must fill only that package; the second, with the same name, stays empty.
  auto r = RunProgram(*registry_.site(), {regsvr_, "/s", "/packageid", first, lib_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(qv::mts::catalog::ComponentsInPackage(first).empty());
  EXPECT_TRUE(qv::mts::catalog::ComponentsInPackage(second).empty());

  const std::string missing = "{0A0A0A0A-0000-0000-0000-000000000009}";
  // An id with no package key fails with exit code 1, names the id in the message and creates no
  // components under it.
  r = RunProgram(*registry_.site(), {regsvr_, "/s", "/packageid", missing, lib_});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find(missing), std::string::npos) << r.output;
  EXPECT_TRUE(qv::mts::catalog::ComponentsInPackage(missing).empty());
  // /packageid with no id, and /packageid together with /u, are both rejected with exit code 1.
  EXPECT_EQ(RunProgram(*registry_.site(), {regsvr_, "/packageid"}).exitCode, 1);
  EXPECT_EQ(RunProgram(*registry_.site(), {regsvr_, "/packageid", first, "/u", lib_}).exitCode, 1);
}

// After /u the ProgID, CLSID and TypeLib keys are all gone, and the two creation routes fail with
// different errors: by ProgID the name is unknown, and by class id the class is not registered.
TEST_F(ComTest, UnregisteringRemovesTheClasses) {
  RegisterWithTool();
  const auto r = RunProgram(*registry_.site(), {regsvr_, "/u", lib_});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("DllUnregisterServer in " + lib_ + " succeeded."), std::string::npos) << r.output;
  EXPECT_FALSE(qv::reg::KeyExists("HKCR\\QvTest.Root"));
  EXPECT_FALSE(qv::reg::KeyExists(std::string("HKCR\\CLSID\\") + qvtest::kClsidRoot));
  EXPECT_FALSE(qv::reg::KeyExists(std::string("HKCR\\TypeLib\\") + qvtest::kTypeLibId));
  EXPECT_EQ(Create("progid", "QvTest.Root").output, "error=800401F3 description=Invalid class string\n");
  EXPECT_EQ(Create("clsid", qvtest::kClsidRoot).output, "error=80040154 description=Class not registered\n");
}

// Each case runs the tool with bad arguments and expects exit code 1 and the given fragment in its
// output. missing is never created, while notALibrary exists but holds text, so the two load
// failures report differently.
TEST_F(ComTest, ToolReportsBadUse) {
  const std::string missing = (registry_.dir() / "libmissing.so").string();
  const std::string notALibrary = (registry_.dir() / "notes.so").string();
  std::ofstream(notALibrary) << "not a shared object\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{missing}, "The module \"" + missing + "\" failed to load."},
      {{notALibrary}, "Return code was: 0x8007007E"},
      {{"/u", missing}, "failed to load"},
      {{}, "no library given"},
      {{"/package"}, "/package needs a package name"},
      {{"/package", "Nowhere", "/u", lib_}, "no package named \"Nowhere\""},
      {{"/package", "Q-Velora", missing}, "cannot be loaded"},
      {{lib_, lib_}, "only one library"},
  };
  for (const auto& c : cases) {
    // The tool's path goes first, as the program to run, followed by the case's arguments.
    std::vector<std::string> args{regsvr_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = RunProgram(*registry_.site(), args);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // A failed install leaves no package behind.
  EXPECT_FALSE(qv::mts::catalog::FindPackage("Q-Velora").has_value());
}

// The library is registered in this process, and then two classes are written by hand:
// QvTest.Ghost, whose server path does not exist, and fake, whose server file is plain text. Every
// name in the table must throw ComError with the given number and a description containing the
// given text.
TEST_F(ComTest, CreationErrorsCarryThePlatformNumbers) {
  qv::com::RegisterLibrary(lib_);
  const std::string gone = "/nonexistent/libgone.so";
  const std::string ghost = "{0F0F0F0F-0000-4000-8000-000000000001}";
  qv::reg::SetString("HKCR\\QvTest.Ghost\\CLSID", "", ghost);
  // The chain runs from ProgID to class id to InprocServer32 and resolves fully, failing only when
  // gone is loaded; so the error is ModuleNotFound and names that path.
  qv::reg::SetString("HKCR\\CLSID\\" + ghost + "\\InprocServer32", "", gone);
  const std::string notALibrary = (registry_.dir() / "notes.so").string();
  std::ofstream(notALibrary) << "text\n";
  const std::string fake = "{0F0F0F0F-0000-4000-8000-000000000002}";
  qv::reg::SetString("HKCR\\CLSID\\" + fake + "\\InprocServer32", "", notALibrary);

  // An empty name and a name made of dots and a backslash both count as unknown ProgIDs, not as
  // paths to other keys. A well-formed but unregistered class id and a malformed one both give
  // ClassNotRegistered.
  struct Case {
    std::string name;
    int32_t number;
    std::string description;  // contained in the description
  } cases[] = {
      {"No.Such.Class", qv::err::UnknownProgId, "Invalid class string"},
      {"", qv::err::UnknownProgId, "Invalid class string"},
      {"..\\CLSID", qv::err::UnknownProgId, "Invalid class string"},
      {"{0F0F0F0F-0000-4000-8000-00000000FFFF}", qv::err::ClassNotRegistered, "Class not registered"},
      {"{not a guid}", qv::err::ClassNotRegistered, "Class not registered"},
      {"QvTest.Ghost", qv::err::ModuleNotFound, gone},
      {ghost, qv::err::ModuleNotFound, "cannot be loaded"},
      {fake, qv::err::ModuleNotFound, notALibrary},
      {qvtest::kProgIdBroken, qvtest::kBrokenNumber, "The test factory refuses"},
      {qvtest::kProgIdRuntime, qv::err::InvalidArgument, "Invalid procedure call or argument"},
  };
  // ADD_FAILURE does not stop the loop, so every case is still checked after one is created by
  // mistake.
  for (const auto& c : cases) {
    try {
      qv::com::CreateObject(c.name);
      ADD_FAILURE() << c.name << " was created";
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), c.number) << c.name << ": " << e.description();
      EXPECT_NE(e.description().find(c.description), std::string::npos) << c.name << ": " << e.description();
    }
  }
  // The same failure by class id.
  try {
    qv::com::CreateObjectByClsid(ghost);
    ADD_FAILURE() << "created";
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), qv::err::ModuleNotFound);
  }
}

// With a registry file that does not parse, the helper exits with 2 and the tool with 1, and both
// name the file. Neither rewrites it: its bytes are compared afterwards.
TEST_F(ComTest, BrokenRegistryFileGivesAClearErrorAndStaysAsItWas) {
  const std::string broken = "not a registry\n[HKEY_CLASSES_ROOT\\QvTest.Root\n";
  std::ofstream(registry_.file()) << broken;
  const auto created = Create("progid", "QvTest.Root");
  EXPECT_EQ(created.exitCode, 2) << created.output;
  EXPECT_NE(created.output.find(registry_.file()), std::string::npos) << created.output;
  const auto registered = RunProgram(*registry_.site(), {regsvr_, lib_});
  EXPECT_EQ(registered.exitCode, 1) << registered.output;
  EXPECT_NE(registered.output.find(registry_.file()), std::string::npos) << registered.output;
  std::ifstream in(registry_.file());
  // istreambuf_iterator reads every byte, newlines included, so any rewrite of the file would
  // show.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

// QueryInterface returns the requested interface of a created object or throws ComError with
// NoInterface. Unrelated is declared only inside this test, so no class of the library can
// implement it.
TEST_F(ComTest, InterfacesAndLoadedModules) {
  qv::com::RegisterLibrary(lib_);
  auto obj = qv::com::CreateObject(qvtest::kProgIdRoot);
  EXPECT_EQ(qv::com::QueryInterface<qvtest::IWorker>(obj)->Name(), "Root");
  struct Unrelated : virtual qv::Object {
    virtual void f() = 0;
  };
  try {
    qv::com::QueryInterface<Unrelated>(obj);
    ADD_FAILURE();
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), qv::err::NoInterface);
  }
  // One load per process: the module table is the same object each time.
  EXPECT_EQ(&qv::com::LoadModule(lib_), &qv::com::LoadModule(lib_));
  EXPECT_EQ(qv::com::LoadModule(lib_).classCount, 7u);
  EXPECT_EQ(qv::com::LibraryPathOf(qv::com::LoadModule(lib_).classes), lib_);
}

// Each library registers its own path and module table, whichever library of the
// process was loaded first and exports the same function names.
TEST_F(ComTest, TwoLibrariesInOneProcessRegisterTheirOwnClasses) {
  // ComponentLibrary with a name gives the second test library, which holds one class, against
  // seven in lib_.
  const std::string second = qvtest::ComponentLibrary("qvtestcomponent2");
  qv::com::RegisterLibrary(lib_);
  qv::com::RegisterLibrary(second);
  const std::string typeLibs = "HKCR\\TypeLib\\";
  struct Case {
    std::string key, expected;
  } cases[] = {
      {std::string("HKCR\\CLSID\\") + qvtest::kClsidRoot + "\\InprocServer32", lib_},
      {std::string("HKCR\\CLSID\\") + qvtest::kClsidSecond + "\\InprocServer32", second},
      {typeLibs + qvtest::kTypeLibId + "\\1.0\\0\\win32", lib_},
      {typeLibs + qvtest::kTypeLibIdSecond + "\\1.0\\0\\win32", second},
      {std::string("HKCR\\") + qvtest::kProgIdSecond + "\\CLSID", qvtest::kClsidSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::reg::GetString(c.key, "").value_or("<missing>"), c.expected) << c.key;
  // Creation of the second library's class, by ProgID and by class id, must reach that library's
  // own factory, which reports "Second".
  EXPECT_EQ(qv::com::QueryInterface<qvtest::IWorker>(qv::com::CreateObject(qvtest::kProgIdRoot))->Name(), "Root");
  EXPECT_EQ(qv::com::QueryInterface<qvtest::IWorker>(qv::com::CreateObject(qvtest::kProgIdSecond))->Name(), "Second");
  EXPECT_EQ(qv::com::QueryInterface<qvtest::IWorker>(qv::com::CreateObjectByClsid(qvtest::kClsidSecond))->Name(),
            "Second");
  EXPECT_EQ(qv::com::LoadModule(second).classCount, 1u);
  EXPECT_EQ(qv::com::LoadModule(lib_).classCount, 7u);

  // Unregistering the second library removes its classes only.
  qv::com::UnregisterLibrary(second);
  EXPECT_FALSE(qv::reg::KeyExists(std::string("HKCR\\CLSID\\") + qvtest::kClsidSecond));
  EXPECT_TRUE(qv::reg::KeyExists(std::string("HKCR\\CLSID\\") + qvtest::kClsidRoot));
}

// AttributeName and AttributeFromName round-trip every attribute. Lookup ignores case, and an
// unknown name gives None instead of an error.
TEST(ComAttributes, NamesRoundTrip) {
  using A = qv::com::TransactionAttribute;
  for (A a : {A::None, A::NotSupported, A::Supported, A::Required, A::RequiresNew})
    EXPECT_EQ(qv::com::AttributeFromName(qv::com::AttributeName(a)), a);
  EXPECT_EQ(qv::com::AttributeFromName("required"), A::Required);
  EXPECT_EQ(qv::com::AttributeFromName("whatever"), A::None);
  const std::string g = qv::com::NewGuid();
  // The GUID has 38 characters: braces around the 36-character form. Index 15 is the first digit
  // of the third group (brace at 0, eight digits, dash at 9, four digits, dash at 14), which holds
  // the version.
  EXPECT_EQ(g.size(), 38u);
  EXPECT_EQ(g[15], '4');  // version 4
  EXPECT_NE(g, qv::com::NewGuid());
}

}  // namespace
