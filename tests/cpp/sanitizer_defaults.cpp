// Defaults of the test binary when it is built with a sanitizer; ASAN_OPTIONS, LSAN_OPTIONS
// and TSAN_OPTIONS still override them.
//
// Tests ask for allocations too large to make and expect std::bad_alloc, as the C library
// gives it; by default a sanitizer's allocator ends the process instead.
extern "C" {

#if defined(__SANITIZE_ADDRESS__)
const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// Leaks of the Vulkan libraries found by the check at exit, which runs after their own
// destructors: Mesa's lavapipe driver drops what its constructors allocated, and the
// validation layer the state it tracks for the device the process keeps to its end.
const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\n"
         "leak:libVkLayer_khronos_validation.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

// The validation layer frees its command buffer state once the driver's fence has signalled,
// an ordering the uninstrumented driver does not show ThreadSanitizer.
const char* __tsan_default_suppressions() { return "race:libVkLayer_khronos_validation.so\n"; }
#endif

}  // extern "C"
