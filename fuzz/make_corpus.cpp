// Writes seed inputs for the fuzz targets: every hand-built test model as a framed
// sections block and as sealed bytes (native target), as a JSON document (JSON target),
// both plus the other formats' openings (detect target), and as a compact frame when the
// compact format holds it (compact target).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "error.h"
#include "model/compact/encode.h"
#include "model/container.h"
#include "model/io.h"
#include "model/native.h"
#include "compact_testing.h"
#include "model_fixtures.h"

namespace {

void put(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using tervane::model::io::ModelFormat;
  namespace container = tervane::model::container;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  int i = 0;
  for (const tervane::testing::NamedModel& f : tervane::testing::format_fixtures()) {
    const std::string id = std::to_string(i++);
    std::string frame;
    container::kNativeSpec.frame_into(tervane::model::native::sections(f.model), frame);
    put(out / "native", id + "-block", std::string(1, '\0') + frame.substr(5, frame.size() - 13));
    const std::string sealed = f.model.encode(ModelFormat::Binary);
    put(out / "native", id + "-sealed", std::string(1, '\1') + sealed);
    const std::string json = f.model.encode(ModelFormat::Json);
    put(out / "json", id, json);
    put(out / "detect", id + "-json", json);
    put(out / "detect", id + "-sealed", sealed);
    try {
      put(out / "compact", id, tervane::model::compact::encode(f.model));
    } catch (const tervane::TervaneError&) {
      // gblinear, linear-leaf and vector-leaf models have no compact form.
    }
  }
  put(out / "compact", "crafted", tervane::testing::CraftedFrame().bytes());
  put(out / "detect", "lightgbm", "tree\nversion=v4\n");
  put(out / "detect", "ubjson", "{i\x07learner{}}");
  put(out / "detect", "xgboost", " {\"learner\": {}}");
  return 0;
}
