// The directory service: entries of an LDAP directory bound by path, read and
// written through an attribute cache, and searches that give a detached result
// set, in the manner of the LDAP provider and the directory search provider of the
// original platform. Built on OpenLDAP's libldap.
//
// Paths: "LDAP://host[:port]/<DN>". A host part that starts with "%2F" names a
// local socket ("LDAP://%2Fsrv%2Fshop%2Fldap%2Fldapi/ou=Members,o=Q-Velora" is
// ldapi:///srv/shop/ldap/ldapi); any other host is reached over TCP (port 389
// unless given).
//
// Credentials: a user name (a DN) and a password bind simply. An empty user name
// and password bind with the identity of the process: SASL EXTERNAL, which on a
// local socket is the process's Unix user. Nothing is ever bound anonymously in
// the place of the process identity: where the server does not accept EXTERNAL
// the bind fails.
//
// TCP and TLS: a connection over TCP is encrypted before anything is bound:
// StartTLS on "LDAP://host[:port]", TLS from the start on port 636 (ldaps). The
// server's certificate must verify against the CA file that the site's settings
// name (else the system's certificate authorities) and name the host of the
// path; a certificate that does not fails the bind, naming the server and the
// reason. A server that offers no TLS gets no simple bind (its password would
// cross in clear): err 0x80072028 (strong authentication required), unless the
// site's settings allow it. The process identity (empty user name) over TCP is
// the kit's own certificate, offered when the settings name one. The settings
// (all texts, under kDirectorySettingsKey of the site's registry, read at each
// new connection):
//   "TLSCACertFile"   PEM file of the CA(s) that sign the server's certificate
//   "TLSCertFile"     the kit's certificate (PEM), "TLSKeyFile" its key
//   "AllowPlainBind"  "1": a server without TLS gets simple binds in clear
// Local sockets (ldapi) need none of this and read none of it.
//
// Connections are kept per server and credentials for the life of the process:
// binding thousands of entries with one set of credentials binds once. A
// connection that the server dropped is opened again at its next use.
//
// Errors: ComError with source "QVelora.Directory", the number of the LDAP result
// as the original platform maps it (err::DsNoSuchObject, err::DsInvalidCredentials,
// err::DsServerDown, err::AccessDenied for insufficient access, ...) and the
// server's own reason as the description (its result text and diagnostic
// message). A password never appears in a description. An attribute without value
// in the cache: err::DsPropertyNotFound.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv/db.h"
#include "qv/object.h"
#include "qv/variant.h"

