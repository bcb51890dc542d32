// The customization report: the run's "Customizations" log in a small tool
// window, beside the main window and without blocking it.
#pragma once

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace qvinstall {

struct InstallerRun;

class frmReport : public QDialog {
  Q_OBJECT
 public:
  explicit frmReport(QWidget* parent = nullptr);

  // Shows `text` (lines ended by CR LF) as it stands.
  void setReport(const std::string& text);
  QString report() const;

  QPlainTextEdit* txtReport() const { return m_txtReport; }
  QPushButton* cmdOK() const { return m_cmdOK; }

 private:
  QPlainTextEdit* m_txtReport;
  QPushButton* m_cmdOK;
};

// Opens the report window with the text of the run's "Customizations" log and
// returns it (the window deletes itself when closed).
frmReport* showCustomizationReport(const InstallerRun& run, QWidget* parent = nullptr);

}  // namespace qvinstall
