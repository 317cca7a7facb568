#pragma once
// The Vulkan entry points the GPU layer calls, resolved at run time from libvulkan.so.1 so
// that the module loads on machines without Vulkan. Only the files of the Vulkan build
// include this header.
#include <string>
#include <string_view>
#include <variant>

#include <vulkan/vulkan_core.h>

namespace tervane::backend::vk {

// Global and instance-level functions; the optional ones may be null.
#define TERVANE_VK_INSTANCE_FUNCTIONS(X)       \
  X(vkDestroyInstance)                         \
  X(vkEnumeratePhysicalDevices)                \
  X(vkGetPhysicalDeviceProperties)             \
  X(vkGetPhysicalDeviceFeatures)               \
  X(vkGetPhysicalDeviceQueueFamilyProperties)  \
  X(vkGetPhysicalDeviceMemoryProperties)       \
  X(vkCreateDevice)                            \
  X(vkGetDeviceProcAddr)

#define TERVANE_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                   \
  X(vkGetDeviceQueue)                  \
  X(vkCreateBuffer)                    \
  X(vkDestroyBuffer)                   \
  X(vkGetBufferMemoryRequirements)     \
  X(vkAllocateMemory)                  \
  X(vkFreeMemory)                      \
  X(vkBindBufferMemory)                \
  X(vkMapMemory)                       \
  X(vkCreateShaderModule)              \
  X(vkDestroyShaderModule)             \
  X(vkCreateDescriptorSetLayout)       \
  X(vkDestroyDescriptorSetLayout)      \
  X(vkCreatePipelineLayout)            \
  X(vkDestroyPipelineLayout)           \
  X(vkCreateComputePipelines)          \
  X(vkDestroyPipeline)                 \
  X(vkCreateDescriptorPool)            \
  X(vkDestroyDescriptorPool)           \
  X(vkAllocateDescriptorSets)          \
  X(vkUpdateDescriptorSets)            \
  X(vkCreateCommandPool)               \
  X(vkDestroyCommandPool)              \
  X(vkAllocateCommandBuffers)          \
  X(vkResetCommandBuffer)              \
  X(vkBeginCommandBuffer)              \
  X(vkEndCommandBuffer)                \
  X(vkCmdBindPipeline)                 \
  X(vkCmdBindDescriptorSets)           \
  X(vkCmdDispatch)                     \
  X(vkCmdCopyBuffer)                   \
  X(vkCmdPipelineBarrier)              \
  X(vkCreateFence)                     \
  X(vkDestroyFence)                    \
  X(vkResetFences)                     \
  X(vkWaitForFences)                   \
  X(vkQueueSubmit)

#define TERVANE_VK_DECLARE(name) PFN_##name name = nullptr;

struct Api {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
  PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;  // Vulkan 1.1 loaders
  TERVANE_VK_INSTANCE_FUNCTIONS(TERVANE_VK_DECLARE)
  PFN_vkGetPhysicalDeviceProperties2 vkGetPhysicalDeviceProperties2 = nullptr;  // 1.1 instances
  TERVANE_VK_DEVICE_FUNCTIONS(TERVANE_VK_DECLARE)
};

#undef TERVANE_VK_DECLARE

// Opens the loader library and resolves the global functions; the failure text otherwise.
// The library stays loaded for the rest of the process.
std::variant<Api, std::string> open_loader(const std::string& library);

// Resolves the instance-level functions; false when a required one is missing.
bool load_instance_functions(Api& api, VkInstance instance, bool vulkan_1_1);

// Resolves the device-level functions; false when one is missing.
bool load_device_functions(Api& api, VkDevice device);

// The result's name as the headers spell it ("VK_ERROR_DEVICE_LOST").
std::string result_name(VkResult result);

}  // namespace tervane::backend::vk
