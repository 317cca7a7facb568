/*
 * Compiled only when TERVANE_HAVE_VULKAN is set. Context::create walks loader, instance,
 * physical-device list, adapter choice, compute queue, logical device and pipelines, returning
 * text at the first failure while the shared Device releases whatever was made. Buffers, bind
 * groups and command sets each hold a state object with a shared pointer to the Device, so the
 * device outlives them, and every destructor does nothing in a forked child. Device-layer failures
 * are thrown as DeviceFailure and turned into GPU-backend errors by scoped or submit.
 */
#if TERVANE_HAVE_VULKAN
// Context over Vulkan: creation (loader, adapter, device, kernels, probe) and the services.
#include "backend/device.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "backend/adapter.h"
#include "backend/kernel_code.h"
#include "panic.h"

namespace tervane::backend {
namespace detail {

// Pipeline objects go before the device and the device before the instance, since Vulkan requires
// children to be destroyed first.
Device::~Device() {
  // A forked child leaves every handle alone; only the creating process destroys them.
  if (!owned()) return;
  // A driver that lacked a device function leaves the device to the process's end.
  if (device != VK_NULL_HANDLE && api.vkDestroyDevice != nullptr) {
    for (Pipeline& p : pipelines) {
      if (p.pipeline != VK_NULL_HANDLE) api.vkDestroyPipeline(device, p.pipeline, nullptr);
      if (p.layout != VK_NULL_HANDLE) api.vkDestroyPipelineLayout(device, p.layout, nullptr);
      if (p.set_layout != VK_NULL_HANDLE) api.vkDestroyDescriptorSetLayout(device, p.set_layout, nullptr);
      if (p.module != VK_NULL_HANDLE) api.vkDestroyShaderModule(device, p.module, nullptr);
    }
    api.vkDestroyDevice(device, nullptr);
  }
  if (instance != VK_NULL_HANDLE) api.vkDestroyInstance(instance, nullptr);
}

bool Device::owned() const noexcept { return getpid() == pid; }

void Device::check(VkResult result) const {
  // Only VK_SUCCESS passes; positive status codes such as VK_INCOMPLETE also throw.
  if (result != VK_SUCCESS) throw DeviceFailure{vk::result_name(result)};
}

BufferState::~BufferState() {
  // Runs once the last Buffer copy and every bind group holding this state are gone; the buffer is
  // destroyed before its memory is freed.
  if (!device->owned()) return;
  if (buffer != VK_NULL_HANDLE) device->api.vkDestroyBuffer(device->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) device->api.vkFreeMemory(device->device, memory, nullptr);
}

BindGroupState::~BindGroupState() {
  if (device->owned() && pool != VK_NULL_HANDLE) {
    device->api.vkDestroyDescriptorPool(device->device, pool, nullptr);
  }
}

CommandsState::~CommandsState() {
  if (!device->owned()) return;
  if (fence != VK_NULL_HANDLE) device->api.vkDestroyFence(device->device, fence, nullptr);
  if (pool != VK_NULL_HANDLE) device->api.vkDestroyCommandPool(device->device, pool, nullptr);
}

}  // namespace detail

namespace {

using detail::BufferState;
using detail::Device;
using detail::Pipeline;

// kScatterSharedBytes is kWindowBins * 4 * 4 = 256 * 16 = 4096 bytes; both constants are checked
// against the adapter in check_workgroup_limits.
constexpr std::uint32_t kScatterThreads = 256;
constexpr std::uint32_t kScatterSharedBytes = kWindowBins * 4 * 4;

DeviceType type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
  }
}

std::uint32_t instance_version(const vk::Api& api) {
  // Falls back to 1.0 when the loader lacks vkEnumerateInstanceVersion, as a 1.0 loader does, or
  // when the call fails; the result is capped at 1.3.
  std::uint32_t version = VK_API_VERSION_1_0;
  if (api.vkEnumerateInstanceVersion != nullptr &&
      api.vkEnumerateInstanceVersion(&version) != VK_SUCCESS) {
    version = VK_API_VERSION_1_0;
  }
  return std::min<std::uint32_t>(version, VK_API_VERSION_1_3);
}

