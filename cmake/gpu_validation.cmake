# Runs the GPU tests (and GPU training) of TEST_BINARY under the Khronos validation layer with synchronization
# validation (the environment is set by the test's properties). Fails on a failed test, on
# any message of the layer, and when the layer was not loaded at all.
execute_process(COMMAND "${TEST_BINARY}" "--gtest_filter=Gpu*:Training.Wgpu*"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}\n${err}")
string(REGEX MATCHALL "[^\n]*(Validation (Error|Warning|Performance|Information)|VUID-|SYNC-)[^\n]*" messages "${all}")
if(messages)
  list(JOIN messages "\n" text)
  message(FATAL_ERROR "the validation layer reported:\n${text}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the GPU tests failed under the validation layer:\n${out}")
endif()
if(NOT all MATCHES "Insert instance layer \"VK_LAYER_KHRONOS_validation\"")
  message(FATAL_ERROR "the validation layer was not loaded:\n${err}")
endif()
