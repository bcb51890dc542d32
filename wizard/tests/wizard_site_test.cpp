// The wizard against a real site made by qvsite with the engine registered, on
// SQLite and on PostgreSQL (the server the libpq variables name). Page 3 lists and selects the partners that GetValidBPs returns;
// page 4 runs the conversion through the engine and reports its outcome.
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "Navigation.h"
#include "ProgramState.h"
#include "WizardTestSupport.h"
#include "frmWiz2.h"
#include "frmWiz3.h"
#include "frmWiz4.h"
#include "qv/db.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "valtrane/valtrane.h"

using namespace eurowiz;
using namespace eurowiz::test;

namespace {

// A German company (home currency DEM) with partners in marks, francs, dollars
// and euro; two partners share a name.
const char* const kCommon[] = {
    "INSERT INTO CURRENCY (CURRENCYCODE, DESCRIPTION, EURO, EPC, HOMECURRENCY) VALUES "
    "('EUR', 'Euro', 1, 0, 0)",
    "INSERT INTO CURRENCY (CURRENCYCODE, DESCRIPTION, EURO, EPC, HOMECURRENCY) VALUES "
    "('DEM', 'German mark', 0, 1, 1)",
    "INSERT INTO CURRENCY (CURRENCYCODE, DESCRIPTION, EURO, EPC, HOMECURRENCY) VALUES "
    "('FRF', 'French franc', 0, 1, 0)",
    "INSERT INTO CURRENCY (CURRENCYCODE, DESCRIPTION, EURO, EPC, HOMECURRENCY) VALUES "
    "('USD', 'US dollar', 0, 0, 0)",
    "INSERT INTO CURRENCYRATE (CURRENCYRATEID, CURRENCYCODE, EUROSALESRATE, RATEFACTOR, "
    "HOMESALESRATE, EFFECTIVEDATE, EXPIRYDATE) VALUES (1, 'DEM', 1.95583, 1, 1, "
    "'1999-01-01 00:00:00.000', NULL)",
    "INSERT INTO CURRENCYRATE (CURRENCYRATEID, CURRENCYCODE, EUROSALESRATE, RATEFACTOR, "
    "HOMESALESRATE, EFFECTIVEDATE, EXPIRYDATE) VALUES (2, 'FRF', 6.55957, 1, 3.3539, "
    "'1999-01-01 00:00:00.000', NULL)",
    "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
    "(3, 'Alpha Handel', 'DEM')",
    "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
    "(5, 'Bureau Beta', 'FRF')",
    "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
    "(6, 'Bureau Beta', 'FRF')",
    "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
    "(8, 'Gamma Inc', 'USD')",
    "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) VALUES "
    "(9, 'Omega Euro', 'EUR')",
};

const char* const kQVCommonKey = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon";

enum class Setup { None, NoHomeCurrency, NoCommonDataSource, MissingCatalogTable };

}  // namespace

Q_DECLARE_METATYPE(Setup)

class WizardSiteTest : public QObject {
  Q_OBJECT

 public:
  // `backend`: "sqlite" or "postgresql", as qvsite names them.
  explicit WizardSiteTest(const char* backend) : m_backend(QString::fromLatin1(backend)) {}

 private:
  QString m_backend;
  QString m_site;
  // The test's site, whose components the pages activate (on this, the GUI thread).
  std::shared_ptr<qv::Env> m_env;
  std::optional<qv::EnvScope> m_scope;
  std::unique_ptr<ScriptedMessageBoxes> m_boxes;

  static QString Tool(const char* name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
  }

