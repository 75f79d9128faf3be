/*
 * Reads a minimal Model from text and checks that writing it back gives identical text, so member
 * order, number formatting and the null target_name survive a round trip.
 */
#include <gtest/gtest.h>

#include "json_test_records.hpp"

namespace jt {
TEST(JsonSmoke, ModelRoundTrip) {
  std::string text =
      R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,"target_name":null,"prediction_transform":"Identity","trees":[]})";
  auto m = json::from_text<Model>(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(json::to_text(*m), text);
}
}  // namespace jt
