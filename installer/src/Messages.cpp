/*
 * Delivers step messages through the run's `Messages` object, or as plain lines on standard error.
 */
#include "Messages.h"

#include "InstallerRun.h"

namespace qvinstall {

void StreamMessages::show(const std::string& text, MsgIcon) {
  std::string shown;
  // Drops the CR of each CR LF pair; a lone CR is kept.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
  std::fprintf(out_, "%s\n", shown.c_str());
  std::fflush(out_);
}

void ShowMessage(const std::string& text, MsgIcon icon, const InstallerRun& run) {
  if (run.messages) {
    run.messages->show(text, icon);
    return;
  }
  StreamMessages(stderr).show(text, icon);
}

}  // namespace qvinstall
