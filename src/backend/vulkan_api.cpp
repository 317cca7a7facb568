/*
 * Resolves the Vulkan entry points at run time, in three stages that must run in order.
 * open_loader opens the library and takes vkGetInstanceProcAddr, vkCreateInstance and the optional
 * vkEnumerateInstanceVersion. After an instance exists, load_instance_functions fills the
 * instance-level list, including vkGetDeviceProcAddr. After a device exists, load_device_functions
 * uses vkGetDeviceProcAddr to fill the device-level list. result_name turns a VkResult into text
 * for error messages, and the whole file compiles only when TERVANE_HAVE_VULKAN is set.
 */
#if TERVANE_HAVE_VULKAN
#include "backend/vulkan_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tervane::backend::vk {

std::variant<Api, std::string> open_loader(const std::string& library) {
  // RTLD_NOW resolves the library's symbols when it opens, and RTLD_LOCAL keeps them out of the
  // global symbol namespace. The handle is never closed.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror can return null, so a fixed text stands in.
    const char* why = dlerror();
    return std::string(why != nullptr ? why : "dlopen failed");
  }
  Api api;
  api.vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(handle, "vkGetInstanceProcAddr"));
  if (api.vkGetInstanceProcAddr == nullptr) return library + " has no vkGetInstanceProcAddr";
  // Global commands are queried with a null instance, as Vulkan requires for them.
  api.vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(
      api.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  api.vkEnumerateInstanceVersion = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
      api.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
  // vkEnumerateInstanceVersion is absent from Vulkan 1.0 loaders, so only vkCreateInstance is
  // required.
  if (api.vkCreateInstance == nullptr) return library + " has no vkCreateInstance";
  return api;
}

bool load_instance_functions(Api& api, VkInstance instance, bool vulkan_1_1) {
  bool ok = true;
// Expands to one lookup and one null test per listed name. Every name is still looked up after a
// failure, and ok stays false once any lookup returns null.
#define TERVANE_VK_LOAD(name)                                                                   \
  api.name = reinterpret_cast<PFN_##name>(api.vkGetInstanceProcAddr(instance, #name)); \
  ok = ok && api.name != nullptr;
  TERVANE_VK_INSTANCE_FUNCTIONS(TERVANE_VK_LOAD)
#undef TERVANE_VK_LOAD
  if (vulkan_1_1) {
    // Looked up only for 1.1 instances and not counted in ok, so it stays null on 1.0.
    api.vkGetPhysicalDeviceProperties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        api.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
  }
  return ok;
}

bool load_device_functions(Api& api, VkDevice device) {
  bool ok = true;
// Uses api.vkGetDeviceProcAddr, so load_instance_functions must have run first and succeeded.
#define TERVANE_VK_LOAD(name)                                                           \
  api.name = reinterpret_cast<PFN_##name>(api.vkGetDeviceProcAddr(device, #name)); \
  ok = ok && api.name != nullptr;
  TERVANE_VK_DEVICE_FUNCTIONS(TERVANE_VK_LOAD)
#undef TERVANE_VK_LOAD
  return ok;
}

std::string result_name(VkResult result) {
  switch (result) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_EVENT_SET: return "VK_EVENT_SET";
    case VK_EVENT_RESET: return "VK_EVENT_RESET";
    case VK_INCOMPLETE: return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_UNKNOWN: return "VK_ERROR_UNKNOWN";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case VK_ERROR_FRAGMENTATION: return "VK_ERROR_FRAGMENTATION";
    case VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS: return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
    case VK_ERROR_INVALID_SHADER_NV: return "VK_ERROR_INVALID_SHADER_NV";
    // Codes outside the list are printed as their number, for example "VkResult(-5)".
    default: return fmt::format("VkResult({})", static_cast<int>(result));
  }
}

}  // namespace tervane::backend::vk
#endif
