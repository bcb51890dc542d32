// The registry calls of the kit: the Win32 functions with their buffer rules, the
// C++ convenience layer, the shell's RegRead, export and import.
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "registry_store.h"

namespace qv::reg {

// An HKEY for an opened key points to one of these. The path is kept in the spelling the document
// stores, taken through CanonicalCase when the key was opened.
struct KeyHandle {
  detail::Path path;  // stored spelling
  REGSAM access = 0;
  // Holding the site here keeps it alive for as long as the handle is open.
  std::shared_ptr<Env> env;  // the site the key was opened in
};

namespace {

using detail::Document;
using detail::Path;
using detail::RegError;

constexpr const char* kSource = "Registry";
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG

// This is the message of the calling thread's last registry call. Fail sets it, Ok clears it, and
// LastRegistryError reads it.
thread_local std::string t_lastError;

// The site of the predefined root keys (HKEY_LOCAL_MACHINE ...) and of the
// C++ calls without an environment: the calling thread's current environment
// (its innermost EnvScope, else the process default). These calls are what
// activated components use and have no parameter to carry a site; this is the
// one place where the registry looks the site up. A key opened below a root
// keeps the site it was opened in for every later call on its handle.
std::shared_ptr<Env> RootSite() { return Env::Current(); }

// g_handles holds each handle handed out and not yet closed. Resolve only uses a pointer found
// here, so a closed or unknown handle gives ERROR_INVALID_HANDLE instead of being dereferenced.
std::mutex g_handlesMu;
std::unordered_set<KeyHandle*> g_handles;

// Puts a Win32 code into the Win32 facility of an HRESULT: ERROR_FILE_NOT_FOUND (2) becomes
// 0x80070002.
int32_t HresultOf(LONG code) {
  return static_cast<int32_t>(0x80070000u | static_cast<uint32_t>(code));
}

ComError ToComError(const RegError& e, const std::string& source = kSource) {
  return ComError(HresultOf(e.code()), source, e.what());
}

// Records the reason for LastRegistryError and passes the code through. An empty reason clears the
// last message.
LONG Fail(LONG code, std::string why = {}) {
  t_lastError = std::move(why);
  return code;
}

LONG Ok() {
  t_lastError.clear();
  return ERROR_SUCCESS;
}

// The key a handle stands for, its access rights and its site.
bool Resolve(HKEY key, Path& path, REGSAM& access, std::shared_ptr<Env>& env) {
  // The predefined roots are not in g_handles. They are recognised by RootLongName, get full
  // access, and use the calling thread's site at the moment of the call.
  if (const char* root = detail::RootLongName(key)) {
    path = {root};
    access = KEY_ALL_ACCESS;
    env = RootSite();
    return true;
  }
  std::lock_guard<std::mutex> lk(g_handlesMu);
  // A null handle, or one that is closed or was never handed out, fails here. The fields are
  // copied under the lock, so RegCloseKey cannot free them while they are read.
  if (!key || !g_handles.count(key)) return false;
  path = key->path;
  access = key->access;
  env = key->env;
  return true;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes add no names. A null or
// empty subKey adds nothing.
void AppendSubKey(Path& path, const char* sub) {
  if (!sub) return;
  std::string s(sub);
  size_t p = 0;
  while (p <= s.size()) {
    size_t bs = s.find('\\', p);
    std::string part = s.substr(p, bs == std::string::npos ? std::string::npos : bs - p);
    if (!part.empty()) path.push_back(part);
    if (bs == std::string::npos) break;
    p = bs + 1;
  }
}

// The handle stays allocated and registered until RegCloseKey removes and deletes it.
HKEY NewHandle(Path path, REGSAM access, std::shared_ptr<Env> env) {
  auto* h = new KeyHandle{std::move(path), access, std::move(env)};
  std::lock_guard<std::mutex> lk(g_handlesMu);
  g_handles.insert(h);
  return h;
}

// Only the value-setting and subkey-creating rights count as writing, so a read-only registry file
// still opens for reading.
bool WantsWrite(REGSAM access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The bytes a query returns: text always ends with its NUL.
std::vector<BYTE> QueryBytes(const Value& v) {
  // A string value stored without a terminator gets one here. A REG_SZ stored as the 2 bytes "ab"
  // is returned as 3 bytes.
  std::vector<BYTE> b = v.data;
  if (IsString(v.type) && (b.empty() || b.back() != 0)) b.push_back(0);
  return b;
}

// This follows the Win32 buffer rules. The type is reported in every case; null data is a size
// query that reports the size and succeeds; a buffer that is too small gives ERROR_MORE_DATA with
// the needed size in *cbData.
LONG CopyOut(const Value& v, DWORD* type, BYTE* data, DWORD* cbData) {
  std::vector<BYTE> b = QueryBytes(v);
  if (type) *type = v.type;
  if (!data) {
    if (cbData) *cbData = static_cast<DWORD>(b.size());
    return Ok();
  }
  if (!cbData) return Fail(ERROR_INVALID_PARAMETER, "no size given for the data buffer");
  // The needed size is written back even on failure, so the caller can retry with a buffer that
  // large.
  if (*cbData < b.size()) {
    *cbData = static_cast<DWORD>(b.size());
    return Fail(ERROR_MORE_DATA, "the value does not fit into the buffer");
  }
  if (!b.empty()) std::memcpy(data, b.data(), b.size());
  *cbData = static_cast<DWORD>(b.size());
  return Ok();
}

// cchName counts characters and must leave room for the NUL, but on success it is set to the
// length without the NUL: "Run" needs 4 and reports 3. The last error is not cleared here; the
// callers call Ok afterwards.
LONG CopyName(const std::string& n, char* name, DWORD* cchName) {
  if (!name || !cchName) return Fail(ERROR_INVALID_PARAMETER, "no name buffer given");
  if (*cchName < n.size() + 1) return Fail(ERROR_MORE_DATA, "the name does not fit into the buffer");
  std::memcpy(name, n.c_str(), n.size() + 1);
  *cchName = static_cast<DWORD>(n.size());
  return ERROR_SUCCESS;
}

// A root that SplitRootPath does not recognise throws a ComError carrying E_INVALIDARG.
Path ParseFull(const std::string& keyPath) {
  auto split = SplitRootPath(keyPath);
  if (!split) {
    throw ComError(kInvalidArg, kSource, "Unknown registry root in \"" + keyPath + "\"");
  }
  Path path{detail::RootLongName(split->first)};
  AppendSubKey(path, split->second.c_str());
  return path;
}

// The key `subKey` names below the open key `root`, and its site; false for a
// handle that is not open.
bool ResolveSubKey(HKEY root, const char* subKey, Path& path, std::shared_ptr<Env>& env) {
  REGSAM access = 0;
  if (!Resolve(root, path, access, env)) return false;
  AppendSubKey(path, subKey);
  return true;
}

// Answers a reading call on the open key `key` with `read` of its node as the
// registry file has it now. The key must be open with the right `needed` (else
// ERROR_ACCESS_DENIED for the reason `denied`); a key deleted since it was
// opened is ERROR_KEY_DELETED.
LONG ReadOpenKey(HKEY key, REGSAM needed, const char* denied, const std::function<LONG(const detail::Node&)>& read) {
  Path path;
  REGSAM access = 0;
  std::shared_ptr<Env> env;
  if (!Resolve(key, path, access, env)) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
  if (!(access & needed)) return Fail(ERROR_ACCESS_DENIED, denied);
  try {
    // The document is loaded on every call, so the answer shows the registry file as it is now,
    // including changes made after the key was opened.
    auto doc = env->registryStore().Load();
    const detail::Node* node = doc->Find(path);
    if (!node) return Fail(ERROR_KEY_DELETED, "registry key " + detail::JoinPath(path) + " was deleted");
    return read(*node);
  } catch (const RegError& e) {
    return Fail(e.code(), e.what());
  }
}

// A RegError from the store becomes a ComError whose HRESULT carries the Win32 code, under the
// given source.
std::shared_ptr<const Document> LoadOrThrow(const Env& env, const std::string& source = kSource) {
  try {
    return env.registryStore().Load();
  } catch (const RegError& e) {
    throw ToComError(e, source);
  }
}

// The change runs inside the store's Modify; a RegError from the store is rethrown as a ComError
// with the registry source.
bool ModifyOrThrow(const Env& env, const std::function<bool(Document&)>& change) {
  try {
    return env.registryStore().Modify(change);
  } catch (const RegError& e) {
    throw ToComError(e);
  }
}

// %NAME% replaced by the site's setting of NAME (Env::Variable).
std::string ExpandEnvironment(const Env& env, const std::string& s) {
  // Pairs of '%' are scanned from left to right. Example: in "%A%B%", with A unknown and B set to
  // 1, "%A" is kept and its closing '%' opens "%B%", so the result is "%A1".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t a = s.find('%', i);
    if (a == std::string::npos) break;
    size_t b = s.find('%', a + 1);
    if (b == std::string::npos) break;
    out += s.substr(i, a - i);
    std::string name = s.substr(a + 1, b - a - 1);
    const std::optional<std::string> v = name.empty() ? std::nullopt : env.Variable(name);
    if (v) {
      out += *v;
      i = b + 1;
    } else {
      out += s.substr(a, b - a);  // unknown names stay as written
      // Resuming at the closing '%' lets it start the next pair. "%%" has an empty name and stays
      // "%%".
      i = b;
    }
  }
  // Text after the last unmatched '%' is appended unchanged.
  return out + s.substr(i);
}

// Writes a "[full name]" line, one line per value and a blank line, then each child in the same
// form, depth first in the order the nodes hold them.
void ExportNode(const Document& doc, const detail::Node& node, const std::string& fullName,
                const std::string& eol, const std::string& file, std::string& out) {
  out += "[" + fullName + "]" + eol;
  for (const Value& v : node.values) {
    out += detail::FormatValueLine(v, true, detail::Encoding::Utf8, eol, file) + eol;
  }
  out += eol;
  for (const auto& k : node.kids) ExportNode(doc, *k, fullName + "\\" + k->name, eol, file, out);
}

}  // namespace

// ---- Value ----

std::string Value::text() const {
  // Reads up to the first NUL, so a REG_MULTI_SZ gives only its first string here.
  std::string s(data.begin(), data.end());
  size_t z = s.find('\0');
  return z == std::string::npos ? s : s.substr(0, z);
}

// Exactly one NUL terminator is added after the text.
Value Value::string(std::string name, const std::string& text, DWORD type) {
  Value v;
  v.name = std::move(name);
  v.type = type;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

Value Value::dword(std::string name, uint32_t d) {
  Value v;
  v.name = std::move(name);
  v.type = REG_DWORD;
  // The DWORD is stored little-endian: 0x01020304 becomes the bytes 04 03 02 01.
  v.data = {static_cast<BYTE>(d & 0xFF), static_cast<BYTE>((d >> 8) & 0xFF),
            static_cast<BYTE>((d >> 16) & 0xFF), static_cast<BYTE>((d >> 24) & 0xFF)};
  return v;
}

// ---- Win32 calls ----

LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
  // Opening needs an existing key. Write rights are refused when the site's registry file is not
  // writable for this process; read rights are not.
  if (!result) return Fail(ERROR_INVALID_PARAMETER, "no result pointer");
  Path path;
  std::shared_ptr<Env> env;
  if (!ResolveSubKey(root, subKey, path, env)) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
  try {
    detail::Store& store = env->registryStore();
    auto doc = store.Load();
    // The key must exist now; a missing one gives ERROR_FILE_NOT_FOUND and no handle.
    if (!doc->Find(path)) {
      return Fail(ERROR_FILE_NOT_FOUND, "registry key " + detail::JoinPath(path) + " not found");
    }
    // Write rights are refused here, when the key is opened, rather than at the first write.
    if (WantsWrite(access) && !store.Writable()) {
      return Fail(ERROR_ACCESS_DENIED, "registry file " + store.file() + " is read-only for this process");
    }
    *result = NewHandle(doc->CanonicalCase(path), access, env);
    return Ok();
  } catch (const RegError& e) {
    return Fail(e.code(), e.what());
  }
}

// An existing key is opened; a missing one is created, together with what CreateKey adds along its
// path. The disposition reports which of the two happened.
LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD /*reserved*/, char* /*cls*/,
                     DWORD /*options*/, REGSAM access, void* /*security*/, HKEY* result,
                     DWORD* disposition) {
  if (!result) return Fail(ERROR_INVALID_PARAMETER, "no result pointer");
  Path path;
  std::shared_ptr<Env> env;
  if (!ResolveSubKey(root, subKey, path, env)) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
  try {
    detail::Store& store = env->registryStore();
    auto doc = store.Load();
    bool created = false;
    if (!doc->Find(path)) {
      // The change's result tells whether the key was created.
      created = store.Modify([&](Document& d) { return d.CreateKey(path); });
      // `doc` is a snapshot taken before the change, so it is loaded again for CanonicalCase to
      // see the new key.
      doc = store.Load();
    } else if (WantsWrite(access) && !store.Writable()) {
      return Fail(ERROR_ACCESS_DENIED, "registry file " + store.file() + " is read-only for this process");
    }
    // A missing key counts as created only when the change reports it created.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(doc->CanonicalCase(path), access, env);
    return Ok();
  } catch (const RegError& e) {
    return Fail(e.code(), e.what());
  }
}

// A null valueName addresses the key's default value, whose name is "".
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* cbData) {
  return ReadOpenKey(key, KEY_QUERY_VALUE, "key not opened for reading values", [&](const detail::Node& node) {
    const Value* v = node.value(valueName ? valueName : "");
    if (!v) return Fail(ERROR_FILE_NOT_FOUND, "registry value not found");
    return CopyOut(*v, type, data, cbData);
  });
}

