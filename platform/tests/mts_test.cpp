// The transaction server: contexts by transaction attribute, the current context
// of nested calls, votes and their outcome, two-phase commit with the decision
// log, and the catalog in the registry. A small resource manager records what
// the transaction asks of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <type_traits>

#include "qv/asp.h"
#include "qv/com.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qv/text.h"
#include "testcomponent.h"
#include "testenv.h"

namespace {

using qv::mts::GetObjectContext;
using qv::mts::ObjectContext;
using qv::mts::Transaction;
using qvtest::IWorker;

using Journal = std::vector<std::string>;

// OnePhase / OnePhaseCommit: a resource without a prepared state (as SQLite),
// whose commit succeeds / fails.
enum class Fail { Nothing, Prepare, CommitPrepared, Commit, OnePhase, OnePhaseCommit };

// Records every request of the transaction as "<name>:<request>"; commitPrepared
// also notes whether the commit decision was in the log at that moment.
class RecordingResource : public qv::mts::Resource {
 public:
  RecordingResource(const qv::Env& site, std::string name, Journal& journal, Fail fail)
      : site_(site), name_(std::move(name)), journal_(journal), fail_(fail) {}
  bool canPrepare() const override { return fail_ != Fail::OnePhase && fail_ != Fail::OnePhaseCommit; }
  void prepare(const std::string&) override {
    journal_.push_back(name_ + ":prepare");
    if (fail_ == Fail::Prepare) throw qv::ComError(qv::err::Fail, name_, "cannot prepare");
  }
  void commitPrepared(const std::string& txId) override {
    journal_.push_back(name_ + ":commitPrepared" +
                       (qv::mts::decision_log::IsCommitted(site_, txId) ? "(logged)" : "(not logged)"));
    if (fail_ == Fail::CommitPrepared) throw qv::ComError(qv::err::Fail, name_, "connection lost");
    if (fail_ == Fail::OnePhaseCommit) throw qv::ComError(qv::err::Fail, name_, "database is locked");
  }
  void commitOnePhase() override {
    journal_.push_back(name_ + ":commit");
    if (fail_ == Fail::Commit) throw qv::ComError(qv::err::Fail, name_, "cannot commit");
  }
  void rollback() noexcept override { journal_.push_back(name_ + ":rollback"); }

 private:
  const qv::Env& site_;
  std::string name_;
  Journal& journal_;
  Fail fail_;
};

class MtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::com::RegisterLibrary(lib_);
    qv::mts::catalog::InstallLibrary("Q-Velora", lib_);
    // One class of the library stays outside every package.
    qv::mts::catalog::RemoveComponent(qvtest::kClsidHidden);
  }

  static std::shared_ptr<IWorker> Create(const std::string& name) {
    return qv::com::QueryInterface<IWorker>(qv::com::CreateObject(name));
  }
  static std::shared_ptr<IWorker> CreateHere(const std::string& name) {
    return qv::com::QueryInterface<IWorker>(GetObjectContext()->CreateInstance(name));
  }
  // Enlists a recording session in the current context's transaction.
  void Enlist(const std::string& name, Fail fail = Fail::Nothing) {
    GetObjectContext()->transaction()->enlist(
        name, [&] { return std::make_shared<RecordingResource>(*registry_.site(), name, journal_, fail); });
  }

  qvtest::TempRegistry registry_;
  const std::string lib_ = qvtest::ComponentLibrary();
  Journal journal_;
};

