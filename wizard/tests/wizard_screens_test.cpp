// Pictures of every page (and of the message boxes) for a person to look at:
// PNG files in the build folder's "screens" folder. Each page is checked to lie
// within its window, and every control inside its parent, so that nothing is
// cut off.
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include "Banner.h"
#include "MessageBoxes.h"
#include "Navigation.h"
#include "ProgramState.h"
#include "Routines.h"
#include "WizardTestSupport.h"
#include "frmWiz1.h"
#include "frmWiz2.h"
#include "frmWiz3.h"
#include "frmWiz4.h"
#include "valtrane/report.h"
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

// A label shows all of its text: the text needs no more height than the label has.
void CheckLabelFits(QLabel* label) {
  const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                       : label->sizeHint().height();
  QVERIFY2(needed <= label->height(),
           qPrintable(label->objectName() + QStringLiteral(" needs %1 pixels, has %2")
                                                .arg(needed)
                                                .arg(label->height())));
  if (!label->wordWrap())
    QVERIFY2(label->sizeHint().width() <= label->width(),
             qPrintable(label->objectName() + QStringLiteral(" is too narrow")));
}
}  // namespace

class WizardScreensTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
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
    for (QLabel* l : {p->lblPrompt1, p->lblPrompt2, p->lblPrompt3}) CheckLabelFits(l);
  }

  void conversionType() {
    ScriptedMessageBoxes boxes;
    g_nConversionType = valtrane::External;
    auto* p = static_cast<frmWiz2*>(ShowWizardPage(2));
    Save(p, QStringLiteral("page2-conversion-type"));
    CheckInside(p);
    CheckLabelFits(p->lblPrompt);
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
    auto* p = static_cast<frmWiz3*>(ShowWizardPage(3));
    CheckInside(p);
    CheckLabelFits(p->lblPrompt);
    Save(p, QStringLiteral("page3-partners-empty"));
    // As after Get and a selection.
    for (const char* e : {"Amsterdam Trading BV (NLG)", "Berliner Bürobedarf GmbH (DEM)",
                          "Bruxelles Papier SA (BEF)", "Lisboa Escritório Lda (PTE)",
                          "Lisboa Escritório Lda (PTE)", "Roma Forniture SpA (ITL)",
                          "Wiener Werkstätten AG (ATS)"})
      p->lstBPs->addItem(QString::fromUtf8(e));
    for (QWidget* w : std::initializer_list<QWidget*>{p->fraSelect, p->cmdAll, p->cmdNone,
                                                     p->cmdNext})
      w->setEnabled(true);
    p->lstBPs->item(1)->setSelected(true);
    p->lstBPs->item(3)->setSelected(true);
    Save(p, QStringLiteral("page3-partners-selected"));
  }

  void run() {
    auto* p = static_cast<frmWiz4*>(ShowWizardPage(4));
    CheckInside(p);
    CheckLabelFits(p->lblPrompt);
    Save(p, QStringLiteral("page4-run"));
    p->txtReport->setPlainText(Shown(valtrane::SuccessReport(true)));
    p->cmdGo->setEnabled(true);
    Save(p, QStringLiteral("page4-test-successful"));
    p->txtReport->setPlainText(Shown(
        "Error\r\n\r\nDescription:\r\nno such table: CURRENCY\r\n\r\nSource:\r\n"
        "- Microsoft OLE DB Provider for ODBC Drivers\r\n- Routines.ExecuteSQLStr\r\n"
        "- QBasis.ConvertTableCurrency\r\n- QBasis.ConvertInternal\r\n- Converter.Main\r\n\r\n"
        "Changes were not committed"));
    p->cmdGo->setEnabled(false);
    Save(p, QStringLiteral("page4-error"));
    // The busy state, as it shows during a run.
    p->lblBusy->setText(QStringLiteral("Running\u2026 12 s, close when done"));
    p->lblBusy->show();
    CheckLabelFits(p->lblBusy);
    p->lblBusy->setText(QStringLiteral("Running\u2026 12 s"));
    for (QPushButton* b : {p->cmdTest, p->cmdGo, p->cmdClose, p->cmdBack}) b->setEnabled(false);
    Save(p, QStringLiteral("page4-running"));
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
    };
    for (const Box& b : boxes) {
      bool grabbed = false;
      QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box) return;
        Save(box, QString::fromLatin1(b.file));
        grabbed = true;
        static_cast<QMessageBox*>(box)->done(QMessageBox::Ok);
      });
      QCOMPARE(eurowiz::messageBoxes().show(MsgIcon::Exclamation, b.title, b.text,
                                            MsgButtons::OK, nullptr),
               int{MsgOK});
      QVERIFY(grabbed);
    }
  }
};

QTEST_MAIN(WizardScreensTest)
#include "wizard_screens_test.moc"