  // Runs a tool of the build on the test's site (named in its environment).
  void RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QVELORA_REGISTRY"), QString::fromStdString(m_env->registryPath()));
    p.setProcessEnvironment(environment);
    p.start(program, args);
    QVERIFY2(p.waitForFinished(60000), qPrintable(program));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
             qPrintable(program + QLatin1Char(' ') + args.join(' ') + QStringLiteral(": ") +
                        QString::fromLocal8Bit(p.readAllStandardError())));
  }

  void Exec(const char* dsn, const std::string& sql) {
    qv::db::Connection c(m_env);
    c.Open(std::string("DSN=") + dsn + ";UID=;PWD=;");
    c.Execute(sql);
    c.Close();
  }

  static std::string Scalar(const char* dsn, const std::string& sql) {
    auto rs = qv::db::Recordset::Open(sql, std::string("DSN=") + dsn + ";UID=;PWD=;");
    if (rs->IsEOF()) return "(no row)";
    const qv::Variant v = rs->Value(rs->Fields().at(0).name);
    return v.isNull() ? "NULL" : v.toString();
  }

  // The data source QVCommon loses its registry values (the key itself stays);
  // returns what they were.
  static std::vector<std::pair<std::string, std::string>> RemoveCommonDataSource() {
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* v : {"SERVER", "Database", "UID", "PWD"}) {
      if (auto text = qv::reg::GetString(kQVCommonKey, v)) saved.emplace_back(v, *text);
      qv::reg::DeleteValue(kQVCommonKey, v);
    }
    return saved;
  }
  static void Restore(const std::vector<std::pair<std::string, std::string>>& saved) {
    for (const auto& [name, text] : saved) qv::reg::SetString(kQVCommonKey, name, text);
  }

  void Apply(Setup setup) {
    switch (setup) {
      case Setup::None: break;
      case Setup::NoHomeCurrency: Exec("QVCommon", "UPDATE CURRENCY SET HOMECURRENCY = 0"); break;
      case Setup::NoCommonDataSource: RemoveCommonDataSource(); break;
      case Setup::MissingCatalogTable: Exec("QListing", "DROP TABLE CATALOGPRODUCTPRICE"); break;
    }
  }

  frmWiz3* OpenPartnerPage() {
    g_nConversionType = valtrane::External;
    ShowWizardPage(3);
    return CurrentPage<frmWiz3>();
  }

  frmWiz4* OpenRunPage(int32_t type) {
    g_nConversionType = type;
    ShowWizardPage(4);
    return CurrentPage<frmWiz4>();
  }

  // Clicks Test or Go and waits for the run's report; its lines.
  static QStringList Run(frmWiz4* page, QPushButton* button) {
    QSignalSpy finished(page, &frmWiz4::runFinished);
    button->click();
    if (!finished.wait(120000)) return {QStringLiteral("(the run did not end)")};
    return page->txtReport->report().split(QLatin1Char('\n'));
  }

  // The ids selected on page 3 when only the rows `rows` are selected.
  static std::vector<int32_t> SelectRows(frmWiz3* page, std::initializer_list<int> rows) {
    page->cmdNone->click();
    for (int r : rows) page->lstBPs->item(r)->setSelected(true);
    return g_aSelectedBPs;
  }

  static QStringList Entries(frmWiz3* page) {
    QStringList list;
    for (int i = 0; i < page->lstBPs->count(); ++i) list << page->lstBPs->item(i)->text();
    return list;
  }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    qInfo("backend: %s", qPrintable(m_backend));
    if (m_backend == QLatin1String("postgresql") && qEnvironmentVariableIsEmpty("QV_TEST_POSTGRES"))
      QFAIL("QV_TEST_POSTGRES is not set: start the test servers with 'scripts/services start' "
            "and source services.env (scripts/test does both)");
  }

  // A new site for every test: created, the engine registered and installed in
  // the transaction server's package, the common data loaded. Its folder's name
  // also names its PostgreSQL databases, so it is unique.
  void init() {
    m_site = QDir::tempPath() + QStringLiteral("/wzsite%1")
                                    .arg(QRandomGenerator::global()->generate64(), 0, 16);
    m_env = qv::Env::Open((m_site + QStringLiteral("/registry.reg")).toStdString());
    m_scope.emplace(m_env);
    RunTool(Tool("qvsite"), {QStringLiteral("create"), m_site, QStringLiteral("--backend"),
                             m_backend});
    const QString engine = QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../lib/libValtrane.so");
    RunTool(Tool("qvregsvr"), {QStringLiteral("/s"), engine});
    RunTool(Tool("qvregsvr"), {QStringLiteral("/s"), QStringLiteral("/package"),
                               QStringLiteral("Q-Velora"), engine});
    for (const char* sql : kCommon) Exec("QVCommon", sql);
    m_boxes = std::make_unique<ScriptedMessageBoxes>();
    g_aSelectedBPs.clear();
  }

  void cleanup() {
    CloseAllPages();
    ReleaseBPs();
    m_boxes.reset();
    QProcess drop;
    drop.start(Tool("qvsite"), {QStringLiteral("drop"), m_site});
    drop.waitForFinished(60000);
    QDir(m_site).removeRecursively();
    m_scope.reset();
  }

  // Get lists the eligible partners by name; All, None and single choices set
  // the selection in list order and Next by it.
  void selectPartners() {
    frmWiz3* p3 = OpenPartnerPage();
    QVERIFY(p3);
    p3->cmdGet->click();
    QVERIFY(m_boxes->shown.empty());
    QCOMPARE(Entries(p3), (QStringList{"Alpha Handel (DEM)", "Bureau Beta (FRF)",
                                       "Bureau Beta (FRF)"}));
    // The tool tips tell the partners of the same name apart by their ids.
    QStringList tips;
    for (int i = 0; i < p3->lstBPs->count(); ++i) tips << p3->lstBPs->item(i)->toolTip();
    QCOMPARE(tips.front(), QStringLiteral("Alpha Handel (DEM)\nBusiness partner ID: 3"));
    QCOMPARE((QSet<QString>{tips[1], tips[2]}),
             (QSet<QString>{QStringLiteral("Bureau Beta (FRF)\nBusiness partner ID: 5"),
                            QStringLiteral("Bureau Beta (FRF)\nBusiness partner ID: 6")}));
    QVERIFY(p3->lstBPs->isEnabled());
    QVERIFY(p3->fraSelect->isEnabled());
    QVERIFY(p3->cmdAll->isEnabled());
    QVERIFY(p3->cmdNone->isEnabled());
    QVERIFY(!p3->cmdNext->isEnabled());
    QVERIFY(g_rsBPs);

    p3->cmdAll->click();
    QCOMPARE(p3->lstBPs->selectedItems().size(), 3);
    QCOMPARE(g_aSelectedBPs.size(), size_t{3});
    QCOMPARE(g_aSelectedBPs[0], 3);
    QCOMPARE((std::set<int32_t>(g_aSelectedBPs.begin() + 1, g_aSelectedBPs.end())),
             (std::set<int32_t>{5, 6}));
    QVERIFY(p3->cmdNext->isEnabled());

    p3->cmdNone->click();
    QVERIFY(p3->lstBPs->selectedItems().isEmpty());
    QVERIFY(g_aSelectedBPs.empty());
    QVERIFY(!p3->cmdNext->isEnabled());

    // The two partners of the same name keep their own ids.
    const auto first = SelectRows(p3, {1});
    const auto second = SelectRows(p3, {2});
    QCOMPARE(first.size(), size_t{1});
    QCOMPARE(second.size(), size_t{1});
    QVERIFY(first[0] != second[0]);
    QCOMPARE((std::set<int32_t>{first[0], second[0]}), (std::set<int32_t>{5, 6}));

    // By mouse: a click, then Ctrl+click adds an entry.
    auto clickRow = [&](int row, Qt::KeyboardModifiers mods) {
      const QRect r = p3->lstBPs->visualItemRect(p3->lstBPs->item(row));
      QTest::mouseClick(p3->lstBPs->viewport(), Qt::LeftButton, mods, r.center());
    };
    clickRow(2, Qt::NoModifier);
    clickRow(0, Qt::ControlModifier);
    QCOMPARE(g_aSelectedBPs, (std::vector<int32_t>{3, second[0]}));
    QVERIFY(p3->cmdNext->isEnabled());

    // None erases the selection.
    p3->cmdNone->click();
    QVERIFY(g_aSelectedBPs.empty());
    QVERIFY(!p3->cmdNext->isEnabled());

    // Back to page 2 and forward again: nothing listed, nothing selected.
    p3->cmdBack->click();
    auto* p2 = CurrentPage<frmWiz2>();
    QVERIFY(p2);
    p2->cmdNext->click();
    p3 = CurrentPage<frmWiz3>();
    QVERIFY(p3);
    QCOMPARE(p3->lstBPs->count(), 0);
    QVERIFY(g_aSelectedBPs.empty());
    QVERIFY(!g_rsBPs);
    QVERIFY(!p3->cmdNext->isEnabled());
  }

  // Get refills the list: what was selected is no longer shown as selected, so
  // it is no longer in force either, and Next waits for a new selection. The
  // same when the refill finds no partner.
  void refillClearsTheSelection() {
    frmWiz3* p3 = OpenPartnerPage();
    QVERIFY(p3);
    p3->cmdGet->click();
    p3->cmdAll->click();
    QCOMPARE(g_aSelectedBPs.size(), size_t{3});
    QVERIFY(p3->cmdNext->isEnabled());

    p3->cmdGet->click();
    QCOMPARE(p3->lstBPs->count(), 3);
    QVERIFY(p3->lstBPs->selectedItems().isEmpty());
    QVERIFY(g_aSelectedBPs.empty());
    QVERIFY(!p3->cmdNext->isEnabled());

    SelectRows(p3, {0, 1});
    QCOMPARE(g_aSelectedBPs.size(), size_t{2});
    QVERIFY(p3->cmdNext->isEnabled());
    Exec("QVCommon", "DELETE FROM BUSINESSPARTNER WHERE CURRENCYCODE IN ('DEM', 'FRF')");
    p3->cmdGet->click();
    QCOMPARE(Entries(p3), QStringList{QStringLiteral("(no data found)")});
    QVERIFY(g_aSelectedBPs.empty());
    QVERIFY(!p3->cmdNext->isEnabled());
    QVERIFY(m_boxes->shown.empty());
  }

  // A partner with the id 0 at the head of the list: a selection that starts
  // with it leaves Next disabled.
  void partnerZeroFirst() {
    Exec("QVCommon", "INSERT INTO BUSINESSPARTNER (BUSINESSPARTNERID, NAME, CURRENCYCODE) "
                     "VALUES (0, 'Aachen Null', 'DEM')");
    frmWiz3* p3 = OpenPartnerPage();
    p3->cmdGet->click();
    QCOMPARE(p3->lstBPs->item(0)->text(), QStringLiteral("Aachen Null (DEM)"));
    p3->cmdAll->click();
    QCOMPARE(g_aSelectedBPs.size(), size_t{4});
    QCOMPARE(g_aSelectedBPs[0], 0);
    QVERIFY(!p3->cmdNext->isEnabled());
    SelectRows(p3, {1, 2});
    QCOMPARE(g_aSelectedBPs.front(), 3);
    QVERIFY(p3->cmdNext->isEnabled());
    SelectRows(p3, {0, 1});
    QVERIFY(!p3->cmdNext->isEnabled());
  }

  void noEligiblePartner() {
    Exec("QVCommon", "DELETE FROM BUSINESSPARTNER WHERE CURRENCYCODE IN ('DEM', 'FRF')");
    frmWiz3* p3 = OpenPartnerPage();
    p3->cmdGet->click();
    QCOMPARE(Entries(p3), QStringList{QStringLiteral("(no data found)")});
    QVERIFY(!p3->lstBPs->isEnabled());
    QVERIFY(!p3->fraSelect->isEnabled());
    QVERIFY(!p3->cmdAll->isEnabled());
    QVERIFY(!p3->cmdNone->isEnabled());
    QVERIFY(!p3->cmdNext->isEnabled());
    QVERIFY(m_boxes->shown.empty());
  }

  // The engine's error on Get is shown with the routine's name; the page stays
  // usable and Get works once the site is mended.
  void getFailsWithRegistryError() {
    const auto saved = RemoveCommonDataSource();
    frmWiz3* p3 = OpenPartnerPage();
    p3->cmdGet->click();
    QCOMPARE(m_boxes->shown.size(), size_t{1});
    QCOMPARE(m_boxes->shown[0].title, std::string("Unexpected error ..."));
    QCOMPARE(QString::fromStdString(m_boxes->shown[0].text),
             QString::fromStdString("An unexpected error has occurred ...\r\n\r\n"
                         "Number     : -2147220376\r\n"
                         "Description: Invalid registry setting - cannot build connection "
                         "string (the data source \"QVCommon\": Unable to open registry key "
                         "\"HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\UID\" for reading.)\r\n"
                         "Source     : frmWiz3.FillListbox"));
    QVERIFY(CurrentPage<frmWiz3>() == p3);
    QVERIFY(p3->cmdGet->isEnabled());
    QVERIFY(!p3->cmdNext->isEnabled());

    Restore(saved);
    p3->cmdGet->click();
    QCOMPARE(m_boxes->shown.size(), size_t{1});
    QCOMPARE(p3->lstBPs->count(), 3);
  }

  // One Test of an internal conversion per case: the report's lines and Go.
  void testReport_data() {
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("head");    // the report's first lines
    QTest::addColumn<bool>("withSource");     // a source chain follows
    QTest::addColumn<bool>("goEnabled");
    QTest::newRow("success") << Setup::None
                             << QStringList{"TEST SUCCESSFUL", "", "Changes were not yet committed"}
                             << false << true;
    QTest::newRow("warning") << Setup::NoHomeCurrency
                             << QStringList{"Warning", "", "Description:",
                                            "No Home Currency Defined", "",
                                            "Changes were not committed"}
                             << false << false;
    QTest::newRow("registry error")
        << Setup::NoCommonDataSource
        << QStringList{"Error", "", "Description:",
                       "Invalid registry setting - cannot build connection string (the data source "
                       "\"QVCommon\": Unable to open registry key "
                       "\"HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\QVCommon\\UID\" for reading.)",
                       "", "Source:"}
        << true << false;
    QTest::newRow("sql error") << Setup::MissingCatalogTable
                               << QStringList{"Error", "", "Description:"} << true << false;
  }
  void testReport() {
    QFETCH(Setup, setup);
    QFETCH(QStringList, head);
    QFETCH(bool, withSource);
    QFETCH(bool, goEnabled);
    Apply(setup);
    frmWiz4* p4 = OpenRunPage(valtrane::Internal);
    QVERIFY(p4);
    const QStringList lines = Run(p4, p4->cmdTest);
    // A picture of the report for a person to look at, once the report box
    // has laid out its text (and shows its scroll bar when the text is long).
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(EUROWIZ_SCREENS_DIR));
    p4->grab().save(QStringLiteral(EUROWIZ_SCREENS_DIR "/page4-") + m_backend +
                    QLatin1Char('-') +
                    QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-') +
                    QStringLiteral(".png"));
    QVERIFY2(lines.size() >= head.size(), qPrintable(lines.join('|')));
    QCOMPARE(lines.mid(0, head.size()), head);
    // Shown whole words to a line, the verdict in view.
    const QStringList problems = ReportLayoutProblems(p4->txtReport);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    if (withSource) {
      const int at = lines.indexOf(QStringLiteral("Source:"));
      QVERIFY2(at > 0, qPrintable(lines.join('|')));
      // The chain: one line per step, origin first, the driver last; then the end.
      const QStringList chain = lines.mid(at + 1, lines.size() - at - 3);
      QVERIFY2(chain.size() >= 2, qPrintable(lines.join('|')));
      for (const QString& step : chain) QVERIFY2(step.startsWith("- "), qPrintable(step));
      QCOMPARE(chain.back(), QStringLiteral("- Converter.Main"));
      QCOMPARE(lines.mid(lines.size() - 2),
               (QStringList{QString(), QStringLiteral("Changes were not committed")}));
    }
    if (setup == Setup::MissingCatalogTable) {
      // The database's own description, and a chain from the data access up.
      QVERIFY2(lines[3].contains(QStringLiteral("CATALOGPRODUCTPRICE"), Qt::CaseInsensitive),
               qPrintable(lines[3]));
      QVERIFY(lines.contains(QStringLiteral("- QBasis.ConvertTableCatalogProductPrice")));
    }
    QCOMPARE(p4->cmdGo->isEnabled(), goEnabled);
    QVERIFY(p4->cmdTest->isEnabled());
    // A test run changes nothing.
    if (setup == Setup::None || setup == Setup::MissingCatalogTable)
      QCOMPARE(Scalar("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"),
               std::string("DEM"));
  }

  // Test, then Go commits; a failed Go takes Go away until a Test succeeds.
  void goAfterTestAndFailedGo() {
    frmWiz4* p4 = OpenRunPage(valtrane::Internal);
    QCOMPARE(Run(p4, p4->cmdTest).front(), QStringLiteral("TEST SUCCESSFUL"));
    QVERIFY(p4->cmdGo->isEnabled());

    // Go fails when the common data source has gone.
    const auto saved = RemoveCommonDataSource();
    QStringList lines = Run(p4, p4->cmdGo);
    QCOMPARE(lines.front(), QStringLiteral("Error"));
    QVERIFY2(lines.contains(QStringLiteral("Changes were not committed")), qPrintable(lines.join('|')));
    // Its proofs say that the run failed and nothing was restated.
    QVERIFY2(lines.back().endsWith(QStringLiteral("(overall: RUN FAILED, nothing was restated)")),
             qPrintable(lines.join('|')));
    QVERIFY(!p4->cmdGo->isEnabled());

    Restore(saved);
    QCOMPARE(Run(p4, p4->cmdTest).front(), QStringLiteral("TEST SUCCESSFUL"));
    QVERIFY(p4->cmdGo->isEnabled());
    lines = Run(p4, p4->cmdGo);
    // The report, what the run did, and where its backup and proofs are.
    QCOMPARE(lines.mid(0, 8), (QStringList{"CONVERSION SUCCESSFUL", "", "Changes have been committed.", "",
                                           "What the run did:", "- the home currency changed from DEM to the euro",
                                           "- amounts restated: 0 common, 0 sales, 0 procurement",
                                           "Reconciliation: OK, every amount within half a cent of its exact "
                                           "quotient"}));
    QCOMPARE(lines.value(8), QString());
    QVERIFY2(lines.value(9).startsWith(QStringLiteral("Backup: ") + m_site + QStringLiteral("/backups/")),
             qPrintable(lines.join('|')));
    QVERIFY(QFile::exists(lines.value(9).mid(8) + QStringLiteral("/manifest")));
    QVERIFY2(lines.value(10).startsWith(QStringLiteral("Audit trail: ") + m_site + QStringLiteral("/runs/")),
             qPrintable(lines.join('|')));
    QVERIFY2(lines.value(11).startsWith(QStringLiteral("Reconciliation: ") + m_site + QStringLiteral("/runs/")) &&
                 lines.value(11).endsWith(QStringLiteral("(overall: OK)")),
             qPrintable(lines.join('|')));
    QVERIFY(p4->cmdGo->isEnabled());
    // Committed: the focus is on Close, so that Enter starts no second run.
    QCOMPARE(QApplication::focusWidget(), p4->cmdClose);
    QCOMPARE(Scalar("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"),
             std::string("EUR"));

    // With the euro as home currency an internal run does nothing and succeeds,
    // and a second Go says that it changed nothing.
    QCOMPARE(Run(p4, p4->cmdTest).mid(0, 5),
             (QStringList{"TEST SUCCESSFUL", "", "Changes were not yet committed", "",
                          "The run would restate no amount: nothing would change."}));
    QVERIFY(p4->cmdGo->isEnabled());
    lines = Run(p4, p4->cmdGo);
    QCOMPARE(lines.mid(0, 6), (QStringList{"CONVERSION SUCCESSFUL", "", "Changes have been committed.", "",
                                           "No amount was restated: nothing changed.", ""}));
    QVERIFY2(lines.value(6).startsWith(QStringLiteral("Backup: ")), qPrintable(lines.join('|')));
  }

  // Asked to close during Go: the run is carried out whole (committed, its
  // backup and proofs kept) before the question is asked; Yes closes the page,
  // No keeps it with the run's report.
  void closeAskedDuringGo_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closed");
    QTest::newRow("confirmed") << int{MsgYes} << true;
    QTest::newRow("declined") << int{MsgNo} << false;
  }
  void closeAskedDuringGo() {
    QFETCH(int, answer);
    QFETCH(bool, closed);
    frmWiz4* p4 = OpenRunPage(valtrane::Internal);
    QCOMPARE(Run(p4, p4->cmdTest).front(), QStringLiteral("TEST SUCCESSFUL"));
    QPointer<frmWiz4> page = p4;
    m_boxes->answers.push_back(answer);
    QSignalSpy finished(p4, &frmWiz4::runFinished);
    p4->cmdGo->click();
    QVERIFY(p4->IsRunning());
    QVERIFY(!p4->close());
    QVERIFY(finished.wait(120000));
    QCOMPARE(m_boxes->shown.size(), size_t{1});
    QCOMPARE(QString::fromStdString(m_boxes->shown[0].text).split(QStringLiteral("\r\n")).value(2),
             QStringLiteral("CONVERSION SUCCESSFUL"));
    ProcessDeletes();
    QCOMPARE(page.isNull(), closed);
    QCOMPARE(Scalar("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1"),
             std::string("EUR"));
    QVERIFY(!QDir(m_site + QStringLiteral("/backups")).isEmpty(QDir::Dirs | QDir::NoDotAndDotDot));
    QVERIFY(!QDir(m_site + QStringLiteral("/runs")).isEmpty(QDir::Dirs | QDir::NoDotAndDotDot));
    if (!closed) {
      QCOMPARE(p4->txtReport->report().split(QLatin1Char('\n')).front(), QStringLiteral("CONVERSION SUCCESSFUL"));
      QCOMPARE(QApplication::focusWidget(), p4->cmdClose);
    }
  }

  // The selection made on page 3 is what the engine converts.
  void externalRunConvertsTheSelection() {
    frmWiz3* p3 = OpenPartnerPage();
    p3->cmdGet->click();
    const auto chosen = SelectRows(p3, {2});
    QCOMPARE(chosen.size(), size_t{1});
    const int32_t other = chosen[0] == 5 ? 6 : 5;
    const QString entry = p3->lstBPs->selectedItems().front()->text();
    p3->cmdNext->click();
    frmWiz4* p4 = CurrentPage<frmWiz4>();
    QVERIFY(p4);
    // Before the run the report box names the partner that the run converts.
    QCOMPARE(p4->txtReport->placeholderText().split(QLatin1Char('\n')).mid(0, 2),
             (QStringList{"Test and Go run the external conversion of 1 business partner:", entry}));
    QCOMPARE(Run(p4, p4->cmdTest).front(), QStringLiteral("TEST SUCCESSFUL"));
    QCOMPARE(Scalar("QVCommon", "SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE "
                                "BUSINESSPARTNERID = " + std::to_string(chosen[0])),
             std::string("FRF"));
    QCOMPARE(Run(p4, p4->cmdGo).front(), QStringLiteral("CONVERSION SUCCESSFUL"));
    QCOMPARE(Scalar("QVCommon", "SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE "
                                "BUSINESSPARTNERID = " + std::to_string(chosen[0])),
             std::string("EUR"));
    QCOMPARE(Scalar("QVCommon", "SELECT CURRENCYCODE FROM BUSINESSPARTNER WHERE "
                                "BUSINESSPARTNERID = " + std::to_string(other)),
             std::string("FRF"));
    QVERIFY(m_boxes->shown.empty());
  }
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int failed = 0;
  for (const char* backend : {"sqlite", "postgresql"}) {
    WizardSiteTest test(backend);
    failed += QTest::qExec(&test, argc, argv);
  }
  return failed == 0 ? 0 : 1;
}

#include "wizard_site_test.moc"