// The bytes are stored exactly as given, with no terminator added. The key's existence is checked
// inside the change, so a key deleted by another writer since it was opened gives
// ERROR_KEY_DELETED and nothing is written.
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD /*reserved*/, DWORD type,
                    const BYTE* data, DWORD cbData) {
  Path path;
  REGSAM access = 0;
  std::shared_ptr<Env> env;
  if (!Resolve(key, path, access, env)) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
  if (!(access & KEY_SET_VALUE)) return Fail(ERROR_ACCESS_DENIED, "key not opened for setting values");
  // Null data with size 0 is allowed and stores an empty value; null data with a nonzero size is
  // rejected.
  if (!data && cbData > 0) return Fail(ERROR_INVALID_PARAMETER, "no data given");
  Value v;
  v.name = valueName ? valueName : "";
  v.type = type;
  if (cbData > 0) v.data.assign(data, data + cbData);
  try {
    bool deleted = false;
    // The `deleted` flag carries the outcome out of the change, because the change's own result
    // only tells whether the document changed.
    env->registryStore().Modify([&](Document& d) {
      if (!d.Find(path)) {
        deleted = true;
        return false;
      }
      return d.SetValue(path, v);
    });
    if (deleted) return Fail(ERROR_KEY_DELETED, "registry key " + detail::JoinPath(path) + " was deleted");
    return Ok();
  } catch (const RegError& e) {
    return Fail(e.code(), e.what());
  }
}

