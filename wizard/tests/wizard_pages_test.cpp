// The wizard's pages on their own: layout, keyboard, navigation between the
// pages, and the paths that need no site (a site without the engine).
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <optional>

#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "WizardTestSupport.h"
#include "frmWiz1.h"
#include "frmWiz2.h"
#include "frmWiz3.h"
#include "frmWiz4.h"
#include "qv/env.h"
#include "qv/error.h"
#include "valtrane/valtrane.h"

using namespace eurowiz;
using namespace eurowiz::test;

class WizardPagesTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_site;
  // The site whose components the pages activate (on this, the GUI thread).
  std::optional<qv::EnvScope> m_scope;
  ScriptedMessageBoxes* m_boxes = nullptr;

  template <class Page>
  Page* Open(int n) {
    ShowWizardPage(n);
    auto* page = CurrentPage<Page>();
    if (!page) qFatal("page %d did not open", n);
    return page;
  }

  // Clicks Test on page 4 and, while the run is under way, asks the page to
  // close (its title bar's close button); returns once the run has ended.
  static bool TestAndCloseDuringRun(frmWiz4* p4) {
    QSignalSpy finished(p4, &frmWiz4::runFinished);
    p4->cmdTest->click();
    if (!p4->IsRunning() || p4->close()) return false;
    return finished.wait(30000);
  }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    // A site registry that knows no component: every engine object is missing.
    QVERIFY(m_site.isValid());
    const QString reg = m_site.filePath(QStringLiteral("registry.reg"));
    QFile f(reg);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("Windows Registry Editor Version 5.00\r\n\r\n");
    f.close();
    m_scope.emplace(qv::Env::Open(reg.toStdString()));
  }

  void cleanupTestCase() { m_scope.reset(); }

  void init() {
    m_boxes = new ScriptedMessageBoxes();
    g_nConversionType = valtrane::Internal;
    g_aSelectedBPs.clear();
  }

  void cleanup() {
    CloseAllPages();
    delete m_boxes;
    m_boxes = nullptr;
  }

  // Every page: title, size, banner and the two buttons in their common places.
  void commonLayout_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("forward");
    QTest::addColumn<QString>("forwardCaption");
    QTest::addColumn<QString>("backward");
    QTest::addColumn<QString>("backwardCaption");
    QTest::newRow("welcome") << 1 << "cmdNext" << "&Next >" << "cmdCancel" << "&Cancel";
    QTest::newRow("type") << 2 << "cmdNext" << "&Next >" << "cmdBack" << "< &Back";
    QTest::newRow("partners") << 3 << "cmdNext" << "&Next >" << "cmdBack" << "< &Back";
    QTest::newRow("run") << 4 << "cmdClose" << "&Close" << "cmdBack" << "< &Back";
  }
  void commonLayout() {
    QFETCH(int, page);
    QFETCH(QString, forward);
    QFETCH(QString, forwardCaption);
    QFETCH(QString, backward);
    QFETCH(QString, backwardCaption);
    QWidget* w = ShowWizardPage(page);
    QCOMPARE(w->windowTitle(), QStringLiteral("Morvik Q-Velora Euro Conversion Wizard"));
    // 7500 x 5000 twips are 500 x 333 pixels with the title bar and the borders.
    QCOMPARE(w->size() + QSize(2 * kFrameBorderPixels, kCaptionPixels + 2 * kFrameBorderPixels),
             QSize(500, 333));
    QVERIFY(w->minimumSize() == w->maximumSize());
    QCOMPARE(w->findChild<QWidget*>("imgEuroConv")->geometry(), QRect(16, 16, 120, 280));
    auto* fwd = w->findChild<QPushButton*>(forward);
    auto* back = w->findChild<QPushButton*>(backward);
    QVERIFY(fwd && back);
    QCOMPARE(fwd->text(), forwardCaption);
    QCOMPARE(back->text(), backwardCaption);
    QCOMPARE(fwd->geometry(), QRect(408, 224, 73, 25));
    QCOMPARE(back->geometry(), QRect(408, 264, 73, 25));
  }

  // Tab order of each page, as the keyboard walks it.
  void tabOrder_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("welcome") << 1 << QStringList{"cmdNext", "cmdCancel"};
    QTest::newRow("type") << 2
                          << QStringList{"cmdBack", "cmdNext", "optInternal", "optExternal"};
    QTest::newRow("partners") << 3
                              << QStringList{"cmdBack", "cmdNext", "lstBPs", "cmdGet", "cmdAll",
                                             "cmdNone"};
    QTest::newRow("run") << 4
                         << QStringList{"cmdBack", "cmdClose", "txtReport", "cmdTest", "cmdGo"};
  }
  void tabOrder() {
    QFETCH(int, page);
    QFETCH(QStringList, order);
    g_nConversionType = page == 3 ? valtrane::External : valtrane::Internal;
    QWidget* w = ShowWizardPage(page);
    auto* first = w->findChild<QWidget*>(order.front());
    QStringList walked;
    QWidget* x = first;
    do {
      if (x->focusPolicy() & Qt::TabFocus && !x->objectName().isEmpty() &&
          order.contains(x->objectName()))
        walked << x->objectName();
      x = x->nextInFocusChain();
    } while (x != first);
    QCOMPARE(walked, order);
  }

  // A tool tip reads in the pages' font, as the page it explains.
  void toolTipsInThePagesFont_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("control");
    QTest::newRow("Get") << 3 << "cmdGet";
    QTest::newRow("All") << 3 << "cmdAll";
    QTest::newRow("Test") << 4 << "cmdTest";
    QTest::newRow("Go") << 4 << "cmdGo";
  }
  void toolTipsInThePagesFont() {
    QFETCH(int, page);
    QFETCH(QString, control);
    g_nConversionType = page == 3 ? valtrane::External : valtrane::Internal;
    QWidget* w = ShowWizardPage(page);
    auto* c = w->findChild<QWidget*>(control);
    QVERIFY(c && !c->toolTip().isEmpty());
    // What the mouse resting on the control asks for.
    const QPoint at = c->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, c->mapToGlobal(at));
    QApplication::sendEvent(c, &help);
    QWidget* tip = nullptr;
    for (QWidget* t : QApplication::topLevelWidgets())
      if (t->isVisible() && t->inherits("QTipLabel")) tip = t;
    QVERIFY2(tip, "no tool tip shows");
    QCOMPARE(qobject_cast<QLabel*>(tip)->text(), c->toolTip());
    QCOMPARE(tip->font(), PageFont());
    QCOMPARE(tip->font(), c->font());
    QToolTip::hideText();
  }

  // Each page opens where the page it follows was, forward and back.
  void pageOpensWhereTheLastWas_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("to");
    QTest::newRow("welcome, Next") << int{valtrane::Internal} << 1 << "cmdNext" << "frmWiz2";
    QTest::newRow("type, Next internal") << int{valtrane::Internal} << 2 << "cmdNext" << "frmWiz4";
    QTest::newRow("type, Next external") << int{valtrane::External} << 2 << "cmdNext" << "frmWiz3";
    QTest::newRow("type, Back") << int{valtrane::Internal} << 2 << "cmdBack" << "frmWiz1";
    QTest::newRow("partners, Next") << int{valtrane::External} << 3 << "cmdNext" << "frmWiz4";
    QTest::newRow("partners, Back") << int{valtrane::External} << 3 << "cmdBack" << "frmWiz2";
    QTest::newRow("run, Back internal") << int{valtrane::Internal} << 4 << "cmdBack" << "frmWiz2";
    QTest::newRow("run, Back external") << int{valtrane::External} << 4 << "cmdBack" << "frmWiz3";
  }
  void pageOpensWhereTheLastWas() {
    QFETCH(int, type);
    QFETCH(int, from);
    QFETCH(QString, button);
    QFETCH(QString, to);
    g_nConversionType = type;
    QWidget* w = ShowWizardPage(from);
    // Somewhere the window manager would not choose by itself.
    const QPoint where(137, 61);
    w->move(where);
    QCOMPARE(w->pos(), where);
    auto* b = w->findChild<QPushButton*>(button);
    QVERIFY(b);
    b->setEnabled(true);  // Next on page 3, as after a selection
    b->click();
    ProcessDeletes();
    const auto pages = VisiblePages();
    QCOMPARE(pages.size(), size_t{1});
    QCOMPARE(pages.front()->objectName(), to);
    QCOMPARE(pages.front()->pos(), where);
    QCOMPARE(pages.front()->frameGeometry().topLeft(), where);
  }

  void welcomeListsTheTwelveCurrencies() {
    auto* p1 = Open<frmWiz1>(1);
    QCOMPARE(PlainLabelText(p1->lblPrompt1->text()),
             QStringLiteral("This wizard guides you through the Euro conversion in Morvik "
                            "Q-Velora. If you use a home currency that is based on an EPC (EMU "
                            "Participating Currency) and/or if you use an EPC currency for any "
                            "of your business partners, you need to run this wizard.The "
                            "following currencies are participating in the EMU:"));
    const QStringList codes = p1->lblPrompt2->text().split('\n', Qt::SkipEmptyParts);
    const QStringList names = p1->lblPrompt3->text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(codes, (QStringList{"ATS", "BEF", "DEM", "ESP", "FIM", "FRF", "GRD", "IEP", "ITL",
                                 "LUF", "NLG", "PTE"}));
    QCOMPARE(names.size(), 12);
    QCOMPARE(names.front(), QStringLiteral("Austrian schilling"));
    QCOMPARE(names[2], QStringLiteral("German mark"));
    QCOMPARE(names.back(), QStringLiteral("Portugese escudo"));
    // Two columns side by side, starting on the same line.
    QCOMPARE(p1->lblPrompt2->y(), p1->lblPrompt3->y());
    QVERIFY(p1->lblPrompt2->geometry().right() < p1->lblPrompt3->x());
    QCOMPARE(p1->lblPrompt2->font(), p1->lblPrompt3->font());
    QVERIFY(p1->cmdNext->isDefault());
    QCOMPARE(p1->focusWidget(), p1->cmdNext);
  }

  // Internal: 1 -> 2 -> 4 and back 4 -> 2 -> 1, page 3 never shown; each page
  // left is destroyed.
  void internalRunSkipsPartnerPage() {
    auto* p1 = Open<frmWiz1>(1);
    QPointer<QWidget> left = p1;
    p1->cmdNext->click();
    auto* p2 = CurrentPage<frmWiz2>();
    QVERIFY(p2);
    QVERIFY(left.isNull());
    QVERIFY(p2->optInternal->isChecked());
    QCOMPARE(p2->focusWidget(), p2->cmdNext);
    left = p2;
    p2->cmdNext->click();
    auto* p4 = CurrentPage<frmWiz4>();
    QVERIFY(p4);
    QVERIFY(left.isNull());
    QVERIFY(QApplication::topLevelWidgets().size() > 0);
    for (QWidget* w : QApplication::topLevelWidgets())
      QVERIFY(w->objectName() != QLatin1String("frmWiz3"));
    p4->cmdBack->click();
    p2 = CurrentPage<frmWiz2>();
    QVERIFY(p2);
    QVERIFY(p2->optInternal->isChecked());
    p2->cmdBack->click();
    QVERIFY(CurrentPage<frmWiz1>());
    QVERIFY(m_boxes->shown.empty());
  }

  // External: the option's message box every time it is chosen and every time
  // page 2 opens with it; back on page 1 the type is internal again.
  void externalRunAndBackToWelcome() {
    auto* p1 = Open<frmWiz1>(1);
    p1->cmdNext->click();
    auto* p2 = CurrentPage<frmWiz2>();
    QTest::mouseClick(p2->optExternal, Qt::LeftButton);
    QCOMPARE(g_nConversionType, int32_t{valtrane::External});
    QCOMPARE(m_boxes->shown.size(), size_t{1});
    const ShownBox& box = m_boxes->shown.back();
    QCOMPARE(box.icon, MsgIcon::Exclamation);
    QCOMPARE(box.buttons, MsgButtons::OK);
    QCOMPARE(box.title, std::string("External Conversion"));
    QCOMPARE(box.text, std::string("If your home currency is an EPC except the Euro, the\r\n"
                                   "internal conversion will be carried out automatically."));
    // Choosing it again shows the box again.
    QTest::mouseClick(p2->optExternal, Qt::LeftButton);
    QCOMPARE(m_boxes->shown.size(), size_t{2});

    p2->cmdNext->click();
    auto* p3 = CurrentPage<frmWiz3>();
    QVERIFY(p3);
    p3->cmdNext->setEnabled(true);  // as after a selection
    p3->cmdNext->click();
    auto* p4 = CurrentPage<frmWiz4>();
    QVERIFY(p4);
    p4->cmdBack->click();
    QVERIFY(CurrentPage<frmWiz3>());
    CurrentPage<frmWiz3>()->cmdBack->click();

    // Page 2 opened with the type external: the option is set and its box shows,
    // over page 3, which is still showing while page 2 loads.
    p2 = CurrentPage<frmWiz2>();
    QVERIFY(p2);
    QVERIFY(p2->optExternal->isChecked());
    QCOMPARE(m_boxes->shown.size(), size_t{3});
    QCOMPARE(m_boxes->shown.back().title, std::string("External Conversion"));
    QCOMPARE(m_boxes->shown.back().parentName, QStringLiteral("frmWiz3"));
    // Chosen on page 2 itself, it belongs to page 2.
    QCOMPARE(m_boxes->shown[0].parentName, QStringLiteral("frmWiz2"));

    p2->cmdBack->click();
    QVERIFY(CurrentPage<frmWiz1>());
    QCOMPARE(g_nConversionType, int32_t{valtrane::Internal});
    CurrentPage<frmWiz1>()->cmdNext->click();
    p2 = CurrentPage<frmWiz2>();
    QVERIFY(p2->optInternal->isChecked());
    QCOMPARE(m_boxes->shown.size(), size_t{3});

    // Back to internal by keyboard choice.
    QTest::mouseClick(p2->optExternal, Qt::LeftButton);
    QTest::mouseClick(p2->optInternal, Qt::LeftButton);
    QCOMPARE(g_nConversionType, int32_t{valtrane::Internal});
    p2->cmdNext->click();
    QVERIFY(CurrentPage<frmWiz4>());
  }

  // Enter clicks the default button, Esc the cancel button.
  void enterAndEscape() {
    auto* p1 = Open<frmWiz1>(1);
    QTest::keyClick(p1, Qt::Key_Return);
    auto* p2 = CurrentPage<frmWiz2>();
    QVERIFY(p2);
    QTest::keyClick(p2, Qt::Key_Escape);
    p1 = CurrentPage<frmWiz1>();
    QVERIFY(p1);
    QPointer<QWidget> gone = p1;
    QTest::keyClick(p1, Qt::Key_Escape);  // Cancel: the program ends
    ProcessDeletes();
    QVERIFY(gone.isNull());
    QVERIFY(VisiblePages().empty());

    // Page 3 opens with Next disabled: Enter does nothing there, Esc goes back.
    g_nConversionType = valtrane::External;
    auto* p3 = Open<frmWiz3>(3);
    QCOMPARE(p3->focusWidget(), p3->cmdBack);
    QTest::keyClick(p3->lstBPs, Qt::Key_Return);
    QVERIFY(CurrentPage<frmWiz3>());
    QTest::keyClick(p3->lstBPs, Qt::Key_Escape);
    QVERIFY(CurrentPage<frmWiz2>());
  }

  // Access keys: Alt and the underlined letter click the button (a button
  // clicks by shortcut after showing itself pressed for a moment).
  void accessKeys() {
    auto* p1 = Open<frmWiz1>(1);
    QVERIFY(QTest::qWaitForWindowActive(p1));
    QTest::keyClick(p1->focusWidget(), Qt::Key_N, Qt::AltModifier);
    QTRY_VERIFY(CurrentPage<frmWiz2>());
    auto* p2 = CurrentPage<frmWiz2>();
    QVERIFY(QTest::qWaitForWindowActive(p2));
    QTest::keyClick(p2->focusWidget(), Qt::Key_B, Qt::AltModifier);
    QTRY_VERIFY(CurrentPage<frmWiz1>());
  }

  void closeOnRunPageEndsTheProgram() {
    auto* p4 = Open<frmWiz4>(4);
    QPointer<QWidget> gone = p4;
    p4->cmdClose->click();
    ProcessDeletes();
    QVERIFY(gone.isNull());
    QVERIFY(VisiblePages().empty());
  }

  // Page 3 for an external conversion starts with only Get usable; a fresh load
  // erases the selection and closes the earlier partner list.
  void partnerPageStartState() {
    g_nConversionType = valtrane::External;
    g_aSelectedBPs = {7, 8};
    auto rs = std::make_shared<qv::db::Recordset>();
    rs->AppendField("BUSINESSPARTNERID", qv::db::adInteger);
    rs->OpenInMemory();
    g_rsBPs = rs;
    auto* p3 = Open<frmWiz3>(3);
    QVERIFY(g_aSelectedBPs.empty());
    QVERIFY(!g_rsBPs);
    QCOMPARE(rs->State(), qv::db::adStateClosed);
    QVERIFY(p3->fraBPs->isEnabled());
    QVERIFY(p3->lstBPs->isEnabled());
    QVERIFY(p3->cmdGet->isEnabled());
    QVERIFY(!p3->fraSelect->isEnabled());
    QVERIFY(!p3->cmdAll->isEnabled());
    QVERIFY(!p3->cmdNone->isEnabled());
    QVERIFY(!p3->cmdNext->isEnabled());
    QCOMPARE(p3->lstBPs->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(PlainLabelText(p3->lblPrompt->text()),
             QStringLiteral("For the external conversion, click Get to retrieve the list of EPC "
                            "business partners. Then select the business partner(s) for whom "
                            "you want to carry out external conversion. Click All to select all "
                            "the listed business partners or use the Ctrl/Shift keys to select "
                            "a range."));
    QCOMPARE(p3->cmdGet->toolTip(),
             QStringLiteral("Retrieve business partners having EPC currency"));
    QCOMPARE(p3->cmdAll->toolTip(), QStringLiteral("Select all available business partners"));
    QCOMPARE(p3->cmdNone->toolTip(), QStringLiteral("Deselect all selected business partners"));
  }

  // Get without the engine: the unexpected-error box names the routine, and the
  // page stays usable.
  void getWithoutEngineShowsUnexpectedError() {
    g_nConversionType = valtrane::External;
    auto* p3 = Open<frmWiz3>(3);
    p3->cmdGet->click();
    p3->cmdGet->click();
    QCOMPARE(m_boxes->shown.size(), size_t{2});
    const ShownBox& box = m_boxes->shown.front();
    QCOMPARE(box.icon, MsgIcon::Exclamation);
    QCOMPARE(box.buttons, MsgButtons::OK);
    QCOMPARE(box.title, std::string("Unexpected error ..."));
    QVERIFY(!box.waitCursor);
    const std::string expectStart = "An unexpected error has occurred ...\r\n\r\nNumber     : " +
                                    std::to_string(qv::err::UnknownProgId) +
                                    "\r\nDescription: ";
    QVERIFY2(box.text.rfind(expectStart, 0) == 0, box.text.c_str());
    const std::string tail = "\r\nSource     : frmWiz3.FillListbox";
    QVERIFY(box.text.size() > tail.size() &&
            box.text.compare(box.text.size() - tail.size(), tail.size(), tail) == 0);
    QVERIFY(CurrentPage<frmWiz3>() == p3);
    QVERIFY(p3->cmdGet->isEnabled());
    QCOMPARE(p3->lstBPs->count(), 0);
    QVERIFY(!p3->cmdNext->isEnabled());
  }

  void unexpectedErrorText() {
    QCOMPARE(UnexpectedErrorText(valtrane::Error_InvalidRegistry,
                                 "Invalid registry setting - cannot build connection string",
                                 "frmWiz3.FillListbox"),
             std::string("An unexpected error has occurred ...\r\n\r\n"
                         "Number     : -2147220376\r\n"
                         "Description: Invalid registry setting - cannot build connection "
                         "string\r\n"
                         "Source     : frmWiz3.FillListbox"));
  }

  void hasSelectedBPs_data() {
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<bool>("expected");
    QTest::newRow("erased") << QList<int>{} << false;
    QTest::newRow("one") << QList<int>{5} << true;
    QTest::newRow("first is 0") << QList<int>{0, 5} << false;
    QTest::newRow("only 0") << QList<int>{0} << false;
    QTest::newRow("0 later") << QList<int>{5, 0} << true;
    QTest::newRow("negative") << QList<int>{-3} << true;
  }
  void hasSelectedBPs() {
    QFETCH(QList<int>, ids);
    QFETCH(bool, expected);
    QCOMPARE(HasSelectedBPs(std::vector<int32_t>(ids.begin(), ids.end())), expected);
  }

  void runPageStartState() {
    auto* p4 = Open<frmWiz4>(4);
    QCOMPARE(PlainLabelText(p4->lblPrompt->text()),
             QStringLiteral("Click Test to make sure that the conversion goes right.\n\n"
                            "If the test was successful, click Go to carry out the conversion "
                            "in Morvik Q-Velora."));
    QVERIFY(p4->txtReport->toPlainText().isEmpty());
    // The empty box says what Test and Go will run.
    QVERIFY2(p4->txtReport->placeholderText().startsWith(
                 QStringLiteral("Test and Go run the internal conversion")),
             qPrintable(p4->txtReport->placeholderText()));
    QVERIFY(p4->cmdTest->isEnabled());
    QVERIFY(!p4->cmdGo->isEnabled());
    QCOMPARE(p4->focusWidget(), p4->cmdTest);
    QCOMPARE(p4->cmdTest->toolTip(), QStringLiteral("There will be no changes to the database(s)"));
    QCOMPARE(p4->cmdGo->toolTip(),
             QStringLiteral("When successful, conversions will be committed"));
    QVERIFY(!p4->lblBusy->isVisible());
  }

  // A run on a site without the engine: busy while under way (one run at a
  // time, the page cannot be left), then the error report and Go disabled.
  void runWithoutEngineReportsError() {
    auto* p4 = Open<frmWiz4>(4);
    QSignalSpy finished(p4, &frmWiz4::runFinished);
    p4->cmdTest->click();
    // The report comes through the event loop, so the run is still under way here.
    QVERIFY(p4->IsRunning());
    for (QPushButton* b : {p4->cmdTest, p4->cmdGo, p4->cmdClose, p4->cmdBack})
      QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(p4->lblBusy->isVisible());
    QVERIFY(p4->lblBusy->text().startsWith(QStringLiteral("Running")));
    QCOMPARE(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape()
                                            : Qt::ArrowCursor,
             Qt::WaitCursor);
    // No button has the focus, nor the report box, which would show a cursor.
    QVERIFY(!p4->txtReport->hasFocus());
    QVERIFY(!qobject_cast<QPushButton*>(QApplication::focusWidget()));
    QTest::keyClick(p4, Qt::Key_Escape);  // Back is disabled: no move
    QVERIFY(!p4->close());                 // nor does the title bar close it
    // and it says so.
    QVERIFY(p4->lblBusy->text().endsWith(QStringLiteral("The wizard stays open while the run lasts.")));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.count(), 1);

    QVERIFY(!p4->IsRunning());
    QVERIFY(!p4->lblBusy->isVisible());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    // The engine could not be created: its cause once, and no source chain,
    // since no routine of the engine ran.
    QCOMPARE(p4->txtReport->report().split('\n'),
             (QStringList{"Error", "", "Description:",
                          "Invalid class string: \"Valtrane.Converter\" cannot be found, as the registry file \"" +
                              m_site.filePath(QStringLiteral("registry.reg")) +
                              "\" holds no keys (an empty file, or not the site's registry)",
                          "", "Changes were not committed"}));
    // The close asked for during the run was answered once the run had ended
    // (not confirmed: the scripted answer is OK).
    QCOMPARE(m_boxes->shown.size(), size_t{1});
    QCOMPARE(m_boxes->shown[0].buttons, MsgButtons::YesNo);
    // The page stays open, and the page closes normally once the run has ended.
    QVERIFY(p4->isVisible());
    QVERIFY(!p4->cmdGo->isEnabled());
    QVERIFY(p4->cmdTest->isEnabled());
    QVERIFY(p4->cmdClose->isEnabled());
    QVERIFY(p4->cmdBack->isEnabled());
    QVERIFY(CurrentPage<frmWiz4>() == p4);
  }

  // A site whose registry file is missing: the report names the file once and
  // has no empty source section.
  void runWithoutRegistryFile() {
    const QString missing = m_site.filePath(QStringLiteral("no-such-folder/registry.reg"));
    bool ended = false;
    frmWiz4* p4 = nullptr;
    {
      qv::EnvScope missingSite(qv::Env::Open(missing.toStdString()));
      p4 = Open<frmWiz4>(4);
      QSignalSpy finished(p4, &frmWiz4::runFinished);
      p4->cmdTest->click();
      ended = finished.wait(30000);
    }
    QVERIFY(ended);
    const QString cause = "Invalid class string: \"Valtrane.Converter\" cannot be found, as the registry file \"" +
                          missing + "\" does not exist (QVELORA_REGISTRY names the site's file)";
    QCOMPARE(p4->txtReport->report().split('\n'),
             (QStringList{"Error", "", "Description:", cause, "", "Changes were not committed"}));
    QVERIFY(!p4->cmdGo->isEnabled());
  }

  // A close asked for during a run is answered when the run has ended, with the
  // run's verdict: Yes closes the page (the program ends), No keeps it with
  // its report. Without such a request no question is asked.
  void closeAskedDuringRun_data() {
    QTest::addColumn<bool>("askToClose");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closed");
    QTest::newRow("asked, confirmed") << true << int{MsgYes} << true;
    QTest::newRow("asked, declined") << true << int{MsgNo} << false;
    QTest::newRow("not asked") << false << int{MsgYes} << false;
  }
  void closeAskedDuringRun() {
    QFETCH(bool, askToClose);
    QFETCH(int, answer);
    QFETCH(bool, closed);
    m_boxes->answers.push_back(answer);
    auto* p4 = Open<frmWiz4>(4);
    QPointer<frmWiz4> page = p4;
    if (askToClose) {
      QVERIFY(TestAndCloseDuringRun(p4));
    } else {
      QSignalSpy finished(p4, &frmWiz4::runFinished);
      p4->cmdTest->click();
      QVERIFY(finished.wait(30000));
    }
    ProcessDeletes();
    QCOMPARE(page.isNull(), closed);
    QCOMPARE(VisiblePages().empty(), closed);
    if (!askToClose) {
      QVERIFY(m_boxes->shown.empty());
      return;
    }
    QCOMPARE(m_boxes->shown.size(), size_t{1});
    const ShownBox& box = m_boxes->shown[0];
    QCOMPARE(box.icon, MsgIcon::Question);
    QCOMPARE(box.buttons, MsgButtons::YesNo);
    QCOMPARE(box.title, std::string("Morvik Q-Velora Euro Conversion Wizard"));
    QCOMPARE(box.text, std::string("The conversion run has ended. Its report is shown on the page:\r\n\r\n"
                                   "Error\r\n\r\nClose the wizard now?"));
    QCOMPARE(box.parentName, QStringLiteral("frmWiz4"));
    QVERIFY2(!box.waitCursor, "the wait cursor was still showing");
    if (!closed) {
      // The page, its report and its buttons as after any run.
      QCOMPARE(p4->txtReport->report().split('\n').front(), QStringLiteral("Error"));
      QVERIFY(p4->cmdTest->isEnabled());
      QVERIFY(p4->cmdClose->isEnabled());
      QVERIFY(!p4->lblBusy->isVisible());
      // Closed now, it closes at once.
      QVERIFY(p4->close());
      QCOMPARE(m_boxes->shown.size(), size_t{1});
    }
  }
};

QTEST_MAIN(WizardPagesTest)
#include "wizard_pages_test.moc"
