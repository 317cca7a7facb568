// Saving and loading every kind of model in the native binary and JSON formats, single and
// in the multi-model container: everything comes back bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_testing.h"
#include "model/container.h"
#include "model/io.h"
#include "model/native.h"
#include "model_format_testing.h"

namespace tervane::model {
namespace {

using io::ModelFormat;

TEST(ModelRoundTrip, EveryFixtureInEveryNativeForm) {
  for (const testing::NamedModel& f : testing::format_fixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_NO_THROW(f.model.validate_structure());
    const std::string sealed = f.model.encode(ModelFormat::Binary);
    testing::expect_same_model(f.model, BoostedModel::decode(sealed));
    testing::expect_same_model(f.model, io::decode(sealed, ModelFormat::Binary));
    std::string raw;
    container::kNativeSpec.frame_into(native::sections(f.model), raw);
    testing::expect_same_model(f.model, BoostedModel::decode(raw));
    const std::string text = f.model.encode(ModelFormat::Json);
    const BoostedModel back = io::decode(text, ModelFormat::Json);
    testing::expect_same_model(f.model, back);
    // The writer is a function of the model: a second save is the same text.
    EXPECT_EQ(back.encode(ModelFormat::Json), text);
    EXPECT_EQ(io::detect(sealed), ModelFormat::Binary);
    EXPECT_EQ(io::detect(text), ModelFormat::Json);
  }
}

TEST(ModelRoundTrip, MultiModelContainer) {
  std::vector<BoostedModel> models;
  for (testing::NamedModel& f : testing::structure_fixtures()) models.push_back(std::move(f.model));
  const container::ModelFrames frames = container::write_models(models);
  ASSERT_EQ(frames.lengths.size(), models.size());
  const std::vector<BoostedModel> back = container::read_models(frames.lengths, frames.bytes, "m.lengths", "m.bytes");
  ASSERT_EQ(back.size(), models.size());
  for (std::size_t i = 0; i < models.size(); ++i) testing::expect_same_model(models[i], back[i]);
  // Each frame checks on its own: its checksum covers only its bytes.
  std::size_t at = 0;
  for (const std::uint64_t n : frames.lengths) {
    EXPECT_NO_THROW(BoostedModel::decode(std::string_view(frames.bytes).substr(at, n)));
    at += n;
  }
  const container::ModelFrames none = container::write_models({});
  EXPECT_TRUE(none.lengths.empty());
  EXPECT_TRUE(none.bytes.empty());
}

}  // namespace
}  // namespace tervane::model