// Subkeys are numbered in the order the node holds them. An index past the end gives
// ERROR_NO_MORE_ITEMS with an empty message, which ends an enumeration loop.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD* /*reserved*/, char* cls,
                   DWORD* cchClass, FILETIME* lastWrite) {
  const auto read = [&](const detail::Node& node) {
    if (index >= node.kids.size()) return Fail(ERROR_NO_MORE_ITEMS);
    LONG rc = CopyName(node.kids[index]->name, name, cchName);
    if (rc != ERROR_SUCCESS) return rc;
    // No class or write time is stored, so the class comes back empty and the time as an all-zero
    // FILETIME.
    if (cls && cchClass && *cchClass > 0) cls[0] = '\0';
    if (cchClass) *cchClass = 0;
    if (lastWrite) *lastWrite = FILETIME{};
    return Ok();
  };
  return ReadOpenKey(key, KEY_ENUMERATE_SUB_KEYS, "key not opened for enumerating subkeys", read);
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* cchName, DWORD* /*reserved*/, DWORD* type,
                   BYTE* data, DWORD* cbData) {
  return ReadOpenKey(key, KEY_QUERY_VALUE, "key not opened for reading values", [&](const detail::Node& node) {
    if (index >= node.values.size()) return Fail(ERROR_NO_MORE_ITEMS);
    const Value& v = node.values[index];
    // The name is copied first; a name buffer that is too small fails before any data is copied.
    LONG rc = CopyName(v.name, name, cchName);
    if (rc != ERROR_SUCCESS) return rc;
    return CopyOut(v, type, data, cbData);
  });
}

