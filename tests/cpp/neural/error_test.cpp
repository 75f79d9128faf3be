/*
 * Pins the text forms of NeuralError: each factory's display and debug strings, the numeric values
 * of two Kind cases, and the conversions from IoError, AcceleratorError and CoreError, including
 * how an interrupt is recognised.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "neural/error.hpp"

namespace {

using ostrel::neural::NeuralError;

// display is a fixed prefix, a colon and the payload; debug names the case and quotes string
// payloads; neural_error_to_string must give the same text as display.
TEST(NeuralError, DisplaysEachCaseWithItsTemplate) {
  struct Case {
    NeuralError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {NeuralError::invalid_argument("input feature dimension must be positive"),
       "invalid argument: input feature dimension must be positive",
       "InvalidArgument(\"input feature dimension must be positive\")"},
      {NeuralError::invalid_argument(""), "invalid argument: ", "InvalidArgument(\"\")"},
      {NeuralError(ostrel::common::json::JsonError::at("expected value", 1, 2)),
       "json error: expected value at line 1 column 2", "Json(Error(\"expected value at line 1 column 2\"))"},
      {NeuralError::checksum_mismatch("abc", "def"), "checksum mismatch: expected abc, got def",
       "ChecksumMismatch { expected: \"abc\", actual: \"def\" }"},
      {NeuralError::duplicate_id(std::numeric_limits<std::uint64_t>::max()),
       "duplicate embedding id: 18446744073709551615", "DuplicateId(18446744073709551615)"},
      {NeuralError::invalid_row_count(3, 2), "row count mismatch: expected 3, got 2",
       "InvalidRowCount { expected: 3, actual: 2 }"},
      {NeuralError::interrupted(), "interrupted", "Interrupted"},
      {NeuralError::invalid_input("forecast horizon must be positive"), "invalid input: forecast horizon must be positive",
       "InvalidInput(\"forecast horizon must be positive\")"},
      {NeuralError::serialization("ar_net holds a non-finite number"),
       "serialization error: ar_net holds a non-finite number", "Serialization(\"ar_net holds a non-finite number\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(ostrel::neural::neural_error_to_string(c.error), c.display);
  }
}

TEST(NeuralError, CaseNumbersAndConversions) {
  // The enumerator values are pinned, so reordering the cases of Kind fails this test.
  EXPECT_EQ(static_cast<int>(NeuralError::Kind::InvalidArgument), 0);
  EXPECT_EQ(static_cast<int>(NeuralError::Kind::InvalidRowCount), 5);
  // Converting from IoError gives kind Io and prefixes the IoError's own display text.
  const NeuralError io = ostrel::common::IoError::from_errno(ENOENT);
  EXPECT_EQ(io.kind, NeuralError::Kind::Io);
  EXPECT_EQ(io.display(), "io error: " + ostrel::common::IoError::from_errno(ENOENT).display());
  // The compute service's refusal keeps its text; its interrupt stays one.
  const NeuralError refused = ostrel::accelerator::AcceleratorError::invalid_argument("dense layer features cannot be empty");
  EXPECT_EQ(refused, NeuralError::invalid_argument("dense layer features cannot be empty"));
  const NeuralError stopped = ostrel::accelerator::AcceleratorError::interrupted();
  EXPECT_EQ(stopped.kind, NeuralError::Kind::Interrupted);
}

// The forecast and boosting layers' errors keep their text (and, through
// Core, everything the bindings raise them by); an interrupt is one by its
// kind, never by its wording.
TEST(NeuralError, LiftsCoreErrorsAndTellsInterruptsByKind) {
  using ostrel::boosting::CoreError;
  // Only invalid_input, serialization and interrupted map onto NeuralError kinds of the same name;
  // invalid_argument and io become Core, and the display text is kept in every case.
  const CoreError cores[] = {
      CoreError::invalid_input("forecast horizon must be positive"),
      CoreError::invalid_argument("n_lags must be positive"),
      CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory), "gone"),
      CoreError::serialization("bad text"),
      CoreError::interrupted(),
  };
  const NeuralError::Kind kinds[] = {NeuralError::Kind::InvalidInput, NeuralError::Kind::Core,
                                     NeuralError::Kind::Core, NeuralError::Kind::Serialization,
                                     NeuralError::Kind::Interrupted};
  for (std::size_t i = 0; i < std::size(cores); ++i) {
    const NeuralError lifted = cores[i];
    EXPECT_EQ(lifted.kind, kinds[i]) << cores[i].debug();
    EXPECT_EQ(lifted.display(), cores[i].display());
    EXPECT_EQ(ostrel::neural::is_interrupted(lifted), ostrel::boosting::is_interrupted(cores[i]));
  }
  // The Core case keeps the whole CoreError, and its debug text wraps the CoreError's debug text
  // in Core(...).
  EXPECT_EQ(NeuralError(cores[2]).core, cores[2]);
  EXPECT_EQ(NeuralError(cores[2]).debug(), "Core(" + cores[2].debug() + ")");

  // The message is changed after construction while the kind stays Interrupted, so the check still
  // holds.
  NeuralError reworded = NeuralError::interrupted();
  reworded.message = "stopped at the user's request";
  EXPECT_TRUE(ostrel::neural::is_interrupted(reworded));
  EXPECT_FALSE(ostrel::neural::is_interrupted(NeuralError::invalid_input("interrupted")));
  EXPECT_FALSE(ostrel::neural::is_interrupted(NeuralError::invalid_argument("interrupted")));
}

}  // namespace
