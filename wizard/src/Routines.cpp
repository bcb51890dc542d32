/*
 * Implements the page layout shared by every page, in twips, and the unexpected-error box.
 * ShowUnexpectedError rethrows the exception being handled to sort it by type, then builds the
 * padded Number, Description and Source lines, which the message boxes lay out as a table. The
 * label helpers turn system text into Qt text and keep names joined by a hyphen on one line.
 */
#include "Routines.h"

#include <exception>
#include <new>

#include <QAbstractButton>
#include <QWidget>

#include "MessageBoxes.h"
#include "qv/com.h"
#include "qv/error.h"
#include "valtrane/valtrane.h"

namespace eurowiz {

void PlaceTwips(QWidget* control, int left, int top, int width, int height) {
  // The banner's 240, 240, 1800, 4200 twips become 16, 16, 120, 280 pixels.
  control->setGeometry(Twips(left), Twips(top), Twips(width), Twips(height));
}

void SizeForm(QWidget* page) { page->setFixedSize(FormClientWidth(), FormClientHeight()); }

void PlaceBanner(QWidget* banner) { PlaceTwips(banner, 240, 240, 1800, 4200); }

// This gives 408, 224, 73, 25 pixels, and the lower button's top of 3960 twips becomes 264.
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

namespace {
// The text of an error that was raised by number only: the engine's own text
// for its numbers (Valtrane.Enums, as the test and run page reports them), the
// run time's for its numbers, else the number itself.
std::string TextOfNumber(const qv::ComError& e) {
  const int32_t n = e.number();
  // Only engine numbers are looked up through the engine's Enums object. If that fails, the run
  // time's description is used instead.
  if (valtrane::IsWarning(n) || valtrane::IsEngineError(n)) {
    try {
      auto enums = qv::com::QueryInterface<valtrane::IEnums>(
          qv::com::CreateObject(valtrane::kProgIdEnums));
      return enums->GetErrorDescr(n);
    } catch (const std::exception&) {
    }
  }
  std::string text = qv::RuntimeDescription(n);
  // When the run time has no text either, the exception's own what() is used.
  return text.empty() ? std::string(e.what()) : text;
}
}  // namespace

void ShowUnexpectedError(const std::string& sSource, QWidget* parent) {
  // Standard and unknown exceptions keep this number.
  int32_t number = qv::err::Unexpected;
  std::string description;
  try {
    // Rethrowing lets the catch clauses below sort the error. When no exception is being handled,
    // the description is "Unknown error".
    if (auto current = std::current_exception()) std::rethrow_exception(current);
    description = "Unknown error";
  } catch (const qv::ComError& e) {
    number = e.number();
    description = e.description();
    if (description.empty()) description = TextOfNumber(e);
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
  // "a\r\nb" becomes "a\nb".
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

namespace {
constexpr QChar kWordJoiner(0x2060);
}  // namespace

QString LabelText(const std::string& text) {
  const QString s = DisplayText(text);
  QString out;
  out.reserve(s.size() + 8);
  for (qsizetype i = 0; i < s.size(); ++i) {
    out += s[i];
    // A joiner follows only a hyphen with a letter or digit on each side: "Q-Velora" gets one, "a
    // - b" and "-x" do not.
    if (s[i] == QLatin1Char('-') && i > 0 && i + 1 < s.size() && s[i - 1].isLetterOrNumber() &&
        s[i + 1].isLetterOrNumber())
      out += kWordJoiner;
  }
  return out;
}

QString PlainLabelText(const QString& shown) {
  QString s = shown;
  s.remove(kWordJoiner);
  return s;
}

}  // namespace eurowiz