// Deleting a value needs KEY_SET_VALUE. The change's result is taken as whether the value existed.
LONG RegDeleteValueA(HKEY key, const char* valueName) {
  Path path;
  REGSAM access = 0;
  std::shared_ptr<Env> env;
  if (!Resolve(key, path, access, env)) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
  if (!(access & KEY_SET_VALUE)) return Fail(ERROR_ACCESS_DENIED, "key not opened for setting values");
  try {
    // A missing value gives ERROR_FILE_NOT_FOUND.
    bool found = env->registryStore().Modify([&](Document& d) {
      return d.DeleteValue(path, valueName ? valueName : "");
    });
    return found ? Ok() : Fail(ERROR_FILE_NOT_FOUND, "registry value not found");
  } catch (const RegError& e) {
    return Fail(e.code(), e.what());
  }
}

// Only a key without subkeys can be deleted this way, unlike DeleteKeyTree. The handle's access
// rights are not checked.
LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  Path path;
  REGSAM access = 0;
  std::shared_ptr<Env> env;
  if (!Resolve(key, path, access, env)) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
  // A null subKey is rejected; an empty one names the open key itself.
  if (!subKey) return Fail(ERROR_INVALID_PARAMETER, "no subkey given");
  AppendSubKey(path, subKey);
  // A path of one name is a root. Example: an empty subKey on HKEY_CURRENT_USER is refused.
  if (path.size() < 2) return Fail(ERROR_ACCESS_DENIED, "a root key cannot be deleted");
  try {
    LONG rc = ERROR_SUCCESS;
    // rc carries the reason out of the change, since the change's result only says whether the
    // document changed.
    env->registryStore().Modify([&](Document& d) {
      const detail::Node* n = d.Find(path);
      if (!n) {
        rc = ERROR_FILE_NOT_FOUND;
        return false;
      }
      if (!n->kids.empty()) {
        rc = ERROR_ACCESS_DENIED;
        return false;
      }
      return d.DeleteTree(path);
    });
    if (rc == ERROR_FILE_NOT_FOUND) return Fail(rc, "registry key " + detail::JoinPath(path) + " not found");
    if (rc == ERROR_ACCESS_DENIED) return Fail(rc, "registry key " + detail::JoinPath(path) + " has subkeys");
    return Ok();
  } catch (const RegError& e) {
    return Fail(e.code(), e.what());
  }
}