TEST_F(MtsTest, AttributesDecideTheTransactionOfANewObject) {
  using A = qv::com::TransactionAttribute;
  enum class Tx { None, Creators, OwnRoot };
  struct Case {
    const char* progId;
    bool byContext;  // created through the root's context, else plainly
    A attribute;
    Tx expected;
  } cases[] = {
      {qvtest::kProgIdRoot, false, A::Required, Tx::OwnRoot},
      {qvtest::kProgIdRoot, true, A::Required, Tx::Creators},
      {qvtest::kProgIdIsolated, true, A::RequiresNew, Tx::OwnRoot},
      {qvtest::kProgIdChild, true, A::Supported, Tx::Creators},
      {qvtest::kProgIdChild, false, A::Supported, Tx::None},
      {qvtest::kProgIdPlain, true, A::None, Tx::None},
  };
  auto root = Create(qvtest::kProgIdRoot);
  for (const auto& c : cases) {
    std::shared_ptr<IWorker> obj;
    root->Run([&] { obj = c.byContext ? CreateHere(c.progId) : Create(c.progId); });
    auto ctx = obj->Context();
    ASSERT_TRUE(ctx) << c.progId;
    EXPECT_EQ(ctx->attribute(), c.attribute) << c.progId;
    EXPECT_EQ(ctx->IsInTransaction(), c.expected != Tx::None) << c.progId;
    EXPECT_EQ(ctx->isRoot(), c.expected == Tx::OwnRoot) << c.progId;
    if (c.expected == Tx::Creators) {
      EXPECT_EQ(ctx->transaction(), root->Context()->transaction()) << c.progId;
    }
    if (c.expected == Tx::OwnRoot) {
      EXPECT_NE(ctx->transaction(), root->Context()->transaction()) << c.progId;
    }
  }
}

TEST_F(MtsTest, NestedCallsSeeTheirOwnContextAndRestoreTheOuterOne) {
  auto root = Create(qvtest::kProgIdRoot);
  auto unconfigured = qv::com::QueryInterface<IWorker>(qv::com::CreateObjectByClsid(qvtest::kClsidHidden));
  EXPECT_EQ(unconfigured->Context(), nullptr);
  EXPECT_EQ(GetObjectContext(), nullptr);

  std::vector<std::shared_ptr<ObjectContext>> seen;
  root->Run([&] {
    seen.push_back(GetObjectContext());
    auto child = CreateHere(qvtest::kProgIdChild);
    child->Run([&] {
      seen.push_back(GetObjectContext());
      unconfigured->Run([&] { seen.push_back(GetObjectContext()); });
      seen.push_back(GetObjectContext());
    });
    seen.push_back(GetObjectContext());
    try {
      child->Run([] { throw std::runtime_error("fails inside"); });
    } catch (const std::runtime_error&) {
    }
    seen.push_back(GetObjectContext());
    seen.push_back(child->Context());
  });
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], root->Context());
  EXPECT_EQ(seen[1], seen[6]);  // the child's own
  EXPECT_EQ(seen[2], nullptr);  // an object in no package runs without context
  EXPECT_EQ(seen[3], seen[6]);
  EXPECT_EQ(seen[4], root->Context());
  EXPECT_EQ(seen[5], root->Context());  // restored after an error, too
  EXPECT_EQ(GetObjectContext(), nullptr);
}

