# Compiles the GLSL kernels (KERNEL_DIR/<name>.comp) with glslc, validates the SPIR-V with
# spirv-val, and then
#   MODE=check:  fails when a committed KERNEL_DIR/<name>.spv differs from the fresh compile;
#   MODE=update: writes the fresh compiles over the committed files.
# Run with cmake -P; GLSLC, SPIRV_VAL, KERNEL_DIR, WORK_DIR and MODE are given with -D.
set(names hist_gather hist_scatter hist_merge forest_predict)
file(MAKE_DIRECTORY "${WORK_DIR}")
set(stale "")
foreach(name IN LISTS names)
  set(fresh "${WORK_DIR}/${name}.spv")
  execute_process(
    COMMAND "${GLSLC}" --target-env=vulkan1.0 -O -o "${fresh}" "${KERNEL_DIR}/${name}.comp"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "glslc failed on ${name}.comp")
  endif()
  execute_process(COMMAND "${SPIRV_VAL}" --target-env vulkan1.0 "${fresh}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "spirv-val rejects the SPIR-V of ${name}.comp")
  endif()
  if(MODE STREQUAL "update")
    file(COPY_FILE "${fresh}" "${KERNEL_DIR}/${name}.spv" ONLY_IF_DIFFERENT)
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${fresh}" "${KERNEL_DIR}/${name}.spv"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      list(APPEND stale "${name}.spv")
    endif()
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "committed kernels differ from their GLSL sources: ${stale}; "
                      "run scripts/kernels to recompile them")
endif()
