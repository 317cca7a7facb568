#pragma once
// The Vulkan objects behind Context and its handles. Only the files of the Vulkan build
// include this header. Every state keeps the device alive; in a forked child nothing is
// destroyed, since the device belongs to the parent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

#include "backend/context.h"
#include "backend/vulkan_api.h"

namespace tervane::backend::detail {

struct Pipeline {
  VkShaderModule module = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::uint32_t bindings = 0;  // binding 0 uniform, the rest storage
};

struct Device {
  vk::Api api;
  pid_t pid = 0;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  std::array<Pipeline, kKernelCount> pipelines{};
  std::mutex queue_mutex;  // submissions are serialised on the queue

  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  bool owned() const noexcept;
  // Throws DeviceFailure for anything but VK_SUCCESS.
  void check(VkResult result) const;
};

struct BufferState {
  std::shared_ptr<Device> device;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;  // host-visible, coherent memory

  ~BufferState();
};

struct BindGroupState {
  std::shared_ptr<Device> device;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<BufferState>> buffers;  // kept alive while bound

  ~BindGroupState();
};

struct CommandsState {
  std::shared_ptr<Device> device;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;

  ~CommandsState();
};

// The Vulkan objects behind the handles.
struct Access {
  static VkBuffer buffer(const Buffer& b) { return b.state_->buffer; }
  static VkDescriptorSet set(const BindGroup& g) { return g.state_->set; }
};

}  // namespace tervane::backend::detail
