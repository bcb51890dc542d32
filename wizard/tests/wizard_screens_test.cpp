// Pictures of every page (and of the message boxes) for a person to look at:
// PNG files in the build folder's "screens" folder. The pages are those of a
// sample site (SQLite, made by qvsite), filled and run through their own
// controls. Each page is checked to lie within its window, every control inside
// its parent, every text within its control; labels keep hyphenated names on
// one line; frames keep their controls below their captions; the partner list
// keeps each currency code in view; the report box wraps whole words and keeps
// its verdict in view.
#include <optional>

#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>

#include "Banner.h"
#include "Frame.h"
#include "MessageBoxes.h"
#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "WizardPage.h"
#include "WizardTestSupport.h"
#include "frmWiz1.h"
#include "frmWiz2.h"
#include "frmWiz3.h"
#include "frmWiz4.h"
#include "qv/db.h"
#include "qv/env.h"
#include "valtrane/valtrane.h"

using namespace eurowiz;
using namespace eurowiz::test;

namespace {
QString ScreensDir() { return QStringLiteral(EUROWIZ_SCREENS_DIR); }

void Save(QWidget* w, const QString& name) {
  QDir().mkpath(ScreensDir());
  const QString path = ScreensDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  QVERIFY2(w->grab().save(path), qPrintable(path));
}

// Every visible control lies inside its parent.
void CheckInside(QWidget* page) {
  for (QWidget* c : page->findChildren<QWidget*>()) {
    if (!c->isVisibleTo(page) || c->isWindow() || !c->parentWidget()) continue;
    if (c->parentWidget()->inherits("QAbstractScrollArea") ||
        c->parentWidget()->inherits("QScrollBar") || c->objectName().startsWith("qt_"))
      continue;
    const QRect inner = c->parentWidget()->rect();
    QVERIFY2(inner.contains(c->geometry()),
             qPrintable(c->objectName() + QStringLiteral(" lies outside ") +
                        c->parentWidget()->objectName()));
  }
}

// The page's margins: the banner 16 pixels from the top, and no wider band
// below the page's lowest control than above the banner.
void CheckMargins(QWidget* page) {
  QCOMPARE(page->size(), QSize(FormClientWidth(), FormClientHeight()));
  int lowest = 0;
  for (QWidget* c : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (c->isVisibleTo(page)) lowest = qMax(lowest, c->geometry().bottom() + 1);
  const int top = page->findChild<QWidget*>(QStringLiteral("imgEuroConv"))->y();
  QCOMPARE(top, 16);
  const int bottom = page->height() - lowest;
  QVERIFY2(bottom >= 8 && bottom <= top,
           qPrintable(page->objectName() + QStringLiteral(": %1 pixels below, %2 above").arg(bottom).arg(top)));
}

// The lines of a word-wrapped label as it lays its text out.
QStringList WrappedLines(QLabel* label) {
  QStringList lines;
  for (const QString& paragraph : label->text().split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(label->contentsRect().width());
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
  }
  return lines;
}

// A label shows all of its text: the text needs no more height than the label
// has, and a wrapped line never ends inside a hyphenated name.
void CheckLabelFits(QLabel* label) {
  const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                       : label->sizeHint().height();
  QVERIFY2(needed <= label->height(),
           qPrintable(label->objectName() + QStringLiteral(" needs %1 pixels, has %2")
                                                .arg(needed)
                                                .arg(label->height())));
  if (!label->wordWrap()) {
    QVERIFY2(label->sizeHint().width() <= label->width(),
             qPrintable(label->objectName() + QStringLiteral(" is too narrow")));
    return;
  }
  for (const QString& line : WrappedLines(label)) {
    const QString shown = PlainLabelText(line).trimmed();
    QVERIFY2(!shown.endsWith(QLatin1Char('-')),
             qPrintable(label->objectName() + QStringLiteral(" breaks a name after: ") + shown));
  }
}

// The controls of a frame lie below its caption, which sits on its border.
void CheckFrame(QGroupBox* box) {
  auto* frame = qobject_cast<Frame*>(box);
  QVERIFY2(frame, qPrintable(box->objectName()));
  const QRect caption = frame->CaptionRect();
  QVERIFY(caption.top() < frame->BorderTop() && frame->BorderTop() < caption.bottom());
  for (QWidget* c : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!c->isVisibleTo(frame)) continue;
    QVERIFY2(c->y() > caption.bottom(),
             qPrintable(c->objectName() + QStringLiteral(" reaches into the caption of ") +
                        frame->objectName()));
  }
}

void CheckReport(frmWiz4* page) {
  const QStringList problems = ReportLayoutProblems(page->txtReport);
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

// After a run that went through, the box shows what the run did, from its
// heading down to the reconciliation's verdict, without scrolling; the
// report's own lines stay first in the text.
bool OutcomeInView(frmWiz4* page, const QString& heading) {
  const QStringList report = page->txtReport->report().split(QLatin1Char('\n'));
  const QStringList shown = LinesInView(page->txtReport);
  const qsizetype from = report.indexOf(heading);
  const qsizetype to = report.indexOf(QRegularExpression(QStringLiteral("^Reconciliation: (OK|FAILED).*")));
  bool ok = (report.front() == QLatin1String("TEST SUCCESSFUL") ||
             report.front() == QLatin1String("CONVERSION SUCCESSFUL")) &&
            from > 0 && to > from;
  for (qsizetype i = from; ok && i <= to; ++i) ok = shown.contains(report[i]);
  if (!ok) qWarning("in view: %s", qPrintable(shown.join('|')));
  return ok;
}

// The text the empty report box shows fits it.
void CheckPlaceholderFits(frmWiz4* page) {
  QPlainTextEdit* box = page->txtReport;
  const QRect room = box->viewport()->rect().adjusted(4, 4, -4, -4);
  const QRect needed = box->fontMetrics().boundingRect(room, Qt::AlignTop | Qt::TextWordWrap,
                                                       box->placeholderText());
  QVERIFY2(needed.height() <= room.height() && needed.width() <= room.width(),
           qPrintable(QStringLiteral("the scope needs %1 x %2 pixels, the box has %3 x %4")
                          .arg(needed.width())
                          .arg(needed.height())
                          .arg(room.width())
                          .arg(room.height())));
}

QString Tool(const char* name) {
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

void Exec(const char* dsn, const std::string& sql) {
  qv::db::Connection c;
  c.Open(std::string("DSN=") + dsn + ";UID=;PWD=;");
  c.Execute(sql);
  c.Close();
}
}  // namespace

class WizardScreensTest : public QObject {
  Q_OBJECT

 private:
  QString m_site;
  // The sample company's site, whose components the pages activate (on this,
  // the GUI thread), and which the tools it starts are told in their environment.
  std::shared_ptr<qv::Env> m_env;
  std::optional<qv::EnvScope> m_scope;

  void ForSite(QProcess& p) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QVELORA_REGISTRY"), QString::fromStdString(m_env->registryPath()));
    p.setProcessEnvironment(environment);
  }

  // Page 3 of an external conversion after Get, with two partners selected by
  // clicking them; no message box may have shown on the way.
  frmWiz3* PartnersSelected(ScriptedMessageBoxes& boxes) {
    g_nConversionType = valtrane::External;
    auto* p = static_cast<frmWiz3*>(ShowWizardPage(3));
    p->cmdGet->click();
    auto click = [&](int row, Qt::KeyboardModifiers mods) {
      const QRect r = p->lstBPs->visualItemRect(p->lstBPs->item(row));
      QTest::mouseClick(p->lstBPs->viewport(), Qt::LeftButton, mods, r.center());
    };
    click(0, Qt::NoModifier);
    click(5, Qt::ControlModifier);
    if (!boxes.shown.empty()) qWarning("box: %s", boxes.shown.front().text.c_str());
    return boxes.shown.empty() ? p : nullptr;
  }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    // The sample company's site: the pictures show its partners and its run.
    m_site = QDir::tempPath() + QStringLiteral("/wzscreens%1")
                                    .arg(QRandomGenerator::global()->generate64(), 0, 16);
    m_env = qv::Env::Open((m_site + QStringLiteral("/registry.reg")).toStdString());
    m_scope.emplace(m_env);
    QProcess create;
    ForSite(create);
    create.start(Tool("qvsite"), {QStringLiteral("create"), m_site, QStringLiteral("--backend"),
                                  QStringLiteral("sqlite"), QStringLiteral("--sample")});
    QVERIFY(create.waitForFinished(60000));
    QVERIFY2(create.exitCode() == 0, create.readAllStandardError().constData());
    // The sample's offices have members in the site's own directory server.
    QProcess start;
    ForSite(start);
    start.start(Tool("qvsite"), {QStringLiteral("start"), m_site});
    QVERIFY(start.waitForFinished(60000));
    QVERIFY2(start.exitCode() == 0, start.readAllStandardError().constData());
  }

