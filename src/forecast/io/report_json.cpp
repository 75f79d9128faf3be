/*
 * Writes the JSON of Kalman filter reports, hierarchy reconciliation results and WRMSSE
 * breakdowns. The two Kalman reports are streamed as compact text through ReportWriter, whose
 * helpers each write one key followed by a number, a count or a 2x2 covariance. The caller opens
 * and closes every object and array around those calls, and emits the keys in ascending order by
 * hand. The forecast arrays can stop on an interrupt, and the partly written text is then returned
 * nowhere. The reconciliation and WRMSSE results are built as value trees.
 */
#include "forecast/io/report_json.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/json/writer.hpp"
#include "forecast/io/row_records.hpp"

namespace ostrel::forecast {

namespace {

using common::json::Value;
using Members = std::vector<Value::Member>;

// Shorthand used by the tree builders at the end of this file.
Value num(double v) { return Value::number(v); }

// innovation / sqrt(variance): the filter keeps the variance, the report
// shows the scaled innovation beside it.
double standardized(double innovation, double variance) { return innovation / std::sqrt(variance); }

}  // namespace

namespace {

using common::json::Writer;

// The Kalman reports are written straight to text, the only writer of
// these documents: a forecast of millions of steps as a value tree took
// about twelve times its text.
class ReportWriter {
 public:
  // The writer appends to the caller's string in compact layout, so that string must outlive the
  // ReportWriter.
  explicit ReportWriter(std::string& out) : w_(out, common::json::Layout::Compact) {}
  Writer& w() { return w_; }
  // Writes a key and then its value. An object must already be open.
  void num(std::string_view key, double v) {
    w_.key(key);
    w_.f64(v);
  }
  // Used for step numbers and counts, which are written as unsigned integers rather than doubles.
  void count(std::string_view key, std::uint64_t v) {
    w_.key(key);
    w_.u64(v);
  }
  // The four doubles are written as [[c[0], c[1]], [c[2], c[3]]], so {1, 0.5, 0.5, 2} becomes
  // [[1,0.5],[0.5,2]].
  void covariance(std::string_view key, const kalman::Covariance2& c) {
    w_.key(key);
    w_.begin_array();
    w_.begin_array();
    w_.f64(c[0]);
    w_.f64(c[1]);
    w_.end_array();
    w_.begin_array();
    w_.f64(c[2]);
    w_.f64(c[3]);
    w_.end_array();
    w_.end_array();
  }

  // interval_z comes from the report, not the diagnostics, and is placed between fitted_count and
  // log_likelihood so the keys stay ascending.
  void diagnostics(const kalman::KalmanDiagnostics& d, double interval_z) {
    w_.key("diagnostics");
    w_.begin_object();
    num("aic", d.aic);
    num("bic", d.bic);
    count("fitted_count", d.fitted_count);
    num("interval_z", interval_z);
    num("log_likelihood", d.log_likelihood);
    num("mae", d.mae);
    num("max_abs_standardized_innovation", d.max_abs_standardized_innovation);
    num("mean_standardized_innovation", d.mean_standardized_innovation);
    num("mse", d.mse);
    count("observation_count", d.observation_count);
    num("rmse", d.rmse);
    w_.end_object();
  }

  // "forecast" and "forecast_distribution"; stops on a pending interrupt.
  CoreResult<void> forecasts(std::span<const double> means, std::span<const kalman::KalmanForecastStep> steps) {
    w_.key("forecast");
    w_.begin_array();
    for (std::size_t i = 0; i < means.size(); ++i) {
      // The test is true once every 65536 elements (i = 65535, 131071, ...), which keeps the
      // interrupt check cheap. A pending interrupt returns with both arrays left open.
      if ((i & 0xFFFF) == 0xFFFF) OSTREL_TRY_VOID(boosting::check_interrupt());
      w_.f64(means[i]);
    }
    w_.end_array();
    w_.key("forecast_distribution");
    w_.begin_array();
    // The distribution loop counts from zero again, independent of the means loop, so each array
    // is checked on its own.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if ((i & 0xFFFF) == 0xFFFF) OSTREL_TRY_VOID(boosting::check_interrupt());
      const kalman::KalmanForecastStep& f = steps[i];
      w_.begin_object();
      num("lower", f.lower);
      num("mean", f.mean);
      count("step", f.step);
      num("upper", f.upper);
      num("variance", f.variance);
      w_.end_object();
    }
    w_.end_array();
    return {};
  }

 private:
  Writer w_;
};

}  // namespace