// The storage binding limit, and the largest buffer: maxBufferSize where the device reports
// it, else the largest single allocation, else the binding limit.
Limits limits_of(const vk::Api& api, VkPhysicalDevice physical,
                 const VkPhysicalDeviceProperties& props, bool vulkan_1_1) {
  Limits limits;
  limits.storage_binding = props.limits.maxStorageBufferRange;
  limits.buffer = limits.storage_binding;
  // Without Vulkan 1.1 on both the instance and the device, or without
  // vkGetPhysicalDeviceProperties2, the buffer limit stays equal to the binding limit.
  if (!vulkan_1_1 || api.vkGetPhysicalDeviceProperties2 == nullptr ||
      props.apiVersion < VK_API_VERSION_1_1) {
    return limits;
  }
  VkPhysicalDeviceMaintenance4Properties m4{};
  m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
  VkPhysicalDeviceMaintenance3Properties m3{};
  m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  const bool has_m4 = props.apiVersion >= VK_API_VERSION_1_3;
  // The chain runs p2, then m3, then m4; m4 is linked only on 1.3 devices, since an older driver
  // need not know its structure type.
  if (has_m4) m3.pNext = &m4;
  VkPhysicalDeviceProperties2 p2{};
  p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  p2.pNext = &m3;
  api.vkGetPhysicalDeviceProperties2(physical, &p2);
  // A 1.2 device, for example, reports only maxMemoryAllocationSize, which then becomes the buffer
  // limit.
  limits.buffer = has_m4 ? m4.maxBufferSize : m3.maxMemoryAllocationSize;
  return limits;
}