// Closing a predefined root is accepted and does nothing.
LONG RegCloseKey(HKEY key) {
  if (detail::RootLongName(key)) return Ok();
  {
    std::lock_guard<std::mutex> lk(g_handlesMu);
    auto it = g_handles.find(key);
    if (it == g_handles.end()) return Fail(ERROR_INVALID_HANDLE, "invalid key handle");
    g_handles.erase(it);
  }
  // The handle is deleted only after it is out of the set, so no later Resolve can reach freed
  // memory. A call that resolved it earlier already holds copies of its fields.
  delete key;
  return Ok();
}

// Returns a copy of the calling thread's message from its last registry call.
std::string LastRegistryError() { return t_lastError; }

// ---- C++ layer ----

std::optional<std::pair<HKEY, std::string>> SplitRootPath(const std::string& fullPath) {
  // The root name is the text before the first backslash and goes through CanonicalRoot. Extra
  // backslashes after it are dropped, so "HKEY_USERS\\\\X" gives HKEY_USERS and "X". An unknown
  // root gives nullopt.
  size_t bs = fullPath.find('\\');
  std::string root = fullPath.substr(0, bs);
  std::string rest = bs == std::string::npos ? std::string() : fullPath.substr(bs + 1);
  while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
  // Only the four long names below map to a handle.
  std::string canon = detail::CanonicalRoot(root);
  HKEY h = nullptr;
  if (canon == "HKEY_LOCAL_MACHINE") h = HKEY_LOCAL_MACHINE;
  if (canon == "HKEY_CLASSES_ROOT") h = HKEY_CLASSES_ROOT;
  if (canon == "HKEY_CURRENT_USER") h = HKEY_CURRENT_USER;
  if (canon == "HKEY_USERS") h = HKEY_USERS;
  if (!h) return std::nullopt;
  return std::make_pair(h, rest);
}