// fitted repeats prior_level and residual repeats innovation, each under its own key, and within
// each estimate the keys go in ascending order.
CoreResult<std::string> kalman_report_text(const kalman::KalmanReport& report) {
  const kalman::KalmanResult& r = report.filter;
  std::string out;
  ReportWriter rw(out);
  Writer& w = rw.w();
  w.begin_object();
  rw.diagnostics(r.diagnostics, report.interval_z);
  w.key("estimates");
  w.begin_array();
  for (const kalman::KalmanStep& s : r.estimates) {
    w.begin_object();
    rw.covariance("covariance", s.covariance);
    rw.num("fitted", s.prior_level);
    rw.num("innovation", s.innovation);
    rw.num("innovation_variance", s.innovation_variance);
    rw.num("level", s.level);
    rw.num("level_gain", s.level_gain);
    rw.num("level_variance", s.level_variance);
    rw.num("log_likelihood", s.log_likelihood);
    rw.num("observed", s.observed);
    rw.covariance("prior_covariance", s.prior_covariance);
    rw.num("prior_level", s.prior_level);
    rw.num("prior_level_variance", s.prior_level_variance);
    rw.num("prior_trend", s.prior_trend);
    rw.num("prior_trend_variance", s.prior_trend_variance);
    rw.num("residual", s.innovation);
    // For example, innovation 2 with variance 4 gives 1. A zero variance gives a non-finite value,
    // which is written as null.
    rw.num("standardized_innovation", standardized(s.innovation, s.innovation_variance));
    rw.count("step", s.step);
    rw.num("trend", s.trend);
    rw.num("trend_gain", s.trend_gain);
    rw.num("trend_variance", s.trend_variance);
    w.end_object();
  }
  w.end_array();
  w.key("final_state");
  w.begin_object();
  rw.covariance("covariance", r.final_state.covariance);
  rw.num("level", r.final_state.level);
  rw.num("trend", r.final_state.trend);
  w.end_object();
  // On an interrupt the error is returned and out, which is only partly written, goes with it.
  OSTREL_TRY_VOID(rw.forecasts(report.forecast, report.distribution));
  w.key("smoothed_states");
  w.begin_array();
  for (const kalman::KalmanSmoothedState& s : r.smoothed_states) {
    w.begin_object();
    rw.covariance("covariance", s.covariance);
    rw.num("level", s.level);
    rw.count("step", s.step);
    rw.num("trend", s.trend);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Has the same layout and order as kalman_report_text, with a scalar gain and variance in place of
// the covariance and trend members.
CoreResult<std::string> local_level_kalman_report_text(const kalman::LocalLevelKalmanReport& report) {
  const kalman::LocalLevelKalmanResult& r = report.filter;
  std::string out;
  ReportWriter rw(out);
  Writer& w = rw.w();
  w.begin_object();
  rw.diagnostics(r.diagnostics, report.interval_z);
  w.key("estimates");
  w.begin_array();
  for (const kalman::LocalLevelKalmanStep& s : r.estimates) {
    w.begin_object();
    rw.num("fitted", s.prior_level);
    rw.num("gain", s.gain);
    rw.num("innovation", s.innovation);
    rw.num("innovation_variance", s.innovation_variance);
    rw.num("level", s.level);
    rw.num("log_likelihood", s.log_likelihood);
    rw.num("observed", s.observed);
    rw.num("prior_level", s.prior_level);
    rw.num("prior_variance", s.prior_variance);
    rw.num("residual", s.innovation);
    rw.num("standardized_innovation", standardized(s.innovation, s.innovation_variance));
    rw.count("step", s.step);
    rw.num("variance", s.variance);
    w.end_object();
  }
  w.end_array();
  w.key("final_state");
  w.begin_object();
  rw.num("level", r.final_state.level);
  rw.num("variance", r.final_state.variance);
  w.end_object();
  // Uses the same interrupt rule as the level-and-trend report, checking once per 65536 elements.
  OSTREL_TRY_VOID(rw.forecasts(report.forecast, report.distribution));
  w.key("smoothed_states");
  w.begin_array();
  for (const kalman::LocalLevelSmoothedState& s : r.smoothed_states) {
    w.begin_object();
    rw.num("level", s.level);
    rw.count("step", s.step);
    rw.num("variance", s.variance);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Each row of values becomes one array through float_list_json, keeping the row order.
Value hierarchy_reconciliation_json(const accelerator::BackendSelection& backend, const NodeRows& values) {
  return Value::object({{"backend_requested", Value::string(backend.requested)},
                        {"backend_selected", Value::string(backend.selected)},
                        {"values", Value::array_of(values, [](const std::vector<double>& row) {
                           return float_list_json(row);
                         })}});
}

// Series are listed in the order of result.series, and each object's keys are in ascending order.
Value wrmsse_json(const WrmsseResult& result) {
  return Value::object({{"series", Value::array_of(result.series, [](const WrmsseSeriesScore& s) {
                           return Value::object({{"contribution", num(s.contribution)},
                                                 {"normalized_weight", num(s.normalized_weight)},
                                                 {"rmsse", num(s.rmsse)},
                                                 {"scale", num(s.scale)},
                                                 {"series_id", Value::string(s.series_id)},
                                                 {"weight", num(s.weight)}});
                         })},
                        {"wrmsse", num(result.wrmsse)}});
}

// Levels are listed in input order. The overall wrmsse comes after the "levels" key, which keeps
// the top-level keys sorted.
Value aggregate_wrmsse_json(const AggregateWrmsseResult& result) {
  return Value::object({{"levels", Value::array_of(result.levels, [](const WrmsseLevelScore& l) {
                           return Value::object({{"contribution", num(l.contribution)},
                                                 {"level", Value::string(l.level)},
                                                 {"level_weight", num(l.level_weight)},
                                                 {"wrmsse", num(l.wrmsse)}});
                         })},
                        {"wrmsse", num(result.wrmsse)}});
}

}  // namespace ostrel::forecast
