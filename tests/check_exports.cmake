# Fails unless the dynamic symbol table of LIB defines exactly the fifteen
# kernels and the two queries, and the public header declares exactly those.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TtWwVvDdBbRr] [^\n]+" lines "${out}")
set(found "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" sym "${line}")
  list(APPEND found ${sym})
endforeach()
list(SORT found)
set(expected vok_attn_decode_bf16 vok_attn_decode_f32 vok_close vok_delta_step
  vok_gemv_bf16_group vok_gemv_bf16_rows vok_gemv_mxfp4_ggml_group vok_gemv_mxfp4_ggml_rows
  vok_gemv_mxfp4_group vok_gemv_mxfp4_rows vok_gemv_p12_rows vok_open vok_read_at
  vok_read_direct vok_sample_pick
  vok_native_version vok_native_isa)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n found: ${found}\n expected: ${expected}")
endif()

file(READ ${CMAKE_CURRENT_LIST_DIR}/../include/vok_native.h header)
string(REGEX MATCHALL "VOK_API[^;(]*[ *](vok_[a-z0-9_]+)\\(" decls "${header}")
set(declared "")
foreach(d ${decls})
  string(REGEX REPLACE ".*[ *](vok_[a-z0-9_]+)\\($" "\\1" name "${d}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)
if(NOT declared STREQUAL expected)
  message(FATAL_ERROR "the header declares:\n ${declared}\n expected: ${expected}")
endif()
message(STATUS "exactly the 15 kernels and the 2 queries are exported and declared")