// A missing key or value gives nullopt, while an unknown root throws.
std::optional<Value> GetValue(const Env& env, const std::string& keyPath, const std::string& valueName) {
  Path path = ParseFull(keyPath);
  auto doc = LoadOrThrow(env);
  const detail::Node* n = doc->Find(path);
  if (!n) return std::nullopt;
  const Value* v = n->value(valueName);
  if (!v) return std::nullopt;
  return *v;
}

// REG_SZ and REG_EXPAND_SZ come back as text without expansion, and a 4-byte DWORD as its decimal
// number: the bytes 10 00 00 00 give "16". Other types give nullopt.
std::optional<std::string> GetString(const Env& env, const std::string& keyPath, const std::string& valueName) {
  auto v = GetValue(env, keyPath, valueName);
  if (!v) return std::nullopt;
  if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) return v->text();
  if (v->type == REG_DWORD && v->data.size() == 4) {
    // The top byte is widened first so the shift by 24 stays in unsigned arithmetic.
    uint32_t d = v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (static_cast<uint32_t>(v->data[3]) << 24);
    return std::to_string(d);
  }
  return std::nullopt;
}

// The key is created if missing, and the change reports a modification when either the key or the
// value changed.
void SetValue(const Env& env, const std::string& keyPath, const Value& value) {
  Path path = ParseFull(keyPath);
  ModifyOrThrow(env, [&](Document& d) {
    // CreateKey runs first so that SetValue has a key to write into.
    bool created = d.CreateKey(path);
    return d.SetValue(path, value) || created;
  });
}

void SetString(const Env& env, const std::string& keyPath, const std::string& valueName, const std::string& text) {
  SetValue(env, keyPath, Value::string(valueName, text));
}

// Returns false for an existing key. Existence is checked on a loaded snapshot before the change
// runs.
bool CreateKey(const Env& env, const std::string& keyPath) {
  Path path = ParseFull(keyPath);
  if (LoadOrThrow(env)->Find(path)) return false;
  return ModifyOrThrow(env, [&](Document& d) { return d.CreateKey(path); });
}

bool DeleteValue(const Env& env, const std::string& keyPath, const std::string& valueName) {
  Path path = ParseFull(keyPath);
  auto doc = LoadOrThrow(env);
  const detail::Node* n = doc->Find(path);
  if (!n || !n->value(valueName)) return false;
  return ModifyOrThrow(env, [&](Document& d) { return d.DeleteValue(path, valueName); });
}

// The whole subtree goes, unlike RegDeleteKeyA. A missing key gives false.
bool DeleteKeyTree(const Env& env, const std::string& keyPath) {
  Path path = ParseFull(keyPath);
  // A root cannot be deleted; it throws E_INVALIDARG.
  if (path.size() < 2) throw ComError(kInvalidArg, kSource, "A root key cannot be deleted: \"" + keyPath + "\"");
  auto doc = LoadOrThrow(env);
  if (!doc->Find(path)) return false;
  return ModifyOrThrow(env, [&](Document& d) { return d.DeleteTree(path); });
}

bool KeyExists(const Env& env, const std::string& keyPath) {
  Path path = ParseFull(keyPath);
  return LoadOrThrow(env)->Find(path) != nullptr;
}

// A missing key gives an empty list, not an error.
std::vector<std::string> SubKeys(const Env& env, const std::string& keyPath) {
  Path path = ParseFull(keyPath);
  auto doc = LoadOrThrow(env);
  std::vector<std::string> out;
  if (const detail::Node* n = doc->Find(path)) {
    for (const auto& k : n->kids) out.push_back(k->name);
  }
  return out;
}

