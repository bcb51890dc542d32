// Connection: opens a session for a connection string, enlisted in the
// transaction of the current object context when there is one.
#include "db_impl.h"

#include <exception>
#include <memory>

#include "qv/env.h"
#include "qv/printable.h"

namespace qv::db {

using detail::Raise;

namespace {
constexpr int32_t kObjectOpen = static_cast<int32_t>(0x800A0E79u);  // adErrObjectOpen

// Neither backend takes a NUL character in SQL text (SQLite ends the statement
// there, libpq the whole text); a value with one, built into a statement, is
// named with the text around it instead of a parser's complaint.
void RefuseNul(const std::string& sql) {
  const size_t at = sql.find('\0');
  if (at == std::string::npos) return;
  const size_t from = at > 40 ? at - 40 : 0;
  Raise(err::SqlError, "The statement holds a NUL character, which SQL text cannot carry (a value built into it "
                       "holds one): \"" +
                           PrintableText(std::string_view(sql).substr(from, at - from + 40)) + "\"");
}
}  // namespace

struct Connection::Impl {
  std::shared_ptr<Env> env;  // given at construction; null: the caller's site at Open
  std::shared_ptr<detail::Session> session;
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::Connection(std::shared_ptr<Env> env) : impl_(std::make_unique<Impl>()) { impl_->env = std::move(env); }
Connection::~Connection() = default;

void Connection::Open(const std::string& connectionString) {
  if (impl_->session) Raise(kObjectOpen, "Operation is not allowed when the object is open.");
  std::shared_ptr<mts::Transaction> tx;
  if (auto ctx = mts::GetObjectContext()) tx = ctx->transaction();
  // A run opens a connection for each statement: what a connection string
  // names is read at its first use in the run and holds for the rest of it.
  std::shared_ptr<detail::TxShared> shared;
  auto sharedOfRun = [&] {
    std::shared_ptr<detail::TxShared> s = detail::TxShared::Existing(*tx);
    return s && s->env() == tx->env() ? s : nullptr;
  };
  if (tx) shared = sharedOfRun();
  // The site whose data sources, files and clock the connection uses: the
  // transaction's, else the one it was made for, else its caller's.
  const std::shared_ptr<Env> env = tx ? tx->env() : impl_->env ? impl_->env : mts::CallerSite();
  std::optional<Target> known = shared ? shared->knownTarget(connectionString) : std::nullopt;
  Target target = known ? *known : ParseConnectionString(*env, connectionString);
  if (tx) {
    if (tx->state() != mts::Transaction::State::Active)
      Raise(detail::kNoTransaction,
            "The transaction has already been implicitly or explicitly committed or aborted.");
    impl_->session = ProviderOf(target.backend).Enlist(*tx, target);
    if (!known && (shared = sharedOfRun())) shared->rememberTarget(connectionString, target);
  } else {
    impl_->session = ProviderOf(target.backend).Open(env, target);
  }
}

namespace {
thread_local StatementWatcher* t_watcher = nullptr;

// A row of a detached result as a scan hands it over.
class VariantRow final : public ScanRow {
 public:
  explicit VariantRow(const std::vector<Variant>& cells) : cells_(cells), texts_(cells.size()) {
    // A text is handed over where it stands; other values are made texts.
    for (size_t i = 0; i < cells.size(); ++i)
      if (kind(i) == Kind::Text && !std::holds_alternative<std::string>(cells[i].storage()))
        texts_[i] = cells[i].toString();
  }
  size_t size() const override { return cells_.size(); }
  Kind kind(size_t i) const override {
    const Variant& v = cells_[i];
    if (v.isNull() || v.isEmpty()) return Kind::Null;
    if (std::holds_alternative<int32_t>(v.storage()) || std::holds_alternative<int16_t>(v.storage()))
      return Kind::Integer;
    if (std::holds_alternative<double>(v.storage())) return Kind::Real;
    return Kind::Text;
  }
  int64_t integer(size_t i) const override { return cells_[i].toLong(); }
  double real(size_t i) const override { return cells_[i].toDouble(); }
  std::string_view text(size_t i) const override {
    if (const auto* s = std::get_if<std::string>(&cells_[i].storage())) return *s;
    return texts_[i];
  }

