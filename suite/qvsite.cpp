// qvsite: sets up and removes a Q-Velora site on this machine.
//
//   qvsite create DIR [--backend sqlite|postgresql] [--sample [--scale N]]
//                     [--components FOLDER | --no-components | --no-kit]
//                     [--group NAME]
//                     [--pg-host HOST[:PORT]] [--pg-sslmode MODE] [--pg-sslrootcert FILE]
//                     [--ldap-uri URI --script-code-file FILE [--ldap-ca FILE]
//                      [--ldap-cert FILE --ldap-key FILE] [--ldap-allow-plain-bind]]
//   qvsite register DIR [--components FOLDER] [--no-package]
//   qvsite recover DIR
//   qvsite start DIR [--port N]
//   qvsite stop DIR
//   qvsite drop DIR
//   qvsite backup DIR DEST
//   qvsite restore DIR BACKUP
//   qvsite --help
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "SampleCompany.h"
#include "Site.h"
#include "SiteBackup.h"
#include "SiteDirectory.h"
#include "qv/com.h"
#include "qv/db.h"
#include "qv/db_backend.h"
#include "qv/env.h"
#include "qv/error.h"
#include "valtrane/valtrane.h"

namespace {

// What each command does, after the usage lines.
const char* kDescriptions =
    "create  Sets up a new site in the folder DIR (made when missing): the registry\n"
    "        file DIR/registry.reg with the suite's settings (installed modules\n"
    "        Q-Basis, Q-Vendo, Q-Acquire) and the ODBC data sources QVCommon,\n"
    "        QListing, QVendo, QAcquire and QVMetabase, and one empty database with\n"
    "        the site schema per data source:\n"
    "          sqlite      (default) the files DIR/qvcommon.db, DIR/qlisting.db, ...\n"
    "          postgresql  the databases <name of DIR>_qvcommon, ... on the server\n"
    "                      that PGHOST, PGPORT, PGUSER and PGPASSWORD name; the\n"
    "                      password is kept in the registry file (mode 0600).\n"
    "        --sample fills the databases with a German company before the\n"
    "        changeover (home currency DEM, the twelve EMU currencies at their\n"
    "        irrevocable rates, USD, GBP and CHF; partners, prices, contracts,\n"
    "        budgets, requisitions, invoices), a few hundred rows, and its directory\n"
    "        with the members of its offices and their spend limits. --scale N (a\n"
    "        decimal such as 0.01) makes it a company of N times a large one's size:\n"
    "        at N = 1 a million catalog prices, 20,000 partners, 5,000 offices and\n"
    "        20,000 members. The same N gives the same company every time.\n"
    "        Refuses, changing nothing, when DIR already holds a registry file or\n"
    "        any of the databases exists. Prints the line that points the kit at the\n"
    "        site: export QVELORA_REGISTRY=DIR/registry.reg\n"
    "        The kit's component libraries (libValtrane.so, libAffilio.so) are\n"
    "        registered in the new site and installed into the transaction-server\n"
    "        package \"Q-Velora\", the suite's log and registry components\n"
    "        (libQVelora.so) and the membership service (libMemAdmin.so) are\n"
    "        registered; they are taken from --components FOLDER, else\n"
    "        $QVELORA_COMPONENTS, else lib/ beside the folder of qvsite.\n"
    "        --no-components skips that. The site's log is DIR/qvelora.log; its\n"
    "        membership settings name the site's own directory server.\n"
    "        The site's business data and logs are the owner's alone: the folders\n"
    "        create makes get mode 0700, the SQLite databases 0600 (the registry\n"
    "        file 0600 in any case). --group NAME lets that group read them too:\n"
    "        folders 2750 with group NAME, databases 0640.\n"
    "        Servers of the suite's own, reached over the network:\n"
    "        --pg-host HOST[:PORT] makes the databases on that PostgreSQL server\n"
    "        (instead of PGHOST, PGPORT); --pg-sslmode MODE (libpq's sslmode, such\n"
    "        as verify-full) and --pg-sslrootcert FILE (the CA of the server's\n"
    "        certificate) are kept with each data source (SSLMode, SSLRootCert).\n"
    "        --ldap-uri ldap://HOST[:PORT] (StartTLS) or ldaps://HOST (port 636)\n"
    "        puts the site's members on that directory server: the site gets no\n"
    "        directory server of its own, and the script account\n"
    "        cn=QVMemScriptUser,ou=members,o=Q-Velora there must read them with\n"
    "        the password in --script-code-file FILE (\"-\": standard input); it is\n"
    "        tried before the site is made. --ldap-ca FILE is the CA the server's\n"
    "        certificate must verify against (default: the system's), --ldap-cert\n"
    "        and --ldap-key the kit's own certificate with which it writes the\n"
    "        members (SASL EXTERNAL). A server that offers no TLS gets no password\n"
    "        unless --ldap-allow-plain-bind is given.\n"
    "register  Registers the kit's component libraries again in the existing site in\n"
    "        DIR (after a rebuild or a move); --no-package leaves the package alone.\n"
    "recover Finishes what a conversion run of the site in DIR left unfinished\n"
    "        (killed, or unable to finish after its decision), exactly as the next\n"
    "        run would before it converts anything: transactions left prepared on\n"
    "        the PostgreSQL databases of its data sources are committed where the\n"
    "        run had decided to commit and rolled back otherwise, and the members'\n"
    "        spend-limit journal is closed when that run committed, its members'\n"
    "        old limits restored when it did not (the directory server must run:\n"
    "        qvsite start DIR). Prints what it did.\n"
    "start   Starts the directory server of the site in DIR on the socket\n"
    "        DIR/ldap/ldapi (and on 127.0.0.1:N with --port N) and prints the line\n"
    "        that points OpenLDAP's clients at it, so that after\n"
    "          eval \"$(qvsite start DIR)\"\n"
    "        \"ldapsearch -Q -Y EXTERNAL -b o=Q-Velora\" shows the members. A server\n"
    "        that already runs is left running. When the site's membership settings\n"
    "        name another directory server (one shared by several web servers),\n"
    "        nothing is started (the site has no server of its own) and the line\n"
    "        names that server.\n"
    "stop    Stops the directory server of the site in DIR (a stopped one stays so).\n"
    "drop    Removes the site in DIR: the databases its data sources name, its\n"
    "        directory server (stopped first), its registry file, and DIR itself\n"
    "        when nothing else is left in it.\n";

using Progress = std::function<void(const std::string&)>;

// The names of the database backends, "a or b".
std::string BackendNames() {
  // Joins the provider names in the order Providers() lists them: with three providers a, b and c
  // the text is "a, b or c", with two "a or b", with one just "a", and with none it stays empty.
  std::string names;
  const auto& all = qv::db::Providers();
  for (size_t i = 0; i < all.size(); ++i)
    names += std::string(i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i]->name();
  return names;
}

// The text as one shell word.
std::string ShellWord(const std::string& text) {
  // An empty text starts as not plain, so it comes out as '' and still counts as one shell word.
  bool plain = !text.empty();
  for (char c : text) {
    // The char is cast to unsigned char because isalnum is undefined for negative values, which
    // bytes above 0x7F give on platforms where char is signed.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:,@%=", c))) {
      plain = false;
    }
  }
  // A text made only of letters, digits and the listed punctuation needs no quoting, e.g.
  // /srv/site/registry.reg stays as it is.
  if (plain) return text;
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special, so each ' closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The password in FILE ("-": standard input): its first line.
std::string ReadSecretFile(const std::string& file) {
  std::string line;
  if (file == "-") {
    // With "-" only the first line of standard input is read, so the password can be piped in
    // without being written to a file.
    std::getline(std::cin, line);
  } else {
    std::ifstream in(file);
    if (!in) throw qvsite::SiteError("cannot read " + file + ": " + std::strerror(errno));
    std::getline(in, line);
  }
  // A trailing carriage return from a file with Windows line endings is dropped, so "secret\r\n"
  // yields "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // An empty first line, or an empty input, is refused here rather than sent to the directory
  // server as an empty password.
  if (line.empty()) throw qvsite::SiteError("the script account's password in " + file + " is empty");
  return line;
}

// Declared ahead because TakeFolder and the commands above its definition report argument errors
// through it.
int Usage(const std::string& problem);

// An option with a value at args[i]: "--name VALUE" (i then moves past the
// value) or "--name=VALUE".
struct OptionValue {
  bool given = false;    // args[i] is the option
  bool missing = false;  // "--name" was the last argument
  std::string value;
};
// An argument that only starts with the name, such as "--portal" for "--port", does not match,
// because the joined form needs the "=". For {"start", "DIR", "--port", "389"} with i = 2 the
// value is "389" and i ends at 3; for "--port=389" i stays put.
OptionValue ReadOption(const std::vector<std::string>& args, size_t& i, const std::string& name) {
  OptionValue option;
  if (args[i] == name) {
    option.given = true;
    // A name that is the last argument reports missing and leaves i unchanged, so the caller can
    // show the usage.
    option.missing = i + 1 >= args.size();
    if (!option.missing) option.value = args[++i];
  } else if (args[i].rfind(name + "=", 0) == 0) {
    option.given = true;
    option.value = args[i].substr(name.size() + 1);
  }
  return option;
}

// A command's plain argument: its folder. An unknown option or a second
// folder is wrong: returns Usage's status then, else 0.
int TakeFolder(const std::string& arg, bool haveFolder, std::string& folder) {
  // Any argument beginning with '-' is taken as an option, so a folder whose name starts with a
  // dash must be given as ./-name.
  if (!arg.empty() && arg[0] == '-') return Usage("unknown option " + arg);
  // The status from Usage is 2, never 0, so callers can test the result as a boolean.
  if (haveFolder) return Usage("more than one folder given");
  folder = arg;
  return 0;
}

// ---- the commands ----

int Create(const std::vector<std::string>& args, const Progress& progress) {
  qvsite::CreateOptions options;
  bool withComponents = true;
  std::string componentFolder;
  std::string dir;
  bool haveDir = false;
  std::string ldapUri, scriptCodeFile;
  // Options that only store a string value are looked up in this table. Each entry points at the
  // field it fills, either in options or in a local, and the first name that matches wins.
  const std::vector<std::pair<std::string, std::string*>> valued{
      {"--pg-host", &options.postgres.host},       {"--pg-sslmode", &options.postgres.sslMode},
      {"--pg-sslrootcert", &options.postgres.sslRootCert}, {"--ldap-uri", &ldapUri},
      {"--ldap-ca", &options.directory.caFile},    {"--ldap-cert", &options.directory.certFile},
      {"--ldap-key", &options.directory.keyFile},  {"--script-code-file", &scriptCodeFile}};
  for (size_t i = 1; i < args.size(); ++i) {
    // The argument is copied before ReadOption can move i past a value, so the later plain-word
    // checks and TakeFolder still see this argument and not its value.
    std::string arg = args[i];
    bool taken = false;
    for (const auto& [name, target] : valued) {
      const OptionValue option = ReadOption(args, i, name);
      if (!option.given) continue;
      if (option.missing) return Usage(name + " needs a value");
      *target = option.value;
      taken = true;
      break;
    }
    if (taken) continue;
    if (arg == "--ldap-allow-plain-bind") {
      options.directory.allowPlainBind = true;
      continue;
    }
    // Each ReadOption in this chain moves i only when its name matches, so a branch that does not
    // match leaves the position for the next test.
    if (const OptionValue backend = ReadOption(args, i, "--backend"); backend.given) {
      if (backend.missing) return Usage("--backend needs a value");
      const qv::db::Provider* provider = qv::db::FindProvider(backend.value);
      if (!provider) return Usage("unknown backend \"" + backend.value + "\" (" + BackendNames() + ")");
      options.backend = provider->backend();
    } else if (arg == "--sample") {
      options.sample = true;
    } else if (const OptionValue scale = ReadOption(args, i, "--scale"); scale.given) {
      if (scale.missing) return Usage("--scale needs a number");
      try {
        // ParseSampleScale reports a malformed number as invalid_argument, which becomes a usage
        // error with exit status 2, not a failure with status 1.
        options.scale = qvsite::ParseSampleScale(scale.value);
      } catch (const std::invalid_argument& e) {
        return Usage(e.what());
      }
    } else if (const OptionValue components = ReadOption(args, i, "--components"); components.given) {
      if (components.missing) return Usage("--components needs a folder");
      componentFolder = components.value;
    } else if (const OptionValue group = ReadOption(args, i, "--group"); group.given) {
      if (group.missing || group.value.empty()) return Usage("--group needs a group name");
      options.group = group.value;
    } else if (arg == "--no-components") {
      withComponents = false;
    } else if (arg == "--no-kit") {
      // The suite's own components (its registry and log, the membership
      // service) are part of every site; only the kit's are left out.
      withComponents = false;
      // suitePackage marks the run as made without the kit; the check below keeps it from being
      // combined with a component folder.
      options.suitePackage = true;
    } else {
      // Anything that is not a known option must be the site folder, and only one may be given.
      if (const int status = TakeFolder(arg, haveDir, dir)) return status;
      haveDir = true;
    }
  }
  if (!haveDir) return Usage("create needs the site folder");
  options.dir = dir;
  // The URI is turned into the server setting before the password is read, so a malformed URI
  // fails ahead of any read from standard input.
  if (!ldapUri.empty()) options.directory.server = qvsite::DirectoryServerOfUri(ldapUri);
  // --ldap-uri and --script-code-file must come together: either one alone is a usage error.
  if (!scriptCodeFile.empty()) {
    if (ldapUri.empty()) return Usage("--script-code-file goes with --ldap-uri");
    options.directory.scriptCode = ReadSecretFile(scriptCodeFile);
  } else if (!ldapUri.empty()) {
    return Usage("--ldap-uri needs --script-code-file: the password of the script account on that server");
  }
  // --scale alone is refused only when the parsed scale is above zero.
  if (options.scale > 0 && !options.sample) return Usage("--scale goes with --sample");
  if (options.suitePackage && !componentFolder.empty())
    return Usage("--no-kit and --components cannot be given together");
  if (withComponents) {
    try {
      // The component folder is chosen in this order: --components, else DefaultComponentFolder().
      // Only a folder named on the command line turns a lookup failure into an error.
      options.components = qvsite::FindKitComponents(
          componentFolder.empty() ? qvsite::DefaultComponentFolder() : std::filesystem::path(componentFolder));
    } catch (const qvsite::SiteError& e) {
      // Named explicitly: that folder must hold the kit. Otherwise the site is
      // made without the engine, and said so; "qvsite register" adds it later.
      if (!componentFolder.empty()) throw;
      std::cerr << "qvsite: warning: " << e.what()
                << "; the site is made without the engine's components (add them later with "
                   "\"qvsite register\")\n";
    }
  }
  // Progress lines go to standard error, so standard output carries only the export line and eval
  // "$(qvsite create DIR)" sets the variable.
  auto registry = qvsite::CreateSite(options, progress);
  std::cout << "export QVELORA_REGISTRY=" << ShellWord(registry.string()) << std::endl;
  return 0;
}

int Register(const std::vector<std::string>& args, const Progress& progress) {
  std::string dir, componentFolder;
  // Without --no-package, Register also installs the components into the package.
  bool package = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--components") {
      if (i + 1 >= args.size()) return Usage("--components needs a folder");
      componentFolder = args[++i];
    } else if (args[i] == "--no-package") {
      package = false;
    } else if (const int status = TakeFolder(args[i], !dir.empty(), dir)) {
      return status;
    }
  }
  if (dir.empty()) return Usage("register needs the site folder");
  // The path is made absolute before it is checked and handed on, so a relative DIR does not
  // depend on the working directory of later code.
  const std::filesystem::path registry =
      std::filesystem::absolute(std::filesystem::path(dir) / qvsite::kRegistryFileName);
  if (!std::filesystem::exists(registry)) {
    std::cerr << "qvsite: there is no site in " << dir << " (" << registry.string() << " is missing)\n";
    return 1;
  }
  // FindKitComponents runs before RegisterComponents. If the folder does not hold the kit, its
  // SiteError reaches main, which exits with status 1 and registers nothing.
  qvsite::RegisterComponents(
      registry,
      qvsite::FindKitComponents(componentFolder.empty() ? qvsite::DefaultComponentFolder()
                                                        : std::filesystem::path(componentFolder)),
      package, progress);
  return 0;
}