// A missing key gives no values, not an error.
std::vector<Value> Values(const Env& env, const std::string& keyPath) {
  Path path = ParseFull(keyPath);
  auto doc = LoadOrThrow(env);
  if (const detail::Node* n = doc->Find(path)) return n->values;
  return {};
}

// A path ending in a backslash reads the key's default value. Otherwise the last part is the value
// name: "HKEY_CURRENT_USER\Software\App\Size" reads the value Size of the key Software\App.
Variant ShellRegRead(const Env& env, const std::string& fullPath) {
  const std::string source = "WshShell.RegRead";
  // A path without a backslash, such as a bare root, is reported as an invalid root.
  auto split = fullPath.find('\\') == std::string::npos ? std::nullopt : SplitRootPath(fullPath);
  if (!split) {
    throw ComError(err::FileNotFound, source, "Invalid root in registry key \"" + fullPath + "\".");
  }
  Path path{detail::RootLongName(split->first)};
  std::string rest = split->second;
  std::string name;
  if (!fullPath.empty() && fullPath.back() == '\\') {
    AppendSubKey(path, rest.c_str());  // the key's default value
  } else {
    // Without a backslash in the rest, the value sits directly under the root.
    size_t bs = rest.rfind('\\');
    name = bs == std::string::npos ? rest : rest.substr(bs + 1);
    AppendSubKey(path, bs == std::string::npos ? "" : rest.substr(0, bs).c_str());
  }
  auto doc = LoadOrThrow(env, source);
  const detail::Node* n = doc->Find(path);
  // A missing key and a missing value give the same error.
  const Value* v = n ? n->value(name) : nullptr;
  if (!v) {
    throw ComError(err::FileNotFound, source,
                   "Unable to open registry key \"" + fullPath + "\" for reading.");
  }
  switch (v->type) {
    case REG_SZ:
      return Variant(v->text());
    case REG_EXPAND_SZ:
      return Variant(ExpandEnvironment(env, v->text()));
    case REG_DWORD: {
      uint32_t d = 0;
      // The DWORD is assembled little-endian from up to four bytes, and shorter data fills only
      // the low bytes. The result is signed, so 0xFFFFFFFF reads as -1.
      for (size_t k = 0; k < 4 && k < v->data.size(); ++k) d |= static_cast<uint32_t>(v->data[k]) << (8 * k);
      return Variant(static_cast<int32_t>(d));
    }
    case REG_MULTI_SZ: {
      std::vector<Variant> items;
      std::string all(v->data.begin(), v->data.end());
      size_t p = 0;
      // The strings are split at their NULs, and a last string without a NUL is still taken.
      while (p < all.size()) {
        size_t z = all.find('\0', p);
        if (z == std::string::npos) z = all.size();
        // Example: the bytes "a", 0, 0, "b", 0 give only "a".
        if (z == p) break;  // the empty string ends the list
        items.emplace_back(all.substr(p, z - p));
        p = z + 1;
      }
      return Variant(std::make_shared<SafeArray>(std::move(items)));
    }
    default: {
      std::vector<Variant> items;
      // Any other type, such as binary, gives an array with one integer per byte.
      for (BYTE b : v->data) items.emplace_back(static_cast<int32_t>(b));
      return Variant(std::make_shared<SafeArray>(std::move(items)));
    }
  }
}

// Exporting a root writes each of its children as its own section, with no section for the root
// itself. utf16 selects CRLF line ends and a UTF-16LE text behind the FF FE byte order mark;
// otherwise the text is UTF-8 with LF line ends.
std::string ExportKey(const Env& env, const std::string& keyPath, bool utf16) {
  Path path = ParseFull(keyPath);
  auto doc = LoadOrThrow(env);
  const detail::Node* n = doc->Find(path);
  if (!n) {
    throw ComError(err::FileNotFound, kSource, "Registry key \"" + keyPath + "\" not found");
  }
  std::string eol = utf16 ? "\r\n" : "\n";
  std::string out = std::string("Windows Registry Editor Version 5.00") + eol + eol;
  // A path of one name is a root.
  if (path.size() == 1) {
    for (const auto& k : n->kids) ExportNode(*doc, *k, path[0] + "\\" + k->name, eol, env.registryPath(), out);
  } else {
    ExportNode(*doc, *n, detail::JoinPath(doc->CanonicalCase(path)), eol, env.registryPath(), out);
  }
  // The whole UTF-8 text, header included, is converted, and the byte order mark is put in front.
  if (utf16) return std::string("\xFF\xFE") + detail::Utf8ToUtf16Le(out);
  return out;
}

