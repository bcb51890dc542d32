// The registry file on disk: one site's store with its cache, write lock and
// atomic replacement.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "registry_document.h"

namespace qv {
class Env;
}

namespace qv::reg::detail {

// Whether this process may change the file: access(W_OK) on the file and its
// folder; as root, a file without any write bit also counts as read-only.
bool Writable(const std::string& file);

// One site's registry file: reads through a cache that holds the document while
// the file's bytes are unchanged, and writes that lock the file against other
// writers, re-read it and replace it atomically. The site environment owns it.
class Store {
 public:
  // `env` owns the store and does its file work.
  Store(const Env& env, std::string file) : env_(env), file_(std::move(file)) {}
  const std::string& file() const { return file_; }

  // The registry as the file holds it now.
  std::shared_ptr<const Document> Load();
  bool Writable() const { return detail::Writable(file_); }
  // Applies `change` under the write lock and, when it reports a change,
  // replaces the file. Returns what change returned.
  bool Modify(const std::function<bool(Document&)>& change);

 private:
  std::shared_ptr<const Document> Remember(bool exists, std::string bytes, Document doc);

  const Env& env_;
  std::string file_;
  std::mutex mu_;
  bool exists_ = false;
  std::string bytes_;
  std::shared_ptr<const Document> doc_;
};

}  // namespace qv::reg::detail