int Recover(const std::vector<std::string>& args, const Progress& progress) {
  // recover takes no options: anything besides the one folder is a usage error.
  if (args.size() != 2) return Usage("recover needs exactly the site folder");
  const std::filesystem::path registry =
      std::filesystem::absolute(std::filesystem::path(args[1]) / qvsite::kRegistryFileName);
  if (!std::filesystem::exists(registry)) {
    std::cerr << "qvsite: there is no site in " << args[1] << " (" << registry.string() << " is missing)\n";
    return 1;
  }
  const std::shared_ptr<qv::Env> env = qv::Env::Open(registry.string());
  // The scope object lives until Recover returns, so whatever it sets up covers creating the
  // engine and both recovery paths below.
  qv::EnvScope site(env);
  // The conversion engine finishes everything a run can leave: the
  // database transactions and the spend-limit journal. A site without the
  // engine registered has no journal; its databases are finished here.
  std::shared_ptr<valtrane::IRecovery> engine;
  try {
    // A ComError from creating the object leaves engine empty, and so does a QueryInterface that
    // finds no IRecovery. Either way the databases are recovered without the journal.
    engine = qv::com::QueryInterface<valtrane::IRecovery>(qv::com::CreateObject(valtrane::kProgIdConverter));
  } catch (const qv::ComError&) {
  }
  if (!engine) {
    // RecoverSite returns how many in-doubt transactions it finished; 0 gets its own wording.
    const int ended = qv::db::RecoverSite(env);
    progress(ended == 0 ? "no transaction was in doubt"
                        : std::to_string(ended) + " in-doubt transaction(s) finished");
    progress("the conversion engine is not registered in this site, so its spend-limit journal was not looked at");
    return 0;
  }
  const std::string done = engine->FinishEarlierRuns();
  if (done.empty()) progress("nothing was left unfinished");
  size_t start = 0;
  // FinishEarlierRuns reports one line per "\r\n"-separated part: "a\r\nb" gives the lines "a" and
  // "b". A trailing "\r\n" ends the loop because start then equals the size.
  while (start < done.size()) {
    const size_t end = done.find("\r\n", start);
    progress(done.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return 0;
}

// start and stop.
int StartOrStop(const std::vector<std::string>& args, const Progress& progress) {
  // start and stop share one handler and tell themselves apart by the command word in args[0].
  const bool start = args[0] == "start";
  std::string dir;
  int port = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    // For stop the option is never given, so "--port" reaches TakeFolder and is refused as an
    // unknown option.
    const OptionValue option = start ? ReadOption(args, i, "--port") : OptionValue{};
    if (option.given) {
      if (option.missing) return Usage("--port needs a number");
      const std::string& value = option.value;
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // The empty check is needed because strtol on "" leaves end at the terminator. Trailing text
      // such as "80x", zero, and values above 65535 are all refused.
      if (value.empty() || *end != '\0' || n < 1 || n > 65535)
        return Usage("--port needs a number from 1 to 65535, not \"" + value + "\"");
      port = static_cast<int>(n);
    } else if (const int status = TakeFolder(args[i], !dir.empty(), dir)) {
      return status;
    }
  }
  // The folder's own name is used in the message, e.g. "stop needs the site folder".
  if (dir.empty()) return Usage(args[0] + " needs the site folder");
  if (start) {
    const qvsite::DirectoryAction action = qvsite::StartSiteDirectory(dir, port);
    // A site whose membership settings name a shared directory server is left alone, and
    // action.server names that server in the message.
    if (!action.own) {
      progress("the site has no directory server of its own: its members are on " + action.server +
               ", named in its membership settings; nothing was started");
    } else {
      progress(action.changed ? "the directory server of the site is running"
                              : "the directory server of the site was already running");
    }
    // The URI is printed for own and shared servers alike, quoted as one shell word, for eval
    // "$(qvsite start DIR)".
    std::cout << "export LDAPURI=" << ShellWord(action.uri) << std::endl;
  } else {
    const qvsite::DirectoryAction action = qvsite::StopSiteDirectory(dir);
    if (!action.own) {
      progress("the site has no directory server of its own: its members are on " + action.server +
               ", named in its membership settings; nothing was stopped");
    } else {
      progress(action.changed ? "the directory server of the site has stopped"
                              : "the directory server of the site was not running");
    }
  }
  return 0;
}

// backup and restore.
int BackupOrRestore(const std::vector<std::string>& args, const Progress& progress) {
  // Exactly a site folder and a backup folder must be given, and neither may start with '-'.
  if (args.size() != 3 || args[1].rfind("-", 0) == 0 || args[2].rfind("-", 0) == 0)
    return Usage(args[0] + " needs the site folder and the backup folder");
  if (args[0] == "backup") {
    qvsite::BackupSiteTo(args[1], args[2], progress);
  } else {
    qvsite::RestoreSiteFrom(args[1], args[2], progress);
  }
  return 0;
}

int Drop(const std::vector<std::string>& args, const Progress& progress) {
  // Drop does its work and reports through DropSite; failures it throws reach main.
  if (args.size() != 2) return Usage("drop needs exactly the site folder");
  qvsite::DropSite(args[1], progress);
  return 0;
}

// The commands in the order of the usage text: the name, its usage lines, and
// what runs it (with the arguments from the command's name on). A handler
// returns the exit status: 0 done, 1 failed (a failure it throws as well), 2
// wrong arguments.
struct Command {
  // The name is matched exactly against the first argument in main.
  const char* name;
  const char* usage;
  // The handler gets the whole argument list, args[0] being the command name, and the progress
  // callback that writes to standard error.
  int (*run)(const std::vector<std::string>& args, const Progress& progress);
};

// This order drives both the usage text and the lookup in main. start and stop, and backup and
// restore, share a handler.
const Command kCommands[] = {
    {"create",
     "  qvsite create DIR [--backend sqlite|postgresql] [--sample [--scale N]]\n"
     "                    [--components FOLDER | --no-components | --no-kit]\n"
     "                    [--group NAME]\n"
     "                    [--pg-host HOST[:PORT]] [--pg-sslmode MODE] [--pg-sslrootcert FILE]\n"
     "                    [--ldap-uri URI --script-code-file FILE [--ldap-ca FILE]\n"
     "                     [--ldap-cert FILE --ldap-key FILE] [--ldap-allow-plain-bind]]\n",
     Create},
    {"register", "  qvsite register DIR [--components FOLDER] [--no-package]\n", Register},
    {"recover", "  qvsite recover DIR\n", Recover},
    {"start", "  qvsite start DIR [--port N]\n", StartOrStop},
    {"stop", "  qvsite stop DIR\n", StartOrStop},
    {"drop", "  qvsite drop DIR\n", Drop},
    {"backup", "  qvsite backup DIR DEST\n", BackupOrRestore},
    {"restore", "  qvsite restore DIR BACKUP\n", BackupOrRestore},
};

// The usage lines come from kCommands, then the help line and the descriptions, so a new command
// appears in the text once it is added to the table.
std::string UsageText() {
  std::string text = "Usage:\n";
  for (const Command& command : kCommands) text += command.usage;
  return text + "  qvsite --help\n\n" + kDescriptions;
}

// Usage errors go to standard error with the full usage text, and the status 2 tells them apart
// from failures (1).
int Usage(const std::string& problem) {
  std::cerr << "qvsite: " << problem << "\n\n" << UsageText();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (qvsite create ... | head -3) must not stop a
  // create or drop half-way: its lines are lost, the work is finished.
  std::signal(SIGPIPE, SIG_IGN);
  // The program name is left out, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command given");
  // Help asked for on purpose goes to standard output with status 0, unlike usage errors.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << UsageText();
    return 0;
  }
  // Every progress line goes to standard error with the "qvsite: " prefix, leaving standard output
  // for the export lines.
  auto progress = [](const std::string& line) { std::cerr << "qvsite: " << line << "\n"; };
  try {
    for (const Command& command : kCommands)
      if (args[0] == command.name) return command.run(args, progress);
    return Usage("unknown command \"" + args[0] + "\"");
  } catch (const qvsite::SiteError& e) {
    std::cerr << "qvsite: " << e.what() << "\n";
  } catch (const qv::ComError& e) {
    // A ComError also prints its source, e.g. the ProgID of the component that failed.
    std::cerr << "qvsite: " << e.what() << " (" << e.source() << ")\n";
  } catch (const std::exception& e) {
    std::cerr << "qvsite: " << e.what() << "\n";
  }
  // Reached only after one of the handlers above has printed an exception, so every thrown failure
  // exits with status 1.
  return 1;
}