TEST_F(MtsTest, VotesDecideTheOutcomeWhenTheRootsCallEnds) {
  enum class Vote { None, Complete, Abort };
  struct Case {
    const char* name;
    Vote child, root;
    Fail fail;
    bool rootThrows;
    Journal expected;
    int32_t error;  // 0: the call returns normally
  } cases[] = {
      {"root commits", Vote::None, Vote::Complete, Fail::Nothing, false, {"A:commit"}, 0},
      {"child content, root commits", Vote::Complete, Vote::Complete, Fail::Nothing, false, {"A:commit"}, 0},
      {"root aborts", Vote::Complete, Vote::Abort, Fail::Nothing, false, {"A:rollback"}, 0},
      {"doomed by the child", Vote::Abort, Vote::Complete, Fail::Nothing, false, {"A:rollback"},
       qv::mts::kContextAborted},
      {"resource refuses to commit", Vote::None, Vote::Complete, Fail::Commit, false, {"A:commit", "A:rollback"},
       qv::mts::kContextAborted},
      {"root aborts and raises", Vote::None, Vote::Abort, Fail::Nothing, true, {"A:rollback"}, 7},
      {"doomed, root raises after voting commit", Vote::Abort, Vote::Complete, Fail::Nothing, true,
       {"A:rollback"}, 7},
  };
  for (const auto& c : cases) {
    journal_.clear();
    auto root = Create(qvtest::kProgIdRoot);
    int32_t error = 0;
    try {
      root->Run([&] {
        auto child = CreateHere(qvtest::kProgIdChild);
        child->Run([&] {
          Enlist("A", c.fail);
          if (c.child == Vote::Complete) GetObjectContext()->SetComplete();
          if (c.child == Vote::Abort) GetObjectContext()->SetAbort();
        });
        EXPECT_TRUE(journal_.empty()) << c.name << ": nothing resolves before the root's call ends";
        if (c.root == Vote::Complete) GetObjectContext()->SetComplete();
        if (c.root == Vote::Abort) GetObjectContext()->SetAbort();
        if (c.rootThrows) throw qv::ComError(7, "test", "raised by the root");
      });
    } catch (const qv::ComError& e) {
      error = e.number();
      if (error == qv::mts::kContextAborted) {
        // A failed commit says why; a doomed transaction has no more to say.
        EXPECT_EQ(e.description(), std::string("The root transaction wanted to commit, but transaction aborted") +
                                       (c.fail == Fail::Commit ? ": cannot commit" : ""));
      }
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(journal_, c.expected) << c.name;
    const auto state = root->Context()->transaction()->state();
    EXPECT_EQ(state, c.expected == Journal{"A:commit"} ? Transaction::State::Committed : Transaction::State::Aborted)
        << c.name;
  }
}

TEST_F(MtsTest, RootReleasedWithoutAVoteRollsBack) {
  auto root = Create(qvtest::kProgIdRoot);
  root->Run([&] {
    Enlist("A");
    // A vote of a sub-object does not end the root's transaction.
    auto child = CreateHere(qvtest::kProgIdChild);
    child->Run([] { GetObjectContext()->SetComplete(); });
  });
  root->Run([&] { Enlist("A"); });  // the same session again: still open
  EXPECT_TRUE(journal_.empty());
  auto tx = root->Context()->transaction();
  root.reset();
  EXPECT_EQ(journal_, Journal{"A:rollback"});
  EXPECT_EQ(tx->state(), Transaction::State::Aborted);
}

TEST_F(MtsTest, RootsNextCallStartsANewTransaction) {
  auto root = Create(qvtest::kProgIdRoot);
  std::string first, second;
  root->Run([&] {
    first = GetObjectContext()->transaction()->id();
    Enlist("A");
    GetObjectContext()->SetComplete();
  });
  auto firstTx = root->Context()->transaction();
  root->Run([&] {
    second = GetObjectContext()->transaction()->id();
    Enlist("B");
    GetObjectContext()->SetAbort();
  });
  EXPECT_NE(first, second);
  EXPECT_EQ(firstTx->state(), Transaction::State::Committed);
  EXPECT_EQ(journal_, (Journal{"A:commit", "B:rollback"}));
}

// The end of the root's call is a statement of its own: the transaction
// resolves in MethodScope::End, and a commit that fails raises from there with
// the same error as every caller reports; the scope going afterwards adds
// nothing.
TEST_F(MtsTest, TheEndOfTheRootsCallResolvesInOrdinaryCode) {
  enum class Vote { None, Complete, Abort };
  struct Case {
    const char* name;
    Vote vote;
    Fail fail;
    Journal expected;  // at End; nothing changes when the scope goes
    int32_t error;     // raised by End
    std::string description;
  } cases[] = {
      {"commits", Vote::Complete, Fail::Nothing, {"A:commit"}, 0, ""},
      {"the resource refuses the commit", Vote::Complete, Fail::Commit, {"A:commit", "A:rollback"},
       qv::mts::kContextAborted, "The root transaction wanted to commit, but transaction aborted: cannot commit"},
      {"aborts", Vote::Abort, Fail::Commit, {"A:rollback"}, 0, ""},
      {"no vote: still open", Vote::None, Fail::Nothing, {}, 0, ""},
  };
  for (const auto& c : cases) {
    journal_.clear();
    auto root = std::dynamic_pointer_cast<qv::mts::ConfiguredObject>(qv::com::CreateObject(qvtest::kProgIdRoot));
    ASSERT_TRUE(root);
    int32_t error = 0;
    std::string description;
    {
      qv::mts::MethodScope scope(*root);
      EXPECT_EQ(GetObjectContext(), root->objectContext()) << c.name;
      Enlist("A", c.fail);
      if (c.vote == Vote::Complete) GetObjectContext()->SetComplete();
      if (c.vote == Vote::Abort) GetObjectContext()->SetAbort();
      EXPECT_TRUE(journal_.empty()) << c.name;
      try {
        scope.End();
      } catch (const qv::ComError& e) {
        error = e.number();
        description = e.description();
      }
      EXPECT_EQ(GetObjectContext(), nullptr) << c.name << ": the outer context is current again";
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_EQ(description, c.description) << c.name;
      EXPECT_EQ(journal_, c.expected) << c.name;
      scope.End();  // a second End is no second end of the call
    }
    EXPECT_EQ(journal_, c.expected) << c.name;
    // The root's next call works in a new transaction (in the same one while it is open).
    const auto before = root->objectContext()->transaction();
    qv::mts::Call(*root, [] {});
    EXPECT_EQ(root->objectContext()->transaction() == before, c.vote == Vote::None) << c.name;
  }
}

// An error that unwinds a call leaves it with the call rolled back: the scope's
// end raises nothing, and the caller sees the error of the body; a commit is
// not tried, whatever the root voted.
TEST_F(MtsTest, AnErrorLeavingTheCallRollsBackAndTheScopeRaisesNothing) {
  static_assert(std::is_nothrow_destructible_v<qv::mts::MethodScope>);
  enum class Vote { None, Complete, Abort };
  struct Case {
    const char* name;
    Vote vote;
    bool fromChild;  // the error unwinds the child's call, too
    Journal expected;
    Transaction::State state;
  } cases[] = {
      {"voted commit", Vote::Complete, false, {"A:rollback"}, Transaction::State::Aborted},
      {"voted commit, error from a child", Vote::Complete, true, {"A:rollback"}, Transaction::State::Aborted},
      {"voted abort", Vote::Abort, false, {"A:rollback"}, Transaction::State::Aborted},
      // Without a vote the transaction stays open for the root's next call (or
      // its release).
      {"no vote", Vote::None, true, {}, Transaction::State::Active},
  };
  for (const auto& c : cases) {
    journal_.clear();
    auto root = Create(qvtest::kProgIdRoot);
    int32_t error = 0;
    std::string description;
    try {
      root->Run([&] {
        // A resource that would refuse to commit: trying would replace the body's error.
        Enlist("A", Fail::Commit);
        if (c.vote == Vote::Complete) GetObjectContext()->SetComplete();
        if (c.vote == Vote::Abort) GetObjectContext()->SetAbort();
        if (c.fromChild)
          CreateHere(qvtest::kProgIdChild)->Run([] { throw qv::ComError(7, "test", "raised by the child"); });
        throw qv::ComError(7, "test", "raised by the root");
      });
    } catch (const qv::ComError& e) {
      error = e.number();
      description = e.description();
    }
    EXPECT_EQ(error, 7) << c.name;
    EXPECT_EQ(description, c.fromChild ? "raised by the child" : "raised by the root") << c.name;
    EXPECT_EQ(journal_, c.expected) << c.name;
    EXPECT_EQ(root->Context()->transaction()->state(), c.state) << c.name;
    EXPECT_EQ(GetObjectContext(), nullptr) << c.name;
  }
}

TEST_F(MtsTest, SeveralParticipantsCommitInTwoPhases) {
  struct Case {
    const char* name;
    Fail failA, failB;
    Journal expected;
    int32_t error;
    bool decisionKept;  // the commit decision stays in the log for recovery
  } cases[] = {
      {"both commit",
       Fail::Nothing,
       Fail::Nothing,
       {"A:prepare", "B:prepare", "A:commitPrepared(logged)", "B:commitPrepared(logged)"},
       0,
       false},
      {"second cannot prepare",
       Fail::Nothing,
       Fail::Prepare,
       {"A:prepare", "B:prepare", "A:rollback", "B:rollback"},
       qv::mts::kContextAborted,
       false},
      // The last resource's own commit is the decision: nothing goes into the
      // log file before it (the resource records the id itself).
      {"one without a prepared state commits before the prepared ones",
       Fail::Nothing,
       Fail::OnePhase,
       {"A:prepare", "B:prepare", "B:commitPrepared(not logged)", "A:commitPrepared(not logged)"},
       0,
       false},
      {"one without a prepared state cannot commit",
       Fail::Nothing,
       Fail::OnePhaseCommit,
       {"A:prepare", "B:prepare", "B:commitPrepared(not logged)", "A:rollback", "B:rollback"},
       qv::mts::kContextAborted,
       false},
      {"first unreachable after the decision",
       Fail::CommitPrepared,
       Fail::Nothing,
       {"A:prepare", "B:prepare", "A:commitPrepared(logged)", "B:commitPrepared(logged)"},
       qv::mts::kInDoubt,
       true},
  };
  for (const auto& c : cases) {
    journal_.clear();
    auto root = Create(qvtest::kProgIdRoot);
    std::string txId, description;
    int32_t error = 0;
    try {
      root->Run([&] {
        txId = GetObjectContext()->transaction()->id();
        Enlist("A", c.failA);
        Enlist("B", c.failB);
        GetObjectContext()->SetComplete();
      });
    } catch (const qv::ComError& e) {
      error = e.number();
      description = e.description();
    }
    EXPECT_EQ(error, c.error) << c.name;
    if (error == qv::mts::kContextAborted) {  // the failing session's own words
      EXPECT_NE(description.find(c.failB == Fail::Prepare ? ": cannot prepare" : ": database is locked"),
                std::string::npos)
          << c.name << ": " << description;
    }
    EXPECT_EQ(journal_, c.expected) << c.name;
    EXPECT_EQ(qv::mts::decision_log::IsCommitted(*registry_.site(), txId), c.decisionKept) << c.name;
  }
  EXPECT_EQ(qv::mts::decision_log::Path(*registry_.site()), registry_.file() + ".txlog");
}

TEST_F(MtsTest, DecisionLogAnswersRecovery) {
  namespace log = qv::mts::decision_log;
  const qv::Env& site = *registry_.site();
  EXPECT_FALSE(log::IsCommitted(site, "{A}"));  // no log yet
  log::RecordCommit(site, "{A}");
  log::RecordCommit(site, "{B}");
  log::RecordDone(site, "{A}");
  EXPECT_TRUE(log::IsCommitted(site, "{B}"));  // still waiting for its resources
  EXPECT_FALSE(log::IsCommitted(site, "{C}"));
  log::RecordDone(site, "{B}");
  EXPECT_FALSE(log::IsCommitted(site, "{B}"));  // nothing left to recover: the log starts afresh
}

TEST_F(MtsTest, ContextItems) {
  auto root = Create(qvtest::kProgIdRoot);
  auto ctx = root->Context();
  auto item = std::make_shared<qv::Object>();
  EXPECT_EQ(ctx->Item("Request"), nullptr);
  ctx->SetItem("Request", item);
  EXPECT_EQ(ctx->Item("request"), item);
}

// A page host gives the page's request and application to the components the
// page creates, and to those that they create through their own context.
TEST_F(MtsTest, PageHostHandsItsRequestAndApplicationToThePagesComponents) {
  auto request = std::make_shared<qv::asp::Request>();
  request->SetServerVariable("INSTANCE_ID", "3");
  auto application = std::make_shared<qv::asp::Application>();
  application->SetValue("LDAPServerName", "LDAP://dir:389");
  EXPECT_EQ(qv::mts::GetObjectContext(), nullptr);
  {
    qv::mts::PageScope page({{"Request", request}, {"Application", application}});
    EXPECT_EQ(qv::mts::GetObjectContext(), page.context());
    auto component = qv::com::QueryInterface<IWorker>(page.context()->CreateInstance(qvtest::kProgIdChild));
    std::shared_ptr<IWorker> created;
    component->Run([&] {
      auto ctx = qv::mts::GetObjectContext();
      ASSERT_TRUE(ctx);
      auto seen = std::dynamic_pointer_cast<qv::asp::IRequest>(ctx->Item("request"));
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->ServerVariables("instance_id").toString(), "3");
      EXPECT_TRUE(seen->ServerVariables("HTTP_HOST").isEmpty());
      created = CreateHere(qvtest::kProgIdChild);
    });
    auto further = std::dynamic_pointer_cast<qv::asp::IApplication>(created->Context()->Item("Application"));
    ASSERT_TRUE(further);
    EXPECT_EQ(further->Value("LDAPSERVERNAME").toString(), "LDAP://dir:389");
    // Created plainly, outside the page's context, a component sees none of it.
    EXPECT_EQ(Create(qvtest::kProgIdChild)->Context()->Item("Request"), nullptr);
  }
  EXPECT_EQ(qv::mts::GetObjectContext(), nullptr);
}