namespace qv::ds {

// The site's settings for directory servers reached over TCP (see above).
inline constexpr const char* kDirectorySettingsKey =
    "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora\\ConfigTypes\\Directory";
inline constexpr const char* kCaFileValue = "TLSCACertFile";
inline constexpr const char* kCertFileValue = "TLSCertFile";
inline constexpr const char* kKeyFileValue = "TLSKeyFile";
inline constexpr const char* kAllowPlainBindValue = "AllowPlainBind";

// PutEx controls (ADS_PROPERTY_*).
constexpr int32_t kPropertyClear = 1;
constexpr int32_t kPropertyUpdate = 2;
constexpr int32_t kPropertyAppend = 3;
constexpr int32_t kPropertyDelete = 4;

// An entry of the directory (IADs).
class Entry : public virtual Object {
 public:
  // Loads every attribute of the entry into the cache; pending changes are dropped.
  virtual void GetInfo() = 0;
  // Writes the pending changes to the directory (one modify); on success nothing
  // is pending any more, on failure the changes stay pending.
  virtual void SetInfo() = 0;
  // All values of an attribute as a zero-based list of texts, also for one value;
  // loads the cache first when it was never loaded. err::DsPropertyNotFound when
  // the attribute has no value.
  virtual Variant GetEx(const std::string& name) = 0;
  // kPropertyUpdate replaces every value by `values` (a list, or one value);
  // kPropertyClear removes the attribute (values ignored); kPropertyAppend and
  // kPropertyDelete add or remove the given values. The cache shows the change at
  // once; the directory gets it at SetInfo.
  virtual void PutEx(int32_t control, const std::string& name, const Variant& values) = 0;
  // The relative name ("cn=jdoe"), the path of the containing object and the
  // entry's own path, in the path form given at binding.
  virtual std::string Name() const = 0;
  virtual std::string Parent() const = 0;
  virtual std::string ADsPath() const = 0;
  // The distinguished name (the path without "LDAP://host/").
  virtual std::string DistinguishedName() const = 0;
};
using EntryPtr = std::shared_ptr<Entry>;

// A container (IADsContainer): bound and read like an entry.
class Container : public virtual Entry {};
using ContainerPtr = std::shared_ptr<Container>;

// The parts of a path.
struct Path {
  std::string host;  // "host", "host:port" or "%2F..." (a socket); empty for the default
  std::string dn;    // may be empty (the root)
  // "LDAP://" + host + "/" + dn.
  std::string text() const;
  // The libldap URI of the server: "ldapi://%2F...", "ldaps://host:636" for the
  // TLS port, else "ldap://host[:port]".
  std::string uri() const;
  // Whether the host part names a local socket, and whether it names the port
  // that speaks TLS from the start (636).
  bool socket() const;
  bool tlsFromStart() const;
};
// Parses "LDAP://host/dn" (the scheme in any case). ComError 0x80005000
// (E_ADS_BAD_PATHNAME) for a path of another form.
Path ParsePath(const std::string& path);

// Binds the object at `path` (OpenDSObject): checks that it exists and that the
// credentials may see it, and returns it with its attributes loaded (as by
// GetInfo at the moment of the bind). Every bound object
// offers the Container interface as well.
ContainerPtr OpenDSObject(const std::string& path, const std::string& user,
                          const std::string& password, int32_t flags = 0);

// Many entries at once, each as OpenDSObject binds it, with up to `window`
// reads outstanding on the kept connection instead of one round trip each
// (paths of another server, or credentials, are read after those before them).
// In the order of `paths`: the entry, or (entry null) the error its own
// OpenDSObject would have raised.
struct OpenedEntry {
  ContainerPtr entry;
  std::exception_ptr failure;
};
std::vector<OpenedEntry> OpenDSObjects(const std::vector<std::string>& paths, const std::string& user,
                                       const std::string& password, size_t window);

// Writes the pending changes of `entries` (bound by OpenDSObject or
// OpenDSObjects), each as its SetInfo does, one modification each, with up to
// `window` outstanding on the kept connection instead of one round trip each.
// Every modification is sent only after those before it in `entries`; once one
// fails nothing more is sent, and the answers of those already sent are
// awaited. `reached` (when given) is told "directory-writes-outstanding" once,
// with modifications sent and no answer read yet: a point where a test may
// strike the process (qv::mts::CommitPoint). What it came to:
struct WriteOutcome {
  // The first entry (in the order given) whose modification failed, and the
  // error its own SetInfo would have raised; entries.size() and null when all
  // were written. Its changes, and those of the entries not sent, stay pending.
  size_t failedAt = 0;
  std::exception_ptr failure;
  // Entries after `failedAt` that the server had written all the same (their
  // changes no longer pending), in order.
  std::vector<size_t> writtenAfter;
};
using WritePoint = std::function<void(const char* point)>;
// Entries to read while the modifications are outstanding, as OpenDSObjects
// reads them: the reads of the writes' server and credentials go beside the
// writes on their connection (the server answers them while the writes wait
// for its disk), any others after the writes. Whatever the writes come to,
// every path is read: `opened` is what OpenDSObjects would have given.
struct ReadAhead {
  std::vector<std::string> paths;
  std::string user;
  std::string password;
  std::vector<OpenedEntry> opened;  // filled by SetInfoAll, in the order of `paths`
};
WriteOutcome SetInfoAll(const std::vector<EntryPtr>& entries, size_t window, const WritePoint& reached = {},
                        ReadAhead* ahead = nullptr);

// Runs a search given as the search provider's command text
//   "<LDAP://host/base>;filter;attr1,attr2,...[;scope]"
// with scope "base", "onelevel" or "subtree" (the default). The result is
// detached and fully fetched, one field per requested attribute in the order
// asked: "ADsPath" holds the entry's path as text; an attribute that the
// directory's schema declares single-valued holds its value as text, any other
// attribute the list of its values (zero-based, directory order); an attribute
// the entry lacks is null. Rows come in the order the directory returned them.
db::RecordsetPtr Search(const std::string& commandText, const std::string& user,
                        const std::string& password);

// Several searches, each as Search runs it, with up to `window` outstanding on
// the kept connection instead of one round trip each (searches of another
// server are sent after those before them). `reached` (when given) is told
// "directory-searches-outstanding" once, with searches sent and no answer read
// yet. In the order of `commandTexts`: the result, or (result null) the error
// its own Search would have raised.
struct SearchOutcome {
  db::RecordsetPtr result;
  std::exception_ptr failure;
};
std::vector<SearchOutcome> SearchAll(const std::vector<std::string>& commandTexts, const std::string& user,
                                     const std::string& password, size_t window,
                                     const std::function<void(const char* point)>& reached = {});

// A value put into a DN, escaped as RFC 4514 asks: "," "+" "\"" "\\" "<" ">" ";"
// "=" and NUL anywhere, "#" or a blank at the start, a blank at the end.
std::string EscapeDnValue(std::string_view value);
// A value put into a search filter, escaped as RFC 4515 asks: "*" "(" ")" "\\"
// and NUL as "\2a" "\28" "\29" "\5c" "\00".
std::string EscapeFilterValue(std::string_view value);
// Empty when `filter` is one whole search filter as RFC 4515 writes it
// ("(cn=h*)", "(mail=*)", "(|(a=b)(c=d))", "(!(x=1))", "(cn:dn:=x)"), with
// nothing after its closing parenthesis; otherwise what is wrong and where. A
// text that passes can stand as one term inside an "(&...)" group: it cannot
// close the group or add terms beside itself.
std::string FilterProblem(std::string_view filter);

// One LDIF line (RFC 2849) with its newline: "name: value" when the value is a
// safe string, otherwise "name:: " and the value in base64 (values from the
// directory or a site's data can hold anything: blanks at either end, non-ASCII
// text, line breaks).
std::string LdifLine(std::string_view name, std::string_view value);
// Base64 as LDIF writes it (RFC 4648 alphabet, "=" padding); the decoder skips
// padding and line breaks and throws std::invalid_argument on any other
// character.
std::string Base64Encode(std::string_view data);
std::string Base64Decode(std::string_view text);

// The number of a search filter that is not valid (the LDAP filter error).
constexpr int32_t kErrFilterUnknown = static_cast<int32_t>(0x8007203Eu);

// Closes every kept connection (the next use opens them again); for tools and
// tests that stop a server.
void CloseConnections();
// How many binds this process has made since it started (for diagnostics).
int64_t BindCount();

}  // namespace qv::ds
