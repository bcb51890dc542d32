// Requests sent on a kept connection without waiting for each answer: the
// reads, searches and modifications that the directory service keeps
// outstanding together.
#pragma once

#include <algorithm>
#include <exception>
#include <map>
#include <vector>

#include "ds_impl.h"

namespace qv::ds::detail {

inline std::exception_ptr ResultError(LDAP* ld, int rc) {
  return std::make_exception_ptr(ComError(ResultNumber(rc), kSource, ResultText(ld, rc)));
}

// Requests sent on the connection `c` (held by the caller) without waiting for
// each answer: the requests `items` (indices into the caller's lists), in
// order, up to `window` outstanding at once; answers taken as they come.
// `send(ld, i, msgid)` sends request i and returns an LDAP result code;
// `take(ld, i, answer)` takes its answer (a whole chain when `all` is
// LDAP_MSG_ALL), frees it and returns the request's result code, or
// kAnswerGoesOn for one message of a longer answer. A request
// that failed gets its error in `failure[i]` at once, while the handle still
// holds that answer's diagnostic; when a request below `stopBelow` fails,
// nothing more is sent after it, but the answers of those outstanding are
// still taken (requests from `stopBelow` on fail on their own). `reached` is
// told `point` (when given) once, with requests outstanding and no answer yet
// read. Returns LDAP_SUCCESS, or the code of a lost connection (the requests
// not answered are left so).
// What `take` returns for an answer that is one message of several (a search's
// entry): the request stays outstanding until its result comes.
constexpr int kAnswerGoesOn = 0x7FFF0001;

template <class Send, class Take>
int PipelinedOn(Connection& c, const std::vector<size_t>& items, size_t window, int all, size_t stopBelow,
                const char* point, const WritePoint& reached, Send&& send, Take&& take,
                std::vector<std::exception_ptr>& failure, std::vector<char>& answered, bool& anyAnswer) {
  window = std::max<size_t>(window, 1);
  std::map<int, size_t> outstanding;  // message id (growing with each request sent) -> request
  size_t next = 0;
  bool stopped = false;
  bool pointPassed = point == nullptr || !reached;
  for (;;) {
    while (!stopped && next < items.size() && outstanding.size() < window) {
      const size_t i = items[next++];
      if (answered[i]) continue;
      int msgid = 0;
      const int rc = send(c.ld, i, msgid);
      if (rc == LDAP_SUCCESS) {
        outstanding[msgid] = i;
      } else if (IsConnectionLost(rc)) {
        return rc;
      } else {
        answered[i] = 1;
        failure[i] = ResultError(c.ld, rc);
        stopped = i < stopBelow;
      }
    }
    if (!pointPassed && !outstanding.empty()) {
      pointPassed = true;
      reached(point);
    }
    if (outstanding.empty()) return LDAP_SUCCESS;
    // A whole chain (a search's entries and its result) is awaited for the
    // oldest request, so that no chain is taken before its result came;
    // single answers are taken as they come.
    LDAPMessage* answer = nullptr;
    const int awaited = all == LDAP_MSG_ALL ? outstanding.begin()->first : LDAP_RES_ANY;
    const int type = ldap_result(c.ld, awaited, all, nullptr, &answer);
    if (type <= 0) {
      if (answer != nullptr) ldap_msgfree(answer);
      int rc = LDAP_SERVER_DOWN;
      ldap_get_option(c.ld, LDAP_OPT_RESULT_CODE, &rc);
      return IsConnectionLost(rc) ? rc : LDAP_SERVER_DOWN;
    }
    const auto it = outstanding.find(ldap_msgid(answer));
    if (it == outstanding.end()) {  // no answer to these requests (a notice of the server's)
      ldap_msgfree(answer);
      continue;
    }
    const size_t i = it->second;
    const int rc = take(c.ld, i, answer);
    anyAnswer = true;
    if (rc == kAnswerGoesOn) continue;
    outstanding.erase(it);
    answered[i] = 1;
    if (rc != LDAP_SUCCESS) {
      failure[i] = ResultError(c.ld, rc);
      if (i < stopBelow) stopped = true;
    }
  }
}

// The same on the kept connection for the server and credentials. A kept
// connection that the server had dropped is opened again when no answer came
// on it yet; otherwise a lost connection fails the first request not answered
// (the first below `stopBelow` when there is one), and leaves the rest
// unanswered.
template <class Send, class Take>
void Pipelined(const Path& path, const std::string& user, const std::string& password,
               const std::vector<size_t>& items, size_t window, int all, size_t stopBelow, const char* point,
               const WritePoint& reached, Send&& send, Take&& take, std::vector<std::exception_ptr>& failure,
               std::vector<char>& answered) {
  NoPipeSignal quiet;
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    std::shared_ptr<Connection> c = Acquire(path, user, password, fresh);
    std::unique_lock<std::mutex> lock(c->mu);
    bool anyAnswer = false;
    const int lost =
        PipelinedOn(*c, items, window, all, stopBelow, point, reached, send, take, failure, answered, anyAnswer);
    if (lost == LDAP_SUCCESS) return;
    const std::exception_ptr why = ResultError(c->ld, lost);
    lock.unlock();
    Discard(c);
    if (!fresh && attempt == 0 && !anyAnswer) continue;
    const auto first = std::find_if(items.begin(), items.end(), [&](size_t i) { return !answered[i] && i < stopBelow; });
    const auto fails = first != items.end()
                           ? first
                           : std::find_if(items.begin(), items.end(), [&](size_t i) { return !answered[i]; });
    if (fails != items.end()) {
      answered[*fails] = 1;
      failure[*fails] = why;
    }
    return;
  }
}

}  // namespace qv::ds::detail