TEST_F(MtsTest, CatalogKeepsPackagesAndComponentsInTheRegistry) {
  namespace catalog = qv::mts::catalog;
  const auto pkg = catalog::FindPackage("Q-Velora");
  ASSERT_TRUE(pkg);
  const std::string base = "HKLM\\SOFTWARE\\Microsoft\\Transaction Server\\";
  EXPECT_EQ(qv::reg::GetString(base + "Packages\\" + pkg->id, "Name"), "Q-Velora");
  const std::string comp = base + "Components\\" + qvtest::kClsidRoot;
  EXPECT_EQ(qv::reg::GetString(comp, "Package"), pkg->id);
  EXPECT_EQ(qv::reg::GetString(comp, "DLL"), lib_);
  EXPECT_EQ(qv::reg::GetString(comp, "ProgID"), "QvTest.Root");
  EXPECT_EQ(qv::reg::GetString(comp, "Transaction"), "Required");
  EXPECT_EQ(catalog::Components("Q-Velora").size(), 6u);  // seven classes, one removed
  EXPECT_EQ(catalog::FindComponent(qvtest::kClsidChild)->transaction, qv::com::TransactionAttribute::Supported);
  EXPECT_FALSE(catalog::FindComponent(qvtest::kClsidHidden));

  // Installing again into the same package keeps one package.
  catalog::InstallLibrary("Q-Velora", lib_);
  EXPECT_EQ(catalog::Packages().size(), 1u);
  EXPECT_EQ(catalog::EnsurePackage("Q-Velora").id, pkg->id);

  // Removal compares library paths without regard to case.
  catalog::RemoveLibrary(qv::text::AsciiUpper(lib_));
  EXPECT_TRUE(catalog::Components("Q-Velora").empty());
  EXPECT_FALSE(catalog::FindComponent(qvtest::kClsidRoot));

  catalog::InstallLibrary("Q-Velora", lib_);
  catalog::DeletePackage("Q-Velora");
  EXPECT_TRUE(catalog::Packages().empty());
  EXPECT_FALSE(catalog::FindComponent(qvtest::kClsidRoot));
  EXPECT_THROW(catalog::DeletePackage("Q-Velora"), qv::ComError);
  // Once out of every package, the class runs unconfigured.
  EXPECT_EQ(Create(qvtest::kProgIdRoot)->Context(), nullptr);
}

}  // namespace
