#pragma once
// The output transform a model caches: margins to predictions, in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tervane::objective {
class Loss;
}

namespace tervane::model {

class ModelObjective;

class Transform {
 public:
  enum class Kind : std::uint8_t {
    Identity,     // margins are the predictions
    Elementwise,  // the loss's pred_transform over whole rows
    Argmax,       // each row becomes the index of its first maximum; width 1
  };

  static Transform identity() { return Transform(Kind::Identity, nullptr); }
  static Transform argmax() { return Transform(Kind::Argmax, nullptr); }
  static Transform elementwise(std::shared_ptr<const objective::Loss> loss) {
    return Transform(Kind::Elementwise, std::move(loss));
  }
  // multi:softmax gives argmax, a named objective identity; otherwise the loss built with
  // the model's targets and max_delta_step, or identity when it cannot be built.
  static Transform for_objective(const ModelObjective& objective, std::uint64_t n_targets,
                                 double max_delta_step);

  Kind kind() const noexcept { return kind_; }
  const std::shared_ptr<const objective::Loss>& loss() const noexcept { return loss_; }

  // Transforms whole rows of `width` values in place and returns the new width. Large
  // elementwise buffers run on the pool in 4096-row chunks.
  std::size_t apply(std::span<float> values, std::size_t width) const;

 private:
  Transform(Kind kind, std::shared_ptr<const objective::Loss> loss)
      : kind_(kind), loss_(std::move(loss)) {}

  Kind kind_;
  std::shared_ptr<const objective::Loss> loss_;
};

}  // namespace tervane::model
