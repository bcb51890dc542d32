#include "Routines.h"

#include <exception>
#include <new>

#include <QAbstractButton>
#include <QWidget>

#include "MessageBoxes.h"
#include "qv/error.h"

namespace eurowiz {

void PlaceTwips(QWidget* control, int left, int top, int width, int height) {
  control->setGeometry(Twips(left), Twips(top), Twips(width), Twips(height));
}

void SizeForm(QWidget* page) { page->setFixedSize(Twips(7500), Twips(5000)); }

void PlaceBanner(QWidget* banner) { PlaceTwips(banner, 240, 240, 1800, 4200); }

void PlaceUpperButton(QAbstractButton* button) { PlaceTwips(button, 6120, 3360, 1095, 375); }

void PlaceLowerButton(QAbstractButton* button) { PlaceTwips(button, 6120, 3960, 1095, 375); }

std::string UnexpectedErrorText(int32_t number, const std::string& description,
                                const std::string& sSource) {
  std::string s = "An unexpected error has occurred ...";
  s += kCrLf;
  s += kCrLf;
  s += "Number     : " + std::to_string(number) + kCrLf;
  s += "Description: " + description + kCrLf;
  s += "Source     : " + sSource;
  return s;
}

void ShowUnexpectedError(const std::string& sSource, QWidget* parent) {
  int32_t number = qv::err::Unexpected;
  std::string description;
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
    description = "Unknown error";
  } catch (const qv::ComError& e) {
    number = e.number();
    description = e.description();
  } catch (const std::bad_alloc&) {
    number = 7;  // the run time's "Out of memory"
    description = "Out of memory";
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "Unknown error";
  }
  messageBoxes().show(MsgIcon::Exclamation, kUnexpectedErrorTitle,
                      UnexpectedErrorText(number, description, sSource), MsgButtons::OK, parent);
}

QString DisplayText(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

}  // namespace eurowiz
