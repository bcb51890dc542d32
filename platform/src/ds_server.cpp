// Private slapd servers: configuration, loading, start and stop.
#include "qv/ds_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "posix_file.h"
#include "qv/error.h"
#include "qv/process.h"
#include "qv/text.h"

namespace qv::ds {

namespace fs = std::filesystem;

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

namespace {

// This is the source named in every `ComError` raised by `Fail`.
constexpr const char* kSource = "QVelora.Directory";

[[noreturn]] void Fail(const std::string& description) { throw ComError(err::Fail, kSource, description); }

// The path is made absolute against the working directory and normalized as text, so "a/../b"
// becomes "<cwd>/b". The same string then appears in slapd's command line, which `RunningPid`
// matches.
std::string Absolute(const std::string& folder) { return fs::absolute(fs::path(folder)).lexically_normal().string(); }

// The first of `candidates` that exists, else the bare name (found through PATH).
std::string FindProgram(const std::string& name) {
  // The directories are checked in this order, and a program counts as found only when executable.
  for (const char* dir : {"/usr/sbin/", "/usr/local/sbin/", "/usr/bin/", "/usr/local/libexec/", "/usr/libexec/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

std::string FindFirst(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (fs::exists(c)) return c;
  // The first candidate is returned when none exists, so the configuration names a path that slapd
  // or slaptest will then report.
  return *candidates.begin();
}

std::string Trimmed(const std::string& s) { return std::string(text::Trim(s)); }

// Whether the process exists and has not ended (a zombie left to a parent that
// does not reap has ended).
bool Alive(pid_t pid) {
  // When `kill` fails with anything other than ESRCH (for example EPERM), the process exists and
  // its state is read from /proc. If /proc cannot be read, the process counts as ended.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat;
  if (detail::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat) != 0) return false;
  // The state follows the last ")" because the command name may hold ")". In "12 (slapd) Z ...",
  // the character at `close + 2` is 'Z'.
  const size_t close = stat.rfind(')');
  return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::string ConfigPath(const std::string& folder) { return folder + "/slapd.conf"; }
std::string PidPath(const std::string& folder) { return folder + "/slapd.pid"; }

// The pid of the folder's running slapd, or 0.
pid_t RunningPid(const std::string& folder) {
  std::string text;
  if (detail::ReadWholeFile(PidPath(folder), text) != 0) return 0;
  // Text that is not a number gives 0, which is treated like a missing file.
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0) return 0;
  if (!Alive(static_cast<pid_t>(pid))) return 0;
  // A pid left behind by a server that ended may have been given to another process.
  std::string cmdline;
  if (detail::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline) != 0) return 0;
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  // Both checks hold only for a slapd started with this folder's absolute configuration path.
  // `StartServer` passes exactly that path with -f.
  if (cmdline.find("slapd") == std::string::npos || cmdline.find(ConfigPath(folder)) == std::string::npos)
    return 0;
  return static_cast<pid_t>(pid);
}

bool SocketAnswers(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A longer path would be cut short here; `WriteServerConfig` rejects such folders.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string PercentEncodePath(const std::string& path) {
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte but unreserved characters becomes %XX in upper case, "/" included. So "/d/ldapi"
    // becomes "%2Fd%2Fldapi", the form in which an ldapi URL carries its socket path.
    if (std::isalnum(u) || std::strchr("-._~", c) != nullptr) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

// Values are written between double quotes in slapd.conf. A quote, a backslash or a line break
// would end or split such a value.
void CheckConfigText(const std::string& what, const std::string& value) {
  for (char c : value)
    if (c == '"' || c == '\n' || c == '\r' || c == '\\')
      Fail(what + " \"" + value + "\" cannot be written into a slapd configuration (it holds a quote, "
                  "backslash or line break)");
}

}  // namespace

// This is the identity slapd gives a client of this process's effective ids on ldapi. For gid 50
// and uid 100, it is "gidNumber=50+uidNumber=100,cn=peercred,cn=external,cn=auth".
std::string ProcessIdentityDn() {
  return "gidNumber=" + std::to_string(::getegid()) + "+uidNumber=" + std::to_string(::geteuid()) +
         ",cn=peercred,cn=external,cn=auth";
}

std::string ServerSocketPath(const std::string& folder) { return Absolute(folder) + "/ldapi"; }
std::string ServerSocketUri(const std::string& folder) {
  return "ldapi://" + PercentEncodePath(ServerSocketPath(folder));
}
std::string ServerPathPrefix(const std::string& folder) {
  return "LDAP://" + PercentEncodePath(ServerSocketPath(folder));
}

void WriteServerConfig(const ServerConfig& config) {
  const std::string folder = Absolute(config.folder);
  // Every value is checked before anything is created or written.
  CheckConfigText("The folder", folder);
  const std::string socket = ServerSocketPath(folder);
  // The `>=` leaves room for the terminating NUL in `sun_path`.
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path))
    Fail("The directory folder " + folder + " is too deep: its socket path " + socket + " is longer than " +
         std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes, the most a Unix socket can have");
  for (const std::string& s : config.schemaFiles) CheckConfigText("The schema file", s);
  for (const std::string& s : config.indexes) CheckConfigText("The index", s);
  CheckConfigText("The suffix", config.suffix);
  for (const std::string* s : {&config.tlsCertificateFile, &config.tlsKeyFile, &config.tlsCaFile})
    CheckConfigText("The TLS file", *s);
  std::error_code ec;
  fs::create_directories(folder + "/data", ec);
  if (ec) Fail("Cannot make the directory folder " + folder + "/data: " + ec.message());
  const std::string schemaDir = FindFirst({"/etc/ldap/schema", "/etc/openldap/schema", "/usr/local/etc/openldap/schema"});
  const std::string moduleDir = FindFirst({"/usr/lib/ldap", "/usr/lib64/openldap", "/usr/lib/openldap",
                                           "/usr/local/libexec/openldap"});
  std::string conf;
  conf += "# Written by the kit; the server runs as the user that started it.\n";
  for (const char* s : {"core", "cosine", "inetorgperson"})
    conf += "include \"" + schemaDir + "/" + s + ".schema\"\n";
  for (const std::string& s : config.schemaFiles) conf += "include \"" + Absolute(s) + "\"\n";
  conf += "modulepath \"" + moduleDir + "\"\n";
  conf += "moduleload back_mdb\n";
  // `RunningPid` reads the pid file that this line names.
  conf += "pidfile \"" + PidPath(folder) + "\"\n";
  conf += "argsfile \"" + folder + "/slapd.args\"\n";
  conf += "sizelimit unlimited\n";
  conf += "timelimit unlimited\n";
  // TLS is configured only with a certificate. Client certificates are asked for, but not
  // required, only when a CA file is given.
  if (!config.tlsCertificateFile.empty()) {
    conf += "TLSCertificateFile \"" + Absolute(config.tlsCertificateFile) + "\"\n";
    conf += "TLSCertificateKeyFile \"" + Absolute(config.tlsKeyFile) + "\"\n";
    if (!config.tlsCaFile.empty()) {
      conf += "TLSCACertificateFile \"" + Absolute(config.tlsCaFile) + "\"\n";
      conf += "TLSVerifyClient try\n";
    }
  }
  conf += "\n";
  conf += "database mdb\n";
  // This is the map size of the mdb database in bytes, 1 GiB.
  conf += "maxsize 1073741824\n";
  conf += "suffix \"" + config.suffix + "\"\n";
  conf += "directory \"" + folder + "/data\"\n";
  for (const std::string& index : config.indexes.empty() ? std::vector<std::string>{"objectClass eq"} : config.indexes)
    conf += "index " + index + "\n";
  // The access rules are written as given, and a final newline is ensured.
  conf += config.accessRules;
  if (!conf.empty() && conf.back() != '\n') conf += '\n';
  std::ofstream out(ConfigPath(folder), std::ios::trunc);
  out << conf;
  out.close();
  // The stream is checked after `close`, so a failed final write is caught too.
  if (!out) Fail("Cannot write " + ConfigPath(folder));
}

void LoadLdif(const std::string& folderIn, const std::string& ldif) {
  const std::string folder = Absolute(folderIn);
  // slapadd writes the database files directly, so the server must not run.
  if (RunningPid(folder) != 0) Fail("The directory server of " + folder + " runs; stop it before loading");
  const std::string file = folder + "/load.ldif";
  {
    std::ofstream out(file, std::ios::trunc);
    out << ldif;
    if (!out) Fail("Cannot write " + file);
  }
  ::chmod(file.c_str(), 0600);
  process::Options options;
  options.mergeErrors = true;
  const process::Result r = process::Run({FindProgram("slapadd"), "-q", "-f", ConfigPath(folder), "-l", file}, options);
  std::error_code ec;
  // The file is removed whether or not slapadd succeeded.
  fs::remove(file, ec);
  if (!r.ok()) Fail("Loading entries into the directory of " + folder + " failed: " + Trimmed(r.out + r.err));
}

std::string HashPassword(const std::string& password) {
  process::Options options;
  options.input = password;  // never on a command line
  // The password goes in through stdin and `-T /dev/stdin`. `-n` leaves the newline off the
  // output.
  const process::Result r = process::Run({FindProgram("slappasswd"), "-n", "-h", "{SSHA}", "-T", "/dev/stdin"}, options);
  const std::string hash = Trimmed(r.out);
  // Only slappasswd's own message is shown, which never holds the password.
  if (!r.ok() || hash.rfind("{SSHA}", 0) != 0)
    Fail("Hashing a password with slappasswd failed: " +
         (hash.rfind("{SSHA}", 0) == 0 ? std::string() : Trimmed(r.err)));
  return hash;
}

bool ServerRunning(const std::string& folder) { return RunningPid(Absolute(folder)) != 0; }

bool StartServer(const std::string& folderIn, int port) {
  const std::string folder = Absolute(folderIn);
  // An already running server gives false, not an error.
  if (RunningPid(folder) != 0) return false;
  if (!fs::exists(ConfigPath(folder))) Fail("There is no directory server in " + folder + " (slapd.conf is missing)");
  const std::string socket = ServerSocketPath(folder);
  std::error_code ec;
  fs::remove(socket, ec);  // left by a server that did not end cleanly
  std::string urls = ServerSocketUri(folder);
  // The TCP listener is added only for a positive port, and only on loopback.
  if (port > 0) urls += " ldap://127.0.0.1:" + std::to_string(port) + "/";
  const std::string log = folder + "/slapd.log";
  process::Options options;
  options.outputFile = log;  // slapd leaves its server behind, which must not hold a pipe
  const process::Result r = process::Run({FindProgram("slapd"), "-f", ConfigPath(folder), "-h", urls}, options);
  // `r` is slapd's own exit status, which arrives once it has detached its server.
  if (!r.ok()) {
    // slapd tells its reasons to syslog once it has left the terminal; slaptest
    // reads the same configuration and says them here.
    std::string said;
    detail::ReadWholeFile(log, said);
    process::Options check;
    check.mergeErrors = true;
    const process::Result test = process::Run({FindProgram("slaptest"), "-u", "-f", ConfigPath(folder)}, check);
    if (!test.ok()) said += "\n" + test.out;
    Fail("The directory server of " + folder + " did not start: " +
         (Trimmed(said).empty() ? "slapd ended with status " + std::to_string(r.status) : Trimmed(said)));
  }
  // The socket gets up to 200 tries 50 ms apart, about 10 seconds, to accept a connection.
  for (int i = 0; i < 200; ++i) {
    if (SocketAnswers(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Fail("The directory server of " + folder + " started but its socket " + socket + " does not answer");
}

bool StopServer(const std::string& folderIn) {
  const std::string folder = Absolute(folderIn);
  const pid_t pid = RunningPid(folder);
  // Returns false when no slapd of this folder runs.
  if (pid == 0) return false;
  ::kill(pid, SIGTERM);
  // SIGTERM is given about 30 seconds (600 × 50 ms), then SIGKILL about 5 more. A zombie counts as
  // ended through `Alive`.
  for (int i = 0; i < 600; ++i) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 100; ++i) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Fail("The directory server of " + folder + " (pid " + std::to_string(pid) + ") does not end");
}

}  // namespace qv::ds