 private:
  const std::vector<Variant>& cells_;
  std::vector<std::string> texts_;
};

RecordsetPtr Detach(detail::QueryResult r) {
  auto rs = std::make_shared<Recordset>();
  rs->setResult(std::move(r.fields), std::move(r.rows));
  return rs;
}
}  // namespace

void detail::Session::scan(const std::string& sql, const StatementWatcher::Query::Row& row) {
  const QueryResult result = run(sql);
  for (const std::vector<Variant>& cells : result.rows) row(VariantRow(cells));
}

WatchStatements::WatchStatements(StatementWatcher* watcher) : previous_(t_watcher) { t_watcher = watcher; }
WatchStatements::~WatchStatements() { t_watcher = previous_; }

void SettleWatchedStatements() noexcept {
  if (!t_watcher) return;
  try {
    t_watcher->settle();
  } catch (...) {
  }
}

namespace {
// The session's queries as a watcher runs them. A statement sent earlier
// without waiting whose failure comes to light with one of them (its result
// comes first) is kept in `failure`, besides being thrown to the watcher,
// which swallows what it throws: the statement that the watcher watches then
// raises it, as the next query of the run would have.
StatementWatcher::Query WatcherQuery(const std::shared_ptr<detail::Session>& session,
                                     const std::shared_ptr<std::exception_ptr>& failure) {
  auto keep = [failure] {
    if (!*failure) *failure = std::current_exception();
  };
  return StatementWatcher::Query(
      [session, keep](const std::string& q) {
        try {
          return Detach(session->run(q));
        } catch (const SentStatementError&) {
          keep();
          throw;
        }
      },
      [session, keep](const std::string& q, const StatementWatcher::Query::Row& row) {
        try {
          session->scan(q, row);
        } catch (const SentStatementError&) {
          keep();
          throw;
        }
      },
      session->tellsChanges());
}

// Calls the watcher (before or after a statement); raises a failure of an
// earlier statement that one of its queries collected.
template <class Call>
void CallWatcher(const std::shared_ptr<std::exception_ptr>& failure, const Call& call) {
  try {
    call();
  } catch (...) {
  }
  if (*failure) std::rethrow_exception(*failure);
}
}  // namespace

int64_t Connection::Execute(const std::string& sql) {
  if (!impl_->session) Raise(err::ObjectClosed, "Operation is not allowed when the object is closed.");
  RefuseNul(sql);
  StatementWatcher* watcher = impl_->session->enlisted() ? t_watcher : nullptr;
  if (!watcher) return impl_->session->run(sql).affected;
  const std::shared_ptr<detail::Session> session = impl_->session;
  const auto failure = std::make_shared<std::exception_ptr>();
  const StatementWatcher::Query query = WatcherQuery(session, failure);
  CallWatcher(failure, [&] { watcher->before(sql, session->backend(), query); });
  const int64_t affected = watcher->watchesChanges() && session->tellsChanges() ? session->runWatched(sql, *watcher).affected
                                                                        : session->run(sql).affected;
  CallWatcher(failure, [&] { watcher->after(sql, session->backend(), query); });
  return affected;
}

void Connection::Send(const std::string& sql) {
  if (!impl_->session) Raise(err::ObjectClosed, "Operation is not allowed when the object is closed.");
  RefuseNul(sql);
  StatementWatcher* watcher = impl_->session->enlisted() ? t_watcher : nullptr;
  if (!watcher) {
    impl_->session->send(sql);
    return;
  }
  const std::shared_ptr<detail::Session> session = impl_->session;
  // A session that tells its changes runs the statement at once, telling them.
  if (watcher->watchesChanges() && session->tellsChanges()) {
    Execute(sql);
    return;
  }
  // Elsewhere the statement still goes without waiting: the watcher reads the
  // rows before it is sent, and any read of the session after it (the
  // watcher's or the run's) takes its result first, so sees what it did.
  const auto failure = std::make_shared<std::exception_ptr>();
  const StatementWatcher::Query query = WatcherQuery(session, failure);
  CallWatcher(failure, [&] { watcher->before(sql, session->backend(), query); });
  session->send(sql);
  CallWatcher(failure, [&] { watcher->after(sql, session->backend(), query); });
}

void CollectSentStatements() {
  for (const Provider* provider : Providers()) provider->CollectSent();
}

RecordsetPtr Connection::Query(const std::string& sql) {
  if (!impl_->session) Raise(err::ObjectClosed, "Operation is not allowed when the object is closed.");
  RefuseNul(sql);
  return Detach(impl_->session->run(sql));
}

int32_t Connection::State() const { return impl_->session ? adStateOpen : adStateClosed; }

void Connection::Close() {
  if (!impl_->session) Raise(err::ObjectClosed, "Operation is not allowed when the object is closed.");
  impl_->session.reset();
}

Backend Connection::backend() const {
  if (!impl_->session) Raise(err::ObjectClosed, "Operation is not allowed when the object is closed.");
  return impl_->session->backend();
}

bool Connection::enlisted() const { return impl_->session && impl_->session->enlisted(); }

void InstallDialect(Connection& connection) {
  const std::string dialect = ProviderOf(connection.backend()).DialectSql();
  if (!dialect.empty()) connection.Execute(dialect);
}

int RecoverInDoubt(const Env& env, const std::string& connectionString) {
  Target target = ParseConnectionString(env, connectionString);
  const Provider& provider = ProviderOf(target.backend);
  if (!provider.KeepsPreparedWork()) return 0;
  return detail::WithRunLock(env, [&] { return provider.Recover(target, env.decisionLog()); });
}

}  // namespace qv::db
