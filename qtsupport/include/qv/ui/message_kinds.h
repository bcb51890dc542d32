// The kinds of message box of the kit's programs: their icons, buttons and
// answers. Without Qt, so that a program's core can name the box it wants while
// its window shows it.
#pragma once

namespace qv::ui {

enum class MsgIcon { None, Information, Exclamation, Critical, Question };
enum class MsgButtons { OK, OKCancel, YesNo };
// The answers, numbered as the message-box function numbers them.
enum MsgResult : int { MsgOK = 1, MsgCancel = 2, MsgYes = 6, MsgNo = 7 };

}  // namespace qv::ui
