// Operating-system I/O errors with the display text the system shows:
// "<description> (os error N)", or the program's own message.
#pragma once

#include <string>

namespace ostrel::common {

struct IoError {
  int code = 0;         // errno, 0 for an error made by the program
  std::string message;  // the program's own message when code == 0
  // The file was opened (or its temporary created) and writing it failed:
  // callers that tell opening from writing report the two differently.
  bool while_writing = false;

  static IoError from_errno(int code);
  static IoError custom(std::string message);
  std::string display() const;
};

}  // namespace ostrel::common