  void cleanupTestCase() {
    CloseAllPages();
    ReleaseBPs();
    QProcess drop;
    ForSite(drop);
    drop.start(Tool("qvsite"), {QStringLiteral("drop"), m_site});
    drop.waitForFinished(60000);
    QDir(m_site).removeRecursively();
    m_scope.reset();
  }

  void cleanup() { CloseAllPages(); }

  void banner() {
    const QImage img = BannerImage();
    QCOMPARE(img.size(), QSize(240, 560));
    QDir().mkpath(ScreensDir());
    QVERIFY(img.save(ScreensDir() + QStringLiteral("/banner.png")));
  }

  void welcome() {
    auto* p = static_cast<frmWiz1*>(ShowWizardPage(1));
    Save(p, QStringLiteral("page1-welcome"));
    CheckInside(p);
    CheckMargins(p);
    for (QLabel* l : {p->lblPrompt1, p->lblPrompt2, p->lblPrompt3}) CheckLabelFits(l);
  }

  void conversionType() {
    ScriptedMessageBoxes boxes;
    g_nConversionType = valtrane::External;
    auto* p = static_cast<frmWiz2*>(ShowWizardPage(2));
    Save(p, QStringLiteral("page2-conversion-type"));
    CheckInside(p);
    CheckMargins(p);
    CheckLabelFits(p->lblPrompt);
    CheckFrame(p->fraAction);
    for (QRadioButton* o : {p->optInternal, p->optExternal}) {
      // The indicator, its gap and the caption.
      const int needed = o->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, o) +
                         o->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, o) +
                         o->fontMetrics().horizontalAdvance(o->text());
      QVERIFY2(needed <= o->width(), qPrintable(o->objectName() + QStringLiteral(" needs %1, has %2")
                                                                      .arg(needed)
                                                                      .arg(o->width())));
    }
  }

  void partners() {
    ScriptedMessageBoxes boxes;
    g_nConversionType = valtrane::External;
    auto* empty = static_cast<frmWiz3*>(ShowWizardPage(3));
    CheckInside(empty);
    CheckMargins(empty);
    CheckLabelFits(empty->lblPrompt);
    Save(empty, QStringLiteral("page3-partners-empty"));
    empty->close();
    ProcessDeletes();

    frmWiz3* p = PartnersSelected(boxes);
    QVERIFY(p);
    QCOMPARE(g_aSelectedBPs.size(), size_t{2});
    QVERIFY(p->cmdNext->isEnabled());
    Save(p, QStringLiteral("page3-partners-selected"));
    CheckInside(p);
    for (QGroupBox* f : {p->fraBPs, p->fraSelect}) CheckFrame(f);
    // Entries are no wider than the list and keep their currency code in view.
    QVERIFY(!p->lstBPs->horizontalScrollBar()->isVisible());
    QCOMPARE(p->lstBPs->textElideMode(), Qt::ElideMiddle);
    static const QRegularExpression code(QStringLiteral("\\([A-Z]{3}\\)$"));
    for (int i = 0; i < p->lstBPs->count(); ++i) {
      const QRect r = p->lstBPs->visualItemRect(p->lstBPs->item(i));
      QVERIFY(r.width() <= p->lstBPs->viewport()->width());
      const QString shown =
          p->fontMetrics().elidedText(p->lstBPs->item(i)->text(), Qt::ElideMiddle, r.width() - 6);
      QVERIFY2(code.match(shown).hasMatch(), qPrintable(shown));
    }
  }

  // The site's own directory server stopped: the run's error says how to
  // start it, as the engine words it for every front end.
  void directoryServerStopped() {
    ScriptedMessageBoxes boxes;
    QProcess stop;
    ForSite(stop);
    stop.start(Tool("qvsite"), {QStringLiteral("stop"), m_site});
    QVERIFY(stop.waitForFinished(60000));
    QVERIFY2(stop.exitCode() == 0, stop.readAllStandardError().constData());
    g_nConversionType = valtrane::Internal;
    auto* p = static_cast<frmWiz4*>(ShowWizardPage(4));
    QSignalSpy finished(p, &frmWiz4::runFinished);
    p->cmdTest->click();
    const bool ended = finished.wait(120000);
    QProcess start;
    ForSite(start);
    start.start(Tool("qvsite"), {QStringLiteral("start"), m_site});
    QVERIFY(start.waitForFinished(60000));
    QVERIFY2(start.exitCode() == 0, start.readAllStandardError().constData());
    QVERIFY(ended);
    const QStringList report = p->txtReport->report().split(QLatin1Char('\n'));
    QVERIFY2(report.value(4).endsWith(QStringLiteral("Can't contact LDAP server(8007203A). The site's own directory "
                                                      "server is not running; \"qvsite start ") +
                                       m_site + QStringLiteral("\" starts it.")),
             qPrintable(report.join('|')));
    QVERIFY2(report.contains(QStringLiteral("- QBasis.ModifySpendLimit")), qPrintable(report.join('|')));
    QCOMPARE(report.back(), QStringLiteral("Changes were not committed"));
    Save(p, QStringLiteral("page4-directory-stopped"));
    QVERIFY(boxes.shown.empty());
  }

  void run() {
    ScriptedMessageBoxes boxes;
    frmWiz3* p3 = PartnersSelected(boxes);
    QVERIFY(p3);
    p3->cmdNext->click();
    auto* p = CurrentPage<frmWiz4>();
    QVERIFY(p);
    CheckInside(p);
    CheckMargins(p);
    CheckLabelFits(p->lblPrompt);
    CheckFrame(p->fraConvert);
    // Before a run: what Test and Go will convert.
    QVERIFY(p->txtReport->placeholderText().contains(QStringLiteral("2 business partners")));
    CheckPlaceholderFits(p);
    Save(p, QStringLiteral("page4-run"));

    // During a run, asked to close: the page says that it stays open, and
    // asks once the run has ended (here: No, the page stays).
    QSignalSpy finished(p, &frmWiz4::runFinished);
    boxes.answers.push_back(MsgNo);
    p->cmdTest->click();
    QVERIFY(p->IsRunning());
    QVERIFY(!p->close());
    CheckLabelFits(p->lblBusy);
    CheckInside(p);
    Save(p, QStringLiteral("page4-running"));
    QVERIFY(finished.wait(120000));
    QCOMPARE(boxes.shown.size(), size_t{1});
    QCOMPARE(boxes.shown.front().buttons, MsgButtons::YesNo);
    boxes.shown.clear();
    QCOMPARE(p->txtReport->report().split(QLatin1Char('\n')).front(), QStringLiteral("TEST SUCCESSFUL"));
    CheckReport(p);
    QVERIFY(OutcomeInView(p, QStringLiteral("What a real run would do:")));
    Save(p, QStringLiteral("page4-test-successful"));

    // A failing statement: the database's text and the whole source chain.
    // (The table is put aside and back, so that the real run follows.)
    Exec("QListing", "ALTER TABLE CATALOGPRODUCTPRICE RENAME TO CATALOGPRODUCTPRICE_ASIDE");
    p->cmdTest->click();
    QVERIFY(finished.wait(120000));
    QCOMPARE(p->txtReport->report().split(QLatin1Char('\n')).back(),
             QStringLiteral("Changes were not committed"));
    CheckReport(p);
    Save(p, QStringLiteral("page4-error"));
    Exec("QListing", "ALTER TABLE CATALOGPRODUCTPRICE_ASIDE RENAME TO CATALOGPRODUCTPRICE");

    // Test, then Go: the real run on the sample company, committed, as the
    // README shows it. While it runs, the empty report box shows the engine's
    // step and how many of the test's steps are done.
    p->cmdTest->click();
    QVERIFY(finished.wait(120000));
    QVERIFY(p->cmdGo->isEnabled());
    p->cmdGo->click();
    QVERIFY(p->IsRunning());
    for (int i = 0; i < 1000 && p->IsRunning() &&
                    !p->txtReport->placeholderText().contains(QStringLiteral("steps done"));
         ++i)
      QTest::qWait(10);
    if (p->IsRunning()) Save(p, QStringLiteral("page4-go-running"));
    if (p->IsRunning()) QVERIFY(finished.wait(120000));
    const QStringList report = p->txtReport->report().split(QLatin1Char('\n'));
    QCOMPARE(report.front(), QStringLiteral("CONVERSION SUCCESSFUL"));
    QVERIFY2(report.contains(QStringLiteral("What the run did:")), qPrintable(report.join('|')));
    QVERIFY(OutcomeInView(p, QStringLiteral("What the run did:")));
    Save(p, QStringLiteral("page4-go-successful"));
    Save(p, QStringLiteral("page4-sqlite-success"));
    QVERIFY(boxes.shown.empty());
  }

  // The real message boxes, as the administrator sees them.
  void messageBoxes() {
    g_nConversionType = valtrane::External;
    setMessageBoxes(nullptr);
    struct Box {
      const char* file;
      std::string title;
      std::string text;
    };
    const Box boxes[] = {
        {"box-external-conversion", "External Conversion",
         "If your home currency is an EPC except the Euro, the\r\n"
         "internal conversion will be carried out automatically."},
        {"box-unexpected-error", kUnexpectedErrorTitle,
         UnexpectedErrorText(valtrane::Error_InvalidRegistry,
                             "Invalid registry setting - cannot build connection string",
                             "frmWiz3.FillListbox")},
        {"box-unexpected-error-long", kUnexpectedErrorTitle,
         UnexpectedErrorText(-2147217865,
                             "relation \"businesspartner\" does not exist: the common database "
                             "of the site has no table of business partners",
                             "frmWiz3.FillListbox")},
    };
    for (const Box& b : boxes) {
      bool grabbed = false;
      QFont font;
      QString shown;
      Qt::TextFormat format = Qt::AutoText;
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        Save(box, QString::fromLatin1(b.file));
        grabbed = true;
        font = box->font();
        shown = box->text();
        format = box->textFormat();
        box->done(QMessageBox::Ok);
      });
      QCOMPARE(eurowiz::messageBoxes().show(MsgIcon::Exclamation, b.title, b.text,
                                            MsgButtons::OK, nullptr),
               int{MsgOK});
      QVERIFY(grabbed);
      // The pages' font; padded labels line up as a table, in that font too.
      QCOMPARE(font, PageFont());
      if (b.text.find("Number     : ") != std::string::npos) {
        QCOMPARE(format, Qt::RichText);
        QVERIFY(shown.contains(QStringLiteral("<table")));
      }
    }
  }
};

QTEST_MAIN(WizardScreensTest)
#include "wizard_screens_test.moc"
