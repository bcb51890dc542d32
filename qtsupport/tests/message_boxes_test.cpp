#include "qv/ui/message_boxes.h"

#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace qv::ui {
namespace {

// What the box looked like while it was showing.
struct Seen {
  // Stays false when the timer found no modal QMessageBox; the ASSERT_TRUE on it then stops the
  // case before the other fields are compared.
  bool shown = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Shows a real box and, once it is up, reads it and lets `act` close it.
int ShowAndAct(MsgIcon icon, const std::string& title, const std::string& text, MsgButtons buttons,
               const std::function<void(QMessageBox*)>& act, Seen& seen) {
  // The timer fires only once an event loop runs, which is inside exec() in show(), so the lambda
  // finds the box already up; capturing by reference works because show() returns only after the
  // lambda has run and the box has closed.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen.shown = true;
    seen.icon = box->icon();
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.format = box->textFormat();
    seen.buttons = box->standardButtons();
    // A box without a default button leaves defaultButton at NoButton.
    if (box->defaultButton()) seen.defaultButton = box->standardButton(box->defaultButton());
    act(box);
  });
  QtMessageBoxes real;
  // With a nullptr parent the box belongs to no window, so activeModalWidget is how the timer
  // finds it.
  return real.show(icon, title, text, buttons, nullptr);
}

void Press(QMessageBox* box, Qt::Key key) { QTest::keyClick(box, key); }
void Click(QMessageBox* box, QMessageBox::StandardButton which) { box->button(which)->click(); }

TEST(MessageBoxesTest, EachKindOfBoxOffersItsButtonsAndAnswersAsClosed) {
  using SB = QMessageBox::StandardButton;
  struct Case {
    const char* what;
    MsgButtons buttons;
    std::function<void(QMessageBox*)> act;
    QMessageBox::StandardButtons offered;
    SB defaultButton;
    int answer;
  };
  const auto enter = [](QMessageBox* b) { Press(b, Qt::Key_Return); };
  const auto escape = [](QMessageBox* b) { Press(b, Qt::Key_Escape); };
  // close() plays the title bar's close button, which the box answers as its escape button.
  const auto close = [](QMessageBox* b) { b->close(); };
  const Case cases[] = {
      {"OK, Enter", MsgButtons::OK, enter, SB::Ok, SB::Ok, MsgOK},
      {"OK, Esc", MsgButtons::OK, escape, SB::Ok, SB::Ok, MsgOK},
      {"OK, closed", MsgButtons::OK, close, SB::Ok, SB::Ok, MsgOK},
      {"OK/Cancel, Enter", MsgButtons::OKCancel, enter, SB::Ok | SB::Cancel, SB::Ok, MsgOK},
      {"OK/Cancel, Cancel", MsgButtons::OKCancel, [](QMessageBox* b) { Click(b, SB::Cancel); },
       SB::Ok | SB::Cancel, SB::Ok, MsgCancel},
      {"OK/Cancel, Esc", MsgButtons::OKCancel, escape, SB::Ok | SB::Cancel, SB::Ok, MsgCancel},
      {"OK/Cancel, closed", MsgButtons::OKCancel, close, SB::Ok | SB::Cancel, SB::Ok, MsgCancel},
      {"Yes/No, Enter", MsgButtons::YesNo, enter, SB::Yes | SB::No, SB::Yes, MsgYes},
      {"Yes/No, No", MsgButtons::YesNo, [](QMessageBox* b) { Click(b, SB::No); }, SB::Yes | SB::No,
       SB::Yes, MsgNo},
      {"Yes/No, Esc", MsgButtons::YesNo, escape, SB::Yes | SB::No, SB::Yes, MsgNo},
      {"Yes/No, closed", MsgButtons::YesNo, close, SB::Yes | SB::No, SB::Yes, MsgNo},
  };
  // Each case opens and closes its own box in turn; SCOPED_TRACE names the case in any failure
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    EXPECT_EQ(ShowAndAct(MsgIcon::Question, "Title", "Text", c.buttons, c.act, seen), c.answer);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.buttons, c.offered);
    EXPECT_EQ(seen.defaultButton, c.defaultButton);
  }
}

TEST(MessageBoxesTest, ShowsItsIconAndItsTextAsPlainLines) {
  const struct {
    MsgIcon icon;
    QMessageBox::Icon shown;
  } icons[] = {
      {MsgIcon::None, QMessageBox::NoIcon},
      {MsgIcon::Information, QMessageBox::Information},
      {MsgIcon::Exclamation, QMessageBox::Warning},
      {MsgIcon::Critical, QMessageBox::Critical},
      {MsgIcon::Question, QMessageBox::Question},
  };
  for (const auto& i : icons) {
    Seen seen;
    // Markup is shown as it stands; CR LF ends a line.
    EXPECT_EQ(ShowAndAct(i.icon, "Q-Rollout", "First <b>line</b>\r\n\r\nNumber     : 5 & more", MsgButtons::OK,
                         [](QMessageBox* b) { b->close(); }, seen),
              MsgOK);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.icon, i.shown);
    EXPECT_EQ(seen.title, QStringLiteral("Q-Rollout"));
    EXPECT_EQ(seen.format, Qt::PlainText);
    // The CR LF pairs come back as LF, and the <b> tags and the ampersand stay literal because the
    // text is set as plain text.
    EXPECT_EQ(seen.text, QStringLiteral("First <b>line</b>\n\nNumber     : 5 & more"));
  }
}

// Records the boxes and answers No.
class Answering : public MessageBoxes {
 public:
  // Answers every box with MsgNo without showing anything, keeping only the last text asked for.
  int show(MsgIcon, const std::string&, const std::string& text, MsgButtons, QWidget*) override {
    last = text;
    return MsgNo;
  }
  std::string last;
};

TEST(MessageBoxesTest, InstalledBoxesStandInForTheRealOnesUntilRemoved) {
  QtMessageBoxes real;
  EXPECT_EQ(&messageBoxes(real), &real);
  Answering answering;
  setMessageBoxes(&answering);
  // With answering installed, messageBoxes(real) returns it, so the call never reaches the
  // QtMessageBoxes.
  EXPECT_EQ(messageBoxes(real).show(MsgIcon::Question, "T", "Go on?", MsgButtons::YesNo, nullptr), MsgNo);
  EXPECT_EQ(answering.last, "Go on?");
  // The installed pointer is global, so without this reset it would outlive answering and reach
  // later tests.
  setMessageBoxes(nullptr);
  EXPECT_EQ(&messageBoxes(real), &real);
}

}  // namespace
}  // namespace qv::ui

// One application around every test, always on the offscreen platform.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string platform = "-platform", offscreen = "offscreen";
  // QApplication takes argc by reference and an argv ending in nullptr; the count leaves out that
  // terminator, so Qt sees three arguments, including "-platform offscreen", which needs no
  // display.
  std::vector<char*> qtArgs = {argv[0], platform.data(), offscreen.data(), nullptr};
  int qtCount = static_cast<int>(qtArgs.size()) - 1;
  // The application must exist before any test builds a widget and stays alive through
  // RUN_ALL_TESTS.
  QApplication app(qtCount, qtArgs.data());
  return RUN_ALL_TESTS();
}
