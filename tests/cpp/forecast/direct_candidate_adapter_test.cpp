// The boosted candidate adapters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "direct_test_util.hpp"
#include "forecast/bank/direct_candidate_adapter.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// Direct forecaster with lags 1 and 7, the small booster, no backend name and fit horizon 1. A
// construction failure is reported through EXPECT_TRUE, with its message as context.
OstrelDirectForecaster small_direct() {
  auto f = new_direct_forecaster(direct_testing::lags_of({1, 7}), direct_testing::small_training(), std::nullopt, 1);
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return std::move(*f);
}

// Same lag and training setup as small_direct, wrapped in the rectified recursive forecaster.
RectifiedRecursiveForecaster small_rectified() {
  auto f = new_rectified_recursive_forecaster(direct_testing::lags_of({1, 7}), direct_testing::small_training(),
                                              std::nullopt, 1);
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return std::move(*f);
}

TEST(DirectCandidateAdapter, RefusalsComeBeforeTheWrappedForecaster) {
  // A zero fit horizon is refused when the adapter is built, before any fitting.
  EXPECT_EQ(refusal_of(new_direct_candidate_adapter(small_direct(), "ostrel_direct", 0)),
            "auto direct fit horizon must be positive");
  auto direct = *new_direct_candidate_adapter(small_direct(), "my_direct", 2);
  auto rectified = *new_direct_candidate_adapter(small_rectified(), "ostrel_rectified_recursive", 2);
  // The kind follows the type of the wrapped forecaster, not the name given. The name is echoed
  // exactly as passed.
  EXPECT_EQ(direct.kind(), DirectCandidateKind::Direct);
  EXPECT_EQ(rectified.kind(), DirectCandidateKind::RectifiedRecursive);
  EXPECT_EQ(direct.name(), "my_direct");

  // Three series of 60 days each.
  auto frame = direct_testing::weekly_panel(3, 60);
  ForecastFrame nan_frame = frame;
  // Allowing missing targets in the metadata does not help. The adapter still refuses a NaN
  // target, and the message names the adapter.
  nan_frame.rows[5].target = testing::kNaN;
  nan_frame.metadata.allow_missing_targets = true;
  EXPECT_EQ(refusal_of(direct.fit(nan_frame)),
            "my_direct requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  // The wrapped forecaster is still unfitted, so the refusal happened before the fit was
  // delegated.
  EXPECT_FALSE(std::get<OstrelDirectForecaster>(direct.forecaster()).fitted());
  ForecastFrame irregular = frame;
  // Only the metadata flag is set; the flag alone is enough for the regularity refusal.
  irregular.metadata.allow_irregular = true;
  EXPECT_EQ(refusal_of(rectified.fit(irregular)),
            "ostrel_rectified_recursive requires a regular ForecastFrame; use a regularized frame or a model that "
            "supports irregular history");
  // With both flags set, the missing-target message is the one reported, so the finite-target
  // check runs before the regularity check.
  nan_frame.metadata.allow_irregular = true;
  EXPECT_EQ(refusal_of(rectified.fit(nan_frame)),
            "ostrel_rectified_recursive requires observed finite targets; drop missing target rows or use a model "
            "that supports allow_missing_targets");
  EXPECT_FALSE(std::get<RectifiedRecursiveForecaster>(rectified.forecaster()).fitted());
}

TEST(DirectCandidateAdapter, FitsForItsHorizonAndPredictsThroughTheWrappedForecaster) {
  auto adapter = *new_direct_candidate_adapter(small_direct(), "ostrel_direct", 3);
  const auto frame = direct_testing::weekly_panel(3, 60);
  // The adapter fits the wrapped forecaster for its own horizon of 3, which yields three
  // per-horizon models.
  ASSERT_TRUE(adapter.fit(frame));
  const auto& inner = std::get<OstrelDirectForecaster>(adapter.forecaster());
  ASSERT_TRUE(inner.fitted());
  EXPECT_EQ(inner.fitted()->models.size(), 3u);
  auto result = adapter.predict(3);
  ASSERT_TRUE(result);
  // 3 series times 3 horizons gives 9 predictions.
  EXPECT_EQ(result->predictions.size(), 9u);
  auto direct_result = predict_direct_forecaster(inner, 3);
  // Predicting through the adapter gives the same means as calling the wrapped forecaster
  // directly.
  EXPECT_EQ(direct_testing::means_of(*result), direct_testing::means_of(*direct_result));
  // A horizon past the fitted one gets the wrapped forecaster's refusal unchanged.
  EXPECT_EQ(refusal_of(adapter.predict(4)), refusal_of(predict_direct_forecaster(inner, 4)));
  const auto meta = adapter.metadata_json();
  // Keys are joined in the object's iteration order, so the expected string also pins that order.
  std::string keys;
  for (const auto& [k, v] : meta.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "fit_horizon,inner,model,");
  EXPECT_EQ(meta.find("fit_horizon")->as_u64(), 3u);
  EXPECT_EQ(meta.find("model")->as_string(), "ostrel_direct");
  EXPECT_EQ(*meta.find("inner"), inner.metadata_json());
  EXPECT_EQ(direct_candidate_adapter_metadata(adapter), meta);
  // The clone keeps the fitted state, so its predictions match the original's without a refit.
  auto copy = adapter.clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(direct_testing::means_of(*copy->predict(2)), direct_testing::means_of(*adapter.predict(2)));
}

}  // namespace
}  // namespace ostrel::forecast