void make_pipeline(Device& dev, Kernel kernel) {
  const vk::Api& api = dev.api;
  Pipeline& p = dev.pipelines[static_cast<std::size_t>(kernel)];
  // The binding count comes from kernel_bindings and must match the shader. Binding 0 is always
  // the uniform argument record and the rest are storage buffers, the same split bind uses for its
  // pool sizes and writes.
  p.bindings = kernel_bindings(kernel);
  const auto code = kernel_code(kernel);
  VkShaderModuleCreateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  mi.codeSize = code.size_bytes();
  mi.pCode = code.data();
  // Each handle is stored in the Device's pipeline slot as soon as it is made, so a failure
  // further down leaves the earlier handles to the Device destructor.
  dev.check(api.vkCreateShaderModule(dev.device, &mi, nullptr, &p.module));

  std::vector<VkDescriptorSetLayoutBinding> bindings(p.bindings);
  for (std::uint32_t i = 0; i < p.bindings; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType =
        i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = p.bindings;
  li.pBindings = bindings.data();
  dev.check(api.vkCreateDescriptorSetLayout(dev.device, &li, nullptr, &p.set_layout));

  VkPipelineLayoutCreateInfo pl{};
  pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &p.set_layout;
  dev.check(api.vkCreatePipelineLayout(dev.device, &pl, nullptr, &p.layout));

  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = p.module;
  // The shader's entry point must be named main.
  ci.stage.pName = "main";
  ci.layout = p.layout;
  dev.check(api.vkCreateComputePipelines(dev.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline));
}

// The kernels' workgroups must fit the adapter (Vulkan guarantees only 128 invocations).
void check_workgroup_limits(const VkPhysicalDeviceLimits& limits) {
  // Both the total invocations and the x dimension must reach 256; the message reports the smaller
  // of the two.
  if (limits.maxComputeWorkGroupInvocations < kScatterThreads ||
      limits.maxComputeWorkGroupSize[0] < kScatterThreads) {
    throw DeviceFailure{fmt::format("the adapter runs at most {} invocations per workgroup, the kernels need {}",
                                    std::min(limits.maxComputeWorkGroupInvocations,
                                             limits.maxComputeWorkGroupSize[0]),
                                    kScatterThreads)};
  }
  if (limits.maxComputeSharedMemorySize < kScatterSharedBytes) {
    throw DeviceFailure{fmt::format("the adapter offers {} bytes of workgroup memory, the kernels need {}",
                                    limits.maxComputeSharedMemorySize, kScatterSharedBytes)};
  }
}

constexpr VkMemoryPropertyFlags kHostMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Memory property sets to try, best first.
std::vector<VkMemoryPropertyFlags> memory_preferences(BufferKind kind) {
  switch (kind) {
    case BufferKind::Storage:
    // The trailing 0 accepts any memory type the buffer allows, since (flags & 0) == 0 always
    // holds.
    case BufferKind::Output: return {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    case BufferKind::HostWrite:
    // Host-written buffers prefer memory that is both device-local and host-visible, then fall
    // back to plain host-visible coherent memory.
    case BufferKind::Args: return {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kHostMemory, kHostMemory};
    // Read-back buffers prefer host-cached memory, then uncached host-visible coherent memory.
    case BufferKind::ReadBack: return {kHostMemory | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, kHostMemory};
  }
  return {0};
}

VkBufferUsageFlags usage_of(BufferKind kind) {
  switch (kind) {
    // Storage and Output buffers can be copy source and destination; Storage is the copy
    // destination on the staging path of storage_init.
    case BufferKind::Storage:
      return VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
             VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    case BufferKind::HostWrite:
      return VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
             VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // Args fills binding 0, the uniform binding, so it carries the uniform usage instead of
    // storage.
    case BufferKind::Args: return VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    case BufferKind::Output:
      return VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
             VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // Read-back buffers are only copy targets; without the storage or uniform bit they cannot be
    // bound to a kernel.
    case BufferKind::ReadBack: return VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  }
  return 0;
}

bool out_of_memory(VkResult r) {
  return r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Allocates and binds memory for the buffer, trying the preferred memory types in order and
// moving on when one is full. Host-visible coherent memory is mapped for good.
void allocate_memory(Device& dev, BufferState& state, BufferKind kind) {
  const vk::Api& api = dev.api;
  VkMemoryRequirements req;
  api.vkGetBufferMemoryRequirements(dev.device, state.buffer, &req);
  std::vector<std::uint32_t> tried;
  VkResult last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  for (VkMemoryPropertyFlags wanted : memory_preferences(kind)) {
    // Memory types are scanned in index order for each preference set; a type must be allowed by
    // req.memoryTypeBits and carry every wanted flag.
    for (std::uint32_t t = 0; t < dev.memory.memoryTypeCount; ++t) {
      const VkMemoryPropertyFlags flags = dev.memory.memoryTypes[t].propertyFlags;
      if ((req.memoryTypeBits & (1u << t)) == 0 || (flags & wanted) != wanted) continue;
      // A looser later set matches types already tried; the trailing 0, for example, matches every
      // type. Skipping them avoids repeating an allocation that already ran out of memory.
      if (std::find(tried.begin(), tried.end(), t) != tried.end()) continue;
      tried.push_back(t);
      VkMemoryAllocateInfo ai{};
      ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
      ai.allocationSize = req.size;
      ai.memoryTypeIndex = t;
      last = api.vkAllocateMemory(dev.device, &ai, nullptr, &state.memory);
      // Only out-of-memory moves on to the next type; any other failure throws at once.
      if (out_of_memory(last)) continue;
      dev.check(last);
      dev.check(api.vkBindBufferMemory(dev.device, state.buffer, state.memory, 0));
      // Any host-visible coherent type is mapped, even for Storage and Output, which lets
      // storage_init write directly and skip staging.
      if ((flags & kHostMemory) == kHostMemory) {
        void* ptr = nullptr;
        dev.check(api.vkMapMemory(dev.device, state.memory, 0, VK_WHOLE_SIZE, 0, &ptr));
        state.mapped = static_cast<std::byte*>(ptr);
      }
      return;
    }
  }
  // With no allowed type at all the failure names VK_ERROR_OUT_OF_DEVICE_MEMORY, else the last
  // out-of-memory result.
  throw DeviceFailure{vk::result_name(last)};
}

void barrier(const Device& dev, VkCommandBuffer cb, VkPipelineStageFlags dst_stages,
             VkAccessFlags dst_access) {
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  // A full barrier: every earlier compute or transfer write becomes visible to the given stages
  // and accesses, without tracking which buffers the steps touch.
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = dst_access;
  dev.api.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                               dst_stages, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

constexpr VkPipelineStageFlags kGpuStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkAccessFlags kGpuAccess = VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_SHADER_READ_BIT |
                                     VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                                     VK_ACCESS_TRANSFER_WRITE_BIT;

// Records the steps and submits them; every step waits for the writes of the steps (and
// submissions) before it, and the host sees every write once the fence has signalled.
void record_and_submit(Device& dev, detail::CommandsState& cmds, std::span<const Step> steps) {
  const vk::Api& api = dev.api;
  VkCommandBuffer cb = cmds.buffer;
  // The one command buffer is reused across submissions; resetting it needs the pool's reset flag
  // set in commands().
  dev.check(api.vkResetCommandBuffer(cb, 0));
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  dev.check(api.vkBeginCommandBuffer(cb, &bi));
  for (const Step& step : steps) {
    // Placed before every step, the first included, so a step also waits for writes from earlier
    // submissions on the same queue.
    barrier(dev, cb, kGpuStages, kGpuAccess);
    if (const auto* d = std::get_if<Dispatch>(&step)) {
      const Pipeline& p = dev.pipelines[static_cast<std::size_t>(d->group->kernel())];
      api.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
      const VkDescriptorSet set = detail::Access::set(*d->group);
      api.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
      api.vkCmdDispatch(cb, d->x, d->y, d->z);
    } else {
      const Copy& c = std::get<Copy>(step);
      // to_offset is checked before the subtraction so the unsigned difference cannot wrap; the
      // source offset is always 0.
      TERVANE_CHECK(c.bytes <= c.from->size() && c.to_offset <= c.to->size() &&
                        c.bytes <= c.to->size() - c.to_offset,
                    "a GPU copy must stay within its buffers");
      // Vulkan rejects zero-size copy regions, so an empty copy is skipped; its leading barrier
      // stays recorded.
      if (c.bytes == 0) continue;
      VkBufferCopy region{0, c.to_offset, c.bytes};
      api.vkCmdCopyBuffer(cb, detail::Access::buffer(*c.from), detail::Access::buffer(*c.to), 1, &region);
    }
  }
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  // The host-stage barrier makes the last writes visible to host reads once the fence has
  // signalled, which read_back relies on.
  api.vkCmdPipelineBarrier(cb, kGpuStages, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
  dev.check(api.vkEndCommandBuffer(cb));
  // The fence is unsignalled before submission so that wait blocks until this submission ends.
  dev.check(api.vkResetFences(dev.device, 1, &cmds.fence));
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  // All command sets share one queue, and Vulkan requires submissions to one queue to be
  // externally synchronized.
  std::lock_guard<std::mutex> lock(dev.queue_mutex);
  dev.check(api.vkQueueSubmit(dev.queue, 1, &si, cmds.fence));
}

void wait(const Device& dev, const detail::CommandsState& cmds) {
  // Waits without a timeout.
  dev.check(dev.api.vkWaitForFences(dev.device, 1, &cmds.fence, VK_TRUE, UINT64_MAX));
}

constexpr std::string_view kDeviceLost = "the device was lost (VK_ERROR_DEVICE_LOST)";

}  // namespace

std::variant<std::unique_ptr<Context>, std::string> Context::create(const ContextOptions& options) {
  auto loaded = vk::open_loader(options.library);
  // A missing loader gives the same text as finding no adapter.
  if (std::holds_alternative<std::string>(loaded)) return std::string(kNoAdapterText);
  auto dev = std::make_shared<Device>();
  dev->api = std::get<vk::Api>(std::move(loaded));
  // pid is recorded before any handle exists, so owned() is right for every later destructor.
  dev->pid = getpid();
  vk::Api& api = dev->api;

  const std::uint32_t version = instance_version(api);
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "tervane";
  app.pEngineName = "tervane";
  app.apiVersion = version;
  VkInstanceCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ii.pApplicationInfo = &app;
  if (api.vkCreateInstance(&ii, nullptr, &dev->instance) != VK_SUCCESS) {
    // Nulled so the Device destructor does not destroy a handle that was never made.
    dev->instance = VK_NULL_HANDLE;
    return std::string(kNoAdapterText);
  }
  const bool vulkan_1_1 = version >= VK_API_VERSION_1_1;
  if (!vk::load_instance_functions(api, dev->instance, vulkan_1_1)) {
    // Without the functions the instance cannot even be destroyed: leave it.
    dev->instance = VK_NULL_HANDLE;
    return std::string(kNoAdapterText);
  }

  std::uint32_t count = 0;
  // Any failure to enumerate counts as no devices, which choose_adapter reports as kNoAdapterText.
  if (api.vkEnumeratePhysicalDevices(dev->instance, &count, nullptr) != VK_SUCCESS) count = 0;
  std::vector<VkPhysicalDevice> physical(count);
  // VK_INCOMPLETE is positive and accepted; count then holds the number written.
  if (count > 0 && api.vkEnumeratePhysicalDevices(dev->instance, &count, physical.data()) < 0) count = 0;
  physical.resize(count);
  std::vector<AdapterInfo> adapters;
  std::vector<VkPhysicalDeviceProperties> props(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    api.vkGetPhysicalDeviceProperties(physical[i], &props[i]);
    VkPhysicalDeviceFeatures features{};
    api.vkGetPhysicalDeviceFeatures(physical[i], &features);
    // The adapter table is in enumeration order, so chosen also indexes physical and props.
    adapters.push_back({props[i].deviceName, type_of(props[i].deviceType), features.shaderInt64 == VK_TRUE});
  }
  const auto choice = choose_adapter(adapters, options.adapter_filter, options.low_power);
  if (const auto* text = std::get_if<std::string>(&choice)) return *text;
  const std::size_t chosen = std::get<std::size_t>(choice);
  const std::string name = adapters[chosen].name;
  dev->physical = physical[chosen];

  // Until device_ is set this context owns nothing; an early return drops it, and the last dev
  // reference destroys whatever was created.
  std::unique_ptr<Context> ctx(new Context());
  ctx->adapter_name_ = name;
  ctx->adapter_type_ = adapters[chosen].type;
  ctx->pid_ = dev->pid;
  ctx->limits_ = limits_of(api, dev->physical, props[chosen], vulkan_1_1);

  std::uint32_t families = 0;
  api.vkGetPhysicalDeviceQueueFamilyProperties(dev->physical, &families, nullptr);
  std::vector<VkQueueFamilyProperties> family_props(families);
  api.vkGetPhysicalDeviceQueueFamilyProperties(dev->physical, &families, family_props.data());
  // The first family with compute and at least one queue is used, and only queue 0 of it is
  // requested.
  const auto family = std::find_if(family_props.begin(), family_props.end(), [](const auto& f) {
    return (f.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && f.queueCount > 0;
  });
  if (family == family_props.end()) {
    return fmt::format("requesting a wgpu device from {} failed: {}", name, "no compute queue");
  }
  dev->queue_family = static_cast<std::uint32_t>(family - family_props.begin());

  VkPhysicalDeviceFeatures offered{};
  api.vkGetPhysicalDeviceFeatures(dev->physical, &offered);
  VkPhysicalDeviceFeatures enabled{};
  // shaderInt64 is offered because choose_adapter rejects adapters without it; robust buffer
  // access is enabled only where offered.
  enabled.shaderInt64 = VK_TRUE;
  enabled.robustBufferAccess = offered.robustBufferAccess;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qi.queueFamilyIndex = dev->queue_family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkDeviceCreateInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.pEnabledFeatures = &enabled;
  if (const VkResult r = api.vkCreateDevice(dev->physical, &di, nullptr, &dev->device); r != VK_SUCCESS) {
    dev->device = VK_NULL_HANDLE;
    return fmt::format("requesting a wgpu device from {} failed: {}", name, vk::result_name(r));
  }
  if (!vk::load_device_functions(api, dev->device)) {
    return fmt::format("requesting a wgpu device from {} failed: {}", name,
                       "the driver lacks a Vulkan 1.0 function");
  }
  api.vkGetDeviceQueue(dev->device, dev->queue_family, 0, &dev->queue);
  api.vkGetPhysicalDeviceMemoryProperties(dev->physical, &dev->memory);

  try {
    // scoped turns a DeviceFailure from the limit check or a pipeline into a GPU-backend error,
    // whose message then gets the adapter name appended, as in "compiling the wgpu kernels failed:
    // <reason> (<adapter name>)".
    scoped("compiling the wgpu kernels", [&] {
      check_workgroup_limits(props[chosen].limits);
      for (Kernel k : {Kernel::HistGather, Kernel::HistScatter, Kernel::HistMerge, Kernel::ForestPredict}) {
        make_pipeline(*dev, k);
      }
    });
  } catch (const TervaneError& e) {
    const auto* gpu = e.get_if<TervaneError::GpuBackend>();
    return fmt::format("{} ({})", gpu != nullptr ? gpu->message : std::string(e.what()), name);
  }
  // The device is attached before probe_addition_order runs, so that method sees a complete
  // context.
  ctx->device_ = std::move(dev);
  ctx->probe_finding_ = ctx->probe_addition_order();
  return ctx;
}

Buffer Context::buffer(std::string_view label, std::uint64_t size, BufferKind kind) const {
  Device& dev = *device_;
  auto state = std::make_shared<BufferState>();
  state->device = device_;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // At least 16 bytes, so a zero-size request still makes a valid buffer; size() reports the
  // padded size.
  bi.size = std::max<std::uint64_t>(size, 16);
  bi.usage = usage_of(kind);
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  dev.check(dev.api.vkCreateBuffer(dev.device, &bi, nullptr, &state->buffer));
  // If allocate_memory throws, the state's destructor still destroys the created buffer.
  allocate_memory(dev, *state, kind);
  // Host-written and read-back buffers are useless unmapped, so lacking host-visible memory fails
  // here rather than at the first write.
  if ((kind == BufferKind::HostWrite || kind == BufferKind::Args || kind == BufferKind::ReadBack) &&
      state->mapped == nullptr) {
    throw DeviceFailure{fmt::format("no host-visible memory for the {} buffer", label)};
  }
  Buffer out;
  out.state_ = std::move(state);
  out.size_ = bi.size;
  out.kind_ = kind;
  return out;
}

Buffer Context::storage_init(std::string_view label, std::span<const std::byte> bytes) const {
  // For example, 3 bytes give a 16-byte buffer whose last 13 bytes are zeroed.
  const std::uint64_t size = std::max<std::uint64_t>(bytes.size(), 16);
  check_storage(label, size);
  Buffer out = buffer(label, size, BufferKind::Storage);
  if (std::byte* dst = out.state_->mapped) {
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
    std::memset(dst + bytes.size(), 0, size - bytes.size());
    return out;
  }
  // Device memory the host cannot see: through a staging buffer.
  Buffer staging = buffer(label, size, BufferKind::HostWrite);
  if (!bytes.empty()) std::memcpy(staging.state_->mapped, bytes.data(), bytes.size());
  std::memset(staging.state_->mapped + bytes.size(), 0, size - bytes.size());
  Commands cmds = commands();
  const Step copy = Copy{&staging, &out, 0, size};
  record_and_submit(*device_, *cmds.state_, {&copy, 1});
  wait(*device_, *cmds.state_);
  return out;
}

BindGroup Context::bind(Kernel kernel, std::initializer_list<const Buffer*> buffers) const {
  Device& dev = *device_;
  const Pipeline& p = dev.pipelines[static_cast<std::size_t>(kernel)];
  // Buffers are taken in binding order: the first fills the uniform binding 0, the rest the
  // storage bindings.
  TERVANE_CHECK(buffers.size() == p.bindings, "a bind group needs one buffer per binding");
  auto state = std::make_shared<detail::BindGroupState>();
  state->device = device_;
  // Each group has its own pool sized for its one set: one uniform descriptor and bindings - 1
  // storage descriptors.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, p.bindings - 1}};
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pi.maxSets = 1;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  dev.check(dev.api.vkCreateDescriptorPool(dev.device, &pi, nullptr, &state->pool));
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = state->pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &p.set_layout;
  dev.check(dev.api.vkAllocateDescriptorSets(dev.device, &ai, &state->set));
  std::vector<VkDescriptorBufferInfo> infos;
  infos.reserve(buffers.size());
  for (const Buffer* b : buffers) {
    infos.push_back({b->state_->buffer, 0, VK_WHOLE_SIZE});
    // The group keeps every bound buffer's state alive, so no bound buffer is destroyed while the
    // group lives.
    state->buffers.push_back(b->state_);
  }
  std::vector<VkWriteDescriptorSet> writes(buffers.size());
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = state->set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  dev.api.vkUpdateDescriptorSets(dev.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
  BindGroup out;
  out.state_ = std::move(state);
  out.kernel_ = kernel;
  return out;
}

Commands Context::commands() const {
  Device& dev = *device_;
  auto state = std::make_shared<detail::CommandsState>();
  state->device = device_;
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // The reset flag lets record_and_submit reset this command buffer on each submission.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = dev.queue_family;
  dev.check(dev.api.vkCreateCommandPool(dev.device, &pi, nullptr, &state->pool));
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = state->pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  dev.check(dev.api.vkAllocateCommandBuffers(dev.device, &ai, &state->buffer));
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created unsignalled; record_and_submit resets it before each submission anyway.
  dev.check(dev.api.vkCreateFence(dev.device, &fi, nullptr, &state->fence));
  Commands out;
  out.state_ = std::move(state);
  return out;
}

std::span<std::byte> Context::mapped(const Buffer& buffer) const {
  TERVANE_CHECK(buffer.state_ != nullptr && buffer.state_->mapped != nullptr,
                "only host-visible buffers are mapped");
  return {buffer.state_->mapped, buffer.size_};
}

void Context::write(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) const {
  const auto dst = mapped(buffer);
  // offset is checked first so the subtraction cannot wrap.
  TERVANE_CHECK(offset <= dst.size() && bytes.size() <= dst.size() - offset,
                "a queue write must stay within its buffer");
  // The memory is host-coherent, so no flush is needed, and host writes made before a queue
  // submission are visible to it.
  std::memcpy(dst.data() + offset, bytes.data(), bytes.size());
}

void Context::submit(Commands& commands, std::span<const Step> steps) const {
  // Copies the recorded uncaptured error out under its mutex.
  const auto sticky = [this]() -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(uncaptured_mutex_);
    return uncaptured_;
  };
  // A device that reported an error is not used again.
  if (auto text = sticky()) throw gpu_error(fmt::format("the wgpu device reported: {}", *text));
  const auto lost = [this](const DeviceFailure& f) {
    // Only a lost device is recorded, which makes it sticky: every later submit on any thread then
    // fails at its first check.
    if (f.what == vk::result_name(VK_ERROR_DEVICE_LOST)) report_uncaptured(std::string(kDeviceLost));
  };
  try {
    record_and_submit(*device_, *commands.state_, steps);
  } catch (const DeviceFailure& f) {
    lost(f);
    throw gpu_error(fmt::format("a wgpu command failed: {}", f.what));
  }
  try {
    wait(*device_, *commands.state_);
  } catch (const DeviceFailure& f) {
    lost(f);
    throw gpu_error(fmt::format("waiting for the GPU failed: {}", f.what));
  }
  // Checked again after the wait because another thread may have recorded device loss during it.
  if (auto text = sticky()) throw gpu_error(fmt::format("the wgpu device reported: {}", *text));
}

void Context::read_back(const Buffer& buffer, std::span<std::byte> out) const {
  TERVANE_CHECK(buffer.kind_ == BufferKind::ReadBack && out.size() <= buffer.size_,
                "a read-back must fit its read-back buffer");
  // Copies from offset 0 of the mapping; read-back memory is host-coherent, so no invalidate is
  // needed.
  std::memcpy(out.data(), mapped(buffer).data(), out.size());
}

}  // namespace tervane::backend
#endif