// The whole text is parsed before anything changes, so a syntax error leaves the registry
// untouched. All sections and values are then applied in a single change.
void ImportText(const Env& env, const std::string& regFileContents, const std::string& sourceName) {
  std::optional<Document> in;
  try {
    // A parse error is rethrown as a ComError with the registry source.
    in.emplace(Document::Parse(regFileContents, sourceName));
  } catch (const RegError& e) {
    throw ToComError(e);
  }
  // Root deletions are refused before the change starts, so one bad section anywhere in the file
  // leaves the registry untouched.
  for (const detail::Chunk& c : in->chunks()) {
    if (c.kind == detail::ChunkKind::Section && c.path.size() < 2 && c.deleteKey) {
      throw ComError(kInvalidArg, kSource,
                     sourceName + ", line " + std::to_string(c.line) + ": a root key cannot be deleted");
    }
  }
  // Sections and values are applied in file order.
  ModifyOrThrow(env, [&](Document& d) {
    bool changed = false;
    const Path* cur = nullptr;
    // Values go to the last section that was not a deletion; values following a "[-key]" section
    // are skipped until the next section. `changed` is true when any step changed the document.
    for (const detail::Chunk& c : in->chunks()) {
      if (c.kind == detail::ChunkKind::Section) {
        if (c.deleteKey) {
          changed = d.DeleteTree(c.path) || changed;
          cur = nullptr;
        } else {
          changed = d.CreateKey(c.path) || changed;
          cur = &c.path;
        }
      } else if (c.kind == detail::ChunkKind::Value && cur) {
        if (c.deleteValue) {
          changed = d.DeleteValue(*cur, c.value.name) || changed;
        } else {
          changed = d.SetValue(*cur, c.value) || changed;
        }
      }
    }
    return changed;
  });
}

// ---- the same on the site of the root keys ----

std::string RegistryPath() { return RootSite()->registryPath(); }
// Each of these looks up the current site at the moment of the call, so the same call can reach
// different registry files on threads with different EnvScopes.
std::optional<Value> GetValue(const std::string& keyPath, const std::string& valueName) {
  return GetValue(*RootSite(), keyPath, valueName);
}
std::optional<std::string> GetString(const std::string& keyPath, const std::string& valueName) {
  return GetString(*RootSite(), keyPath, valueName);
}
void SetValue(const std::string& keyPath, const Value& value) { SetValue(*RootSite(), keyPath, value); }
void SetString(const std::string& keyPath, const std::string& valueName, const std::string& text) {
  SetString(*RootSite(), keyPath, valueName, text);
}
bool CreateKey(const std::string& keyPath) { return CreateKey(*RootSite(), keyPath); }
bool DeleteValue(const std::string& keyPath, const std::string& valueName) {
  return DeleteValue(*RootSite(), keyPath, valueName);
}
bool DeleteKeyTree(const std::string& keyPath) { return DeleteKeyTree(*RootSite(), keyPath); }
bool KeyExists(const std::string& keyPath) { return KeyExists(*RootSite(), keyPath); }
std::vector<std::string> SubKeys(const std::string& keyPath) { return SubKeys(*RootSite(), keyPath); }
std::vector<Value> Values(const std::string& keyPath) { return Values(*RootSite(), keyPath); }
Variant ShellRegRead(const std::string& fullPath) { return ShellRegRead(*RootSite(), fullPath); }
std::string ExportKey(const std::string& keyPath, bool utf16) { return ExportKey(*RootSite(), keyPath, utf16); }
void ImportText(const std::string& regFileContents, const std::string& sourceName) {
  ImportText(*RootSite(), regFileContents, sourceName);
}

}  // namespace qv::reg
