// The generic record conversions: list conversion that stops at the first
// failing row, timestamp rows with a stand-in parser, timestamps per series,
// parameter numbers and dense-matrix rows.
#include "py/runtime/argument_records.hpp"
#include "py/runtime/output_records.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace {

using ostrel::py::DateTime;

// display() adds the "invalid input: " prefix. The ValueError messages expected later carry that
// prefix, so the mapping to Python errors reports this text rather than the bare message.
struct StubError {
  std::string message;
  std::string display() const { return "invalid input: " + message; }
};

// Counts calls to parse. The failure cases reset it and expect 2: the first row parses, the second
// (empty) fails, and the third empty row is never parsed.
int g_calls = 0;
std::expected<DateTime, StubError> parse(std::string_view text) {
  ++g_calls;
  if (text.empty()) return std::unexpected(StubError{"forecast timestamp must not be empty"});
  // The day is set to the text length, so a parsed row shows which text produced it: "abc" gives
  // day 3.
  DateTime t;
  t.day = static_cast<std::uint32_t>(text.size());
  return t;
}

struct PredictionText {
  std::string series_id;
  std::string timestamp;
  std::uint64_t horizon;
  std::string model;
  double mean;
};
struct Prediction {
  std::string series_id;
  DateTime timestamp;
  std::uint64_t horizon;
  std::string model;
  double mean;
};

struct Num {
  bool number;
  double value;
  bool is_number() const { return number; }
  double as_f64() const { return value; }
};

struct Matrix {
  std::size_t r, c;
  std::vector<double> v;
  std::size_t rows() const { return r; }
  std::size_t cols() const { return c; }
  std::span<const double> values() const { return v; }
};

}  // namespace

TEST(ArgumentRecords, TimestampRowsMoveFieldsAndStopAtFirstFailure) {
  std::vector<PredictionText> rows = {{"s", "ab", 1, "naive", 1.5}, {"t", "abc", 2, "theta", 2.5}};
  auto text_of = [](const PredictionText& r) -> std::string_view { return r.timestamp; };
  // Takes the row as an rvalue and moves its strings into the typed row; horizon and mean are
  // copied, and ts comes from the parser.
  auto rebuild = [](PredictionText&& r, DateTime ts) {
    return Prediction{std::move(r.series_id), ts, r.horizon, std::move(r.model), r.mean};
  };
  auto ok = ostrel::py::parse_row_timestamps(std::move(rows), parse, text_of, rebuild);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].series_id, "t");
  EXPECT_EQ((*ok)[1].timestamp.day, 3u);
  EXPECT_EQ((*ok)[1].model, "theta");
  EXPECT_EQ((*ok)[1].horizon, 2u);

  // Prediction rows keep the parser's error for the caller to report.
  g_calls = 0;
  std::vector<PredictionText> bad = {{"s", "a", 1, "m", 0.0}, {"s", "", 2, "m", 0.0}, {"s", "", 3, "m", 0.0}};
  auto err = ostrel::py::parse_row_timestamps(std::move(bad), parse, text_of, rebuild);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "forecast timestamp must not be empty");
  EXPECT_EQ(g_calls, 2);

  // Event and actual rows take the ValueError route.
  std::vector<PredictionText> more = {{"s", "", 1, "m", 0.0}};
  auto as_value_error =
      ostrel::py::core_result_to_py(ostrel::py::parse_row_timestamps(std::move(more), parse, text_of, rebuild));
  ASSERT_FALSE(as_value_error);
  EXPECT_TRUE(as_value_error.error().is_exactly(PyExc_ValueError));
  EXPECT_EQ(as_value_error.error().message(), "invalid input: forecast timestamp must not be empty");

  // Plain texts become ValueError through the core-error mapping.
  g_calls = 0;
  auto texts = ostrel::py::parse_timestamp_texts(std::vector<std::string>{"x", "", ""}, parse);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().message(), "invalid input: forecast timestamp must not be empty");
  EXPECT_EQ(g_calls, 2);
}

TEST(ArgumentRecords, TimestampsBySeriesAndParameterNumbers) {
  std::vector<DateTime> future(2);
  future[1].day = 2;
  // The duplicate id "b" collapses to one key that maps to the whole future vector. begin() being
  // "a" shows the keys come back ordered, not in input order.
  auto by = ostrel::py::timestamps_by_series<DateTime>({"b", "a", "b"}, future);
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by.begin()->first, "a");
  EXPECT_EQ(by["b"], future);

  auto grid = ostrel::py::read_parameter_numbers(std::vector<Num>{{true, 1.0}, {true, 2.0}}, "alpha_grid");
  EXPECT_EQ(grid.value(), (std::vector<double>{1.0, 2.0}));
  // An empty list is not an error; it gives an empty vector.
  EXPECT_TRUE(ostrel::py::read_parameter_numbers(std::vector<Num>{}, "g").value().empty());
  // The third entry is not a number, so the whole read fails with a message that names the
  // parameter.
  auto bad = ostrel::py::read_parameter_numbers(std::vector<Num>{{true, 0.1}, {true, 0.2}, {false, 0}}, "alpha_grid");
  EXPECT_EQ(bad.error(), "parameter alpha_grid must contain only numbers");
}

TEST(OutputRecords, DenseMatrixRows) {
  Matrix m{2, 3, {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(ostrel::py::dense_matrix_to_rows(m), (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE(ostrel::py::dense_matrix_to_rows(Matrix{0, 4, {}}).empty());
  EXPECT_EQ(ostrel::py::dense_matrix_to_rows(Matrix{2, 0, {}}).size(), 2u);
}
