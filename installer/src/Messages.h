// The messages of the installer's steps. A step only says what the user reads;
// who runs the steps shows it: the main window as a message box with the
// installer's title and an OK button, an unattended run on standard error.
#pragma once

#include <cstdio>
#include <string>

#include "qv/ui/message_kinds.h"

namespace qvinstall {

struct InstallerRun;

using qv::ui::MsgIcon;

// The title of the installer's boxes.
inline constexpr const char* kMessageTitle = "Q-Rollout";

class Messages {
 public:
  virtual ~Messages() = default;
  // Shows `text` (lines separated by CR LF) with `icon`; returns when the user
  // has read it.
  virtual void show(const std::string& text, MsgIcon icon) = 0;
};

// The messages of a run without a display: each text goes to `out`, its lines
// ended by LF.
class StreamMessages : public Messages {
 public:
  explicit StreamMessages(std::FILE* out) : out_(out) {}
  void show(const std::string& text, MsgIcon icon) override;

 private:
  std::FILE* out_;
};

// Shows `text` to the user of `run` (on standard error when the run names no
// one to show it).
void ShowMessage(const std::string& text, MsgIcon icon, const InstallerRun& run);

}  // namespace qvinstall
